/*
 * Tests the parser from the outside, through parseText() and parseFile(), by looking at the
 * finished job or at the error. Most tests pass in a short text; one reads a fixture from the
 * source tree and another writes a temporary binary file. The carry_cases table drives a test of
 * which values pass from step to step, and a further test compares that table with the parser's
 * keyword table. Many expected choice values are plain numbers, so renumbering a choice list
 * breaks tests here.
 */
#include "coremz/jcf/JobCommandFile.h"

#include "coremz/jcf/JcfKeywords.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// The pointer leads into a static string. It stays valid after the call, but the next call
// overwrites the path. MIROZ_SOURCE_DIR has to be a string supplied by the build.
const char *fixture(const char *name) {
    static string path;
    path = string(MIROZ_SOURCE_DIR) + "/platform/coremz/jcf/testdata/jcf/" + name;
    return path;
}

// A failed parse is reported without ending the test, since the ASSERT macros work only in
// functions that return void. The caller then holds an empty job, so the number of steps should be
// asserted before a step is indexed.
ParsedJob parseOk(const char *text) {
    ParsedJob job;
    JcfError err;
    EXPECT_TRUE(JobCommandFile::parseText(text, "t.cmd", job, err)) << err.text().data();
    return job;
}

// A temporary file that removes itself.
struct TempFile {
    // mkstemp() replaces the six X characters in place, so the template must sit in a writable
    // array.
    char path[64];
    // The length is passed in because the data may contain zero bytes, at which strlen() would
    // stop.
    explicit TempFile(const void *data, size_t len) {
        strcpy(path, "/tmp/jcf_testXXXXXX");
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data, len), static_cast<ssize_t>(len));
        close(fd);
    }
    // Runs also when a failed ASSERT returns early from the test, so no file is left behind.
    ~TempFile() { unlink(path); }
};

}  // namespace

