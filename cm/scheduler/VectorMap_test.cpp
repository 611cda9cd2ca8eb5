// The vector map on hand-built machines: incremental rebuilds, machine
// groups, task geometry's single vector and a step larger than the cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "cm/backfill/Hard.h"
#include "cm/state/cmMachineGroup.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/StepScheduleResult.h"
#include "testing/LogCapture.h"
#include "testing/SchedulingFixture.h"

namespace {

// A scheduler whose machine groups are given by the test.
class GroupedScheduler : public Hard {
  public:
    // Lists the other members of each group that holds m, leaving out m itself and the members in
    // pending. A machine in no group gets an empty list, so a test that leaves groups empty has
    // nothing handed from one machine to another.
    std::vector<cmMachine *> broadcast_members(cmMachine *m) override {
        std::vector<cmMachine *> out;
        for (auto &g : groups)
            if (std::find(g.begin(), g.end(), m) != g.end())
                for (cmMachine *x : g)
                    if (x != m && !pending.count(x)) out.push_back(x);
        return out;
    }
    std::vector<std::vector<cmMachine *>> groups;
    std::set<cmMachine *> pending;
};

// Gives each test a scheduler and one loose step; a test adds its machines, adjusts the step's
// first node and then calls create_vector_map. The results are read straight from the step: one
// bit vector per entry of _node_machines, a code per machine index in _node_map, the count
// _machine_usable and the message text.
class VectorMapTest : public SchedulingFixture {
  protected:
    // A pass runs in the dispatching cycle, with the control.
    bool runs_with_control() const override { return true; }

