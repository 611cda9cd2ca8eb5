// The real starter under the real startd: a start order down the fan-out
// tree reaches the startd, which starts Miroz_starter, hands it the step
// (129/128), and relays its statuses to the schedd with the dispatch time,
// the usage report just ahead of the final status; a starter killed while its step runs is
// replaced by a recovering one that gets the step with SendJobStep (88).
// A startd killed and started again takes back the steps of its records:
// the starters that outlived it go on reporting (on the startd's port), and
// the step of one that died meanwhile goes to a recovering starter, which
// ends what that starter left running.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "coremz/net/AllCommands.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/model/JobStartOrder.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "startd/testing/StepOrder.h"
#include "starter/testing/StarterLaunchFixture.h"

namespace {

using namespace startertest;

const std::string startd_bin = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
const int64_t dispatched = 1700000100;

// What reached the schedd port from the startd: "63:state" with the
// dispatch time, "60:state" for the usage report.
struct ScheddSide {
    std::mutex m;
    std::vector<std::string> got;
    std::vector<std::string> ids;  // the step id of each of got
    std::vector<int> whens;
    int64_t step_cpu_us = -1;      // of the last usage report
    std::string messages;          // of every status, one after the other
    std::vector<bool> usage_held;  // per usage report: it carries figures
    std::vector<int> exits;        // the exit status of each final status (63)
    // The schedd answers a status (63) with -1: it does not hold the step
    // as running on the machine.
    bool refuses = false;
    std::vector<std::string> of() {
        std::lock_guard<std::mutex> l(m);
        return got;
    }
    bool has(const std::string &what) {
        std::lock_guard<std::mutex> l(m);
        return std::find(got.begin(), got.end(), what) != got.end();
    }
    // What came for step id, in order.
    std::vector<std::string> of(const std::string &id) {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> v;
        for (size_t i = 0; i < got.size(); i++)
            if (ids[i] == id) v.push_back(got[i]);
        return v;
    }
    bool has(const std::string &id, const std::string &what) {
        std::vector<std::string> v = of(id);
        return std::find(v.begin(), v.end(), what) != v.end();
    }
};
ScheddSide schedd_side;

class RecordedReportIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        MzStream &s = *_stream;
        s.decode();
        string id;
        int when = 0;
        Status *st = new Status();
        st->get_ref("test");
        Element *e = st;
        _result = s.route(id) && (command() == MZ_CMD_ACCT_UPDATE || s.route(when)) &&
                  Element::route_decode(s, e);
        if (_result) {
            std::lock_guard<std::mutex> l(schedd_side.m);
            schedd_side.got.push_back(std::to_string(command()) + ":" +
                                      std::to_string(st->state_code));
            schedd_side.ids.push_back(id.data());
            for (int i = 0; i < st->messages.size(); i++)
                schedd_side.messages += std::string(st->messages[i].data());
            if (command() == MZ_CMD_JOB_STATUS) schedd_side.whens.push_back(when);
            if (command() == MZ_CMD_JOB_STATUS && st->isTerminated())
                schedd_side.exits.push_back(st->exit_status);
            if (command() == MZ_CMD_ACCT_UPDATE && st->dispatchUsage()) {
                const rusage64 &u = st->dispatchUsage()->step_rusage;
                schedd_side.step_cpu_us = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 +
                                          u.ru_utime.tv_usec + u.ru_stime.tv_usec;
            }
            if (command() == MZ_CMD_ACCT_UPDATE)
                schedd_side.usage_held.push_back(st->dispatchUsage() &&
                                                 !st->dispatchUsage()->holds_defaults());
        }
        st->rel_ref("test");
        if (!_result) return;
        s.skiprecord();
        s.encode();
        int answer = 1;
        if (command() == MZ_CMD_JOB_STATUS) {
            std::lock_guard<std::mutex> l(schedd_side.m);
            if (schedd_side.refuses) answer = -1;
        }
        _result = s.route(answer) && s.endofrecord(TRUE);
    }
};

MachineQueue *the_queue(const string &, void *arg) {
    MachineQueue *q = static_cast<MachineQueue *>(arg);
    q->get_ref("test");
    return q;
}

// The processes of session sid (a starter's step, left behind when the
// starter is killed) that still run.
std::vector<mztest::SeenProcess> session_members(pid_t sid) {
    std::vector<mztest::SeenProcess> v;
    DIR *dir = opendir("/proc");
    if (!dir) return v;
    while (struct dirent *de = readdir(dir)) {
        pid_t pid = pid_t(atoi(de->d_name));
        if (pid <= 0 || pid == sid || getsid(pid) != sid) continue;
        mztest::SeenProcess p(pid);
        if (p.running()) v.push_back(p);
    }
    closedir(dir);
    return v;
}