// The file holds every statement group the job builder writes; each value
// must land in its field.
TEST(JobCommandFile, BuilderFileParsesIntoFields) {
    ParsedJob job;
    JcfError err;
    ASSERT_TRUE(JobCommandFile::parseFile(fixture("builder_all.cmd"), job, err))
        << err.text().data();
    // 1 is the type of a job command file; the NQS test below expects 2.
    EXPECT_EQ(job.fileType, 1);
    EXPECT_STREQ(job.jobName, "alljob");
    EXPECT_STREQ(job.clusterList, "c1");
    // Fatal on purpose, because the checks below index steps 0 to 5.
    ASSERT_EQ(job.steps.size(), 6u);
    EXPECT_TRUE(job.hasScript);
    // The script begins right after the line of the last queue statement, and its leading blank
    // lines belong to it.
    EXPECT_STREQ(job.script, "\n\necho \"script line one\"\nexit 0\n");
    // Notes come from values that were translated, lowered or ignored. The fixture is expected to
    // cause none, so a note here means that some statement is now read differently.
    EXPECT_TRUE(job.notes.empty());

    const ParsedStep &s = job.steps[0];
    EXPECT_EQ(s.index, 0);
    EXPECT_STREQ(s.name, "first");
    EXPECT_EQ(s.jobType, JCF_JOB_PARALLEL);
    // The expected modes follow the job type: 1 for this parallel step, 4 for the second step, and
    // 3 for the NQS script further down.
    EXPECT_EQ(s.stepMode(), 1);
    EXPECT_STREQ(s.executable, "/bin/prog");
    EXPECT_STREQ(s.arguments, "-x 1 -y \"two words\" a=b");
    EXPECT_STREQ(s.input, "/dev/null");
    EXPECT_STREQ(s.output, "out.$(jobid).$(stepid)");
    EXPECT_STREQ(s.error, "err.$(jobid)");
    ASSERT_EQ(s.clusterOutputFiles.size(), 1u);
    EXPECT_STREQ(s.clusterOutputFiles[0].local, "/l/out");
    EXPECT_STREQ(s.clusterOutputFiles[0].remote, "/r/out");
    // cluster_input_file statements add up instead of replacing each other, and the list keeps
    // their order.
    ASSERT_EQ(s.clusterInputFiles.size(), 2u);
    EXPECT_STREQ(s.clusterInputFiles[1].local, "/l/in2");
    EXPECT_STREQ(s.clusterInputFiles[1].remote, "/r/in2");
    EXPECT_STREQ(s.initialdir, "/tmp/work");
    EXPECT_STREQ(s.notifyUser, "alice@example.com");
    ASSERT_TRUE(s.startDateGiven);
    EXPECT_EQ(s.startDate.year, 2030);
    EXPECT_EQ(s.startDate.month, 12);
    EXPECT_EQ(s.startDate.day, 31);
    EXPECT_EQ(s.startDate.hour, 23);
    EXPECT_EQ(s.startDate.minute, 15);
    EXPECT_EQ(s.userPriority, 50);
    // The field counts units of 1024 bytes, so 512 * 1024 of them make 512 MB.
    EXPECT_EQ(s.imageSize, 512 * 1024);
    EXPECT_STREQ(s.jobClass, "batch");
    EXPECT_EQ(s.hold, 1);
    EXPECT_STREQ(s.account, "acct7");
    EXPECT_STREQ(s.environment, "COPY_ALL; X=a=b");
    EXPECT_EQ(s.envCopy, 1);
    EXPECT_STREQ(s.shell, "/bin/ksh");
    EXPECT_STREQ(s.group, "grpA");
    EXPECT_EQ(s.number, 3);
    EXPECT_STREQ(s.comment, "all, statements {here}");
    EXPECT_EQ(s.notification, 1);  // error
    EXPECT_EQ(s.checkpoint, 5);    // interval
    EXPECT_EQ(s.restartFromCkpt, 1);
    EXPECT_EQ(s.restart, 0);
    EXPECT_EQ(s.restartOnSameNodes, 1);
    EXPECT_EQ(s.coschedule, 1);  // "yes " with its trailing blank
    // The uneven blanks around "&&" are part of the expectation. The expression is stored as it
    // was written and not rebuilt from a parsed form.
    EXPECT_STREQ(
        s.requirements,
        "(Arch == \"x86_64\") &&  (Disk >= 1000) &&  (Memory >= 512) && (Machine == {\"a\" "
        "\"b\"} ) && (Feature == \"f1\") && (Feature == \"f2\") && (Pool == 1) && (Pool == 2) "
        "&&  (MZ_Version >= \"3.1\")");
    EXPECT_STREQ(s.preferences, "(Disk >= 1000) && (Memory >= 512)");

    // Time limits are held in seconds: a hard limit of one hour and a soft limit of half an hour.
    EXPECT_EQ(s.cpuLimit.hard, 3600);
    EXPECT_EQ(s.cpuLimit.soft, 1800);
    // Size limits are held in bytes: 1LL << 30 is 1 GB and 512LL << 20 is half of that. The LL
    // suffix is needed for values such as 2LL << 30, which do not fit a 32-bit int.
    EXPECT_EQ(s.coreLimit.hard, 1LL << 30);
    EXPECT_EQ(s.coreLimit.soft, 512LL << 20);
    EXPECT_EQ(s.dataLimit.hard, 2LL << 30);
    EXPECT_EQ(s.dataLimit.soft, 2LL << 30);
    EXPECT_EQ(s.asLimit.hard, JCF_LIMIT_UNLIMITED);
    EXPECT_EQ(s.nprocLimit.hard, 128);
    EXPECT_EQ(s.nprocLimit.soft, 64);
    EXPECT_EQ(s.memlockLimit.hard, 64 * 1024);
    EXPECT_EQ(s.locksLimit.hard, 100);
    EXPECT_EQ(s.nofileLimit.soft, 512);
    EXPECT_EQ(s.fileLimit.hard, 10LL << 20);
    EXPECT_EQ(s.stackLimit.hard, 8LL << 20);
    EXPECT_EQ(s.rssLimit.hard, 12);
    EXPECT_EQ(s.jobCpuLimit.hard, 7200);
    EXPECT_EQ(s.wallClockLimit.hard, 10800);
    EXPECT_EQ(s.wallClockLimit.soft, 9000);
    // The set flag tells a limit that was given from one left out; the second step is checked for
    // the opposite below.
    EXPECT_TRUE(s.ckptTimeLimit.set);
    EXPECT_EQ(s.ckptTimeLimit.hard, 600);
    EXPECT_EQ(s.ckptTimeLimit.soft, 300);

    EXPECT_EQ(s.sharing, 3);
    ASSERT_EQ(s.resources.size(), 2u);
    EXPECT_STREQ(s.resources[0].name, "ConsumableCpus");
    EXPECT_EQ(s.resources[0].amount, 2);
    EXPECT_STREQ(s.resources[1].name, "ConsumableMemory");
    EXPECT_EQ(s.resources[1].amount, 512);
    EXPECT_EQ(s.node.min, 2);
    EXPECT_EQ(s.node.max, 4);
    EXPECT_EQ(s.tasksPerNode, 8);
    // Both entries survive because their protocols differ. A second MPI statement would have
    // replaced the first one in its place.
    ASSERT_EQ(s.networks.size(), 2u);
    EXPECT_STREQ(s.networks[0].protocol, "MPI");
    EXPECT_STREQ(s.networks[0].type, "sn_all");
    EXPECT_EQ(s.networks[0].usage, JCF_NET_SHARED);
    EXPECT_EQ(s.networks[0].mode, JCF_NET_US);
    EXPECT_EQ(s.networks[0].level, JCF_NET_HIGH);
    EXPECT_EQ(s.networks[0].instances, 2);
    EXPECT_EQ(s.networks[0].rcxtblocks, 4);
    EXPECT_STREQ(s.networks[1].protocol, "VOLI");
    EXPECT_EQ(s.networks[1].usage, JCF_NET_USAGE_UNSET);
    EXPECT_EQ(s.networks[1].mode, JCF_NET_IP);
    EXPECT_TRUE(s.networks[1].instancesMax);
    EXPECT_STREQ(s.ckptFile, "/ckpt/file");
    EXPECT_STREQ(s.ckptDir, "/ckpt");
    EXPECT_STREQ(s.ckptExecuteDir, "/ckpt/exec");
    EXPECT_EQ(s.largePage, 2);
    EXPECT_EQ(s.bulkxfer, 1);
    EXPECT_STREQ(s.rset, "rset_mcm_affinity");
    EXPECT_EQ(s.mcm.mem, 1);
    EXPECT_EQ(s.mcm.sni, 5);
    EXPECT_EQ(s.mcm.task, 7);
    EXPECT_EQ(s.smt, 2);

    const ParsedStep &z = job.steps[1];
    EXPECT_STREQ(z.name, "second");
    EXPECT_EQ(z.jobType, JCF_JOB_ZORBANE);
    EXPECT_EQ(z.stepMode(), 4);
    EXPECT_STREQ(z.dependency, "(first == 0) || (first >= 2)");
    // The expression splits into its comparisons in the order written: "first == 0" and then
    // "first >= 2", whose operator and value are checked here.
    ASSERT_EQ(z.dependencyTerms.size(), 2u);
    EXPECT_STREQ(z.dependencyTerms[1].op, ">=");
    EXPECT_EQ(z.dependencyTerms[1].value, 2);
    EXPECT_EQ(z.notification, 3);
    EXPECT_EQ(z.coschedule, 0);
    EXPECT_EQ(z.zbShape[0], 2);
    EXPECT_EQ(z.zbShape[2], 4);
    EXPECT_EQ(z.zbRotate, 2);
    EXPECT_EQ(z.zbConnection, 3);
    EXPECT_STREQ(z.zbRequirements, "(Memory >= 1024)");
    // Values a step does not give are its own, not the first step's.
    EXPECT_TRUE(z.jobClass.empty());
    EXPECT_FALSE(z.cpuLimit.set);
    EXPECT_TRUE(z.networks.empty());

    EXPECT_EQ(job.steps[2].blocking.type, 1);
    EXPECT_EQ(job.steps[2].totalTasks, 16);
    EXPECT_STREQ(job.steps[2].name, "2");
    EXPECT_EQ(job.steps[2].checkpoint, 2);

    const ParsedStep &m = job.steps[3];
    EXPECT_EQ(m.jobType, JCF_JOB_MPICH);
    EXPECT_EQ(m.notification, 2);
    EXPECT_EQ(m.checkpoint, 3);
    ASSERT_TRUE(m.taskGeometryGiven);
    // nodes holds one list of task numbers for each node. Tasks 0 and 3 share the first node and
    // tasks 1 and 2 the second, which makes four tasks on two nodes.
    EXPECT_EQ(m.taskGeometry.taskCount, 4);
    ASSERT_EQ(m.taskGeometry.nodes.size(), 2u);
    // The parentheses around the vector are needed: without them the macro would take the comma
    // inside the braces as the start of another argument.
    EXPECT_EQ(m.taskGeometry.nodes[0], (std::vector<int>{0, 3}));
    EXPECT_EQ(m.taskGeometry.nodes[1], (std::vector<int>{1, 2}));
    ASSERT_EQ(m.networks.size(), 1u);
    EXPECT_STREQ(m.networks[0].protocol, "MPI_VOLI");
    EXPECT_EQ(m.networks[0].usage, JCF_NET_NOT_SHARED);
    EXPECT_EQ(m.networks[0].level, JCF_NET_LOW);

    EXPECT_EQ(job.steps[4].zbSize, 32);
    EXPECT_EQ(job.steps[4].zbConnection, 1);
    EXPECT_EQ(job.steps[4].notification, 4);
    EXPECT_STREQ(job.steps[5].zbPartition, "PART01");
}

