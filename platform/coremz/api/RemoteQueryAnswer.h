// Queries of another cluster (-X of mzq, mzstatus and mzclass). The
// request goes to the target cluster through the schedds (RemoteCmdClient);
// there the query is asked of the daemon that holds the data as the user
// the requester was mapped to, and the daemon's answer comes back as it
// wrote it: the bytes of its records, read here with the same layout as a
// local answer. The answer of a class query is followed by one record of
// the serving cluster's class stanzas (their names, keys and values), since
// a class's limits are read from the stanzas of the cluster that has it.
#ifndef COREMZ_REMOTEQUERYANSWER_H
#define COREMZ_REMOTEQUERYANSWER_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/wire/Vector.h"

class Element;
class MzError;
class MzStream;

// The central manager's answer to a class query.
struct RemoteClassVectors {
    Vector<string> names{0, 5};
    Vector<int> maximum{0, 5}, free{0, 5}, constraints{0, 5};
};

// One class stanza as the serving cluster sets it (its own keys and the
// default stanza's).
struct RemoteClassStanza {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<RemoteClassStanza> users;  // its per-user sub-stanzas
};

class RemoteQueryAnswer {
  public:
    // The query flag of a job query asking for the analysis (mzq -s) of
    // the steps and jobs of its lists.
    enum { ANALYSIS = 0x1000 };
    // The route flag the Zorbane machine's fast form is read and written
    // under.
    enum { ZORBANE_ROUTE_FLAG = 0x38000096 };

    // Whether query code is one another cluster answers (18, 31, 32, 119,
    // 141, 150; read answers all but 141, a multicluster answer is
    // MzQueryMClusters's).
    static bool served(int code);
    // The item a failed read of code's answer names (for the messages).
    static const char *itemOf(int code);

    // Reads one answer of query code from s, placed at its first record.
    // Each object of an element answer (and the Zorbane machine, when the
    // answer holds one: a status of 0 is an empty answer) goes to take
    // (null: freed at once);
    // a class answer fills classes (which may be null). False when the
    // answer is cut short or not of the query's kind.
    static bool read(int code, MzStream &s, const std::function<void(Element *)> *take,
                     RemoteClassVectors *classes);

    // read of a Zorbane answer; counted tells whether its status could be
    // read at all.
    static bool readZorbane(MzStream &s, const std::function<void(Element *)> *take, bool *counted);

    // The class stanza record: written after a class answer, read after it.
    static bool routeStanzas(MzStream &s, std::vector<RemoteClassStanza> &stanzas);

    // Asks cluster for query code with parms (targetHost: a schedd of that
    // cluster for a job query, else null) and waits for the answer: 0 with
    // the answer's bytes in payload, else an MzQueryError code (-2 the
    // cluster was not reached or did not answer, -3 it answered with a
    // failure, -5 this cluster has no multicluster environment) with the
    // messages of the answer, or the reason, in why.
    // With a reader the answer may instead be read as it comes (see
    // RemoteCmdClient): then 0 leaves payload empty and sets *readAsItCame
    // (the reader's result tells whether the answer could be read).
    static int ask(int code, QueryParms &parms, const char *cluster, const char *targetHost,
                   std::string &payload, MzError **why,
                   const std::function<bool(MzStream &)> *reader = nullptr,
                   bool *readAsItCame = nullptr);
    // The analysis of mzq -s for the steps and jobs of parms (with the
    // ANALYSIS flag) in cluster: 0 with its output, 1 with the output of an
    // analysis that failed there, else as ask.
    static int analysis(QueryParms &parms, const char *cluster, std::string &output, MzError **why);
    // A class query of cluster: its central manager's vectors and its
    // class stanzas; 0, or as ask.
    static int askClasses(QueryParms &parms, const char *cluster, RemoteClassVectors &classes,
                          std::vector<RemoteClassStanza> &stanzas, MzError **why);
};

#endif
