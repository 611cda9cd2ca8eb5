/*
 * Fills, looks up and routes machine records. A key element is turned into a name, and the name
 * either finds a machine in the table or labels a new one that stays outside it. Incoming records
 * pass through routeFastPath, which walks the fields that describe and describeStatus present, so
 * those two fix the order of the record. The list setters take array elements and register feature
 * and pool names through the installed hook as they store them. The processor managers are rebuilt
 * as a set and stay out of the described fields.
 */
#include "coremz/model/MzMachine.h"

#include "coremz/runtime/RefHolder.h"
#include "coremz/wire/MzStream.h"

// reInit tests this pointer for null and reads nothing through it.
MzMachine *MzMachine::default_values = nullptr;
MzMachine::StanzaRegistrar MzMachine::stanza_registrar = nullptr;

MzMachine::MzMachine(const string &name) : Machine(name) {}

MzMachine::~MzMachine() {}

// Presence alone decides: a ConsumableCpus entry counts whatever amount it holds.
bool MzMachine::isConsumableCpusEnabled() {
    return resources.getResource("ConsumableCpus", 0) != nullptr;
}

// Each call replaces all three managers, so a pointer obtained earlier from cpuManager(),
// mcmManager() or pcoreManager() dangles afterwards and must be fetched again.
void MzMachine::setProcessorLayout(int n, const std::vector<BitArray> &mcms,
                                   const std::vector<BitArray> &cores) {
    if (n < 0) n = 0;
    // Every set comes out exactly n bits long, whatever its input length. With n = 4, an 8-bit set
    // holding 2 and 5 becomes a 4-bit set holding 2; a 2-bit set holding 1 keeps it and gains two
    // clear bits. The b.size() bound keeps test() inside a shorter input.
    auto clip = [n](const BitArray &b) {
        BitArray out(n);
        for (int i = 0; i < n && i < b.size(); i++)
            if (b.test(i)) out.set(i);
        return out;
    };
    cpu_mgr.reset(CpuManager::allocate());
    cpu_mgr->machine = this;
    cpu_mgr->setCpuCount(n);
    mcm_mgr.reset(McmManager::allocate());
    mcm_mgr->machine = this;
    for (const BitArray &b : mcms) mcm_mgr->addMcm(clip(b));
    pcore_mgr.reset(PCoreManager::allocate());
    pcore_mgr->machine = this;
    for (const BitArray &b : cores) pcore_mgr->addCore(clip(b));
}

namespace {

// The name a key holds; false for a key that is not a non-empty string.
bool key_name(Element &key, string &name) {
    // The kind is checked before the conversion, so an integer key is refused instead of being
    // read as a name made of digits.
    if (key.type() != MZ_StringElement) return false;
    key.to_string(name);
    return !name.empty();
}

}  // namespace

MzMachine *MzMachine::locate(Element &key) {
    static const char *sig = "static MzMachine* MzMachine::locate(Element&)";
    string name;
    if (!key_name(key, name)) return nullptr;
    // The holder takes over the reference that find_machine returned and drops it on leaving
    // unless detach() is called. When nothing was found, the cast of a null pointer gives null as
    // well.
    RefHolder<Machine> m = RefHolder<Machine>::adopt(find_machine(name.data()), sig);
    MzMachine *mz = dynamic_cast<MzMachine *>(m.get());
    // The lookup's reference goes to the caller with the machine; any other
    // kind of machine is given back here.
    if (mz != nullptr) m.detach();
    return mz;
}

// The two outcomes differ in ownership: a known machine is held by the table, while a new one has
// no holder until the caller takes a reference.
MzMachine *MzMachine::allocate(Element &key) {
    static const char *sig = "static MzMachine* MzMachine::allocate(Element&)";
    string name;
    if (!key_name(key, name)) return nullptr;
    // locate() hands over a reference, which the holder gives back at the end of this block, after
    // the pointer to return has been read.
    if (RefHolder<MzMachine> known = RefHolder<MzMachine>::adopt(locate(key), sig)) {
        // The table's reference keeps it; the caller takes its own.
        return known.get();
    }
    // The hook may make another kind of machine. That object is deleted here because nobody else
    // has seen it; deleting null is harmless when the hook made nothing.
    Context *made = Machine::allocate();
    MzMachine *mz = dynamic_cast<MzMachine *>(made);
    if (mz == nullptr) {
        delete made;
        return nullptr;
    }
    // The hook is called without a name, so the name is put in afterwards.
    mz->_name = name;
    return mz;
}

