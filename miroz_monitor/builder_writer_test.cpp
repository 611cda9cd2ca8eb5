// The job command file writer: golden texts of its statements, the file's
// failures, and the contract with mzsubmit (what it writes, the core's
// job command file parser reads back into the same values).
#include <gtest/gtest.h>

#include "miroz_monitor/builder_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "coremz/jcf/JobCommandFile.h"
#include "miroz_monitor/builder_internal.h"
#include "miroz_monitor/builder_nodes.h"
#include "miroz_monitor/builder_options.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

// Drives the job file writer through the builder's setters and step fields and compares the
// statements it produces with exact golden strings. The setters, the step chain, the error flag
// and the message hooks are process-wide, so the fixture resets them around its tests. Most tests
// render with text() and pick statements out by prefix with lines_with(); others go to disk
// through cmdSaveJob and make_submit_file, or hand the text to the core parser and compare the
// values it reads. Log messages land in seen and dialogs in errors, so a test can assert on
// either.
std::vector<std::string> seen;
void collect(const char *text) { seen.push_back(text); }
std::vector<std::string> errors;
// Drops the place argument: the tests check an error's text, not the dialog it belongs to.
void record_error(int, const std::string &text) { errors.push_back(text); }

// Joins the pieces in order of arrival, so an assertion does not depend on how the logger splits a
// message into calls.
std::string joined_seen() {
    std::string s;
    for (const auto &x : seen) s += x;
    return s;
}

class Writer : public ::testing::Test {
  protected:
    void SetUp() override {
        seen.clear();
        errors.clear();
        // With D_NOHEADER the collected text is the bare message, which lets the saving test
        // compare it for equality.
        DebugFlags = D_ALWAYS | D_NOHEADER;
        ExternDprintfRoutine = collect;
        builder_error_dialog = record_error;
        builder_steps_init();
        fresh_procs();
        cmdSetJobType(0);
        found_errors = 0;
    }
    // The hook and flags outlive the fixture object, so they are put back for tests such as
    // SubmissionAnswer that run without this fixture.
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
        fresh_procs();
        cmdSetJobType(0);
        found_errors = 0;
    }
    // Renders anew from the current chain at each call, so a field changed between two calls shows
    // in the second. BACKFILL is the default because the node, tasks_per_node, network and
    // task_geometry statements are all written under it. The checkpoint flag is not asked for
    // here; its effect is checked through the file mode in the saving test.
    std::string text(const std::string &scheduler = "BACKFILL") {
        return builder_job_text(First_Proc, scheduler, nullptr);
    }
    // The statement lines alone (between the first line and the queue).
    static std::string lines_with(const std::string &all, const std::string &prefix) {
        std::istringstream in(all);
        std::string line, out;
        // rfind at position 0 is a starts-with test, so a short prefix gathers several keywords:
        // "# @ zb_" returns shape, rotate, connection and requirements in file order. No match
        // gives "", which the tests use to prove a statement absent.
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) out += line + "\n";
        return out;
    }
};

// Compares the whole file, so it pins the order of the statements and the ones written without
// being set: notification, checkpoint and coschedule, the last with its trailing blank. A new
// default statement in the writer has to be added here.
TEST_F(Writer, OneStepWithAnExecutableOnly) {
    cmdSetExecutable("/bin/date");
    // Script lines carry their own newline; the two empty lines before them come from the writer.
    First_Proc->script_lines = {"echo hi\n"};
    EXPECT_EQ(
        "#!/bin/ksh\n"
        "# @ job_type = serial\n"
        "# @ executable = /bin/date\n"
        "# @ notification = always\n"
        "# @ checkpoint = no\n"
        "# @ coschedule = no \n"
        "# @ queue\n"
        "\n"
        "\n"
        "echo hi\n",
        text());
}

