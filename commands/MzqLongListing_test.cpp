// The long listing against kept outputs of fixture jobs, the lines that
// depend on the step's state and the -x form, the checkpoint file joins,
// and the bounds of the adapter and task instance texts.
#include "commands/MzqLongListing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/MzqFormat.h"
#include "commands/MzqRecords.h"
#include "commands/MzqScheddListing.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"

namespace {

const int64_t kQueued = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC

// A null machine leaves machine_name as the constructor made it, so an instance without a machine
// can be built too.
TaskInstance *instance(int id, const char *machine) {
    TaskInstance *ti = new TaskInstance();
    ti->task_id = id;
    if (machine) ti->machine_name = machine;
    return ti;
}

// A completed serial step on node01, with a checkpoint file relative to
// its directory and a few consumables.
Job *serialJob() {
    Job *j = new Job();
    // This is the reference that block() gives up under the same tag, so a job passed to block()
    // must not be used afterwards. The tests build a new job for each block they ask for.
    j->get_ref("test");
    j->name = "nightly";
    j->number = 17;
    j->schedd_host = "sub.example.site";
    j->submit_host = "desk.example.site";
    j->queue_date = kQueued;
    j->queue_key = 42;
    j->credential()->user_name = "ann";
    j->credential()->unix_group = "staff";
    Step *s = static_cast<Step *>(Step::allocate());
    s->number = 0;
    s->name = "build";
    s->state_code = Step::COMPLETED;
    // The code is nonzero so that a printed code can be told from an empty line when a test
    // changes only the state.
    s->completion_code = 3;
    // One hour after queueing, 1700003600, which prints as Tue Nov 14 23:13:20 2023 in UTC.
    // CompletionLinesFollowTheState expects exactly that text.
    s->completion_date = kQueued + 3600;
    s->dispatch_time = kQueued + 60;
    s->user_priority = 50;
    s->sysprio = 12;
    s->previous_sysprio = 9;
    s->editStepVars().step_class = "short";
    s->editStepVars().group = "builders";
    s->editStepVars().account = "a-1";
    s->editStepVars().comment = "make it";
    s->editStepVars().shell = "/bin/sh";
    s->editStepVars().initial_dir = "/home/ann";
    s->editStepVars().input = "/dev/null";
    s->editStepVars().output = "build.out";
    s->editStepVars().error = "build.err";
    s->editStepVars().notification = StepVars::NOTIFY_COMPLETE;
    s->editStepVars().notify_user = "ann@desk";
    // The directory already ends in a slash, so the join must not add a second one: the file is
    // /ckpt/build.ck.
    s->editStepVars().ckpt_dir = "/ckpt/";
    s->editStepVars().ckpt_file = "build.ck";
    s->editStepVars().checkpoint = StepVars::CHECKPOINT_YES;
    s->editStepVars().image_size = 2048;
    s->editStepVars().large_page = 1;
    s->editStepVars().cpu_proc_limit()._hard = 3600;
    s->editStepVars().cpu_proc_limit()._soft = 1800;
    s->editStepVars().data_proc_limit()._hard = 2097152;
    s->editStepVars().wall_clock_limit._hard = MzLimit::UNLIMITED;
    Node *n = new Node();
    n->requirements = "(Arch == \"x86_64\")";
    n->preferences = "(Memory > 64)";
    Task *t = new Task();
    t->parallel_type = Task::MASTER;
    t->vars().executable = "/home/ann/build.sh";
    t->vars().exec_args = "-j 4";
    t->resources.insert_last(new ResourceReq("ConsumableCpus", 2));
    t->resources.insert_last(new ResourceReq("ConsumableMemory", 512));
    t->addInstance(instance(0, "node01.example.site"));
    n->addTask(t);
    s->addNode(n);
    j->addStep(s);
    return j;
}

// A running parallel step of two nodes, each with a master or a plain
// task on two machines.
Job *parallelJob() {
    Job *j = new Job();
    j->get_ref("test");
    j->name = "solver";
    j->number = 5;
    j->schedd_host = "sub.example.site";
    j->submit_host = "sub.example.site";
    j->queue_date = kQueued;
    j->queue_key = 42;
    j->credential()->user_name = "bob";
    Vector<string> env;
    env.insert(string("PATH=/bin"));
    env.insert(string("HOME=/home/bob"));
    // The environment is stored on the job and the step only refers to it, so it has to be added
    // first. The index returned here fills both halves of the step's env_ref below.
    int env_index = j->addEnvironment(env);
    Step *s = static_cast<Step *>(Step::allocate());
    s->number = 1;
    s->name = "mpi";
    s->job_type = 1;
    s->state_code = Step::RUNNING;
    s->dispatch_time = kQueued + 120;
    s->sysprio = 77;
    s->editStepVars().step_class = "long";
    s->editStepVars().flags |= StepVars::FLAG_MPICH;
    s->editStepVars().env_ref._index = env_index;
    s->editStepVars().env_ref._env = j->environment(env_index);
    // The microseconds of user and system time add up to 1100000, more than a second, so a total
    // has to carry: 61.9 s plus 1.2 s is 63.1 s, not 62 s and a fraction.
    s->usage_total().step_rusage.ru_utime.tv_sec = 61;
    s->usage_total().step_rusage.ru_utime.tv_usec = 900000;
    s->usage_total().step_rusage.ru_stime.tv_sec = 1;
    s->usage_total().step_rusage.ru_stime.tv_usec = 200000;
    s->usage_total().step_rusage.ru_maxrss = 4096;
    const char *machines[2][2] = {{"alpha.example.site", "beta.example.site"},
                                  {"gamma.example.site", "delta.example.site"}};
    // Task ids run on across the nodes: the first pass gives ids 0 and 1 on alpha and beta, the
    // second 2 and 3 on gamma and delta. Only the first node's task is the master.
    for (int k = 0; k < 2; k++) {
        Node *n = new Node();
        n->name = k == 0 ? "head" : "workers";
        n->min_instances = 1;
        n->max_instances = 2;
        Task *t = new Task();
        t->parallel_type = k == 0 ? Task::MASTER : Task::PARALLEL;
        t->vars().executable = "/home/bob/solve";
        t->vars().exec_args = "--fast";
        t->addInstance(instance(2 * k, machines[k][0]));
        t->addInstance(instance(2 * k + 1, machines[k][1]));
        n->addTask(t);
        s->addNode(n);
    }
    j->addStep(s);
    return j;
}

// Reads a whole file from the testdata directory. A file that can't be opened yields an empty
// string, so the comparison fails and prints the block instead of passing quietly.
// MIROZ_SOURCE_DIR must be a string literal, as it is joined to the path at compile time.
std::string kept(const char *name) {
    std::ifstream f(std::string(MIROZ_SOURCE_DIR "/commands/testdata/") + name);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

class MzqLongListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected dates are written in UTC while the listing prints local time; tzset makes
        // the C library take up the new zone. The setting holds for the whole process, not just
        // for this test.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // The block of the job's first step as the listing prints it.
    std::string block(Job *j, int kind, int fanout = 0) {
        MzqRecords recs;
        recs.add(j);
        // The job is released before the listing runs, so the block is made from the records
        // alone.
        j->rel_ref("test");
        // The record belongs to recs, which therefore has to live until step() has returned.
        MzqStepRec *s = recs.steps()[0];
        // The fan-out is set on the record, after the job has been read, so the job fixtures carry
        // none. The default of 0 asks for no tree.
        s->fanout = fanout;
        MzqLongListing l(kind, false);
        return l.step(s);
    }
    // The value of a labelled line ("label: value"), or "(none)".
    static std::string line(const std::string &text, const std::string &label) {
        // Labels are passed with their leading blanks, which also checks their alignment. The
        // first match in the text wins, so a label must not occur earlier as the tail of another
        // one.
        size_t at = text.find(label + ": ");
        if (at == std::string::npos) return "(none)";
        at += label.size() + 2;
        // A label with nothing after it gives an empty string, unlike a missing label, which gives
        // "(none)"; the tests rely on the difference. On a last line without a newline the count
        // is huge and substr stops at the end of the text.
        return text.substr(at, text.find('\n', at) - at);
    }
};

TEST_F(MzqLongListingTest, SerialStepMatchesTheKeptBlock) {
    std::string got = block(serialJob(), 1);
    EXPECT_EQ(kept("mzq_long_serial.txt"), got) << got;
}

TEST_F(MzqLongListingTest, ParallelStepWithTwoNodesUnderXMatchesTheKeptBlock) {
    std::string got = block(parallelJob(), MzqLongListing::KIND_SCHEDD, 2);
    EXPECT_EQ(kept("mzq_long_parallel_x.txt"), got) << got;
}

TEST_F(MzqLongListingTest, WithoutXTheParallelStepHasNoDetailNorTree) {
    // The fan-out is 2 as in the -x test above, so the missing tree is due to the query kind and
    // not to the fan-out.
    std::string got = block(parallelJob(), 1, 2);
    EXPECT_EQ("77", line(got, "    System Priority"));
    // Env and Job Queue Key keep their labels and lose only their values, though the job has both
    // set. The window, detail and tree parts checked below are left out altogether.
    EXPECT_EQ("", line(got, "                Env"));
    EXPECT_EQ("", line(got, "      Job Queue Key"));
    EXPECT_EQ(std::string::npos, got.find("User Space Windows"));
    EXPECT_EQ(std::string::npos, got.find("Detail for"));
    EXPECT_EQ(std::string::npos, got.find("Job Step Status on Allocated Hosts"));
    // The machine lines carry no state without -x.
    EXPECT_NE(std::string::npos, got.find("   Allocated Hosts : alpha.example.site::-1\n"));
}

TEST_F(MzqLongListingTest, CompletionLinesFollowTheState) {
    // The fixture always has a completion date and code, so an empty value here comes from the
    // state. NOTRUN and REJECTED are the mixed cases: they show when the step ended but no code.
    struct Case {
        int state;
        bool date, code;
    } cases[] = {
        {Step::COMPLETED, true, true},  {Step::NOTRUN, true, false},
        {Step::REJECTED, true, false},  {Step::REMOVED, true, true},
        {Step::TERMINATED, true, true}, {Step::IDLE, false, false},
        {Step::RUNNING, false, false},
    };
    for (const Case &c : cases) {
        Job *j = serialJob();
        UiLink<Step> *cur = nullptr;
        j->getFirstStep(cur)->state_code = c.state;
        std::string got = block(j, 1);
        EXPECT_EQ(c.date ? "Tue Nov 14 23:13:20 2023" : "", line(got, "    Completion Date"))
            << c.state;
        EXPECT_EQ(c.code ? "3" : "", line(got, "    Completion Code")) << c.state;
    }
}

// A time never set shows no date; one that is set shows it.
TEST_F(MzqLongListingTest, AnUnsetTimeShowsNoDate) {
    Job *j = serialJob();
    UiLink<Step> *cur = nullptr;
    Step *s = j->getFirstStep(cur);
    s->dispatch_time = 0;
    std::string got = block(j, 1);
    EXPECT_EQ("", line(got, "      Dispatch Time")) << got;
    EXPECT_EQ("", line(got, "     Hold Job Until")) << got;
    // Zero is the epoch, so a time printed without the check for unset would show up as a 1970
    // date anywhere in the block.
    EXPECT_EQ(std::string::npos, got.find("1970")) << got;
    j = serialJob();
    cur = nullptr;
    j->getFirstStep(cur)->dispatch_time = 1700003600;
    EXPECT_EQ("Tue Nov 14 23:13:20 2023", line(block(j, 1), "      Dispatch Time"));
}

TEST_F(MzqLongListingTest, CheckpointFileJoinsItsDirectory) {
    struct Case {
        // An absolute file ignores the directory, and a relative one is joined with exactly one
        // slash whether or not the directory ends in one. An empty directory adds no slash, so "a"
        // stays relative; an empty file leaves the directory with its slash.
        const char *dir, *file, *shown;
    } cases[] = {
        {"/d", "/ckpt/a", "/ckpt/a"},
        {"/d", "a", "/d/a"},
        {"/d/", "a", "/d/a"},
        {"/", "a", "/a"},
        {"", "a", "a"},
        {"/d", "", "/d/"},
    };
    for (const Case &c : cases) {
        Job *j = serialJob();
        UiLink<Step> *cur = nullptr;
        Step *s = j->getFirstStep(cur);
        s->editStepVars().ckpt_dir = c.dir;
        s->editStepVars().ckpt_file = c.file;
        EXPECT_EQ(c.shown, line(block(j, 1), "    Checkpoint File")) << c.dir << " " << c.file;
    }
}

TEST_F(MzqLongListingTest, ValuesOutsideTheirNamesShowEmptyOrTheDefault) {
    Job *j = serialJob();
    UiLink<Step> *cur = nullptr;
    Step *s = j->getFirstStep(cur);
    s->editStepVars().notification = 7;
    s->editStepVars().large_page = 0;
    s->editStepVars().smt = 5;
    std::string got = block(j, 1);
    EXPECT_EQ("", line(got, "      Notifications"));
    EXPECT_EQ("N", line(got, "         Large Page"));
    EXPECT_EQ("as_is", line(got, "       SMT required"));

    // Amounts beyond any machine are shown at the top of the range.
    j = serialJob();
    cur = nullptr;
    s = j->getFirstStep(cur);
    s->editStepVars().image_size = INT64_MAX;
    UiLink<Node> *nc = nullptr;
    UiLink<Task> *tc = nullptr;
    Task *t = s->nodes._list.next(nc)->tasks._list.next(tc);
    // Two requests of INT64_MAX would overflow a signed 64-bit sum, so the amount has to stop at
    // the top. That top is just under 2^63 bytes, which is 8 times 2^60 and rounds to "8 eb".
    t->resources.insert_last(new ResourceReq("ConsumableVirtualMemory", INT64_MAX));
    t->resources.insert_last(new ResourceReq("ConsumableVirtualMemory", INT64_MAX));
    t->resources.insert_last(new ResourceReq("ConsumableCpus", INT64_MAX));
    got = block(j, 1);
    EXPECT_EQ("8 eb", line(got, "Step Virtual Memory"));
    // The processor count stops at the largest 32-bit int instead of wrapping to a negative or
    // small number. The fixture's own request for 2 is still in the list beside the huge one.
    EXPECT_EQ("2147483647", line(got, "          Step Cpus"));
    EXPECT_EQ("8 eb", line(got, " Virtual Image Size"));
}

TEST_F(MzqLongListingTest, ParallelOrPvmStepWithoutNodesEndsAtTheSeparator) {
    for (int type : {1, 2}) {
        Job *j = new Job();
        j->get_ref("test");
        j->schedd_host = "h";
        Step *s = static_cast<Step *>(Step::allocate());
        s->job_type = type;
        j->addStep(s);
        std::string got = block(j, 1);
        const std::string sep(80, '-');
        // The separator is 80 dashes and a newline, so its last match must start 81 characters
        // before the end. The next check, first match equal to last, shows that the block has just
        // one.
        EXPECT_EQ(got.size() - sep.size() - 1, got.rfind(sep + "\n")) << type;
        EXPECT_EQ(got.find(sep), got.rfind(sep)) << type;
    }
}

TEST_F(MzqLongListingTest, HostTreeVisitsChildrenByFanOut) {
    std::vector<MzqMachRec> m;
    for (const char *n : {"m0", "m1", "m2", "m3", "m4", "m5", "m6"})
        m.push_back({n, "RUNNING", "", {}});
    // SOME_RUNNING is printed as plain RUNNING in the expected tree.
    m[3].state = "SOME_RUNNING";
    // Fan-out 2: 0 has 1 and 2; 1 (stride 2) has 3 and 5; 2 has 4 and 6.
    std::string got = MzqLongListing::hostTree(m, 2, nullptr);
    EXPECT_EQ(
        "Job Step Status on Allocated Hosts \n----------------------------------\n\n"
        "    m0:RUNNING\n    m1:RUNNING\n    m3:RUNNING\n    m5:RUNNING\n"
        "    m2:RUNNING\n    m4:RUNNING\n    m6:RUNNING\n",
        got);
    EXPECT_EQ("", MzqLongListing::hostTree(m, 0, nullptr));
    EXPECT_EQ("", MzqLongListing::hostTree({}, 2, nullptr));
}

TEST(MzqFormatBounds, AdapterTextsAndTaskInstancesAreCut) {
    // The joined text is cut to 1023 characters: 600 of a, a comma, 418 of b and the four of
    // "...)".
    std::vector<std::string> reqs{std::string(600, 'a'), std::string(600, 'b')};
    std::string joined = FormatAdapterReqList(reqs);
    EXPECT_EQ(1023u, joined.size());
    EXPECT_EQ(std::string(600, 'a') + "," + std::string(418, 'b') + "...)", joined);
    // The longest text left whole has 1018 characters. From 1019 on the first 1019 are kept and
    // the tail is added, which again makes 1023.
    EXPECT_EQ(std::string(1018, 'c'), FormatAdapterReqList({std::string(1018, 'c')}));
    EXPECT_EQ(std::string(1019, 'c') + "...)", FormatAdapterReqList({std::string(1019, 'c')}));
    EXPECT_EQ("", FormatAdapterReqList({}));

    // A single adapter text has its own, smaller bound: 128 characters pass whole, while 129
    // become 123 plus the four of "...)", 127 in all.
    EXPECT_EQ(std::string(128, 'x'), BoundAdapterText(std::string(128, 'x')));
    EXPECT_EQ(std::string(123, 'x') + "...)", BoundAdapterText(std::string(129, 'x')));

    // The machine name loses its domain at the first dot and may then have 48 characters; a longer
    // one keeps 47 and ends in a dash. No machine and an empty name both show "null". Adapters
    // follow the task id after a colon, joined by commas, each cut on its own, so a long one does
    // not shorten its neighbour.
    struct Case {
        bool has;
        std::string machine;
        std::vector<std::string> adapters;
        std::string shown;
    } cases[] = {
        {true, "node01.example.site", {}, "node01:7"},
        {false, "", {}, "null:7"},
        {true, "", {}, "null:7"},
        {true, std::string(48, 'h'), {}, std::string(48, 'h') + ":7"},
        {true, std::string(49, 'h') + ".d", {}, std::string(47, 'h') + "-:7"},
        {true, "n1", {"sw0(MPI,US,3,Shared,0M)"}, "n1:7:sw0(MPI,US,3,Shared,0M)"},
        {true,
         "n1",
         {"sw0(MPI,US,3,Shared,0M)", std::string(130, 'y')},
         "n1:7:sw0(MPI,US,3,Shared,0M)," + std::string(123, 'y') + "...)"},
    };
    for (const Case &c : cases) {
        MzqTaskInstRec ti;
        ti.task_id = 7;
        ti.has_machine = c.has;
        ti.machine = c.machine;
        ti.adapters = c.adapters;
        EXPECT_EQ(c.shown, FormatTaskInstance(&ti)) << c.machine;
    }
    EXPECT_EQ("", FormatTaskInstance(nullptr));
}

TEST(MzqFormatBounds, LimitsDatesAndBytes) {
    // This test does not use the fixture, so it has to set the zone itself for the two dates at
    // its end.
    setenv("TZ", "UTC", 1);
    tzset();
    string s;
    EXPECT_STREQ("undefined", FormatTimeLimit(s, -1).data());
    EXPECT_STREQ("unlimited", FormatTimeLimit(s, MzLimit::UNLIMITED).data());
    EXPECT_STREQ("01:00:00 (3600 seconds)", FormatTimeLimit(s, 3600).data());
    EXPECT_STREQ("2 mb (2097152 bytes)", FormatByteLimit(s, 2097152).data());
    EXPECT_STREQ("12", FormatUnitLimit(s, 12).data());
    EXPECT_STREQ("1.5 kb", AbbreviatedByteFormat2(s, 1536).data());
    EXPECT_STREQ("512 b", AbbreviatedByteFormat3(s, 512).data());
    // 90001 seconds are 86400 for one day, 3600 for one hour and 1 more; the days stand before the
    // plus sign.
    EXPECT_EQ("1+01:00:01", format_time(90001));
    // The second argument decides whether the year is shown; the seconds of 22:13:20 are dropped
    // either way.
    EXPECT_EQ("11/14/2023 22:13", CreateTimeString(kQueued, 1));
    EXPECT_EQ("11/14 22:13", CreateTimeString(kQueued, 0));
}

}  // namespace