    void SetUp() override {
        SchedulingFixture::SetUp();
        step = loose_step();
        // One initiator and one instance are the smallest demand, so a machine of the class with a
        // free initiator fits unless a test asks for more.
        first_node(step)->initiator_count = 1;
        first_node(step)->min_instances = 1;
    }
    // Returns a copy, so a text saved from one call can still be compared after a later call has
    // written the message again.
    std::string reasons() { return step->_query_message.data(); }
    // The vector v as text, for comparing a whole vector between two calls. It needs a mapped
    // step, since the entry is dereferenced unchecked.
    std::string bits(int v = 0) {
        string out;
        step->_node_machines[v]->output_vector(out);
        return out.data();
    }
    GroupedScheduler scheduler;
    cmStep *step = nullptr;
};

// Each machine is built to fail for one reason. In machine order, sched1 and vo lack the class, v1
// has one initiator where two are needed, vm lacks memory and vi takes no batch work. That leaves
// va and vc with three initiators each, the "6 tasks total". vo has no line of its own because
// sched1 already gave that reason, but it is in the count of 2.
TEST_F(VectorMapTest, TheReasonsNameTheFirstMachineOfEachRefusalAndCountThem) {
    machine("vo", {"other"}, 2, false);
    machine("v1", {"batch"}, 1, false);
    cmMachine *small = machine("vm", {"batch"}, 3, false);
    cmMachine *inter = machine("vi", {"batch"}, 3, false);
    machine("va", {"batch"}, 3, false);
    machine("vc", {"batch"}, 3, false);
    // Every machine but vm gets enough memory for the requirement below, so vm alone can be
    // refused for it.
    for (cmMachine *m : machines) m->set_real_memory(m == small ? 512 : 2048);
    auto policy = std::make_unique<MzRunpolicy>("general");
    // vi has the class and three initiators, so only this mode can refuse it.
    policy->machine_mode = MzRunpolicy::MODE_INTERACTIVE;
    inter->setOwnRunpolicy(std::move(policy));
    first_node(step)->initiator_count = 2;
    first_node(step)->requirements = "(Memory >= 1024)";
    scheduler.create_vector_map(step);
    EXPECT_EQ(reasons(),
              "Minimum initiators needed: 2 per machine, 2 total.\n"
              "Machine sched1 does not support job class batch.\n"
              "Machine v1 cannot be used: not enough class initiators in job class batch.\n"
              "Machine vm cannot be used: REQUIREMENTS not met.\n"
              "Machine vi cannot run a batch job.\n"
              "2 machines do not support job class batch.\n"
              "1 machine cannot run a batch job.\n"
              "1 machine does not have enough initiators for class batch.\n"
              "1 machine cannot be used: REQUIREMENTS not met.\n"
              "2 machines can run at least 2 tasks per machine, 6 tasks total.\n");
}

TEST_F(VectorMapTest, ASecondCallOnAnUnchangedClusterEvaluatesNothing) {
    cmMachine *a = machine("va", {"batch"}, 2, false);
    machine("vb", {"other"}, 2, false);
    cmMachine *c = machine("vc", {"batch"}, 3, false);
    // The fixture's schedd machine sched1 counts too: it runs no class.
    scheduler.create_vector_map(step);
    // The four are sched1, va, vb and vc.
    EXPECT_EQ(scheduler.map_evaluations, 4);
    const std::string first = reasons(), vector = bits();
    EXPECT_TRUE(step->_node_machines[0]->test(a->machine_index));
    EXPECT_FALSE(step->_node_machines[0]->test(a->machine_index + 1));
    EXPECT_TRUE(step->_node_machines[0]->test(c->machine_index));
    EXPECT_EQ(step->_machine_usable, 2);
    EXPECT_NE(first.find("Minimum initiators needed: 1 per machine, 1 total.\n"),
              std::string::npos);
    EXPECT_NE(first.find("Machine sched1 does not support job class batch.\n"), std::string::npos);
    EXPECT_EQ(first.find("Machine vb does not"), std::string::npos) << "the first of a code only";
    EXPECT_NE(first.find("2 machines do not support job class batch.\n"), std::string::npos);
    // Five tasks are the two initiators of va plus the three of vc, at one initiator per task.
    EXPECT_NE(first.find("2 machines can run at least 1 tasks per machine, 5 tasks total.\n"),
              std::string::npos)
        << first;

    scheduler.create_vector_map(step);
    // Nothing is evaluated, yet the message and the vector must come out the same as after the
    // full pass.
    EXPECT_EQ(scheduler.map_evaluations, 0);
    EXPECT_EQ(reasons(), first);
    EXPECT_EQ(bits(), vector);

    // A changed machine is evaluated again, its old bit cleared first.
    a->runclasses.do_find("batch")->initiators = 0;
    // The initiators were changed directly on the machine's class entry, so the scheduler is told
    // of it here.
    scheduler.inform_changes(a);
    scheduler.create_vector_map(step);
    EXPECT_EQ(scheduler.map_evaluations, 1);
    EXPECT_FALSE(step->_node_machines[0]->test(a->machine_index));
    EXPECT_NE(reasons().find("Machine va cannot be used: not enough class initiators in job class "
                             "batch.\n"),
              std::string::npos);
}

TEST_F(VectorMapTest, TheCachedResultsFollowMachinesThatChangeBehindTheLastMachine) {
    // Forty machines: each later call rewrites the results of the changed
    // ones, which lie before machines already mapped.
    std::vector<std::string> names;
    std::vector<cmMachine *> ms;
    // All names are built before the first c_str() is taken: a growing vector moves its strings,
    // which could leave earlier pointers dangling.
    for (int i = 0; i < 40; i++) names.push_back("r" + std::to_string(i));
    for (const std::string &n : names) ms.push_back(machine(n.c_str(), {"batch"}, 2, false));
    // The result must be set up before the mapping, as current() is read right after it.
    StepScheduleResult::setupScheduleResult(step);
    scheduler.create_vector_map(step);
    StepScheduleResult *r = StepScheduleResult::current();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->machines.empty()) << "the tasks met alone make no machine entry";
    EXPECT_EQ(r->current_machine, "r39") << "the last machine that met tasks";
    // The code of a machine that fits is taken from the first map instead of being written out.
    // The test relies only on its being positive, where refused machines have negative codes.
    const int usable = step->_node_map.find(ms[0]->machine_index)->second;
    ASSERT_GT(usable, 0);
    // Checks all forty machines, not only the changed ones, so a result written to the wrong entry
    // shows up. Code and bit must agree: a refused machine has -5 and a clear bit, any other has
    // the usable code and a set bit. The ASSERT leaves only this lambda, not the test.
    auto expect_results = [&](const std::set<int> &refused, const char *when) {
        for (int i = 0; i < 40; i++) {
            auto it = step->_node_map.find(ms[i]->machine_index);
            ASSERT_TRUE(it != step->_node_map.end()) << when << ": r" << i;
            EXPECT_EQ(it->second, refused.count(i) ? -5 : usable) << when << ": r" << i;
            EXPECT_EQ(step->_node_machines[0]->test(ms[i]->machine_index), !refused.count(i))
                << when << ": r" << i;
        }
    };
    expect_results({}, "first map");

    // The changes are reported out of machine order, so the results cannot depend on the order of
    // the reports.
    for (int i : {30, 10, 20}) {
        ms[i]->runclasses.do_find("batch")->initiators = 0;
        scheduler.inform_changes(ms[i]);
    }
    scheduler.create_vector_map(step);
    EXPECT_EQ(scheduler.map_evaluations, 3);
    expect_results({10, 20, 30}, "three changed");
    // 37 is the forty machines less the three without initiators; sched1 was never among the
    // usable ones.
    EXPECT_EQ(step->_machine_usable, 37);

