// The first contact between clusters (FirstRemoteCMContact, 104): a
// negotiator asks a peer cluster, through the remote schedd queue of that
// cluster's first inbound schedd, where the peer's central manager is, and
// says where its own is. Over the schedd's port for other clusters
// (secure_schedd_port; an authenticated link that must prove the peer) or,
// without one, the inbound schedd port.
//
// Wire, after the code 104:
//   asker:  string  the asking cluster's name
//           string  its active central manager (host)
//           int     the port of its negotiator for other clusters
//                   (secure_negotiator_port, else negotiator_port)
//           end of record
//   answer: the same three items of the answering schedd's own cluster,
//           end of record.
// Each side takes what the other says of itself only when the name is the
// cluster the link proved and the host is one of that cluster's
// configured central managers: it records that host as the peer's active
// central manager and sets the peer's contact-known bit (8). Anything else
// is logged and changes nothing.
//
// The configuration marks no contact as known. What a contact taught is
// kept for the life of the process: a reconfiguration makes new cluster
// objects, and restoreKnown() gives each the contact learned before while
// that host is still one of the peer's configured central managers.
//
// The order is sent again after a failure up to its retry limit
// (retryLimit, 3 unless the sender sets it); once given up,
// transactionFailed() is called. A live schedd answers at once: the wait
// for the connection, the link's handshake and the answer are each bounded
// by ANSWER_TIMEOUT_MS, so that an order whose connection was lost, or
// whose peer stalled, is sent again on a fresh connection instead of
// waiting for an answer that will not come.
#ifndef COREMZ_CLUSTERLINKCONTACT_H
#define COREMZ_CLUSTERLINKCONTACT_H

#include <string>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class MzMCluster;
class MzStream;

// What a cluster says of its central manager in a contact.
struct ClusterContact {
    string cluster;
    string central_manager;
    int port = 0;

    // This cluster's (the local stanza's multicluster object).
    static ClusterContact of(const MzMCluster &local);
    // Routes the three items (no end of record).
    bool route(MzStream &s);
    // Records what the peer at the other end of the link s said of itself
    // (see above); false, with the reason, when it is not taken.
    bool take(MzStream &s, std::string &why) const;

    // Gives the configured peer clusters the contacts taken before (the
    // active central manager and bit 8); the number of clusters given one.
    static int restoreKnown();
    // Forgets every contact taken (for tests).
    static void forgetKnown();
};

class RemoteCMContactOutboundTransaction : public OutboundTransAction {
  public:
    // target: the peer asked (one reference, released with the order);
    // self: what this cluster says of itself.
    RemoteCMContactOutboundTransaction(MzMCluster *target, const ClusterContact &self);
    ~RemoteCMContactOutboundTransaction() override;
    void do_command() override;
    int reInit(int count) override;
    // The order was finally given up.
    virtual void transactionFailed() {}
    // The peer's answer was taken (its contact is known now).
    virtual void contactTaken() {}

    MzMCluster *target() const { return _target; }
    int retryLimit = 3;
    enum { ANSWER_TIMEOUT_MS = 15000 };

    // Puts tx on the remote schedd queue of its target's first inbound
    // schedd (the queue takes its own reference). 1 when queued; 0 when the
    // target names no inbound schedd (logged).
    static int queueToInboundSchedd(RemoteCMContactOutboundTransaction *tx);

  private:
    MzMCluster *_target;
    ClusterContact _self;
};

#endif