// The second step gives only a name and a dependency, so whatever else it holds was inherited. The
// third overrides one inherited value. STEP_NAME and Notification are written in mixed case to
// show that the spelling of a keyword does not depend on case.
TEST(JobCommandFile, MultiStepDependenciesAndInheritance) {
    ParsedJob job = parseOk(
        "#!/bin/ksh\n"
        "# @ STEP_NAME = prep\n"
        "# @ Notification = never\n"
        "# @ checkpoint = yes\n"
        "# @ job_type = parallel\n"
        "# @ restart = no\n"
        "# @ class = fast\n"
        "# @ queue\n"
        "# @ step_name = run\n"
        "# @ dependency = prep == 0\n"
        "# @ queue\n"
        "# @ dependency = (prep == 0) && (run != 1 || run < -2)\n"
        "# @ notification = always\n"
        "# @ queue\n"
        "echo hi\n");
    ASSERT_EQ(job.steps.size(), 3u);
    const ParsedStep &run = job.steps[1];
    EXPECT_STREQ(run.name, "run");
    // Inherited from the step before.
    EXPECT_EQ(run.notification, 3);
    // Each choice list has its own numbering: this 3 means yes, while the 3 of notification above
    // means never.
    EXPECT_EQ(run.checkpoint, 3);
    EXPECT_EQ(run.jobType, JCF_JOB_PARALLEL);
    EXPECT_EQ(run.restart, 0);
    // Not inherited.
    EXPECT_TRUE(run.jobClass.empty());
    ASSERT_EQ(run.dependencyTerms.size(), 1u);
    EXPECT_STREQ(run.dependencyTerms[0].step, "prep");

    const ParsedStep &last = job.steps[2];
    // The third step gives no step_name, so it is named after its index.
    EXPECT_STREQ(last.name, "2");
    // The step's own "always", stored as 0, wins over the "never" that has passed down from the
    // first step.
    EXPECT_EQ(last.notification, 0);
    // The terms form a flat list in the order written, without the operators or parentheses that
    // join them. The third one is "run < -2", which also shows that a negative value can be read.
    ASSERT_EQ(last.dependencyTerms.size(), 3u);
    EXPECT_STREQ(last.dependencyTerms[2].step, "run");
    EXPECT_EQ(last.dependencyTerms[2].value, -2);
    // Every step runs the script.
    EXPECT_TRUE(job.hasScript);
    // None of the steps names an executable. They are accepted because the echo line after the
    // last queue counts as a script.
    EXPECT_TRUE(last.executable.empty());
}

