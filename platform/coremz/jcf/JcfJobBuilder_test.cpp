// The job builder: a parsed job command file into the job objects, their
// round trip through a memory XDR record, the owner's credential, step
// dependencies, environments, and the temporary files of standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "testing/ContextDump.h"
#include "coremz/config/MzConfig.h"
#include "coremz/jcf/JcfJobBuilder.h"
#include "coremz/jcf/JobCommandFile.h"

namespace {

// The returned pointer is into a static string that the next call overwrites, so use it at once
// and never hold two of them.
const char *fixture(const char *name) {
    static string path;
    path = string(MIROZ_SOURCE_DIR) + "/platform/coremz/jcf/testdata/jcf/" + name;
    return path;
}

// Walks the list's own links with a cursor that starts at null, taking exactly count() elements.
// The vector holds bare pointers and no references, so it must not be used after the owning job is
// released.
template <class T, template <class> class List>
std::vector<T *> elements(List<T> &l) {
    std::vector<T *> out;
    UiLink<T> *cur = nullptr;
    for (int i = 0; i < l.count(); i++) out.push_back(l._list.next(cur));
    return out;
}

// Copies into a std::vector so that one EXPECT_EQ checks length, order and contents together and
// prints both sides when they differ.
std::vector<string> strings(const Vector<string> &v) {
    std::vector<string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
    return out;
}

std::vector<string> list(std::initializer_list<const char *> items) {
    std::vector<string> out;
    for (const char *t : items) out.push_back(string(t));
    return out;
}

// These are writable arrays because the environment is an array of char pointers. X stands between
// the other two so that tests can tell a value replaced in place from one appended at the end.
char env_home[] = "HOME=/home/tester";
char env_x[] = "X=old";
char env_path[] = "PATH=/usr/bin";
char *test_environ[] = {env_home, env_x, env_path, nullptr};

// A builder with fixed submitting-side values.
JcfJobBuilder builder() {
    JcfJobBuilder b;
    b.submit_host = "login1.example";
    b.submit_dir = "/home/tester/jobs";
    // A fixed clock lets the submit time and queue date be compared with exact numbers.
    b.now = 1900000000;
    // The array has static storage, so it outlives every builder that points at it.
    b.environment = test_environ;
    return b;
}

// Parses under the file name t.cmd and then builds. A null return means that either stage failed,
// with err holding the reason. A returned job already carries one reference, which the test must
// drop with rel_ref("test"). Pass a builder of your own to change a setting, since it is taken by
// value.
Job *build_text(const char *text, JcfError &err, JcfJobBuilder b = builder()) {
    ParsedJob pj;
    if (!JobCommandFile::parseText(text, "t.cmd", pj, err)) return nullptr;
    return b.build(pj, err);
}

// Every test on this fixture is also a leak check: the number of live Context objects must be the
// same after the test as before it. A test therefore has to release each job it builds or decodes
// before it returns.
class JcfJobBuilderTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

// The fixture holds every statement group the job builder writes.
class BuilderFixture : public JcfJobBuilderTest {
  protected:
    void SetUp() override {
        // The base class must count the live objects before the job is built, or the job would be
        // part of the starting count and its release would look like a mismatch.
        JcfJobBuilderTest::SetUp();
        JcfError err;
        JcfJobBuilder b = builder();
        b.schedd_host = "sched.example";
        b.number = 42;
        b.monitor_program = "/bin/notify";
        b.monitor_arg = "login1:4000";
        job = b.buildFile(fixture("builder_all.cmd"), err);
        ASSERT_NE(job, nullptr) << err.text().data();
        steps = elements(job->steps);
        // The tests index steps[0] to steps[5] without further checks, so a wrong count has to
        // stop here.
        ASSERT_EQ(steps.size(), 6u);
    }
    void TearDown() override {
        // The vector points into the job, so it is emptied before the job goes away.
        steps.clear();
        // The job is null when the build in SetUp failed; TearDown still runs then. The release
        // has to come before the base class compares the object counts.
        if (job) job->rel_ref("test");
        JcfJobBuilderTest::TearDown();
    }
    Job *job = nullptr;
    std::vector<Step *> steps;
};

TEST_F(BuilderFixture, JobWideFields) {
    EXPECT_STREQ(job->name, "alljob");
    // The id is the schedd host and the job number joined by a dot: "sched.example" and 42.
    EXPECT_STREQ(job->id(), "sched.example.42");
    EXPECT_EQ(job->queue_key, 42);
    EXPECT_STREQ(job->submitting_schedd_host.data(), "sched.example");
    EXPECT_STREQ(job->submit_host, "login1.example");
    EXPECT_STREQ(job->submit_dir, "/home/tester/jobs");
    EXPECT_EQ(job->submit_time, 1900000000);
    EXPECT_EQ(job->queue_date, 1900000000);
    EXPECT_EQ(job->job_type, Job::BATCH);
    EXPECT_STREQ(job->monitor_program.data(), "/bin/notify");
    EXPECT_STREQ(job->monitor_arg.data(), "login1:4000");
    EXPECT_EQ(strings(job->requested_clusters), list({"c1"}));
    // One program for each of the six steps, in step order.
    EXPECT_EQ(strings(job->executables), list({"/bin/prog", "/bin/zb", "/bin/blocked", "/bin/mpich",
                                               "/bin/zbsize", "/bin/zbpart"}));
    EXPECT_EQ(strings(job->cluster_input_local), list({"/l/in1", "/l/in2"}));
    EXPECT_EQ(strings(job->cluster_input_remote), list({"/r/in1", "/r/in2"}));
    EXPECT_EQ(strings(job->cluster_output_local), list({"/l/out"}));
    EXPECT_EQ(strings(job->cluster_output_remote), list({"/r/out"}));

    // The whole file travels with the job.
    FILE *fp = fopen(fixture("builder_all.cmd"), "r");
    ASSERT_NE(fp, nullptr);
    string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text += string(buf, static_cast<int>(n));
    // Each chunk is added with its explicit length, because fread puts no terminating null in buf.
    fclose(fp);
    EXPECT_TRUE(job->jcf_text == text);

    // One environment per step, each step's reference pointing at its own.
    ASSERT_EQ(job->environmentCount(), 6);
    for (size_t i = 0; i < steps.size(); i++) {
        // A reference holds both an index and a pointer. Both are checked, since they must name
        // the same environment.
        EXPECT_EQ(steps[i]->stepVars().env_ref._index, static_cast<int>(i));
        EXPECT_EQ(steps[i]->stepVars().env_ref._env, job->environment(static_cast<int>(i)));
        EXPECT_EQ(steps[i]->job(), job);
        EXPECT_EQ(steps[i]->number, static_cast<int>(i));
    }
    // X keeps its place between HOME and PATH although its value changed from "old" to "a=b". The
    // value itself may contain an equals sign, because the name ends at the first one.
    EXPECT_EQ(strings(*job->environment(0)), list({"HOME=/home/tester", "X=a=b", "PATH=/usr/bin"}));
    EXPECT_EQ(job->environment(1)->size(), 0);
    // Six environments have the indexes 0 to 5, so 6 is one past the end and gives null rather
    // than a bad read.
    EXPECT_EQ(job->environment(6), nullptr);
}

TEST_F(BuilderFixture, FirstStepAndItsSettings) {
    Step &s = *steps[0];
    EXPECT_STREQ(s.name, "first");
    EXPECT_EQ(s.job_type, 1);  // parallel
    EXPECT_EQ(s.user_priority, 50);
    EXPECT_EQ(s.sharing, 3);
    EXPECT_EQ(s.node_usage, 3);
    EXPECT_EQ(s.hold_type, 1);
    // The hold shows up twice, as hold_type and as a bit in the step's flags. The comparison is
    // exact, so a stray extra flag fails it as well.
    EXPECT_EQ(s.flags, Step::FLAG_USER_HOLD | Step::FLAG_BULKXFER);
    EXPECT_EQ(s.jcf_number, 3);
    EXPECT_EQ(s.state_code, Step::IDLE);
    EXPECT_TRUE(s.dependency.empty());
    EXPECT_EQ(s.umask.length(), 3);

    StepVars &v = s.editStepVars();
    EXPECT_STREQ(v.step_class, "batch");
    EXPECT_STREQ(v.account.data(), "acct7");
    EXPECT_STREQ(v.group, "grpA");
    EXPECT_STREQ(v.comment.data(), "all, statements {here}");
    EXPECT_STREQ(v.shell, "/bin/ksh");
    EXPECT_STREQ(v.initial_dir, "/tmp/work");
    EXPECT_STREQ(v.input, "/dev/null");
    // The $(jobid) and $(stepid) variables stay unexpanded in the step, so the builder is not the
    // place where they are replaced.
    EXPECT_STREQ(v.output, "out.$(jobid).$(stepid)");
    EXPECT_STREQ(v.error, "err.$(jobid)");
    EXPECT_STREQ(v.notify_user.data(), "alice@example.com");
    // The expected start is 23:15 on 31 December 2030 in local time. The struct counts years from
    // 1900 and months from 0, hence 11 for December.
    struct tm start = {};
    start.tm_year = 2030 - 1900;
    start.tm_mon = 11;
    start.tm_mday = 31;
    start.tm_hour = 23;
    start.tm_min = 15;
    // Minus one lets mktime decide whether daylight saving time applies, so the test does not
    // depend on the time zone of the machine.
    start.tm_isdst = -1;
    EXPECT_EQ(v.start_date, static_cast<int64_t>(mktime(&start)));
    EXPECT_EQ(v.image_size, 512 * 1024);
    EXPECT_EQ(v.user_priority, 50);
    EXPECT_EQ(v.hold, 1);
    EXPECT_EQ(v.notification, StepVars::NOTIFY_ERROR);
    EXPECT_EQ(v.checkpoint, StepVars::CHECKPOINT_INTERVAL);
    EXPECT_STREQ(v.ckpt_dir.data(), "/ckpt");
    EXPECT_STREQ(v.ckpt_file.data(), "/ckpt/file");
    EXPECT_STREQ(v.execute_dir.data(), "/ckpt/exec");
    EXPECT_EQ(v.execute_dir_source, StepVars::EXEC_DIR_FROM_JOB);
    // restart = no; the others yes.
    EXPECT_EQ(v.flags, StepVars::FLAG_RESTART_FROM_CKPT | StepVars::FLAG_RESTART_ON_SAME_NODES |
                           StepVars::FLAG_COSCHEDULE);
    EXPECT_EQ(v.env_copy, StepVars::ENV_COPY_MASTER);
    EXPECT_EQ(v.large_page, 2);
    EXPECT_EQ(v.smt, 2);
    EXPECT_STREQ(v.rset.data(), "rset_mcm_affinity");
    EXPECT_EQ(v.mcm_mem_option, 1);
    EXPECT_EQ(v.mcm_sni_option, 5);
    EXPECT_EQ(v.mcm_task_option, 7);
    EXPECT_EQ(v.machine_order, 0);
    EXPECT_EQ(v.blocking_type, 0);
    EXPECT_TRUE(v.cluster_option.empty());

    // Times are in seconds: a wall clock limit of 10800 hard and 9000 soft is 3 hours and 2 hours
    // 30 minutes. The core sizes are 1073741824 and 536870912. The saved rows repeat the cpu, core
    // and stack values above them. The first wall clock limit equals the current one here;
    // ChangeStatementsAndScaleAcross has a case where the two differ.
    struct {
        const char *what;
        MzLimit &limit;
        int64_t hard, soft;
    } limits[] = {
        {"cpu", v.cpu_proc_limit(), 3600, 1800},
        {"core", v.core_proc_limit(), 1LL << 30, 512LL << 20},
        {"data", v.data_proc_limit(), 2LL << 30, 2LL << 30},
        {"as", v.as_proc_limit(), MzLimit::UNLIMITED, MzLimit::UNLIMITED},
        {"nproc", v.nproc_proc_limit(), 128, 64},
        {"memlock", v.memlock_proc_limit(), 64 * 1024, 64 * 1024},
        {"locks", v.locks_proc_limit(), 100, 100},
        {"nofile", v.nofile_proc_limit(), 1024, 512},
        {"file", v.file_proc_limit(), 10LL << 20, 10LL << 20},
        {"stack", v.stack_proc_limit(), 8LL << 20, 8LL << 20},
        {"rss", v.rss_proc_limit(), 12, 12},
        {"job cpu", v.job_cpu_limit, 7200, 7200},
        {"wall clock", v.wall_clock_limit, 10800, 9000},
        {"first wall clock", v.orig_wall_clock_limit, 10800, 9000},
        {"ckpt time", v.ckpt_time_limit, 600, 300},
        {"saved cpu", v.saved_cpu_limit(), 3600, 1800},
        {"saved core", v.saved_core_limit(), 1LL << 30, 512LL << 20},
        {"saved stack", v.saved_stack_limit(), 8LL << 20, 8LL << 20},
    };
    for (auto &l : limits) {
        // Adds the row's name to a failure message, which would otherwise show just two numbers.
        SCOPED_TRACE(l.what);
        EXPECT_EQ(l.limit._hard, l.hard);
        EXPECT_EQ(l.limit._soft, l.soft);
    }
    EXPECT_TRUE(v.as_proc_limit().isUnlimited());
    // The second step gives no limits: they stay unset.
    EXPECT_EQ(steps[1]->stepVars().cpu_proc_limit()._hard, MzLimit::UNSET);
    EXPECT_EQ(steps[1]->stepVars().wall_clock_limit._soft, MzLimit::UNSET);
}

TEST_F(BuilderFixture, NodesTasksResourcesAndAdapters) {
    Step &s = *steps[0];
    auto nodes = elements(s.nodes);
    ASSERT_EQ(nodes.size(), 1u);
    Node &n = *nodes[0];
    EXPECT_EQ(n.step, &s);
    EXPECT_EQ(n.min_instances, 2);
    EXPECT_EQ(n.max_instances, 4);
    // Position 0 would fail this check: the pool condition has to come after some other text in
    // the requirements, not open them.
    EXPECT_TRUE(n.requirements.find("(Pool == 2)") > 0);
    EXPECT_STREQ(n.preferences, "(Disk >= 1000) && (Memory >= 512)");

    auto tasks = elements(n.tasks);
    ASSERT_EQ(tasks.size(), 2u);
    // A parallel step gets two task entries in its node, a single master first and then the
    // parallel tasks.
    EXPECT_EQ(tasks[0]->parallel_type, Task::MASTER);
    EXPECT_EQ(tasks[0]->num_tasks, 1);
    // The step's consumable resources hang on the parallel task; the master carries none.
    EXPECT_EQ(tasks[0]->resources.count(), 0);
    EXPECT_EQ(tasks[1]->parallel_type, Task::PARALLEL);
    EXPECT_EQ(tasks[1]->num_tasks, 8);
    // The result is 8 and not 9: the one master task is not added to the eight parallel ones.
    EXPECT_EQ(n.initiatorCount(0), 8);
    for (Task *t : tasks) {
        EXPECT_EQ(t->node, &n);
        EXPECT_STREQ(t->vars().executable, "/bin/prog");
        // The arguments stay one string, with the quotes and the equals sign kept as written.
        EXPECT_STREQ(t->vars().exec_args, "-x 1 -y \"two words\" a=b");
        // The program path is also stored in two parts, split at the last slash: "/bin/prog" gives
        // the base "prog" and the path "/bin".
        EXPECT_STREQ(t->vars().exec_base, "prog");
        EXPECT_STREQ(t->vars().exec_path, "/bin");
    }
    auto res = elements(tasks[1]->resources);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_STREQ(res[0]->name, "ConsumableCpus");
    EXPECT_EQ(res[0]->amount, 2);
    EXPECT_STREQ(res[1]->name, "ConsumableMemory");
    EXPECT_EQ(res[1]->amount, 512);

    auto ads = elements(s.adapters);
    ASSERT_EQ(ads.size(), 2u);
    EXPECT_STREQ(ads[0]->name, "sn_all");
    EXPECT_STREQ(ads[0]->comm, "MPI");
    EXPECT_EQ(ads[0]->sharing, AdapterReq::SHARED);
    EXPECT_EQ(ads[0]->subsystem, AdapterReq::US);
    EXPECT_EQ(ads[0]->comm_level, AdapterReq::HIGH);
    EXPECT_EQ(ads[0]->instances, 2);
    EXPECT_EQ(ads[0]->instances_max, 0);
    EXPECT_EQ(ads[0]->rcxt_blocks, 4);
    // Items left out take the defaults.
    EXPECT_STREQ(ads[1]->name, "sn_single");
    EXPECT_STREQ(ads[1]->comm, "VOLI");
    EXPECT_EQ(ads[1]->sharing, AdapterReq::SHARED);
    EXPECT_EQ(ads[1]->subsystem, AdapterReq::IP);
    EXPECT_EQ(ads[1]->comm_level, AdapterReq::AVERAGE);
    EXPECT_EQ(ads[1]->instances_max, 1);

    // A serial-like step has one task of no parallel type.
    auto zb_tasks = elements(elements(steps[1]->nodes)[0]->tasks);
    ASSERT_EQ(zb_tasks.size(), 1u);
    EXPECT_EQ(zb_tasks[0]->parallel_type, Task::UNSPECIFIED);
}

TEST_F(BuilderFixture, LaterStepsZorbaneBlockingAndGeometry) {
    Step &z = *steps[1];
    EXPECT_EQ(z.job_type, 4);
    EXPECT_STREQ(z.dependency.data(), "(first == 0) || (first >= 2)");
    EXPECT_EQ(z.stepVars().notification, StepVars::NOTIFY_NEVER);
    EXPECT_EQ(z.stepVars().checkpoint,
              StepVars::CHECKPOINT_INTERVAL);  // carried from the step before
    EXPECT_EQ(z.stepVars().zb_shape.x, 2);
    EXPECT_EQ(z.stepVars().zb_shape.y, 2);
    EXPECT_EQ(z.stepVars().zb_shape.z, 4);
    EXPECT_EQ(z.stepVars().zb_connection, 3);  // prefer torus
    // The setting is stored as 2 for false, so the number alone does not work as a truth value.
    // The flag bit on the next line is what is clear when rotation is off.
    EXPECT_EQ(z.stepVars().zb_rotate, 2);      // false
    EXPECT_EQ(z.stepVars().flags & StepVars::FLAG_ZB_ROTATE, 0);
    EXPECT_STREQ(z.stepVars().zb_requirements.data(), "(Memory >= 1024)");
    EXPECT_STREQ(z.stepVars().step_class, "default");  // the owner's default class
    EXPECT_STREQ(z.stepVars().initial_dir, "/home/tester/jobs");

    Step &b = *steps[2];
    // A step without a step_name is named after its index, here the third step with index 2.
    EXPECT_STREQ(b.name, "2");
    EXPECT_EQ(b.stepVars().blocking_type, 1);
    EXPECT_EQ(b.total_tasks, 16);
    EXPECT_EQ(b.stepVars().notification, StepVars::NOTIFY_ALWAYS);
    EXPECT_EQ(b.stepVars().checkpoint, StepVars::CHECKPOINT_NO);

    Step &m = *steps[3];
    EXPECT_EQ(m.job_type, 1);
    EXPECT_EQ(m.stepVars().flags & StepVars::FLAG_MPICH, StepVars::FLAG_MPICH);
    // The geometry fixes both counts checked below. Its two groups, (0,3) and (1,2), give two
    // nodes as minimum and maximum, and the four task ids in them give a total of 4 tasks.
    EXPECT_STREQ(m.task_geometry.data(), "{(0,3) (1,2)}");
    EXPECT_EQ(m.total_tasks, 4);
    Node &mn = *elements(m.nodes)[0];
    EXPECT_EQ(mn.min_instances, 2);
    EXPECT_EQ(mn.max_instances, 2);
    auto ads = elements(m.adapters);
    ASSERT_EQ(ads.size(), 1u);
    EXPECT_STREQ(ads[0]->comm, "MPI_VOLI");
    EXPECT_EQ(ads[0]->sharing, AdapterReq::NOT_SHARED);
    EXPECT_EQ(ads[0]->comm_level, AdapterReq::LOW);

    EXPECT_EQ(steps[4]->stepVars().zb_size, 32);
    EXPECT_EQ(steps[4]->stepVars().zb_connection, 1);  // torus
    EXPECT_EQ(steps[4]->stepVars().notification, StepVars::NOTIFY_COMPLETE);
    EXPECT_STREQ(steps[5]->stepVars().zb_partition.data(), "PART01");
    EXPECT_EQ(steps[5]->stepVars().zb_connection, 0);
}

// Every described field, down through the lists.
void expect_same(Job &a, Job &b) {
    // A dump covers the fields of one object and not its child lists, which is why the function
    // goes on to walk steps, adapters, nodes, tasks and resources itself.
    EXPECT_EQ(field_dump(a), field_dump(b));
    EXPECT_EQ(a.environmentCount(), b.environmentCount());
    for (int i = 0; i < a.environmentCount(); i++)
        EXPECT_EQ(strings(*a.environment(i)), strings(*b.environment(i)));
    auto sa = elements(a.steps), sb = elements(b.steps);
    // The sizes are asserted before the loop because it indexes both vectors with one counter. A
    // failed assertion leaves just this helper; the calling test carries on.
    ASSERT_EQ(sa.size(), sb.size());
    for (size_t i = 0; i < sa.size(); i++) {
        SCOPED_TRACE(sa[i]->name.data());
        EXPECT_EQ(field_dump(*sa[i]), field_dump(*sb[i]));
        // The links must lead into the second job. A decoded step that still pointed at the first
        // job would have equal fields and yet be wrong.
        EXPECT_EQ(sb[i]->job(), &b);
        // A pointer cannot travel in a record, so the decoded reference has to be tied again to
        // the environment that its index names in the new job.
        EXPECT_EQ(sb[i]->stepVars().env_ref._env, b.environment(sb[i]->stepVars().env_ref._index));
        auto aa = elements(sa[i]->adapters), ab = elements(sb[i]->adapters);
        ASSERT_EQ(aa.size(), ab.size());
        for (size_t k = 0; k < aa.size(); k++) EXPECT_EQ(field_dump(*aa[k]), field_dump(*ab[k]));
        auto na = elements(sa[i]->nodes), nb = elements(sb[i]->nodes);
        ASSERT_EQ(na.size(), nb.size());
        for (size_t n = 0; n < na.size(); n++) {
            EXPECT_EQ(field_dump(*na[n]), field_dump(*nb[n]));
            auto ta = elements(na[n]->tasks), tb = elements(nb[n]->tasks);
            ASSERT_EQ(ta.size(), tb.size());
            for (size_t t = 0; t < ta.size(); t++) {
                EXPECT_EQ(field_dump(*ta[t]), field_dump(*tb[t]));
                auto ra = elements(ta[t]->resources), rb = elements(tb[t]->resources);
                ASSERT_EQ(ra.size(), rb.size());
                for (size_t r = 0; r < ra.size(); r++)
                    EXPECT_EQ(field_dump(*ra[r]), field_dump(*rb[r]));
            }
        }
    }
}

TEST_F(BuilderFixture, RoundTripsThroughAMemoryRecord) {
    WireRecord w;
    ASSERT_TRUE(encode_element(w, job));
    Job *got = decode_object<Job>(w);
    ASSERT_NE(got, nullptr);
    // The test takes its own reference on a decoded job, whereas a job from the builder comes with
    // one. The rel_ref at the end pairs with this call.
    got->get_ref("test");
    expect_same(*job, *got);
    // The credential is compared here by user name because expect_same does not go into it.
    EXPECT_STREQ(got->credential()->user_name, job->credential()->user_name);
    EXPECT_EQ(strings(*got->environment(0)), list({"HOME=/home/tester", "X=a=b", "PATH=/usr/bin"}));
    got->rel_ref("test");
}

TEST_F(JcfJobBuilderTest, EnvironmentsWithCountsThatDoNotAddUpAreRefused) {
    Job *job = new Job();
    // A job made with new gets its reference by hand, so that the rel_ref at the end of the test
    // frees it.
    job->get_ref("test");
    // The flat form holds, for each environment, a count followed by that many strings. "2",
    // "A=1", "B=2", "0" is thus one environment of two entries and one that is empty, and an empty
    // list means no environments. The refused rows are a count of 3 with a single string left, a
    // count that is not a number, a negative one, and one too large for a 32-bit int.
    struct {
        std::vector<const char *> flat;
        bool ok;
    } cases[] = {
        {{"2", "A=1", "B=2", "0"}, true},
        {{}, true},
        {{"3", "A=1"}, false},
        {{"x", "A=1"}, false},
        {{"-1"}, false},
        {{"99999999999"}, false},
    };
    for (auto &c : cases) {
        Vector<string> flat;
        for (const char *t : c.flat) flat.insert(string(t));
        // The insert answers 1 when it accepts the list and 0 when it refuses it.
        EXPECT_EQ(job->insert(MZ_JobEnvironments, Element::allocate_array(MZ_StringElement, &flat)),
                  c.ok ? 1 : 0)
            << (c.flat.empty() ? "(empty)" : c.flat[0]);
    }
    // A refused list leaves the last good one in place.
    Vector<string> good;
    good.insert(string("1"));
    good.insert(string("Z=9"));
    ASSERT_EQ(job->insert(MZ_JobEnvironments, Element::allocate_array(MZ_StringElement, &good)), 1);
    // The count promises five strings and none follow.
    Vector<string> bad;
    bad.insert(string("5"));
    EXPECT_EQ(job->insert(MZ_JobEnvironments, Element::allocate_array(MZ_StringElement, &bad)), 0);
    // The old environment survives, so a new list has to be checked in full before it replaces
    // anything.
    ASSERT_EQ(job->environmentCount(), 1);
    EXPECT_EQ(strings(*job->environment(0)), list({"Z=9"}));
    job->rel_ref("test");
}

// Nothing in the file decides who owns the job.
TEST_F(JcfJobBuilderTest, CredentialIsTheSubmittingProcess) {
    JcfError err;
    Job *job = build_text(
        "# @ executable = /bin/true\n"
        "# @ group = root\n"
        "# @ account_no = root\n"
        "# @ notify_user = root\n"
        "# @ environment = USER=root; LOGNAME=root\n"
        "# @ queue\n",
        err);
    ASSERT_NE(job, nullptr) << err.text().data();
    Credential *c = job->credential();
    // The expected values come from the real user and group ids of the running test, so it passes
    // under any account that has passwd and group entries.
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    struct group *gr = getgrgid(getgid());
    ASSERT_NE(gr, nullptr);
    EXPECT_STREQ(c->user_name, pw->pw_name);
    EXPECT_EQ(c->uid, static_cast<int>(getuid()));
    EXPECT_EQ(c->gid, static_cast<int>(getgid()));
    EXPECT_STREQ(c->group_name, gr->gr_name);
    EXPECT_STREQ(c->unix_group, gr->gr_name);
    // The first call, with size 0, just returns how many groups there are; the second fills the
    // array and trims it to the number really returned.
    std::vector<gid_t> ids(getgroups(0, nullptr));
    ids.resize(getgroups(static_cast<int>(ids.size()), ids.data()));
    ASSERT_EQ(c->groups.size(), static_cast<int>(ids.size()));
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(c->groups[static_cast<int>(i)], static_cast<int>(ids[i]));
    // The file's values stay where the file put them.
    Step *s = elements(job->steps)[0];
    // The group statement sets the step's group, a different field from the credential's
    // group_name checked above.
    EXPECT_STREQ(s->stepVars().group, "root");
    EXPECT_EQ(strings(*job->environment(0)), list({"USER=root", "LOGNAME=root"}));
    EXPECT_STREQ(s->stepVars().shell, pw->pw_shell);  // no shell statement: the login shell
    job->rel_ref("test");
}

TEST_F(JcfJobBuilderTest, EachStepKeepsItsDependencyAndTheStepsItNamesKnowIt) {
    JcfError err;
    // Step b depends on a, step c depends on both a and b, and d stands alone. Step c names a
    // twice, to test that the link is not doubled.
    Job *job = build_text(
        "# @ step_name = a\n# @ executable = /bin/a\n# @ queue\n"
        "# @ step_name = b\n# @ executable = /bin/b\n# @ dependency = a == 0\n# @ queue\n"
        "# @ step_name = c\n# @ executable = /bin/c\n"
        "# @ dependency = (a == 0) && (b != 0) || (a > 2)\n# @ queue\n"
        "# @ step_name = d\n# @ executable = /bin/d\n# @ queue\n",
        err);
    ASSERT_NE(job, nullptr) << err.text().data();
    auto steps = elements(job->steps);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_STREQ(steps[0]->dependency.data(), "");
    EXPECT_STREQ(steps[1]->dependency.data(), "a == 0");
    // The expression is kept word for word, with its parentheses and spacing.
    EXPECT_STREQ(steps[2]->dependency.data(), "(a == 0) && (b != 0) || (a > 2)");
    EXPECT_STREQ(steps[3]->dependency.data(), "");
    // Collects the names of the steps that wait for the given one. The successor links belong to
    // JobStep, hence the cast, and the walk ends when nextSucc returns null.
    auto succ = [](Step *s) {
        std::vector<string> names;
        JobStep *js = dynamic_cast<JobStep *>(s);
        UiLink<Step> *cur = nullptr;
        while (Step *n = js->nextSucc(cur)) names.push_back(n->name);
        return names;
    };
    EXPECT_EQ(succ(steps[0]), list({"b", "c"}));  // c names a twice, listed once
    EXPECT_EQ(succ(steps[1]), list({"c"}));
    EXPECT_TRUE(succ(steps[2]).empty());
    EXPECT_TRUE(succ(steps[3]).empty());
    // The dependency travels with the step.
    WireRecord w;
    ASSERT_TRUE(encode_element(w, job));
    Job *got = decode_object<Job>(w);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    EXPECT_STREQ(elements(got->steps)[2]->dependency.data(), "(a == 0) && (b != 0) || (a > 2)");
    // Both the decoded job and the built one must be released, or the object count in TearDown is
    // off.
    got->rel_ref("test");
    job->rel_ref("test");
}

TEST(JcfJobBuilderEnvironment, Statements) {
    // Entries are separated by semicolons, and blank ones are skipped. In "A = 1 ;B=" the spaces
    // before the equals sign and before the semicolon go, but the one after the equals sign
    // belongs to the value, giving "A= 1"; B gets an empty value. COPY_ALL, in either case, takes
    // the whole submitting environment, $NAME takes one variable and !NAME drops one. A later
    // entry replaces an earlier one of the same name. An unknown $MISSING or a !HOME that was
    // never added is no error.
    struct {
        const char *statement;
        std::vector<string> env;
    } cases[] = {
        {"", {}},
        {" ; ;", {}},
        {"A=1; B=2", list({"A=1", "B=2"})},
        {"A = 1 ;B=", list({"A= 1", "B="})},
        {"A=1; A=2", list({"A=2"})},
        {"COPY_ALL; X=a=b", list({"HOME=/home/tester", "X=a=b", "PATH=/usr/bin"})},
        {"copy_all; !X", list({"HOME=/home/tester", "PATH=/usr/bin"})},
        {"$HOME; $MISSING; Y=1", list({"HOME=/home/tester", "Y=1"})},
        {"$X; X=new; !HOME", list({"X=new"})},
    };
    for (auto &c : cases) {
        Vector<string> env;
        string why;
        ASSERT_TRUE(JcfJobBuilder::buildEnvironment(c.statement, test_environ, env, why))
            << c.statement;
        EXPECT_EQ(strings(env), c.env) << c.statement;
    }
    // In order: no equals sign, a name that starts with a digit, an empty name after the dollar
    // sign, a digit after the exclamation mark, a hyphen in a name, and an empty name.
    for (const char *bad : {"plainword", "1A=x", "$", "!9x", "A-B=1", "=1"}) {
        Vector<string> env;
        string why;
        EXPECT_FALSE(JcfJobBuilder::buildEnvironment(bad, test_environ, env, why)) << bad;
        // A refusal must come with a reason, as the caller has nothing else to show the user.
        EXPECT_FALSE(why.empty());
    }
}

TEST_F(JcfJobBuilderTest, ScriptOnlyFileTakesTheDefaults) {
    JcfError err;
    // There is no executable statement, and a line of shell script follows the queue statement.
    Job *job = build_text("# @ job_name = plain\n# @ queue\necho hi\n", err);
    ASSERT_NE(job, nullptr) << err.text().data();
    auto steps = elements(job->steps);
    ASSERT_EQ(steps.size(), 1u);
    Step &s = *steps[0];
    // The file itself is what runs, found from the submit directory.
    EXPECT_EQ(strings(job->executables), list({"/home/tester/jobs/t.cmd"}));
    Task &t = *elements(elements(s.nodes)[0]->tasks)[0];
    // The task keeps the name as given, without a directory; the directory is found in exec_path
    // alone.
    EXPECT_STREQ(t.vars().executable, "t.cmd");
    EXPECT_STREQ(t.vars().exec_path, "/home/tester/jobs");
    EXPECT_STREQ(t.vars().exec_base, "t.cmd");
    EXPECT_EQ(t.parallel_type, Task::UNSPECIFIED);
    EXPECT_EQ(s.job_type, 0);
    EXPECT_STREQ(s.name, "0");
    EXPECT_EQ(s.user_priority, 50);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.preemptable, 1);
    EXPECT_STREQ(s.stepVars().input, "/dev/null");
    EXPECT_STREQ(s.stepVars().output, "/dev/null");
    EXPECT_STREQ(s.stepVars().error, "/dev/null");
    EXPECT_STREQ(s.stepVars().initial_dir, "/home/tester/jobs");
    EXPECT_EQ(s.stepVars().start_date, 0);
    EXPECT_EQ(s.stepVars().execute_dir_source, StepVars::EXEC_DIR_NOT_SET);
    EXPECT_EQ(s.stepVars().notification, StepVars::NOTIFY_COMPLETE);
    EXPECT_EQ(s.stepVars().checkpoint, StepVars::CHECKPOINT_NO);
    // Restart is on by default, and no other step flag is.
    EXPECT_EQ(s.stepVars().flags, StepVars::FLAG_RESTART);
    EXPECT_EQ(s.stepVars().smt, 2);
    EXPECT_EQ(s.stepVars().env_copy, StepVars::ENV_COPY_NOT_SET);
    EXPECT_EQ(s.stepVars().cpu_proc_limit()._hard, MzLimit::UNSET);
    EXPECT_EQ(s.stepVars().wall_clock_limit._hard, MzLimit::UNSET);
    Node &n = *elements(s.nodes)[0];
    EXPECT_EQ(n.min_instances, 1);
    EXPECT_EQ(n.max_instances, 1);
    job->rel_ref("test");
}

