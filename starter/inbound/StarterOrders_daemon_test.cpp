// The orders, limits, epilogs, recovery and checkpoints of a serial step
// run by the real starter program as its owner, with a fake startd in the
// test process (it signals the starter as the startd does, sends its
// orders and limits on the starter's socket, and records what the starter
// reports). The user's program records the signals it sees. Root only.
#include <dirent.h>
#include <fcntl.h>

#include "coremz/model/CkptParms.h"
#include "coremz/model/MzLimit.h"
#include "starter/testing/StarterLaunchFixture.h"

namespace {

using namespace startertest;

// A program that records the signals it is sent, then ends.
const char *recording_script =
    "#!/bin/sh\n"
    "echo $$ > pid\n"
    "for s in TERM QUIT INT USR1 XCPU; do trap \"echo $s >> signals; exit 1\" $s; done\n"
    "while :; do sleep 1; done\n";

// Runs a step under a real starter and lets a test act on it in a fixed order: start() with the
// configuration, running() for the launch, an order or signal, then ended() and last() for the
// outcome. The script and the test share two files in iwd, pid and signals, so one step runs at a
// time.
class StarterOrdersTest : public StarterLaunchTest {
  public:
    // The starter's pid once its program has written its pid file.
    int running(StepSpec &s) { return running(make_jobs(s)); }
    // Clears both files before the launch: an old pid file would end the wait at once, and the
    // script appends to signals, so entries of an earlier step would mix with the new ones. Gives
    // -1 if the launch fails or no pid shows up within 15 seconds.
    int running(Job *job) {
        unlink((iwd + "/pid").c_str());
        unlink((iwd + "/signals").c_str());
        int pid = run(job);
        if (pid <= 0) return -1;
        if (!mztest::wait_for([&] { return !mztest::read_file(iwd + "/pid").empty(); }, 15000))
            return -1;
        return pid;
    }
    // The program writes its pid first thing; the step may be reported
    // running before it has.
    int program_pid() {
        // Stays 0 if no pid arrives in time. program_gone() takes 0 as not gone, so a missing pid
        // cannot pass for an ended program.
        int pid = 0;
        mztest::wait_for(
            [&] {
                std::string text = mztest::read_file(iwd + "/pid");
                // The newline shows that the line is complete; a read in the middle of the write
                // could otherwise take 1234 for 12.
                pid = text.find('\n') != std::string::npos ? atoi(text.c_str()) : 0;
                return pid > 0;
            },
            30000);
        return pid;
    }
    std::string signals() { return mztest::read_file(iwd + "/signals"); }
    // Signal 0 only probes. ESRCH is asked for because another error, such as EPERM, does not show
    // that the process is gone. A zombie still counts as existing.
    bool program_gone(int pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

    // An order on the starter's socket: code, then what body writes.
    bool order(int starter_pid, int code, std::function<int(MzStream &)> body) {
        // For pid 4321 the socket is .4321_startd_sun in comm(), so each starter is reached by its
        // own pid.
        std::string path = comm() + "/." + std::to_string(starter_pid) + "_startd_sun";
        MachineQueue *q = new MachineQueue(path.c_str(), MZ_SOCKET_STREAM);
        RawOut *tx = new RawOut(code, std::move(body));
        // The test's own reference keeps the transaction alive while done is polled below.
        tx->get_ref("test");
        q->enQueue(tx, nullptr);
        // True says that the transaction finished within 7 seconds, not that the starter has acted
        // on it; the tests wait for the effect themselves.
        bool done = mztest::wait_for([&] { return tx->done.load() != 0; }, 7000);
        tx->rel_ref("test");
        q->rel_ref("test");
        return done;
    }
    // Kind 2 tells the starter that the hard limit is exceeded, kind 3 the soft one. The values
    // are captured by copy because the body may still be used after order() has timed out and this
    // method has returned.
    bool limit(int starter_pid, int kind, int resource, int64_t soft, int64_t hard) {
        return order(starter_pid, MZ_CMD_JOB_LIMIT, [=](MzStream &s) {
            MzLimit *l = new MzLimit(resource);
            l->get_ref("test");
            l->_soft = soft;
            l->_hard = hard;
            Element *e = l;
            // A value captured by copy is const inside this lambda, so route() is given a
            // modifiable local.
            int k = kind;
            int ok = s.route(k) && Element::route_encode(s, e) && s.endofrecord(TRUE);
            l->rel_ref("test");
            return ok;
        });
    }
    bool ckpt_order(int starter_pid, int type) {
        return order(starter_pid, MZ_CMD_CKPT_ORDER, [=](MzStream &s) {
            CkptParms p;
            p.ckpt_type = type;
            return int(p.route(s) && s.endofrecord(TRUE));
        });
    }
    std::vector<int> states() {
        std::vector<int> v;
        for (const Report &r : received.get_reports()) v.push_back(r.state);
        return v;
    }
};

// Each row gets a new starter and step. The termination wait of 30 seconds is far longer than the
// script needs to leave through its trap, so the signal ends the step and not the timer.
TEST_F(StarterOrdersTest, EachOrderEndsTheStepInItsStateWithItsSignal) {
    start("STARTER_TERMINATE_WAIT = 30\n");
    struct Case {
        const char *what;
        std::function<void(StarterOrdersTest &, int)> give;
        int state;
        // Compared with the whole signals file. The kill order passes on QUIT and the other orders
        // TERM; the trap exits after one entry.
        std::string seen;
        std::string message;
    } cases[] = {
        {"kill (SIGQUIT to the starter)", [](StarterOrdersTest &, int p) { kill(p, SIGQUIT); },
         Status::REMOVED, "QUIT\n", "Received kill order, step will be terminated."},
        {"remove (SIGINT)", [](StarterOrdersTest &, int p) { kill(p, SIGINT); }, Status::REMOVED,
         "TERM\n", "Received remove order, step will be terminated."},
        {"vacate (SIGTERM)", [](StarterOrdersTest &, int p) { kill(p, SIGTERM); }, Status::VACATED,
         "TERM\n", "Received vacate order, step will be terminated."},
        {"reject (SIGHUP)", [](StarterOrdersTest &, int p) { kill(p, SIGHUP); }, Status::REJECTED,
         "TERM\n", "Received reject order, step will be terminated."},
        {"complete (CompleteJob, 89)",
         [](StarterOrdersTest &t, int p) {
             t.order(p, MZ_CMD_COMPLETE_JOB, [](MzStream &s) { return s.endofrecord(TRUE); });
         },
         Status::COMPLETED, "TERM\n", ""},
        {"flush without checkpointing (SIGUSR2)",
         [](StarterOrdersTest &, int p) { kill(p, SIGUSR2); }, Status::VACATED, "TERM\n",
         "Received flush order, step will be terminated."},
    };
    int number = 40;
    for (const Case &c : cases) {
        {
            // The fake startd fills the reports while starters run, so they are changed under the
            // mutex. The inner block frees it before the next step is launched.
            std::lock_guard<std::mutex> l(received.m);
            received.reports.clear();
        }
        StepSpec s;
        s.number = number++;
        s.script = recording_script;
        int pid = running(s);
        // A failure has to stop the test here: running() gives -1, and kill() with pid -1, called
        // as root, signals nearly every process on the machine.
        ASSERT_GT(pid, 0) << c.what;
        int prog = program_pid();
        c.give(*this, pid);
        EXPECT_EQ(0, ended()) << c.what << "\n" << log(pid);
        Report r = last();
        EXPECT_EQ(c.state, r.state) << c.what << "\n" << log(pid);
        EXPECT_NE(std::string::npos, r.messages.find(c.message)) << c.what << "\n" << r.messages;
        EXPECT_EQ(c.seen, signals()) << c.what;
        EXPECT_TRUE(program_gone(prog)) << c.what;
        // The count runs on across the cases although the reports are cleared, and number is
        // already one ahead. In the first case it is 41, so 1 - 0 must be 1; in the second it is
        // 42, so 2 - 1 must be 1. Each step is thus reported terminated exactly once.
        EXPECT_EQ(1u, received.terminated_count() - (number - 41)) << c.what;
    }
}

TEST_F(StarterOrdersTest, ASecondOrderOnlyLogsAndSuspendResumeAndPreemptResumeKeepTheStep) {
    start("STARTER_TERMINATE_WAIT = 30\n");
    StepSpec s;
    s.number = 50;
    // The sleep inside the trap keeps the program alive for about a second after it has recorded
    // TERM. In that time the step is already vacated but not over, which is when the second order
    // has to arrive.
    s.script =
        "#!/bin/sh\necho $$ > pid\ntrap 'echo TERM >> signals; sleep 1; exit 1' TERM\n"
        "while :; do sleep 1; done\n";
    int pid = running(s);
    ASSERT_GT(pid, 0);
    int prog = program_pid();
    // Stopped: the shell itself, or the shell held in the kernel (state D)
    // by a child stopped between its vfork and its exec (the shell starts
    // each `sleep` with vfork, and the stop can land in that window).
    auto state_of = [](pid_t p, pid_t *parent) {
        std::string st = mztest::read_file("/proc/" + std::to_string(p) + "/stat");
        // The command name stands in parentheses and may hold spaces or parentheses itself, so the
        // fields are counted from the last one. In "812 (sh) T 640" it is at index 7: the state T
        // is at 9 and the parent's pid 640 starts at 11.
        size_t close = st.rfind(')');
        if (close == std::string::npos || st.size() < close + 5) return '?';
        if (parent) *parent = pid_t(std::atol(st.c_str() + close + 4));
        return st[close + 2];
    };
    auto stopped = [&] {
        char own = state_of(prog, nullptr);
        if (own == 'T') return true;
        // A shell in neither state is going on, for instance sleeping in its wait for a child.
        if (own != 'D') return false;
        DIR *d = opendir("/proc");
        if (!d) return false;
        bool child_stopped = false;
        while (struct dirent *e = readdir(d)) {
            // Names that are not numbers, such as "self", give 0 and are passed over below.
            pid_t p = pid_t(std::atol(e->d_name));
            pid_t parent = 0;
            if (p > 0 && state_of(p, &parent) == 'T' && parent == prog) child_stopped = true;
        }
        // The loop has no early exit, so this one call closes the directory on each scan; the
        // predicate is polled many times and would otherwise use up descriptors.
        closedir(d);
        return child_stopped;
    };
    kill(pid, SIGUSR1);  // suspend: the program stops, the step is kept
    // The stop must be seen before the resume is sent. Otherwise the wait for !stopped() could
    // succeed at once on a program that had not stopped yet.
    ASSERT_TRUE(mztest::wait_for(stopped, 30000)) << log(pid);
    kill(pid, SIGCONT);  // resume
    ASSERT_TRUE(mztest::wait_for([&] { return !stopped(); }, 30000)) << log(pid);
    // The starter's report and log line follow the program's going on.
    EXPECT_TRUE(mztest::wait_for([&] { return last().state == Status::RUNNING; }, 30000))
        << log(pid);
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return log(pid).find("Step status changed from RUNNING to SUSPENDED.") !=
                   std::string::npos;
        },
        30000))
        << log(pid);
    // Preempted (JobPreempt, 95), the program stops and the step is reported
    // preempted; resumed (JobResume, 96), it runs on and is reported running.
    auto no_body = [](MzStream &s) { return s.endofrecord(TRUE); };
    ASSERT_TRUE(order(pid, MZ_CMD_PREEMPT_JOB, no_body));
    ASSERT_TRUE(mztest::wait_for(stopped, 30000)) << log(pid);
    // last() was RUNNING before this order. Unless PREEMPTED is seen in between, the RUNNING
    // awaited after the resume could be the old report.
    ASSERT_TRUE(mztest::wait_for([&] { return last().state == Status::PREEMPTED; }, 30000))
        << log(pid);
    ASSERT_TRUE(order(pid, MZ_CMD_JOB_RESUME, no_body));
    ASSERT_TRUE(mztest::wait_for([&] { return !stopped(); }, 30000)) << log(pid);
    ASSERT_TRUE(mztest::wait_for([&] { return last().state == Status::RUNNING; }, 30000))
        << log(pid);
    kill(pid, SIGTERM);
    // The recorded TERM proves that the vacate order was taken first. Sent without this wait,
    // SIGQUIT could win and the step would end removed.
    ASSERT_TRUE(mztest::wait_for([&] { return signals() == "TERM\n"; }, 30000));
    kill(pid, SIGQUIT);
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ(Status::VACATED, last().state);
    std::string text = log(pid);
    EXPECT_NE(std::string::npos,
              text.find("Kill order is being ignored, step is already in a terminated state "
                        "(VACATED)."))
        << text;
    EXPECT_TRUE(program_gone(prog));
}

