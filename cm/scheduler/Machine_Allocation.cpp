/*
 * Keeps what one machine gives to a placement: counted references on CPU and adapter usages, and a
 * table of adapter allocations that the object owns and deletes. Usages come in through addUsages
 * or assignment, scrubUsages trims them to the task count, and releaseUsages gives their
 * references back. Allocations are made on first request by getAdapterAllocation and can trade
 * tables with a caller through swapAdpAllocations. The object is itself reference counted and
 * deletes itself when the count reaches 0; recycle lets a sole holder use it again.
 */
#include "cm/scheduler/Machine_Allocation.h"

#include <cstdlib>

#include "cm/state/cmMachine.h"
#include "coremz/model/Node.h"
#include "coremz/runtime/SemaphoreHolder.h"

Machine_Allocation::Machine_Allocation() {}

Machine_Allocation::~Machine_Allocation() {
    releaseUsages();
    clearAdpAllocations();
}

void Machine_Allocation::releaseUsages() {
    for (CpuUsage *u : cpu_usages)
        if (u != nullptr) u->rel_ref("Machine_Allocation");
    for (MzAdapterUsage *u : adapter_usages)
        if (u != nullptr) u->rel_ref("Machine_Allocation");
    // Emptying the vectors keeps a later call, such as the destructor's, from releasing the same
    // references twice.
    cpu_usages.clear();
    adapter_usages.clear();
}

// Walks the machine's adapters in list order and skips those not usable, even if they have an
// allocation here. The lookup uses find, not getAdapterAllocation, so a walk adds no entries to
// the table.
void Machine_Allocation::eachSatisfiedReq(
    cmMachine &m, const std::function<void(MzAdapter *, AdapterReq *, MzAdapter_Allocation *)> &f) {
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m.adapter_list._list.next(cur); a != nullptr;
         a = m.adapter_list._list.next(cur)) {
        if (!a->isUsable()) continue;
        auto it = adp_allocations.find(a);
        if (it == adp_allocations.end() || it->value == nullptr) continue;
        for (AdapterReq *r : it->value->satisfied_reqs)
            if (r != nullptr) f(a, r, it->value);
    }
}

int Machine_Allocation::get_ref(const char *) {
    PlainHold hold(ref_lock, PlainHold::WRITE);
    return ++ref_count;
}