TEST_F(JcfJobBuilderTest, ChangeStatementsAndScaleAcross) {
    JcfError err;
    Job *job = build_text(
        "# @ executable = /bin/x\n"
        "# @ wall_clock_limit = 1:00:00,30:00\n"
        "# @ wclimit_add = 10\n"
        "# @ resources = ConsumableCpus(1) Licence(3)\n"
        "# @ consumablecpus = 4\n"
        "# @ consumablememory = 256\n"
        "# @ node_resources = Scratch(2)\n"
        "# @ dstg_resources = ConsumableMemory(64 mb)\n"
        "# @ sysprio = -5\n"
        "# @ preemptable = no\n"
        "# @ hold = usersys\n"
        "# @ cluster_option = scale_across\n"
        "# @ node = ,3\n"
        "# @ queue\n",
        err);
    ASSERT_NE(job, nullptr) << err.text().data();
    Step &s = *elements(job->steps)[0];
    // The limit "1:00:00,30:00" is 3600 seconds hard and 1800 soft. wclimit_add counts in minutes,
    // so 10 adds 600 to both, giving 4200 and 2400.
    EXPECT_EQ(s.stepVars().wall_clock_limit._hard, 3600 + 600);
    EXPECT_EQ(s.stepVars().wall_clock_limit._soft, 1800 + 600);
    // The first limit keeps the value from before the addition.
    EXPECT_EQ(s.stepVars().orig_wall_clock_limit._hard, 3600);
    EXPECT_EQ(s.sysprio, -5);
    EXPECT_EQ(s.preemptable, 0);
    // The value "usersys" sets both hold bits, where a user hold sets one.
    EXPECT_EQ(s.flags, Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD);
    EXPECT_STREQ(s.stepVars().cluster_option.data(), "scale_across");
    // One statement sets a bit in each of two flag words, flags and sv_flags, and both are
    // checked.
    EXPECT_EQ(s.stepVars().flags & StepVars::FLAG_SCALE_ACROSS, StepVars::FLAG_SCALE_ACROSS);
    EXPECT_EQ(s.stepVars().sv_flags & StepVars::SV_SCALE_ACROSS, StepVars::SV_SCALE_ACROSS);
    Node &n = *elements(s.nodes)[0];
    // In "node = ,3" the minimum is left out and becomes 1.
    EXPECT_EQ(n.min_instances, 1);
    EXPECT_EQ(n.max_instances, 3);
    auto res = elements(elements(n.tasks)[0]->resources);
    // Two resources come from the resources statement. The cpu change alters the entry already
    // there, while the memory change finds none and adds a third at the end.
    ASSERT_EQ(res.size(), 3u);
    EXPECT_STREQ(res[0]->name, "ConsumableCpus");
    EXPECT_EQ(res[0]->amount, 4);  // the change statement wins
    EXPECT_STREQ(res[1]->name, "Licence");
    EXPECT_STREQ(res[2]->name, "ConsumableMemory");
    EXPECT_EQ(res[2]->amount, 256);
    // The three resource statements end up in different places: resources on the task,
    // node_resources on the node and dstg_resources on the step.
    ASSERT_EQ(n.resources.count(), 1);
    EXPECT_STREQ(elements(n.resources)[0]->name, "Scratch");
    ASSERT_EQ(s.dstg_resources.count(), 1);
    // "64 mb" is stored as 64, so the amount is in megabytes.
    EXPECT_EQ(elements(s.dstg_resources.get())[0]->amount, 64);
    job->rel_ref("test");
}

