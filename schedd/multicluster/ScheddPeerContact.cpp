/*
 * Learns which peer clusters are up and holds back transactions for a peer's central manager until
 * the contact with it is known. request() sends at most one contact order per peer at a time, and
 * the end of that order, in its destructor, either queues what waited or drops it. The wait list
 * is shared state keyed by peer name and guarded by one lock, which is released before
 * transactions are queued or sent. Peers are found again by name when an answer arrives, because
 * their objects may have been replaced meanwhile.
 */
#include "schedd/multicluster/ScheddPeerContact.h"

#include <unistd.h>

#include <cstring>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/ClusterLinkContact.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "schedd/multicluster/RemoteJobSettings.h"
#include "schedd/records/HeldRefs.h"

namespace {

// Per peer (by name): a contact order on its way, and what waits for it.
struct Waiting {
    // Set by request() before the order is created and cleared by erasing the whole entry when the
    // order ends; in between, further requests for this peer are skipped.
    bool asked = false;
    std::vector<OutboundTransAction *> held;  // one reference each
};
std::mutex waiting_lock;
std::map<std::string, Waiting> waiting;  // under waiting_lock

// The holder is empty when there is no configuration, no cluster or no multicluster entry, so
// callers test it before use.
RefHolder<MzMCluster> this_mcluster(const char *sig) {
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, sig);
    return cl ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig) : RefHolder<MzMCluster>();
}

// Works by name on the object now in the table. A name without a stanza, or that of the local
// cluster, is passed over, and the line is logged only when set_cluster_up returns true.
void mark_up(const std::string &name, const char *sig) {
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(name.c_str()), sig);
    if (c && !c->local && c->set_cluster_up(true))
        dprintfx(D_MUSTER, "(MUSTER) %s: Cluster %s is marked UP.\n", sig, name.c_str());
}

// The contact order of the schedd: its end queues or drops what waited.
class ScheddPeerContactOrder : public RemoteCMContactOutboundTransaction {
  public:
    // The name is copied, because the destructor needs it when the peer object may no longer be
    // the one in the table.
    ScheddPeerContactOrder(MzMCluster *peer, const ClusterContact &self)
        : RemoteCMContactOutboundTransaction(peer, self), _name(peer->name().data()) {}
    ~ScheddPeerContactOrder() override;
    // Records the success for the destructor, which has no other way to tell an answered order
    // from one that failed.
    void contactTaken() override {
        _taken = true;
        mark_up(_name, "ScheddPeerContactOrder::contactTaken");
    }

  private:
    std::string _name;
    bool _taken = false;
};

// The one place where a wait ends. It runs for a failed order too, so held transactions are not
// left behind when no answer comes.
ScheddPeerContactOrder::~ScheddPeerContactOrder() {
    static const char *sig = "ScheddPeerContactOrder::~ScheddPeerContactOrder()";
    std::vector<OutboundTransAction *> held;
    {
        // The lock covers just the removal of the entry; queueing happens after it is released, so
        // code called from queueCM can use this list without blocking on a mutex already held.
        std::lock_guard<std::mutex> hold(waiting_lock);
        auto it = waiting.find(_name);
        if (it != waiting.end()) {
            // The swap takes over the references together with the pointers. Erasing the entry
            // also forgets that the peer was asked, so a later request may ask again.
            held.swap(it->second.held);
            waiting.erase(it);
        }
    }
    if (held.empty()) return;
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(_name.c_str()), sig);
    for (OutboundTransAction *tx : held) {
        // Two things are needed: the answer was taken, and the peer still has a stanza. After a
        // reconfiguration that removed it, the transactions are dropped.
        if (_taken && c) {
            c->queueCM(tx);
        } else {
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: The contact with cluster %s could not be made: a transaction "
                     "(%d) for its central manager is dropped.\n",
                     sig, _name.c_str(), tx->command());
        }
        // This is the reference taken in queueWhenKnown; it goes back whether the transaction was
        // queued or dropped.
        tx->rel_ref(sig);
    }
}

}  // namespace

namespace ScheddPeerContact {

bool asksPeers() {
    static const char *sig = "bool ScheddPeerContact::asksPeers()";
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, sig);
    if (!cl) return false;
    // The main cluster's own schedd needs no host check; for other clusters the answer depends on
    // this host being listed by a peer that is the main one.
    if (cl->isScaleAcrossMain()) return true;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // Every cluster's reference goes back, also those after a match.
    for (RefHolder<MzMCluster> &entry : adoptEach(MzMCluster::all_clusters(), sig)) {
        RefHolder<MzMCluster> held = std::move(entry);
        MzMCluster *m = held.get();
        if (!m->local && m->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN) &&
            RemoteJobSettings::hostIn(host, m->inbound_hosts))
            return true;
    }
    return false;
}

