/*
 * Carries one remote cluster's data through describe and guards its flag word with
 * cluster_cm_lock. Flag reads and writes take the lock for one step each, so flagIsSet tests a
 * copy that another thread may already have outdated. The up bit has its own path, set_cluster_up,
 * which the other writers leave alone.
 */
#include "coremz/MzMCluster.h"

MzMCluster::MzMCluster(const string &name) : _name(name), cluster_cm_lock(1, 0, 0) {}

MzMCluster::~MzMCluster() {}

int MzMCluster::matches(Element *k) {
    if (k == nullptr || k->type() != MZ_StringElement)
        return 0;
    string text;
    k->to_string(text);
    return text == _name;
}

bool MzMCluster::flagIsSet(int mask) { return (flags() & mask) != 0; }

int MzMCluster::flags() {
    static const char *sig = "int MzMCluster::flags()";
    mz_read_lock(cluster_cm_lock, "cluster_cm_lock", sig);
    int f = _flags;
    mz_unlock(cluster_cm_lock, "cluster_cm_lock", sig);
    return f;
}

void MzMCluster::setFlags(int mask, bool on) {
    static const char *sig = "void MzMCluster::setFlags(int, bool)";
    // Dropping the up bit here makes a mask of 5 act as 1, whether bits are being set or cleared.
    mask &= ~CLUSTER_UP;
    mz_write_lock(cluster_cm_lock, "cluster_cm_lock", sig);
    _flags = on ? (_flags | mask) : (_flags & ~mask);
    mz_unlock(cluster_cm_lock, "cluster_cm_lock", sig);
}

int MzMCluster::set_cluster_up(bool up) {
    static const char *sig = "int MzMCluster::set_cluster_up(bool)";
    mz_write_lock(cluster_cm_lock, "cluster_cm_lock", sig);
    bool was = (_flags & CLUSTER_UP) != 0;
    if (up)
        _flags |= CLUSTER_UP;
    else
        _flags &= ~CLUSTER_UP;
    mz_unlock(cluster_cm_lock, "cluster_cm_lock", sig);
    // The old bit was read under the same lock as the change, so of several threads reporting the
    // same transition one gets 1.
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
    // A word the visitor left alone is not written back, so a flag changed meanwhile by another
    // thread survives.
    if (word != before) {
        static const char *sig = "virtual void MzMCluster::describe(FieldVisitor&)";
        mz_write_lock(cluster_cm_lock, "cluster_cm_lock", sig);
        // With 9 received and 6 held here, the result is (9 & ~4) | (6 & 4) = 13.
        _flags = (word & ~CLUSTER_UP) | (_flags & CLUSTER_UP);
        mz_unlock(cluster_cm_lock, "cluster_cm_lock", sig);
    }
}