TEST_F(JcfJobBuilderTest, BadValuesNameTheFileAndKeyword) {
    // The first row fails inside the environment text. In the second each value is fine by itself,
    // but there is no wall clock limit to add to.
    struct {
        const char *text;
        const char *keyword;
        const char *words;
    } cases[] = {
        {"# @ executable = /bin/x\n# @ environment = A=1; junk\n# @ queue\n", "environment",
         "junk"},
        {"# @ executable = /bin/x\n# @ wclimit_add = 5\n# @ queue\n", "wclimit_add",
         "no wall clock limit"},
    };
    for (auto &c : cases) {
        JcfError err;
        EXPECT_EQ(build_text(c.text, err), nullptr) << c.keyword;
        EXPECT_STREQ(err.file, "t.cmd");
        EXPECT_STREQ(err.keyword, c.keyword);
        // find gives a position, so 0 is a match at the very start and a negative result means not
        // found.
        EXPECT_GE(err.message.find(c.words), 0) << err.text().data();
        // The steps here have no step_name, so the message uses the index as the name.
        EXPECT_GE(err.message.find("step \"0\""), 0) << err.text().data();
    }
    JcfError err;
    // With no file to read there is no keyword to report, so the path in the text is what tells
    // the user where to look.
    EXPECT_EQ(JcfJobBuilder().buildFile("/nonexistent/dir/job.cmd", err), nullptr);
    EXPECT_GE(err.text().find("/nonexistent/dir/job.cmd"), 0);
}

