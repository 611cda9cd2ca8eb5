// Checkpoints through the real programs on one machine: mzckpt asks the
// schedd, the schedd orders the startd, the startd passes the order to the
// step's starter, which runs a fake checkpoint program; the starter's
// reports come back through the startd to the schedd, which answers the
// waiting mzckpt.
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "coremz/model/CkptParms.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/Element.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunAs.h"

namespace {

const std::string bin = MIROZ_BINARY_DIR;
const std::string negotiator_path = bin + "/cm/Miroz_negotiator";
const std::string schedd_path = bin + "/schedd/Miroz_schedd";
const std::string startd_path = bin + "/platform/startd/Miroz_startd";
const std::string starter_path = bin + "/starter/Miroz_starter";
const std::string mzsubmit_path = bin + "/commands/mzsubmit";
const std::string checkpriv_path = bin + "/auxiliary/mzcheckpriv";
const std::string mzq_path = bin + "/commands/mzq";
const std::string mzckpt_path = bin + "/commands/mzckpt";
const std::string mzhold_path = bin + "/commands/mzhold";
const std::string mzcancel_path = bin + "/commands/mzcancel";

using mztest::run_as;

// A fake checkpoint program: records its arguments, writes the image and
// a good header with a message; while "slow" is in the checkpoint
// directory it waits.
const char *fake_ckpt_starter =
    "#!/bin/sh\n"
    "dir=$(dirname \"$1\")\n"
    "echo \"$1 $2 $3 $4\" >> \"$dir/args\"\n"
    "i=0; while [ $i -lt 600 ] && [ -e \"$dir/slow\" ]; do sleep 0.1; i=$((i+1)); done\n"
    "echo image > \"$1\"\n"
    "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'\n"
    "printf 'saved'\n";

// Each test gets a cluster, a job directory and a checkpoint directory of its own. SetUp only
// prepares files and configuration; the test itself calls start_cluster, submits its steps and
// drives them through mzckpt. The tests see progress in mzq's listing, in the daemons' logs and in
// two files of the checkpoint directory: "args", written by the fake program, and "slow", which
// holds it back.
class ScheddCkptDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves SetUp at once and the test body is not run, but TearDown still is. It
        // must therefore cope with an empty keep path and with no daemon started.
        if (geteuid() != 0) GTEST_SKIP() << "the startd and the starter run as root only";
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account \"nobody\" to own the jobs";
        // The ids are copied before the next lookup because getpwnam may hand out the same static
        // record again.
        owner_uid = pw->pw_uid;
        owner_gid = pw->pw_gid;
        struct passwd *other = getpwnam("daemon");
        if (other == nullptr) other = getpwnam("bin");
        if (other == nullptr) GTEST_SKIP() << "no second account to ask as another user";
        other_uid = other->pw_uid;
        other_gid = other->pw_gid;
        ASSERT_TRUE(cluster.start_munge());
        // The mode is set with chmod because a mode given to mkdir would be cut by the umask.
        ASSERT_EQ(0, chmod((cluster.dir() + "/execute").c_str(), 01777));
        jobdir = cluster.dir() + "/jobs";
        ASSERT_EQ(0, mkdir(jobdir.c_str(), 0755));
        ASSERT_EQ(0, chown(jobdir.c_str(), owner_uid, owner_gid));
        ckptdir = jobdir + "/ckpt";
        ASSERT_EQ(0, mkdir(ckptdir.c_str(), 0777));
        // The umask may have reduced the 0777 above (with 022 it becomes 0755), so it is the
        // change of owner that lets the job owner write here.
        ASSERT_EQ(0, chown(ckptdir.c_str(), owner_uid, owner_gid));
        // The jobs run while this file is there.
        keep = jobdir + "/keep";
        mztest::TestCluster::write_file(keep, "");
        std::string bindir = cluster.dir() + "/bin";
        ASSERT_EQ(0, mkdir(bindir.c_str(), 0755));
        // The starter and mzcheckpriv are built in different directories, while the configuration
        // names a single BIN. The links bring them together, and TearDown recognises this
        // cluster's starters by this very path.
        ASSERT_EQ(0, symlink(starter_path.c_str(), (bindir + "/Miroz_starter").c_str()));
        ASSERT_EQ(0, symlink(checkpriv_path.c_str(), (bindir + "/mzcheckpriv").c_str()));
        std::string tools = cluster.dir() + "/ckpt_tools";
        ASSERT_EQ(0, mkdir(tools.c_str(), 0755));
        mztest::TestCluster::write_file(tools + "/mzckptstarter", fake_ckpt_starter);
        ASSERT_EQ(0, chmod((tools + "/mzckptstarter").c_str(), 0755));
        int startd_port = mztest::free_loopback_port();
        ASSERT_GT(startd_port, 0);
        // Tests depend on these values. The class line gives the machine two places, which the
        // refusal test fills to keep a third step waiting. The debug flags decide which log lines
        // appear: without D_SCHEDD the schedd would not write the "Checkpoint update" lines that
        // tests wait for and count.
        cluster.write_config("MIROZ_STARTD_PORT = " + std::to_string(startd_port) +
                                 "\nBIN = " + bindir + "\nEXECUTE = " + cluster.dir() +
                                 "/execute\nCHECKPOINT_TOOL_DIR = " + tools +
                                 "\nQUIESCOR_ENABLEMENT = TRUE\nSTARTER_TERMINATE_WAIT = 2\n"
                                 "NEGOTIATOR_DEBUG = D_FULLDEBUG\n"
                                 "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_CKPT\n"
                                 "STARTD_DEBUG = D_FULLDEBUG\n"
                                 "STARTER_DEBUG = D_FULLDEBUG D_CKPT\n"
                                 "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n"
                                 "STARTD_INTERVAL = 2\n",
                             "  class = default(2)\n");
        // The commands run as unprivileged users and have to read both files.
        chmod(cluster.config_file().c_str(), 0644);
        chmod(cluster.admin_file().c_str(), 0644);
    }

    // A test that kills the startd leaves its starters behind: each of
    // this cluster's starters (named by its log) is stopped then. (With
    // the startd there, it stops them itself.)
    void TearDown() override {
        // The job scripts look for this file every 0.2 seconds and end once it is gone.
        unlink(keep.c_str());
        if (!startd_killed) return;
        if (DIR *d = opendir((cluster.dir() + "/log").c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name;
                if (name.rfind("StarterLog.", 0) != 0) continue;
                // The digits after the prefix are the process id: "StarterLog.4711" gives 4711,
                // and a suffix that is not a number gives 0.
                pid_t pid = pid_t(atoi(name.c_str() + strlen("StarterLog.")));
                std::string cmd = mztest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
                // A pid of 0 must never reach kill, which would then signal the test's own process
                // group. The command line is compared because the id may by now belong to another
                // process; it has to begin with this cluster's link to the starter.
                if (pid > 0 && cmd.find(cluster.dir() + "/bin/Miroz_starter") == 0)
                    kill(pid, SIGKILL);
            }
            closedir(d);
        }
    }

    std::string log(const std::string &name) const {
        return mztest::read_file(cluster.dir() + "/log/" + name);
    }
    // Joins the logs of all starters, since a test does not know the process id of the one that
    // serves its step. The directory order is arbitrary, so the result is fit for searching but
    // not for judging which event came first.
    std::string starter_logs() const {
        std::string all;
        if (DIR *d = opendir((cluster.dir() + "/log").c_str())) {
            while (struct dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("StarterLog", 0) == 0)
                    all += std::string("\n===== ") + e->d_name + "\n" + log(e->d_name);
            closedir(d);
        }
        return all;
    }
    std::string logs() const {
        std::string all;
        for (const char *n : {"CMLog", "ScheddLog", "StartLog"})
            all += std::string("\n===== ") + n + "\n" + log(n);
        return all + starter_logs();
    }
    bool logged(const char *name, const std::string &text, int timeout_ms) const {
        return cluster.wait_for_log(cluster.dir() + "/log/" + name, text, timeout_ms);
    }

    // The daemons are started one after the other, each only when the log of the one before shows
    // it is up. A failed ASSERT leaves just this method, so every caller checks HasFatalFailure
    // before it goes on.
    void start_cluster() {
        ASSERT_NE(nullptr, cluster.start(negotiator_path, {"-f"}));
        ASSERT_TRUE(logged("CMLog", "MIROZ_NEGOTIATOR STARTING UP", 10000)) << logs();
        schedd = cluster.start(schedd_path, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(logged("ScheddLog", "init_wakeup_timers:", 15000)) << logs();
        startd = cluster.start(startd_path, {"-f", "-c", cluster.dir() + "/comm"});
        ASSERT_NE(nullptr, startd);
        ASSERT_TRUE(logged("StartLog", "STARTING UP", 10000)) << logs();
    }

    // Submits a job of one step as its owner; its step id.
    std::string submit(const std::string &name, const std::string &extra) {
        std::string script = jobdir + "/job.sh";
        mztest::TestCluster::write_file(
            script, "#!/bin/sh\nwhile [ -e " + keep + " ]; do sleep 0.2; done\n");
        chmod(script.c_str(), 0755);
        std::string jcf = jobdir + "/" + name + ".cmd";
        mztest::TestCluster::write_file(
            jcf,
            "# @ job_name = " + name + "\n# @ executable = " + script +
                "\n# @ output = /dev/null\n" + "# @ error = /dev/null\n# @ initialdir = " + jobdir +
                "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:10:00\n" + extra + "# @ queue\n");
        chmod(jcf.c_str(), 0644);
        mztest::Outcome sub =
            run_as(owner_uid, owner_gid, mzsubmit_path, {jcf}, cluster.config_file());
        EXPECT_EQ(0, sub.status) << sub.out << logs();
        // The job name stands between quotes after the word job, and the five characters of the
        // search text are skipped. Output holding job "h1.12" gives h1.12, and the added ".0"
        // names its first step, h1.12.0. Without a match the result is empty, which callers check.
        std::string::size_type at = sub.out.find("job \"");
        if (at == std::string::npos) return std::string();
        return sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5) + ".0";
    }
    // The name also becomes the checkpoint file's name, so a test can find its own step's images
    // in "args" by a text such as "/img.".
    std::string checkpointable(const std::string &name) {
        return submit(name, "# @ checkpoint = yes\n# @ ckpt_dir = " + ckptdir +
                                "\n# @ ckpt_file = " + name + "\n");
    }

    // The step's state letters in mzq's listing (empty when not listed).
    std::string state_of(const std::string &step) {
        mztest::Outcome q = run_as(owner_uid, owner_gid, mzq_path, {}, cluster.config_file());
        // The blank after the id keeps a longer id that merely begins with this one from matching.
        std::string::size_type at = q.out.find(step + " ");
        if (at == std::string::npos) return std::string();
        std::string line = q.out.substr(at, q.out.find('\n', at) - at);
        // The letters are searched with a blank on both sides so that they match a whole column,
        // and the blanks are cut off again: " ST " returns "ST". A line with none of these states
        // is returned whole; it then equals no expected state and shows up in the failure text.
        for (const char *s : {" R ", " H ", " I ", " C ", " ST ", " P ", " RM ", " CA "})
            if (line.find(s) != std::string::npos) return std::string(s + 1, strlen(s) - 2);
        return line;
    }
    bool reaches(const std::string &step, const std::string &state, int timeout_ms = 60000) {
        return mztest::wait_for([&] { return state_of(step) == state; }, timeout_ms);
    }
    // The step runs its program (the starter has started it).
    bool running(const std::string &step) {
        // Two conditions are awaited: mzq lists the step as R, and a starter has logged that the
        // step's main program started. Tests that go on to checkpoint the step use this rather
        // than reaches alone.
        return reaches(step, "R") &&
               mztest::wait_for(
                   [&] {
                       return starter_logs().find(step + " Main task program started") !=
                              std::string::npos;
                   },
                   30000);
    }

    mztest::Outcome mzckpt(const std::vector<std::string> &args, uid_t uid = 0, gid_t gid = 0) {
        // User id 0 is the default and stands for the job owner, so this helper cannot run mzckpt
        // as root.
        if (uid == 0) {
            uid = owner_uid;
            gid = owner_gid;
        }
        return run_as(uid, gid, mzckpt_path, args, cluster.config_file());
    }

    mztest::TestCluster cluster;
    mztest::Child *startd = nullptr;
    mztest::Child *schedd = nullptr;
    // To be set by a test that kills the startd; otherwise TearDown leaves the starters alone.
    bool startd_killed = false;
    std::string jobdir, ckptdir, keep;
    uid_t owner_uid = 0, other_uid = 0;
    gid_t owner_gid = 0, other_gid = 0;
};

