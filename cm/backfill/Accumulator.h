// The result of placing one step at one virtual space of the backfill
// scheduler: per node of the step, the machines chosen to run it (each a
// Machine_Allocation with its task count) and the candidates held back for
// not meeting the node's preferences, with the examination history of the
// placement, the fabric used and, for special steps, the Zorbane partition
// or the scale-across share. The accumulator of a coscheduled set's first
// step owns those of the others through next_accumulator.
//
// Slot, Machine_Tasks and Step_Task are the sorted singly linked lists of
// the placement methods; a list is its head pointer, null when empty.
#ifndef CM_ACCUMULATOR_H
#define CM_ACCUMULATOR_H

#include <cstdint>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "util/BitVector.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class Machine_Allocation;
class cmMachine;
class cmStep;
class cmZbPartition;
class MetaResourceAllocation;

// A member function of Machine_Allocation applied by
// traverseMachineAllocations.
class MachineAllocationFunctor {
  public:
    typedef void (Machine_Allocation::*Member)();
    explicit MachineAllocationFunctor(Member m) : member(m) {}
    void operator()(Machine_Allocation *a) const;
    Member member;
};

// Task geometry: one candidate machine of a node, keyed for ordering.
class Slot {
  public:
    // Takes one reference on the allocation (null allowed).
    Slot(cmMachine *m, int number, Machine_Allocation *a, int prefer = 0, int64_t key = 0);
    ~Slot();
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;

    // Ascending key; equal keys keep arrival order.
    void order_insert(Slot **head);
    // Keeps the first bound + 1 slots (the first alone for bound <= 0) and
    // frees the rest; how many were freed.
    static int within_bound(Slot **head, int bound);
    // Removes and frees the first slot of m.
    static void find_delete(Slot **head, cmMachine *m);
    // Frees this slot and every slot behind it.
    void delete_list();

    int machine_number;
    cmMachine *machine;  // not owned
    int64_t key;
    int prefer;
    Machine_Allocation *allocation;  // one reference held
    Slot *next = nullptr;
};

// Packing: a machine with the task slots it can take.
class Machine_Tasks {
  public:
    // Takes one reference on the allocation (null allowed).
    Machine_Tasks(int free, Machine_Allocation *a);
    ~Machine_Tasks();
    Machine_Tasks(const Machine_Tasks &) = delete;
    Machine_Tasks &operator=(const Machine_Tasks &) = delete;

    // Descending free_slots; equal counts keep arrival order.
    void order_insert(Machine_Tasks **head);
    // Frees this record and every one behind it, releasing a still-held
    // allocation.
    void delete_list();

    int free_slots;
    Machine_Allocation *allocation;  // one reference held; null once moved
    Machine_Tasks *next = nullptr;
};

class Step_Task {
  public:
    explicit Step_Task(int k) : key(k) {}
    // Ascending key; equal keys keep arrival order.
    void order_insert(Step_Task **head);
    void delete_list();

    int key;
    Step_Task *next = nullptr;
};

class Accumulator {
  public:
    explicit Accumulator(int max_nodes);
    // Releases every allocation of its lists once, frees the slots and the
    // bit vectors, releases the partition and the share, and destroys the
    // rest of a coscheduled chain.
    ~Accumulator();
    Accumulator(const Accumulator &) = delete;
    Accumulator &operator=(const Accumulator &) = delete;

    void incrementTaskCount(int n) { task_count += n; }
    int taskCount() const { return task_count; }
    void setTaskCount(int n) { task_count = n; }
    void setMetaResourceAllocation(MetaResourceAllocation *m);
    // f on every allocation, node by node: the runlist, then non_pref_list.
    int traverseMachineAllocations(MachineAllocationFunctor &f);
    // A diagnostic dump of the lists (out is set, not appended to).
    string &format(string &out, cmStep &step, string &indent);

    UiList<Machine_Allocation> *runlist;        // max_nodes entries
    UiList<Machine_Allocation> *non_pref_list;  // max_nodes entries
    Slot **slots;                               // max_nodes heads
    int *num_slot;                              // max_nodes counts
    // Indexed by machine index, so it grows in large steps: a walk over
    // thousands of machines a step does not prefer would otherwise copy
    // the whole array at every fifth machine.
    Vector<int> non_pref_seq{0, 1024};
    int master = 0;
    int worker = 0;
    int top_row = 0;
    uint64_t fabric = 0;
    SimpleVector<BitVector *> checkHistory{0, 5};  // owned
    SimpleVector<BitVector *> reusable{0, 5};      // owned
    BitVector *unusable = nullptr;                 // owned
    int task_count = 0;
    int max_nodes;
    Accumulator *next_accumulator = nullptr;            // owned
    cmZbPartition *zb_partition = nullptr;              // one reference held
    MetaResourceAllocation *meta_allocation = nullptr;  // one reference held
};

#endif