// The daemons' subclasses are made when they are registered.
class DaemonJob : public Job {};
class DaemonStep : public JobStep {};

TEST_F(JcfJobBuilderTest, MakesTheRegisteredSubclasses) {
    // These are static members shared by the whole process. While they are set, the builder has to
    // make its jobs and steps through them instead of making the base types.
    Job::_allocFcn = []() -> Job * { return new DaemonJob(); };
    Step::_allocFcn = []() -> Step * { return new DaemonStep(); };
    JcfError err;
    Job *job =
        build_text("# @ executable = /bin/a\n# @ queue\n# @ executable = /bin/b\n# @ queue\n", err);
    // Reset before the first assertion, because a failed ASSERT returns at once and would leave
    // the functions set for later tests.
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
    ASSERT_NE(job, nullptr) << err.text().data();
    EXPECT_NE(dynamic_cast<DaemonJob *>(job), nullptr);
    for (Step *s : elements(job->steps)) EXPECT_NE(dynamic_cast<DaemonStep *>(s), nullptr);
    // The builder hands over the job with exactly one reference, so the single rel_ref below frees
    // it.
    EXPECT_EQ(job->display_ref(), 1);
    job->rel_ref("test");
}

// ---- temporary files of standard input

class StdinFile : public ::testing::Test {
  protected:
    // Gives each test a private directory as TMPDIR and keeps a copy of the real standard input,
    // which feed() replaces.
    void SetUp() override {
        snprintf(dir, sizeof dir, "/tmp/jcfstdinXXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
        const char *old = getenv("TMPDIR");
        had_tmpdir = old != nullptr;
        // The value is copied before setenv runs, since the pointer from getenv may not survive a
        // change to the variable.
        if (old) saved_tmpdir = old;
        setenv("TMPDIR", dir, 1);
        saved_stdin = dup(STDIN_FILENO);
    }
    void TearDown() override {
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        // A variable that was not set before is removed again, which is not the same as setting it
        // to an empty value.
        if (had_tmpdir)
            setenv("TMPDIR", saved_tmpdir.data(), 1);
        else
            unsetenv("TMPDIR");
        // rmdir removes only an empty directory, so the tests delete their temporary files first.
        rmdir(dir);
    }
    // Standard input reads the text (written by a child of the pipe).
    void feed(const string &text) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // A child does the writing because a pipe holds a limited amount. A single process that
        // wrote a long text before reading it could block forever.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            const char *d = text.data();
            // A write may take just part of the data, so the loop goes on from the offset reached.
            for (int off = 0; off < text.length();) {
                ssize_t w = write(p[1], d + off, text.length() - off);
                if (w <= 0) _exit(1);
                off += static_cast<int>(w);
            }
            // _exit ends the child at once, without running the exit handlers or flushing the
            // stdio buffers it inherited from the test program.
            _exit(0);
        }
        // The parent has to close its copy of the write end. While any copy is open, the reader
        // never sees the end of the input.
        close(p[1]);
        dup2(p[0], STDIN_FILENO);
        close(p[0]);
        child = pid;
    }
    // Call this after write_stdin has drained the pipe; waiting earlier could hang on a child that
    // is still blocked in write. Setting child back to -1 makes a second call do nothing.
    void reap() {
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
            child = -1;
        }
    }
    char dir[64];
    bool had_tmpdir = false;
    string saved_tmpdir;
    int saved_stdin = -1;
    pid_t child = -1;
};

