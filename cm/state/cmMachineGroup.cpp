// Machine summaries, machine groups and the regrouping of a machine after
// its startd update.
#include "cm/state/cmMachineGroup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "coremz/model/McmManager.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/PCoreManager.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

// ------------------------------------------------------------ summaries

const ResourceListSummary_t &cmMachine::getResourceListSummary() {
    // Built on the first call and cached. Later calls return the same object until
    // cleanAllSummary() deletes it or takeSummaries() moves it to a group, so a returned reference
    // must not be kept past either.
    if (resource_list_summary) return *resource_list_summary;
    resource_list_summary = new ResourceListSummary_t;
    dprintfx(D_FULLDEBUG, "Summary ResourceList on machine %s.\n", name().data());
    for (int i = 0; i < resources.count(); i++) {
        MzResource *r = resources.at(i);
        // RDMA is left out, so two machines that differ only in that resource still compare equal.
        // The value stored is the initial amount, not what is left at the moment, so running work
        // does not change the summary.
        if (r == nullptr || strcmpx(r->name().data(), "RDMA") == 0) continue;
        (*resource_list_summary)[r->name().data()] = r->initial;
        dprintfx(D_FULLDEBUG, "\t%s(%llu)\n", r->name().data(),
                 static_cast<unsigned long long>(r->initial));
    }
    return *resource_list_summary;
}

const AdapterSummary_t &cmMachine::getAdapterSummary() {
    if (adapter_summary) return *adapter_summary;
    adapter_summary = new AdapterSummary_t;
    dprintfx(D_FULLDEBUG, "Summary Adapter on machine %s.\n", name().data());
    // The adapters it reports now: switch adapters by their network and
    // readiness, the others by name.
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = adapter_list._list.next(cur); a != nullptr;
         a = adapter_list._list.next(cur)) {
        // Adapters that are not current stay in the list but add nothing here, so an adapter that
        // drops out of the reports changes the summary and can move the machine to another group.
        if (!a->current) continue;
        if (MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(a)) {
            const uint64_t n = sw->network_id;
            dprintfx(D_FULLDEBUG, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n",
                     sw->name.data(), static_cast<unsigned long long>(n), sw->ready ? 'T' : 'F');
            // The first lookup of a network creates the pair as (0, 0). Two ready adapters and one
            // that is not ready on the same network give (2, 1), so a change of readiness alone
            // makes the summaries differ.
            std::pair<int, int> &counts = adapter_summary->fabric_counts[n];
            if (sw->ready)
                counts.first++;
            else
                counts.second++;
        } else {
            dprintfx(D_FULLDEBUG, "\tnonSwitchAdp/striped %s\n", a->name.data());
            adapter_summary->non_switch_adapters.push_back(a->name.data());
        }
    }
    // Sorted so that comparing two summaries does not depend on the order in which the adapters
    // were listed.
    std::sort(adapter_summary->non_switch_adapters.begin(),
              adapter_summary->non_switch_adapters.end());
    return *adapter_summary;
}

const McmMgrSummary_t &cmMachine::getMcmMgrSummary() {
    if (mcm_mgr_summary) return *mcm_mgr_summary;
    mcm_mgr_summary = new McmMgrSummary_t;
    dprintfx(D_FULLDEBUG, "Summary McmMgr on machine %s.\n", name().data());
    // Each MCM by its CPUs; the machine lists no switch adapters, so no
    // MCM counts ports.
    if (McmManager *mgr = mcmManager()) {
        for (const MzMcm *mcm : mgr->mcms()) {
            if (mcm == nullptr) continue;
            MzMcmSummary one;
            one.numCpus = mcm->cpus().ones();
            mcm_mgr_summary->push_back(one);
        }
    }
    // The order of the MCMs is dropped as well: machines with MCMs of 8 and 16 CPUs compare equal
    // whichever comes first.
    std::sort(mcm_mgr_summary->begin(), mcm_mgr_summary->end());
    return *mcm_mgr_summary;
}

const FeatureListSummary_t &cmMachine::getFeatureListSummary() {
    if (feature_list_summary) return *feature_list_summary;
    feature_list_summary = new FeatureListSummary_t;
    dprintfx(D_FULLDEBUG, "Summary FeatureList on machine %s.\n", name().data());
    for (int i = 0; i < feature_list.size(); i++)
        feature_list_summary->push_back(feature_list[i].data());
    std::sort(feature_list_summary->begin(), feature_list_summary->end());
    return *feature_list_summary;
}