class StarterUnderStartdTest : public StarterLaunchTest {
  protected:
    void SetUp() override {
        StarterLaunchTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        {
            std::lock_guard<std::mutex> l(schedd_side.m);
            schedd_side.got.clear();
            schedd_side.ids.clear();
            schedd_side.whens.clear();
            schedd_side.step_cpu_us = -1;
            schedd_side.messages.clear();
            schedd_side.usage_held.clear();
            schedd_side.exits.clear();
            schedd_side.refuses = false;
        }
        port = mztest::free_loopback_port();
        start("STARTER = " + starter_bin + "\nMIROZ_STARTD_PORT = " + std::to_string(port) +
              "\nSTARTD_INTERVAL = 60\nSTARTD_DEBUG = D_FULLDEBUG\nEXECUTE = " + cluster.dir() +
              "/execute\n");
        // The schedd's own answers to the startd's reports are the
        // schedd's tests; here they are recorded.
        table->registerCommand(MZ_CMD_JOB_STATUS, "JobStatus",
                               CommandDriver<RecordedReportIn>::run);
        table->registerCommand(MZ_CMD_ACCT_UPDATE, "AcctUpdate",
                               CommandDriver<RecordedReportIn>::run);
        // The real startd takes the startd socket over.
        fake_startd->stopUnix();
        start_startd();
        queue = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
        queue->setRetryDelay(100);
    }
    void TearDown() override {
        if (queue) {
            mztest::wait_for([&] { return queue->pending() == 0; }, 5000);
            queue->rel_ref("test");
        }
        if (startd) startd->stop();
        StarterLaunchTest::TearDown();
    }
    std::string hold_file() const { return cluster.dir() + "/recovery.hold"; }
    std::string start_hold_file() const { return cluster.dir() + "/start.hold"; }
    std::string end_hold_file() const { return cluster.dir() + "/end.hold"; }
    std::string startd_log() { return mztest::read_file(cluster.dir() + "/log/StartLog"); }
    void start_startd() {
        // The recovery's and the start's test hooks, which the startd hands
        // its starters: each holds while its file exists. They go in the
        // startd's environment, not this process's, whose listener threads
        // read it meanwhile.
        startd = cluster.start(startd_bin, {"-f", "-c", comm()},
                               {"MIROZ_TEST_RECOVERY_HOLD=" + hold_file(),
                                "MIROZ_TEST_START_HOLD=" + start_hold_file(),
                                "MIROZ_TEST_END_HOLD=" + end_hold_file()});
        ASSERT_NE(nullptr, startd);
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                return count_of(startd_log(), "reporting to the central manager") > startd_starts;
            },
            20000));
        startd_starts++;
    }
    // The startd dies as a SIGKILL leaves it, and another takes its place.
    void kill_startd_and_start_another(const std::function<void()> &meanwhile = {}) {
        ASSERT_EQ(0, kill(startd->pid(), SIGKILL));
        ASSERT_TRUE(startd->wait_exit(20000));
        if (meanwhile) meanwhile();
        start_startd();
    }
    static int count_of(const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    int reports_of(const std::string &what) { return count_of_vector(schedd_side.of(), what); }
    static int count_of_vector(const std::vector<std::string> &v, const std::string &what) {
        return int(std::count(v.begin(), v.end(), what));
    }
    int startd_starts = 0;

    // The start order of job's step (the first, or the one numbered
    // number), as the schedd sends it: the whole job with the step's id.
    void send_start(Job *job, int number = -1) {
        UiLink<Step> *cur = nullptr;
        Step *st = job->getFirstStep(cur);
        while (st && number >= 0 && st->number != number) st = job->getNextStep(cur);
        ASSERT_NE(nullptr, st);
        st->dispatch_time = dispatched;
        JobStartOrder *order = new JobStartOrder(1);
        order->get_ref("test");
        order->setJob(job);
        order->stepId = st->id();
        job->rel_ref("test");
        HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 0);
        m->addDestination(string(cluster.host().c_str()));
        m->originator(string(cluster.host().c_str()));
        m->data(order);
        ASSERT_EQ(1, m->rootSend(&the_queue, queue));
        m->rel_ref("test");
        order->rel_ref("test");
    }
    // The pid the startd's log gives after what (the first starter: ": starter
    // "), or -1.
    int pid_after(const std::string &what) {
        std::string log = startd_log();
        size_t at = log.find(what);
        return at == std::string::npos ? -1 : atoi(log.c_str() + at + what.size());
    }
    int starter_pid() { return pid_after(": starter "); }
    // Starts job's step, whose schedd record names another machine: the
    // schedd refuses the starter's requests, and the step comes back
    // rejected with reason (once: without a request sent twice).
    void expect_refused_start(Job *job, const std::string &id, const std::string &reason,
                              bool once);
    // Every starter's log, one after the other.
    std::string starter_logs() {
        std::string all;
        std::string dir = cluster.dir() + "/log";
        DIR *d = opendir(dir.c_str());
        if (!d) return all;
        while (struct dirent *de = readdir(d))
            if (strncmp(de->d_name, "StarterLog.", 11) == 0)
                all += mztest::read_file(dir + "/" + de->d_name);
        closedir(d);
        return all;
    }

    int port = 0;
    mztest::Child *startd = nullptr;
    MachineQueue *queue = nullptr;
};