TEST_F(StdinFile, CopiesStandardInputIntoAPrivateFile) {
    // Larger than one read.
    string text = "# @ executable = /bin/true\n# @ queue\n";
    // Each line is 12 bytes, so the loop adds 36000. The tab and escape characters check that
    // control bytes are copied unchanged.
    for (int i = 0; i < 3000; i++) text += "echo line\t\x1b\n";
    feed(text);
    char *name = write_stdin();
    reap();
    ASSERT_NE(name, nullptr);
    // The file must be in the directory that TMPDIR names.
    EXPECT_EQ(strncmp(name, dir, strlen(dir)), 0);
    struct stat st;
    // lstat does not follow links, so a symbolic link would fail the regular file check below.
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(text.length()));
    FILE *fp = fopen(name, "r");
    ASSERT_NE(fp, nullptr);
    // The buffer is one byte longer than the text, so a file with extra data makes fread return
    // too much and the check fails.
    std::vector<char> back(text.length() + 1);
    EXPECT_EQ(fread(back.data(), 1, back.size(), fp), static_cast<size_t>(text.length()));
    fclose(fp);
    EXPECT_EQ(memcmp(back.data(), text.data(), text.length()), 0);

    // Two calls never share a file.
    feed("x\n");
    char *second = write_stdin();
    reap();
    ASSERT_NE(second, nullptr);
    // The first file still exists at this point, so an equal name would mean that its contents had
    // been overwritten.
    EXPECT_STRNE(name, second);

    EXPECT_EQ(rm_temp_file(name), 0);
    EXPECT_NE(access(name, F_OK), 0);
    // The file is already gone, so a second removal reports -1, as does a null name.
    EXPECT_EQ(rm_temp_file(name), -1);
    EXPECT_EQ(rm_temp_file(second), 0);
    EXPECT_EQ(rm_temp_file(nullptr), -1);
    // Removing the file does not free its name: the caller owns the string from write_stdin and
    // releases it with free.
    free(name);
    free(second);
}

