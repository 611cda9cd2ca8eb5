// The meta command (172) between the negotiators of two clusters: a list
// of meta messages (cm/MetaData.h) one way, an acknowledgement back.
//
// The receiver acknowledges before it applies anything: 0 when the list
// was decoded and its sender is a known cluster, -1 otherwise. The sender
// is the cluster the connection's link proved (coremz/net/ClusterLink.h),
// coming from one of that cluster's central managers; a connection that
// is not such a link is answered -1. A sender below protocol version 181
// gets one further empty record after an accepted command.
//
// The main cluster sends orders and takes responses, a local cluster the
// reverse; each side refuses the other kind, message by message.
#ifndef CM_METATRANSACTION_H
#define CM_METATRANSACTION_H

#include "cm/state/MetaData.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/wire/ContextList.h"

class MzMCluster;
class BackfillContext;

// What both directions hold: the messages, in order (one reference each).
class MetaTransaction {
  public:
    MetaTransaction();
    ~MetaTransaction();
    ContextList<MetaData> _meta_data_list;
    Semaphore _meta_lock;
};

class MetaOutboundTransaction : public OutboundTransAction, public MetaTransaction {
  public:
    MetaOutboundTransaction();
    ~MetaOutboundTransaction() override;

    // Appends a message (the list takes a reference).
    void add(MetaData *m) { _meta_data_list.insert_last(m); }
    // Queues the command to cluster's negotiator / to the main cluster's;
    // 1 when queued.
    int queueTo(MzMCluster *cluster);
    int queueMainCM();

    void do_command() override;
    // Three retries; then the peer cluster is marked down.
    int reInit(int retryCount) override;

    int _retry_count = 0;
    int _max_retries = 3;
    // A refusal (-1) from a peer of version 181 or later fails the send.
    int _check_ack = 0;
    // The acknowledgement last read.
    int _ack = 0;

  private:
    MzMCluster *_cluster = nullptr;  // one reference, set by queueTo
};

class MetaInboundTransaction : public InboundTransAction, public MetaTransaction {
  public:
    MetaInboundTransaction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    ~MetaInboundTransaction() override {}
    void do_command() override;

    // The messages of a received command from cluster sender, applied on
    // negotiator in order (the role check, then the class's case).
    static void dispatch(BackfillContext *negotiator, ContextList<MetaData> &list,
                         MzMCluster *sender);
};

#endif