TEST_F(StarterOrdersTest, AProgramIgnoringTerminationIsKilledWhenTheTimerExpires) {
    start("STARTER_TERMINATE_WAIT = 2\n");
    StepSpec s;
    s.number = 51;
    // Signals ignored with an empty trap stay ignored in the commands the shell starts, so neither
    // the script nor its sleep ends on TERM or QUIT.
    s.script = "#!/bin/sh\necho $$ > pid\ntrap '' TERM QUIT\nwhile :; do sleep 1; done\n";
    int pid = running(s);
    ASSERT_GT(pid, 0);
    int prog = program_pid();
    kill(pid, SIGTERM);
    EXPECT_EQ(0, ended()) << log(pid);
    // The state comes from the vacate order, even though the program had to be killed in the end.
    EXPECT_EQ(Status::VACATED, last().state);
    EXPECT_NE(std::string::npos,
              log(pid).find("Timer waiting for all processes to terminated has expired."));
    EXPECT_TRUE(program_gone(prog));
}

// The starter acts on being told that a limit is exceeded. The steps here run for seconds, far
// below the 50 and 60 sent, and these numbers come back only in the message text.
TEST_F(StarterOrdersTest, LimitsEndTheStepOrSignalIt) {
    start("STARTER_TERMINATE_WAIT = 30\n");
    // Hard wall clock (kind 2): ended removed with SIGKILL.
    StepSpec s;
    s.number = 52;
    s.script = recording_script;
    int pid = running(s);
    ASSERT_GT(pid, 0);
    int prog = program_pid();
    ASSERT_TRUE(limit(pid, 2, MzLimit::RES_WALL_CLOCK, 50, 60));
    EXPECT_EQ(0, ended()) << log(pid);
    Report r = last();
    EXPECT_EQ(Status::REMOVED, r.state);
    EXPECT_NE(
        std::string::npos,
        r.messages.find(": Hard WALL_CLOCK_LIMIT limit exceeded. Soft limit 50, Hard limit 60"))
        << r.messages;
    // SIGKILL cannot be trapped, so the script has no chance to record anything.
    EXPECT_EQ("", signals());
    EXPECT_TRUE(program_gone(prog));

    // Soft wall clock (kind 3): the program sees SIGXCPU.
    s.number = 53;
    pid = running(s);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(limit(pid, 3, MzLimit::RES_WALL_CLOCK, 50, 60));
    // The step ends because the script's XCPU trap exits, within the time ended() allows.
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ("XCPU\n", signals());
    EXPECT_NE(std::string::npos,
              last().messages.find(
                  ": Soft WALL_CLOCK_LIMIT limit exceeded. Soft limit 50, Hard limit 60"))
        << last().messages;
}