const PoolListSummary_t &cmMachine::getPoolListSummary() {
    if (pool_list_summary) return *pool_list_summary;
    pool_list_summary = new PoolListSummary_t;
    dprintfx(D_FULLDEBUG, "Summary PoolList on machine %s.\n", name().data());
    // Duplicates are kept, so a pool listed twice makes a different summary from the same pool
    // listed once.
    for (int i = 0; i < pool_list.size(); i++) pool_list_summary->push_back(pool_list[i]);
    std::sort(pool_list_summary->begin(), pool_list_summary->end());
    return *pool_list_summary;
}

const RunclassSummary_t &cmMachine::getRunclassSummary() {
    if (runclass_summary) return *runclass_summary;
    runclass_summary = new RunclassSummary_t;
    dprintfx(D_FULLDEBUG, "Summary Runclass on machine %s.\n", name().data());
    // Without a run policy the summary is empty but not null, so it can still be moved into a
    // group and read there.
    if (MzRunpolicy *p = runpolicy()) {
        for (const MzRunclass &r : p->runclasses) {
            (*runclass_summary)[r.class_name.data()] = {r.state, r.slot_count};
            dprintfx(D_FULLDEBUG, "\trunpolicy, <%s, %d, %d>\n", r.class_name.data(), r.state,
                     r.slot_count);
        }
    }
    return *runclass_summary;
}

int &cmMachine::getPCoreMgrSiblingCnt() {
    // The hardware threads of a core: the CPUs of the first core.
    pcore_sibling_count = -1;
    if (PCoreManager *mgr = pcoreManager()) {
        const std::vector<MzPCore *> &cores = mgr->cores();
        pcore_sibling_count = cores.empty() || cores[0] == nullptr ? 0 : cores[0]->cpus().ones();
    }
    return pcore_sibling_count;
}

// Fills each cache that is still empty. cmMachineGroup::init() relies on this before it moves the
// summaries, because a pointer left null would make the group's getter fatal and make each later
// comparison report a difference.
void cmMachine::doAllSummary() {
    getResourceListSummary();
    getAdapterSummary();
    getMcmMgrSummary();
    getFeatureListSummary();
    getPoolListSummary();
    getRunclassSummary();
    getPCoreMgrSiblingCnt();
    getSTARTExpr();
}

namespace {
// Deletes one cached summary and nulls the pointer. The null matters as much as the delete: the
// getters test the pointer to decide whether to build the summary again.
template <class T>
void clean(T *&p, const char *what, const char *where, const char *owner) {
    if (p == nullptr) return;
    dprintfx(D_FULLDEBUG, "clean %s %p on %s %s\n", what, (void *)p, where, owner);
    delete p;
    p = nullptr;
}

// Moves ownership without copying. The old value of the target is overwritten, not deleted, so the
// target must have been cleaned first; nulling the source keeps the two owners from deleting the
// same object.
template <class T>
void take(T *&to, T *&from) {
    to = from;
    from = nullptr;
}
}  // namespace

void MachineSummaries::cleanSummaries(const char *where, const char *owner) {
    clean(resource_list_summary, "ResourceListSummary", where, owner);
    clean(adapter_summary, "AdapterSummary", where, owner);
    clean(mcm_mgr_summary, "McmMgrSummary", where, owner);
    clean(feature_list_summary, "FeatureListSummary", where, owner);
    clean(pool_list_summary, "PoolListSummary", where, owner);
    clean(runclass_summary, "RunclassSummary", where, owner);
}

// Afterwards the source has no summaries, and a machine used as the source rebuilds them on its
// next getter call. The per-core thread count is not moved, so init() copies it separately.
void MachineSummaries::takeSummaries(MachineSummaries &from) {
    take(resource_list_summary, from.resource_list_summary);
    take(adapter_summary, from.adapter_summary);
    take(mcm_mgr_summary, from.mcm_mgr_summary);
    take(feature_list_summary, from.feature_list_summary);
    take(pool_list_summary, from.pool_list_summary);
    take(runclass_summary, from.runclass_summary);
}

void cmMachine::cleanAllSummary() { cleanSummaries("machine", name().data()); }

