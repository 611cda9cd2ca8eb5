// The multicluster query (QueryMClusterCmd, 141) on the schedd's own port:
// a user or daemon of this cluster (the connection's MUNGE credential; no
// other connection reaches this port) asks for this schedd's view of the
// multicluster environment. The answer, after the request's parameter
// block: the count (0 without multicluster processing, else 1 plus the
// remote clusters not hidden by flag 16) in a record of its own, then the
// local cluster's record and the counted ones, and for a requester above
// version 131 the schedd's version line; the record is always ended. A
// request whose parameter block cannot be read is answered -1.
#ifndef SCHEDD_QUERYMCLUSTER_H
#define SCHEDD_QUERYMCLUSTER_H

#include <vector>

#include "coremz/net/InboundTransAction.h"
#include "coremz/runtime/string.h"

class MzCluster;
class MzMCluster;

class QueryMClusterCmdInboundTransaction : public InboundTransAction {
  public:
    QueryMClusterCmdInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;

    // The clusters answered: the local one first, then the known remote
    // ones without flag 16, each with a reference for the caller; none
    // without multicluster processing.
    static std::vector<MzMCluster *> answered(MzCluster *local);
    // "release  build  date  os  194\n".
    static string versionLine();
    // Writes the answer with clusters (the count is their number) for a
    // requester of protocol version peerVersion.
    static void writeAnswer(MzStream &s, const std::vector<MzMCluster *> &clusters,
                            int peerVersion);
    // Writes the answer of stream's requester (of protocol version
    // peerVersion) to stream.
    static void queryMClusterCommand(MzStream &s, int peerVersion);
};

#endif