int Machine_Allocation::rel_ref(const char *) {
    int n;
    {
        // The inner block ends the hold before the delete below, because ref_lock is a member and
        // must not be released after the object is gone.
        PlainHold hold(ref_lock, PlainHold::WRITE);
        n = --ref_count;
    }
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int Machine_Allocation::display_ref() { return ref_count; }

// Resets the plain fields to their starting values only if one reference is left, no usages or
// allocations remain and the table has the bucket count of a new one. Otherwise it returns false
// and changes nothing.
bool Machine_Allocation::recycle() {
    static const uint64_t fresh_buckets = AdapterAllocationTable(19, 0.75f).bucket_count();
    int refs;
    {
        PlainHold hold(ref_lock, PlainHold::WRITE);
        refs = ref_count;
    }
    if (refs != 1 || !cpu_usages.empty() || !adapter_usages.empty() ||
        adp_allocations.size() != 0 || adp_allocations.bucket_count() != fresh_buckets)
        return false;
    machine = nullptr;
    free_slots = 0;
    num_tasks = 1;
    pref_level = 0;
    rset_instances = 0;
    return true;
}

MzAdapter_Allocation *Machine_Allocation::getAdapterAllocation(MzAdapter &adapter) {
    auto it = adp_allocations.find(&adapter);
    if (it != adp_allocations.end()) return it->value;
    MzAdapter_Allocation *a =
        MzAdapter_Allocation::createAdapterAllocation(&adapter, &adp_allocations);
    adp_allocations.insert(&adapter, a);
    return a;
}

void Machine_Allocation::clearAdpAllocations() {
    for (auto it = adp_allocations.begin(); it != adp_allocations.end(); ++it) delete it->value;
    adp_allocations.clear();
}

void Machine_Allocation::swapAdpAllocations(AdapterAllocationTable &other) {
    adp_allocations.swap(other);
    // Each allocation points back to the table that holds it, so after the swap both sides must be
    // repointed.
    for (auto it = adp_allocations.begin(); it != adp_allocations.end(); ++it)
        it->value->owner_table = &adp_allocations;
    for (auto it = other.begin(); it != other.end(); ++it) it->value->owner_table = &other;
}

// New usages go in front of those already held, while instances and level replace the old values.
// The ranges must not lie in this object's own vectors, as insert does not allow that.
void Machine_Allocation::addUsages(std::vector<CpuUsage *>::iterator cpu_first,
                                   std::vector<CpuUsage *>::iterator cpu_last,
                                   std::vector<MzAdapterUsage *>::iterator adp_first,
                                   std::vector<MzAdapterUsage *>::iterator adp_last,
                                   const int &instances, const int &level) {
    for (auto it = cpu_first; it != cpu_last; ++it)
        if (*it != nullptr) (*it)->get_ref("Machine_Allocation::addUsages");
    for (auto it = adp_first; it != adp_last; ++it)
        if (*it != nullptr) (*it)->get_ref("Machine_Allocation::addUsages");
    cpu_usages.insert(cpu_usages.begin(), cpu_first, cpu_last);
    adapter_usages.insert(adapter_usages.begin(), adp_first, adp_last);
    rset_instances = instances;
    pref_level = level;
}

// Drops usages from the back, so the earliest added go first: with num_tasks 2 and five CPU
// usages, the last three are released. A negative num_tasks counts as 0 and drops them all.
void Machine_Allocation::scrubUsages() {
    const size_t keep = num_tasks < 0 ? 0 : static_cast<size_t>(num_tasks);
    while (cpu_usages.size() > keep) {
        if (CpuUsage *u = cpu_usages.back()) u->rel_ref("Machine_Allocation::scrubUsages");
        cpu_usages.pop_back();
    }
    while (adapter_usages.size() > keep) {
        if (MzAdapterUsage *u = adapter_usages.back())
            u->rel_ref("Machine_Allocation::scrubUsages");
        adapter_usages.pop_back();
    }
}

// Adapter allocations, free_slots and the reference count are not copied; the target keeps its
// own.
Machine_Allocation &Machine_Allocation::operator=(const Machine_Allocation &src) {
    if (&src == this) return *this;
    machine = src.machine;
    num_tasks = src.num_tasks;
    rset_instances = src.rset_instances;
    // References on the source's usages first: a usage both hold must not
    // reach 0 in between.
    for (CpuUsage *u : src.cpu_usages)
        if (u != nullptr) u->get_ref("Machine_Allocation::operator=");
    for (MzAdapterUsage *u : src.adapter_usages)
        if (u != nullptr) u->get_ref("Machine_Allocation::operator=");
    releaseUsages();
    cpu_usages = src.cpu_usages;
    adapter_usages = src.adapter_usages;
    pref_level = src.pref_level;
    return *this;
}

string &Machine_Allocation::format(string &out, Node &, string &indent) {
    out = indent;
    out += ">>> ";
    out += machine != nullptr ? machine->name().data() : "";
    out += "\truns ";
    out += num_tasks;
    out += " num_tasks(Note: for by_node step, this means num_nodeInstance.)\n";
    out += indent;
    out += "\t Adapter Allocations number = ";
    out += static_cast<int>(adp_allocations.size());
    out += "\n";
    string sub(indent);
    sub += "\t\t";
    for (auto it = adp_allocations.begin(); it != adp_allocations.end(); ++it) {
        string tmp;
        out += it->value->format(tmp, sub);
        out += "\n";
    }
    return out;
}