// ------------------------------------------------------------ the group

namespace {

// Source of group numbers, which are also the keys of the global table. It starts at 1, so the
// first group gets 1 and the -1 that regroup() uses for no old group matches none of the first
// numbers handed out.
std::atomic<int> name_count{1};

// The pointer refers to the run policy's own string and is valid only as long as that policy and
// its name are unchanged.
const char *mode_of(cmMachine *m) {
    MzRunpolicy *p = m->runpolicy();
    return p ? p->name.data() : "";
}

char kind_of(cmMachine *m) { return m->isExclusive() ? 'E' : 'S'; }

// Used for broken invariants. Callers carry on as if their check had held, for example summary()
// dereferences its pointer straight after, so they depend on control not coming back from here.
void fatal(const string &text) { mzexcept(text.data(), "cm/cmMachineGroup", __LINE__); }

// Grows the vector on demand, also when a bit is cleared: index 7 on a vector of size 3 resizes it
// to 8 with the gap false. A negative index is refused and changes nothing.
bool set_bit(std::vector<bool> &bits, int i, bool on) {
    if (i < 0) return false;
    if (static_cast<size_t>(i) >= bits.size()) bits.resize(i + 1, false);
    bits[i] = on;
    return true;
}

// An index beyond the end counts as not set, so a machine index that was never stored needs no
// resize before it is queried.
bool bit(const std::vector<bool> &bits, int i) {
    return i >= 0 && static_cast<size_t>(i) < bits.size() && bits[i];
}

// Returns true when the values differ, so callers refuse the machine on true. The text forms are
// built only when full debugging is on, which keeps equal or unlogged comparisons cheap.
template <class A, class B>
bool differs(const char *what, const A &mine, const B &group) {
    if (mine == group) return false;
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        std::string a, b;
        if constexpr (std::is_same_v<A, string>) {
            a = mine.data();
            b = group.data();
        } else {
            a = std::to_string(mine);
            b = std::to_string(group);
        }
        dprintfx(D_FULLDEBUG, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", what, a.c_str(),
                 b.c_str(), 1);
    }
    return true;
}

template <class S>
bool summary_differs(const char *what, const S &mine, const S *group) {
    // A group without this summary counts as different, so a group that has not been initialised
    // does not accept a machine.
    if (group != nullptr && mine == *group) return false;
    dprintfx(D_FULLDEBUG, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", what, 1);
    return true;
}

}  // namespace

cmMachineGroup::cmMachineGroup() { dprintfx(D_FULLDEBUG, "new cmMachineGroup %p\n", (void *)this); }

cmMachineGroup::~cmMachineGroup() {
    // Members of a group being destroyed hold no reference on it any more.
    const std::vector<cmMachine *> all = members();  // drop() changes the list
    for (cmMachine *m : all) {
        // The back pointer is cleared directly and not through setMachineGroup(), and before
        // drop(), which gives back the group's reference on the machine and must be the last use
        // of it.
        if (m->machine_group == this) m->machine_group = nullptr;
        drop(m);
    }
    _machines.clear();
    _ordered.clear();
    cleanAllSummary();
    dprintfx(D_FULLDEBUG, "destroy cmMachineGroup %s\n", name.data());
}

int cmMachineGroup::get_ref(const char *label) {
    int n;
    {
        // The lock covers only the counter. The new value is copied to n so that the log shows
        // this caller's result even if another thread changes the count in between.
        PlainHold hold(_ref_lock, PlainHold::WRITE);
        n = ++_refs;
    }
    dprintfx(D_REFCOUNT, "+REF(cmMachineGroup): %s: count incremented to %d, label %s.\n",
             name.data(), n, label ? label : "NULL");
    return n;
}

int cmMachineGroup::rel_ref(const char *label) {
    int n;
    {
        PlainHold hold(_ref_lock, PlainHold::WRITE);
        n = --_refs;
    }
    dprintfx(D_REFCOUNT, "-REF(cmMachineGroup): %s: count decremented to %d, label %s.\n",
             name.data(), n, label ? label : "NULL");
    if (n < 0) fatal(string("cmMachineGroup reference count below 0: ") + name);
    // The count reaches 0 outside the scope of the hold, since deleting the group while _ref_lock
    // is held would destroy the lock in use. After this only the local n may be read, and callers
    // must not touch the group when 0 is returned.
    if (n == 0) delete this;
    return n;
}