TEST_F(ScheddCkptDaemonTest, ACheckpointSucceedsAndAHoldCheckpointRestartsFromIt) {
    start_cluster();
    if (HasFatalFailure()) return;
    std::string step = checkpointable("img");
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(running(step)) << state_of(step) << logs();

    mztest::Outcome plain = mzckpt({step});
    EXPECT_EQ(0, plain.status) << plain.out << logs();
    EXPECT_NE(std::string::npos, plain.out.find("completed successfully")) << plain.out;
    // The fake program notes the image path it was given before it does anything else, so this
    // shows that the order travelled the whole way to the starter's checkpoint program.
    EXPECT_NE(std::string::npos, mztest::read_file(ckptdir + "/args").find(ckptdir + "/img."))
        << logs();
    // The step goes on running.
    EXPECT_EQ("R", state_of(step)) << logs();

    // Checkpoint and hold: the step leaves its machine and stays on user
    // hold; released, it starts again from its checkpoint.
    mztest::Outcome hold = mzckpt({"-u", step});
    EXPECT_EQ(0, hold.status) << hold.out << logs();
    // The state is polled because the answer to mzckpt is queued when the checkpoint ends, while
    // the step still has to leave its machine.
    ASSERT_TRUE(reaches(step, "H")) << state_of(step) << logs();
    mztest::Outcome release =
        run_as(owner_uid, owner_gid, mzhold_path, {"-r", step}, cluster.config_file());
    EXPECT_EQ(0, release.status) << release.out;
    EXPECT_TRUE(mztest::wait_for(
        [&] { return starter_logs().find("Restarting from checkpoint") != std::string::npos; },
        60000))
        << state_of(step) << logs();
}