namespace {

TEST(MzqScheddListing, JobCpuIsTheStepsCpuTimeInThirteenCharacters) {
    MzqStepRec s;
    // A record without usage gives this text, which is itself 13 characters long and so keeps the
    // column width.
    EXPECT_EQ("none recorded", MzqScheddListing::jobCpu(s));
    s.has_usage = true;
    // User and system time are added with their microseconds before the fraction is dropped:
    // 3600.6 plus 59.5 is 3660.1 seconds, hence 01:01:00. Dropping the fractions first would give
    // 3659 and 01:00:59.
    s.usage.step_rusage.ru_utime = {3600, 600000};
    s.usage.step_rusage.ru_stime = {59, 500000};
    EXPECT_EQ("01:01:00     ", MzqScheddListing::jobCpu(s));
    s.usage.step_rusage.ru_utime = {86400 * 12, 0};
    EXPECT_EQ("12+00:00:59  ", MzqScheddListing::jobCpu(s));
}

// A step checkpointed with the Quiescor tools shows the tools' id of it
// (job number times 1000 plus step number); one whose id does not fit a
// 32-bit number shows -1; any other step has no such line.
TEST_F(MzqLongListingTest, AQuiescorStepShowsItsToolsJobId) {
    struct Case {
        int job_number;
        bool quiescor;
        std::string want;
    } cases[] = {{5, true, "5001"}, {2147484, true, "-1"}, {5, false, "(none)"}};
    // The fixture's step number is 1, so job 5 gives 5001. Job 2147484 would give 2147484001,
    // above the 32-bit limit of 2147483647; it is the smallest job number for which this step's id
    // no longer fits.
    for (const Case &c : cases) {
        Job *j = parallelJob();
        j->number = c.job_number;
        UiLink<Step> *cur = nullptr;
        Step *s = j->getFirstStep(cur);
        // The flag is added to the one parallelJob() already sets, so the line must appear with
        // other flags present.
        if (c.quiescor) s->editStepVars().flags |= StepVars::FLAG_QUIESCOR_CKPT;
        std::string got = block(j, MzqLongListing::KIND_SCHEDD, 2);
        EXPECT_EQ(c.want, line(got, "  Quiescor JobID")) << c.job_number << "\n" << got;
    }
}

}  // namespace
