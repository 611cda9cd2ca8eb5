// Whole backfill cycles on an in-process negotiator with the real
// placement, start collection and top-dog search: a wide step that does
// not fit now becomes the top dog at the earliest end that frees enough
// machines, a short step is backfilled before it and a long one is not.
// After every cycle an invariant check recounts what the cycle left.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/TopDog.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Task.h"
#include "testing/LogCapture.h"
#include "testing/SchedulingFixture.h"
#include "util/VirtualSpaces.h"

namespace {

class BackfillCycleTest : public SchedulingFixture {
  protected:
    // The cycle's code runs on the dispatching thread, which holds the
    // process-wide control.
    bool runs_with_control() const override { return true; }

    void SetUp() override {
        SchedulingFixture::SetUp();
        hard = new Hard;
        negotiator->scheduler = hard;
        hard->resource_cluster = &cluster;
        PreemptResourcesTracker::cluster = &cluster;
        virtual_spaces()->reset(time(nullptr));
        now = time(nullptr);
        for (const char *name : {"m1", "m2", "m3", "m4"}) {
            cmMachine *m = machine(name, {"batch"}, 1);
            m->max_starters = 1;
            // As its startd's first update leaves it.
            m->state_flags |= cmMachine::FIRST_STARTD_UPDATE;
            exec.push_back(m);
        }
    }
    void TearDown() override {
        for (TopDog *td : kept_top_dogs()) delete td;
        negotiator->top_dogs.clear();
        negotiator->persistent_top_dogs.clear();
        for (cmStep *s : holding) {
            string id = s->id();
            negotiator->global_steppath.dequeue(&id);
        }
        PreemptResourcesTracker::cluster = nullptr;
        SchedulingFixture::TearDown();
        virtual_spaces()->reset(0);
    }

    std::vector<TopDog *> kept_top_dogs() {
        std::vector<TopDog *> out;
        for (int i = 0; i < negotiator->top_dogs.size(); i++)
            if (negotiator->top_dogs[i] != nullptr) out.push_back(negotiator->top_dogs[i]);
        return out;
    }

    // A task of s more that asks for n consumable CPUs.
    static void cpus(cmStep *s, int n) {
        Task *t = new Task;
        t->num_tasks = 1;
        t->resources.insert_last(new ResourceReq(string("ConsumableCpus"), n));
        first_node(s)->tasks.insert_last(t);
    }

    // A step running on m until end (the time axis adds its fudge and 5 s),
    // with a task of cpu consumable CPUs when cpu is not 0.
    cmStep *running(cmMachine *m, long end, int cpu = 0) {
        cmStep *s = loose_step("batch");
        first_node(s)->max_instances = 1;
        first_node(s)->min_instances = 1;
        first_node(s)->initiator_count = 1;
        if (cpu != 0) cpus(s, cpu);
        s->state_code = Step::RUNNING;
        s->editStepVars().wall_clock_limit._hard = 3600;
        s->_node_usages.resize(1);
        s->_node_usages[0].push_back({m, 1});
        s->_expected_end_time = static_cast<int>(end - 5);
        string id = s->id();
        EXPECT_EQ(1, negotiator->global_steppath.enqueue(s, &id));
        PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::TERMINATE);
        holding.push_back(s);
        refs[s] = refs_of(s);
        return s;
    }

    // A waiting step of width machines that runs for run seconds.
    cmStep *waiting(int width, int run) {
        cmStep *s = idle_step();
        first_node(s)->min_instances = width;
        first_node(s)->max_instances = width;
        s->editStepVars().wall_clock_limit._hard = run;
        return s;
    }

    static int refs_of(cmStep *s) {
        const int n = s->get_ref("count");
        s->rel_ref("count");
        return n - 1;
    }
    // A line of the log that begins with text.
    static bool logged(LogCapture &log, const std::string &text) {
        for (const std::string &l : log.lines())
            if (l.compare(0, text.size(), text) == 0) return true;
        return false;
    }
    static std::string messages(cmStep *s) {
        string out;
        return s->getMessages(out).data();
    }
    static bool holds(int st) {
        return st == Step::RUNNING || st == Step::PENDING || st == Step::STARTING;
    }