// The epilog scripts write their user id and the exit codes they were given into files, which the
// test reads once the starter has ended. The second step is refused early and must leave no such
// files.
TEST_F(StarterOrdersTest, EpilogsRunInOrderWithTheExitCodesAndNotWithoutAProlog) {
    std::string ue = cluster.dir() + "/ue_epilog.sh";
    std::string ep = cluster.dir() + "/epilog.sh";
    mztest::TestCluster::write_file(
        ue, "#!/bin/sh\necho \"$(id -u) $MIROZ_JOB_STEP_EXIT_CODE\" > " + cluster.dir() +
                "/prolog/ue\n");
    // ${LD_PRELOAD-unset} prints "unset" only when the variable does not exist; a variable that is
    // set but empty would print nothing.
    mztest::TestCluster::write_file(
        ep,
        "#!/bin/sh\necho \"$(id -u) $MIROZ_JOB_STEP_EXIT_CODE $MIROZ_PROLOG_EXIT_CODE "
        "$MIROZ_USER_PROLOG_EXIT_CODE ${LD_PRELOAD-unset}\" > " +
            cluster.dir() + "/prolog/ep\n");
    std::string uep = cluster.dir() + "/ue_prolog.sh";
    // The user prolog asks for a variable through its output, an env line. It gives the
    // administrator's epilog something that must not reach it.
    mztest::TestCluster::write_file(uep, "#!/bin/sh\necho env LD_PRELOAD=/nonexistent.so\n");
    for (const std::string &f : {ue, ep, uep}) chmod(f.c_str(), 0755);
    start("JOB_EPILOG = " + ep + "\nJOB_USER_EPILOG = " + ue + "\nJOB_USER_PROLOG = " + uep + "\n");
    StepSpec s;
    s.number = 54;
    s.script = "#!/bin/sh\nexit 3\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ(Status::COMPLETED, last().state);
    // The raw wait status holds the exit code in its second byte: exit 3 is 3 << 8 = 768, the
    // number the epilogs print as well.
    EXPECT_EQ(3 << 8, last().exit_status);
    EXPECT_EQ(std::to_string(owner_uid) + " 768\n", mztest::read_file(cluster.dir() + "/prolog/ue"))
        << log(pid);
    // The administrator's epilog: the product user, the codes, and no
    // loader variable of the user's.
    EXPECT_EQ(std::to_string(getpwnam("daemon")->pw_uid) + " 768  0 unset\n",
              mztest::read_file(cluster.dir() + "/prolog/ep"))
        << log(pid);
    std::string text = log(pid);
    size_t u = text.find("User environment epilog program, " + ue + ", started");
    size_t e = text.find("Epilog program, " + ep + ", started");
    // Both texts must be found before their places are compared: npos is the largest size_t, so a
    // missing second text would still satisfy u < e.
    ASSERT_NE(std::string::npos, u) << text;
    ASSERT_NE(std::string::npos, e) << text;
    EXPECT_LT(u, e);
    EXPECT_EQ(1u, received.terminated_count());

    // A step refused before its prolog: no epilog.
    unlink((cluster.dir() + "/prolog/ep").c_str());
    // The first step's files go, so that finding none later proves that the refused step ran no
    // epilog.
    unlink((cluster.dir() + "/prolog/ue").c_str());
    StepSpec root;
    root.number = 55;
    root.user = "root";
    root.uid = 0;
    root.gid = 0;
    pid = run(make_jobs(root));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ(Status::REJECTED, last().state);
    EXPECT_NE(0, access((cluster.dir() + "/prolog/ep").c_str(), F_OK));
    EXPECT_NE(0, access((cluster.dir() + "/prolog/ue").c_str(), F_OK));
}