TEST_F(StarterUnderStartdTest, AStartOrderRunsASerialStepAndItsStatusesReachTheSchedd) {
    StepSpec step;
    step.number = 21;
    // Some CPU time, for the usage.
    step.script = "#!/bin/sh\ni=0\nwhile [ $i -lt 300000 ]; do i=$((i+1)); done\necho hello\n";
    send_start(make_jobs(step));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:11"); }, 60000)) << startd_log();
    std::vector<std::string> got = schedd_side.of();
    // In order: the step starts, runs, its usage comes, then the final
    // status (after which the schedd forgets the step).
    ASSERT_GE(got.size(), 4u);
    auto running = std::find(got.begin(), got.end(), "63:4");
    auto completed = std::find(got.begin(), got.end(), "63:11");
    EXPECT_TRUE(running < completed) << ::testing::PrintToString(got);
    EXPECT_EQ("63:11", got.back()) << ::testing::PrintToString(got);
    EXPECT_EQ("60:11", got[got.size() - 2]) << ::testing::PrintToString(got);
    EXPECT_EQ(1, std::count(got.begin(), got.end(), "60:11")) << ::testing::PrintToString(got);
    {
        std::lock_guard<std::mutex> l(schedd_side.m);
        EXPECT_GT(schedd_side.step_cpu_us, 0);
    }
    {
        std::lock_guard<std::mutex> l(schedd_side.m);
        for (int w : schedd_side.whens) EXPECT_EQ(int(dispatched), w);
    }
    EXPECT_EQ("hello\n", mztest::read_file(iwd + "/out.txt"));
    // The starter the startd ran: the exact command line, announced and
    // handed its step.
    int pid = starter_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(mztest::wait_for_log_line(log_of(pid), "Sending starter pid " + std::to_string(pid),
                                          30000));
    EXPECT_TRUE(
        mztest::wait_for_log_line(cluster.dir() + "/log/StartLog", "its starter ended", 10000));
}

TEST_F(StarterUnderStartdTest, AKilledStarterIsReplacedByARecoveringOneThroughSendJobStep) {
    StepSpec step;
    step.number = 22;
    step.script = "#!/bin/sh\nsleep 60\n";
    send_start(make_jobs(step));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:4"); }, 30000)) << startd_log();
    int first = starter_pid();
    ASSERT_GT(first, 0);
    std::vector<mztest::SeenProcess> left = session_members(first);
    kill(first, SIGKILL);
    for (const mztest::SeenProcess &p : left) stray.push_back(p);
    ASSERT_TRUE(mztest::wait_for([&] { return pid_after("recovering starter ") > 0; }, 10000))
        << startd_log();
    int second = pid_after("recovering starter ");
    stray.push_back(second);
    EXPECT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                          "recovering starter " + std::to_string(second), 1000));
    EXPECT_TRUE(mztest::wait_for_log_line(log_of(second), "Sending request for job step", 10000));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:15"); }, 30000))
        << startd_log() << "\n---\n"
        << log(second);
    // The usage goes ahead of the final status.
    std::vector<std::string> got = schedd_side.of();
    EXPECT_EQ("63:15", got.back());
    EXPECT_EQ("60:15", got[got.size() - 2]);
    EXPECT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                          "went to its recovering starter", 1000));
    // The killed starter's processes were ended before the step was given
    // back: nothing of it runs on unwatched.
    EXPECT_FALSE(left.empty());
    EXPECT_TRUE(session_members(first).empty());
    for (const mztest::SeenProcess &p : left) EXPECT_FALSE(p.running()) << p.pid();
    EXPECT_EQ(1, reports_of("60:15"));
    for (const mztest::SeenProcess &p : left) p.signal(SIGKILL);
}

// The main task still runs when the recovering starter looks at it and ends
// by itself before the starter ends what the killed one left (the recovery
// held between the two): the step ends Completed with the task's own exit
// code, once, and is not given back to run again.
TEST_F(StarterUnderStartdTest, AMainTaskThatEndsBetweenTheRecoverysLookAndItsKillEndsWithItsCode) {
    cluster.write_file(hold_file(), "");
    StepSpec step;
    step.number = 25;
    step.script = "#!/bin/sh\nwhile [ ! -f GO ]; do sleep 0.1; done\nexit 3\n";
    send_start(make_jobs(step));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:4"); }, 30000)) << startd_log();
    int first = starter_pid();
    ASSERT_GT(first, 0);
    std::vector<mztest::SeenProcess> left = session_members(first);
    ASSERT_FALSE(left.empty());
    for (const mztest::SeenProcess &p : left) stray.push_back(p);
    ASSERT_EQ(0, kill(first, SIGKILL));
    ASSERT_TRUE(mztest::wait_for([&] { return pid_after("recovering starter ") > 0; }, 30000))
        << startd_log();
    int second = pid_after("recovering starter ");
    stray.push_back(second);
    ASSERT_TRUE(mztest::wait_for_log_line(log_of(second), "The recovery holds while", 60000))
        << log(second);
    // The task ends by itself, and the startd collects it.
    cluster.write_file(iwd + "/GO", "");
    ASSERT_TRUE(mztest::wait_for([&] { return session_members(first).empty(); }, 60000));
    ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                          "ended after its parent (status 3)", 60000))
        << startd_log();
    unlink(hold_file().c_str());
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:11"); }, 60000))
        << startd_log() << "\n---\n"
        << log(second);
    EXPECT_TRUE(mztest::wait_for_log_line(log_of(second), "ended by itself", 1000)) << log(second);
    EXPECT_EQ(0, reports_of("63:15")) << ::testing::PrintToString(schedd_side.of());
    EXPECT_EQ(1, reports_of("60:11")) << ::testing::PrintToString(schedd_side.of());
    std::lock_guard<std::mutex> l(schedd_side.m);
    EXPECT_EQ(std::vector<int>{3 << 8}, schedd_side.exits);
}

