#include "cm/backfill/PreemptResourcesTracker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/backfill/Hard.h"
#include "cm/state/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmCpuManager.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMcmManager.h"
#include "cm/state/cmPCoreManager.h"
#include "cm/state/cmStep.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/scheduler/MachineWalkOrder.h"
#include "cm/scheduler/Scheduler.h"
#include "coremz/api/MzClusterAuth.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/Thread.h"
#include "util/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

// Machines m1 and m2 (4 slots of class small, 1000 Memory and 8 preemptable
// scratch each) and schedd machine s0; a step of class small with node A
// (2 tasks, each 10 Memory and 1 scratch) on m1 and m2 and node B (1 task,
// 10 Memory) on m1, not shared.
class TrackerTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The tracker runs on the dispatching thread, which has the
        // process-wide control and may hold several machines at once.
        Thread::gainControl();
        virtual_spaces()->reset(0);
        negotiator = std::make_unique<cm>();
        negotiator->scheduler = new Hard;
        negotiator->scheduler->idle_machines.setReal(2, 2);
        PRT::cluster = &cluster;
        cluster.resources.add("licenses", 100, MzResource::RESOURCE_CONSUMABLE);
        cls = negotiator->classpath.do_get("small");
        for (auto &m : machines) {
            m = std::make_unique<cmMachine>(
                string((std::string("m") + std::to_string(&m - machines)).c_str()));
            auto p = std::make_unique<MzRunpolicy>("general");
            p->runclasses.emplace_back("small", 4);
            m->setOwnRunpolicy(std::move(p));
            m->set_initiators();
            m->resources.add("Memory", 1000);
            m->resources.add("scratch", 8, MzResource::RESOURCE_PREEMPTABLE);
        }
        schedd = new cmMachine("s0");
        schedd->get_ref("fixture");
        user = std::make_unique<UserRec>("ann", nullptr);
        group = std::make_unique<GroupRec>("physics", nullptr);
        uclass = std::make_unique<AuxClassRec>(cls, nullptr);
        uclass->user = user.get();
        step = make_step();
    }
    void TearDown() override {
        step.reset();
        schedd->rel_ref("fixture");
        PRT::cluster = nullptr;
        virtual_spaces()->reset(0);
        Thread::loseControl();
    }
    cmMachine *m(int i) { return machines[i].get(); }
    // Another thread takes every lock of the step's machines at once, as
    // the dispatching thread would: this one gives the control up meanwhile.
    void another_thread_takes_them_all() {
        Thread::loseControl();
        std::thread t([&] {
            ControlHold control;
            PRT::lockMachinesOf(step.get(), nullptr, false);
            PRT::unlockMachinesOf(step.get());
        });
        t.join();
        Thread::gainControl();
    }
    std::unique_ptr<cmStep> make_step() {
        auto s = std::make_unique<cmStep>();
        s->get_ref("test");
        s->_class_rec = cls;
        s->_user_rec = user.get();
        s->_group_rec = group.get();
        s->_user_class_rec = uclass.get();
        s->_schedd_machine = schedd;
        schedd->get_ref("test");  // the step holds one
        s->node_usage = 3;
        Node *a = new Node;
        Task *ta = new Task;
        ta->num_tasks = 2;
        ta->resources.insert_last(new ResourceReq("Memory", 10));
        ta->resources.insert_last(new ResourceReq("scratch", 1));
        a->tasks.insert_last(ta);
        s->addNode(a);
        Node *b = new Node;
        Task *tb = new Task;
        tb->num_tasks = 1;
        tb->resources.insert_last(new ResourceReq("Memory", 10));
        tb->resources.insert_last(new ResourceReq("undefined", 10));
        b->tasks.insert_last(tb);
        s->addNode(b);
        s->_node_usages = {{{m(0), 1}, {m(1), 1}}, {{m(0), 1}}};
        return s;
    }
    static void three_spaces(int current) {
        VirtualSpaces *vs = virtual_spaces();
        vs->order.resize(0);
        for (int s : {0, 1, 2}) vs->order.insert(s);
        vs->count = 3;
        vs->current_index = current;
        vs->last_index = 2;
    }
    uint64_t req(cmMachine *mm, const char *r) {
        return mm->resources.getResource(r, 0)->current().getAmountRequirement();
    }
    std::unique_ptr<cm> negotiator;
    MzCluster cluster;
    ClassRec *cls = nullptr;
    std::unique_ptr<cmMachine> machines[2];
    cmMachine *schedd = nullptr;  // reference counted
    std::unique_ptr<UserRec> user;
    std::unique_ptr<GroupRec> group;
    std::unique_ptr<AuxClassRec> uclass;
    std::unique_ptr<cmStep> step;
};