TEST_F(ScheddCkptDaemonTest, RefusedOrdersPrintTheirReasonAndFail) {
    start_cluster();
    if (HasFatalFailure()) return;
    std::string enabled = checkpointable("on");
    std::string disabled = submit("off", "");
    ASSERT_TRUE(running(enabled)) << logs();
    // This step only has to occupy the second place and is refused before any checkpoint could
    // start, so its program need not have been seen running.
    ASSERT_TRUE(reaches(disabled, "R")) << logs();
    // The machine's two places are taken: this one waits.
    std::string idle = checkpointable("idle");
    // With both places taken this step waits as well. Its case below still expects the coschedule
    // text, so that check has to come before the one for a running step.
    std::string cosched = submit("co", "# @ checkpoint = yes\n# @ coschedule = yes\n");
    ASSERT_FALSE(idle.empty());
    ASSERT_FALSE(cosched.empty());
    // Cuts the last two parts off the step id: h1.dom.12.0 becomes h1.dom. With ".999.0" added it
    // is a well-formed id of a job that was never submitted here.
    std::string host = enabled.substr(0, enabled.rfind('.', enabled.rfind('.') - 1));

    struct Case {
        std::vector<std::string> args;
        bool other_user;
        const char *text;
    } cases[] = {
        {{host + ".999.0"}, false, "is ignored, job step not found"},
        {{disabled}, false, "checkpointing is not enabled for the job step"},
        {{idle}, false, "the job step is not running, current state = "},
        {{"-u", cosched}, false, "checkpoint and hold option is not allowed for a coschedule step"},
        {{enabled}, true, "is not authorized to checkpoint the job"},
    };
    for (const Case &c : cases) {
        mztest::Outcome o = c.other_user ? mzckpt(c.args, other_uid, other_gid) : mzckpt(c.args);
        // An exit status keeps only eight bits, so 255 is what a program's result of -1 looks like
        // from outside.
        EXPECT_EQ(255, o.status) << c.text << "\n" << o.out;
        EXPECT_NE(std::string::npos, o.out.find(c.text)) << o.out << logs();
    }

    // A second order while one waits is refused; the first still ends well.
    mztest::TestCluster::write_file(ckptdir + "/slow", "");
    // mzckpt blocks until its checkpoint is answered, so it needs a thread of its own. The launch
    // policy must be given: a deferred call would start only at get(), and the log line awaited
    // next would never come.
    auto first = std::async(std::launch::async, [&] { return mzckpt({enabled}); });
    ASSERT_TRUE(logged("ScheddLog", enabled + " Queuing checkpoint order to Startd", 30000))
        << logs();
    mztest::Outcome second = mzckpt({enabled});
    EXPECT_EQ(255, second.status) << second.out;
    EXPECT_NE(std::string::npos, second.out.find("a checkpoint is pending or already in progress"))
        << second.out;
    // Lets the fake program go on at its next look, 0.1 seconds apart. It gives up waiting after
    // 600 looks, about a minute, so a test that fails before this point does not hang for good in
    // the future's destructor.
    unlink((ckptdir + "/slow").c_str());
    mztest::Outcome done = first.get();
    EXPECT_EQ(0, done.status) << done.out << logs();

    // An order nobody waits for gets no answer; once its checkpoint has
    // ended the step takes the next order.
    mztest::Outcome nowait = mzckpt({"-r", enabled});
    EXPECT_EQ(0, nowait.status) << nowait.out;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            // Two are needed because the first order's end has already logged one. The text
            // without parentheses is the line for a report received; the line for an answer queued
            // to a requester writes the event in parentheses and is not counted.
            return mztest::count_of(log("ScheddLog"), enabled + " Checkpoint update CKPT_END") >= 2;
        },
        30000))
        << logs();
    mztest::Outcome after = mzckpt({enabled});
    EXPECT_EQ(0, after.status) << after.out << logs();
}