    // What a cycle must leave behind: V0 alone and no availability space;
    // no machine or run class charged beyond its limits, really or in V0;
    // and every machine's running tasks, really and in V0, recounted from
    // the steps that hold it.
    void check_invariants(const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(1, virtual_spaces()->count);
        EXPECT_EQ(0, virtual_spaces()->current_index);
        EXPECT_EQ(0, virtual_spaces()->last_index);
        EXPECT_EQ(nullptr, negotiator->availability_space);
        std::map<cmMachine *, int> tasks;
        std::vector<cmStep *> all = holding;
        for (cmStep *s : admitted) all.push_back(s);
        for (cmStep *s : all) {
            if (!holds(s->state_code)) continue;
            for (auto &node : s->_node_usages)
                for (auto &u : node) tasks[u.machine] += u.instances;
        }
        for (cmMachine *m : exec) {
            SCOPED_TRACE(m->name().data());
            EXPECT_LE(m->tasks_running.getReal(), m->max_starters);
            EXPECT_LE(m->tasks_running.getVirtual(0), m->max_starters);
            EXPECT_GE(m->tasks_running.getVirtual(0), 0);
            RunClassRec *rc = m->runclasses.do_find("batch");
            EXPECT_LE(rc->initiators_in_use.getReal(), rc->initiators);
            EXPECT_LE(rc->initiators_in_use.getVirtual(0), rc->initiators);
            EXPECT_EQ(tasks[m], m->tasks_running.getVirtual(0));
        }
        // The running steps are held by what held them before the cycle.
        for (cmStep *s : holding) EXPECT_EQ(refs[s], refs_of(s)) << s->id().data();
        ClassRec *batch = negotiator->do_get_class("batch");
        if (batch->max_top_dogs >= 0) {
            EXPECT_LE(batch->top_dogs, batch->max_top_dogs);
        }
    }

    Hard *hard = nullptr;
    MzCluster cluster;
    time_t now = 0;
    std::vector<cmMachine *> exec;
    std::vector<cmStep *> holding;
    std::map<cmStep *, int> refs;
};

TEST_F(BackfillCycleTest, AWideStepBecomesTheTopDogAndOnlyAStepEndingBeforeItIsBackfilled) {
    // m1..m3 busy with spread ends, m4 free.
    running(exec[0], now + 100);
    running(exec[1], now + 200);
    running(exec[2], now + 1000);
    // In queue order: the wide step, a long one, a short one.
    cmStep *wide = waiting(2, 600);
    cmStep *longer = waiting(1, 1000);
    cmStep *shorter = waiting(1, 50);
    check_invariants("before");

    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    hard->do_dispatching();
    check_invariants("after the first cycle");

    // The wide step holds m4 and m1 from m1's end on.
    std::vector<TopDog *> top = kept_top_dogs();
    ASSERT_EQ(1u, top.size()) << messages(wide);
    EXPECT_EQ(wide, top[0]->step());
    EXPECT_EQ(now + 100, top[0]->getStartTime());
    EXPECT_EQ(1, wide->top_dog_mark);
    EXPECT_NE(std::string::npos, messages(wide).find("Not enough resources to start now.\n"));
    const std::string td_text = "This step is a top-dog.\n";
    EXPECT_EQ(messages(wide).size() - td_text.size(), messages(wide).rfind(td_text))
        << messages(wide);
    EXPECT_TRUE(logged(
        log, "TD: Step " + std::string(wide->id().data()) + " is a new top dog. Start time is "));

    // The short step ends before the wide one starts: it starts now.
    EXPECT_TRUE(holds(shorter->state_code)) << messages(shorter);
    // The long one would hold m4 past the wide step's start.
    EXPECT_EQ(Step::IDLE, longer->state_code);
    const std::string text = messages(longer);
    EXPECT_NE(std::string::npos,
              text.find("Not enough resources for this step to be backfilled.\n"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 "
                        "reached.\n"))
        << text;
    EXPECT_NE(0, longer->considered_at);

    // The next cycle keeps the wide step as the top dog.
    LogCapture again(D_NEGOTIATE);
    hard->do_dispatching();
    check_invariants("after the second cycle");
    top = kept_top_dogs();
    ASSERT_EQ(1u, top.size());
    EXPECT_EQ(wide, top[0]->step());
    EXPECT_TRUE(logged(again, "TD: Step " + std::string(wide->id().data()) +
                                  " remains a top dog, no change in start time. Start time is "));
    EXPECT_EQ(Step::IDLE, longer->state_code);
}

