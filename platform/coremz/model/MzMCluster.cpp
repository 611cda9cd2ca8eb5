#include "coremz/model/MzMCluster.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <string>

#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

Semaphore MzMCluster::ClusterSync(1, 0, 0);

namespace {

// Name to cluster; guarded by MzMCluster::ClusterSync.
std::map<std::string, MzMCluster *> &cluster_table() {
    static std::map<std::string, MzMCluster *> table;
    return table;
}

// A call on the negotiator queue of a cluster that has none is bypassed.
void no_queue(const char *sig, const char *cluster, const char *action) {
    dprintfx(D_ALWAYS,
             "%s: An attempt was made to use the NULL cluster_cm_queue data member, for cluster "
             "%s, to %s negotiator transactions. There is likely to be an error in the MZ "
             "configuration. The function call is bypassed.\n",
             sig, cluster, action);
}

}  // namespace

MzMCluster *MzMCluster::find_cluster(const char *name) {
    static const char *sig = "static MzMCluster* MzMCluster::find_cluster(const char*)";
    if (name == nullptr || *name == '\0') return nullptr;
    SemaphoreHolder hold(ClusterSync, SemaphoreHolder::READ, "ClusterSync", sig);
    auto &t = cluster_table();
    auto it = t.find(std::string(name));
    MzMCluster *c = it == t.end() ? nullptr : it->second;
    if (c) c->get_ref(sig);
    return c;
}

MzMCluster *MzMCluster::find_cluster_of_cm(const char *host) {
    static const char *sig = "static MzMCluster* MzMCluster::find_cluster_of_cm(const char*)";
    SemaphoreHolder hold(ClusterSync, SemaphoreHolder::READ, "ClusterSync", sig);
    for (auto &e : cluster_table()) {
        if (e.second->isCentralManager(host)) {
            e.second->get_ref(sig);
            return e.second;
        }
    }
    return nullptr;
}

MzMCluster *MzMCluster::find_scale_across_main() {
    static const char *sig = "static MzMCluster* MzMCluster::find_scale_across_main()";
    // The flags are read after the table is given up (each under its
    // cluster's lock).
    MzMCluster *found = nullptr;
    for (MzMCluster *c : all_clusters()) {
        if (found == nullptr && !c->local && c->flagIsSet(SCALE_ACROSS_MAIN)) {
            found = c;
            continue;
        }
        c->rel_ref(sig);
    }
    return found;
}

std::vector<MzMCluster *> MzMCluster::all_clusters() {
    static const char *sig = "static std::vector<MzMCluster*> MzMCluster::all_clusters()";
    std::vector<MzMCluster *> out;
    SemaphoreHolder hold(ClusterSync, SemaphoreHolder::READ, "ClusterSync", sig);
    for (auto &e : cluster_table()) {
        e.second->get_ref(sig);
        out.push_back(e.second);
    }
    return out;
}

MzMCluster *MzMCluster::locate(Element &key) {
    if (key.type() != MZ_StringElement) return nullptr;
    string name;
    key.to_string(name);
    return find_cluster(name.data());
}

int MzMCluster::add_cluster(MzMCluster *c) {
    static const char *sig = "static int MzMCluster::add_cluster(MzMCluster*)";
    if (c == nullptr || c->_name.empty()) return 0;
    SemaphoreHolder hold(ClusterSync, SemaphoreHolder::WRITE, "ClusterSync", sig);
    int rc = cluster_table().emplace(std::string(c->_name.data()), c).second ? 1 : 0;
    if (rc) c->get_ref(sig);
    return rc;
}

int MzMCluster::remove_cluster(MzMCluster *c) {
    static const char *sig = "static int MzMCluster::remove_cluster(MzMCluster*)";
    if (c == nullptr) return 0;
    int rc = 0;
    {
        SemaphoreHolder hold(ClusterSync, SemaphoreHolder::WRITE, "ClusterSync", sig);
        auto &t = cluster_table();
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it->second == c) {
                t.erase(it);
                rc = 1;
                break;
            }
        }
    }
    // The table's reference goes after the lock: it may free the cluster.
    if (rc) c->rel_ref(sig);
    return rc;
}

MzMCluster::MzMCluster(const string &name) : _name(name), cluster_cm_lock(1, 0, 0) {}

MzMCluster::~MzMCluster() { delete _cm_queue; }

MzClusterCmQueue *(*MzMCluster::make_cm_queue)(const MzMCluster &) = nullptr;

MzClusterCmQueue *MzMCluster::madeQueue(const char *sig, const char *what) {
    if (_cm_queue != nullptr) return _cm_queue;
    const char *host = cm_hosts.size() > 0 ? cm_hosts[0].data() : "";
    if (make_cm_queue == nullptr) {
        dprintfx(D_ALWAYS, "%s: This program has no queue to other clusters; %s cluster %s.\n", sig,
                 what, _name.data());
        return nullptr;
    }
    if (*host == '\0' || (cm_port <= 0 && secure_cm_port <= 0)) {
        dprintfx(D_ALWAYS,
                 "%s: Cluster %s names no central manager to send a transaction to; %s.\n", sig,
                 _name.data(), what);
        return nullptr;
    }
    _cm_queue = make_cm_queue(*this);
    return _cm_queue;
}

