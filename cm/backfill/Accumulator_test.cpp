// Placement results: the accumulator's lists and chain, and their virtual
// assignment into a step and its withdrawal.
#include "cm/backfill/Accumulator.h"

#include "cm/testing/BackfillTestCluster.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/zorbane/cmZbPartition.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/MzAdapter.h"

namespace {

// An allocation the test holds one reference on.
Machine_Allocation *held(cmMachine *m = nullptr, int tasks = 1) {
    // The count starts at this one reference, so a test can later read display_ref() as 1 plus
    // whatever the lists hold at that moment.
    Machine_Allocation *a = new Machine_Allocation;
    a->get_ref("test");
    a->machine = m;
    a->num_tasks = tasks;
    return a;
}

std::vector<int64_t> keys(Slot *s) {
    std::vector<int64_t> out;
    for (; s != nullptr; s = s->next) out.push_back(s->key);
    return out;
}

// A list of 5 with bound 2 keeps keys 0, 1 and 2 and frees two slots; bound -1 acts like 0, so 3
// slots come down to the first. An empty list frees nothing and its head stays null.
TEST(SlotList, WithinBoundKeepsBoundPlusOne) {
    struct Case {
        int length, bound, freed, kept;
    } cases[] = {{5, 2, 2, 3},  {3, 2, 0, 3}, {2, 0, 1, 1},
                 {3, -1, 2, 1}, {0, 2, 0, 0}, {1, 0, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " slots, bound " << c.bound);
        Machine_Allocation *a = held();
        Slot *head = nullptr;
        // One allocation is shared by the slots, which makes its reference count a count of the
        // slots still alive.
        for (int i = 0; i < c.length; i++) (new Slot(nullptr, i, a, 0, i))->order_insert(&head);
        EXPECT_EQ(Slot::within_bound(&head, c.bound), c.freed);
        EXPECT_EQ(static_cast<int>(keys(head).size()), c.kept);
        EXPECT_EQ(a->display_ref(), 1 + c.kept) << "each freed slot released its reference";
        // delete_list() is a member called through the head, so an empty list, whose head is null,
        // has to be passed over.
        if (head != nullptr) head->delete_list();
        EXPECT_EQ(a->display_ref(), 1);
        a->rel_ref("test");
    }
}

TEST(SlotList, OrdersAscendingAndFindsByMachine) {
    // These pointers lead to no objects. They serve as identities to compare, so code reached from
    // this test must not read through them.
    cmMachine *x = reinterpret_cast<cmMachine *>(0x10), *y = reinterpret_cast<cmMachine *>(0x20);
    Machine_Allocation *a = held();
    Slot *head = nullptr;
    Slot *first5 = new Slot(x, 1, a, 0, 5);
    first5->order_insert(&head);
    (new Slot(y, 2, a, 0, 1))->order_insert(&head);
    Slot *second5 = new Slot(y, 3, a, 0, 5);
    second5->order_insert(&head);
    (new Slot(x, 4, a, 0, 3))->order_insert(&head);
    EXPECT_EQ(keys(head), (std::vector<int64_t>{1, 3, 5, 5}));
    EXPECT_EQ(head->next->next, first5) << "equal keys keep arrival order";
    EXPECT_EQ(head->next->next->next, second5);
    Slot::find_delete(&head, y);  // the first slot of y: key 1
    EXPECT_EQ(keys(head), (std::vector<int64_t>{3, 5, 5}));
    // No slot has this machine, so the list stays as it was: the count of 4 is the test's
    // reference plus one for each of the three remaining slots.
    Slot::find_delete(&head, reinterpret_cast<cmMachine *>(0x30));
    EXPECT_EQ(a->display_ref(), 4);
    head->delete_list();
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref("test");
}

TEST(MachineTasksList, OrdersDescendingKeepingArrivalOrder) {
    Machine_Allocation *a = held();
    Machine_Tasks *head = nullptr;
    Machine_Tasks *four1 = new Machine_Tasks(4, a);
    four1->order_insert(&head);
    Machine_Tasks *eight = new Machine_Tasks(8, a);
    eight->order_insert(&head);
    Machine_Tasks *four2 = new Machine_Tasks(4, a);
    four2->order_insert(&head);
    EXPECT_EQ(head, eight);
    EXPECT_EQ(head->next, four1);
    EXPECT_EQ(head->next->next, four2);
    // Three records bring the count to 4. Giving one reference back by hand leaves 3, and the null
    // pointer tells delete_list() that this record has nothing more to release, so the other two
    // bring it to 1; without the null, the same reference would be released twice.
    four1->allocation->rel_ref("moved");  // moved into a runlist
    four1->allocation = nullptr;
    head->delete_list();
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref("test");

    Step_Task *st = nullptr;
    for (int k : {3, 1, 3, 2}) (new Step_Task(k))->order_insert(&st);
    std::vector<int> got;
    for (Step_Task *p = st; p != nullptr; p = p->next) got.push_back(p->key);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 3}));
    st->delete_list();
}

