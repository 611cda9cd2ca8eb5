// The class query's figures over a few machines and run policies: maximum
// and free slots summed per class, the constraint bits, and the class
// records' figures on the scale-across main cluster.
#include "cm/inbound/QueryClassesInboundTransaction.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/wire/datum.h"
#include "testing/StepFixture.h"

namespace {

// The fixture supplies the machines and the class record small. Calling AddMachineClasses
// directly, without do_command, keeps the expected numbers free of routing and replies.
class QueryClassesTest : public StepFixture {
  protected:
    // Idle is the state that the undo branches below put back, so it has to be the starting state
    // of the machines here too.
    void SetUp() override {
        StepFixture::SetUp();
        for (cmMachine *m : machines) m->set_startd_state(string("Idle"));
    }
    // {maximum, free, constraints} of class small after m0 and m1 are
    // added; {} when the class is not listed.
    std::vector<int> small_figures(int flags = 0, const std::vector<const char *> &classes = {}) {
        // The query needs a stream to be constructed, but nothing is routed in these tests, so an
        // empty block is enough.
        datum block{nullptr, 0};
        MzStream s(&block, 0);
        QueryClassesInboundTransaction q(s, nullptr);
        q.command_flags = flags;
        for (const char *c : classes) q.classlist.insert(string(c));
        for (int i = 0; i < 2; i++) q.AddMachineClasses(machines[i]);
        for (int i = 0; i < q.class_names.size(); i++)
            if (q.class_names[i] == "small")
                return {q.maximum_slots[i], q.free_slots[i], q.constraints[i]};
        return {};
    }
};

// Each case changes one thing, compares the sums and undoes the change, so the cases do not build
// on each other. An undo writes a fixed value rather than a saved one, so it must match what the
// fixture set up.
TEST_F(QueryClassesTest, SlotsAndConstraintsAreSummedOverTheMachinesOfferingTheClass) {
    using Change = std::function<void(bool undo)>;
    cmMachine *m0 = machines[0], *m1 = machines[1];
    // Each of the two machines offers four slots of small, hence 8 when nothing limits them. With
    // a starter limit of 2 on m0 the maximum is 2 + 4 = 6, and the bits are 1 + 2 = 3.
    struct Case {
        const char *what;
        Change change;
        std::vector<int> expected;
    } cases[] = {
        {"two free machines", [](bool) {}, {8, 8, 0}},
        {"one machine draining",
         [m1](bool undo) { m1->set_startd_state(string(undo ? "Idle" : "Drain")); },
         {8, 4, 0}},
        {"one machine down: not counted",
         [m1](bool undo) { m1->set_startd_state(string(undo ? "Idle" : "Down")); },
         {4, 4, 0}},
        {"a starter limit below the slots",
         [m0](bool undo) { m0->runpolicy()->max_starters = undo ? INT_MAX : 2; },
         {6, 6, 3}},
        {"a starter limit reached",
         [m0](bool undo) {
             m0->runpolicy()->max_starters = undo ? INT_MAX : 2;
             // Both starters are taken, so m0 adds 0 free slots and m1 adds 4; the maximum stays
             // at 6 because it ignores running steps.
             m0->steps_running.setReal(undo ? 0 : 2);
         },
         {6, 4, 3}},
        {"no limit on starters",
         [m0](bool undo) { m0->runpolicy()->max_starters = undo ? INT_MAX : -1; },
         {8, 8, 0}},
        {"some initiators in use",
         [m0](bool undo) {
             m0->runclasses.do_find("small")->initiators_in_use.setReal(undo ? 0 : 3);
         },
         {8, 5, 0}},
        {"fewer free starters than free initiators",
         [m0](bool undo) {
             // The limit equals the four slots, so STARTER_LIMIT stays clear. With three steps
             // running one starter is left for four free initiators: 1 + 4 = 5 free, and
             // NO_FREE_STARTER is set although one starter remains.
             m0->runpolicy()->max_starters = undo ? INT_MAX : 4;
             m0->steps_running.setReal(undo ? 0 : 3);
         },
         {8, 5, 1}},
        {"the class drained on one machine",
         [m0](bool undo) {
             // A drained class still counts towards the maximum, like a draining machine, but adds
             // no free slots.
             m0->runpolicy()->runclasses[0].state = undo ? 0 : MzRunclass::RC_DRAINED;
         },
         {8, 4, 0}},
        {"the class may run no step",
         [this](bool undo) { small->maxjobs = undo ? 5 : 0; },
         {8, 0, 4}},
        {"the class runs as many steps as it may",
         [this](bool undo) { small->steps_running.setReal(undo ? 0 : 5); },
         {8, 0, 4}},
    };
    for (const Case &c : cases) {
        c.change(false);
        EXPECT_EQ(c.expected, small_figures()) << c.what;
        c.change(true);
    }
    // A class query with an empty list selects nothing, rather than every class. The first check
    // also shows that the undo steps restored the starting figures.
    EXPECT_EQ((std::vector<int>{8, 8, 0}), small_figures(QueryParms::BY_CLASS, {"small"}));
    EXPECT_EQ(std::vector<int>{}, small_figures(QueryParms::BY_CLASS, {"large"}));
    EXPECT_EQ(std::vector<int>{}, small_figures(QueryParms::BY_CLASS));
}

TEST_F(QueryClassesTest, OnTheScaleAcrossMainClusterTheClassRecordsGiveTheFigures) {
    // Free slots are the task limit less the current tasks, 64 - 10 = 54, unless the class is at
    // maxjobs, which makes them 0 and sets bit 4.
    struct Case {
        int max_total_tasks, cur_total_tasks, maxjobs, running;
        std::array<int, 3> expected;
    } cases[] = {
        {64, 10, 5, 0, {64, 54, 0}},
        {-1, 10, 5, 0, {-1, -1, 0}},  // no task limit: no limit on free slots either
        {64, 10, 5, 5, {64, 0, 4}},
        {64, 10, 0, 0, {64, 0, 4}},
    };
    // Every case sets all four inputs, so no undo is needed between them.
    for (const Case &c : cases) {
        small->max_total_tasks = c.max_total_tasks;
        small->cur_total_tasks.setReal(c.cur_total_tasks);
        small->maxjobs = c.maxjobs;
        small->steps_running.setReal(c.running);
        datum block{nullptr, 0};
        MzStream s(&block, 0);
        QueryClassesInboundTransaction q(s, nullptr);
        q.AddClusterClasses();
        // Without this flag a missing class would skip the comparison and the test would pass.
        bool found = false;
        for (int i = 0; i < q.class_names.size(); i++) {
            if (q.class_names[i] != "small") continue;
            found = true;
            EXPECT_EQ(c.expected,
                      (std::array<int, 3>{q.maximum_slots[i], q.free_slots[i], q.constraints[i]}))
                << c.max_total_tasks << " " << c.maxjobs << " " << c.running;
        }
        EXPECT_TRUE(found);
    }
    small->steps_running.setReal(0);
    small->cur_total_tasks.setReal(0);
}

}  // namespace