namespace {

// This and the helpers after it turn fields of different types into std::string, so that one table
// can compare them all with == and a failure prints readable text.
std::string txt(const string &s) { return std::string(s.data()); }
std::string num(long long n) { return std::to_string(n); }
// "unset" keeps a limit that was never given apart from one that was given with some number. The
// value "3:00,2:00" comes out as "180,120".
std::string lim(const JcfLimit &l) {
    return l.set ? num(l.hard) + "," + num(l.soft) : std::string("unset");
}
// An empty list gives an empty string, which is also what a fresh step shows. One resource gives,
// for example, "ConsumableCpus(2)".
std::string res(const std::vector<JcfResource> &r) {
    std::string out;
    for (const JcfResource &e : r) out += txt(e.name) + "(" + num(e.amount) + ")";
    return out;
}
// The semicolon closes each pair, so a second pair would show up as extra text: "/l/in,/r/in;" is
// a list of one.
std::string files(const std::vector<JcfClusterFile> &f) {
    std::string out;
    for (const JcfClusterFile &e : f) out += txt(e.local) + "," + txt(e.remote) + ";";
    return out;
}
// Prints the parts that the table's values set. The instance counts and the level are left out, so
// this text does not show a change in them.
std::string nets(const std::vector<JcfNetwork> &n) {
    std::string out;
    for (const JcfNetwork &e : n)
        out += txt(e.protocol) + ":" + txt(e.type) + ":" + num(e.usage) + ":" + num(e.mode) + ";";
    return out;
}

// One keyword: a value for it, whether the step after the one that gives it
// takes it over, and the step's fields that the statement sets.
struct CarryCase {
    const char *keyword;
    // Must lead to something other than the field's default; otherwise the test cannot see the
    // statement and reports that it set nothing.
    const char *value;
    bool carried;
    // A plain function pointer, to which the lambdas in the table convert because they capture
    // nothing. The one for step_name looks at nameGiven first, since finish() also fills in the
    // name of steps that gave none. The one for tasks_per_machine reads tasksPerNode, the field
    // that both keywords share.
    std::string (*fields)(const ParsedStep &);
};

// A later step starts from the step before it only in its notification,
// checkpoint, coschedule, job type and restart settings; every other
// keyword applies to the step that gives it.
const CarryCase carry_cases[] = {
    {"notification", "never", true, [](const ParsedStep &s) { return num(s.notification); }},
    {"checkpoint", "interval", true, [](const ParsedStep &s) { return num(s.checkpoint); }},
    {"coschedule", "yes", true, [](const ParsedStep &s) { return num(s.coschedule); }},
    {"job_type", "parallel", true, [](const ParsedStep &s) { return num(s.jobType); }},
    {"restart", "no", true, [](const ParsedStep &s) { return num(s.restart); }},
    {"restart_from_ckpt", "yes", true, [](const ParsedStep &s) { return num(s.restartFromCkpt); }},
    {"restart_on_same_nodes", "yes", true,
     [](const ParsedStep &s) { return num(s.restartOnSameNodes); }},

    {"executable", "/bin/other", false, [](const ParsedStep &s) { return txt(s.executable); }},
    {"arguments", "-a 1", false, [](const ParsedStep &s) { return txt(s.arguments); }},
    {"input", "/tmp/in", false, [](const ParsedStep &s) { return txt(s.input); }},
    {"output", "/tmp/out", false, [](const ParsedStep &s) { return txt(s.output); }},
    {"error", "/tmp/err", false, [](const ParsedStep &s) { return txt(s.error); }},
    {"initialdir", "/tmp", false, [](const ParsedStep &s) { return txt(s.initialdir); }},
    {"notify_user", "bob", false, [](const ParsedStep &s) { return txt(s.notifyUser); }},
    {"environment", "A=1", false, [](const ParsedStep &s) { return txt(s.environment); }},
    {"shell", "/bin/ksh", false, [](const ParsedStep &s) { return txt(s.shell); }},
    {"class", "fast", false, [](const ParsedStep &s) { return txt(s.jobClass); }},
    {"account_no", "a7", false, [](const ParsedStep &s) { return txt(s.account); }},
    {"comment", "c", false, [](const ParsedStep &s) { return txt(s.comment); }},
    {"mz_res_id", "h.3.r", false, [](const ParsedStep &s) { return txt(s.reservationId); }},
    {"group", "g", false, [](const ParsedStep &s) { return txt(s.group); }},
    {"parallel_path", "/pp", false, [](const ParsedStep &s) { return txt(s.parallelPath); }},
    {"ckpt_dir", "/ck", false, [](const ParsedStep &s) { return txt(s.ckptDir); }},
    {"ckpt_file", "f", false, [](const ParsedStep &s) { return txt(s.ckptFile); }},
    {"ckpt_execute_dir", "/x", false, [](const ParsedStep &s) { return txt(s.ckptExecuteDir); }},
    {"rset", "rset_mcm_affinity", false, [](const ParsedStep &s) { return txt(s.rset); }},
    {"zb_partition", "P1", false, [](const ParsedStep &s) { return txt(s.zbPartition); }},
    {"zb_user_list", "u1 u2", false, [](const ParsedStep &s) { return txt(s.zbUserList); }},
    {"step_name", "named", false,
     [](const ParsedStep &s) { return s.nameGiven ? txt(s.name) : std::string(); }},
    {"dependency", "(0 == 0)", false,
     [](const ParsedStep &s) { return txt(s.dependency) + num(s.dependencyTerms.size()); }},
    {"requirements", "(Memory >= 64)", false,
     [](const ParsedStep &s) { return txt(s.requirements); }},
    {"preferences", "(Disk >= 64)", false, [](const ParsedStep &s) { return txt(s.preferences); }},
    {"zb_requirements", "(Memory >= 64)", false,
     [](const ParsedStep &s) { return txt(s.zbRequirements); }},
    {"user_priority", "70", false, [](const ParsedStep &s) { return num(s.userPriority); }},
    {"number", "4", false, [](const ParsedStep &s) { return num(s.number); }},
    {"sysprio", "9", false, [](const ParsedStep &s) { return num(s.sysprio); }},
    {"wclimit_add", "5", false, [](const ParsedStep &s) { return num(s.wclimitAdd); }},
    {"consumablecpus", "2", false, [](const ParsedStep &s) { return num(s.consumableCpus); }},
    {"consumablememory", "64", false, [](const ParsedStep &s) { return num(s.consumableMemory); }},
    {"image_size", "2 mb", false, [](const ParsedStep &s) { return num(s.imageSize); }},
    {"startdate", "12/31/2030 23:15", false,
     [](const ParsedStep &s) { return s.startDateGiven ? num(s.startDate.year) : std::string(); }},
    {"bulkxfer", "yes", false, [](const ParsedStep &s) { return num(s.bulkxfer); }},
    {"preemptable", "no", false, [](const ParsedStep &s) { return num(s.preemptable); }},
    {"hold", "user", false, [](const ParsedStep &s) { return num(s.hold); }},
    {"node_usage", "not_shared", false, [](const ParsedStep &s) { return num(s.sharing); }},
    {"env_copy", "master", false, [](const ParsedStep &s) { return num(s.envCopy); }},
    {"smt", "yes", false, [](const ParsedStep &s) { return num(s.smt); }},
    {"zb_connection", "mesh", false, [](const ParsedStep &s) { return num(s.zbConnection); }},
    {"zb_rotate", "false", false, [](const ParsedStep &s) { return num(s.zbRotate); }},
    {"zb_partition_type", "htc_smp", false,
     [](const ParsedStep &s) { return num(s.zbPartitionType); }},
    {"machine_order", "cpus", false, [](const ParsedStep &s) { return num(s.machineOrder); }},
    {"cluster_option", "scale_across", false,
     [](const ParsedStep &s) { return num(s.clusterOption); }},
    {"large_page", "m", false, [](const ParsedStep &s) { return num(s.largePage); }},
    {"cpu_limit", "1:00", false, [](const ParsedStep &s) { return lim(s.cpuLimit); }},
    {"job_cpu_limit", "2:00", false, [](const ParsedStep &s) { return lim(s.jobCpuLimit); }},
    {"wall_clock_limit", "3:00,2:00", false,
     [](const ParsedStep &s) { return lim(s.wallClockLimit); }},
    {"ckpt_time_limit", "4:00", false, [](const ParsedStep &s) { return lim(s.ckptTimeLimit); }},
    {"core_limit", "1mb", false, [](const ParsedStep &s) { return lim(s.coreLimit); }},
    {"data_limit", "2mb", false, [](const ParsedStep &s) { return lim(s.dataLimit); }},
    {"as_limit", "3mb", false, [](const ParsedStep &s) { return lim(s.asLimit); }},
    {"memlock_limit", "4mb", false, [](const ParsedStep &s) { return lim(s.memlockLimit); }},
    {"file_limit", "5mb", false, [](const ParsedStep &s) { return lim(s.fileLimit); }},
    {"stack_limit", "6mb", false, [](const ParsedStep &s) { return lim(s.stackLimit); }},
    {"rss_limit", "7mb", false, [](const ParsedStep &s) { return lim(s.rssLimit); }},
    {"nproc_limit", "10", false, [](const ParsedStep &s) { return lim(s.nprocLimit); }},
    {"locks_limit", "11", false, [](const ParsedStep &s) { return lim(s.locksLimit); }},
    {"nofile_limit", "12", false, [](const ParsedStep &s) { return lim(s.nofileLimit); }},
    {"node", "2,3", false,
     [](const ParsedStep &s) { return num(s.node.min) + "," + num(s.node.max); }},
    {"min_nodes", "2", false, [](const ParsedStep &s) { return num(s.node.min); }},
    {"max_nodes", "3", false, [](const ParsedStep &s) { return num(s.node.max); }},
    {"tasks_per_node", "2", false, [](const ParsedStep &s) { return num(s.tasksPerNode); }},
    {"tasks_per_machine", "3", false, [](const ParsedStep &s) { return num(s.tasksPerNode); }},
    {"total_tasks", "4", false, [](const ParsedStep &s) { return num(s.totalTasks); }},
    {"blocking", "unlimited", false, [](const ParsedStep &s) { return num(s.blocking.type); }},
    {"task_geometry", "{(0,1) (2)}", false,
     [](const ParsedStep &s) { return s.taskGeometryGiven ? txt(s.taskGeometryText) : ""; }},
    {"network.mpi", "sn_all,shared,US", false,
     [](const ParsedStep &s) { return nets(s.networks); }},
    {"network.voli", "sn_single,,IP", false, [](const ParsedStep &s) { return nets(s.networks); }},
    {"network.mpi_voli", "sn_all,not_shared,US", false,
     [](const ParsedStep &s) { return nets(s.networks); }},
    {"resources", "ConsumableCpus(2)", false, [](const ParsedStep &s) { return res(s.resources); }},
    {"node_resources", "ConsumableMemory(64 mb)", false,
     [](const ParsedStep &s) { return res(s.nodeResources); }},
    {"dstg_resources", "ConsumableCpus(1)", false,
     [](const ParsedStep &s) { return res(s.dstgResources); }},
    {"zb_size", "32", false, [](const ParsedStep &s) { return num(s.zbSize); }},
    {"zb_shape", "2x2x4", false,
     [](const ParsedStep
            &s) { return num(s.zbShape[0]) + "x" + num(s.zbShape[1]) + "x" + num(s.zbShape[2]); }},
    {"mcm_affinity_options", "mcm_mem_pref mcm_accumulate", false,
     [](const ParsedStep &s) { return num(s.mcm.mem) + "," + num(s.mcm.task); }},
    {"cluster_input_file", "/l/in,/r/in", false,
     [](const ParsedStep &s) { return files(s.clusterInputFiles); }},
    {"cluster_output_file", "/l/out,/r/out", false,
     [](const ParsedStep &s) { return files(s.clusterOutputFiles); }},
};

}  // namespace