TEST_F(TrackerTest, RequirementsPerMethodAndTheirUndoing) {
    struct Case {
        int method;
        int record_steps;  // user, group, class steps and schedd steps_scheduled
        uint64_t memory_m1;
    } cases[] = {
        {PRT::SUSPEND, 1, 0},
        {PRT::TERMINATE, 1, 30},
        {PRT::ASSIGN_STEP, 0, 30},
        {PRT::ASSIGN_SUSPENDED_STEP, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(PRT::toString(c.method));
        PRT::initializeRequirementsOnResources(step.get(), c.method);
        PRT::increaseRequirementsOnResourcesBy(step.get(), c.method);
        EXPECT_EQ(m(0)->steps_running.getAmountRequirement(), 2);
        EXPECT_EQ(m(0)->tasks_running.getAmountRequirement(), 3);
        EXPECT_EQ(m(0)->exclusive_use.getAmountRequirement(), 1) << "once per machine";
        EXPECT_EQ(m(1)->tasks_running.getAmountRequirement(), 2);
        EXPECT_EQ(m(0)->get_runclass(cls)->initiators_in_use.getAmountRequirement(), 3);
        EXPECT_EQ(req(m(0), "memory"), c.memory_m1) << "non-preemptable only with all";
        EXPECT_EQ(req(m(0), "scratch"), 2u) << "preemptable counts under every method";
        EXPECT_EQ(req(m(1), "scratch"), 2u);
        EXPECT_EQ(user->steps_running.getAmountRequirement(), c.record_steps);
        EXPECT_EQ(group->steps_running.getAmountRequirement(), c.record_steps);
        EXPECT_EQ(cls->steps_running.getAmountRequirement(), c.record_steps);
        EXPECT_EQ(uclass->steps_running.getAmountRequirement(), 1);
        EXPECT_EQ(user->cur_total_tasks.getAmountRequirement(), 5);
        EXPECT_EQ(schedd->steps_scheduled.getAmountRequirement(), c.record_steps);
        // Taking the same step off leaves the machines' marks and the
        // consumables at 0.
        PRT::decreaseRequirementsOnResourcesBy(step.get(), c.method);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(m(i)->steps_running.getAmountRequirement(), 0);
            EXPECT_EQ(m(i)->tasks_running.getAmountRequirement(), 0);
            EXPECT_EQ(m(i)->exclusive_use.getAmountRequirement(), 0);
            EXPECT_EQ(m(i)->get_runclass(cls)->initiators_in_use.getAmountRequirement(), 0);
            EXPECT_EQ(req(m(i), "memory"), 0u);
            EXPECT_EQ(req(m(i), "scratch"), 0u);
        }
        EXPECT_EQ(user->cur_total_tasks.getAmountRequirement(), 0);
        EXPECT_EQ(uclass->steps_running.getAmountRequirement(), 0);
    }
    EXPECT_STREQ(PRT::toString(7), "UNDEFINED");
}

TEST_F(TrackerTest, RealChargeMovesEachCounterOnceAndListsTheStepOnce) {
    PRT::decreaseRealResourcesBy(step.get(), PRT::TERMINATE);
    EXPECT_EQ(m(0)->steps_running.getReal(), 2);
    EXPECT_EQ(m(0)->tasks_running.getReal(), 3) << "not twice for a machine of two nodes";
    EXPECT_EQ(m(1)->tasks_running.getReal(), 2);
    EXPECT_EQ(m(0)->get_runclass(cls)->initiators_in_use.getReal(), 3);
    EXPECT_EQ(m(0)->resources.getResource("memory", 0)->available(0), 970u);
    EXPECT_EQ(m(0)->resources.getResource("scratch", 0)->available(0), 6u);
    EXPECT_EQ(user->steps_running.getReal(), 1);
    EXPECT_EQ(cls->cur_total_tasks.getReal(), 5);
    EXPECT_EQ(schedd->steps_scheduled.getReal(), 1);
    EXPECT_EQ(negotiator->scheduler->idle_machines.getReal(), 0) << "both machines were idle";
    EXPECT_EQ(m(0)->unaccounted_recovery_steps_list.count(), 1);
    EXPECT_EQ(m(1)->unaccounted_recovery_steps_list.count(), 1);
    EXPECT_TRUE(step->_cm_flags & cmStep::CM_REAL_RESOURCES);
    // Placing a step for real leaves the schedd's count alone.
    auto other = make_step();
    PRT::decreaseRealResourcesBy(other.get(), PRT::ASSIGN_STEP);
    EXPECT_EQ(schedd->steps_scheduled.getReal(), 1);
    EXPECT_EQ(m(0)->tasks_running.getReal(), 6);
    EXPECT_EQ(negotiator->scheduler->idle_machines.getReal(), 0);
}