int cmMachineGroup::display_ref() {
    PlainHold hold(_ref_lock, PlainHold::WRITE);
    return _refs;
}

// Makes the group a copy of the attributes of m, for a new group or an emptied one being reused.
// It does not add m as a member; the caller does that with addMachine() afterwards.
void cmMachineGroup::init(cmMachine &m) {
    // With members present, a new number would no longer match the key in the global table and the
    // attributes would change underneath the machines that were matched against them.
    if (countAll != 0) fatal(string("init of machine group ") + name + " with members");
    // A reused group gets a fresh number too. That lets a thread which remembers the old number
    // notice that the group now stands for something else.
    number = name_count.fetch_add(1);
    char text[100];
    snprintf(text, sizeof text, "machGroup_%d[%p]", number, (void *)this);
    name = text;
    dprintfx(D_FULLDEBUG, "name cmMachineGroup %s\n", name.data());
    // The order is fixed: the group's old summaries are deleted first because the later move
    // overwrites the pointers, and the machine's summaries are completed before they are moved.
    cleanAllSummary();
    m.doAllSummary();
    architecture = m.architecture;
    rset_support_type = m.rset_support_type;
    smt_state = m.smt_state;
    cpus = m.cpus;
    machine_speed = m.machine_speed;
    master_node_exclusive = m.master_node_exclusive;
    opsys = m.opsys;
    real_memory = m.real_memory;
    state_available = m.check_state_avail();
    large_page_size = m.large_page_size;
    large_page_count = m.large_page_count;
    total_real_memory = m.total_real_memory;
    if (MzRunpolicy *p = m.runpolicy()) {
        machine_mode = p->name;
        max_starters = p->max_starters;
        max_dstg_starters = p->max_dstg_starters;
    }
    pcore_sibling_count = m.getPCoreMgrSiblingCnt();
    start_expr = m.getSTARTExpr();
    // From here the group owns the summaries that m had cached, and later candidates are compared
    // with these objects.
    takeSummaries(m);
    dprintfx(D_FULLDEBUG, "initialize cmMachineGroup %s, initial machine %s\n", name.data(),
             m.name().data());
}

bool cmMachineGroup::isGroupable_config(cmMachine *m) {
    dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_config(cmMachine*)",
             m->name().data(), name.data());
    // The core machine carries no resource-enforcement settings: every
    // machine has the same configuration in this respect.
    return true;
}

// Compares the attributes that describe the machine itself and stops at the first difference, so
// the debug log names one mismatch and not all of them. The summary getters fill the caches of m
// as a side effect.
bool cmMachineGroup::isGroupable_static(cmMachine *m) {
    dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_static(cmMachine*)",
             m->name().data(), name.data());
    if (summary_differs("getResourceListSummary()", m->getResourceListSummary(),
                        resource_list_summary))
        return false;
    if (differs("get_smt_state()", m->smt_state, smt_state)) return false;
    if (differs("get_cpus()", m->cpus, cpus)) return false;
    if (summary_differs("getMcmMgrSummary()", m->getMcmMgrSummary(), mcm_mgr_summary)) return false;
    if (differs("getPCoreMgrSiblingCnt()", m->getPCoreMgrSiblingCnt(), pcore_sibling_count))
        return false;
    if (differs("get_real_memory()", m->real_memory, real_memory)) return false;
    if (differs("get_large_page_size()", m->large_page_size, large_page_size)) return false;
    if (differs("get_large_page_count()", m->large_page_count, large_page_count)) return false;
    if (differs("get_total_real_memory()", m->total_real_memory, total_real_memory)) return false;
    if (differs("check_state_avail()", m->check_state_avail(), state_available)) return false;
    if (summary_differs("getFeatureListSummary()", m->getFeatureListSummary(),
                        feature_list_summary))
        return false;
    if (summary_differs("getPoolListSummary()", m->getPoolListSummary(), pool_list_summary))
        return false;
    if (differs("get_rset_support_type()", m->rset_support_type, rset_support_type)) return false;
    if (differs("get_machine_speed()", m->machine_speed, machine_speed)) return false;
    if (differs("get_master_node_exclusive()", m->master_node_exclusive, master_node_exclusive))
        return false;
    if (differs("get_opsys()", m->opsys, opsys)) return false;
    if (differs("get_architecture()", m->architecture, architecture)) return false;
    // A machine without a run policy is not matched with any group, so the empty mode name from
    // mode_of() is never compared below.
    if (m->runpolicy() == nullptr) return false;
    if (differs("get_machine_mode()", string(mode_of(m)), machine_mode)) return false;
    if (differs("getSTARTExpr()", m->getSTARTExpr(), start_expr)) return false;
    return true;
}

