// Reading job command files back into the builder: what the writer wrote
// reads back into the same statements, and the reader's refusals.
#include <gtest/gtest.h>

#include "miroz_monitor/builder_reader.h"
#include "miroz_monitor/builder_resources.h"

#include <unistd.h>

#include <fstream>

#include "miroz_monitor/builder_nodes.h"
#include "miroz_monitor/builder_options.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

// Both hooks below append here, so log lines and error dialog texts share one list in the order
// they arrive. It sits at file scope because the hooks are plain functions, and SetUp empties it
// before each test.
std::vector<std::string> seen;
void collect(const char *text) { seen.push_back(text); }
void quiet(int, const std::string &text) { seen.push_back(text); }

class Reader : public ::testing::Test {
  protected:
    void SetUp() override {
        seen.clear();
        // Some checks compare a logged text as a whole, for example seen.at(0) in the round trip,
        // so nothing may be put in front of it.
        DebugFlags = D_ALWAYS | D_NOHEADER;
        ExternDprintfRoutine = collect;
        builder_error_dialog = quiet;
        // Set again for each test, because the refusal test changes it to MZ_DEFAULT and TearDown
        // leaves it alone.
        config_info.scheduler_type = "BACKFILL";
        builder_steps_init();
        fresh_procs();
        cmdSetJobType(0);
        // The two lists run in parallel by index: ConsumableCpus goes with 1, ConsumableMemory
        // with 0. An added name needs its flag at the same position.
        builder_info.resource_names = {"ConsumableCpus", "ConsumableMemory"};
        builder_info.resource_is_scheduled = {1, 0};
        resources_rows_init();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal. If it fails, the assertion leaves SetUp, the test body is skipped
        // and tmp stays empty.
        char dir[] = "/tmp/builder_reader_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        tmp = dir;
    }
    void TearDown() override {
        // Unhooked first, so that nothing logged by the resets below reaches collect.
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
        fresh_procs();
        cmdSetJobType(0);
        found_errors = 0;
        builder_info = BuilderInfo();
        Resources_array.clear();
        system(("rm -rf " + tmp).c_str());
    }
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path goes to the reader.
    std::string file(const std::string &name, const std::string &text) {
        std::string path = tmp + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // Renders the job from its first step. The scheduler is passed as a literal, so the text does
    // not follow changes to config_info.
    static std::string written() { return builder_job_text(First_Proc, "BACKFILL", nullptr); }
    std::string tmp;
};

// Uses the writer's text as the yardstick: build a job, write it, read it into an empty job and
// write it again. A field missing from both texts would go unnoticed, hence the separate checks on
// single fields after the first read.
TEST_F(Reader, WhatTheWriterWritesReadsBackUnchangedTwice) {
    cmdSetJobName("roundtrip");
    First_Proc->cluster_list = "c1 c2";
    cmdSetJobType(1);
    cmdSetExecutable("/bin/echo");
    cmdSetParameters("a b");
    cmdSetStdin("/dev/null");
    cmdSetStdout("out");
    cmdSetStderr("err");
    BuilderProcs->cluster_input_file = {"/l/in,/r/in", "/l/in2,/r/in2"};
    // The count is stored apart from the vector, so a change to the list above needs the same
    // change here.
    BuilderProcs->cluster_input_file_count = 2;
    BuilderProcs->cluster_output_file = {"/l/out,/r/out"};
    BuilderProcs->cluster_output_file_count = 1;
    BuilderProcs->initialdir = "/tmp";
    cmdSetNotifyUser("me@here");
    cmdSetStartDate("12/31/2030");
    cmdSetStartTime("10:20:30");
    cmdSetPriority("0");
    cmdSetImageSize("100");
    cmdSetClass("small");
    cmdSetHold("usersys");
    cmdSetAccountNo("a1");
    cmdSetEnvironment("A=1");
    cmdSetCopyEnv("all");
    cmdSetShell("/bin/sh");
    cmdSetGroup("g");
    cmdSetStepName("s1");
    cmdSetDependency("s0 == 0");
    BuilderProcs->number = 3;
    cmdSetComment("c");
    cmdSetNotification(4);
    cmdSetRestart(1);
    cmdSetCheckpoint(1);
    cmdSetRestartCkpt(0);
    cmdSetSameNodes(1);
    cmdSetCkptFile("f");
    cmdSetCkptDir("/d");
    cmdSetCkptExecDir("/x");
    cmdSetCkptLimit("10,5");
    cmdSetReqArchitecture("x86_64 ppc");
    cmdSetReqDisk("1000");
    cmdSetReqMemory("512");
    cmdSetReqMachine("a b");
    cmdSetReqFeature("f1");
    cmdSetReqPool("1 2");
    cmdSetPrfMemory("512");
    cmdSetPrfMZ_Version("3.1");
    // A version minimum reads back as the free-form part, kept whole.
    BuilderProcs->req_expression = "Speed > 2 || Cpus > 4";
    cmdSetCpuLimit("100");
    cmdSetWallClockLimit("1:00:00");
    cmdSetNodeUsage("shared");
    cmdSetResources("ConsumableCpus(1)");
    BuilderProcs->node_model = 1;
    BuilderProcs->node_min = 2;
    BuilderProcs->node_max = 4;
    cmdSetTasksPerNode("8");
    // Stays bound to the first step. After builder_add_step() the code goes through BuilderProcs
    // again to reach the new one.
    auto &p = *BuilderProcs;
    // Usage and level in the case the panel's toggles store them.
    p.network_mpi = "MPI";
    p.network_mpi_type = "sn_all";
    p.network_mpi_usage = "Shared";
    p.network_mpi_mode = "US";
    p.network_mpi_level = "Low";
    p.network_mpi_instances = "2";
    p.network_mpi_rcxtblocks = "4";
    p.network_voli = "VOLI";
    p.network_voli_type = "sn0";
    p.network_voli_mode = "IP";
    cmdSetLargePage(2);
    cmdSetBulkXfer("no");
    cmdSetRset("rset_mcm_affinity");
    cmdSetMcm(2);
    cmdSetMcm(3);
    cmdSetMcm(6);
    p.smt = "as_is";
    builder_add_step();
    cmdSetJobType(2);
    cmdSetExecutable("/bin/zb");
    BuilderProcs->zb_request = 2;
    BuilderProcs->zb_shape[0] = 2;
    BuilderProcs->zb_shape[1] = 2;
    BuilderProcs->zb_shape[2] = 1;
    BuilderProcs->zb_rotate = 2;
    BuilderProcs->zb_connection = 1;
    BuilderProcs->zb_req_memory = "512";
    BuilderProcs->zb_req_expression = "r == 1";
    builder_add_step();
    cmdSetJobType(3);
    BuilderProcs->node_model = 4;
    BuilderProcs->task_geometry = "{(0,1) (2)}";
    // The script hangs on the first step although the third is being edited. Each entry carries
    // its own newline, and the bare one checks that an empty line survives.
    First_Proc->script_lines = {"echo one\n", "\n", "echo two\n"};

    std::string first = written();
    std::string path = file("job.cmd", first);
    // The text must be taken before this reset. With the old job gone, whatever the second text
    // contains can only have come from the file.
    fresh_procs();
    seen.clear();
    ASSERT_EQ(1, build_restore(path, 0));
    EXPECT_EQ("Setting Job Builder fields from " + path + ".\n", seen.at(0));
    EXPECT_EQ(3, Total_Num_Steps);
    // Three steps were read, yet Step_Num ends at 1 and not at the last of them.
    EXPECT_EQ(1, Step_Num);
    EXPECT_EQ("4", First_Proc->network_mpi_rcxtblocks);
    EXPECT_EQ("Speed > 2 || Cpus > 4", First_Proc->req_expression);
    EXPECT_EQ("x86_64 ppc", First_Proc->req_arch);
    EXPECT_EQ("a b", First_Proc->req_machine);
    std::string second = written();
    EXPECT_EQ(first, second);
    fresh_procs();
    // The second round starts from the rewritten text, showing that the output has settled and
    // does not drift with each read.
    ASSERT_EQ(1, build_restore(file("again.cmd", second), 0));
    EXPECT_EQ(second, written());
}

// The result stays 1 despite the refused statements: it tells whether the file could be read, not
// whether each value was accepted.
TEST_F(Reader, RefusalsAreLoggedAndTheReadGoesOn) {
    std::string path = file("odd.cmd",
                            "#!/bin/sh\n"
                            "# @ executable = /bin/true\n"
                            "# @ notification = sometimes\n"
                            "# @ checkpoint = user_initiated\n"
                            "# @ hold = forever\n"
                            "# @ startdate = 12/31/2030\n"
                            "# @ node = ,4\n"
                            "# @ job_type = parallel\n"
                            "# @ blocking = lots\n"
                            "# @ mcm_affinity_options = mcm_mem_req mcm_mem_none\n"
                            "# @ preemptable = no\n"
                            "# @ queue\n"
                            "# @ startdate = 10:00:00 01/02/2031\n"
                            "# @ queue\n");
    ASSERT_EQ(1, build_restore(path, 0));
    const BuilderProc &a = *First_Proc;
    EXPECT_EQ("/bin/true", a.executable);
    EXPECT_EQ(1, a.notification);
    EXPECT_EQ(1, a.checkpoint);
    EXPECT_EQ("", a.hold);
    // A date alone leaves start_date empty. The second step gives time and date, "10:00:00
    // 01/02/2031", and there both fields are filled.
    EXPECT_EQ("", a.start_date);
    // For "node = ,4" the empty part before the comma leaves the minimum at -1, while 4 becomes
    // the maximum.
    EXPECT_EQ(-1, a.node_min);
    EXPECT_EQ(4, a.node_max);
    // Of two options that exclude each other the earlier one stands, so mcm_mem_none is dropped
    // here.
    EXPECT_EQ(0, a.mcm_mem_option);
    // Fatal on purpose, since the next two checks dereference the step made by the second queue
    // statement.
    ASSERT_NE(nullptr, a.next_step);
    EXPECT_EQ("01/02/2031", a.next_step->start_date);
    EXPECT_EQ("10:00:00", a.next_step->start_time);
    // Joined into one string so that the search below depends neither on the order of the messages
    // nor on how they were split into calls.
    std::string all;
    for (const auto &s : seen) all += s;
    for (const char *text :
         {"2539-132  sometimes is not a valid notification option. It is ignored.\n",
          "checkpoint = user_initiated is translated to yes.\n",
          "2539-099 Hold, forever, is not valid.  It is ignored.\n",
          "2539-180 Blocking, lots, is not valid.  It is ignored.\n",
          "The mcm affinity option mcm_mem_none is ignored because it cannot be used with the "
          "option mcm_mem_req.\n",
          "2539-143 The \"preemptable\" keyword in "})
        EXPECT_NE(std::string::npos, all.find(text)) << text;

    // Under the default scheduler task statements are refused.
    config_info.scheduler_type = "MZ_DEFAULT";
    // Dropping the first job and its messages makes sure the checks below see only what this read
    // produced.
    fresh_procs();
    seen.clear();
    ASSERT_EQ(1,
              build_restore(file("t.cmd", "# @ node = 2\n# @ tasks_per_node = 4\n# @ queue\n"), 0));
    EXPECT_EQ(0, First_Proc->node_model);
    EXPECT_EQ("", First_Proc->tasks_per_node);
    EXPECT_EQ(
        "2539-155  The tasks_per_node keyword from your input file is not supported by the "
        "MZ_DEFAULT scheduler.  It is ignored.\n",
        seen.back());

    // The dialog hook also writes to seen, so the last entry is the text the user would have been
    // shown.
    EXPECT_FALSE(read_input_file(tmp + "/missing.cmd"));
    EXPECT_EQ("Error reading input file, " + tmp + "/missing.cmd.", seen.back());
}

}  // namespace