TEST_F(TrackerTest, VirtualRangesLeaveTheRestAloneAndComeBack) {
    struct Case {
        int current;
        int preempted_delta;
    } cases[] = {{1, 0}, {0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.current);
        three_spaces(c.current);
        negotiator->scheduler->idle_machines.setReal(2, 2);
        PRT::decreaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
        EXPECT_EQ(m(0)->tasks_running.getReal(), 0);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(m(0)->tasks_running.getVirtual(k), k >= c.current ? 3 : 0) << k;
        EXPECT_EQ(m(0)->virtuallyPreemptedStepCount, -c.preempted_delta);
        EXPECT_EQ(negotiator->scheduler->idle_machines.getVirtual(2), 0);
        EXPECT_EQ(negotiator->scheduler->idle_machines.getReal(), 2);
        EXPECT_EQ(user->steps_running.getVirtual(2), 1);
        EXPECT_EQ(user->steps_running.getReal(), 0);
        EXPECT_EQ(m(0)->resources.getResource("memory", 0)->current().getVirtual(2), 30u);
        PRT::increaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(m(0)->tasks_running.getVirtual(k), 0);
            EXPECT_EQ(m(1)->steps_running.getVirtual(k), 0);
            EXPECT_EQ(m(0)->get_runclass(cls)->initiators_in_use.getVirtual(k), 0);
            EXPECT_EQ(m(0)->resources.getResource("memory", 0)->current().getVirtual(k), 0u);
            EXPECT_EQ(negotiator->scheduler->idle_machines.getVirtual(k), 2);
            EXPECT_EQ(user->steps_running.getVirtual(k), 0);
            EXPECT_EQ(schedd->steps_scheduled.getVirtual(k), 0);
        }
        EXPECT_EQ(m(0)->virtuallyPreemptedStepCount, 0);
    }
}

// The walks' order puts the machines with virtually preempted steps first:
// a charge that makes a machine join or leave them moves it (the next walk
// builds the order again), one that does not (a later space, or a second
// step on a machine already freed) keeps it.
TEST_F(TrackerTest, TheWalkOrderMovesOnlyWhenAMachineIsFreedOrNoLonger) {
    auto second = make_step();
    struct Charge {
        cmStep *who;
        bool increase;
        bool moves;
    };
    struct Case {
        const char *what;
        int current;
        std::vector<Charge> charges;
    } cases[] = {
        {"a later space", 1, {{step.get(), false, false}, {step.get(), true, false}}},
        {"the first space", 0, {{step.get(), false, true}, {step.get(), true, true}}},
        {"a second step on freed machines",
         0,
         {{step.get(), false, true},
          {second.get(), false, false},
          {second.get(), true, false},
          {step.get(), true, true}}},
    };
    MachineWalkOrder::Scope cycle;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        three_spaces(c.current);
        MachineWalkOrder::now(negotiator.get());
        for (const Charge &charge : c.charges) {
            const uint64_t before = MachineWalkOrder::builds();
            if (charge.increase)
                PRT::increaseVirtualResourcesBy(charge.who, PRT::TERMINATE, false);
            else
                PRT::decreaseVirtualResourcesBy(charge.who, PRT::TERMINATE, false);
            MachineWalkOrder::now(negotiator.get());
            EXPECT_EQ(MachineWalkOrder::builds() - before, charge.moves ? 1u : 0u)
                << (charge.increase ? "increase" : "decrease");
        }
        EXPECT_EQ(m(0)->virtuallyPreemptedStepCount, 0);
        EXPECT_EQ(m(1)->virtuallyPreemptedStepCount, 0);
    }
}