// The first starter is killed without a chance to report, then a second one is started by hand for
// the same step. It must settle the step by itself: report it vacated and run the epilog.
TEST_F(StarterOrdersTest, ARestartedStarterReportsTheStepVacatedAndRunsItsEpilogs) {
    std::string ep = cluster.dir() + "/epilog.sh";
    mztest::TestCluster::write_file(ep, "#!/bin/sh\necho ran > " + cluster.dir() + "/prolog/ep\n");
    chmod(ep.c_str(), 0755);
    start("JOB_EPILOG = " + ep + "\n");
    StepSpec s;
    s.number = 56;
    s.script = recording_script;
    Job *again = make_jobs(s);
    {
        std::lock_guard<std::mutex> l(received.m);
        received.job_to_send = again;
    }
    // The test's reference keeps the job alive through both starters. It is given back only after
    // job_to_send has been cleared.
    again->get_ref("test");
    int pid = running(again);
    ASSERT_GT(pid, 0);
    int prog = program_pid();
    // The program may run before its starter has noted the step running:
    // the starter is killed once it has.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            for (const Report &r : received.get_reports())
                if (r.state == Status::RUNNING) return true;
            return false;
        },
        10000));
    kill(pid, SIGKILL);
    // The starter must be gone before the program is killed, or it could still notice the
    // program's end and report it in the usual way.
    ASSERT_TRUE(starter->wait_exit(10000));
    kill(prog, SIGKILL);
    {
        std::lock_guard<std::mutex> l(received.m);
        // From here on last() can only be a report of the second starter.
        received.reports.clear();
    }
    // The number must be that of the step above, 56.
    std::string id = cluster.host() + ".56.0";
    mztest::Child *c = cluster.start(starter_bin, {"-p", "195", "-c", comm(), "-r", "-s", id});
    ASSERT_NE(nullptr, c);
    stray.push_back(c->pid());
    starter = c;
    EXPECT_EQ(0, ended()) << log(c->pid());
    Report r = last();
    EXPECT_EQ(Status::VACATED, r.state) << log(c->pid());
    EXPECT_NE(std::string::npos,
              r.messages.find("The Miroz_starter process terminated before the job step "
                              "completed. The job step is vacated."))
        << r.messages;
    EXPECT_EQ("ran\n", mztest::read_file(cluster.dir() + "/prolog/ep")) << log(c->pid());
    {
        std::lock_guard<std::mutex> l(received.m);
        received.job_to_send = nullptr;
    }
    again->rel_ref("test");
}