// Three accumulators of two nodes each share one allocation: it sits in six non_pref_list entries
// and three slots, which with the test's own reference makes 10. Deleting the head has to bring
// that back to exactly 1, since a missed release would leave more and a double one less.
TEST(AccumulatorChain, DestroyingTheHeadReleasesEveryAllocationOnce) {
    Machine_Allocation *shared = held();
    std::vector<Machine_Allocation *> own;
    cmZbPartition *part = new cmZbPartition;
    part->get_ref("test");
    MetaResourceAllocation *meta = new MetaResourceAllocation;
    meta->get_ref("test");
    Accumulator *head = new Accumulator(2);
    Accumulator *acc = head;
    for (int k = 0; k < 3; k++) {
        for (int node = 0; node < 2; node++) {
            Machine_Allocation *a = held();
            own.push_back(a);
            // The list's reference is taken by hand before insert_last(), because the destructor
            // releases one per list entry; the Slot below takes its own in its constructor.
            a->get_ref("runlist");
            acc->runlist[node].insert_last(a);
            shared->get_ref("non_pref_list");
            acc->non_pref_list[node].insert_last(shared);
        }
        acc->slots[0] = new Slot(nullptr, 0, shared, 0, 0);
        acc->checkHistory[1] = new BitVector(8);
        acc->unusable = new BitVector(8);
        if (k < 2) acc->next_accumulator = new Accumulator(2);
        acc = acc->next_accumulator;
    }
    // The partition pointer is a plain field, so its reference is taken here, whereas
    // setMetaResourceAllocation() takes one itself.
    part->get_ref("accumulator");
    head->zb_partition = part;
    head->setMetaResourceAllocation(meta);
    head->setMetaResourceAllocation(meta);  // replacing keeps one reference
    EXPECT_EQ(meta->display_ref(), 2);
    EXPECT_EQ(shared->display_ref(), 1 + 6 + 3);
    delete head;
    EXPECT_EQ(shared->display_ref(), 1);
    for (Machine_Allocation *a : own) {
        EXPECT_EQ(a->display_ref(), 1);
        a->rel_ref("test");
    }
    EXPECT_EQ(part->display_ref(), 1);
    EXPECT_EQ(meta->display_ref(), 1);
    part->rel_ref("test");
    meta->rel_ref("test");
    shared->rel_ref("test");
}

// ------------------------------------------------------------ assignment

class AssignTest : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        step = make_step({}, Step::IDLE, 100, false);
        step->_node_usages.clear();
        // Two initiators per instance.
        step->nodes._list.next(cursor)->tasks._list.next(tcur)->num_tasks = 2;
        // Six CPUs cover 3 task instances of 2 initiators; the test takes no reference of its own
        // on them.
        for (int i = 0; i < 6; i++) cpus.push_back(new CpuUsage);
        ma = held(m(0), 3);
        ma->addUsages(cpus.begin(), cpus.end(), adapters.begin(), adapters.end(), 3, 0);
        acc = new Accumulator(1);
        ma->get_ref("runlist");
        acc->runlist[0].insert_last(ma);
        acc->task_count = 6;
    }
    // The accumulator goes first and releases the runlist's reference; then the test's own is
    // released while the cluster still exists.
    void TearDown() override {
        delete acc;
        ma->rel_ref("test");
        BackfillTestCluster::TearDown();
    }
    // SetUp() leaves this cursor on the first node, so a later walk from the start has to reset it
    // to null.
    UiLink<Node> *cursor = nullptr;
    UiLink<Task> *tcur = nullptr;
    cmStep *step = nullptr;
    std::vector<CpuUsage *> cpus;
    std::vector<MzAdapterUsage *> adapters;
    Machine_Allocation *ma = nullptr;
    Accumulator *acc = nullptr;
};

// Instance k starts at offset 2k and gets the CPUs at 2k and 2k + 1, so instance 1 has offset 2
// and holds cpus[2] and cpus[3].
TEST_F(AssignTest, TaskInstancesGetTheirOffsetsAndCpus) {
    const int lock_before = m(0)->machine_lock.value();
    hard->virtual_assign_step(step, acc);
    EXPECT_EQ(m(0)->machine_lock.value(), lock_before) << "the placement's locks are released";
    ASSERT_EQ(step->_node_usages.size(), 1u);
    const std::vector<NodeMachineUsage> &u = step->_node_usages[0];
    ASSERT_EQ(u.size(), 3u);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(u[static_cast<size_t>(k)].machine, m(0));
        EXPECT_EQ(u[static_cast<size_t>(k)].task_offset, 2 * k);
        EXPECT_EQ(u[static_cast<size_t>(k)].cpu_usages,
                  (std::vector<CpuUsage *>{cpus[static_cast<size_t>(2 * k)],
                                           cpus[static_cast<size_t>(2 * k + 1)]}));
    }
    EXPECT_EQ(step->_run_mach_count, 1);
    EXPECT_EQ(step->_first_machine, m(0));
    EXPECT_EQ(cpus[0]->display_ref(), 2) << "the allocation's and the entry's";
    // The second round withdraws a step that holds nothing any more; the count staying at 1 shows
    // that no reference is given back twice.
    for (int twice = 0; twice < 2; twice++) {
        hard->virtual_unassign_step(step);
        EXPECT_TRUE(step->_node_usages.empty());
        EXPECT_EQ(step->_run_mach_count, 0);
        EXPECT_EQ(step->_first_machine, nullptr);
        EXPECT_EQ(step->_zb_partition, nullptr);
        EXPECT_EQ(cpus[0]->display_ref(), 1);
    }
}