// Each keyword given in the second of four steps: the step takes it, the
// steps after it take it over or start afresh, and the step before it is
// untouched.
TEST(JobCommandFile, LaterStepsTakeOverOnlyTheRestartCheckpointNotificationAndTypeKeywords) {
    // A default step supplies the starting value of each field, so the expectations follow the
    // defaults of ParsedStep instead of repeating them here.
    ParsedStep fresh;
    for (const CarryCase &c : carry_cases) {
        SCOPED_TRACE(c.keyword);
        // For the class row the text is "# @ queue", "# @ class = fast", three more queue lines
        // and "echo run". The first queue closes a step without the keyword. The echo line gives
        // the job a script, without which the steps would be refused for having no executable.
        std::string text = std::string("# @ queue\n# @ ") + c.keyword + " = " + c.value +
                           "\n# @ queue\n# @ queue\n# @ queue\necho run\n";
        ParsedJob job;
        JcfError err;
        // Parsing has to succeed for the dependency row as well. Its "(0 == 0)" in the second step
        // refers to the first step by its default name, "0".
        ASSERT_TRUE(JobCommandFile::parseText(text.c_str(), "t.cmd", job, err))
            << err.text().data();
        // A failure here ends the whole test and not just this row, as the lines below index all
        // four steps.
        ASSERT_EQ(job.steps.size(), 4u);
        std::string given = c.fields(job.steps[1]);
        std::string initial = c.fields(fresh);
        // Without this check a keyword that stored nothing would pass the comparisons below
        // whenever carried is false.
        EXPECT_NE(given, initial) << "the statement set nothing";
        EXPECT_EQ(c.fields(job.steps[0]), initial);
        // Looks at two later steps and not one, because a carried value has to be handed on again
        // by a step that does not give the keyword itself.
        for (int i = 2; i < 4; i++) EXPECT_EQ(c.fields(job.steps[i]), c.carried ? given : initial);
    }
}