// A fake checkpoint starter: writes the header (return code 0) and a
// message, records its arguments, with "fail" in the checkpoint directory
// ends at once without a header, and with "slow" waits (recording a
// SIGINT).
const char *fake_ckpt_starter =
    "#!/bin/sh\n"
    "dir=$(dirname \"$1\")\n"
    "echo \"$1 $2 $3 $4\" >> \"$dir/args\"\n"
    "if [ -e \"$dir/fail\" ]; then exit 1; fi\n"
    "if [ -e \"$dir/slow\" ]; then\n"
    "  trap 'echo INT >> \"$dir/ckpt_signals\"; exit 1' INT\n"
    "  i=0; while [ $i -lt 30 ] && [ -e \"$dir/slow\" ]; do sleep 0.2; i=$((i+1)); done\n"
    "fi\n"
    "echo image > \"$1\"\n"
    "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'\n"
    "printf 'saved'\n";

// Puts a fake checkpoint program into a tool directory that each test names in
// CHECKPOINT_TOOL_DIR. The tests steer it while a step runs, through the files "slow" and "fail"
// in the checkpoint directory, and read the updates the fake startd has gathered.
class StarterCkptTest : public StarterOrdersTest {
  public:
    void SetUp() override {
        StarterOrdersTest::SetUp();
        // A skip in the base SetUp() returns only from that function, so this one has to check for
        // it and leave too.
        if (IsSkipped()) return;
        tools = cluster.dir() + "/ckpt_tools";
        mkdir(tools.c_str(), 0755);
        mztest::TestCluster::write_file(tools + "/mzckptstarter", fake_ckpt_starter);
        chmod((tools + "/mzckptstarter").c_str(), 0755);
        dir = iwd + "/ckpt";
        mkdir(dir.c_str(), 0755);
        // The test makes the directory as root; the step's owner needs it to write the images and
        // records.
        ASSERT_EQ(0, chown(dir.c_str(), uid_t(owner_uid), gid_t(owner_gid)));
    }
    // Waits for n checkpoint updates in all.
    bool updates(size_t n) {
        return mztest::wait_for([&] { return received.get_ckpt().size() >= n; }, 10000);
    }
    // In these tests 0 means that a checkpoint was asked for, 3 that it ended, well or not, and 4
    // that the order was refused.
    std::vector<int> events() {
        std::vector<int> v;
        for (auto &c : received.get_ckpt()) v.push_back(c.event);
        return v;
    }
    std::string tools, dir;
};

