/*
 * Carries the up, down and contact notices between central managers, with the sending and the
 * receiving side of each notice together. Receivers first settle who is calling from the link
 * itself, then hand the state change to a thread started through cm::thecm, so the handlers do not
 * make the change themselves. Contact orders to peers also share a lock-protected table, through
 * which a later up change can attach itself to an order already under way.
 */
#include "cm/daemon/LocalCMTransactions.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "cm/daemon/cm.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

namespace {

// This cluster's record and its multicluster object (null without one).
RefHolder<MzMCluster> this_mcluster(const char *sig) {
    // Null comes back when there is no negotiator object, no configuration, no cluster record, or
    // no multicluster object on that record, so callers have to test the result.
    cm *n = cm::thecm;
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        n && n->cm_config ? n->cm_config->this_cluster() : nullptr, sig);
    return cl ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig) : RefHolder<MzMCluster>();
}

bool this_is_local(const char *sig) {
    cm *n = cm::thecm;
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        n && n->cm_config ? n->cm_config->this_cluster() : nullptr, sig);
    return cl && cl->isScaleAcrossLocal();
}

// The configured peer cluster the stream's link proved, or null (logged
// with what the request was).
RefHolder<MzMCluster> link_sender(MzStream &stream, const char *what, const char *sig) {
    std::string proven = ClusterLink::peerCluster(stream);
    RefHolder<MzMCluster> c;
    if (!proven.empty())
        c = RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(proven.c_str()), sig);
    // Three cases are refused here: the link proved no name, the name is not a configured cluster,
    // or it is this cluster itself. The log falls back to the peer's host when there is no proven
    // name.
    if (!c || c->local) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: %s from %s refused: it did not come over a link from a peer cluster's "
                 "central manager.\n",
                 sig, what, proven.empty() ? ScheddOrderRetry::peerHost(&stream) : proven.c_str());
        return RefHolder<MzMCluster>();
    }
    return c;
}

// The name a 185 or 186 carries must be the sender's own cluster.
bool names_sender(const string &name, MzMCluster *sender, const char *what, const char *sig) {
    if (strcmp(name.data(), sender->name().data()) == 0) return true;
    dprintfx(D_ALWAYS | D_SECURITY, "%s: %s from cluster %s names cluster \"%s\"; ignored.\n", sig,
             what, sender->name().data(), name.data());
    return false;
}

}  // namespace

// ---- 104

FirstRemoteCMContactOutboundTransaction::FirstRemoteCMContactOutboundTransaction(
    MzMCluster *main, const ClusterContact &self)
    : RemoteCMContactOutboundTransaction(main, self) {
    retryLimit = 6;
}

// The notice is queued from the destructor because that runs however the contact attempt ended.
// The flags decide: without a known central-manager contact there is nowhere to announce to, and a
// target that is not the main cluster gets no notice.
FirstRemoteCMContactOutboundTransaction::~FirstRemoteCMContactOutboundTransaction() {
    static const char *sig =
        "FirstRemoteCMContactOutboundTransaction::~FirstRemoteCMContactOutboundTransaction()";
    MzMCluster *main = target();
    if (main == nullptr || !main->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN) ||
        !main->flagIsSet(MzMCluster::CM_CONTACT_KNOWN))
        return;
    auto *tx = new LocalCMResetOutboundTransaction();
    // This reference keeps the notice alive until queueCM has returned; after rel_ref it must not
    // be touched here.
    tx->get_ref(sig);
    main->queueCM(tx);
    tx->rel_ref(sig);
}

void FirstRemoteCMContactOutboundTransaction::transactionFailed() {
    if (cm::thecm && target()) cm::thecm->startClusterDownThread(target());
}

namespace {

// The contact orders that may still be joined, by peer cluster.
std::mutex orders_lock;
// A multimap, because an order too old to be joined stays listed while a newer one to the same
// peer is added. The pointers are not owned, so an order must take itself out before it is
// destroyed.
std::multimap<std::string, PeerCMContactOutboundTransaction *> waiting_orders;  // under orders_lock

}  // namespace

PeerCMContactOutboundTransaction::PeerCMContactOutboundTransaction(MzMCluster *peer,
                                                                   const ClusterContact &self,
                                                                   bool upWhenTaken)
    : RemoteCMContactOutboundTransaction(peer, self), _up_when_taken(upWhenTaken) {
    // An order without a peer is never listed, and so can never be joined.
    if (peer == nullptr) return;
    std::lock_guard<std::mutex> hold(orders_lock);
    waiting_orders.emplace(peer->name().data(), this);
}

PeerCMContactOutboundTransaction::~PeerCMContactOutboundTransaction() { leave(); }

