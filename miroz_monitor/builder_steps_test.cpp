// The step chain and the setters: what each stores, refuses and reports.
#include <gtest/gtest.h>

#include "miroz_monitor/builder_steps.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "miroz_monitor/xldprintf.h"

namespace {

// Messages logged since the last clear, in order. Tests compare the whole list, so an unexpected
// extra message fails them as surely as a missing one.
std::vector<std::string> seen;
void collect(const char *text) { seen.push_back(text); }

// The step chain, found_errors and the log hook are globals shared by all tests in the process, so
// both SetUp and TearDown bring them back to one empty step of job type 0.
class Steps : public ::testing::Test {
  protected:
    void SetUp() override {
        seen.clear();
        // The expected texts are bare messages compared in full, so the log header has to stay
        // off.
        DebugFlags = D_ALWAYS | D_NOHEADER;
        ExternDprintfRoutine = collect;
        builder_steps_init();
        fresh_procs();
        // fresh_procs carries the old first step's job type over, so without this a test that
        // chose type 1 or 2 would pass it on to the next one.
        cmdSetJobType(0);
        found_errors = 0;
    }
    void TearDown() override {
        // Unhooked before the reset below, so that nothing logged there reaches the collector.
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
        fresh_procs();
        cmdSetJobType(0);
        found_errors = 0;
    }
};

// A value above 100 is cut to 100 with a message but is no error. A malformed or negative one is
// refused, and what happens next depends on the earlier value: -1 means none was set, so
// found_errors becomes 1, while an earlier 40 stays in force, is named in a second message and
// leaves found_errors at 0.
TEST_F(Steps, PriorityTable) {
    struct Case {
        int before;
        const char *text;
        int stored;
        std::vector<std::string> messages;
        int errors;
    } cases[] = {
        {-1, "0", 0, {}, 0},
        {-1, "+0", 0, {}, 0},
        {-1, " 0", 0, {}, 0},
        {-1, "57", 57, {}, 0},
        {-1, "", -1, {}, 0},
        {-1,
         "250",
         100,
         {"2539-069 The maximum value for user priority, 100, is used instead of 250\n"},
         0},
        {-1, "x5", -1, {"2539-067 User priority, x5, is not valid.  It is ignored.\n"}, 1},
        {-1, "0x", -1, {"2539-067 User priority, 0x, is not valid.  It is ignored.\n"}, 1},
        {-1, "-3", -1, {"2539-067 User priority, -3, is not valid.  It is ignored.\n"}, 1},
        {40,
         "-3",
         40,
         {"2539-067 User priority, -3, is not valid.  It is ignored.\n",
          "2539-068 Previously set user priority value, 40, is used.\n"},
         0},
    };
    for (const auto &c : cases) {
        seen.clear();
        found_errors = 0;
        // Assigned directly because the setter refuses negative text and so could not put the
        // field back to -1.
        BuilderProcs->user_priority = c.before;
        cmdSetPriority(c.text);
        EXPECT_EQ(c.stored, BuilderProcs->user_priority) << "\"" << c.text << "\"";
        EXPECT_EQ(c.messages, seen) << "\"" << c.text << "\"";
        EXPECT_EQ(c.errors, found_errors) << "\"" << c.text << "\"";
    }
}

// Accepted words are stored in lower case. Of the three setters only the node usage one raises
// found_errors on a refusal; the other two just log. An empty bulk transfer value is accepted and
// clears the field.
TEST_F(Steps, WordSettersLowerCaseStoreOrRefuse) {
    struct Case {
        void (*set)(const char *);
        // A pointer to member lets one loop check whichever field the row's setter writes.
        std::string BuilderProc::*field;
        const char *text;
        const char *stored;
        const char *message;
        int errors;
    } cases[] = {
        {cmdSetNodeUsage, &BuilderProc::node_usage, "NOT_Shared", "not_shared", nullptr, 0},
        {cmdSetNodeUsage, &BuilderProc::node_usage, "half", "shared",
         "2539-097 Node Usage, half, is not valid.  It is ignored.\n", 1},
        {cmdSetCopyEnv, &BuilderProc::env_copy, "Master", "master", nullptr, 0},
        {cmdSetCopyEnv, &BuilderProc::env_copy, "some", "all",
         "2539-126 some is not a valid Copy Environment option. It is ignored.\n", 0},
        {cmdSetBulkXfer, &BuilderProc::bulkxfer, "YES", "yes", nullptr, 0},
        {cmdSetBulkXfer, &BuilderProc::bulkxfer, "maybe", "no",
         "2539-125 maybe is not a valid Bulk Transfer option. It is ignored.\n", 0},
        {cmdSetBulkXfer, &BuilderProc::bulkxfer, "", "", nullptr, 0},
    };
    for (const auto &c : cases) {
        seen.clear();
        found_errors = 0;
        // A refused value keeps what was there before.
        BuilderProcs->node_usage = "shared";
        BuilderProcs->env_copy = "all";
        BuilderProcs->bulkxfer = "no";
        c.set(c.text);
        EXPECT_EQ(c.stored, BuilderProcs->*c.field) << c.text;
        EXPECT_EQ(c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{},
                  seen)
            << c.text;
        EXPECT_EQ(c.errors, found_errors) << c.text;
    }
}

TEST_F(Steps, EmptyTextsClearExceptTheImageSizeAndJobNameLivesInTheFirstStep) {
    cmdSetExecutable("/bin/a");
    cmdSetExecutable("");
    EXPECT_EQ("", BuilderProcs->executable);
    cmdSetImageSize("100");
    cmdSetImageSize("");
    EXPECT_EQ("100", BuilderProcs->image_size);
    cmdSetSameNodes(1);
    EXPECT_EQ("yes", BuilderProcs->restart_on_same_nodes);
    // A choice of -1 means nothing chosen and is stored as an empty text, which the writer leaves
    // out of the job file.
    cmdSetSameNodes(-1);
    EXPECT_EQ("", BuilderProcs->restart_on_same_nodes);

    // With a second step shown, First_Proc and BuilderProcs differ, so the checks below can tell
    // which of them received the name.
    builder_add_step();
    cmdSetJobName("one");
    cmdSetJobName("two");
    EXPECT_EQ("two", First_Proc->job_name);
    EXPECT_EQ("", BuilderProcs->job_name);
    // The wording depends on whether the first step already had a name: "Setting" for the empty
    // one, "Resetting" once "one" is stored.
    EXPECT_EQ(
        (std::vector<std::string>{"Setting Job Name to one\n", "Resetting Job Name to two\n"}),
        seen);
}

// Restart must be set to no before checkpointing is asked for, since it is the checkpoint setter
// that finds the conflict here and changes restart. With no information dialog installed, the text
// arrives in the log.
TEST_F(Steps, CheckpointWithRestartNoResetsRestart) {
    cmdSetRestart(0);
    cmdSetCheckpoint(2);
    EXPECT_EQ("yes", BuilderProcs->restart);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(
        "Because the values yes or interval for Checkpoint and no for Restart conflict, "
        "Restart has been reset to yes.\n",
        seen[0]);
    // A Zorbane step keeps its restart value.
    cmdSetJobType(2);
    cmdSetRestart(0);
    cmdSetCheckpoint(1);
    EXPECT_EQ("no", BuilderProcs->restart);
}

TEST_F(Steps, AddInheritsDeleteAndAddFirstKeepTheJobWideValues) {
    cmdSetJobType(1);
    cmdSetRestart(1);
    cmdSetCheckpoint(2);
    cmdSetNotification(2);
    cmdSetCoschedule(1);
    cmdSetExecutable("/bin/a");
    cmdSetJobName("job");
    First_Proc->script_lines = {"echo\n"};
    // The new step takes over checkpoint, notification, coschedule, job type and restart from the
    // shown one, but starts with no executable and with priority -1.
    builder_add_step();
    EXPECT_EQ(2, Step_Num);
    EXPECT_EQ(2, Total_Num_Steps);
    EXPECT_EQ(2, BuilderProcs->checkpoint);
    EXPECT_EQ(2, BuilderProcs->notification);
    EXPECT_EQ(1, BuilderProcs->coschedule);
    EXPECT_EQ("parallel", BuilderProcs->job_type);
    EXPECT_EQ("yes", BuilderProcs->restart);
    EXPECT_EQ("", BuilderProcs->executable);
    EXPECT_EQ(-1, BuilderProcs->user_priority);
    cmdSetExecutable("/bin/b");

    // Deleting the first of two steps keeps the job name and the script.
    ASSERT_TRUE(builder_goto_step(1));
    // The second step, with /bin/b, becomes the first, so the name and script held by the deleted
    // record have to be handed over to it.
    builder_delete_step();
    EXPECT_EQ(1, Total_Num_Steps);
    EXPECT_EQ("/bin/b", First_Proc->executable);
    EXPECT_EQ("job", First_Proc->job_name);
    EXPECT_EQ(std::vector<std::string>{"echo\n"}, First_Proc->script_lines);

    builder_add_first_step();
    EXPECT_EQ(2, Total_Num_Steps);
    EXPECT_EQ(1, Step_Num);
    EXPECT_EQ("job", First_Proc->job_name);
    EXPECT_EQ(std::vector<std::string>{"echo\n"}, First_Proc->script_lines);
    // The script is moved and not copied; only the first step holds it.
    EXPECT_TRUE(First_Proc->next_step->script_lines.empty());
    EXPECT_EQ("/bin/b", First_Proc->next_step->executable);

    EXPECT_FALSE(builder_goto_step(0));
    EXPECT_FALSE(builder_goto_step(3));
    EXPECT_TRUE(builder_goto_step(2));

    // The only step deleted becomes a fresh one; a new job keeps the type.
    fresh_procs();
    EXPECT_EQ(1, Total_Num_Steps);
    EXPECT_EQ(1, BuilderProcs->job_type_code);
    EXPECT_EQ("", BuilderProcs->executable);
    builder_delete_step();
    EXPECT_EQ(1, Total_Num_Steps);
    // The first and the shown step must be the same record again, or edits would go to a step
    // outside the chain.
    EXPECT_EQ(First_Proc, BuilderProcs);
}

// Adapter is recognised in any letter case. A refusal here leaves the field empty even when an
// accepted expression was there before, as the second "en0" case shows; this differs from the word
// setters, which keep the old value.
TEST_F(Steps, FreeFormPartsRefuseAdapters) {
    cmdSetRequirement("(Adapter == \"a\") && (adapter == \"b\")");
    EXPECT_EQ("", BuilderProcs->req_expression);
    EXPECT_EQ(0u, seen.back().rfind("2539-136  Adapter can only occur once", 0));
    cmdSetRequirement("(Adapter == \"en0\")");
    EXPECT_EQ("(Adapter == \"en0\")", BuilderProcs->req_expression);
    // No network_protocol_chosen hook is installed, so the step's stored network statement
    // decides. A single Adapter, accepted a moment ago, is now refused, while a requirement
    // without Adapter still passes.
    BuilderProcs->network_mpi = "MPI";
    cmdSetRequirement("(Adapter == \"en0\")");
    EXPECT_EQ("", BuilderProcs->req_expression);
    EXPECT_EQ("2539-154  Cannot set both Adapter Requirement and Network.\n", seen.back());
    cmdSetRequirement("Speed > 2");
    EXPECT_EQ("Speed > 2", BuilderProcs->req_expression);
    cmdSetPreference("(ADAPTER == \"x\")");
    EXPECT_EQ("", BuilderProcs->prf_expression);
    EXPECT_EQ("2539-130 Adapter preference is not supported.  It is ignored.\n", seen.back());
    cmdSetPreference("Speed");
    EXPECT_EQ("Speed", BuilderProcs->prf_expression);
}

TEST_F(Steps, WorkdirIsStoredAsTheRealDirectoryAndBecomesCurrent) {
    char before[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    char dir[] = "/tmp/builder_steps_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // A detour through the parent, such as /tmp/x/../x, which names the same directory; the stored
    // value must be the resolved path and not this text.
    std::string dotted = std::string(dir) + "/../" + (strrchr(dir, '/') + 1);
    EXPECT_EQ(0, cmdSetWorkdir(dotted.c_str()));
    EXPECT_EQ(dir, BuilderProcs->initialdir);
    char now[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(now, sizeof now));
    EXPECT_STREQ(dir, now);
    // A failed chdir is reported as -1, yet the path is still stored as given.
    EXPECT_EQ(-1, cmdSetWorkdir("/nonexistent/dir"));
    EXPECT_EQ("/nonexistent/dir", BuilderProcs->initialdir);
    EXPECT_EQ(0, cmdSetWorkdir(""));
    EXPECT_EQ("", BuilderProcs->initialdir);
    // The current directory belongs to the whole process, so it is put back for later tests before
    // the temporary one is removed.
    ASSERT_EQ(0, chdir(before));
    rmdir(dir);
}

}  // namespace
