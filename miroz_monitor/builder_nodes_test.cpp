// The node and task setters, their once-per-pass dialogs, the task
// geometry check and the custom geometry.
#include <gtest/gtest.h>

#include "miroz_monitor/builder_nodes.h"

#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// Two separate channels: seen receives logged messages, dialogs the texts that would have been
// shown in an error dialog. Some faults use one and some the other, so tests check the right list.
std::vector<std::string> seen, dialogs;
void collect(const char *text) { seen.push_back(text); }
// Stands in for the dialog function, so no window is needed; the dialog number passed first is not
// kept.
void record(int, const std::string &text) { dialogs.push_back(text); }

class Nodes : public ::testing::Test {
  protected:
    // The once flags are global, so one left set by an earlier test would swallow the dialog the
    // next test waits for.
    void SetUp() override {
        seen.clear();
        dialogs.clear();
        DebugFlags = D_ALWAYS | D_NOHEADER;
        ExternDprintfRoutine = collect;
        builder_error_dialog = record;
        builder_steps_init();
        fresh_procs();
        clear_once_flags();
        found_errors = 0;
    }
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
        fresh_procs();
    }
};

// The faulty rows follow the order in which the check makes its tests, each text passing the
// earlier ones. Quiet is 1 here, so the message comes back through the pointer and no dialog may
// appear.
TEST_F(Nodes, GeometryChecksInTheirOrder) {
    struct Case {
        const char *text;
        const char *number;  // the message's number, or "" when valid
    } cases[] = {
        {"", ""},
        {"{(0,1) (2,3)}", ""},
        {"  { ( 0 , 3 )  (1,2) }  ", ""},
        {"   ", "2539-166"},
        {"(0)", "2539-167"},
        {"{(0)", "2539-168"},
        {"{(0)} x", "2539-169"},
        {"{((0))}", "2539-170"},
        {"{(0,1),(2,3)}", "2539-171"},
        {"{(0,1}", "2539-172"},
        {"{}", "2539-173"},
        {"{x (0)}", "2539-173"},
        {"{(0 1)}", "2539-174"},
        {"{(0,,1)}", "2539-174"},
        {"{(0,x)}", "2539-175"},
        {"{(0,1) (3)}", "2539-176"},
        {"{(0,1) (1,2)}", "2539-177"},
        {"{(0,1) x}", "2539-178"},
    };
    for (const auto &c : cases) {
        std::string message;
        int r = build_check_geometry(c.text, 1, &message);
        if (*c.number) {
            EXPECT_EQ(-1, r) << c.text;
            // rfind with position 0 can match only at the start, so the message has to begin with
            // the number.
            EXPECT_EQ(0u, message.rfind(c.number, 0)) << c.text << ": " << message;
        } else {
            EXPECT_EQ(0, r) << c.text << ": " << message;
        }
    }
    std::string message;
    build_check_geometry("{(0,1) (3)}", 1, &message);
    EXPECT_EQ("2539-176 For Task Geometry, the range of task IDs (0 - 3) is not complete.",
              message);
    EXPECT_TRUE(dialogs.empty());
    // Shown: a dialog, found_errors, and the stored geometry kept.
    cmdSetTaskGeometry("{(0) (1)}");
    // Two tasks allow only IDs 0 and 1, so the 2 is refused and the geometry stored by the call
    // before must survive.
    cmdSetTaskGeometry("{(0) (2)}");
    EXPECT_EQ("{(0) (1)}", BuilderProcs->task_geometry);
    EXPECT_EQ(1u, dialogs.size());
    EXPECT_EQ(1, found_errors);
    cmdSetTaskGeometry("");
    EXPECT_EQ("", BuilderProcs->task_geometry);
}

// Node model 1 is needed, as the comparison is skipped for other models. Setting the maximum first
// raises nothing while no minimum is stored. The first minimum of 4 against 2 shows the dialog,
// and the repeat is held back by the flag; the 4 is stored all the same.
TEST_F(Nodes, MinAboveMaxIsShownOncePerPass) {
    cmdSetNodeModel(1);
    cmdSetMaxNode("2");
    cmdSetMinNode("4");
    cmdSetMinNode("4");
    EXPECT_EQ(std::vector<std::string>{"2539-089 Min # of Nodes must be less than Max # of Nodes."},
              dialogs);
    EXPECT_EQ(4, BuilderProcs->node_min);
    EXPECT_EQ(1, found_errors);
    // Clearing the flags stands for the start of a new commit pass, so the same conflict is shown
    // again.
    clear_once_flags();
    cmdSetMinNode("4");
    EXPECT_EQ(2u, dialogs.size());
}