// Consumable CPUs bound the top dog as much as machines do: on two 2-CPU
// machines, each running a one-CPU step, a step asking both CPUs of one
// machine starts when the first of them ends; a short step is backfilled
// and a long one never where it would delay the big step.
TEST_F(BackfillCycleTest, AStepNeedingAllCpusOfAMachineIsReservedTheFirstEnd) {
    for (int i = 0; i < 4; i++) {
        cmMachine *m = exec[i];
        m->max_starters = 2;
        m->runclasses.do_find("batch")->initiators = 2;
        m->resources.add("ConsumableCpus", i < 2 ? 2 : 0);
    }
    // One long one-CPU step on each of m1 and m2; m2's ends first.
    running(exec[0], now + 1000, 1);
    running(exec[1], now + 300, 1);
    ASSERT_EQ(1u, exec[1]->resources.getResource("ConsumableCpus", 0)->available(0));
    cmStep *big = waiting(1, 600);
    cpus(big, 2);
    cmStep *shorter = waiting(1, 100);
    cpus(shorter, 1);
    cmStep *longer = waiting(1, 2000);
    cpus(longer, 1);

    hard->do_dispatching();
    check_invariants("after the cycle");
    std::vector<TopDog *> top = kept_top_dogs();
    ASSERT_EQ(1u, top.size()) << messages(big);
    EXPECT_EQ(big, top[0]->step());
    EXPECT_EQ(now + 300, top[0]->getStartTime()) << "the first end that frees two CPUs";
    EXPECT_EQ(Step::IDLE, big->state_code);
    EXPECT_TRUE(holds(shorter->state_code)) << "it ends before the big step starts";
    if (holds(longer->state_code)) {
        ASSERT_EQ(1, longer->_run_mach_count);
        EXPECT_EQ(exec[0], longer->_run_mach[0]) << "the long step would delay the big one on m2";
    }
    EXPECT_NE(shorter->_run_mach_count > 0 && longer->_run_mach_count > 0 &&
                  shorter->_run_mach[0] == longer->_run_mach[0],
              true)
        << "one free CPU on each machine";
}

TEST_F(BackfillCycleTest, WithoutTopDogsAStepThatFitsLaterLeavesTheResourcesToOthers) {
    negotiator->max_top_dogs = 0;
    running(exec[0], now + 100);
    running(exec[1], now + 200);
    running(exec[2], now + 1000);
    cmStep *wide = waiting(2, 600);
    cmStep *longer = waiting(1, 1000);
    hard->do_dispatching();
    check_invariants("after the cycle");
    EXPECT_TRUE(kept_top_dogs().empty());
    EXPECT_EQ(Step::IDLE, wide->state_code);
    EXPECT_NE(std::string::npos,
              messages(wide).find("This step can not become a top-dog. Global MAX_TOP_DOGS limit "
                                  "of 0 reached.\n"));
    // Nothing is held for the wide step: the long one starts on m4.
    EXPECT_TRUE(holds(longer->state_code)) << messages(longer);
}

}  // namespace