// One step goes through all the orders, and updates() counts from its start: 1 to 6 are three
// plain checkpoints, 7 to 9 a slow one with a refused flush in between, 10 and 11 an aborted one,
// 12 and 13 the final flush. A new order in the middle shifts each later number and index.
TEST_F(StarterCkptTest, CheckpointsAlternateTheirFilesAndEndWithTheirOwnAction) {
    start("STARTER_TERMINATE_WAIT = 2\nCHECKPOINT_TOOL_DIR = " + tools + "\n");
    StepSpec s;
    s.number = 60;
    s.script = recording_script;
    s.checkpoint = StepVars::CHECKPOINT_YES;
    s.ckpt_dir = dir;
    s.ckpt_file = "img";
    int pid = running(s);
    ASSERT_GT(pid, 0);
    int prog = program_pid();

    // Three checkpoints: numbers 0, 1, 0; each asked for (0), then ended (3).
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_AND_CONTINUE));
        // For i = 0, 1, 2 this waits for 2, 4 and 6 updates. The next order must not be sent
        // before the end is reported, or it would be refused as overlapping.
        ASSERT_TRUE(updates(size_t(2 * (i + 1)))) << log(pid);
        if (i < 2) usleep(20000);  // distinct file times
    }
    EXPECT_EQ((std::vector<int>{0, 3, 0, 3, 0, 3}), events()) << log(pid);
    for (auto &c : received.get_ckpt())
        if (c.event == 3) {
            EXPECT_EQ(0, c.rc);
            EXPECT_EQ("saved", c.message);
        }
    // The first name on each line is the file written and the third the other one of the pair, so
    // they swap each time: 0 and 1, 1 and 0, 0 and 1.
    EXPECT_EQ(dir + "/img.0 " + dir + "/img.err " + dir + "/img.1 continue\n" + dir + "/img.1 " +
                  dir + "/img.err " + dir + "/img.0 continue\n" + dir + "/img.0 " + dir +
                  "/img.err " + dir + "/img.1 continue\n",
              mztest::read_file(dir + "/args"));

    // A slow checkpoint; a flush order meanwhile is refused and leaves it
    // alone: the step goes on once the first has ended.
    mztest::TestCluster::write_file(dir + "/slow", "");
    // While "slow" exists the fake program waits, but for no more than 30 rounds of 0.2 seconds,
    // about 6 seconds. The flush below has to arrive within that time.
    ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(7));
    ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_AND_FLUSH));
    ASSERT_TRUE(updates(8));
    auto ck = received.get_ckpt();
    EXPECT_EQ(4, ck[7].event);
    EXPECT_NE(std::string::npos,
              ck[7].message.find("a checkpoint is pending or already in progress"))
        << ck[7].message;
    unlink((dir + "/slow").c_str());
    ASSERT_TRUE(updates(9));
    EXPECT_EQ(3, received.get_ckpt()[8].event);
    EXPECT_EQ(0, received.get_ckpt()[8].rc);
    // Gives a wrongly accepted flush time to show before the program is probed.
    usleep(300000);
    EXPECT_EQ(0, kill(prog, 0)) << "the refused flush did not end the step\n" << log(pid);
    EXPECT_EQ(Status::RUNNING, last().state);

    // An abort interrupts the running program (SIGINT): it fails.
    mztest::TestCluster::write_file(dir + "/slow", "");
    ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(10));
    // Update 10 only says that the checkpoint was asked for. The pause lets the fake program set
    // its INT trap, whose exit 1 is the exit code expected in the message below.
    usleep(300000);
    ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_ABORT));
    ASSERT_TRUE(updates(11)) << log(pid);
    EXPECT_EQ(3, received.get_ckpt()[10].event);
    // An aborted checkpoint is reported as ended with a failure, event 3 and rc -1, and not as
    // refused.
    EXPECT_EQ(-1, received.get_ckpt()[10].rc);
    // The checkpoint starter's abnormal end is told without a message
    // number (the Quiescor tools' carries 2512-841).
    std::string text = received.get_ckpt()[10].message;
    EXPECT_NE(std::string::npos,
              text.find(": Checkpoint operation failed because the process initiating the "
                        "checkpoint terminated abnormally (exit code = 1 signal = 0).\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("2512-")) << text;
    EXPECT_EQ("INT\n", mztest::read_file(dir + "/ckpt_signals"));
    // Without this the checkpoint of the flush below would wait as well.
    unlink((dir + "/slow").c_str());

    // A flush checkpoints, then the step is vacated.
    ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_AND_FLUSH));
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ(Status::VACATED, last().state) << log(pid);
    // The whole sequence also shows that the abort order added no update of its own: 0 and 3
    // around it belong to the checkpoint it stopped.
    EXPECT_EQ((std::vector<int>{0, 3, 0, 3, 0, 3, 0, 4, 3, 0, 3, 0, 3}), events()) << log(pid);
    EXPECT_TRUE(program_gone(prog));
}