TEST_F(TrackerTest, ACoscheduledSetMovesASharedMachineOnceByTheSum) {
    auto second = make_step();
    second->_node_usages = {{{m(0), 1}}, {}};
    step->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
    second->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
    Job job;
    job.addStep(step.get());
    job.addStep(second.get());
    three_spaces(0);
    PRT::decreaseVirtualResourcesBy(step.get(), PRT::TERMINATE, true);
    EXPECT_EQ(m(0)->tasks_running.getVirtual(1), 5) << "3 of the first step, 2 of the second";
    EXPECT_EQ(m(0)->virtuallyPreemptedStepCount, -1) << "once for the set";
    EXPECT_EQ(user->steps_running.getVirtual(1), 2);
    PRT::increaseVirtualResourcesBy(step.get(), PRT::TERMINATE, true);
    EXPECT_EQ(m(0)->tasks_running.getVirtual(1), 0);
    EXPECT_EQ(m(0)->virtuallyPreemptedStepCount, 0);
    // Without the set flag only the step itself moves.
    PRT::decreaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
    EXPECT_EQ(m(0)->tasks_running.getVirtual(1), 3);
    PRT::increaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
}

TEST_F(TrackerTest, TheChargeUnderItsOwnMachineLocksMovesWhatTheLockedFormMoves) {
    // The availability space charges steps this way: the step's machines
    // found once, locked, charged and released. Over a table of machine
    // lists (a machine of two nodes, a machine listed many times, which
    // the distinct list tells apart through a hash set, and one machine)
    // the amounts are those of lockMachinesOf + decreaseVirtualResourcesBy
    // + unlockMachinesOf, and every lock is free again afterwards.
    std::vector<NodeMachineUsage> many;
    for (int i = 0; i < 40; i++) many.push_back({m(i % 2), 1});
    struct Case {
        const char *what;
        std::vector<std::vector<NodeMachineUsage>> usages;
        int tasks_m0, tasks_m1;
    } cases[] = {
        {"two nodes share m0", {{{m(0), 1}, {m(1), 1}}, {{m(0), 1}}}, 3, 2},
        {"m0 and m1 listed forty times", {many, {{m(0), 1}}}, 41, 40},
        {"m1 alone", {{{m(1), 1}}, {}}, 0, 2},
    };
    auto amounts = [&]() {
        std::vector<long> v;
        for (int k = 0; k < 3; k++) {
            for (int i = 0; i < 2; i++) {
                v.push_back(m(i)->tasks_running.getVirtual(k));
                v.push_back(m(i)->steps_running.getVirtual(k));
                v.push_back(m(i)->exclusive_use.getVirtual(k));
                v.push_back(m(i)->get_runclass(cls)->initiators_in_use.getVirtual(k));
                v.push_back(static_cast<long>(
                    m(i)->resources.getResource("memory", 0)->current().getVirtual(k)));
                v.push_back(m(i)->virtuallyPreemptedStepCount);
            }
            v.push_back(user->steps_running.getVirtual(k));
            v.push_back(group->cur_total_tasks.getVirtual(k));
            v.push_back(cls->cur_total_tasks.getVirtual(k));
            v.push_back(uclass->steps_running.getVirtual(k));
            v.push_back(schedd->steps_scheduled.getVirtual(k));
            v.push_back(negotiator->scheduler->idle_machines.getVirtual(k));
        }
        return v;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        step->_node_usages = c.usages;
        for (int current : {0, 1}) {
            three_spaces(current);
            negotiator->scheduler->idle_machines.setReal(2, 2);
            const std::vector<long> before = amounts();
            PRT::lockMachinesOf(step.get(), nullptr, false);
            PRT::decreaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
            PRT::unlockMachinesOf(step.get());
            const std::vector<long> locked = amounts();
            PRT::lockMachinesOf(step.get(), nullptr, false);
            PRT::increaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
            PRT::unlockMachinesOf(step.get());
            EXPECT_EQ(amounts(), before);

            PRT::changeVirtualResourcesLockingMachinesBy(step.get(), PRT::TERMINATE, false);
            EXPECT_EQ(amounts(), locked);
            EXPECT_EQ(m(0)->tasks_running.getVirtual(2), c.tasks_m0);
            EXPECT_EQ(m(1)->tasks_running.getVirtual(2), c.tasks_m1);
            EXPECT_EQ(user->steps_running.getVirtual(2), 1);
            PRT::changeVirtualResourcesLockingMachinesBy(step.get(), PRT::TERMINATE, true);
            EXPECT_EQ(amounts(), before);
            // No lock is left held: another thread takes them all.
            another_thread_takes_them_all();
        }
    }
}