int MzMCluster::queueCM(OutboundTransAction *tx) {
    static const char *sig = "int MzMCluster::queueCM(OutboundTransAction*)";
    if (tx == nullptr) return 0;
    SemaphoreHolder hold(cluster_cm_lock, SemaphoreHolder::WRITE, "cluster_cm_lock", sig);
    MzClusterCmQueue *q = madeQueue(sig, "the transaction is dropped");
    if (q == nullptr) return 0;
    q->enQueue(tx);
    return 1;
}

bool MzMCluster::drainNegotiator() {
    static const char *sig = "bool MzMCluster::drainNegotiator()";
    SemaphoreHolder hold(cluster_cm_lock, SemaphoreHolder::WRITE, "cluster_cm_lock", sig);
    // The queue is made on its first use: a hold asked before anything
    // was sent makes it now, so that what is queued next waits too.
    MzClusterCmQueue *q = madeQueue(sig, "nothing is held back");
    if (q == nullptr) {
        no_queue(sig, _name.data(), "drain");
        return false;
    }
    q->drain();
    return true;
}

bool MzMCluster::unBlockNegotiator() {
    static const char *sig = "bool MzMCluster::unBlockNegotiator()";
    SemaphoreHolder hold(cluster_cm_lock, SemaphoreHolder::WRITE, "cluster_cm_lock", sig);
    if (_cm_queue == nullptr) {
        no_queue(sig, _name.data(), "unblock");
        return false;
    }
    _cm_queue->unBlock();
    return true;
}

namespace {

// Whether host is one of hosts: equal ignoring case, or a short name that
// matches a long one up to its first dot.
bool host_in(const char *host, const Vector<string> &hosts) {
    if (host == nullptr || *host == '\0') return false;
    for (int i = 0; i < hosts.size(); i++) {
        const char *h = hosts[i].data();
        if (strcasecmp(h, host) == 0) return true;
        const char *a = strchr(h, '.') ? host : h;
        const char *b = a == h ? host : h;
        size_t n = strlen(a);
        if (strchr(a, '.') == nullptr && strncasecmp(a, b, n) == 0 && b[n] == '.') return true;
    }
    return false;
}

}  // namespace

bool MzMCluster::isCentralManager(const char *host) const { return host_in(host, cm_hosts); }

bool MzMCluster::isScheddHost(const char *host) const {
    return host_in(host, inbound_hosts) || host_in(host, outbound_hosts);
}

int MzMCluster::matches(Element *k) {
    if (k == nullptr || k->type() != MZ_StringElement) return 0;
    string text;
    k->to_string(text);
    return text == _name;
}

int MzMCluster::do_insert(MZ_Specification specno, Element *value) {
    if (specno == MZ_MClusterName && !_name.empty() && value != nullptr &&
        value->type() == MZ_StringElement) {
        string text;
        value->to_string(text);
        if (!(text == _name)) return 0;
    }
    return Context::do_insert(specno, value);
}

bool MzMCluster::flagIsSet(int mask) { return (flags() & mask) != 0; }

int MzMCluster::flags() {
    static const char *sig = "int MzMCluster::flags()";
    SemaphoreHolder hold(cluster_cm_lock, SemaphoreHolder::READ, "cluster_cm_lock", sig);
    return _flags;
}

void MzMCluster::setFlags(int mask, bool on) {
    static const char *sig = "void MzMCluster::setFlags(int, bool)";
    mask &= ~CLUSTER_UP;
    SemaphoreHolder hold(cluster_cm_lock, SemaphoreHolder::WRITE, "cluster_cm_lock", sig);
    _flags = on ? (_flags | mask) : (_flags & ~mask);
}

string MzMCluster::activeCM() {
    static const char *sig = "string MzMCluster::activeCM()";
    SemaphoreHolder hold(cluster_cm_lock, SemaphoreHolder::READ, "cluster_cm_lock", sig);
    return _active_cm;
}

void MzMCluster::setActiveCM(const string &host) {
    static const char *sig = "void MzMCluster::setActiveCM(const string&)";
    SemaphoreHolder hold(cluster_cm_lock, SemaphoreHolder::WRITE, "cluster_cm_lock", sig);
    _active_cm = host;
}

int MzMCluster::set_cluster_up(bool up) {
    static const char *sig = "int MzMCluster::set_cluster_up(bool)";
    SemaphoreHolder hold(cluster_cm_lock, SemaphoreHolder::WRITE, "cluster_cm_lock", sig);
    bool was = (_flags & CLUSTER_UP) != 0;
    if (up)
        _flags |= CLUSTER_UP;
    else
        _flags &= ~CLUSTER_UP;
    return was != up ? 1 : 0;
}

void MzMCluster::describe(FieldVisitor &v) {
    v.field(MZ_MClusterName, _name);
    v.field(MZ_MClusterInboundPort, inbound_port);
    v.field(MZ_MClusterInboundHosts, inbound_hosts);
    v.field(MZ_MClusterOutboundHosts, outbound_hosts);
    v.field(MZ_MClusterSecurePort, secure_port);
    v.field(MZ_MClusterSslCipherList, ssl_cipher_list);
    // The word travels as a copy taken under its lock; what arrives
    // replaces every bit but the up bit.
    int word = flags();
    int before = word;
    v.field(MZ_MClusterFlags, word);
    if (word != before) {
        static const char *sig = "virtual void MzMCluster::describe(FieldVisitor&)";
        SemaphoreHolder hold(cluster_cm_lock, SemaphoreHolder::WRITE, "cluster_cm_lock", sig);
        _flags = (word & ~CLUSTER_UP) | (_flags & CLUSTER_UP);
    }
}