// Terminate, vacate and hold end the step only after a good checkpoint, while flush ends it either
// way; the failed cases tried are terminate, hold and flush.
TEST_F(StarterCkptTest, AnOrderThatEndsTheStepActsOnHowItsCheckpointEnded) {
    start("STARTER_TERMINATE_WAIT = 2\nCHECKPOINT_TOOL_DIR = " + tools + "\n");
    // A step that runs on after its checkpoint is then removed: the remove
    // order is taken only by a step not yet ended.
    struct Case {
        const char *what;
        int type;
        bool fail;
        int state;
    } cases[] = {
        {"terminate, good", CkptParms::CKPT_AND_TERMINATE, false, Status::REMOVED},
        {"terminate, failed: runs on", CkptParms::CKPT_AND_TERMINATE, true, Status::REMOVED},
        {"vacate, good", CkptParms::CKPT_AND_VACATE, false, Status::VACATED},
        {"hold, good", CkptParms::CKPT_AND_HOLD, false, Status::VACATED},
        {"hold, failed: runs on", CkptParms::CKPT_AND_HOLD, true, Status::REMOVED},
        {"flush, failed: vacated all the same", CkptParms::CKPT_AND_FLUSH, true, Status::VACATED},
    };
    int number = 70;
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> l(received.m);
            // The checkpoint updates are cleared along with the reports, so that updates(2) and
            // index 1 below count from the start of this case.
            received.reports.clear();
            received.ckpt.clear();
        }
        if (c.fail)
            mztest::TestCluster::write_file(dir + "/fail", "");
        else
            unlink((dir + "/fail").c_str());
        StepSpec s;
        s.number = number++;
        s.script = recording_script;
        s.checkpoint = StepVars::CHECKPOINT_YES;
        s.ckpt_dir = dir;
        s.ckpt_file = "img";
        int pid = running(s);
        ASSERT_GT(pid, 0) << c.what;
        int prog = program_pid();
        ASSERT_TRUE(ckpt_order(pid, c.type)) << c.what;
        ASSERT_TRUE(updates(2)) << c.what << "\n" << log(pid);
        EXPECT_EQ(c.fail ? -1 : 0, received.get_ckpt()[1].rc) << c.what;
        // A failed hold runs on and needs the SIGINT; a failed flush does not, as the starter
        // vacates the step by itself.
        bool runs_on = c.fail && c.type != CkptParms::CKPT_AND_FLUSH;
        if (runs_on) kill(pid, SIGINT);
        EXPECT_EQ(0, ended()) << c.what << "\n" << log(pid);
        Report r = last();
        EXPECT_EQ(c.state, r.state) << c.what << "\n" << log(pid);
        // A good terminate and a step removed by the SIGINT both end as REMOVED. The message tells
        // them apart.
        EXPECT_EQ(runs_on, r.messages.find("Received remove order") != std::string::npos)
            << c.what << "\n"
            << r.messages;
        EXPECT_TRUE(program_gone(prog)) << c.what;
    }
}