TEST_F(TrackerTest, ANewSpaceStartsWithTheAmountsOfTheSpaceBeforeIt) {
    // V1 holds the step; V2 is then made from V1: the machines' counters,
    // their run classes' initiators and their resources, the records and
    // the cluster's consumables all carry V1's amounts.
    negotiator->machine_table.insert(m(0));
    negotiator->machine_table.insert(m(1));
    three_spaces(1);
    virtual_spaces()->last_index = 1;
    PRT::decreaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
    ASSERT_EQ(m(0)->get_runclass(cls)->initiators_in_use.getVirtual(1), 3);
    ASSERT_EQ(m(0)->get_runclass(cls)->initiators_in_use.getVirtual(2), 0);
    PRT::initializeVirtualResourcesFromVirtualSpace(2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(m(i)->get_runclass(cls)->initiators_in_use.getVirtual(2),
                  m(i)->get_runclass(cls)->initiators_in_use.getVirtual(1));
        EXPECT_EQ(m(i)->tasks_running.getVirtual(2), m(i)->tasks_running.getVirtual(1));
        EXPECT_EQ(m(i)->resources.getResource("memory", 0)->current().getVirtual(2),
                  m(i)->resources.getResource("memory", 0)->current().getVirtual(1));
    }
    EXPECT_EQ(m(1)->get_runclass(cls)->initiators_in_use.getVirtual(2), 2);
    EXPECT_EQ(cls->steps_running.getVirtual(2), 1);
    // V0 takes the real amounts again.
    PRT::initializeVirtualResourcesFromVirtualSpace(0);
    EXPECT_EQ(m(0)->get_runclass(cls)->initiators_in_use.getVirtual(0), 0);
    negotiator->machine_table.clear();
}

// The dispatching cycle makes a new space while it holds the step it
// decides (the control, then the step promotable): the classes' amounts
// are reset without the class tree, whose lock sits above the step, and a
// class made after the first is reset as well.
TEST_F(TrackerTest, ANewSpaceUnderTheCyclesStepResetsEveryClassWithoutTheClassTree) {
    negotiator->machine_table.insert(m(0));
    three_spaces(1);
    virtual_spaces()->last_index = 1;
    PRT::decreaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
    ClassRec *later = negotiator->classpath.do_get("later");
    later->cur_total_tasks.increaseVirtual(5, 1, 1);
    ASSERT_EQ(later->cur_total_tasks.getVirtual(2), 0);
    // The check sees the control only if it is taken with the check on.
    Thread::loseControl();
    const MzLockOrderMode saved = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    Thread::gainControl();
    step->stepLock().pr_promote();
    PRT::initializeVirtualResourcesFromVirtualSpace(2);
    step->stepLock().v();
    MzLockOrder::set_mode(saved);
    EXPECT_EQ(cls->steps_running.getVirtual(2), 1);
    EXPECT_EQ(later->cur_total_tasks.getVirtual(2), 5);
    negotiator->machine_table.clear();
}

TEST_F(TrackerTest, AnEmptyRangeDoesNothing) {
    three_spaces(2);
    virtual_spaces()->last_index = 1;
    PRT::decreaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
    for (int k = 0; k < 3; k++) EXPECT_EQ(m(0)->tasks_running.getVirtual(k), 0);
}

TEST_F(TrackerTest, LockingTakesEachMachineOnce) {
    // Without a table a machine of two nodes is locked and released once:
    // a second write lock on it would never be granted.
    PRT::lockMachinesOf(step.get(), nullptr, false);
    PRT::unlockMachinesOf(step.get());
    // Two steps sharing m1 through one table lock it once.
    auto other = make_step();
    other->_node_usages = {{{m(0), 1}}, {}};
    PRT::MachineTable table;
    PRT::lockMachinesOf(step.get(), &table, false);
    PRT::lockMachinesOf(other.get(), &table, false);
    EXPECT_EQ(table.size(), 2u);
    PRT::unlockMachinesOf(table);
    // Everything is free again: another thread can take every lock.
    another_thread_takes_them_all();
    // The set form without a table takes nothing.
    PRT::lockMachinesOf(step.get(), nullptr, true);
    PRT::markMachinesOf(step.get());
    EXPECT_EQ(m(0)->preempt_mark, 1);
    PRT::markMachinesOf(other.get());
    PRT::unmarkMachinesOf(step.get());
    EXPECT_EQ(m(0)->preempt_mark, 0);
    EXPECT_EQ(m(1)->preempt_mark, 0);
}