// The blanks are part of the contract. Disk and Memory get a leading blank in requirements but
// none in preferences, while MZ_Version has one in both and differs by operator, >= against ==.
// The set form needs at least two machines: "a b" gives {"a" "b"} with a blank before the
// parenthesis, "a" alone stays (Machine == "a"). Pool numbers go unquoted.
TEST_F(Writer, ExpressionsKeepTheirTwoSpacings) {
    struct Case {
        void (*set)(const char *);
        const char *value;
        const char *line;
    } cases[] = {
        {cmdSetReqMachine, "a b", "# @ requirements = (Machine == {\"a\" \"b\"} )\n"},
        {cmdSetReqMachine, "a", "# @ requirements = (Machine == \"a\")\n"},
        {cmdSetReqFeature, "f1 f2",
         "# @ requirements = (Feature == \"f1\") && (Feature == \"f2\")\n"},
        {cmdSetReqPool, "1 2", "# @ requirements = (Pool == 1) && (Pool == 2)\n"},
        {cmdSetPrfArchitecture, "  x86_64  ", "# @ preferences = (Arch == \"x86_64\")\n"},
        {cmdSetReqMZ_Version, "3.1", "# @ requirements =  (MZ_Version >= \"3.1\")\n"},
        {cmdSetPrfMZ_Version, "3.1", "# @ preferences =  (MZ_Version == \"3.1\")\n"},
    };
    for (const auto &c : cases) {
        // Parts stay in the step and are joined with &&, so without a fresh chain an earlier row's
        // part would turn up in a later row's line.
        fresh_procs();
        c.set(c.value);
        // Both statements are gathered but one line is expected, so a part set for requirements
        // must not leak into preferences, or the other way round.
        EXPECT_EQ(c.line,
                  lines_with(text(), "# @ requirements") + lines_with(text(), "# @ preferences"))
            << c.value;
    }
    fresh_procs();
    // With two parts the leading blank of each is kept after the joining &&, hence the two blanks
    // before (Memory in requirements and the single one in preferences.
    cmdSetReqDisk("1000");
    cmdSetReqMemory("512");
    cmdSetPrfDisk("1000");
    cmdSetPrfMemory("512");
    EXPECT_EQ(
        "# @ requirements =  (Disk >= 1000) &&  (Memory >= 512)\n"
        "# @ preferences = (Disk >= 1000) && (Memory >= 512)\n",
        lines_with(text(), "# @ requirements") + lines_with(text(), "# @ preferences"));
    // A stale expression is never written: clearing the parts clears it.
    cmdSetReqDisk("");
    cmdSetReqMemory("");
    EXPECT_EQ("", lines_with(text(), "# @ requirements"));
    // Long values are written whole.
    std::string many;
    // The list comes to 4290 characters: 10 names of 9 with their blank, 90 of 10 and 300 of 11.
    // Finding the last name directly before the closing "} )" shows the tail was not cut.
    for (int i = 0; i < 400; ++i) many += "machine" + std::to_string(i) + " ";
    cmdSetReqMachine(many.c_str());
    EXPECT_NE(std::string::npos, text().find("\"machine399\"} )"));
}