// The state letter of pid in /proc ('?' when there is no such process).
char state_of(pid_t pid) {
    std::string stat = mztest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The starter dies after it started the main task and before it recorded
// it (held after the fork, then stopped and killed). When the task had
// ended (unreaped, a zombie of the stopped starter), the recovering starter
// still knows it and ends the step Completed with the task's own exit
// code, once, instead of giving back a step whose program ran to its end.
// When it still ran, it is ended and the step is vacated (it did start).
class StarterKilledBeforeItRecordsItsTaskTest : public StarterUnderStartdTest {
  protected:
    void run_case(int number, bool task_ends_first, const std::string &end, int exit_status) {
        cluster.write_file(start_hold_file(), "");
        StepSpec step;
        step.number = number;
        step.script =
            "#!/bin/sh\necho $$ > task.pid\nwhile [ ! -f GO ]; do sleep 0.1; done\nexit 3\n";
        send_start(make_jobs(step));
        int first = -1;
        ASSERT_TRUE(mztest::wait_for([&] { return (first = starter_pid()) > 0; }, 30000))
            << startd_log();
        stray.push_back(first);
        ASSERT_TRUE(mztest::wait_for_log_line(log_of(first), "The start holds while", 60000))
            << log(first);
        pid_t task = 0;
        ASSERT_TRUE(mztest::wait_for(
            [&] { return (task = atoi(mztest::read_file(iwd + "/task.pid").c_str())) > 0; },
            60000));
        mztest::SeenProcess seen(task);
        stray.push_back(task);
        ASSERT_EQ(0, kill(first, SIGSTOP));
        if (task_ends_first) {
            cluster.write_file(iwd + "/GO", "");
            ASSERT_TRUE(mztest::wait_for([&] { return state_of(task) == 'Z'; }, 60000));
        }
        ASSERT_EQ(0, kill(first, SIGKILL));
        unlink(start_hold_file().c_str());
        ASSERT_TRUE(mztest::wait_for([&] { return pid_after("recovering starter ") > 0; }, 30000))
            << startd_log();
        int second = pid_after("recovering starter ");
        stray.push_back(second);
        auto ended = [&] {
            return schedd_side.has("63:11") || schedd_side.has("63:12") || schedd_side.has("63:15");
        };
        ASSERT_TRUE(mztest::wait_for(ended, 60000)) << startd_log() << "\n---\n" << log(second);
        ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                              "its starter ended (status", 60000))
            << startd_log();
        std::vector<std::string> got = schedd_side.of();
        int ends = count_of_vector(got, "63:11") + count_of_vector(got, "63:12") +
                   count_of_vector(got, "63:15");
        EXPECT_EQ(1, ends) << ::testing::PrintToString(got);
        EXPECT_EQ(1, count_of_vector(got, end)) << ::testing::PrintToString(got) << log(second);
        EXPECT_FALSE(seen.running());
        std::lock_guard<std::mutex> l(schedd_side.m);
        EXPECT_EQ(std::vector<int>{exit_status}, schedd_side.exits);
    }
};

TEST_F(StarterKilledBeforeItRecordsItsTaskTest, ATaskThatEndedEndsTheStepWithItsCodeOnce) {
    run_case(26, true, "63:11", 3 << 8);
}

TEST_F(StarterKilledBeforeItRecordsItsTaskTest, ATaskThatStillRanIsEndedAndItsStepVacated) {
    run_case(27, false, "63:15", 0);
}