TEST_F(TrackerTest, BoundCpusAreBookedWhereTheStartdHasReported) {
    // m0 has reported: 8 CPUs, MCMs 0-3 and 4-7, cores of two CPUs.
    auto bits = [](std::initializer_list<int> l) {
        BitArray b(8);
        for (int i : l) b.set(i);
        return b;
    };
    m(0)->setProcessorLayout(8, {bits({0, 1, 2, 3}), bits({4, 5, 6, 7})},
                             {bits({0, 1}), bits({2, 3}), bits({4, 5}), bits({6, 7})});
    m(1)->setProcessorLayout(8, {}, {});
    m(0)->state_flags |= cmMachine::FIRST_STARTD_UPDATE;
    step->pcore_req.kind = PCoreReq::CORE;
    step->pcore_req.count = 1;
    auto bind = [&](NodeMachineUsage &u, BitArray b) {
        CpuUsage *c = new CpuUsage(b);
        c->get_ref("the entry");
        u.cpu_usages.push_back(c);
    };
    bind(step->_node_usages[0][0], bits({0, 1}));
    bind(step->_node_usages[1][0], bits({4}));
    bind(step->_node_usages[0][1], bits({2}));
    auto *cpu0 = dynamic_cast<cmCpuManager *>(m(0)->cpuManager());
    auto *mcm0 = dynamic_cast<cmMcmManager *>(m(0)->mcmManager());
    auto *cores0 = dynamic_cast<cmPCoreManager *>(m(0)->pcoreManager());
    auto *cpu1 = dynamic_cast<cmCpuManager *>(m(1)->cpuManager());
    auto text = [](const BitArray &b) {
        string s;
        b.output_vector(s);
        return std::string(s.data());
    };
    auto tasks = [&](int mcm) { return dynamic_cast<cmMcm *>(mcm0->getMCM(mcm))->tasks.getReal(); };

    three_spaces(1);
    PRT::decreaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
    EXPECT_EQ(text(cpu0->usedCpusBArray().slot(0)), "") << "V0 lies before the range";
    EXPECT_EQ(text(cpu0->usedCpusBArray().slot(2)), "0 1 4");
    PRT::increaseVirtualResourcesBy(step.get(), PRT::TERMINATE, false);
    EXPECT_EQ(text(cpu0->usedCpusBArray().slot(2)), "");

    PRT::decreaseRealResourcesBy(step.get(), PRT::TERMINATE);
    EXPECT_EQ(text(cpu0->usedCpusBArray().real()), "0 1 4");
    EXPECT_EQ(text(cpu0->usedCpusBArray().slot(1)), "0 1 4");
    EXPECT_EQ(tasks(0), 1);
    EXPECT_EQ(tasks(1), 1);
    EXPECT_EQ(dynamic_cast<cmPCore *>(cores0->cores()[0])->affinity_tasks.getReal(), 1);
    EXPECT_EQ(text(cpu1->usedCpusBArray().real()), "") << "m1 waits for its startd";
    EXPECT_EQ(m(1)->unaccounted_recovery_steps_list.count(), 1);

    // Giving them back restores the sets and counts and records the last
    // released CPU; m1's usage is booked when its startd reports.
    m(0)->bookCpuUsagesOf(step.get(), false);
    EXPECT_EQ(text(cpu0->usedCpusBArray().real()), "");
    EXPECT_EQ(text(cpu0->usedCpusBArray().slot(2)), "");
    EXPECT_EQ(tasks(0), 0);
    EXPECT_EQ(cpu0->lastReleasedCpu(), 4);
    m(1)->bookCpuUsagesOf(step.get(), true);
    EXPECT_EQ(text(cpu1->usedCpusBArray().real()), "2");
    for (auto &node : step->_node_usages)
        for (NodeMachineUsage &u : node) u.unassignAffinityUsages();
}