// Compares the starter limits, run classes and adapter readiness. Because these go into the match,
// a change of slot count or a switch adapter going from ready to not ready is enough to move a
// machine out of its group.
bool cmMachineGroup::isGroupable_dynamic(cmMachine *m) {
    dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_dynamic(cmMachine*)",
             m->name().data(), name.data());
    MzRunpolicy *p = m->runpolicy();
    if (p == nullptr) return false;
    if (differs("get_max_tasks_per_machine()", p->max_starters, max_starters)) return false;
    if (differs("get_dstg_max_tasks_per_machine()", p->max_dstg_starters, max_dstg_starters))
        return false;
    if (summary_differs("getRunclassSummary()", m->getRunclassSummary(), runclass_summary))
        return false;
    if (summary_differs("getAdapterSummary()", m->getAdapterSummary(), adapter_summary))
        return false;
    return true;
}

// Tests whether a machine that belongs to no group could join this one. Calling it for a machine
// that still has a group is a fatal error, so regroup() removes the machine from its old group
// first.
bool cmMachineGroup::canGroup(cmMachine *m) {
    if (m->machine_group != nullptr)
        fatal(string("canGroup of machine ") + m->name() + ", which has a group");
    // The checks short-circuit from left to right, so the static attributes are looked at only
    // when the dynamic ones already agree.
    bool rc = isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
    dprintfx(D_FULLDEBUG,
             "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n",
             m->name().data(), kind_of(m), name.data(), countAll, exclusive_count,
             rc ? "true" : "false");
    return rc;
}

// The counterpart of canGroup() for a machine that has a group: it asks whether the machine still
// fits where it is. Membership is checked by the bit in _grouped, not only by the machine's
// pointer.
bool cmMachineGroup::isIn(cmMachine *m) {
    if (m->machine_group == nullptr)
        fatal(string("isIn of machine ") + m->name() + ", which has no group");
    bool rc = isGrouped(m) && isGroupable_dynamic(m) && isGroupable_static(m);
    dprintfx(D_FULLDEBUG, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n",
             m->name().data(), kind_of(m), name.data(), countAll, exclusive_count,
             rc ? "true" : "false");
    return rc;
}

void cmMachineGroup::addMachine(cmMachine *m) {
    static const char *label = "void cmMachineGroup::addMachine(cmMachine*)";
    // Adding a member twice does nothing, which keeps the counts, the ordered list and the
    // reference on the machine at one entry per member.
    if (isGrouped(m)) return;
    m->setMachineGroup(this);
    _machines[m->machine_index] = m;
    // Keeps _ordered ascending by machine index: with members 2, 5 and 9, machine 7 is inserted
    // before 9.
    _ordered.insert(
        std::lower_bound(_ordered.begin(), _ordered.end(), m->machine_index,
                         [](const cmMachine *x, int i) { return x->machine_index < i; }),
        m);
    // The group holds one reference on each member; drop() gives it back.
    m->get_ref(label);
    set_bit(_grouped, m->machine_index, true);
    countAll++;
    if (m->isExclusive()) exclusive_count++;
    dprintfx(D_FULLDEBUG, "add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m->name().data(),
             kind_of(m), name.data(), countAll, exclusive_count);
}

void cmMachineGroup::delMachine(cmMachine *m) {
    if (!isGrouped(m)) return;
    // The group's reference on m is gone after this call, yet m is still read below, so the caller
    // must keep the machine alive by other means.
    drop(m);
    dprintfx(D_FULLDEBUG, "del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", m->name().data(),
             kind_of(m), name.data(), countAll, exclusive_count);
    // Last: the member's reference may be the one that keeps the group.
    m->setMachineGroup(nullptr);
}