// Clearing _waiting and reading _up_when_taken happen under the lock that joinWaiting also takes.
// A change therefore either joins before this and is seen in the result, or no longer finds the
// order and has to queue its own; it cannot be lost in between. Later calls skip the search and
// return the same flag.
bool PeerCMContactOutboundTransaction::leave() {
    std::lock_guard<std::mutex> hold(orders_lock);
    if (_waiting && target() != nullptr) {
        auto range = waiting_orders.equal_range(target()->name().data());
        // Several orders may share the peer's name, so the entry is picked by its pointer, not by
        // its key.
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == this) {
                waiting_orders.erase(it);
                break;
            }
    }
    _waiting = false;
    return _up_when_taken;
}

bool PeerCMContactOutboundTransaction::joinWaiting(MzMCluster *peer) {
    if (peer == nullptr) return false;
    // The steady clock keeps the age independent of changes to the wall clock. With JOIN_MS at
    // 60000, an order asked for 59 seconds ago can be joined, while one exactly 60 seconds old
    // cannot, as the comparison is strict.
    const auto since = std::chrono::steady_clock::now() - std::chrono::milliseconds(JOIN_MS);
    std::lock_guard<std::mutex> hold(orders_lock);
    auto range = waiting_orders.equal_range(peer->name().data());
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->_asked_at > since) {
            // Turns even an order that was queued without an up change into one that completes it
            // when answered.
            it->second->_up_when_taken = true;
            return true;
        }
    return false;
}

void PeerCMContactOutboundTransaction::contactTaken() {
    // leave stands first so that the order is delisted even if the other tests fail. It has
    // released orders_lock by the time the up thread is started.
    if (leave() && cm::thecm && target()) cm::thecm->startClusterUpThread(target());
}

int PeerCMContactOutboundTransaction::reInit(int count) {
    int again = RemoteCMContactOutboundTransaction::reInit(count);
    // Zero from the base class means no further try. The order is delisted at once instead of at
    // its destruction, so no up change can attach to an order that will not be answered. While
    // tries remain it stays joinable.
    if (!again) leave();
    return again;
}

// ---- 184

PollingLocalCMOutboundTransaction::PollingLocalCMOutboundTransaction(MzMCluster *cluster)
    : OutboundTransAction(MZ_CMD_POLLING_LOCAL_CM, MZ_SOCKET_STREAM), _cluster(cluster) {
    if (_cluster) _cluster->get_ref(__PRETTY_FUNCTION__);
}

PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction() {
    if (_cluster) _cluster->rel_ref(__PRETTY_FUNCTION__);
}

void PollingLocalCMOutboundTransaction::do_command() {
    const char *name = _cluster ? _cluster->name().data() : "";
    // The request has no body: ending the record sends it, and the stream is then turned round to
    // read the one-int answer.
    _stream->endofrecord(TRUE);
    _answer = 0;
    _stream->decode();
    int rc = _stream->skiprecord() ? 1 : 0;
    if (rc) rc = _stream->route(_answer);
    // Turns the stream back to sending on success and failure alike, before the early return
    // below.
    _stream->encode();
    if (!rc) {
        _result = rc;
        dprintfx(D_ALWAYS, "SA: can't receive ack from cm of local cluster, %s, errorCode = %d\n",
                 name, rc);
        return;
    }
    _result = 1;
    dprintfx(D_FULLDEBUG,
             "SA: Received polling response from cm of local cluster, %s. Cluster %s scale "
             "across jobs.\n",
             name, _answer == 1 ? "allows" : "does not allow");
    // Only a yes from a cluster not yet marked up starts a change. An answer of 0 or a failed read
    // leaves the cluster's state as it was.
    if (_answer == 1 && _cluster && !_cluster->flagIsSet(MzMCluster::CLUSTER_UP) && cm::thecm)
        cm::thecm->startClusterUpThread(_cluster);
}

void PollingLocalCMInboundTransaction::do_command() {
    static const char *sig = "virtual void PollingLocalCMInboundTransaction::do_command()";
    RefHolder<MzMCluster> sender = link_sender(*_stream, "PollingLocalCMCmd", sig);
    if (sender && !sender->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: PollingLocalCMCmd from cluster %s refused: it is not the main cluster.\n",
                 sig, sender->name().data());
        // Dropping the holder sends this refusal through the same exit as an unproven sender:
        // _result is 0 and no answer is written.
        sender = RefHolder<MzMCluster>();
    }
    if (!sender) {
        _result = 0;
        return;
    }
    // Besides being sent back, the answer decides below whether the main cluster is marked up
    // here. That step does not look at _result, so it is taken even when the reply could not be
    // sent.
    int answer = this_is_local(sig) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "SA: get polling request from main CM.\n");
    dprintfx(D_PERF, "@@@ PollingLocalCMCmd from %s\n", sender->name().data());
    _stream->encode();
    _result = _stream->route(answer);
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result)
        dprintfx(D_ALWAYS,
                 "SA: can't send ack back to main cm when responding PollingLocalCMCmd. "
                 "errorCode = %d\n",
                 _result);
    // The poll is the main cluster's proof that it is alive.
    if (answer == 1 && !sender->flagIsSet(MzMCluster::CLUSTER_UP) && cm::thecm)
        cm::thecm->startClusterUpThread(sender.get());
}