    ms[20]->runclasses.do_find("batch")->initiators = 2;
    scheduler.inform_changes(ms[20]);
    // Machines changed within the map's second are evaluated again until
    // the clock passes it: r10 and r30 may be too.
    scheduler.create_vector_map(step);
    EXPECT_GE(scheduler.map_evaluations, 1);
    EXPECT_LE(scheduler.map_evaluations, 3);
    expect_results({10, 30}, "one changed back");
    scheduler.create_vector_map(step);
    expect_results({10, 30}, "again");
    // The result is reached through static calls and so does not belong to this test's objects; it
    // is reset before the test ends.
    StepScheduleResult::setupScheduleResult(nullptr);
}

// The three machines differ only in Flavour. The evaluation of g1 serves the whole group, but the
// requirements are still tested for each member, so g3 is refused although g1 fits.
TEST_F(VectorMapTest, AGroupIsEvaluatedOnceAndEachMemberTestsItsRequirements) {
    cmMachine *g1 = machine("g1", {"batch"}, 2, false);
    cmMachine *g2 = machine("g2", {"batch"}, 2, false);
    cmMachine *g3 = machine("g3", {"batch"}, 2, false);
    cmMachineGroup *group = new cmMachineGroup;
    for (cmMachine *m : {g1, g2, g3}) m->setMachineGroup(group);
    // The group is given twice: setMachineGroup marks the machines as grouped, while this
    // scheduler's broadcast_members reads only this list.
    scheduler.groups = {{g1, g2, g3}};
    g1->addAttribute("Flavour", Element::allocate_int(1));
    g2->addAttribute("Flavour", Element::allocate_int(1));
    g3->addAttribute("Flavour", Element::allocate_int(2));
    first_node(step)->requirements = "Flavour == 1";
    scheduler.create_vector_map(step);
    EXPECT_EQ(scheduler.map_evaluations, 2) << "sched1 and the group's first machine";
    EXPECT_TRUE(step->_node_machines[0]->test(g1->machine_index));
    EXPECT_TRUE(step->_node_machines[0]->test(g2->machine_index));
    EXPECT_FALSE(step->_node_machines[0]->test(g3->machine_index));
    // -9 is the code for requirements not met, distinct from the -5 of a machine that is short of
    // initiators.
    EXPECT_EQ(step->_node_map[g3->machine_index], -9);
    EXPECT_NE(reasons().find("Machine g3 cannot be used: REQUIREMENTS not met.\n"),
              std::string::npos);
    EXPECT_NE(reasons().find("1 machine cannot be used: REQUIREMENTS not met.\n"),
              std::string::npos);
    for (cmMachine *m : {g1, g2, g3}) m->setMachineGroup(nullptr);
}

TEST_F(VectorMapTest, APendingMemberIsEvaluatedOnItsOwn) {
    cmMachine *g1 = machine("p1", {"batch"}, 2, false);
    cmMachine *g2 = machine("p2", {"batch"}, 2, false);
    cmMachineGroup *group = new cmMachineGroup;
    for (cmMachine *m : {g1, g2}) m->setMachineGroup(group);
    scheduler.groups = {{g1, g2}};
    scheduler.pending = {g2};
    scheduler.create_vector_map(step);
    // sched1, p1 and p2: the pending p2 is left out of p1's broadcast, so it cannot take over p1's
    // result.
    EXPECT_EQ(scheduler.map_evaluations, 3);
    for (cmMachine *m : {g1, g2}) m->setMachineGroup(nullptr);
}

// Uses a plain Hard, so the members come from the real cmMachineGroup and its pending mark, not
// from the lists of the test's scheduler.
TEST_F(VectorMapTest, AMachineGroupHandsTheResultToItsMembersThatAreNotPending) {
    Hard plain;
    cmMachine *a = machine("r1", {"batch"}, 2, false);
    cmMachine *b = machine("r2", {"batch"}, 2, false);
    cmMachine *c = machine("r3", {"batch"}, 2, false);
    cmMachineGroup *g = new cmMachineGroup;
    // The test holds its own reference until the members have been removed again.
    g->get_ref("test");
    for (cmMachine *m : {a, b, c}) g->addMachine(m);
    g->setPending(c);
    EXPECT_EQ(plain.broadcast_members(a), std::vector<cmMachine *>{b});
    plain.create_vector_map(step);
    EXPECT_EQ(plain.map_evaluations, 3) << "sched1, r1 for r2 too, and the pending r3";
    // Whether handed over (r2) or evaluated separately (r3), the result is the same set bit.
    for (cmMachine *m : {a, b, c}) EXPECT_TRUE(step->_node_machines[0]->test(m->machine_index));
    for (cmMachine *m : {a, b, c}) g->delMachine(m);
    g->rel_ref("test");
}