// The shared part of delMachine() and the destructor. It undoes what addMachine() did to the
// containers, bits and counts but leaves the machine's group pointer to the caller, since the two
// callers clear it in different ways.
void cmMachineGroup::drop(cmMachine *m) {
    _machines.erase(m->machine_index);
    _ordered.erase(std::remove(_ordered.begin(), _ordered.end(), m), _ordered.end());
    set_bit(_grouped, m->machine_index, false);
    set_bit(_pending, m->machine_index, false);
    countAll--;
    if (m->isExclusive()) exclusive_count--;
    // Last, because the machine may not outlive this reference.
    m->rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
}

// Pending is a mark on a member, so a machine outside the group is a fatal error. The mark is
// cleared by unsetPending() when regroup() finds that the machine still fits, or by drop() when it
// leaves.
void cmMachineGroup::setPending(cmMachine *m) {
    if (!isGrouped(m)) fatal(string("setPending of machine ") + m->name() + ", not a member");
    set_bit(_pending, m->machine_index, true);
    dprintfx(D_FULLDEBUG, "set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n",
             m->name().data(), kind_of(m), name.data(), countAll, exclusive_count);
}

void cmMachineGroup::unsetPending(cmMachine *m) {
    if (!isGrouped(m)) fatal(string("unsetPending of machine ") + m->name() + ", not a member");
    set_bit(_pending, m->machine_index, false);
    dprintfx(D_FULLDEBUG, "unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n",
             m->name().data(), kind_of(m), name.data(), countAll, exclusive_count);
}

bool cmMachineGroup::isGrouped(cmMachine *m) { return bit(_grouped, m->machine_index); }

bool cmMachineGroup::isPending(cmMachine *m) { return bit(_pending, m->machine_index); }

void cmMachineGroup::cleanAllSummary() { cleanSummaries("machineGroup", name.data()); }

namespace {
// Turns a missing summary into a fatal error. Unlike the machine's getters, those of the group
// cannot build one: a group has summaries only after init() has moved them from its first machine.
template <class S>
const S &summary(const S *p, const char *what) {
    if (p == nullptr) fatal(string("machine group without its ") + what);
    return *p;
}
}  // namespace

const ResourceListSummary_t &cmMachineGroup::getResourceListSummary() const {
    return summary(resource_list_summary, "resource list summary");
}
const AdapterSummary_t &cmMachineGroup::getAdapterSummary() const {
    return summary(adapter_summary, "adapter summary");
}
const McmMgrSummary_t &cmMachineGroup::getMcmMgrSummary() const {
    return summary(mcm_mgr_summary, "MCM summary");
}
const FeatureListSummary_t &cmMachineGroup::getFeatureListSummary() const {
    return summary(feature_list_summary, "feature list summary");
}
const PoolListSummary_t &cmMachineGroup::getPoolListSummary() const {
    return summary(pool_list_summary, "pool list summary");
}
const RunclassSummary_t &cmMachineGroup::getRunclassSummary() const {
    return summary(runclass_summary, "run-class summary");
}

// ------------------------------------------------------------ regrouping