TEST_F(Writer, NodesTasksAndNetworksByModelAndScheduler) {
    cmdSetJobType(1);
    BuilderProcs->node_model = 1;
    BuilderProcs->node_min = 2;
    BuilderProcs->node_max = 4;
    cmdSetTasksPerNode("8");
    EXPECT_EQ("# @ node = 2,4\n# @ tasks_per_node = 8\n",
              lines_with(text(), "# @ node") + lines_with(text(), "# @ tasks"));
    // Under MZ_DEFAULT the node range stays and tasks_per_node is left out, although the step
    // still holds the 8.
    EXPECT_EQ("# @ node = 2,4\n", lines_with(text("MZ_DEFAULT"), "# @ node") +
                                      lines_with(text("MZ_DEFAULT"), "# @ tasks"));
    // A minimum of -1 stands for none: its side is left empty, but the comma stays so that 4 still
    // reads as the maximum.
    BuilderProcs->node_min = -1;
    EXPECT_EQ("# @ node = ,4\n", lines_with(text(), "# @ node"));

    // The fields after the type go by position, so an empty field keeps its comma when something
    // follows: mode IP without a usage gives "sn0,,IP", and instances after an empty level gives
    // "IP,,instances=2". Empty fields at the end leave no commas.
    struct Net {
        const char *usage, *mode, *level, *instances, *rcxt;
        const char *line;
    } nets[] = {
        {"shared", "US", "low", "2", "4",
         "# @ network.MPI = sn0,shared,US,low,instances=2,rcxtblocks=4\n"},
        {"", "IP", "", "2", "", "# @ network.MPI = sn0,,IP,,instances=2\n"},
        {"", "IP", "", "", "", "# @ network.MPI = sn0,,IP\n"},
        {"shared", "", "", "", "", "# @ network.MPI = sn0,shared\n"},
        {"", "US", "high", "", "", "# @ network.MPI = sn0,,US,high\n"},
        {"", "", "", "", "", "# @ network.MPI = sn0\n"},
    };
    for (const auto &n : nets) {
        auto &p = *BuilderProcs;
        p.network_mpi = "MPI";
        p.network_mpi_type = "sn0";
        p.network_mpi_usage = n.usage;
        p.network_mpi_mode = n.mode;
        p.network_mpi_level = n.level;
        p.network_mpi_instances = n.instances;
        p.network_mpi_rcxtblocks = n.rcxt;
        EXPECT_EQ(n.line, lines_with(text(), "# @ network")) << n.line;
        // The lower-case scheduler name must suppress networks just as the upper-case one above
        // suppresses tasks_per_node.
        EXPECT_EQ("", lines_with(text("mz_default"), "# @ network"));
    }
    // The last row of the table left usage, mode, level and both counts empty, so only the type
    // follows the changed statement name.
    BuilderProcs->network_mpi_voli = 1;
    BuilderProcs->network_voli = "VOLI";
    EXPECT_EQ("# @ network.MPI_VOLI = sn0\n", lines_with(text(), "# @ network"));

    // Model 3 selects blocking, and blocking_mode 3 is its unlimited form. The scheduler has a say
    // too: GANG gets the statement, API does not, and the same holds for the geometry of model 4.
    BuilderProcs->node_model = 3;
    BuilderProcs->blocking_mode = 3;
    EXPECT_EQ("# @ blocking = unlimited\n", lines_with(text("GANG"), "# @ blocking"));
    EXPECT_EQ("", lines_with(text("API"), "# @ blocking"));
    BuilderProcs->node_model = 4;
    BuilderProcs->task_geometry = "{(0,1) (2)}";
    EXPECT_EQ("# @ task_geometry = {(0,1) (2)}\n", lines_with(text(), "# @ task_geometry"));
    EXPECT_EQ("", lines_with(text("API"), "# @ task_geometry"));
}