// The table above decides every keyword but the job-wide ones and the
// machine attributes: a keyword added to the table needs its row.
TEST(JobCommandFile, EveryStepKeywordHasACarryCase) {
    // The names are compared exactly, so a row has to spell its keyword as the keyword table does.
    std::set<std::string> decided;
    for (const CarryCase &c : carry_cases) decided.insert(c.keyword);
    // The type and the array have the same name, and the array hides the type, so the word struct
    // is needed to name the type.
    for (const struct keytab &k : keytab) {
        // Entries without a name cannot be written in a file, and machine attributes are refused
        // as statements, so neither can have a row.
        if (k.jcf_name == nullptr || *k.jcf_name == '\0' || jcf_is_attribute_kind(k.kind)) continue;
        // These cannot be tested by a row: queue ends a step and sets no field from a value, the
        // two job-wide keywords are ignored with a note in a second step, and pvm is refused.
        if (k.kind == JCF_QUEUE || k.kind == JCF_JOB_NAME || k.kind == JCF_CLUSTER_LIST ||
            k.kind == JCF_PVM)
            continue;
        // Prints the keyword that lacks a row. Adding the row also forces a decision on whether
        // later steps inherit it.
        EXPECT_TRUE(decided.count(k.jcf_name)) << k.jcf_name;
    }
}