TEST_F(StdinFile, EmptyAndUnreadableInput) {
    feed("");
    char *name = write_stdin();
    reap();
    ASSERT_NE(name, nullptr);
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    // Empty input is not an error: it gives a file of size 0, while a failed read gives null.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(rm_temp_file(name), 0);
    free(name);

    // Standard input that cannot be read: no file is left behind.
    int wr = open("/dev/null", O_WRONLY);
    ASSERT_GE(wr, 0);
    // Standard input is now open for writing only, so each read from it fails.
    dup2(wr, STDIN_FILENO);
    close(wr);
    EXPECT_EQ(write_stdin(), nullptr);
    // The removal succeeds only when the directory is empty, which proves that the failed call
    // cleaned up after itself.
    EXPECT_EQ(rmdir(dir), 0) << "a temporary file was left in " << dir;
    // Puts the directory back for TearDown, which removes it.
    mkdir(dir, 0700);
}

}  // namespace

namespace {

// A step without class or group statements takes its owner's user stanza's
// default_class and default_group; without a stanza of its own the user
// takes the "default" stanza's, whose built-in values are "default" and
// "Unix_Group", the owner's primary Unix group.
TEST_F(JcfJobBuilderTest, AStepWithoutClassOrGroupTakesItsOwnersDefaults) {
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    struct group *gr = getgrgid(getgid());
    ASSERT_NE(gr, nullptr);
    const std::string unix_group = gr->gr_name;
    char dir[] = "/tmp/jcfdefaults.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string global = std::string(dir) + "/Miroz_config";
    const std::string admin = std::string(dir) + "/Miroz_admin";
    // OWNER in the admin text and UNIXGROUP in the expected group are placeholders for the login
    // name and primary group, which are not known until the test runs. The last row has both a
    // user stanza and explicit statements, and the statements win.
    struct Case {
        const char *admin_text;
        const char *jcf;
        const char *job_class;
        const char *group;
    } cases[] = {
        {"", "# @ executable = /bin/true\n# @ queue\n", "default", "UNIXGROUP"},
        {"default: type = user\n  default_class = small\n",
         "# @ executable = /bin/true\n# @ queue\n", "small", "UNIXGROUP"},
        {"OWNER: type = user\n  default_class = fast\n  default_group = chem\n",
         "# @ executable = /bin/true\n# @ queue\n", "fast", "chem"},
        {"OWNER: type = user\n  default_class = fast\n  default_group = chem\n",
         "# @ executable = /bin/true\n# @ class = late\n# @ group = bio\n# @ queue\n", "late",
         "bio"},
    };
    for (const Case &c : cases) {
        std::string text = c.admin_text;
        // The stanza has to carry the real login name, or the configuration would not match the
        // user who owns the job.
        for (size_t at; (at = text.find("OWNER")) != std::string::npos;)
            text.replace(at, 5, pw->pw_name);
        FILE *g = fopen(global.c_str(), "w");
        ASSERT_NE(g, nullptr);
        // The global file does nothing but point to the admin file, which holds the stanzas.
        fprintf(g, "ADMIN_FILE = %s\n", admin.c_str());
        fclose(g);
        FILE *a = fopen(admin.c_str(), "w");
        ASSERT_NE(a, nullptr);
        fputs(text.c_str(), a);
        fclose(a);
        MzConfig config;
        ASSERT_EQ(0, config.config(global.c_str(), 0)) << text;
        // The current configuration is a global pointer, set here to a local object for the length
        // of one build.
        MzConfig::setCurrent(&config);
        JcfError err;
        Job *job = build_text(c.jcf, err);
        // Cleared before the assertion below can return from the test, so the pointer never
        // outlasts the config object.
        MzConfig::setCurrent(nullptr);
        ASSERT_NE(job, nullptr) << err.text().data();
        UiLink<Step> *cur = nullptr;
        Step *s = job->getFirstStep(cur);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->stepVars().step_class, c.job_class) << text << c.jcf;
        EXPECT_STREQ(s->stepVars().group,
                     std::string(c.group) == "UNIXGROUP" ? unix_group.c_str() : c.group)
            << text << c.jcf;
        job->rel_ref("test");
    }
    // The files go first, because rmdir refuses a directory that is not empty.
    unlink(global.c_str());
    unlink(admin.c_str());
    rmdir(dir);
}

}  // namespace

