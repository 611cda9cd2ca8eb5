// The multicluster query (kind 8, QueryMClusterCmd 141): a schedd's view
// of the multicluster environment, asked of the schedd on a host. The
// answer is the count, then that many MzMCluster records (the schedd's own
// cluster first: it is marked local here, the record does not carry it)
// and, from a schedd above version 131, its version line, which the query
// keeps (version()).
#ifndef COREMZ_MZMCLUSTERQUERY_H
#define COREMZ_MZMCLUSTERQUERY_H

#include "coremz/api/MzQuery.h"

class MzStream;

class MzQueryMClusters : public MzQuery {
  public:
    MzQueryMClusters();
    Element *getObjs(int daemon, const char *host, int *count, int *err) override;
    // The answering schedd's version line ("" when it sent none).
    const string &version() const { return _version; }

    // Reads an answer after the request (the count's record, then the
    // records' one): the clusters, each owned by the caller, in objs; the
    // version line when withVersion. False when it cannot be read whole
    // (objs then empty). placed: s is at the count's record already (an
    // answer read from memory). count, when given, gets the count read
    // (NO_COUNT when none could be read): a negative one is the schedd's
    // refusal, not a broken answer.
    enum { NO_COUNT = -2147483647 - 1 };
    static bool readAnswer(MzStream &s, bool withVersion, std::vector<Element *> &objs,
                           string &version, bool placed = false, int *count = nullptr);
    // Writes an answer as a schedd does (the version line always).
    static bool writeAnswer(MzStream &s, const std::vector<Element *> &objs, const string &version);

  protected:
    bool acceptsObject(Element *e) const override;
    bool servedBy(int daemon) const override { return daemon == MZ_SCHEDD; }

  private:
    string _version;
};

#endif
