// The local cluster's settings, its multicluster object and the network
// ids of its switch networks.
//
// Two locks: a plain mutex over the multicluster object's pointer (held
// only to read or swap it and take a reference; every call on the object
// runs after it is given up, so it may be taken under any record) and the
// lock of the network id list. The scale-across questions are false unless the
// multicluster flag is set and a multicluster object exists.
#ifndef COREMZ_MZCLUSTER_H
#define COREMZ_MZCLUSTER_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/ClassRules.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/wire/Vector.h"

class Machine;

class HarvaneVipClient;

class MzCluster : public Context {
  public:
    MzCluster();
    ~MzCluster() override;

    // The client of the virtual-IP server of a physical network, as the
    // process's configuration names it (QUIESCOR_VIPSERVER_PORT and
    // QUIESCOR_VIPSERVER_HOSTS); null when none is configured. Defined
    // with the client (coremz/net/HarvaneVipClient.cpp), whose header the
    // caller includes.
    std::unique_ptr<HarvaneVipClient> findVipserver(const string &network) const;

    int sub_type() const override { return MZ_Cluster; }
    const char *type_name() const override { return "MzCluster"; }
    Element *key() override { return allocate_string(name); }

    // The multicluster object with a reference for the caller, or null.
    MzMCluster *getMCluster();
    // Replaces the multicluster object (the cluster holds a reference).
    void setMCluster(MzMCluster *mc);

    // A configured cluster of the multicluster environment (the local one
    // included) with a reference for the caller, or null: by its name, or
    // the one whose central managers include the machine's name. Null
    // without a multicluster environment. The machine's name is what a
    // reverse look-up gave: it picks a cluster, it proves nothing.
    MzMCluster *getRemoteCluster(const string &name);
    MzMCluster *getRemoteCluster(Machine *sender);

    // This cluster takes part in scale-across scheduling without being its
    // main cluster.
    int isScaleAcrossLocal();
    // This cluster is the main cluster of scale-across scheduling.
    int isScaleAcrossMain();

    // Copies the network id list into out unless the list is empty (out
    // is then left as it was).
    void get_networkid_list_copy(Vector<unsigned long> &out);
    void set_networkid_list(const Vector<unsigned long> &ids);

    // Handed to the multicluster object, when there is one.
    void requestRemoteCMContact(MzMCluster *mc);
    void getActiveScaleAcrossClusters(ContextList<MzMCluster> &list, std::vector<string> *names);

    // The class's start-class and preempt-class rules, or null when it has
    // none. A class without a stanza of its own has the "default" class
    // stanza's rules; "allclasses" gives the START_CLASS limits for every
    // class. The records belong to the cluster and last as long as it.
    const StartClassRule *getCMStartclass(const string &class_name) const;
    const PreemptClassRule *getPreemptclass(const string &class_name) const;
    // Set by the configuration while it builds the cluster, before anyone
    // else sees it. A null rule records a class stanza without that rule.
    void setCMStartclass(const string &class_name, std::unique_ptr<StartClassRule> rule);
    void setPreemptclass(const string &class_name, std::unique_ptr<PreemptClassRule> rule);

    // Consumable resources. A requirement is looked up in the machine's
    // resources when a machine is given and it has one of that name, else in
    // the cluster's; a name neither defines is skipped (state REQ_UNKNOWN).
    // resolveResources marks each active requirement satisfied or not for
    // count times its amount at the MPL and returns 1 when none fails;
    // useResources consumes count times each amount for the id;
    // releaseResources gives back what the id holds, of every type (type 0)
    // or of one type only, in the machine's and the cluster's resources.
    int resolveResources(ResourceReqList &reqs, int count, MzResourceSet *machine, int mpl);
    // The same over the current window of virtual spaces (the backfill
    // scheduler's view, in which steps that will have ended free theirs).
    int resolveResourcesVirtual(ResourceReqList &reqs, int count, MzResourceSet *machine, int mpl);
    void useResources(ResourceReqList &reqs, int count, MzResourceSet *machine, int mpl,
                      const string &id);
    void releaseResources(const string &id, int type, MzResourceSet *machine);
    // How many instances of the requirements the cluster's own (floating)
    // resources can serve now at the MPL; INT_MAX when none of them names
    // one.
    int resolveHowManyResources(ResourceReqList &reqs, int mpl);
    // Every requirement's state back to unresolved at the MPL.
    static void initializeResourceReqState(ResourceReqList &reqs, int mpl);
    MzResource *findResource(const string &name, MzResourceSet *machine, int mpl);

    MzResourceSet resources;

    string name;
    string scheduler_name;
    int scheduler_type = 0;
    // PREEMPTION_SUPPORT: 0 none, 1 full (the default), 3 no_adapter, or
    // the number given; 0 and 1 mean the scheduler does not try
    // preemption.
    int preemption_support = 1;
    Vector<string> admin_list{0, 5};
    string security_mechanism;
    int dce_enabled = 0;
    int fair_share_interval = 0;
    int fair_share_total_shares = 0;
    int negotiator_interval = 0;
    string machprio;
    string sysprio;
    Vector<string> cm_list{0, 5};
    string serving_cm;
    string default_physnet;
    int multicluster = 0;  // 0: no multicluster environment
    // Seconds a schedd waits for every cluster of a scale-across step to
    // send its machines (SCALE_ACROSS_TIMEOUT); not routed.
    int scale_across_timeout = DEFAULT_SCALE_ACROSS_TIMEOUT;
    enum { DEFAULT_SCALE_ACROSS_TIMEOUT = 300 };
    int save_logs = 0;

  protected:
    void describe(FieldVisitor &v) override;

  private:
    // The scale-across flags of the multicluster object; false without one.
    bool mcluster_flags(const char *label, int &flags);
    int resolve(ResourceReqList &reqs, int count, MzResourceSet *machine, int mpl, bool in_spaces);

    mutable std::mutex _mcluster_mutex;
    MzMCluster *_mcluster = nullptr;
    Semaphore networkid_lock;
    Vector<unsigned long> networkid_list{0, 5};
    // By class stanza name; the rules do not travel with the cluster.
    std::map<std::string, std::unique_ptr<StartClassRule>> start_rules;
    std::map<std::string, std::unique_ptr<PreemptClassRule>> preempt_rules;
};

#endif