TEST_F(Writer, ZorbaneStepsByShapeSizeAndPartitionHaveNoCheckpointLine) {
    cmdSetJobType(2);
    // Checkpointing is switched on so that the missing checkpoint lines below are down to the job
    // type and not to nothing having been asked for.
    cmdSetCheckpoint(1);
    auto &p = *BuilderProcs;
    // zb_request picks which description of the partition is written: 1 size, 2 shape, 3 partition
    // name. The fields of the other forms keep their values and are passed over. Once it is 3,
    // rotate and connection are still set but not written; with 1, connection is written again and
    // rotate is not.
    p.zb_request = 2;
    p.zb_shape[0] = 1;
    p.zb_shape[1] = 2;
    p.zb_shape[2] = 4;
    // Rotation is coded 1 for true and 2 for false, so it must not be read as a C++ boolean.
    p.zb_rotate = 2;
    p.zb_connection = 3;
    p.zb_req_memory = "512";
    p.zb_req_expression = "r";
    std::string t = text();
    EXPECT_EQ(
        "# @ zb_shape = 1x2x4\n# @ zb_rotate = false\n# @ zb_connection = prefer_torus\n"
        "# @ zb_requirements = (Memory >= 512) &&  (r)\n",
        lines_with(t, "# @ zb_"));
    EXPECT_EQ("", lines_with(t, "# @ checkpoint") + lines_with(t, "# @ ckpt"));
    // Without the memory part the free-form part stands alone and keeps its leading blank; with
    // both parts empty, as in the size case below, the whole statement goes.
    p.zb_req_memory = "";
    p.zb_request = 3;
    p.zb_partition = "P1";
    EXPECT_EQ("# @ zb_partition = P1\n# @ zb_requirements =  (r)\n", lines_with(text(), "# @ zb_"));
    p.zb_request = 1;
    p.zb_size = 32;
    p.zb_connection = 1;
    p.zb_req_expression = "";
    EXPECT_EQ("# @ zb_size = 32\n# @ zb_connection = torus\n", lines_with(text(), "# @ zb_"));
    // Asserted clear just before the size becomes 0, so the 1 that follows can only come from that
    // size.
    EXPECT_EQ(0, found_errors);
    p.zb_size = 0;
    text();
    EXPECT_EQ(1, found_errors);
}

TEST_F(Writer, PriorityMcmAndTheOtherChoices) {
    // 0 is a priority in its own right and is written; only -1 means that none was given. A test
    // for non-zero in the writer would lose this line.
    BuilderProcs->user_priority = 0;
    EXPECT_EQ("# @ user_priority = 0\n", lines_with(text(), "# @ user_priority"));
    BuilderProcs->user_priority = -1;
    EXPECT_EQ("", lines_with(text(), "# @ user_priority"));
    cmdSetRset("RSET_MCM_AFFINITY");
    // Each call settles one of three independent choices (1 memory, 5 adapter, 6 task placement)
    // and leaves the others alone, so all three appear in the one statement.
    cmdSetMcm(1);
    cmdSetMcm(5);
    cmdSetMcm(6);
    EXPECT_EQ(
        "# @ rset = RSET_MCM_AFFINITY\n"
        "# @ mcm_affinity_options = mcm_mem_pref mcm_sni_none mcm_distribute\n",
        lines_with(text(), "# @ rset") + lines_with(text(), "# @ mcm"));
    // The three choices remain in the step, but they are written only while the resource set is
    // the MCM affinity one.
    cmdSetRset("rset_user_defined");
    EXPECT_EQ("", lines_with(text(), "# @ mcm"));
    cmdSetLargePage(2);
    cmdSetCoschedule(1);
    EXPECT_EQ("# @ large_page = M\n# @ coschedule = yes \n",
              lines_with(text(), "# @ large_page") + lines_with(text(), "# @ coschedule"));
}

TEST_F(Writer, RestartFromCheckpointWithoutAFileIsReportedAndWrittenOn) {
    // No checkpoint file has been set, which makes the request incomplete. The error is shown once
    // and the statement is written all the same, so a caller must look at found_errors, not at the
    // text, to learn of the failure.
    cmdSetRestartCkpt(1);
    std::string t = text();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("2539-182 When Restart From Ckpt is specified, Ckpt File must also be specified.",
              errors[0]);
    EXPECT_EQ(1, found_errors);
    EXPECT_EQ("# @ restart_from_ckpt = yes\n", lines_with(t, "# @ restart_from"));
}

