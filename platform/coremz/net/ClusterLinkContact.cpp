/*
 * Exchanges between two clusters the name, central manager and port each gives for itself, and
 * records a peer's central manager once the link has proved the peer's name. An order waits on a
 * queue kept per peer, do_command() sends this side's items and reads the peer's, and take()
 * checks the answer before it marks the cluster object. Two process-wide maps, each under its own
 * mutex, outlive the cluster objects: the queues, and the contacts learned, from which
 * restoreKnown() marks newly configured objects.
 */
#include "coremz/net/ClusterLinkContact.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterCmQueue.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

namespace {

// The remote schedd queues, one per peer cluster, kept for the process.
std::mutex queues_lock;
std::map<std::string, MachineQueue *> queues;  // under queues_lock

// The lock spans both the lookup and the insertion, so two callers cannot each make a queue for
// the same peer. inbound_hosts[0] is read unchecked: the caller must have made sure there is one.
MachineQueue *remote_schedd_queue(MzMCluster &c) {
    std::string name = c.name().data();
    std::lock_guard<std::mutex> hold(queues_lock);
    auto it = queues.find(name);
    if (it != queues.end()) return it->second;
    const char *host = c.inbound_hosts[0].data();
    MachineQueue *q;
    if (c.secure_port > 0) {
        q = new MachineQueue(host, c.secure_port, MZ_SOCKET_STREAM);
        ClusterCmQueue::linkSecurely(*q, name);
    } else {
        q = new MachineQueue(host, c.inbound_port, MZ_SOCKET_STREAM);
    }
    q->setConnectTimeout(RemoteCMContactOutboundTransaction::ANSWER_TIMEOUT_MS);
    q->setTimeout(RemoteCMContactOutboundTransaction::ANSWER_TIMEOUT_MS);
    queues[name] = q;
    return q;
}

// The contacts taken in this process: cluster name to the central
// manager it named.
std::mutex known_lock;
std::map<std::string, std::string> known;  // under known_lock

}  // namespace

// ---- ClusterContact

ClusterContact ClusterContact::of(const MzMCluster &local) {
    ClusterContact c;
    c.cluster = local.name();
    if (local.cm_hosts.size() > 0) {
        c.central_manager = local.cm_hosts[0];
    } else {
        char host[256] = "";
        // The buffer starts zeroed and its last byte is held back, so a name cut short at 255
        // characters still ends in a null.
        gethostname(host, sizeof host - 1);
        c.central_manager = host;
    }
    // A secure port of 0 counts as not configured: with 0 and 9600 the contact carries 9600.
    c.port = local.secure_cm_port > 0 ? local.secure_cm_port : local.cm_port;
    return c;
}

// The stream's direction decides whether this sends the items or fills them in. Their order is the
// wire format, and the first failure stops the rest.
bool ClusterContact::route(MzStream &s) {
    return s.route(cluster) && s.route(central_manager) && s.route(port);
}

// Every check comes before the first change, so a refusal leaves the cluster object and the known
// map as they were.
bool ClusterContact::take(MzStream &s, std::string &why) const {
    static const char *sig = "bool ClusterContact::take(MzStream&, std::string&) const";
    std::string proven = ClusterLink::peerCluster(s);
    if (proven.empty()) {
        why = "it did not come over a link from a peer cluster";
        return false;
    }
    if (proven != cluster.data()) {
        why = "it names cluster \"" + std::string(cluster.data()) +
              "\", but the link proved cluster " + proven;
        return false;
    }
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(proven.c_str()), sig);
    if (!c || c->local) {
        why = "cluster " + proven + " is not a configured peer cluster";
        return false;
    }
    if (!c->isCentralManager(central_manager.data())) {
        why = "its central manager " + std::string(central_manager.data()) +
              " is not one of the configured central managers of cluster " + proven;
        return false;
    }
    c->setActiveCM(central_manager);
    c->setFlags(MzMCluster::CM_CONTACT_KNOWN, true);
    {
        std::lock_guard<std::mutex> hold(known_lock);
        known[proven] = central_manager.data();
    }
    dprintfx(D_MUSTER, "%s: The active central manager of cluster %s is %s (port %d).\n", sig,
             proven.c_str(), central_manager.data(), port);
    return true;
}

