// One cluster of a multicluster environment as the local cluster knows
// it: its name, its inbound and outbound schedds, its ports and its flag
// word.
//
// The flag word is guarded by "cluster_cm_lock". Bits: 1 this cluster is
// the main cluster of scale-across scheduling, 2 it takes part in
// scale-across scheduling, 4 it is up (changed only by set_cluster_up;
// a received object keeps the receiver's bit), 8 its central manager
// contact is known, 16 it is hidden from cluster queries.
//
// The process keeps a table of the clusters it knows (the configuration
// enters them from its cluster stanzas); locate() finds a cluster there by
// the key a peer sends.
//
// queueCM sends transactions to the cluster's negotiator: the first of its
// central managers (cm_hosts) on cm_port, through a machine queue made on
// first use and released with the cluster. The queue itself belongs to the
// network layer; the frame installs make_cm_queue; without it nothing can
// be queued.
#ifndef COREMZ_MZMCLUSTER_H
#define COREMZ_MZMCLUSTER_H

#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/wire/Vector.h"

class OutboundTransAction;

// The outbound queue toward one cluster's negotiator, as the network layer
// makes it.
class MzClusterCmQueue {
  public:
    virtual ~MzClusterCmQueue() {}
    // Takes its own reference on the transaction while it is queued.
    virtual void enQueue(OutboundTransAction *tx) = 0;
    // Stops sending (what is queued waits) until unBlock.
    virtual void drain() = 0;
    virtual void unBlock() = 0;
};

class MzMCluster : public Context {
  public:
    enum {
        SCALE_ACROSS_MAIN = 1,
        SCALE_ACROSS_LOCAL = 2,
        CLUSTER_UP = 4,
        CM_CONTACT_KNOWN = 8,
        HIDDEN = 16
    };

    explicit MzMCluster(const string &name = string());
    ~MzMCluster() override;

    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_MCluster;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "MzMCluster"; }
    Element *key() override { return allocate_string(_name); }
    int matches(Element *k) override;
    // A cluster that has a name keeps it: a received name that differs is
    // refused (the table finds clusters by the name they were entered by).
    int do_insert(MZ_Specification specno, Element *value) override;

    const string &name() const { return _name; }
    void setName(const string &n) { _name = n; }

    // True when a bit of mask is set (read under "cluster_cm_lock").
    bool flagIsSet(int mask);
    // The whole word (read under the lock).
    int flags();
    // Sets or clears the bits of mask except the up bit.
    void setFlags(int mask, bool on);
    // Sets the up bit to up; 1 when that changed it, else 0.
    int set_cluster_up(bool up);
    // The central manager a contact with the cluster named as its active
    // one ("" before any), under the lock.
    string activeCM();
    void setActiveCM(const string &host);

    // Puts the transaction on the queue to this cluster's negotiator (the
    // caller keeps its own reference). 1 when queued; 0 when the cluster
    // names no central manager or no queue can be made (logged).
    int queueCM(OutboundTransAction *tx);
    // Holds back, then lets go, what the queue to this cluster's negotiator
    // sends (while the cluster asks this daemon for all its jobs). The hold
    // makes the queue when nothing was queued yet; when no queue can be
    // made (or, for the release, none was), each logs and does nothing.
    // True when the queue was held (released).
    bool drainNegotiator();
    bool unBlockNegotiator();
    // Whether host is one of the cluster's central managers (by name, as
    // configured; the caller checks where a connection came from).
    bool isCentralManager(const char *host) const;
    // Whether host is one of the cluster's schedds (its inbound or outbound
    // hosts, by name as configured, as above).
    bool isScheddHost(const char *host) const;
    // Made by the network layer (installed when it is linked): toward
    // cm_hosts[0] on the cluster's port for other clusters over an
    // authenticated link when it has one (secure_cm_port), else on cm_port.
    static MzClusterCmQueue *(*make_cm_queue)(const MzMCluster &cluster);

    // Contacting the central managers of other clusters and choosing the
    // clusters of a scale-across step are the multicluster daemons' work;
    // the core has nothing to contact and no cluster to offer.
    virtual void requestRemoteCMContact(MzMCluster *) {}
    virtual void getActiveScaleAcrossClusters(ContextList<MzMCluster> &, std::vector<string> *) {}

    // The known cluster a key (a string element holding the name) names,
    // with a reference for the caller; null for any other key and for a
    // name the process does not know. Clusters are never made from a key.
    static MzMCluster *locate(Element &key);
    // The known cluster of that name with a reference for the caller, or
    // null (under ClusterSync, read).
    static MzMCluster *find_cluster(const char *name);
    // The known cluster one of whose central managers is host, with a
    // reference for the caller, or null.
    static MzMCluster *find_cluster_of_cm(const char *host);
    // The known cluster other than the local one that is the main cluster
    // of scale-across scheduling, with a reference for the caller, or null.
    static MzMCluster *find_scale_across_main();
    // Every known cluster, each with a reference for the caller.
    static std::vector<MzMCluster *> all_clusters();
    // Enters a cluster into the table, which holds a reference on it; 0
    // when the name is empty or taken.
    static int add_cluster(MzMCluster *c);
    // Takes a cluster out of the table, dropping the table's reference.
    static int remove_cluster(MzMCluster *c);
    // Guards the table of known clusters.
    static Semaphore ClusterSync;

    int inbound_port = 0;
    int secure_port = 0;
    string ssl_cipher_list;
    Vector<string> inbound_hosts{0, 5};
    Vector<string> outbound_hosts{0, 5};
    // Set by the configuration only (never routed): the cluster's
    // central-manager hosts (first: the primary) and its negotiator port,
    // and whether the stanza describes the local cluster.
    Vector<string> cm_hosts{0, 5};
    int cm_port = 0;
    // The port of the cluster's negotiator for other clusters (0: none).
    int secure_cm_port = 0;
    int local = 0;
    // Set by the configuration only (never routed): whom this cluster takes
    // jobs of from the cluster the stanza names (its users, their groups,
    // the jobs' classes); an empty list leaves its side open.
    Vector<string> include_users{0, 5};
    Vector<string> exclude_users{0, 5};
    Vector<string> include_groups{0, 5};
    Vector<string> exclude_groups{0, 5};
    Vector<string> include_classes{0, 5};
    Vector<string> exclude_classes{0, 5};

  protected:
    void describe(FieldVisitor &v) override;

  private:
    string _name;
    Semaphore cluster_cm_lock;
    int _flags = 0;
    string _active_cm;  // under cluster_cm_lock
    // The queue, made on first use when the cluster names a central
    // manager and a port (else logged with what, and null); under
    // cluster_cm_lock.
    MzClusterCmQueue *madeQueue(const char *sig, const char *what);
    MzClusterCmQueue *_cm_queue = nullptr;  // under cluster_cm_lock
};

#endif