TEST_F(Writer, SavingChecksEveryWriteAndMakesCheckpointFilesExecutable) {
    cmdSetExecutable("/bin/true");
    // /dev/full opens normally and fails on writing with ENOSPC, so this reaches the write checks
    // and not the open check, which the next case covers with ENOENT, errno 2.
    EXPECT_FALSE(cmdSaveJob("/dev/full", 0));
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("2539-102 Unable to write to file /dev/full.", errors[0]);
    EXPECT_EQ(std::string::npos, joined_seen().find("was written"));

    errors.clear();
    EXPECT_FALSE(cmdSaveJob("/nonexistent-dir/x.cmd", 0));
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("2539-101 Open failed for file /nonexistent-dir/x.cmd, errno = 2.", errors[0]);

    char dir[] = "/tmp/builder_writer_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/job.cmd";
    // Fixes the umask so the modes can be predicted: 0666 without 022 is 0644 and 0777 without 022
    // is 0755. It belongs to the process and is restored below.
    mode_t mask = umask(022);
    seen.clear();
    EXPECT_TRUE(cmdSaveJob(path, 0));
    EXPECT_EQ("File " + path + " was written.\n", joined_seen());
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // Saves again to the same path, so the execute bits have to appear on a name that already
    // exists with mode 0644; a mode given only when a file is created would not be enough.
    cmdSetCheckpoint(1);
    cmdSetCkptFile("ck");
    EXPECT_TRUE(cmdSaveJob(path, 1));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    umask(mask);
    unlink(path.c_str());
    rmdir(dir);
}

// The file the user named is the one written: through a link at the
// destination to the file it names (the link stays), and ".." as the
// path says; never a file the user did not choose.
TEST_F(Writer, SavingFollowsTheUsersPath) {
    cmdSetExecutable("/bin/true");
    char dir[] = "/tmp/builder_links_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string d = dir;
    ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0755));
    std::string target = d + "/target.cmd", link = d + "/link.cmd";
    // The link dangles at first: the target comes into being only when the save goes through the
    // link.
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    EXPECT_TRUE(cmdSaveJob(link, 1));
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. A save that replaced the name
    // with a new file would leave a regular file here.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("# @ executable = /bin/true\n"));
    // The kernel resolves sub/.. step by step, so sub has to exist even though the file lands
    // beside it.
    EXPECT_TRUE(cmdSaveJob(d + "/sub/../up.cmd", 1));
    EXPECT_EQ(0, access((d + "/up.cmd").c_str(), F_OK));
    unlink(link.c_str());
    unlink(target.c_str());
    unlink((d + "/up.cmd").c_str());
    rmdir((d + "/sub").c_str());
    rmdir(dir);
}

