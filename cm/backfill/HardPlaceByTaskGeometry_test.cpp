// The placement by task geometry on hand-built machines and steps: the
// rows in the geometry order, rows filled from the candidates of lower
// rows, the master machine of node 0, the first qualifying row of a
// machine, the held-back machines of a step with preferences and the
// completion from them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/testing/PlacementMethodsFixture.h"
#include "coremz/runtime/debug.h"
#include "testing/LogCapture.h"

namespace {

using Strings = std::vector<std::string>;

// Runs the task-geometry placement on a step built from task counts per node and compares the
// machine each node ends up with, the return code and the accumulator's counts. Each test makes
// the step, names the usable machines with the first row each may serve, makes an accumulator and
// then runs the method. Rows and nodes are different numberings: a row is a position in the step's
// node order, while slots, reusable vectors and expected results go by node.
class TaskGeometryTest : public PlacementMethodsFixture {
  protected:
    // The master test sets this flag on the class record the fixture holds, so it is cleared
    // before the base teardown, even when a test ends early.
    void TearDown() override {
        cls->flags &= ~ClassRec::FLAG_MASTER_NODE;
        PlacementMethodsFixture::TearDown();
    }
    // The machine of each node, in node order ("" when none).
    static Strings by_node(Accumulator *acc, int nodes) {
        Strings out;
        for (int n = 0; n < nodes; n++) {
            Strings on = names(acc, n);
            std::string all;
            // Several machines on one node are joined, as in "m0+m1", so a node filled twice fails
            // the comparison instead of hiding behind its first machine.
            for (const std::string &s : on) all += (all.empty() ? "" : "+") + s;
            out.push_back(all);
        }
        return out;
    }
    // Only the first node's text is set because has_preferences() and prefers() read no other
    // node.
    static void set_preferences(cmStep *s, const char *text) { first_node(s)->preferences = text; }
};

TEST_F(TaskGeometryTest, RowsAreFilledInTheGeometryOrder) {
    cmStep *s = geometry_step({2, 4, 1});
    ASSERT_EQ(s->_node_order.size(), 3);
    // Rows run from the largest group down: {2, 4, 1} gives node 1 (4 tasks), node 0 (2), node 2
    // (1). The index is the row and the value is the node.
    EXPECT_EQ(s->_node_order[0], 1);
    EXPECT_EQ(s->_node_order[1], 0);
    EXPECT_EQ(s->_node_order[2], 2);
    usable(s, {m(0), m(1), m(2)});
    Accumulator *acc = accumulator(s);
    EXPECT_EQ(run(TASK_GEOMETRY, s, acc, 0), 0);
    EXPECT_EQ(by_node(acc, 3), (Strings{"m1", "m0", "m2"})) << "the group of 4 is row 0";
    EXPECT_EQ(acc->task_count, 7);
    EXPECT_EQ(acc->worker, 0);
    EXPECT_EQ(acc->top_row, 3);
}

TEST_F(TaskGeometryTest, LowerRowsAreFilledFromTheirCandidates) {
    struct Case {
        const char *what;
        // The first row from which a machine qualifies; it may serve that row and later ones. With
        // {1, 1, 0}, m2 alone can take row 0 (node 1), then m0 takes row 1 (node 0) and m1 row 2
        // (node 2).
        std::vector<int> first_rows;  // of m0, m1, m2 (walked in that order)
        int result;
        Strings nodes;  // machine of node 0, 1, 2
    } cases[] = {
        // rows: node 1 (4 tasks), node 0 (2), node 2 (1)
        {"two candidates of row 1 wait for the machine of row 0", {1, 1, 0}, 0, {"m0", "m2", "m1"}},
        {"a candidate of row 2 only", {2, 0, 1}, 0, {"m2", "m1", "m0"}},
        {"nothing for row 0: its node has no reusable machine", {1, 1, 2}, -1, {"", "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = geometry_step({2, 4, 1});
        usable(s, {m(0), m(1), m(2)}, c.first_rows);
        Accumulator *acc = accumulator(s);
        EXPECT_EQ(run(TASK_GEOMETRY, s, acc, 0), c.result);
        EXPECT_EQ(by_node(acc, 3), c.nodes);
        // The full count of 2 + 4 + 1 holds only when every row got its machine.
        if (c.result == 0) {
            EXPECT_EQ(acc->task_count, 7);
        }
    }
}

TEST_F(TaskGeometryTest, AMachineIsNeverOfferedAboveItsFirstQualifyingRow) {
    // The counts already descend, so here row and node numbers are the same and the indexes below
    // can be read as either.
    cmStep *s = geometry_step({3, 2, 1});  // rows: node 0, 1, 2
    usable(s, {m(0), m(1)}, {2, 0});
    Accumulator *acc = accumulator(s);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(run(TASK_GEOMETRY, s, acc, 0), -1);
    EXPECT_EQ(by_node(acc, 3), (Strings{"m1", "", ""}));
    // m0 qualifies from row 2 only, so it waits as a slot there while row 1 stays empty and the
    // run fails. The null test makes a missing slot a failed expectation, not a crash.
    EXPECT_EQ(acc->slots[2] != nullptr ? acc->slots[2]->machine : nullptr, m(0));
    EXPECT_EQ(acc->slots[0], nullptr);
    EXPECT_EQ(acc->slots[1], nullptr);
    for (const std::string &l : log.lines()) {
        EXPECT_EQ(l.find("Check_all_nodes: Machine 0 is in [0]"), std::string::npos) << l;
        EXPECT_EQ(l.find("Check_all_nodes: Machine 0 is in [1]"), std::string::npos) << l;
    }
    // Reusable bits are kept per node: m0 may be marked for node 2 alone, since a bit on node 0 or
    // 1 would let a later check take it as fit for a row it never qualified for.
    EXPECT_FALSE(acc->reusable[0]->test(m(0)->machine_index));
    EXPECT_FALSE(acc->reusable[1]->test(m(0)->machine_index));
    EXPECT_TRUE(acc->reusable[2]->test(m(0)->machine_index));
}

TEST_F(TaskGeometryTest, TheMasterMachineTakesNodeZeroAtTheFront) {
    cls->flags |= ClassRec::FLAG_MASTER_NODE;
    cmMachine *master = add_machine(4);
    master->master_node_exclusive = 1;
    for (int walked_first : {0, 1}) {
        SCOPED_TRACE(walked_first ? "the master machine walked first" : "walked last");
        // The second pass gives the same machine a new place in the walk; the expected placement
        // is the same, so node 0 must not depend on when the master is met.
        on_path(master, walked_first ? 200.0f : 1.0f);
        cmStep *s = geometry_step({4, 2, 1});  // node 0 is row 0
        usable(s, {m(0), m(1), m(2), master});
        Accumulator *acc = accumulator(s);
        EXPECT_EQ(acc->top_row, 0);
        EXPECT_EQ(run(TASK_GEOMETRY, s, acc, 0), 0);
        // The master takes node 0 and the others move down the remaining rows, whose 2 + 1 tasks
        // make the count of 3.
        EXPECT_EQ(by_node(acc, 3), (Strings{"m3", "m0", "m1"}));
        EXPECT_EQ(acc->master, 0);
        EXPECT_EQ(acc->task_count, 3) << "the master's tasks are not counted";
    }
    // Without a master machine node 0 stays empty; no other machine takes it.
    master->master_node_exclusive = 0;
    // The class flag is still set, so this step wants a master too. Rows 1 and 2 are filled
    // although the run fails, unlike a step without a master, where an unfilled row 0 leaves every
    // node empty.
    cmStep *s = geometry_step({4, 2, 1});
    usable(s, {m(0), m(1), m(2)});
    Accumulator *acc = accumulator(s);
    EXPECT_EQ(run(TASK_GEOMETRY, s, acc, 0), -1) << "node 0 has no reusable machine";
    EXPECT_EQ(by_node(acc, 3), (Strings{"", "m0", "m1"}));
}

TEST_F(TaskGeometryTest, MachinesMissingThePreferencesAreHeldBackForLaterRows) {
    struct Case {
        const char *what;
        const char *preferences;
        std::vector<int> on;          // usable machines
        // Paired with the machines by position, not by machine number: {0, 2} beside {0, 2} means
        // m0 from row 0 and m2 from row 2.
        std::vector<int> first_rows;  // of those machines
        int result;
        Strings nodes;
    } cases[] = {
        // rows: node 0 (3 tasks), node 1 (2), node 2 (1)
        {"every machine preferred",
         "Machine != \"nowhere\"",
         {0, 1, 2},
         {0, 0, 0},
         0,
         {"m0", "m1", "m2"}},
        {"m0 held back at row 0 completes row 2",
         "Machine != \"m0\"",
         {0, 1, 2},
         {0, 0, 0},
         0,
         {"m1", "m2", "m0"}},
        {"a text that closes the wrapper cannot be determined: every machine held back",
         "Machine != \"m0\") || (1 == 1",
         {0, 1, 2},
         {0, 0, 0},
         0,
         {"m0", "m1", "m2"}},
        {"a candidate of row 2 never fills row 1",
         "Machine != \"m2\"",
         {0, 2},
         {0, 2},
         -1,
         {"m0", "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = geometry_step({3, 2, 1});
        set_preferences(s, c.preferences);
        std::vector<cmMachine *> on;
        for (int i : c.on) on.push_back(m(i));
        usable(s, on, c.first_rows);
        Accumulator *acc = accumulator(s);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(run(TASK_GEOMETRY, s, acc, 0), c.result);
        EXPECT_EQ(by_node(acc, 3), c.nodes);
        // Marks the one case whose text does not parse as a single right-hand side. prefers() then
        // logs the message and answers 0 for every machine, so all are held back and the rows are
        // completed from them in walk order.
        const bool undetermined = std::string(c.preferences).find(") || (") != std::string::npos;
        EXPECT_EQ(log.contains("Step " + std::string(s->id().data()) +
                               " has preferences which cannot yet be determined \n"),
                  undetermined);
    }
}

// --------------------------------------------- completion from held-back

class PreferenceCompletionTest : public TaskGeometryTest {
  public:
    // A step of two rows (node 0 of 2 tasks, node 1 of 1) with preferences
    // and an empty accumulator for it.
    void fresh() {
        // A new step and accumulator for each case, so that no slot or held-back machine of the
        // case before can fill a row. The preference text accepts every machine used here.
        s = geometry_step({2, 1});
        set_preferences(s, "Machine != \"nowhere\"");
        acc = accumulator(s);
    }
    Machine_Allocation *allocation(cmMachine *mach) {
        Machine_Allocation *a = new Machine_Allocation;
        a->machine = mach;
        // The caller owns this reference: slot() gives it up once the Slot is linked, held_back()
        // leaves it with the list entry.
        a->get_ref("test");
        return a;
    }
    void slot(int node, cmMachine *mach, int prefer) {
        Machine_Allocation *a = allocation(mach);
        Slot *sl = new Slot(mach, mach->machine_index, a, prefer, 0);
        sl->order_insert(&acc->slots[node]);
        // The count is raised by hand to stay in step with the slot list just extended.
        acc->num_slot[node]++;
        a->rel_ref("test");
    }
    void held_back(cmMachine *mach, int row) {
        acc->non_pref_list[0].insert_last(allocation(mach));
        while (acc->non_pref_seq.size() <= mach->machine_index) acc->non_pref_seq.insert(-1);
        // The first row the machine may serve, looked up by machine index. The sequence is first
        // padded with -1, so a machine of index 2 held back alone leaves -1 for indexes 0 and 1.
        acc->non_pref_seq[mach->machine_index] = row;
    }
    cmStep *s = nullptr;
    Accumulator *acc = nullptr;
};

TEST_F(PreferenceCompletionTest, RowsAreCompletedFromSlotsAndHeldBackMachines) {
    struct Case {
        const char *what;
        // Takes the fixture by reference because the table's lambdas capture nothing; slot() and
        // held_back() must be public for that.
        std::function<void(PreferenceCompletionTest &)> given;
        int result;
        Strings nodes;
        // Zero in every case: the held-back list is expected to be emptied whether or not the rows
        // could be completed.
        int held_left;
    } cases[] = {
        {"a row filled from a slot counts once: row 1 still lacks its machine",
         [](PreferenceCompletionTest &t) { t.slot(0, t.m(0), 1); },
         -1,
         {"m0", ""},
         0},
        {"slot for row 0, held-back machine for row 1",
         [](PreferenceCompletionTest &t) {
             t.slot(0, t.m(0), 1);
             t.held_back(t.m(1), 1);
         },
         0,
         {"m0", "m1"},
         0},
        {"a machine taken from a slot is not taken again from the held-back list",
         [](PreferenceCompletionTest &t) {
             // m0 stands in both places and could serve row 1 from the list, but it already fills
             // row 0, so row 1 must stay empty.
             t.slot(0, t.m(0), 0);
             t.held_back(t.m(0), 0);
         },
         -1,
         {"m0", ""},
         0},
        {"held-back machines go to the first row they may serve",
         [](PreferenceCompletionTest &t) {
             // m0 is first in the list but may only serve from row 1, so m1 behind it takes row 0.
             t.held_back(t.m(0), 1);
             t.held_back(t.m(1), 0);
         },
         0,
         {"m1", "m0"},
         0},
        {"a machine saved at row 1 never fills row 0",
         [](PreferenceCompletionTest &t) { t.held_back(t.m(0), 1); },
         -1,
         {"", "m0"},
         0},
        {"nothing to complete with", [](PreferenceCompletionTest &) {}, -1, {"", ""}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        c.given(*this);
        // Called directly, without a walk before it, so the slots and held-back machines are
        // exactly those the case set up.
        EXPECT_EQ(hard->preference_nodes_for_tg(s, acc), c.result);
        EXPECT_EQ(by_node(acc, 2), c.nodes);
        EXPECT_EQ(acc->non_pref_list[0].count(), c.held_left);
        int tasks = 0;
        // Filled rows are counted even when the completion fails: m0 on node 1 alone gives 1, m0
        // on node 0 alone gives 2.
        if (!c.nodes[0].empty()) tasks += 2;
        if (!c.nodes[1].empty()) tasks += 1;
        EXPECT_EQ(acc->task_count, tasks);
    }
}

}  // namespace