// The step asks for the reservation its file names; a step that names
// none asks for none, and the job goes to the central manager unbound.
TEST_F(JcfJobBuilderTest, EachStepAsksForTheReservationItsFileNames) {
    JcfError err;
    Job *job = build_text(
        "# @ executable = /bin/true\n# @ mz_res_id = c1.4.r\n# @ queue\n"
        "# @ executable = /bin/true\n# @ queue\n"
        "# @ executable = /bin/true\n# @ mz_res_id = MAKERES\n# @ queue\n",
        err);
    ASSERT_NE(job, nullptr) << err.text().data();
    std::vector<Step *> steps = elements(job->steps);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_STREQ(steps[0]->requested_reservation_id.data(), "c1.4.r");
    EXPECT_TRUE(steps[1]->requested_reservation_id.empty());
    // MAKERES passes through as a plain word, just like a real reservation id.
    EXPECT_STREQ(steps[2]->requested_reservation_id.data(), "MAKERES");
    // The request and the binding are separate fields. The builder fills in the request and leaves
    // reservation_id empty for every step.
    for (Step *s : steps) EXPECT_TRUE(s->reservation_id.empty());
    steps.clear();
    job->rel_ref("test");
}

// A cluster that checkpoints through the Quiescor product marks exactly its
// checkpointable parallel steps (not MPICH) for it.
TEST_F(JcfJobBuilderTest, QuiescorMarksCheckpointableParallelStepsOnly) {
    // The first four rows vary the checkpoint value, and "no" is the one that is not marked. The
    // next two show that mpich and serial steps are left out even with checkpointing on. The last
    // repeats the first with the cluster setting off.
    struct Case {
        const char *job_type, *checkpoint;
        bool quiescor, marked;
    } cases[] = {
        {"parallel", "yes", true, true},
        {"parallel", "interval", true, true},
        {"parallel", "user_initiated", true, true},
        {"parallel", "no", true, false},
        {"mpich", "yes", true, false},
        {"serial", "yes", true, false},
        {"parallel", "yes", false, false},
    };
    for (const Case &c : cases) {
        JcfError err;
        JcfJobBuilder b = builder();
        b.quiescor = c.quiescor;
        // The node statement is added for the parallel types and left out for the serial one.
        std::string text = std::string("# @ executable = /bin/x\n# @ job_type = ") + c.job_type +
                           "\n# @ checkpoint = " + c.checkpoint +
                           (std::string(c.job_type) == "serial" ? "" : "\n# @ node = 2") +
                           "\n# @ queue\n";
        Job *job = build_text(text.c_str(), err, b);
        ASSERT_NE(job, nullptr) << err.text().data() << text;
        Step &s = *elements(job->steps)[0];
        // The masked bit is turned into a bool first, since its numeric value need not be 1.
        EXPECT_EQ(c.marked, (s.stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT) != 0)
            << c.job_type << " " << c.checkpoint << " " << c.quiescor;
        job->rel_ref("test");
    }
}