int ClusterContact::restoreKnown() {
    static const char *sig = "static int ClusterContact::restoreKnown()";
    std::map<std::string, std::string> copy;
    {
        std::lock_guard<std::mutex> hold(known_lock);
        // Works from a copy so that known_lock is not held while cluster objects are changed and
        // messages logged.
        copy = known;
    }
    int given = 0;
    for (MzMCluster *c : MzMCluster::all_clusters()) {
        RefHolder<MzMCluster> held = RefHolder<MzMCluster>::adopt(c, sig);
        if (c->local) continue;
        auto it = copy.find(c->name().data());
        if (it == copy.end()) continue;
        // The entry stays in known, so a later configuration that lists the host again gets the
        // contact back. With contacts for two peers, one of whose hosts was dropped, the result is
        // 1.
        if (!c->isCentralManager(it->second.c_str())) {
            dprintfx(D_MUSTER,
                     "%s: %s is no longer a central manager of cluster %s: its contact is "
                     "unknown.\n",
                     sig, it->second.c_str(), it->first.c_str());
            continue;
        }
        c->setActiveCM(string(it->second.c_str()));
        c->setFlags(MzMCluster::CM_CONTACT_KNOWN, true);
        given++;
    }
    return given;
}

void ClusterContact::forgetKnown() {
    std::lock_guard<std::mutex> hold(known_lock);
    known.clear();
}

// ---- the order

RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction(MzMCluster *target,
                                                                       const ClusterContact &self)
    : OutboundTransAction(MZ_CMD_REMOTE_CM_CONTACT, MZ_SOCKET_STREAM),
      _target(target),
      _self(self) {
    // A reconfiguration may replace the cluster object while the order waits; this reference keeps
    // it valid until the destructor.
    if (_target) _target->get_ref(__PRETTY_FUNCTION__);
}

RemoteCMContactOutboundTransaction::~RemoteCMContactOutboundTransaction() {
    if (_target) _target->rel_ref(__PRETTY_FUNCTION__);
}

void RemoteCMContactOutboundTransaction::do_command() {
    static const char *sig = "virtual void RemoteCMContactOutboundTransaction::do_command()";
    const char *name = _target ? _target->name().data() : "";
    _result = _self.route(*_stream) && _stream->endofrecord(TRUE);
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Cannot send the contact order to cluster %s.\n", sig, name);
        return;
    }
    ClusterContact answer;
    _stream->decode();
    _result = _stream->skiprecord() && answer.route(*_stream);
    // Back to encoding before the result is looked at, so a failed read leaves the stream in the
    // same mode as a good one.
    _stream->encode();
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: No answer to the contact order from cluster %s.\n", sig, name);
        return;
    }
    std::string why;
    // _result stays set on a refusal: the exchange itself worked, and only contactTaken() is
    // skipped.
    if (!answer.take(*_stream, why)) {
        dprintfx(D_ALWAYS | D_SECURITY, "%s: The contact answer of cluster %s is not taken: %s.\n",
                 sig, name, why.c_str());
        return;
    }
    contactTaken();
}

// With a limit of 3, counts 1 and 2 return 1 and count 3 gives up; transactionFailed() runs before
// the 0 is returned.
int RemoteCMContactOutboundTransaction::reInit(int count) {
    if (count < retryLimit) return 1;
    dprintfx(D_ALWAYS, "The contact order to cluster %s was given up after %d attempts.\n",
             _target ? _target->name().data() : "", count);
    transactionFailed();
    return 0;
}

int RemoteCMContactOutboundTransaction::queueToInboundSchedd(
    RemoteCMContactOutboundTransaction *tx) {
    MzMCluster *c = tx ? tx->target() : nullptr;
    if (c == nullptr) return 0;
    if (c->inbound_hosts.size() == 0 || c->inbound_hosts[0].length() == 0) {
        dprintfx(D_ALWAYS,
                 "No inbound schedd is configured for cluster %s: the contact order cannot be "
                 "queued.\n",
                 c->name().data());
        return 0;
    }
    remote_schedd_queue(*c)->enQueue(tx, nullptr);
    return 1;
}