int MzMachine::routeFastPath(MzStream &s) {
    // A known machine takes a record of its own name only, and nothing of
    // another's: the name is checked as it is read, before the values after
    // it.
    bool differed = false;
    int rc = route_described_fields(s, MZ_MachineName, &differed);
    // Tested before rc is returned, so a name mismatch is reported as such and not as a plain
    // routing result.
    if (differed) return route_failure("a machine record of another name", sub_type());
    return rc;
}

int MzMachine::reInit() {
    if (default_values == nullptr) return 0;
    // init is virtual, so a derived class does its own filling here. Its result is dropped: reInit
    // returns 1 even if init returned 0.
    init(_name);
    return 1;
}

int MzMachine::init(const string &) { return 1; }

void MzMachine::register_stanza(const char *name, int type) {
    if (stanza_registrar == nullptr) return;
    stanza_registrar(name, type);
}

namespace {

// The members of an array element of one kind, or null.
ArrayElement *array_of(Element *e, int member_type) {
    // A null element casts to null and is refused with the other non-arrays. An empty array passes
    // whatever its member type, since it has nothing to convert.
    ArrayElement *a = dynamic_cast<ArrayElement *>(e);
    if (a == nullptr || (a->count() > 0 && a->member_type != member_type)) return nullptr;
    return a;
}

// Keeps duplicates and order: appending "a", "a" to a list holding "a" leaves three entries.
void append_texts(ArrayElement *a, Vector<string> &to) {
    for (Element *m : a->members) {
        string t;
        m->to_string(t);
        to.insert(t);
    }
}

}  // namespace

void MzMachine::set_feature_list(Element *list) {
    // The list is emptied before the argument is looked at, so null or an array of the wrong kind
    // leaves it empty, not unchanged.
    feature_list.clear();
    append_feature_list(list);
}

void MzMachine::append_feature_list(Element *list) {
    ArrayElement *a = array_of(list, MZ_StringElement);
    if (a == nullptr) return;
    for (Element *m : a->members) {
        string t;
        m->to_string(t);
        register_stanza(t.data(), FEATURE_STANZA);
    }
    append_texts(a, feature_list);
}

void MzMachine::append_feature(const string &name) {
    // A name already listed returns before the registration too, unlike append_feature_list, which
    // registers and appends repeats.
    if (feature_list.find(name)) return;
    feature_list.insert(name);
    register_stanza(name.data(), FEATURE_STANZA);
}

void MzMachine::set_pool_list(Element *list) {
    pool_list.clear();
    append_pool_list(list);
}

void MzMachine::append_pool_list(Element *list) {
    ArrayElement *a = array_of(list, MZ_IntegerElement);
    if (a == nullptr) return;
    for (Element *m : a->members) {
        int n = 0;
        m->to_int(n);
        string text;
        text += n;
        register_stanza(text.data(), POOL_STANZA);
    }
    // A second pass, so every stanza is registered before the first pool enters the list. Repeats
    // stay: an array of 7, 7 adds two entries, where append_pool(7) called twice adds one.
    for (Element *m : a->members) {
        int n = 0;
        m->to_int(n);
        pool_list.insert(n);
    }
}

void MzMachine::append_pool(int pool) {
    if (pool_list.find(pool)) return;
    pool_list.insert(pool);
    string text;
    text += pool;
    register_stanza(text.data(), POOL_STANZA);
}

void MzMachine::set_step_list(Element *list) {
    step_list.clear();
    if (list) append_step_list(list);
}

// Unlike features and pools, step ids register no stanza.
void MzMachine::append_step_list(Element *list) {
    if (ArrayElement *a = array_of(list, MZ_StringElement)) append_texts(a, step_list);
}