// The starter reaps the main task and is killed before it takes the end in
// (held between the two): the recovering starter ends the step Completed
// with the task's exit code from the end the dead starter noted, once,
// instead of giving back a step whose program ran to its end. The same
// when the startd was started again before (the task's end then cannot
// reach it: it is not the starter's parent).
class StarterKilledAfterItReapedItsTaskTest : public StarterUnderStartdTest {
  protected:
    void run_case(int number, bool startd_restarted) {
        cluster.write_file(end_hold_file(), "");
        StepSpec step;
        step.number = number;
        step.script = "#!/bin/sh\nwhile [ ! -f GO ]; do sleep 0.1; done\nexit 3\n";
        send_start(make_jobs(step));
        ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:4"); }, 30000))
            << startd_log();
        int first = starter_pid();
        ASSERT_GT(first, 0);
        stray.push_back(first);
        for (const mztest::SeenProcess &p : session_members(first)) stray.push_back(p);
        if (startd_restarted) {
            kill_startd_and_start_another();
            ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                                  "starter " + std::to_string(first) + " outlived",
                                                  10000))
                << startd_log();
        }
        cluster.write_file(iwd + "/GO", "");
        ASSERT_TRUE(mztest::wait_for_log_line(log_of(first), "The end holds while", 60000))
            << log(first);
        ASSERT_EQ(0, kill(first, SIGKILL));
        unlink(end_hold_file().c_str());
        ASSERT_TRUE(mztest::wait_for([&] { return pid_after("recovering starter ") > 0; }, 30000))
            << startd_log();
        int second = pid_after("recovering starter ");
        stray.push_back(second);
        ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                              "its starter ended (status", 60000))
            << startd_log();
        std::vector<std::string> got = schedd_side.of();
        EXPECT_EQ(1, count_of_vector(got, "63:11")) << ::testing::PrintToString(got) << log(second);
        EXPECT_EQ(0, count_of_vector(got, "63:12") + count_of_vector(got, "63:15"))
            << ::testing::PrintToString(got);
        std::lock_guard<std::mutex> l(schedd_side.m);
        EXPECT_EQ(std::vector<int>{3 << 8}, schedd_side.exits);
    }
};

TEST_F(StarterKilledAfterItReapedItsTaskTest, TheStepEndsWithTheTasksCodeOnce) {
    run_case(28, false);
}

TEST_F(StarterKilledAfterItReapedItsTaskTest,
       AfterTheStartdWasStartedAgainTheStepEndsWithItsCodeOnce) {
    run_case(29, true);
}

// A process of the step leaves its session (setsid), the main task ends and
// the step completes; the process, handed to the startd, ends later: the
// startd reaps it, and no zombie of it is left.
TEST_F(StarterUnderStartdTest, AProcessThatLeftTheStepsSessionIsReapedWhenItEnds) {
    StepSpec step;
    step.number = 30;
    step.script =
        "#!/bin/sh\n/usr/bin/setsid /bin/sh -c 'echo $$ > escaped.pid; while [ ! -f GO ]; do "
        "sleep 0.1; done' &\nwhile [ ! -s escaped.pid ]; do sleep 0.1; done\nexit 0\n";
    send_start(make_jobs(step));
    pid_t escaped = 0;
    ASSERT_TRUE(mztest::wait_for(
        [&] { return (escaped = atoi(mztest::read_file(iwd + "/escaped.pid").c_str())) > 0; },
        60000))
        << startd_log();
    stray.push_back(escaped);
    EXPECT_EQ(escaped, getsid(escaped));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:11"); }, 60000))
        << startd_log() << starter_logs();
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::string stat = mztest::read_file("/proc/" + std::to_string(escaped) + "/stat");
            size_t close = stat.rfind(')');
            return close != std::string::npos &&
                   atoi(stat.c_str() + close + 4) == int(startd->pid());
        },
        30000))
        << mztest::read_file("/proc/" + std::to_string(escaped) + "/stat");
    cluster.write_file(iwd + "/GO", "");
    EXPECT_TRUE(mztest::wait_for(
        [&] { return access(("/proc/" + std::to_string(escaped)).c_str(), F_OK) != 0; }, 30000))
        << "state " << state_of(escaped) << "\n"
        << startd_log();
}

// The script of a step that runs until the test lets it end.
const char *const held_script = "#!/bin/sh\nwhile [ ! -f GO ]; do sleep 0.1; done\necho done\n";

TEST_F(StarterUnderStartdTest, AStartdStartedAgainTakesTheFinalStatusOfTheStarterThatOutlivedIt) {
    StepSpec step;
    step.number = 23;
    step.script = held_script;
    send_start(make_jobs(step));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:4"); }, 30000)) << startd_log();
    int first = starter_pid();
    ASSERT_GT(first, 0);
    // Nothing of the step outlives a test that fails half-way.
    stray.push_back(first);
    for (const mztest::SeenProcess &p : session_members(first)) stray.push_back(p);
    kill_startd_and_start_another();
    ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                          "starter " + std::to_string(first) + " outlived", 10000))
        << startd_log();
    // The step ends while the new startd runs: its statuses, from a starter
    // that is no child of this startd, reach the schedd, its usage just ahead of the last.
    cluster.write_file(iwd + "/GO", "");
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:11"); }, 60000))
        << startd_log() << "\n---\n"
        << log(first);
    // The usage goes just ahead of the final status.
    std::vector<std::string> got = schedd_side.of();
    EXPECT_EQ("63:11", got.back()) << ::testing::PrintToString(got);
    EXPECT_EQ("60:11", got[got.size() - 2]) << ::testing::PrintToString(got);
    EXPECT_EQ(1, count_of_vector(got, "60:11")) << ::testing::PrintToString(got);
    {
        std::lock_guard<std::mutex> l(schedd_side.m);
        for (int w : schedd_side.whens) EXPECT_EQ(int(dispatched), w);
        // The usage report carries what the step used.
        ASSERT_EQ(1u, schedd_side.usage_held.size());
        EXPECT_TRUE(schedd_side.usage_held[0]);
    }
    EXPECT_EQ("done\n", mztest::read_file(iwd + "/out.txt"));
    EXPECT_EQ(std::string::npos, startd_log().find("Request 63")) << startd_log();
    // Its record went with it: a third startd takes nothing back.
    ASSERT_TRUE(
        mztest::wait_for_log_line(cluster.dir() + "/log/StartLog", "its starter ended", 10000));
    kill_startd_and_start_another();
    EXPECT_EQ(std::string::npos,
              startd_log().find("taken back.", startd_log().rfind("STARTING UP")))
        << startd_log();
}