// Each row calls its setter through a function pointer and expects one logged message and
// found_errors set. The rows mix 0 with negative numbers so that the checks after the loop can
// tell the two apart.
TEST_F(Nodes, NumbersBelowOneAreReportedAndOnlyZeroIsStored) {
    struct Case {
        void (*set)(const char *);
        const char *text;
        const char *message;
    } cases[] = {
        {cmdSetMinNode, "0",
         "2539-091 Minimum number of nodes, 0, is not valid.  It is ignored.\n"},
        {cmdSetMaxNode, "-2",
         "2539-092 Maximum number of nodes, -2, is not valid.  It is ignored.\n"},
        {cmdSetTasksPerNode, "0", "2539-093 Tasks Per Node, 0, is not valid.  It is ignored.\n"},
        {cmdSetTotalTasks, "-1", "2539-094 Total Tasks, -1, is not valid.  It is ignored.\n"},
    };
    for (const auto &c : cases) {
        seen.clear();
        found_errors = 0;
        c.set(c.text);
        EXPECT_EQ(std::vector<std::string>{c.message}, seen) << c.text;
        EXPECT_EQ(1, found_errors);
    }
    // The zeros were kept, while the negative numbers left the fresh step's unset values, -1 and
    // "".
    EXPECT_EQ(0, BuilderProcs->node_min);
    EXPECT_EQ(-1, BuilderProcs->node_max);
    EXPECT_EQ("0", BuilderProcs->tasks_per_node);
    EXPECT_EQ("", BuilderProcs->total_tasks);
}

// Node model 2 avoids both the minimum against maximum comparison and the blocking branch, leaving
// the total to be compared with the larger node count, 16.
TEST_F(Nodes, TotalTasksAgainstNodesAndBlocking) {
    cmdSetNodeModel(2);
    cmdSetMinNode("2");
    cmdSetMaxNode("16");
    cmdSetTotalTasks("8");
    EXPECT_EQ(
        std::vector<std::string>{
            "2539-098 The number of nodes (16) exceeds the number of tasks (8).\n"},
        seen);
    EXPECT_EQ("8", BuilderProcs->total_tasks);
    seen.clear();
    // With the maximum blank only the minimum of 2 is compared, and 8 tasks cover it.
    cmdSetMaxNode("");
    cmdSetTotalTasks("8");
    EXPECT_TRUE(seen.empty());

    // Custom blocking: the total is needed, and blocking may not exceed it.
    cmdSetNodeModel(3);
    cmdSetBlocking(2);
    cmdSetTotalTasks("");
    cmdSetBlockingInteger("");
    // There is still no total, so this would report 2539-182 again; its flag was set by the blank
    // total above, which leaves two dialogs in all. The 4 is stored nevertheless and is used by
    // the next check.
    cmdSetBlockingInteger("4");
    EXPECT_EQ((std::vector<std::string>{
                  "2539-182 When Blocking is specified, Total Tasks must also be specified.",
                  "2539-192 A value is required for Blocking Integer."}),
              dialogs);
    dialogs.clear();
    clear_once_flags();
    // Compares the new total of 3 with the 4 stored earlier.
    cmdSetTotalTasks("3");
    EXPECT_EQ(
        std::vector<std::string>{
            "2539-181 The value for blocking (4) exceeds the number of tasks (3)."},
        dialogs);
    cmdSetBlocking(1);
    EXPECT_EQ(0, BuilderProcs->blocking_mode);
}

// Covers a good geometry and the three faults, each of which returns "" and leaves its reason in
// message. Blanks and commas both separate IDs.
TEST_F(Nodes, CustomGeometryFromOneFieldPerNode) {
    std::string message;
    EXPECT_EQ("{(0,1)(2)}", assemble_geometry({"0 1", "2"}, &message));
    EXPECT_EQ("", assemble_geometry({"0 1", "3"}, &message));
    // The blank after the 2 belongs to the expected text, because each missing ID is written with
    // one behind it.
    EXPECT_EQ("2539-165 These task IDs are missing from the specified range: 2 ", message);
    EXPECT_EQ("", assemble_geometry({"0,1", "1"}, &message));
    EXPECT_EQ("2539-164 Task ID 1 on Node 2 is a duplicate.", message);
    EXPECT_EQ("", assemble_geometry({"0", ""}, &message));
    EXPECT_EQ("2539-163 A task ID is needed for Node 2.", message);
    // The assembled form has no blank between groups, and the geometry check must accept it that
    // way.
    EXPECT_EQ(0, build_check_geometry("{(0,1)(2)}", 1));
}

}  // namespace