// With a target the loop skips all clusters of another name; with null it takes each peer in turn.
// Nothing is sent when this cluster has no multicluster entry, since the order carries that
// entry's own contact.
void request(MzMCluster *target) {
    static const char *sig = "void ScheddPeerContact::request(MzMCluster*)";
    RefHolder<MzMCluster> self = this_mcluster(sig);
    if (!self) return;
    for (RefHolder<MzMCluster> &entry : adoptEach(MzMCluster::all_clusters(), sig)) {
        RefHolder<MzMCluster> held = std::move(entry);
        MzMCluster *c = held.get();
        if (c->local || (target != nullptr && strcmp(target->name().data(), c->name().data())))
            continue;
        // Must come before the peer is marked as asked: without an inbound schedd no order is
        // made, and no destructor would clear the mark again.
        if (c->inbound_hosts.size() == 0) continue;
        {
            std::lock_guard<std::mutex> hold(waiting_lock);
            // Creates the entry if there is none. If queueWhenKnown made it first, it already
            // holds a transaction but asked is still false, so the order does go out.
            Waiting &w = waiting[c->name().data()];
            if (w.asked) continue;
            // Test and mark happen under one lock, so two threads cannot both send an order to the
            // same peer.
            w.asked = true;
        }
        dprintfx(D_MUSTER, "(MUSTER) %s: Asking cluster %s for contact with its central manager.\n",
                 sig, c->name().data());
        RefHolder<ScheddPeerContactOrder> tx(
            new ScheddPeerContactOrder(c, ClusterContact::of(*self)), sig);
        RemoteCMContactOutboundTransaction::queueToInboundSchedd(tx.get());
    }
}

void taken(MzMCluster *peer) {
    if (peer != nullptr) mark_up(peer->name().data(), "void ScheddPeerContact::taken(MzMCluster*)");
}

int queueWhenKnown(MzMCluster *peer, OutboundTransAction *tx) {
    static const char *sig =
        "int ScheddPeerContact::queueWhenKnown(MzMCluster*, OutboundTransAction*)";
    if (peer == nullptr || tx == nullptr) return 0;
    // Both marks are required: a peer can be up without its contact being known, and then the
    // transaction has to wait as well.
    if (peer->flagIsSet(MzMCluster::CLUSTER_UP) && peer->flagIsSet(MzMCluster::CM_CONTACT_KNOWN))
        return peer->queueCM(tx);
    if (peer->inbound_hosts.size() == 0) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cluster %s is not known to be up and has no inbound schedd to ask: "
                 "a transaction (%d) for its central manager is dropped.\n",
                 sig, peer->name().data(), tx->command());
        return 0;
    }
    // Taken before the transaction enters the list, because from then on an order that ends in
    // another thread may release it.
    tx->get_ref(sig);
    {
        std::lock_guard<std::mutex> hold(waiting_lock);
        // The transaction must be in the list before request() runs, since a quickly ending order
        // hands over only what it finds there. If an order is already on its way, request() sends
        // none and that one's end serves this transaction too.
        waiting[peer->name().data()].held.push_back(tx);
    }
    dprintfx(D_MUSTER,
             "(MUSTER) %s: The contact with cluster %s is not known yet: a transaction (%d) "
             "waits for it.\n",
             sig, peer->name().data(), tx->command());
    request(peer);
    return 1;
}

std::set<std::string> upNow() {
    std::set<std::string> out;
    for (MzMCluster *c : MzMCluster::all_clusters()) {
        // Adopting each pointer gives its reference back at the end of the round; the loop has no
        // early exit, so none is left over.
        RefHolder<MzMCluster> held =
            RefHolder<MzMCluster>::adopt(c, "std::set<std::string> ScheddPeerContact::upNow()");
        if (!c->local && c->flagIsSet(MzMCluster::CLUSTER_UP)) out.insert(c->name().data());
    }
    return out;
}

// Contacts are restored before the marks, so a peer that shows as up here already had its contact
// put back. Names that the new configuration no longer has are passed over by mark_up.
void restoreUp(const std::set<std::string> &names) {
    ClusterContact::restoreKnown();
    for (const std::string &n : names)
        mark_up(n, "void ScheddPeerContact::restoreUp(const std::set<std::string>&)");
}

// Sums over the peers. A peer that was asked while nothing waited has an entry but adds 0.
int held() {
    std::lock_guard<std::mutex> hold(waiting_lock);
    int n = 0;
    for (auto &e : waiting) n += int(e.second.held.size());
    return n;
}

}  // namespace ScheddPeerContact
