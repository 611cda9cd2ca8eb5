// One cluster of a multicluster environment as the local cluster knows
// it: its name, its inbound and outbound schedds, its ports and its flag
// word.
//
// The flag word is guarded by "cluster_cm_lock". Bits: 1 this cluster is
// the main cluster of scale-across scheduling, 2 it takes part in
// scale-across scheduling, 4 it is up (changed only by set_cluster_up;
// a received object keeps the receiver's bit), 8 its central manager
// contact is known, 16 it is hidden from cluster queries.
#ifndef COREMZ_MZMCLUSTER_H
#define COREMZ_MZMCLUSTER_H

#include <vector>

#include "coremz/Context.h"
#include "coremz/ContextList.h"
#include "coremz/Semaphore.h"
#include "util/Vector.h"

class MzMCluster : public Context {
public:
    enum { SCALE_ACROSS_MAIN = 1, SCALE_ACROSS_LOCAL = 2, CLUSTER_UP = 4, CM_CONTACT_KNOWN = 8, HIDDEN = 16 };

    explicit MzMCluster(const string &name = string());
    ~MzMCluster() override;

    int sub_type() const override { return MZ_MCluster; }
    const char *type_name() const override { return "MzMCluster"; }
    Element *key() override { return allocate_string(_name); }
    int matches(Element *k) override;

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

    // Contacting the central managers of other clusters and choosing the
    // clusters of a scale-across step are the multicluster daemons' work;
    // the core has nothing to contact and no cluster to offer.
    virtual void requestRemoteCMContact(MzMCluster *) {}
    virtual void getActiveScaleAcrossClusters(ContextList<MzMCluster> &, std::vector<string> *) {}

    int inbound_port = 0;
    int secure_port = 0;
    string ssl_cipher_list;
    Vector<string> inbound_hosts{0, 5};
    Vector<string> outbound_hosts{0, 5};

protected:
    void describe(FieldVisitor &v) override;

private:
    string _name;
    Semaphore cluster_cm_lock;
    int _flags = 0;
};

#endif