// The submission file is new and private: an existing name is skipped,
// never opened.
TEST_F(Writer, TheSubmissionFileIsMadeAnewAtModeSixHundred) {
    cmdSetExecutable("/bin/true");
    // The process id makes the name predictable, so the test can occupy number 0 in advance. The
    // link there points to a name that does not exist: an open that followed it would create that
    // file, and the access check below would find it.
    std::string first = "/tmp/CON" + std::to_string(getpid()) + ".0.cmd";
    std::string planted = "/tmp/builder_planted_" + std::to_string(getpid());
    ASSERT_EQ(0, symlink(planted.c_str(), first.c_str()));
    std::string name = make_submit_file();
    EXPECT_EQ("/tmp/CON" + std::to_string(getpid()) + ".1.cmd", name);
    EXPECT_NE(0, access(planted.c_str(), F_OK)) << "the link was followed";
    struct stat st;
    ASSERT_EQ(0, stat(name.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    unlink(name.c_str());
    unlink(first.c_str());
}

// What the builder writes, mzsubmit's parser accepts with the same values.
TEST_F(Writer, EveryStatementReadsBackThroughTheCoreParser) {
    // The setters work on the current step, so those up to builder_add_step describe the first
    // step and those after it the second. The values are read back below in much the same order.
    cmdSetJobName("rt");
    cmdSetJobType(1);
    cmdSetExecutable("/bin/echo");
    cmdSetParameters("a b");
    cmdSetStdin("/dev/null");
    cmdSetStdout("out.$(jobid)");
    cmdSetStderr("err.$(jobid)");
    cmdSetWorkdir("/tmp");
    cmdSetNotifyUser("someone@host");
    cmdSetStartDate("12/31/2030");
    cmdSetStartTime("10:20:30");
    cmdSetPriority("42");
    cmdSetImageSize("1000");
    cmdSetClass("small");
    cmdSetHold("user");
    cmdSetAccountNo("acct7");
    cmdSetEnvironment("A=1;B=2");
    cmdSetCopyEnv("master");
    cmdSetShell("/bin/sh");
    cmdSetGroup("grp");
    cmdSetStepName("first");
    cmdSetComment("a comment");
    cmdSetNotification(3);
    cmdSetCheckpoint(2);
    cmdSetCkptFile("ckfile");
    cmdSetCkptDir("/tmp/ck");
    cmdSetRestart(1);
    cmdSetSameNodes(0);
    cmdSetReqMemory("512");
    cmdSetReqMachine("a b");
    cmdSetPrfDisk("1000");
    cmdSetCpuLimit("100,50");
    cmdSetWallClockLimit("3600");
    cmdSetNodeUsage("not_shared");
    BuilderProcs->node_model = 1;
    BuilderProcs->node_min = 2;
    BuilderProcs->node_max = 4;
    cmdSetTasksPerNode("8");
    // p stays bound to the first step's record, so its last use comes before builder_add_step,
    // after which BuilderProcs means the new step.
    auto &p = *BuilderProcs;
    p.network_mpi = "MPI";
    p.network_mpi_type = "sn_all";
    p.network_mpi_usage = "shared";
    p.network_mpi_mode = "US";
    p.network_mpi_level = "low";
    p.network_mpi_instances = "2";
    p.network_mpi_rcxtblocks = "4";
    cmdSetLargePage(1);
    cmdSetBulkXfer("yes");
    cmdSetRset("rset_mcm_affinity");
    cmdSetMcm(0);
    cmdSetMcm(7);
    p.smt = "no";
    builder_add_step();
    cmdSetJobType(2);
    cmdSetExecutable("/bin/zb");
    BuilderProcs->zb_request = 2;
    BuilderProcs->zb_shape[0] = 1;
    BuilderProcs->zb_shape[1] = 2;
    BuilderProcs->zb_shape[2] = 2;
    BuilderProcs->zb_rotate = 1;
    BuilderProcs->zb_connection = 2;
    // The script hangs on the head of the chain, not on the current step: the file has one script,
    // placed after the last queue statement.
    First_Proc->script_lines = {"echo done\n"};

    std::string t = text();
    ParsedJob job;
    JcfError err;
    ASSERT_TRUE(JobCommandFile::parseText(t.c_str(), "builder", job, err))
        << err.text().data() << "\n"
        << t;
    // Fatal on purpose, since the indexing below would run past the end with fewer steps.
    ASSERT_EQ(2u, job.steps.size());
    EXPECT_STREQ("rt", job.jobName);
    const ParsedStep &a = job.steps[0];
    EXPECT_EQ(JCF_JOB_PARALLEL, a.jobType);
    EXPECT_STREQ("/bin/echo", a.executable);
    EXPECT_STREQ("a b", a.arguments);
    EXPECT_STREQ("/dev/null", a.input);
    EXPECT_STREQ("out.$(jobid)", a.output);
    EXPECT_STREQ("err.$(jobid)", a.error);
    EXPECT_STREQ("/tmp", a.initialdir);
    EXPECT_STREQ("someone@host", a.notifyUser);
    EXPECT_TRUE(a.startDateGiven);
    EXPECT_EQ(2030, a.startDate.year);
    // Date and time are set by separate calls and end up in one startDate: year 2030 from the
    // first, minute 20 of 10:20:30 from the second.
    EXPECT_EQ(20, a.startDate.minute);
    EXPECT_EQ(42, a.userPriority);
    EXPECT_EQ(1000, a.imageSize);
    EXPECT_STREQ("small", a.jobClass);
    EXPECT_EQ(1, a.hold);
    EXPECT_STREQ("acct7", a.account);
    EXPECT_STREQ("A=1;B=2", a.environment);
    EXPECT_EQ(1, a.envCopy);
    EXPECT_STREQ("/bin/sh", a.shell);
    EXPECT_STREQ("grp", a.group);
    EXPECT_STREQ("first", a.name);
    EXPECT_STREQ("a comment", a.comment);
    EXPECT_EQ(3, a.notification);
    // The two sides number this choice differently: 2 in the builder is read back as 5, while
    // notification above is 3 on both sides. A change to either numbering shows here.
    EXPECT_EQ(5, a.checkpoint);
    EXPECT_STREQ("ckfile", a.ckptFile);
    EXPECT_STREQ("/tmp/ck", a.ckptDir);
    EXPECT_EQ(1, a.restart);
    EXPECT_EQ(0, a.restartOnSameNodes);
    EXPECT_EQ(0, a.coschedule);
    // The parser keeps the expression with its runs of blanks made one.
    EXPECT_STREQ("(Memory >= 512) && (Machine == {\"a\" \"b\"} )", a.requirements);
    EXPECT_STREQ("(Disk >= 1000)", a.preferences);
    EXPECT_TRUE(a.cpuLimit.set);
    EXPECT_TRUE(a.wallClockLimit.set);
    EXPECT_EQ(3, a.sharing);
    EXPECT_EQ(2, a.node.min);
    EXPECT_EQ(4, a.node.max);
    EXPECT_EQ(8, a.tasksPerNode);
    ASSERT_EQ(1u, a.networks.size());
    EXPECT_STREQ("MPI", a.networks[0].protocol);
    EXPECT_STREQ("sn_all", a.networks[0].type);
    EXPECT_EQ(JCF_NET_SHARED, a.networks[0].usage);
    EXPECT_EQ(JCF_NET_US, a.networks[0].mode);
    EXPECT_EQ(2, a.networks[0].instances);
    EXPECT_EQ(4, a.networks[0].rcxtblocks);
    EXPECT_EQ(1, a.largePage);
    EXPECT_EQ(1, a.bulkxfer);
    EXPECT_STREQ("rset_mcm_affinity", a.rset);
    // The calls with 0 and 7 come back in different fields, mem and task, as one range of numbers
    // covers all the affinity choices.
    EXPECT_EQ(0, a.mcm.mem);
    EXPECT_EQ(7, a.mcm.task);
    EXPECT_EQ(0, a.smt);
    const ParsedStep &b = job.steps[1];
    EXPECT_EQ(JCF_JOB_ZORBANE, b.jobType);
    EXPECT_EQ(1, b.zbShape[0]);
    EXPECT_EQ(2, b.zbShape[2]);
    EXPECT_EQ(1, b.zbRotate);
    EXPECT_EQ(2, b.zbConnection);
    // The script is what follows the last queue line: the two empty lines
    // and the script lines.
    EXPECT_STREQ("\n\necho done\n", job.script);
}

// mzsubmit's answer names the jobs the job list then waits for.
TEST(SubmissionAnswer, NamesTheReportedJobsOnly) {
    // The second row yields two names in order of appearance, and the step count after the first
    // does not disturb the match. In the third row "a b.1" is quoted and ends in a number like a
    // job name, so neither sign is enough by itself.
    struct Case {
        const char *output;
        std::vector<std::string> jobs;
    } cases[] = {
        {"mzsubmit: The job \"h1.example.7\" has been submitted.\n", {"h1.example.7"}},
        {"mzsubmit: The job \"h1.3\" with 3 job steps has been submitted.\n"
         "mzsubmit: The job \"h2.12\" has been submitted.\n",
         {"h1.3", "h2.12"}},
        // A quoted file name or text is no job; nor is an unclosed quote.
        {"mzsubmit: Processed \"/tmp/CON1.0.cmd\" as \"a b.1\"\n\"h.4", {}},
        {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.jobs, builder_detail::reported_jobs(c.output)) << c.output;
}

}  // namespace
