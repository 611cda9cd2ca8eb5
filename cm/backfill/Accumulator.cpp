/*
 * Holds the working data for placing a step: for each index a runlist, a non_pref_list and a chain
 * of Slots, plus links to further accumulators. Slot, Machine_Tasks and Step_Task are singly
 * linked through their own next fields, so an entry can be in one chain at a time; order_insert()
 * places an entry and delete_list() frees a chain. Slot and Machine_Tasks hold a reference to
 * their allocation from constructor to destructor. Destroying an Accumulator gives back all it
 * holds.
 */
#include "cm/backfill/Accumulator.h"

#include "cm/backfill/HardPlacementSteps.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/AccumulatorRelease.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbPartition.h"
#include "coremz/model/Node.h"
#include "coremz/runtime/debug.h"

void MachineAllocationFunctor::operator()(Machine_Allocation *a) const {
    if (a != nullptr && member != nullptr) (a->*member)();
}

// ------------------------------------------------------------------ Slot

Slot::Slot(cmMachine *m, int number, Machine_Allocation *a, int p, int64_t k)
    : machine_number(number), machine(m), key(k), prefer(p), allocation(a) {
    if (allocation != nullptr) allocation->get_ref("Slot::Slot");
}

Slot::~Slot() {
    if (allocation != nullptr) allocation->rel_ref("Slot::~Slot");
}

// Smallest key first, and equal keys keep their order of arrival: a new 5 put into 5, 7 lands
// between them. The head is replaced only when its key is strictly greater.
void Slot::order_insert(Slot **head) {
    if (*head == nullptr || (*head)->key > key) {
        next = *head;
        *head = this;
        return;
    }
    Slot *p = *head;
    while (p->next != nullptr && p->next->key <= key) p = p->next;
    next = p->next;
    p->next = this;
}

// Keeps the first bound + 1 slots and returns how many it freed. With five slots and a bound of 2,
// three stay and 2 is returned; a bound of 0 or less still keeps one slot.
int Slot::within_bound(Slot **head, int bound) {
    if (*head == nullptr) return 0;
    const int keep = bound <= 0 ? 1 : bound + 1;
    Slot *p = *head;
    for (int i = 1; i < keep && p->next != nullptr; i++) p = p->next;
    Slot *rest = p->next;
    p->next = nullptr;
    int freed = 0;
    while (rest != nullptr) {
        Slot *n = rest->next;
        delete rest;
        rest = n;
        freed++;
    }
    return freed;
}

// Removes only the first slot of the machine. Walking by the address of the link lets the head be
// unlinked like any other slot.
void Slot::find_delete(Slot **head, cmMachine *m) {
    for (Slot **p = head; *p != nullptr; p = &(*p)->next)
        if ((*p)->machine == m) {
            Slot *s = *p;
            *p = s->next;
            delete s;
            return;
        }
}

// Frees the slot it is called on and those after it, so the caller's pointer, and any link to it
// from an earlier slot, must not be used afterwards.
void Slot::delete_list() {
    Slot *p = this;
    while (p != nullptr) {
        Slot *n = p->next;
        delete p;
        p = n;
    }
}

// --------------------------------------------------------- Machine_Tasks

Machine_Tasks::Machine_Tasks(int free, Machine_Allocation *a) : free_slots(free), allocation(a) {
    if (allocation != nullptr) allocation->get_ref("Machine_Tasks::Machine_Tasks");
}

Machine_Tasks::~Machine_Tasks() {
    if (allocation != nullptr) allocation->rel_ref("Machine_Tasks::delete_list");
}

// Most free slots first, the reverse of the key order of Slot; entries with equal counts stay in
// order of arrival.
void Machine_Tasks::order_insert(Machine_Tasks **head) {
    if (*head == nullptr || (*head)->free_slots < free_slots) {
        next = *head;
        *head = this;
        return;
    }
    Machine_Tasks *p = *head;
    while (p->next != nullptr && p->next->free_slots >= free_slots) p = p->next;
    next = p->next;
    p->next = this;
}

void Machine_Tasks::delete_list() {
    Machine_Tasks *p = this;
    while (p != nullptr) {
        Machine_Tasks *n = p->next;
        delete p;
        p = n;
    }
}

// ------------------------------------------------------------- Step_Task

void Step_Task::order_insert(Step_Task **head) {
    if (*head == nullptr || (*head)->key > key) {
        next = *head;
        *head = this;
        return;
    }
    Step_Task *p = *head;
    while (p->next != nullptr && p->next->key <= key) p = p->next;
    next = p->next;
    p->next = this;
}

void Step_Task::delete_list() {
    Step_Task *p = this;
    while (p != nullptr) {
        Step_Task *n = p->next;
        delete p;
        p = n;
    }
}

// ----------------------------------------------------------- Accumulator