// The schedd ended the step while no startd ran here (a removal that
// found the machine down): the startd started again sends the last status
// of the starter it adopted once more, and on the schedd's refusal ends the
// step, its processes with it, before its program runs to its end. (A step
// the schedd still holds runs on: the test above.)
TEST_F(StarterUnderStartdTest, AnAdoptedStepItsScheddNoLongerHoldsIsEndedHere) {
    StepSpec step;
    step.number = 23;
    step.script = held_script;
    send_start(make_jobs(step));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:4"); }, 30000)) << startd_log();
    int first = starter_pid();
    ASSERT_GT(first, 0);
    mztest::SeenProcess starter(first);
    stray.push_back(first);
    std::vector<mztest::SeenProcess> tasks = session_members(first);
    for (const mztest::SeenProcess &p : tasks) stray.push_back(p);
    kill_startd_and_start_another([&] {
        std::lock_guard<std::mutex> l(schedd_side.m);
        schedd_side.refuses = true;
    });
    ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                          "does not hold it as running here; it is ended", 30000))
        << startd_log();
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            for (const mztest::SeenProcess &p : tasks)
                if (p.running()) return false;
            return !starter.running();
        },
        60000))
        << startd_log() << "\n---\n"
        << log(first);
    cluster.write_file(iwd + "/GO", "");
    EXPECT_EQ("", mztest::read_file(iwd + "/out.txt"));
    // The new startd sent the running status once more before it ended it.
    EXPECT_EQ(2, reports_of("63:4")) << ::testing::PrintToString(schedd_side.of());
}

// A removal (RemoveStep) or a kill (KillStep, which forgets the step at
// once) whose starter hangs: the startd started again between the order and
// its deadline (twice STARTER_TERMINATE_WAIT) still ends the starter with
// the step's processes when the deadline comes.
TEST_F(StarterUnderStartdTest, ARemovalDeadlineOutlivesAStartdStartedAgain) {
    std::ofstream(cluster.config_file(), std::ios::app) << "STARTER_TERMINATE_WAIT = 3\n";
    kill_startd_and_start_another();
    struct Case {
        int order;
        int number;
        const char *taken_back;  // what the new startd logs of the starter
        const char *ended;       // and when it ends it
    } cases[] = {
        {53, 27, " outlived", " has not ended in 6 seconds"},
        {161, 28, " outlived the earlier startd; it is ended", " of a killed step has not ended"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        StepSpec step;
        step.number = c.number;
        step.script = held_script;
        Job *job = make_jobs(step);
        UiLink<Step> *cur = nullptr;
        const std::string id = job->getFirstStep(cur)->id().data();
        send_start(job);
        ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has(id, "63:4"); }, 30000))
            << startd_log();
        const int first = pid_after("Step " + id + ": starter ");
        ASSERT_GT(first, 0);
        const mztest::SeenProcess starter(first);
        std::vector<mztest::SeenProcess> members = session_members(first);
        ASSERT_FALSE(members.empty());
        stray.push_back(starter);
        for (const mztest::SeenProcess &p : members) stray.push_back(p);
        // The starter hangs: the order's signal does nothing.
        ASSERT_EQ(0, kill(first, SIGSTOP));
        ASSERT_EQ(1, startdtest::step_order(port, c.order, id, dispatched)) << startd_log();
        kill_startd_and_start_another();
        ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                              "starter " + std::to_string(first) + c.taken_back,
                                              10000))
            << startd_log();
        ASSERT_TRUE(mztest::wait_for([&] { return !starter.running(); }, 60000)) << startd_log();
        EXPECT_TRUE(mztest::wait_for([&] { return session_members(first).empty(); }, 10000));
        for (const mztest::SeenProcess &p : members) EXPECT_FALSE(p.running()) << p.pid();
        EXPECT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                              "starter " + std::to_string(first) + c.ended, 10000))
            << startd_log();
    }
}