TEST_F(ScheddCkptDaemonTest, AStepEndingMidCheckpointIsAnsweredOnce) {
    start_cluster();
    if (HasFatalFailure()) return;
    std::string step = checkpointable("end");
    ASSERT_TRUE(running(step)) << logs();
    mztest::TestCluster::write_file(ckptdir + "/slow", "");
    auto waiting = std::async(std::launch::async, [&] { return mzckpt({step}); });
    // "args" is written before the fake program starts to wait on "slow", so a match means the
    // checkpoint is really under way when the cancel arrives. The schedd's log line about queuing
    // the order would be too early a sign.
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(ckptdir + "/args").find("/end.") != std::string::npos; },
        30000))
        << logs();
    mztest::Outcome cancel =
        run_as(owner_uid, owner_gid, mzcancel_path, {step}, cluster.config_file());
    EXPECT_EQ(0, cancel.status) << cancel.out;
    // Answered once: by the checkpoint's end as the step's processes go,
    // or, when the step ends first, by the schedd itself.
    mztest::Outcome o = waiting.get();
    EXPECT_EQ(255, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("Checkpoint FAILED for job step " + step)) << o.out;
    unlink((ckptdir + "/slow").c_str());
    // Once the schedd has let the step go nothing can answer again.
    EXPECT_TRUE(logged("ScheddLog", "Step " + step + " stepRef count decremented to 0", 60000))
        << logs();
    // From here on this string hides the fixture's schedd pointer.
    std::string schedd = log("ScheddLog");
    // Whichever way the race between cancel and checkpoint goes, the three possible answers must
    // add up to one: 0 would mean nobody answered, 2 a second answer to the same requester.
    EXPECT_EQ(1, mztest::count_of(schedd, "Step " + step + " terminated before checkpoint") +
                     mztest::count_of(schedd, step + " Checkpoint update (CKPT_END) queued") +
                     mztest::count_of(schedd, step + " Checkpoint update (CKPT_FAILED) queued"))
        << schedd;
}

