// Orders that end a job crossing clusters, received by the schedd that
// holds it:
//   RemoveMovedJob (144, on the port for other clusters): a job moved from
//     here to another cluster was taken there (return code 0: its steps
//     are removed here and the owner is mailed) or was not (it is released
//     from the move's hold). Only from a schedd host of the cluster the job
//     was moved to, over the link that proved that cluster, and only for a
//     job whose move mark is set; anything else is logged and dropped.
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

#include "coremz/net/InboundTransAction.h"
#include "schedd/commands/ScheddCommands.h"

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

// 148, 187 and the distribution order 173 on the schedd's own command
// table.
void registerRemoteJobEndCommands(CommandTable *t);

#endif