TEST_F(StarterUnderStartdTest, AStepThatEndsWhileNoStartdRunsIsReportedToTheNextOne) {
    StepSpec step;
    step.number = 26;
    step.script = held_script;
    send_start(make_jobs(step));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:4"); }, 30000)) << startd_log();
    int first = starter_pid();
    ASSERT_GT(first, 0);
    // Nothing of the step outlives a test that fails half-way.
    stray.push_back(first);
    for (const mztest::SeenProcess &p : session_members(first)) stray.push_back(p);
    // The step ends while no startd runs: the starter cannot hand over its
    // final status, on the socket or on the port, and keeps it.
    kill_startd_and_start_another([&] {
        cluster.write_file(iwd + "/GO", "");
        ASSERT_TRUE(mztest::wait_for_log_line(log_of(first), "final status did not reach", 60000))
            << log(first);
    });
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:11"); }, 60000))
        << startd_log() << "\n---\n"
        << log(first);
    // The usage goes just ahead of the final status.
    std::vector<std::string> got = schedd_side.of();
    EXPECT_EQ("63:11", got.back()) << ::testing::PrintToString(got);
    EXPECT_EQ("60:11", got[got.size() - 2]) << ::testing::PrintToString(got);
    EXPECT_EQ(1, count_of_vector(got, "60:11"));
    EXPECT_EQ("done\n", mztest::read_file(iwd + "/out.txt"));
    EXPECT_EQ(std::string::npos, startd_log().find("Request 63")) << startd_log();
}

TEST_F(StarterUnderStartdTest, ADamagedStepRecordIsLeftAloneAndTheStartdRunsOn) {
    std::string execute = cluster.dir() + "/execute";
    mkdir(execute.c_str(), 0755);
    // A record mark that claims more than the file holds, and an empty file.
    cluster.write_file(execute + "/vm.97.0.startd", std::string("\x80\x00\x00\x40junk", 8));
    cluster.write_file(execute + "/vm.96.0.startd", "");
    kill_startd_and_start_another();
    std::string text = startd_log();
    EXPECT_NE(std::string::npos, text.find("vm.97.0.startd cannot be read")) << text;
    EXPECT_NE(std::string::npos, text.find("vm.96.0.startd cannot be read")) << text;
    // Nothing was taken back, and a step starts as ever.
    EXPECT_EQ(std::string::npos, text.find("taken back")) << text;
    StepSpec step;
    step.number = 27;
    send_start(make_jobs(step));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("60:11"); }, 40000)) << startd_log();
}

TEST_F(StarterUnderStartdTest, AStepWhoseStarterDiedWhileNoStartdRanIsEndedOnceWithNothingLeft) {
    StepSpec step;
    step.number = 24;
    step.script = "#!/bin/sh\nsleep 120\necho late\n";
    send_start(make_jobs(step));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:4"); }, 30000)) << startd_log();
    int first = starter_pid();
    ASSERT_GT(first, 0);
    std::vector<mztest::SeenProcess> left = session_members(first);
    ASSERT_FALSE(left.empty());
    for (const mztest::SeenProcess &p : left) stray.push_back(p);
    // The startd goes, and then the starter: the user's program runs on
    // with nothing to watch it.
    kill_startd_and_start_another([&] {
        ASSERT_EQ(0, kill(first, SIGKILL));
        ASSERT_TRUE(mztest::wait_for([&] { return kill(first, 0) != 0; }, 20000));
    });
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("60:15"); }, 60000)) << startd_log();
    int second = pid_after("recovering starter ");
    ASSERT_GT(second, 0);
    stray.push_back(second);
    EXPECT_TRUE(mztest::wait_for_log_line(log_of(second), "outlived their starter", 30000))
        << log(second);
    // Nothing of the step runs on, and it ended once.
    EXPECT_TRUE(session_members(first).empty());
    for (const mztest::SeenProcess &p : left) EXPECT_FALSE(p.running()) << p.pid();
    EXPECT_EQ(1, reports_of("60:15")) << ::testing::PrintToString(schedd_side.of());
    EXPECT_EQ(0, reports_of("63:11"));
    EXPECT_NE("late\n", mztest::read_file(iwd + "/out.txt"));
}