Accumulator::Accumulator(int n) : max_nodes(n < 0 ? 0 : n) {
    dprintfx(D_FULLDEBUG, "max_nodes from totalTasks requested %d \n", n);
    runlist = new UiList<Machine_Allocation>[max_nodes > 0 ? max_nodes : 1];
    non_pref_list = new UiList<Machine_Allocation>[max_nodes > 0 ? max_nodes : 1];
    slots = new Slot *[max_nodes > 0 ? max_nodes : 1]();
    num_slot = new int[max_nodes > 0 ? max_nodes : 1]();
    for (int i = 0; i < max_nodes; i++) {
        checkHistory[i] = nullptr;
        reusable[i] = nullptr;
    }
}

void release_accumulator(Accumulator *a) { delete a; }

// Allocations on the two lists are taken off one by one and handed to
// placement::drop_allocation(), not deleted here. Deleting next_accumulator runs this destructor
// again for the next one, so freeing the first frees the whole chain.
Accumulator::~Accumulator() {
    static const char *sig = "Accumulator::~Accumulator()";
    if (meta_allocation != nullptr) meta_allocation->rel_ref(sig);
    for (int i = 0; i < max_nodes; i++) {
        while (Machine_Allocation *a = runlist[i].delete_first())
            placement::drop_allocation(a, sig);
        while (Machine_Allocation *a = non_pref_list[i].delete_first())
            placement::drop_allocation(a, sig);
        if (slots[i] != nullptr) slots[i]->delete_list();
        if (i < checkHistory.size()) delete checkHistory[i];
        if (i < reusable.size()) delete reusable[i];
    }
    delete[] runlist;
    delete[] non_pref_list;
    delete[] slots;
    delete[] num_slot;
    delete unusable;
    if (zb_partition != nullptr) zb_partition->rel_ref(sig);
    delete next_accumulator;
}

void Accumulator::setMetaResourceAllocation(MetaResourceAllocation *m) {
    // The new share's reference is taken first: given the share it already
    // holds, as its last reference, releasing first would free it.
    if (m != nullptr) m->get_ref("Accumulator::setMetaResourceAllocation");
    if (meta_allocation != nullptr)
        meta_allocation->rel_ref("Accumulator::setMetaResourceAllocation");
    meta_allocation = m;
}

// Visits runlist[i] and then non_pref_list[i] for each index. The cursor is set back to null
// between the two, as it belongs to the list just walked. An allocation on both lists is visited
// twice.
int Accumulator::traverseMachineAllocations(MachineAllocationFunctor &f) {
    for (int i = 0; i < max_nodes; i++) {
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *a = runlist[i].next(cur); a != nullptr; a = runlist[i].next(cur))
            f(a);
        cur = nullptr;
        for (Machine_Allocation *a = non_pref_list[i].next(cur); a != nullptr;
             a = non_pref_list[i].next(cur))
            f(a);
    }
    return 0;
}

string &Accumulator::format(string &out, cmStep &step, string &indent) {
    // Replaces what out held; everything after this appends.
    out = indent;
    out += ">>>>>>>>>> Acc for cm_step \"";
    out += step.id();
    out += "\" <<<<<<<<<<\n";
    out += indent;
    out += "\ttask_count     = ";
    out += task_count;
    out += "\n";
    std::vector<Node *> nodes;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step.nodes._list.next(nc); n != nullptr; n = step.nodes._list.next(nc))
        nodes.push_back(n);
    string inner = indent;
    inner += "\t\t\t";
    auto lists = [&](UiList<Machine_Allocation> *l, const char *heading) {
        // Stops at the smaller of the two counts: 10 tasks with max_nodes 4 print indexes 0 to 3.
        // This keeps the index inside the arrays.
        const int total = step.total_tasks > max_nodes ? max_nodes : step.total_tasks;
        for (int i = 0; i < total; i++) {
            if (l[i].count() == 0) continue;
            out += indent;
            out += "\t>>>>> ";
            out += heading;
            out += "[";
            out += i;
            out += "] <<<<<\n";
            out += indent;
            out += "\t\tsize = ";
            out += l[i].count();
            out += "\n";
            // List i is shown with the step's node at position i. There can be more lists than
            // nodes; those print no node line and are formatted against an empty scratch Node.
            if (static_cast<size_t>(i) < nodes.size()) {
                out += indent;
                out += "\t\tnode ";
                out += nodes[i]->name;
                out += "\n";
            }
            UiLink<Machine_Allocation> *cur = nullptr;
            for (Machine_Allocation *a = l[i].next(cur); a != nullptr; a = l[i].next(cur)) {
                string tmp;
                Node scratch;
                out += a->format(tmp, static_cast<size_t>(i) < nodes.size() ? *nodes[i] : scratch,
                                 inner);
            }
        }
    };
    lists(runlist, "runlist");
    out += "\n";
    lists(non_pref_list, "non_pref_list");
    return out;
}