// The class is tested before the requirements, so sched1 is refused for its class and only u1 and
// u2 count as undetermined.
TEST_F(VectorMapTest, RequirementsThatCannotBeDeterminedForceAFullEvaluationNextTime) {
    machine("u1", {"batch"}, 2, false);
    machine("u2", {"batch"}, 2, false);
    first_node(step)->requirements = "T) || (T";
    scheduler.create_vector_map(step);
    // A map time of 0 marks the map as not reusable. The second call therefore evaluates all three
    // machines again though none changed, where an ordinary map would give 0 evaluations.
    EXPECT_EQ(step->_map_time, 0);
    EXPECT_NE(reasons().find("2 machines cannot be used: REQUIREMENTS cannot be evaluated.\n"),
              std::string::npos);
    EXPECT_NE(reasons().find("No machine can be used to run this job step.\n"), std::string::npos);
    scheduler.create_vector_map(step);
    EXPECT_EQ(scheduler.map_evaluations, 3);
}

// The geometry places three tasks on one node and one on the other. t1 with its single initiator
// can take only the second node (entry 1), while t2 with four could take either and gets entry 0,
// the first in _node_order that fits.
TEST_F(VectorMapTest, TaskGeometryHasOneVectorAndTheFirstSequenceEntryThatFits) {
    cmMachine *small = machine("t1", {"batch"}, 1, false);
    cmMachine *big = machine("t2", {"batch"}, 4, false);
    Node *second = new Node;
    second->initiator_count = 1;
    second->min_instances = 1;
    step->addNode(second);
    first_node(step)->initiator_count = 3;
    step->task_geometry = "{(0,1,2) (3)}";
    step->_node_order.clear();
    step->_node_order.insert(0);
    step->_node_order.insert(1);
    // Emptied so that the size checked below is what the mapping makes: one vector for both nodes.
    step->_node_machines.resize(0);
    configure("",
              "default: type = user\ndefault: type = group\ndefault: type = class\n"
              "batch: type = class\n");
    scheduler.create_vector_map(step);
    ASSERT_EQ(step->_node_machines.size(), 1);
    EXPECT_TRUE(step->_node_machines[0]->test(small->machine_index));
    EXPECT_TRUE(step->_node_machines[0]->test(big->machine_index));
    EXPECT_EQ(step->_node_qualified[big->machine_index], 0) << "the 3-task node fits first";
    EXPECT_EQ(step->_node_qualified[small->machine_index], 1);
}

// Only the first step is passed to the mapping, yet both must end up with vectors, a usable count
// and a map time.
TEST_F(VectorMapTest, ACoscheduledStepIsMappedWithTheOtherCoscheduledStepsOfItsJob) {
    machine("c1", {"batch"}, 2, false);
    cmJob *job = routed_job(
        "ann", {StepSpec{"batch", "physics", Step::IDLE}, StepSpec{"batch", "physics", Step::IDLE}},
        ++job_numbers);
    std::vector<cmStep *> steps = steps_of(job);
    for (cmStep *s : steps) {
        // Both steps carry the flag before the mapping starts, as it is what joins the second step
        // to the first.
        s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
        first_node(s)->initiator_count = 1;
        ASSERT_EQ(s->initialize(), 1);
    }
    steps[0]->contextReadLock(nullptr);
    scheduler.create_vector_map(steps[0]);
    steps[0]->contextUnLock(nullptr);
    for (cmStep *s : steps) {
        ASSERT_GT(s->_node_machines.size(), 0);
        ASSERT_NE(s->_node_machines[0], nullptr);
        // Only c1 counts for each step, since sched1 runs no class.
        EXPECT_EQ(s->_machine_usable, 1);
        EXPECT_GT(s->_map_time, 0);
    }
}

// Three initiators exceed both the user's max_total_tasks of 2 and the two initiators of l1.
TEST_F(VectorMapTest, AStepLargerThanTheClusterGetsEmptyVectorsAndAMessage) {
    machine("l1", {"batch"}, 2, false);
    configure("",
              "default: type = user\nsmall: type = user\n  max_total_tasks = 2\n"
              "default: type = group\ndefault: type = class\nbatch: type = class\n");
    cmStep *big = loose_step("batch", "small");
    first_node(big)->initiator_count = 3;
    scheduler.create_vector_map(big);
    // The vector must exist with no bit set; a missing one would be a null dereference here.
    EXPECT_EQ(big->_node_machines[0]->ones(), 0);
    string msgs;
    // This message is read through getMessages, not from the _query_message that reasons()
    // returns.
    big->getMessages(msgs);
    EXPECT_NE(std::string(msgs.data())
                  .find("The total resources in the cluster is not enough to run this step.\n"),
              std::string::npos);
}

}  // namespace
