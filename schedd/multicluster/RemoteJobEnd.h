// Orders that end a job crossing clusters, received by the schedd that
// holds it:
//   RemoveMovedJob (144, on the schedd port): a job moved from here to
//     another cluster was taken there (return code 0: its steps are
//     removed here and the owner is mailed) or was not (the move is undone
//     and the job released from the move's hold). It comes from a schedd
//     of this cluster: the outbound schedd that sent the job, once the
//     cluster it went to gave its final answer, or when sending it failed
//     for good. Only from a daemon of this cluster, and only for a job
//     whose move mark is set and that is not a copy forwarded here to be
//     sent on; anything else is logged and dropped.
//   RemoveDuplicateRemoteJob (148, from this cluster's central manager): a
//     job received from another cluster duplicates one of this cluster; its
//     steps are removed without end reports and the owner is mailed.
//   ClusterFailure (187, from this cluster's central manager): a peer
//     cluster went down; it is marked down and the named steps are vacated
//     on a thread.
// Each reads its items and answers 1 (144 and 148 answer -1 when an item
// is missing; 187 then sends nothing).
#ifndef SCHEDD_REMOTEJOBEND_H
#define SCHEDD_REMOTEJOBEND_H

#include "coremz/net/AllCommands.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "schedd/peers/ScheddInbound.h"

class CommandTable;

class RemoveMovedJobInboundTransaction : public InboundTransAction {
  public:
    RemoveMovedJobInboundTransaction(MzStream &s, Machine *peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

class RemoveDuplicateRemoteJobInboundTransaction : public InboundCmTransAction {
  public:
    RemoveDuplicateRemoteJobInboundTransaction(MzStream &s, Machine *peer)
        : InboundCmTransAction(s, peer) {}
    void do_command() override;
};

class ClusterFailureInboundTransaction : public InboundCmTransAction {
  public:
    ClusterFailureInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    void do_command() override;
};

// The outbound schedd tells the schedd of this cluster that held a moved
// job how the move went (RemoveMovedJob, 144, on that schedd's port): the
// job id and the return code (0: the other cluster took it). Five
// retries, then given up with a log line and a mail to this cluster's
// administrators.
class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
  public:
    RemoveMovedJobOutboundTransaction(const string &jobId, int rc, const string &cluster,
                                      const string &host)
        : OutboundTransAction(MZ_CMD_REMOVE_MOVED_JOB, MZ_SOCKET_STREAM),
          _job_id(jobId),
          _rc(rc),
          _cluster(cluster),
          _host(host) {}
    void do_command() override;
    int reInit(int retryCount) override;
    // Puts the order (the job moved to cluster) on the queue toward the
    // schedd on host; false, with a log line under who's name, when host
    // is no machine of this cluster's configuration.
    static bool send(const string &jobId, int rc, const string &cluster, const string &host,
                     const char *who);

  private:
    string _job_id;
    int _rc;
    string _cluster;
    string _host;
    int _retry = 0;
};

// 144, 148, 187, the distribution order 173, the move order 143, the
// forward 138 and the protocol reset 36 (the versions of other clusters'
// schedds, PeerScheddVersions.h) on the schedd's own command table.
void registerRemoteJobEndCommands(CommandTable *t);

#endif