// A schedd that dies while its requester waits takes the waiting requester
// with it: mzckpt sees nothing listen there any more and fails with why.
TEST_F(ScheddCkptDaemonTest, AWaitingRequesterWhoseScheddDiesIsToldSo) {
    start_cluster();
    if (HasFatalFailure()) return;
    std::string step = checkpointable("died");
    ASSERT_TRUE(running(step)) << logs();
    mztest::TestCluster::write_file(ckptdir + "/slow", "");
    auto waiting = std::async(std::launch::async, [&] { return mzckpt({step}); });
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(ckptdir + "/args").find("/died.") != std::string::npos; },
        30000))
        << logs();
    kill(schedd->pid(), SIGKILL);
    ASSERT_TRUE(schedd->wait_exit(10000));
    // The wait is bounded so that a requester that never notices the schedd's end is reported
    // together with the logs; get() alone would simply block.
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(120))) << logs();
    mztest::Outcome o = waiting.get();
    unlink((ckptdir + "/slow").c_str());
    EXPECT_EQ(255, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("ended before the result of the checkpoint of job "
                                            "step " +
                                            step))
        << o.out;
}

TEST_F(ScheddCkptDaemonTest, AnUndeliverableOrderIsAnsweredAndLeavesNothingPending) {
    start_cluster();
    if (HasFatalFailure()) return;
    std::string step = checkpointable("lost");
    ASSERT_TRUE(running(step)) << logs();

    // A report forged by a user is refused and changes nothing.
    MzIdentity::setSocket(cluster.munge_socket().c_str());
    int schedd_port = cluster.port("SCHEDD_PORT");
    // The sender's identity is its process's user, and root given up with setuid cannot be
    // regained. A child process therefore drops it, leaving the test as root for the rest.
    mztest::Outcome forged = [&] {
        mztest::Outcome r;
        pid_t pid = fork();
        if (pid == 0) {
            // The order matters: after setuid the process may no longer change its groups.
            if (setgroups(0, nullptr) != 0 || setgid(owner_gid) != 0 || setuid(owner_uid) != 0)
                _exit(126);
            int answer = mztest::exchange(schedd_port, 93, [&](MzStream &s) {
                CkptUpdateData d;
                d.step_id = step.c_str();
                d.event = CkptUpdateData::CKPT_END;
                d.return_code = 0;
                return Element::route_encode(s, &d) != 0;
            });
            // Exit status 0 means that the report got no answer, which counts as refused. _exit
            // keeps the child from running the test program's own exit handlers and flushing its
            // copied output buffers.
            _exit(answer == -1 ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }();
    // An abort of a step that is not checkpointing is ignored.
    EXPECT_EQ(0, mztest::exchange(schedd_port, 94, [&](MzStream &s) {
                  CkptParms p;
                  p.ckpt_type = CkptParms::CKPT_ABORT;
                  p.step_id = step.c_str();
                  // A port below 0 means that no requester waits. The 0 expected from the exchange
                  // says only that the order was read, so the refusal itself has to be looked up
                  // in the log.
                  p.requester_port = -1;
                  return p.route(s) != 0;
              }));
    MzIdentity::setSocket(nullptr);
    // Waiting for this line comes before the checks for absent lines. The abort was sent after the
    // forged report, so both have reached the schedd by the time its log is searched.
    EXPECT_TRUE(logged("ScheddLog",
                       step + " Request to abort checkpoint is ignored, job step is not "
                              "checkpointing.",
                       10000))
        << logs();
    EXPECT_EQ(std::string::npos, log("ScheddLog").find(step + " Queuing checkpoint order"))
        << logs();
    EXPECT_EQ(0, forged.status) << "the forged update was not refused" << logs();
    EXPECT_EQ(std::string::npos, log("ScheddLog").find(step + " Checkpoint update CKPT_END"))
        << logs();

    // With the startd gone the order cannot be delivered: the requester is
    // told, and the next order is not refused as one in progress.
    ASSERT_NE(nullptr, startd);
    kill(startd->pid(), SIGKILL);
    // Set before the next ASSERT can leave the test, so that TearDown stops the orphaned starters
    // in that case too.
    startd_killed = true;
    ASSERT_TRUE(startd->wait_exit(10000));
    mztest::Outcome lost = mzckpt({step});
    EXPECT_EQ(255, lost.status) << lost.out;
    EXPECT_NE(std::string::npos, lost.out.find("checkpoint order cannot be sent to the Startd"))
        << lost.out << logs();
    mztest::Outcome next = mzckpt({step});
    EXPECT_EQ(255, next.status) << next.out;
    EXPECT_EQ(std::string::npos, next.out.find("pending or already in progress")) << next.out;
    // Two refusals are accepted, because by now the step may no longer count as running with its
    // startd gone. What must not appear is the text of an order still in progress, which would
    // mean the failed one was never cleared.
    EXPECT_TRUE(next.out.find("checkpoint order cannot be sent to the Startd") !=
                    std::string::npos ||
                next.out.find("is not running") != std::string::npos)
        << next.out << logs();
}

}  // namespace
