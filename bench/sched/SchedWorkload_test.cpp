// The scheduling workload generator: the step shapes of a seed (kinds, node
// counts, expression mix, the fraction that can fit), and a small workload
// taken in by a negotiator: every step queued as it was shaped, the machines
// on the server path as their startd updates leave them, grouped as asked,
// and a full cluster's running steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "bench/sched/SchedWorkload.h"
#include "cm/state/ClassRec.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "coremz/runtime/ControlHold.h"

namespace {

using sched_workload::Plan;
using sched_workload::StepShape;

// Takes a plain function pointer, so a lambda passed here must not capture. The cast to int lets
// the counts be added and compared with signed expectations.
int count_if(const std::vector<StepShape> &v, bool (*pred)(const StepShape &)) {
    return static_cast<int>(std::count_if(v.begin(), v.end(), pred));
}

TEST(SchedWorkloadShapes, KindsNodesLimitsAndExpressionsFollowTheMix) {
    Plan plan;
    plan.machines = 50;
    plan.steps = 4000;
    // Both passes shape the same plan, so the checks on kinds, nodes and limits must hold whether
    // or not expressions are mixed in.
    for (bool expressions : {false, true}) {
        plan.expressions = expressions;
        const std::vector<StepShape> v = sched_workload::make_shapes(plan);
        ASSERT_EQ(v.size(), 4000u);
        int kinds[sched_workload::KINDS] = {};
        std::set<int> users;
        for (const StepShape &s : v) {
            users.insert(s.user);
            // These two are ASSERTs because the kind indexes the kinds array below; a value out of
            // range must end the test before it writes past the array.
            ASSERT_GE(s.kind, 0);
            ASSERT_LT(s.kind, sched_workload::KINDS);
            kinds[s.kind]++;
            EXPECT_GE(s.wall_clock, 600);
            EXPECT_LE(s.wall_clock, 43200);
            EXPECT_GE(s.nodes, 1);
            EXPECT_LE(s.nodes, 8);
            switch (s.kind) {
                case sched_workload::SERIAL:
                    EXPECT_EQ(s.nodes, 1);
                    EXPECT_EQ(s.total_tasks, 0);
                    break;
                case sched_workload::BY_NODES:
                    EXPECT_GE(s.nodes, 2);
                    EXPECT_GE(s.tasks_per_node, 1);
                    EXPECT_LE(s.tasks_per_node, plan.slots);
                    break;
                case sched_workload::BLOCKING:
                    // An ASSERT, since the next check divides by the blocking factor and a zero
                    // would crash the test instead of failing it.
                    ASSERT_GE(s.blocking, 1);
                    EXPECT_EQ(s.total_tasks % s.blocking, 0);
                    EXPECT_LE(s.blocking, plan.slots);
                    break;
                case sched_workload::TASK_GEOMETRY: {
                    // "{(0,1) (2)}": one group per node, the tasks numbered
                    // from 0 without a gap.
                    EXPECT_EQ(
                        static_cast<int>(std::count(s.geometry.begin(), s.geometry.end(), '(')),
                        s.nodes);
                    // With 3 tasks the highest number is 2, so the text must end in "2)}", and
                    // "3)" must not occur anywhere.
                    const std::string last = std::to_string(s.total_tasks - 1);
                    EXPECT_NE(s.geometry.find(last + ")}"), std::string::npos) << s.geometry;
                    EXPECT_EQ(s.geometry.find(std::to_string(s.total_tasks) + ")"),
                              std::string::npos);
                    break;
                }
            }
        }
        // The set is ordered, so 20 distinct ids with 0 as the smallest and 19 as the largest mean
        // that every user from 0 to 19 owns at least one step.
        EXPECT_EQ(users.size(), 20u);
        EXPECT_EQ(*users.begin(), 0);
        EXPECT_EQ(*users.rbegin(), 19);
        // 55 / 25 / 10 / 10 %, within 3 points at 4000 steps.
        const int want[] = {2200, 1000, 400, 400};
        for (int k = 0; k < sched_workload::KINDS; k++)
            EXPECT_NEAR(kinds[k], want[k], 120) << sched_workload::kind_name(k);
        const int req = count_if(v, [](const StepShape &s) { return !s.requirements.empty(); });
        const int pref = count_if(v, [](const StepShape &s) { return !s.preferences.empty(); });
        const int unfit = count_if(v, [](const StepShape &s) { return !s.fits; });
        const int cpus = count_if(v, [](const StepShape &s) { return s.cpus_per_task > 0; });
        // The share of steps asking for cpus is 30 % of 4000 and is checked in both passes, as it
        // does not depend on the expressions switch.
        EXPECT_NEAR(cpus, 1200, 120);
        if (!expressions) {
            // Counts cannot be negative, so a zero sum means that each of the three is zero:
            // without expressions every step is also marked as fitting.
            EXPECT_EQ(req + pref + unfit, 0);
        } else {
            // Half the steps carry requirements, 33 % preferences, and 5 % are shaped so that they
            // cannot fit.
            EXPECT_NEAR(req, 2000, 150);
            EXPECT_NEAR(pref, 1320, 150);
            EXPECT_NEAR(unfit, 200, 60);
        }
    }
}

TEST(SchedWorkloadShapes, ASeedAlwaysGivesTheSameWorkloadAndAnotherSeedAnother) {
    Plan plan;
    plan.steps = 500;
    plan.expressions = true;
    // Flattens the shapes into one string so that a single comparison covers order and content.
    // The separators keep neighbouring numbers apart: 1 and 12 would otherwise read like 11 and 2.
    // A field takes part in the comparison only if it is appended here.
    auto text = [](const std::vector<StepShape> &v) {
        std::string t;
        for (const StepShape &s : v)
            t += std::to_string(s.kind) + "/" + std::to_string(s.nodes) + "/" +
                 std::to_string(s.tasks_per_node) + "/" + std::to_string(s.total_tasks) + "/" +
                 s.geometry + "/" + std::to_string(s.wall_clock) + "/" + s.requirements + "/" +
                 s.preferences + ";";
        return t;
    };
    const std::string a = text(sched_workload::make_shapes(plan));
    EXPECT_EQ(a, text(sched_workload::make_shapes(plan)));
    // The inequality below relies on the plan's default seed being something other than 2.
    plan.seed = 2;
    EXPECT_NE(a, text(sched_workload::make_shapes(plan)));
}

// Overriding TestBody makes the fixture a concrete class; each TEST_F then supplies its own body.
// The tests share the pattern of filling a Plan, calling build() and reading the resulting
// negotiator, steps and machines.
class SchedWorkloadTest : public SchedWorkload {
  protected:
    void TestBody() override {}
    static Node *node_of(cmStep *s) {
        // Starting from a null cursor asks the list for its first node, so callers look at one
        // node per step and must check for null.
        UiLink<Node> *cur = nullptr;
        return s->nodes._list.next(cur);
    }
};

TEST_F(SchedWorkloadTest, TheStepsArriveThroughTheIntakeAsShaped) {
    Plan plan;
    plan.machines = 12;
    plan.steps = 300;
    plan.group_size = 4;
    plan.expressions = true;
    // Backfill takes in every kind of shape, which the count of 300 queued steps depends on; the
    // default scheduler refuses some of them, as the next test shows.
    plan.scheduler = Scheduler::BACKFILL;
    build(plan);
    ASSERT_EQ(taken.size(), 300u);
    EXPECT_EQ(queued.size(), 300u);
    EXPECT_EQ(negotiator->global_steppath.count(), 300);
    EXPECT_EQ(negotiator->do_get_class("batch")->waiting_queue.count(), 300);
    for (size_t i = 0; i < taken.size(); i++) {
        cmStep *s = taken[i];
        // Steps and shapes run in parallel: taken[i] was made from shapes[i], so the order of
        // taken matters.
        const StepShape &want = shapes[i];
        ASSERT_EQ(s->state_code, Step::IDLE);
        EXPECT_EQ(s->stepVars().wall_clock_limit._hard, want.wall_clock);
        Node *n = node_of(s);
        ASSERT_NE(n, nullptr);
        // A shape asks for an exact node count, so the minimum and the maximum are the same
        // number.
        EXPECT_EQ(n->min_instances, want.nodes);
        EXPECT_EQ(n->max_instances, want.nodes);
        EXPECT_EQ(std::string(n->requirements.data()), want.requirements);
        EXPECT_EQ(std::string(n->preferences.data()), want.preferences);
        // Only the serial kind gives job type 0; the other three kinds all give 1.
        EXPECT_EQ(s->job_type, want.kind == sched_workload::SERIAL ? 0 : 1);
        EXPECT_EQ(std::string(s->task_geometry.data()), want.geometry);
        if (want.kind == sched_workload::BLOCKING) {
            EXPECT_EQ(s->stepVars().blocking_factor, want.blocking);
        }
        // A serial shape leaves its total at 0, so there is nothing to compare for it.
        if (want.total_tasks > 0) {
            // The negotiator keeps a step's total task count on the step;
            // only a scale-across step has scale-across data.
            EXPECT_EQ(s->sa_total_tasks, want.total_tasks);
            EXPECT_EQ(s->_scale_across_step_data, nullptr);
        }
    }
    // The machines: on the server path with the stanza's initiators.
    EXPECT_EQ(negotiator->serverpath.count(), 12);
    for (cmMachine *m : machines) {
        EXPECT_NE(m->state_flags & cmMachine::ON_SERVERPATH, 0) << m->name().data();
        RunClassRec *rc = m->runclasses.do_find("batch");
        ASSERT_NE(rc, nullptr) << m->name().data();
        EXPECT_EQ(rc->initiators, plan.slots);
        EXPECT_EQ(m->max_starters, plan.slots);
        EXPECT_EQ(m->cpus, plan.cpus);
        EXPECT_FALSE(m->getSTARTExpr().empty());
    }
}

TEST_F(SchedWorkloadTest, TheDefaultSchedulerStartsWhatFitsAndNeverWhatCannot) {
    Plan plan;
    plan.machines = 12;
    plan.steps = 300;
    plan.expressions = true;
    build(plan);
    // It refuses at intake what it cannot place: blocking, task geometry
    // and several tasks per node; the rest is queued.
    size_t refused = 0;
    for (size_t i = 0; i < taken.size(); i++) {
        const StepShape &w = shapes[i];
        // A step over 4 nodes with 1 task on each is queued; the same step with 2 tasks per node
        // ends up as NOTRUN.
        const bool can = w.kind == sched_workload::SERIAL ||
                         (w.kind == sched_workload::BY_NODES && w.tasks_per_node == 1);
        EXPECT_EQ(taken[i]->state_code, can ? Step::IDLE : Step::NOTRUN) << i;
        if (!can) refused++;
    }
    // Refused steps stay in taken but are absent from queued, so the two groups together must
    // account for every step.
    EXPECT_EQ(queued.size() + refused, taken.size());
    {
        sched_workload::QuietLog quiet(0);
        // With the process-wide control, as the dispatching thread runs it.
        ControlHold control;
        negotiator->scheduler->do_dispatching();
    }
    int started = 0;
    for (size_t i = 0; i < taken.size(); i++) {
        // Any state other than waiting or refused counts as started.
        if (taken[i]->state_code == Step::IDLE || taken[i]->state_code == Step::NOTRUN) continue;
        started++;
        EXPECT_TRUE(shapes[i].fits) << "a step asking for more memory than any machine started";
    }
    EXPECT_GT(started, 0);
    // The local variable hides the fixture's method of the same name, hence the explicit this.
    EXPECT_EQ(started, this->started());
    // A started step needs at least one slot, so the number of slots in the cluster is the
    // ceiling.
    EXPECT_LE(started, plan.machines * plan.slots);
}

TEST_F(SchedWorkloadTest, MachinesGroupAsTheyAreShaped) {
    for (int group_size : {4, 0}) {
        Plan plan;
        plan.machines = 12;
        plan.steps = 10;
        plan.group_size = group_size;
        plan.scheduler = Scheduler::BACKFILL;
        build(plan);
        std::set<cmMachineGroup *> groups;
        for (cmMachine *m : machines) groups.insert(m->machine_group);
        // A machine without a group would put a null into the set and be counted as a group, so
        // this is ruled out before the size is compared.
        EXPECT_EQ(groups.count(nullptr), 0u);
        // Twelve machines in fours make 3 groups; with size 0 each machine has a group of its own,
        // which makes 12.
        EXPECT_EQ(groups.size(), group_size ? 3u : 12u) << "group size " << group_size;
        // Each pass needs a fresh negotiator before it builds again. The closing SetUp also leaves
        // something for the framework's own TearDown after the last pass.
        TearDown();
        SetUp();
    }
}

TEST_F(SchedWorkloadTest, AFullClusterRunsAStepOnEverySlotWithSpreadEndTimes) {
    Plan plan;
    plan.machines = 6;
    plan.steps = 20;
    plan.full = true;
    plan.scheduler = Scheduler::BACKFILL;
    plan.max_top_dogs = 1;
    build(plan);
    // The steps that fill the cluster are kept in running, apart from the 20 of the plan: 24 on 6
    // machines is four on each.
    ASSERT_EQ(running.size(), 24u);
    EXPECT_EQ(taken.size(), 20u);
    std::set<int> ends;
    // Read after the build, so every end time has to lie ahead of this moment, at most a day away
    // with five seconds of slack.
    const long now = time(nullptr);
    for (cmStep *s : running) {
        EXPECT_EQ(s->state_code, Step::RUNNING);
        EXPECT_GT(s->_expected_end_time, now);
        EXPECT_LE(s->_expected_end_time, now + 86400 + 5);
        ends.insert(s->_expected_end_time);
    }
    // End times may coincide by chance, so up to six repeats among the 24 are tolerated.
    EXPECT_GE(ends.size(), 18u) << "end times are spread";
    for (cmMachine *m : machines) {
        RunClassRec *rc = m->runclasses.do_find("batch");
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->initiators_in_use.getReal(), plan.slots) << m->name().data();
    }
    EXPECT_EQ(negotiator->max_top_dogs, 1);
}