TEST(JobCommandFile, NotesForTranslatedAndIgnoredValues) {
    ParsedJob job = parseOk(
        "# @ executable = /bin/a\n"
        "# @ checkpoint = user_initiated\n"
        "# @ user_priority = 250\n"
        "# @ resources = ConsumableCpus(1) ConsumableCpus(4)\n"
        "# @ queue\n"
        "# @ executable = /bin/b\n"
        "# @ job_name = late\n"
        "# @ queue\n");
    // user_initiated ends up with the same number as yes.
    EXPECT_EQ(job.steps[0].checkpoint, 3);
    // The 250 in the text is lowered to the maximum of 100.
    EXPECT_EQ(job.steps[0].userPriority, 100);
    ASSERT_EQ(job.steps[0].resources.size(), 1u);
    // Of the two ConsumableCpus entries the first one counts, so the amount is 1 and not 4 or 5.
    EXPECT_EQ(job.steps[0].resources[0].amount, 1);
    // job_name appears after the first queue statement, so it belongs to the second step and the
    // job stays without a name.
    EXPECT_TRUE(job.jobName.empty());
    // Each of the four statements leaves one note, and the notes stand in the order of the file.
    ASSERT_EQ(job.notes.size(), 4u);
    EXPECT_EQ(job.notes[0].line, 2);
    // find() of this string type returns -1 when the text does not occur.
    EXPECT_NE(job.notes[0].message.find("translated to yes"), -1);
    EXPECT_EQ(job.notes[1].line, 3);
    EXPECT_EQ(job.notes[2].line, 4);
    EXPECT_EQ(job.notes[3].line, 7);
    EXPECT_STREQ(job.notes[3].keyword, "job_name");
}

TEST(JobCommandFile, NqsScriptIsOneStepRunningItself) {
    ParsedJob job = parseOk(
        "#!/bin/sh\n"
        "#@$-q batch\n"
        "#@$-r nqsjob\n"
        "#@$-lt 10:00\n"
        "#@$\n"
        "echo nqs\n");
    EXPECT_EQ(job.fileType, 2);
    // There is no queue statement in the text; for an NQS script the parser pushes the one step
    // itself.
    ASSERT_EQ(job.steps.size(), 1u);
    EXPECT_EQ(job.steps[0].stepMode(), 3);
    // The options are stored through the same dispatch as job command file keywords: -q sets the
    // class, -r the job name, and -lt the CPU limit, where 10:00 is 10 * 60 = 600 seconds.
    EXPECT_STREQ(job.steps[0].jobClass, "batch");
    EXPECT_STREQ(job.jobName, "nqsjob");
    EXPECT_EQ(job.steps[0].cpuLimit.hard, 600);
    // The step runs the script itself, so its executable is the name under which the text was
    // parsed.
    EXPECT_STREQ(job.steps[0].executable, "t.cmd");
}