// The main cluster of a scale-across set, its settings read as the
// negotiator reads them at start-up (no cluster set by the test).
class MainClusterTrackerTest : public TrackerTest {
  public:
    void SetUp() override {
        TrackerTest::SetUp();
        PRT::cluster = nullptr;
        char tmpl[] = "/tmp/prtmainXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        std::ofstream(dir + "/Miroz_config")
            << "ADMIN_FILE = " << dir << "/admin\nLOGDIR = " << dir << "\nMIROZ_BASE = " << dir
            << "\nSCALE_ACROSS_TIMEOUT = 20\n";
        // Without its key material for the links between clusters the
        // negotiator turns multicluster processing off.
        MzError *err = nullptr;
        ASSERT_EQ(0, mz_cluster_auth_in(dir + "/security", "east", &err));
        delete err;
        std::ofstream(dir + "/admin")
            << "east: type = cluster\n\tlocal = true\n\tmain_scale_across_cluster = true\n"
               "west: type = cluster\n\tallow_scale_across_jobs = true\n";
        setenv("MIROZ_CONFIG", (dir + "/Miroz_config").c_str(), 1);
        negotiator->init_params();
    }
    void TearDown() override {
        // The machines the configuration entered leave the machine table,
        // which outlives the negotiator.
        StanzaSet set = negotiator->cm_config->select_tree(STANZA_MACHINE);
        for (int i = 0; i < set.count(); i++) {
            if (set[i] == nullptr || set[i]->is_default()) continue;
            if (Machine *m = Machine::find_machine(set[i]->name().data())) {
                Machine::remove_machine(m);
                m->rel_ref("test");
            }
        }
        TrackerTest::TearDown();
        unsetenv("MIROZ_CONFIG");
        std::system(("rm -rf " + dir).c_str());
    }
    std::string dir;
};

TEST_F(MainClusterTrackerTest,
       AStepAcrossClustersIsChargedByItsTotalAndTheMainsOwnStepsWhereTheyRun) {
    MzCluster *here = negotiator->scheduler->resource_cluster;
    ASSERT_NE(nullptr, here) << "the configuration's cluster is the one in use";
    EXPECT_TRUE(here->isScaleAcrossMain());
    // A step across clusters whose main node is m0 (and, as the fixture's
    // nodes are, m1): 6 tasks run on the locals.
    auto across = make_step();
    across->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
    across->initializeScaleAcrossStepData();
    across->getScaleAcross()._total_tasks = 6;
    const int inits = cls->num_init_avail.getReal();
    PRT::decreaseRealResourcesBy(across.get(), PRT::TERMINATE);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m(i)->steps_running.getReal(), 0) << "the main node runs nothing of it";
        EXPECT_EQ(m(i)->tasks_running.getReal(), 0);
        EXPECT_EQ(m(i)->get_runclass(cls)->initiators_in_use.getReal(), 0);
        EXPECT_EQ(m(i)->resources.getResource("memory", 0)->available(0), 1000u);
        EXPECT_EQ(m(i)->unaccounted_recovery_steps_list.count(), 0);
    }
    EXPECT_EQ(user->steps_running.getReal(), 1);
    EXPECT_EQ(user->cur_total_tasks.getReal(), 6) << "the total over every cluster";
    EXPECT_EQ(cls->cur_total_tasks.getReal(), 6);
    EXPECT_EQ(cls->num_init_avail.getReal(), inits - 6);
    // A step of the main cluster's own is charged on its machines.
    PRT::decreaseRealResourcesBy(step.get(), PRT::TERMINATE);
    EXPECT_EQ(m(0)->steps_running.getReal(), 2);
    EXPECT_EQ(m(0)->tasks_running.getReal(), 3);
    EXPECT_EQ(m(1)->tasks_running.getReal(), 2);
    EXPECT_EQ(m(0)->resources.getResource("memory", 0)->available(0), 970u);
    EXPECT_EQ(user->cur_total_tasks.getReal(), 11);
    // A new reading's cluster is taken; the one found before stays whole.
    negotiator->init_params();
    MzCluster *now = negotiator->scheduler->resource_cluster;
    ASSERT_NE(nullptr, now);
    EXPECT_NE(here, now);
    EXPECT_TRUE(now->isScaleAcrossMain());
    EXPECT_TRUE(here->isScaleAcrossMain());
}

}  // namespace