// A later backfill cycle over the same queue: with nothing ended it starts
// nothing more; once some started steps have completed, their initiators
// start other steps and every step still waiting is decided again.
TEST_F(SchedWorkloadTest, ALaterCycleStartsOnWhatEndedStepsGaveBackAndDecidesTheRestAgain) {
    Plan plan;
    plan.machines = 8;
    plan.group_size = 4;
    plan.steps = 200;
    plan.expressions = true;
    plan.scheduler = Scheduler::BACKFILL;
    plan.max_top_dogs = 0;
    build(plan);
    auto cycle = [&] {
        sched_workload::QuietLog quiet(0);
        // With the process-wide control, as the dispatching thread runs it.
        ControlHold control;
        negotiator->scheduler->do_dispatching();
    };
    cycle();
    const int first = started();
    // More than four must start so that ending one in four frees at least two steps: five started
    // give (5 + 3) / 4 = 2.
    ASSERT_GT(first, 4);
    // Steps must still be waiting after the first cycle, or the last cycle would have nothing to
    // start or decide.
    ASSERT_LT(static_cast<size_t>(first), queued.size()) << "the queue is deeper than the cluster";
    cycle();
    EXPECT_EQ(started(), first) << "nothing ended, nothing more starts";

    // One in four of the started steps ends: the first and every fourth.
    ASSERT_EQ(end_started(4), (first + 3) / 4);
    int completed = 0;
    for (cmStep *s : queued) {
        if (s->state_code != Step::COMPLETED) continue;
        completed++;
        EXPECT_EQ(s->dispatch_time, 0) << s->id().data() << " is no longer dispatched";
    }
    // The division rounds up because the first step is included: of 10 started, numbers 0, 4 and 8
    // end, and 13 / 4 is 3.
    EXPECT_EQ(completed, (first + 3) / 4);
    // Clears the mark left by the earlier cycles, so that a nonzero value after the next cycle can
    // only come from that cycle.
    for (cmStep *s : queued)
        if (s->state_code == Step::IDLE) s->considered_at = 0;
    cycle();
    const int later = started() - first;
    EXPECT_GT(later, 0) << "the initiators given back start waiting steps";
    for (cmStep *s : queued) {
        // Steps that are running or completed by now are skipped; only those still waiting owe a
        // fresh decision.
        if (s->state_code == Step::IDLE) {
            EXPECT_NE(s->considered_at, 0) << s->id().data() << " was not decided again";
        }
    }
}

}  // namespace