void cmMachineGroup::regroup(cmMachine *m) {
    static const char *sig = "void Hard::groupMachine(cmMachine*)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr || m == nullptr) return;
    Semaphore &table_lock = negotiator->globalMachineGroup_lock;
    auto &table = negotiator->machine_groups;
    dprintfx(D_PERF, "grouping machine %s entered \n", m->name().data());
    // Held until the regrouping ends, so two updates of the same machine cannot regroup it at
    // once. Locks are taken in the order machine, table, group; no group lock is held while the
    // table lock is being acquired.
    PlainHold machine(m->machine_lock, PlainHold::WRITE);
    // Numbers of the groups that have already been tried, so that the second pass under the write
    // lock looks only at new ones.
    std::set<int> tried;
    int old = -1;
    cmMachineGroup *joined = nullptr;
    cmMachineGroup *g = m->machine_group;
    bool stayed = false;
    // The old group is kept alive while the machine looks for another.
    RefHolder<cmMachineGroup> protect;
    if (g != nullptr) {
        // The group's counts and summaries are read under its lock: another
        // machine's regrouping may be adding to the same group.
        SemaphoreHolder group(g->group_lock, SemaphoreHolder::WRITE, "cmMachineGroup", sig);
        if (g->isIn(m)) {
            g->unsetPending(m);
            group.release();
            stayed = true;
        } else {
            // Taken before delMachine(), which clears the machine's link to the group. If that
            // link held the last reference, the group would be deleted while its own group_lock is
            // still held here.
            g->get_ref("Hard::groupMachine, 1_isIn, begin of mg reuse protection..");
            protect = RefHolder<cmMachineGroup>::adopt(
                g, "Hard::groupMachine, 2_group, end of mg reuse protection.");
            g->delMachine(m);
            // The number is remembered by value because another thread may reuse the emptied group
            // and give it a new one.
            old = g->number;
            tried.insert(old);
            group.release();
        }
    }
    if (!stayed) {
        // Test and join happen under one hold of the group's write lock, so the group cannot
        // change between canGroup() and addMachine(). The table lock must be held by the caller,
        // as it keeps the group in the table meanwhile.
        auto try_join = [&](cmMachineGroup *G) {
            SemaphoreHolder group(G->group_lock, SemaphoreHolder::WRITE, "cmMachineGroup", sig);
            if (!G->canGroup(m)) return false;
            G->addMachine(m);
            group.release();
            joined = G;
            return true;
        };
        {
            // The first pass needs only a read lock, so several machines can search the table at
            // the same time. The scope ends before the write lock is requested; asking for it
            // while still holding the read lock would block this thread on itself.
            SemaphoreHolder shared(table_lock, SemaphoreHolder::READ, "globalMachineGroup_lock",
                                   sig);
            for (auto it = table.begin(); it != table.end(); ++it) {
                if (it->key == old) continue;
                tried.insert(it->key);
                if (try_join(it->value)) break;
            }
        }

        cmMachineGroup *reuse = nullptr;
        SemaphoreHolder tables(table_lock, SemaphoreHolder::WRITE, "globalMachineGroup_lock", sig);
        // Done even when the machine has already joined another group, since an old group left
        // without members must still be taken out of the table.
        if (g != nullptr) {
            SemaphoreHolder group(g->group_lock, SemaphoreHolder::READ, "cmMachineGroup", sig);
            int number = g->number, count = g->countAll;
            group.release();
            // Both values are read again because the locks were free in between. Say two machines
            // leave group 4 and the first reuses it as group 9: the second sees 9 instead of 4 and
            // leaves the group alone. A count above 0 means that another machine has joined, so
            // the group stays.
            if (number == old && count == 0) {
                auto it = table.find(number);
                if (it != table.end() && it->value == g) {
                    table.erase(number);
                    // Gives back the table's reference. The group survives this because protect
                    // still holds one, which is what allows it to be reused below.
                    g->rel_ref(
                        "Hard::groupMachine, 2.2_regroup, remove from global machine group "
                        "path.");
                }
                if (joined == nullptr) reuse = g;
            }
        }
        if (joined == nullptr) {
            // Groups other threads made while the table lock was free.
            std::vector<int> untried;
            for (auto it = table.begin(); it != table.end(); ++it)
                if (!tried.count(it->key)) untried.push_back(it->key);
            // Lower numbers are tried first, so the older of two matching groups is preferred.
            std::sort(untried.begin(), untried.end());
            for (int n : untried) {
                auto it = table.find(n);
                if (it == table.end() || it->value == nullptr)
                    fatal(string("machine group table without the group of a number"));
                if (try_join(it->value)) break;
            }
        }
        // Nothing in the table fits. The write lock has been held since the second pass began, so
        // no other thread can add a matching group before this one is inserted.
        if (joined == nullptr) {
            cmMachineGroup *founded =
                reuse != nullptr && reuse->number == old ? reuse : new cmMachineGroup();
            // Must come before the insert, because init() assigns the number that serves as the
            // key.
            founded->init(*m);
            {
                SemaphoreHolder group(founded->group_lock, SemaphoreHolder::WRITE, "cmMachineGroup",
                                      sig);
                founded->addMachine(m);
            }
            table.insert(founded->number, founded);
            // The table's own reference, given back when the group is found empty and erased.
            founded->get_ref(
                "Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine "
                "group path.");
        }
        // The table lock is freed before the protecting reference is given up, as that may destroy
        // the old group and the table need not be blocked for it.
        tables.release();
        protect.release();
    }
    // Drops the cached summaries on both paths, so the next regrouping compares what the machine
    // reports then and not the values used now.
    m->cleanAllSummary();
    machine.release();
    dprintfx(D_PERF, "grouping machine %s exiting.\n", m->name().data());
}