TEST_F(AssignTest, AdaptersAreAssignedAndTheirWindowsGivenBack) {
    MzSwitchAdapter *sw = new MzSwitchAdapter("sn0", "switch", 8);
    m(0)->adapter_list.insert_last(sw);
    AdapterReq *req = new AdapterReq;
    req->name = "sn0";
    req->subsystem = AdapterReq::US;  // user space takes windows
    step->adapters.insert_last(req);
    ma->getAdapterAllocation(*sw)->addSatisfiedReq(req);
    hard->virtual_assign_step(step, acc);
    const std::vector<NodeMachineUsage> &u = step->_node_usages[0];
    ASSERT_EQ(u.size(), 3u);
    for (const NodeMachineUsage &e : u) {
        ASSERT_EQ(e.adapter_usages.size(), 1u);
        EXPECT_EQ(e.adapter_usages[0]->adapter, sw);
        EXPECT_EQ(e.adapter_usages[0]->windows, 2) << "one per initiator";
    }
    EXPECT_EQ(sw->used_windows, 0) << "a planned window is not taken now";

    // A flagged entry takes CPUs but no adapter, and keeps what it holds in
    // the release passes.
    NodeMachineUsage flagged{m(0), 1};
    flagged.flags = 1;
    Node *node = step->nodes._list.next(cursor = nullptr);
    hard->virtual_assign_task_instance(step, node, ma, &flagged, 2, acc);
    EXPECT_EQ(flagged.cpu_usages.size(), 2u);
    EXPECT_TRUE(flagged.adapter_usages.empty());
    MzAdapterUsage *kept = new MzAdapterUsage;
    kept->get_ref("test");
    kept->adapter = sw;
    kept->windows = 2;
    flagged.adapter_usages.push_back(kept);
    // The count is set to match the two windows of kept, so a release pass that overlooked the
    // flag would show as 0.
    sw->used_windows = 2;
    StepMachineUsages planned = step->_node_usages;
    // The flagged entry is alone for this pass; the planned entries are put back afterwards so
    // that the withdrawal meets both kinds.
    step->_node_usages = {{flagged}};
    hard->virtual_free_res_adapters(step);
    EXPECT_EQ(sw->used_windows, 2) << "the flagged entry's adapters are not touched";
    step->_node_usages = planned;
    step->_node_usages[0].push_back(flagged);
    hard->virtual_unassign_single_step(step);
    EXPECT_TRUE(step->_node_usages.empty());
    EXPECT_EQ(cpus[2]->display_ref(), 1);
}

TEST_F(AssignTest, AMachineOfTwoNodesIsLockedOnceAndAPartitionIsWithdrawn) {
    Node *second = new Node;
    Task *t = new Task;
    t->num_tasks = 1;
    second->tasks.insert_last(t);
    step->addNode(second);
    Accumulator *two = new Accumulator(2);
    ma->get_ref("runlist");
    two->runlist[0].insert_last(ma);
    Machine_Allocation *other = held(m(0), 1);
    other->get_ref("runlist");
    two->runlist[1].insert_last(other);
    cmZbPartition *p = new cmZbPartition;
    p->id = "p1";
    p->get_ref("accumulator");
    two->zb_partition = p;
    step->job_type = 4;
    step->editStepVars().zb_partition = "";  // asked by size: the assignment names none
    const int lock_before = m(0)->machine_lock.value();
    hard->virtual_assign_single_step(step, two);
    EXPECT_EQ(m(0)->machine_lock.value(), lock_before);
    ASSERT_EQ(step->_node_usages.size(), 2u);
    EXPECT_EQ(step->_node_usages[1].size(), 1u);
    // m(0) serves both nodes and is counted once for each, while three instances on it within one
    // node counted as 1.
    EXPECT_EQ(step->_run_mach_count, 2);
    EXPECT_EQ(step->_zb_partition, p);
    // The partition is the step's own field; its request stays as asked.
    EXPECT_EQ(step->stepVars().zb_partition, "");
    EXPECT_EQ(step->_zb_size_counted, 1);
    EXPECT_EQ(p->display_ref(), 2);
    // The first call takes the count from 2 to 1 and the second has to leave it there, since the
    // remaining reference belongs to the accumulator.
    hard->virtual_unassign_single_step(step);
    hard->virtual_unassign_single_step(step);
    EXPECT_EQ(step->_zb_partition, nullptr);
    EXPECT_EQ(step->stepVars().zb_partition, "");
    EXPECT_EQ(step->_zb_size_counted, 0);
    EXPECT_EQ(p->display_ref(), 1);
    // This gives back the partition's last reference, so p must not be used after it.
    delete two;
    other->rel_ref("test");
}

}  // namespace
