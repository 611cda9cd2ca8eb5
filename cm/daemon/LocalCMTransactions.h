// The notices between the central managers of a scale-across main cluster
// and its local clusters, on the negotiator's port for other clusters:
//   184 PollingLocalCMCmd   the main asks a peer that is down whether it is
//                           a local cluster: the request is empty, the
//                           answer one XDR int (1 yes, 0 no). A poll also
//                           tells the local cluster that the main is alive.
//   185 LocalCMResetCmd     a local cluster announces itself: its name
//                           (string); no answer. The main marks it down
//                           (when up) and up again.
//   186 LocalCMShutdownCmd  a local cluster goes away: its name (string); no
//                           answer. The main marks it down.
// None is sent again after a failure; a lost poll is replaced by the next.
//
// A local cluster's negotiator makes first contact with the main cluster
// at its start (FirstRemoteCMContactOutboundTransaction, 104, through the
// main cluster's first inbound schedd; coremz/net/ClusterLinkContact.h),
// tried 6 times; once it has ended and the main's central-manager contact
// is known, it announces itself with a 185. Given up, it marks the main
// cluster down here.
//
// The sender is the cluster the link proved (a configured peer cluster,
// from one of its central managers); a poll is taken only from the main
// cluster, and a 185 or 186 only when the name it carries is the sender's
// own. Anything else is logged and changes nothing.
#ifndef CM_LOCALCMTRANSACTIONS_H
#define CM_LOCALCMTRANSACTIONS_H

#include <chrono>

#include "coremz/net/ClusterLinkContact.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class MzMCluster;
class Semaphore;

class FirstRemoteCMContactOutboundTransaction : public RemoteCMContactOutboundTransaction {
  public:
    FirstRemoteCMContactOutboundTransaction(MzMCluster *main, const ClusterContact &self);
    // Sends the reset notice when the main's contact is known.
    ~FirstRemoteCMContactOutboundTransaction() override;
    void transactionFailed() override;
};

// A contact order (104) to a peer's first inbound schedd. Asked for by an
// up change that found the peer's contact unknown (upWhenTaken), its
// answer completes that change: nothing else would, since the main stops
// polling a local once it is up.
//
// The up changes come with every poll, one a second, while an order waits
// seconds for a peer whose schedd is away: such a change joins the order
// still on its way to that peer (joinWaiting), which then completes it,
// instead of queueing one more behind it without end. Only an order asked
// for within the last JOIN_MS is joined: one that has not ended by then
// (its queue may have had no thread to send it) is followed by a new one.
class PeerCMContactOutboundTransaction : public RemoteCMContactOutboundTransaction {
  public:
    PeerCMContactOutboundTransaction(MzMCluster *peer, const ClusterContact &self,
                                     bool upWhenTaken);
    ~PeerCMContactOutboundTransaction() override;
    void contactTaken() override;
    int reInit(int count) override;

    // An up change for peer joins an order to it that has neither been
    // answered nor given up: true then, and its answer completes the change.
    static bool joinWaiting(MzMCluster *peer);
    enum { JOIN_MS = 60000 };

  private:
    // No longer joinable (answered or given up); whether an up change
    // joined it or asked for it.
    bool leave();

    bool _up_when_taken;   // under the orders' lock
    bool _waiting = true;  // under the orders' lock
    const std::chrono::steady_clock::time_point _asked_at = std::chrono::steady_clock::now();
};

class PollingLocalCMOutboundTransaction : public OutboundTransAction {
  public:
    explicit PollingLocalCMOutboundTransaction(MzMCluster *cluster);
    ~PollingLocalCMOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return 0; }
    int answer() const { return _answer; }

  private:
    MzMCluster *_cluster;  // one reference
    int _answer = 0;
};

class PollingLocalCMInboundTransaction : public InboundTransAction {
  public:
    PollingLocalCMInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

class LocalCMResetOutboundTransaction : public OutboundTransAction {
  public:
    LocalCMResetOutboundTransaction();
    void do_command() override;
    int reInit(int) override { return 0; }
};

class LocalCMResetInboundTransaction : public InboundTransAction {
  public:
    LocalCMResetInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

class LocalCMShutdownOutboundTransaction : public OutboundTransAction {
  public:
    // done (not owned, may be null) is released when the notice has been
    // sent or given up; name empty: this cluster's.
    LocalCMShutdownOutboundTransaction(Semaphore *done, const string &name);
    ~LocalCMShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return 0; }

  private:
    Semaphore *_done;
    string _name;
};

class LocalCMShutdownInboundTransaction : public InboundTransAction {
  public:
    LocalCMShutdownInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

#endif
