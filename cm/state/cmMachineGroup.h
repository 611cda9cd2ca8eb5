// A group of machines that share their scheduling properties, so that the
// backfill scheduler can evaluate a step once per group. A group keeps the
// summaries and a snapshot of the machine that founded it; later members
// are compared against them. Machines hold a reference on their group; the
// negotiator's group table holds one on each group in it; the group holds
// one on each member.
//
// A machine with a startd update not yet regrouped is pending in its
// group; cmMachineGroup::regroup regroups it: it stays, moves to a group that
// accepts it, or founds one (the group it left, reused under a new number,
// when it was that group's last member).
#ifndef CM_CMMACHINEGROUP_H
#define CM_CMMACHINEGROUP_H

#include <cstdint>
#include <map>
#include <vector>

#include "cm/state/cmMachineSummary.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

class cmMachine;

class cmMachineGroup : public MachineSummaries {
  public:
    cmMachineGroup();
    virtual ~cmMachineGroup();
    cmMachineGroup(const cmMachineGroup &) = delete;
    cmMachineGroup &operator=(const cmMachineGroup &) = delete;

    virtual int get_ref(const char *label);
    // The last release destroys the group; a count below 0 aborts.
    virtual int rel_ref(const char *label);
    virtual int display_ref();
    int ref_count() { return display_ref(); }

    // Makes this empty group the group of its founding machine m: a new
    // number, m's summaries and snapshot.
    void init(cmMachine &m);
    bool isGroupable_config(cmMachine *m);
    bool isGroupable_static(cmMachine *m);
    bool isGroupable_dynamic(cmMachine *m);
    // May m, which belongs to no group, join; does m, a member, still fit.
    bool canGroup(cmMachine *m);
    // Regroups a machine after its startd update (no lock held by the
    // caller); may run for several machines at once.
    static void regroup(cmMachine *m);
    bool isIn(cmMachine *m);
    void addMachine(cmMachine *m);
    void delMachine(cmMachine *m);
    void setPending(cmMachine *m);
    void unsetPending(cmMachine *m);
    bool isGrouped(cmMachine *m);
    bool isPending(cmMachine *m);
    // The members in index order (the caller holds group_lock; adding or
    // dropping a member changes the list).
    const std::vector<cmMachine *> &members() const { return _ordered; }
    void cleanAllSummary();

    const ResourceListSummary_t &getResourceListSummary() const;
    const AdapterSummary_t &getAdapterSummary() const;
    const McmMgrSummary_t &getMcmMgrSummary() const;
    const FeatureListSummary_t &getFeatureListSummary() const;
    const PoolListSummary_t &getPoolListSummary() const;
    const RunclassSummary_t &getRunclassSummary() const;

    string name{"UNKNOWN"};
    int number = 0;
    Semaphore group_lock{1, 0, 0};
    int countAll = 0;
    int exclusive_count = 0;

    // Snapshot of the founding machine.
    string architecture{"UNKNOWN"};
    int rset_support_type = 3;  // RSET_NONE
    int smt_state = 2;          // SMT_NOT_SUPPORT
    int cpus = 0;
    double machine_speed = 1.0;
    int master_node_exclusive = 0;
    string opsys{"UNKNOWN"};
    int64_t real_memory = 0;
    int state_available = 0;
    int64_t large_page_size = 0;
    int64_t large_page_count = 0;
    int64_t total_real_memory = 0;
    string machine_mode{"UNKNOWN"};
    int max_starters = 0;
    int max_dstg_starters = 0;
    string start_expr;
    int pcore_sibling_count = 0;

  private:
    void drop(cmMachine *m);
    std::map<int, cmMachine *> _machines;  // members by machine index
    std::vector<cmMachine *> _ordered;     // the same, as a list in index order
    std::vector<bool> _grouped;
    std::vector<bool> _pending;
    Semaphore _ref_lock{1, 0, 0};
    int _refs = 0;
};

#endif