// The sequence of calls is the sequence in which a visitor meets the fields, with the base class's
// fields first. Moving, inserting or retyping a line changes the record for whoever exchanges it.
// Run policies, consumable resources and processor managers are not presented.
void MzMachine::describe(FieldVisitor &v) {
    Machine::describe(v);
    v.field(MZ_MachineArchitecture, architecture);
    v.field(MZ_MachineCpus, cpus);
    v.field(MZ_MachineKeyboardIdle, keyboard_idle);
    v.field(MZ_MachineLoadAverage, load_average);
    v.field(MZ_MachineOpsys, opsys);
    v.field(MZ_MachineScheddRunning, schedd_running);
    v.field(MZ_MachineScheddState, schedd_state);
    v.field(MZ_MachineScheddQueued, schedd_queued);
    v.field(MZ_MachineStartdState, startd_state);
    v.field(MZ_MachineStartdRunning, startd_running);
    v.field(MZ_MachineCustomMetric, custom_metric);
    v.field(MZ_MachineDisk, disk);
    v.field(MZ_MachineFreeRealMemory, free_real_memory);
    v.field(MZ_MachineLargePageSize, large_page_size);
    v.field(MZ_MachineLargePageCount, large_page_count);
    v.field(MZ_MachineLargePageFree, large_page_free);
    v.field(MZ_MachineLargePageRealMemory, large_page_real_memory);
    v.field(MZ_MachineTotalRealMemory, total_real_memory);
    v.field(MZ_MachineSpeed, machine_speed);
    v.field(MZ_MachineMasterNodeExclusive, master_node_exclusive);
    v.field(MZ_MachineOperatingSystem, mach_operating_system);
    v.field(MZ_MachinePagesFreed, pages_freed);
    v.field(MZ_MachinePagesPagedIn, pages_paged_in);
    v.field(MZ_MachinePagesPagedOut, pages_paged_out);
    v.field(MZ_MachinePagesScanned, pages_scanned);
    v.field(MZ_MachineRealMemory, real_memory);
    v.field(MZ_MachineSubnet, subnet);
    v.field(MZ_MachineSwapSpace, swap_space);
    v.field(MZ_MachineStartdConfigTime, startd_configtime);
    v.field(MZ_MachineStartdMicrosecTime, startd_microsec_time);
    v.field(MZ_MachineStartdEnteredState, startd_enteredstate);
    v.field(MZ_MachineStartdVersion, startd_mzversion);
    v.field(MZ_MachineStartdCkptVersion, startd_ckptversion);
    v.field(MZ_MachineTmp, tmp);
    v.field(MZ_MachineHierarchicalLevelDelay, hierarchical_level_delay);
    v.field(MZ_MachineFeatureList, feature_list);
    v.field(MZ_MachinePoolList, pool_list);
    v.field(MZ_MachineStepList, step_list);
    v.field(MZ_MachineStateFlags, state_flags);
    v.field(MZ_MachineScheddPending, schedd_pending);
    v.field(MZ_MachineScheddStarting, schedd_starting);
    v.field(MZ_MachineScheddIdle, schedd_idle);
    v.field(MZ_MachineScheddUnexpanded, schedd_unexpanded);
    v.field(MZ_MachineScheddHeld, schedd_held);
    v.field(MZ_MachineScheddRemoved, schedd_removed);
    v.field(MZ_MachineScheddRemovePending, schedd_remove_pending);
    v.field(MZ_MachineScheddCompleted, schedd_completed);
    v.field(MZ_MachineScheddNotRun, schedd_notrun);
    v.field(MZ_MachineReservationList, reservation_list);
    v.object(MZ_MachineAdapterList, &adapter_list);
    // Stays last, so an override of describeStatus affects only the tail of the record.
    describeStatus(v);
}

void MzMachine::describeStatus(FieldVisitor &v) {
    v.field(MZ_MachineStatusMaxStarters, status_max_starters);
    v.field(MZ_MachineStatusMaxDstgStarters, status_max_dstg_starters);
    v.field(MZ_MachineStatusPrestartedStarters, status_prestarted_starters);
    v.field(MZ_MachineStatusMachineMode, status_machine_mode);
    v.field(MZ_MachineStatusStartExpr, status_start_expr);
    // The four class lists run in parallel: entry i of each describes the same class, so they must
    // be filled together. The four resource lists below work the same way.
    v.field(MZ_MachineStatusClassNames, status_class_names);
    v.field(MZ_MachineStatusClassConfigured, status_class_configured);
    v.field(MZ_MachineStatusClassInUse, status_class_in_use);
    v.field(MZ_MachineStatusClassFlags, status_class_flags);
    v.field(MZ_MachineStatusStartdRunsHere, status_startd_runs_here);
    v.field(MZ_MachineStatusResourceNames, status_resource_names);
    v.field(MZ_MachineStatusResourceTotals, status_resource_totals);
    v.field(MZ_MachineStatusResourceAvailable, status_resource_available);
    v.field(MZ_MachineStatusResourceFlags, status_resource_flags);
    v.field(MZ_MachineStatusRSetSupportType, rset_support_type);
    v.field(MZ_MachineStatusSmtState, smt_state);
    v.field(MZ_MachineStatusCpuText, status_cpu_text);
    v.field(MZ_MachineStatusMcmTexts, status_mcm_texts);
    v.field(MZ_MachineStatusSubmitOnly, status_submit_only);
    v.field(MZ_MachineStatusReservationPermitted, status_reservation_permitted);
    v.field(MZ_MachineStatusPowerPolicy, status_power_policy);
    v.field(MZ_MachineStatusPowerMode, status_power_mode);
    v.field(MZ_MachineStatusTimeStamp, status_time_stamp);
    v.field(MZ_MachineStatusRunningSteps, status_running_steps);
}