// ---- 185

namespace {

// Sends the local cluster's name (name, or this cluster's own when empty)
// as the whole of the command's record; the result for _result.
int send_cluster_name(MzStream *stream, string &name, const char *command, const char *sig) {
    const char *host = ScheddOrderRetry::peerHost(stream);
    // An empty name is filled in place, so the caller's string holds this cluster's name
    // afterwards.
    if (name.length() == 0) {
        RefHolder<MzMCluster> mc = this_mcluster(sig);
        if (mc)
            name = mc->name();
        else
            dprintfx(D_ALWAYS,
                     "%s: Unable to find local cluster information to send with transaction "
                     "%s to main CM at %s.\n",
                     sig, command, host);
    }
    int result = stream->route(name);
    if (result) result = stream->endofrecord(TRUE) ? 1 : 0;
    if (!result)
        dprintfx(D_ALWAYS, "%s: Failed to send %s transaction to %s.\n", sig, command, host);
    return result;
}

// Receives the cluster name of the command's record and finds the cluster
// the link comes from; null (result set for _result) when either fails.
RefHolder<MzMCluster> receive_cluster_name(MzStream *stream, string &name, const char *command,
                                           const char *sig, int &result) {
    // The name is read before the sender is checked and is only a claim at this point; callers
    // compare it with the returned cluster before acting on it.
    stream->decode();
    if (!(result = stream->route(name))) {
        dprintfx(D_ALWAYS, "%s: Failed to receive cluster name from %s.\n", sig,
                 ScheddOrderRetry::peerHost(stream));
        return RefHolder<MzMCluster>();
    }
    dprintfx(D_PERF, "@@@ %s from %s\n", command, ScheddOrderRetry::peerHost(stream));
    RefHolder<MzMCluster> sender = link_sender(*stream, command, sig);
    if (!sender) result = 0;
    return sender;
}

}  // namespace

LocalCMResetOutboundTransaction::LocalCMResetOutboundTransaction()
    : OutboundTransAction(MZ_CMD_LOCAL_CM_RESET, MZ_SOCKET_STREAM) {}

void LocalCMResetOutboundTransaction::do_command() {
    static const char *sig = "virtual void LocalCMResetOutboundTransaction::do_command()";
    string name;
    _result = send_cluster_name(_stream, name, "LocalCMResetCmd", sig);
}

void LocalCMResetInboundTransaction::do_command() {
    static const char *sig = "virtual void LocalCMResetInboundTransaction::do_command()";
    string name;
    RefHolder<MzMCluster> sender =
        receive_cluster_name(_stream, name, "LocalCMResetCmd", sig, _result);
    if (!sender) return;
    // _result keeps the success value of the read, so a wrong name is logged and ignored without
    // failing the transaction.
    if (!names_sender(name, sender.get(), "LocalCMResetCmd", sig)) return;
    if (cm::thecm) cm::thecm->peers.startResetThread(sender.get());
}

// ---- 186

LocalCMShutdownOutboundTransaction::LocalCMShutdownOutboundTransaction(Semaphore *done,
                                                                       const string &name)
    : OutboundTransAction(MZ_CMD_LOCAL_CM_SHUTDOWN, MZ_SOCKET_STREAM), _done(done), _name(name) {}

// Releasing in the destructor wakes the waiter however the notice ended, even if do_command never
// ran. The semaphore must therefore outlive this object.
LocalCMShutdownOutboundTransaction::~LocalCMShutdownOutboundTransaction() {
    if (_done) _done->v();
}

void LocalCMShutdownOutboundTransaction::do_command() {
    static const char *sig = "virtual void LocalCMShutdownOutboundTransaction::do_command()";
    _result = send_cluster_name(_stream, _name, "LocalCMShutdownCmd", sig);
}

void LocalCMShutdownInboundTransaction::do_command() {
    static const char *sig = "virtual void LocalCMShutdownInboundTransaction::do_command()";
    string name;
    RefHolder<MzMCluster> sender =
        receive_cluster_name(_stream, name, "LocalCMShutdownCmd", sig, _result);
    if (!sender) return;
    // This lookup only gives an unconfigured name its own log message. The cluster marked down
    // below is the one the link proved, not this one.
    RefHolder<MzMCluster> named =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(name.data()), sig);
    if (!named) {
        dprintfx(D_MUSTER, "%s: Cluster %s is not configured.\n", sig, name.data());
        return;
    }
    if (!names_sender(name, sender.get(), "LocalCMShutdownCmd", sig)) return;
    if (cm::thecm) cm::thecm->startClusterDownThread(sender.get());
}