// Each kind of bad input: the message names the file, the line and the
// keyword, and the job passed in is not touched.
TEST(JobCommandFile, BadInputNamesFileLineAndKeyword) {
    struct Case {
        const char *text;
        int line;
        // Expected in the spelling of the text, such as "Data_Limit", because the error quotes the
        // statement. Where a statement is missing, this is the keyword that was expected.
        const char *keyword;
        // Only a part of the message, so the rest may be reworded. For task_geometry = {(0,2)} it
        // is "exactly 0 to 1": two tasks are listed, so their numbers have to be 0 and 1.
        const char *message;
    } cases[] = {
        {"# @ executable = /a\n# @ user = root\n# @ queue\n", 2, "user",
         "not a job command file keyword"},
        {"# @ executable = /a\n# @ uid = 0\n# @ queue\n", 2, "uid",
         "not a job command file keyword"},
        {"# @ executable = /a\n# @ Arch = x86\n# @ queue\n", 2, "Arch", "machine attribute"},
        {"# @ executable = /a\n# @ notification = sometimes\n# @ queue\n", 2, "notification",
         "not one of"},
        {"# @ executable = /a\n# @ node = 4,2\n# @ queue\n", 2, "node", "above the maximum"},
        {"# @ executable = /a\n# @ wall_clock_limit = 1:70\n# @ queue\n", 2, "wall_clock_limit",
         "below 60"},
        {"# @ executable = /a\n# @ Data_Limit = 5 qb\n# @ queue\n", 2, "Data_Limit",
         "not a valid unit"},
        {"# @ executable = /a\n# @ Nofile_Limit = 5kb\n# @ queue\n", 2, "Nofile_Limit",
         "takes no unit"},
        {"# @ executable = /a\n# @ Cpu_Limit = 10,20\n# @ queue\n", 2, "Cpu_Limit",
         "above the hard limit"},
        {"# @ executable = /a\n# @ requirements = (Arch == \"x\"\n# @ queue\n", 2, "requirements",
         "not closed"},
        {"# @ executable = /a\n# @ executable\n# @ queue\n", 2, "executable", "no \"=\""},
        {"# @ class = a\n# @ queue\n", 2, "executable", "no executable"},
        {"# @ executable = /a\n# @ queue\n# @ executable = /b\n# @ dependency = nosuch == 0\n"
         "# @ queue\n",
         4, "dependency", "does not exist"},
        {"# @ executable = /a\n# @ dependency = later == 0\n# @ queue\n# @ executable = /b\n"
         "# @ step_name = later\n# @ queue\n",
         2, "dependency", "does not come before"},
        {"# @ executable = /a\n# @ step_name = s\n# @ queue\n# @ executable = /b\n"
         "# @ step_name = s\n# @ queue\n",
         5, "step_name", "used by two steps"},
        {"# @ executable = /a\n# @ queue\n# @ class = late\n", 3, "class", "belongs to no step"},
        {"# @ executable = /a\n", 0, "queue", "no queue statement"},
        {"# @ executable = /a\n# @ pvm = 2\n# @ queue\n", 2, "pvm", "PVM3"},
        {"# @ executable = /a\n# @ task_geometry = {(0,2)}\n# @ queue\n", 2, "task_geometry",
         "exactly 0 to 1"},
        {"# @ executable = /a\n# @ cluster_input_file = /only/local\n# @ queue\n", 2,
         "cluster_input_file", "joined by a comma"},
    };
    for (const Case &c : cases) {
        // Prints the text of the row with a failure, since the rows all fail on the same source
        // lines.
        SCOPED_TRACE(c.text);
        ParsedJob job;
        // A marker set before the call. If the parser wrote into the caller's job before it had
        // succeeded, the name or the list of steps would show it.
        job.jobName = "untouched";
        JcfError err;
        EXPECT_FALSE(JobCommandFile::parseText(c.text, "bad.cmd", job, err));
        EXPECT_STREQ(err.file, "bad.cmd");
        EXPECT_EQ(err.line, c.line);
        EXPECT_STREQ(err.keyword, c.keyword);
        EXPECT_NE(err.message.find(c.message), -1) << err.message.data();
        EXPECT_STREQ(job.jobName, "untouched");
        EXPECT_TRUE(job.steps.empty());
        // The whole message carries all three.
        string t = err.text();
        EXPECT_NE(t.find("bad.cmd"), -1);
        EXPECT_NE(t.find(c.keyword), -1);
    }
}

TEST(JobCommandFile, UnreadableAndNonTextFiles) {
    ParsedJob job;
    JcfError err;
    // This path does not exist, so the open itself fails. Line numbers play no part here, but the
    // error still has to carry the path.
    EXPECT_FALSE(JobCommandFile::parseFile("/nonexistent/dir/job.cmd", job, err));
    EXPECT_STREQ(err.file, "/nonexistent/dir/job.cmd");
    EXPECT_NE(err.message.find("cannot be opened"), -1);

    // A directory reaches a different message from the missing file above: reading it as a job
    // command file fails.
    EXPECT_FALSE(JobCommandFile::parseFile("/tmp", job, err));
    EXPECT_NE(err.message.find("cannot be read"), -1) << err.message.data();

    const char bin[] =
        "# @ executable = /a\n# @ queue\n\x7f"
        "ELF\x02\x01\x01\0\0\0";
    // sizeof counts the terminating zero of the literal, and the - 1 leaves it out of the file.
    // The zero bytes inside the data are written.
    TempFile f(bin, sizeof bin - 1);
    EXPECT_FALSE(JobCommandFile::parseFile(f.path, job, err));
    EXPECT_STREQ(err.file, f.path);
    EXPECT_EQ(err.line, 3);
    EXPECT_NE(err.message.find("not a text file"), -1);
    // The same job went through all three failing calls and must still be empty.
    EXPECT_TRUE(job.steps.empty());
}

TEST(JobCommandFile, ScriptOfOnlyCommentsIsNoScript) {
    ParsedJob job;
    JcfError err;
    EXPECT_FALSE(JobCommandFile::parseText("# @ class = a\n# @ queue\n\n# just a note\n   \n",
                                           "c.cmd", job, err));
    // No statement is at fault, so the error points to the queue line of the step that lacks an
    // executable.
    EXPECT_EQ(err.line, 2);
    EXPECT_NE(err.message.find("no script"), -1);
}