// The startd dies (as it does with its master), then the starter, and the
// step's program ends while neither runs: its end is kept by the starter's
// keeper, which no death above it takes away, so the next startd's
// recovering starter ends the step Completed with the program's own exit
// code, once.
TEST_F(StarterUnderStartdTest, ATaskThatEndsWhileNeitherItsStarterNorTheStartdRunsEndsWithItsCode) {
    StepSpec step;
    step.number = 28;
    step.script = "#!/bin/sh\nwhile [ ! -f GO ]; do sleep 0.1; done\nexit 3\n";
    send_start(make_jobs(step));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:4"); }, 30000))
        << startd_log() << "\n---\n"
        << starter_logs();
    int first = starter_pid();
    ASSERT_GT(first, 0);
    std::vector<mztest::SeenProcess> left = session_members(first);
    ASSERT_FALSE(left.empty());
    mztest::SeenProcess starter(first);
    stray.push_back(starter);
    for (const mztest::SeenProcess &p : left) stray.push_back(p);
    kill_startd_and_start_another([&] {
        starter.signal(SIGKILL);
        ASSERT_TRUE(mztest::wait_for([&] { return !starter.running(); }, 20000));
        cluster.write_file(iwd + "/GO", "");
        ASSERT_TRUE(mztest::wait_for([&] { return session_members(first).empty(); }, 30000));
    });
    ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has("63:11"); }, 60000))
        << startd_log() << "\n---\n"
        << starter_logs();
    EXPECT_EQ(1, reports_of("60:11")) << ::testing::PrintToString(schedd_side.of());
    EXPECT_EQ(0, reports_of("63:15")) << ::testing::PrintToString(schedd_side.of());
    std::lock_guard<std::mutex> l(schedd_side.m);
    EXPECT_EQ(std::vector<int>{3 << 8}, schedd_side.exits);
}

// The start order names one step of a job of three: the starter runs that
// step under its own id (its run directory, its executable, its statuses),
// whatever the job's first step is.
TEST_F(StarterUnderStartdTest, EachStepOfAMultiStepJobRunsUnderItsOwnId) {
    StepSpec step;
    step.number = 23;
    step.steps = 3;
    std::string job_id = cluster.host() + ".23";
    Job *job = make_jobs(step);
    job->get_ref("test");  // one for each order
    send_start(job, 1);
    send_start(job, 2);
    for (int n : {1, 2}) {
        std::string id = job_id + "." + std::to_string(n);
        ASSERT_TRUE(mztest::wait_for([&] { return schedd_side.has(id, "63:11"); }, 60000))
            << id << "\n"
            << ::testing::PrintToString(schedd_side.of()) << "\n"
            << startd_log();
        EXPECT_EQ("63:11", schedd_side.of(id).back());
        EXPECT_EQ("hello\nstep " + std::to_string(n) + "\n",
                  mztest::read_file(iwd + "/step" + std::to_string(n) + ".out.txt"));
    }
    // Step 0 never ran, and no status names it.
    EXPECT_TRUE(schedd_side.of(job_id + ".0").empty());
    EXPECT_EQ("", mztest::read_file(iwd + "/out.txt"));
    // Each starter made the run directory of its own step.
    std::string logs = starter_logs();
    for (int n : {1, 2})
        EXPECT_NE(std::string::npos, logs.find("run_dir = " + cluster.dir() + "/execute/" + job_id +
                                               "." + std::to_string(n) + "\n"))
            << logs;
    EXPECT_EQ(std::string::npos, logs.find("/execute/" + job_id + ".0")) << logs;
}

// A start the starter cannot make (the schedd will not hand out the
// step's executable: the step was not dispatched to this machine) comes
// back rejected with its reason at once, not after request time-outs.
TEST_F(StarterUnderStartdTest, AStartThatCannotBeMadeIsRejectedWithItsReasonAtOnce) {
    StepSpec step;
    step.number = 24;
    Job *job = make_jobs(step);
    std::string id = cluster.host() + ".24.0";
    expect_refused_start(job, id, "Cannot receive executable from Schedd", true);
}

// The same when the refused request is the one for the owner's credential:
// the schedd ends the connection, and the starter gives up after its few
// quick retries instead of waiting for an answer that never comes.
TEST_F(StarterUnderStartdTest, ARefusedCredentialRequestRejectsTheStepAtOnce) {
    StepSpec step;
    step.number = 25;
    step.credential_flags = Credential::FETCH_FROM_SCHEDD;
    Job *job = make_jobs(step);
    std::string id = cluster.host() + ".25.0";
    expect_refused_start(job, id, "Cannot get user credentials from Schedd", false);
}

void StarterUnderStartdTest::expect_refused_start(Job *job, const std::string &id,
                                                  const std::string &reason, bool once) {
    // The schedd's record names another machine.
    MzMachine *elsewhere = new MzMachine(string("elsewhere.invalid"));
    elsewhere->get_ref("test");
    ScheddStep *r = daemon->findStep(string(id.c_str()), "test");
    ASSERT_NE(nullptr, r);
    r->machines[0] = elsewhere;
    send_start(job);
    bool rejected = mztest::wait_for(
        [&] { return schedd_side.has(id, "63:" + std::to_string(Status::REJECTED)); }, 60000);
    r->machines[0] = here;
    r->rel_stepRef("test");
    elsewhere->rel_ref("test");
    ASSERT_TRUE(rejected) << ::testing::PrintToString(schedd_side.of()) << "\n" << startd_log();
    {
        std::lock_guard<std::mutex> l(schedd_side.m);
        EXPECT_NE(std::string::npos, schedd_side.messages.find(reason)) << schedd_side.messages;
    }
    // The refusal was heard the first time: nothing was sent again.
    std::string logs = starter_logs();
    if (once) {
        EXPECT_EQ(std::string::npos, logs.find("outbound transaction failed")) << logs;
    }
}

}  // namespace