// The updates of both steps add up in one list, and the test follows it by index: 0 is the order
// before the step runs, 1 and 2 the one the startd turns down, 3 the one to the second step.
TEST_F(StarterCkptTest, OrdersThatCannotBeTakenAreRefusedWithTheirReason) {
    std::string prolog = cluster.dir() + "/prolog.sh";
    mztest::TestCluster::write_file(prolog, "#!/bin/sh\nsleep 1\n");
    chmod(prolog.c_str(), 0755);
    start("JOB_PROLOG = " + prolog + "\nCHECKPOINT_TOOL_DIR = " + tools + "\n");
    // Before the step runs: refused with the state's name.
    StepSpec s;
    s.number = 61;
    s.script = recording_script;
    s.checkpoint = StepVars::CHECKPOINT_YES;
    s.ckpt_dir = dir;
    s.ckpt_file = "img";
    // run() and not running(), which would wait for the program: the prolog's sleep of one second
    // keeps the step IDLE while the order arrives.
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(1)) << log(pid);
    auto ck = received.get_ckpt();
    EXPECT_EQ(4, ck[0].event);
    EXPECT_NE(std::string::npos,
              ck[0].message.find("is ignored because the job step is not running, current state = "
                                 "IDLE"))
        << ck[0].message;
    // Refused by the startd.
    ASSERT_TRUE(mztest::wait_for([&] { return !mztest::read_file(iwd + "/pid").empty(); }, 15000));
    {
        std::lock_guard<std::mutex> l(received.m);
        received.ckpt_answer = 0;
    }
    ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(3)) << log(pid);
    ck = received.get_ckpt();
    // Here the starter has asked the startd first, hence 0 and then 4. The refusal while IDLE came
    // without asking, as a single 4.
    EXPECT_EQ(0, ck[1].event);
    EXPECT_EQ(4, ck[2].event);
    // The fake program writes args before anything else, so a missing file shows that it was not
    // started.
    EXPECT_NE(0, access((dir + "/args").c_str(), F_OK)) << "no program ran";
    // An abort with no checkpoint running only logs.
    ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_ABORT));
    kill(pid, SIGQUIT);
    EXPECT_EQ(0, ended());
    EXPECT_NE(std::string::npos,
              log(pid).find("Request to abort checkpoint operation is ignored, job step is not "
                            "currently checkpointing."));
    // The abort gave no update that could be waited for: it is looked for in the log after the
    // end, and the count is still 3.
    EXPECT_EQ(3u, received.get_ckpt().size());

    // A step without checkpointing: not enabled.
    s.number = 62;
    s.checkpoint = StepVars::CHECKPOINT_NO;
    pid = running(s);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ckpt_order(pid, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(4)) << log(pid);
    ck = received.get_ckpt();
    // The new update is the refusal itself with no 0 before it, so the startd was not asked.
    EXPECT_EQ(4, ck[3].event);
    EXPECT_NE(std::string::npos, ck[3].message.find("checkpointing is not enabled"))
        << ck[3].message;
    kill(pid, SIGQUIT);
    EXPECT_EQ(0, ended());
}

}  // namespace
