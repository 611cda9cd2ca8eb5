// What a user sees when a step is refused or cancelled on the shared
// cluster: a host whose starter cannot start steps (its prolog program is
// missing) rejects a step that may run only there, and mzq -s says that the
// host rejected it, under either scheduler, while a step that may run elsewhere runs there; a step
// cancelled by its owner and then by an administrator, while its starter
// hangs, ends Removed once and its mail names the canceller whose cancel
// removed it, clearly; a step of a
// class that no host runs is taken and mzq -s names the class.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/Eventually.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

const char *const exec_hosts[] = {"ex1", "ex2", "ex3"};

// mzq -s of the step once its text holds what; the last output otherwise.
std::string analysis_saying(HostCluster &c, const std::string &step, const std::string &what) {
    std::string out;
    mztest::wait_for(
        [&] {
            out = c.run("mzuser1", "cm", "mzq", {"-s", step}).out;
            return out.find(what) != std::string::npos;
        },
        120000);
    return out;
}

// The mail of the step that holds what, or "".
std::string mail_of(HostCluster &c, const std::string &step, const std::string &what) {
    std::string found;
    std::string dir = c.host_dir("cm") + "/mail";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string m = mztest::read_file(dir + "/" + e->d_name);
            if (m.find("Job Step: " + step + "\n") != std::string::npos &&
                m.find(what) != std::string::npos)
                found = m;
        }
        closedir(d);
    }
    return found;
}

// Every starter log of the host, one after the other.
std::string starter_logs(HostCluster &c, const std::string &host) {
    std::string all;
    if (DIR *dir = opendir((c.host_dir(host) + "/log").c_str())) {
        while (struct dirent *e = readdir(dir))
            if (strncmp(e->d_name, "StarterLog", 10) == 0) all += c.log(host, e->d_name);
        closedir(dir);
    }
    return all;
}

class RejectingHostE2eTest : public mztest::ClusterTest {
  protected:
    virtual std::string scheduler() const { return ""; }
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = scheduler();
        // ex1's starters cannot run the prolog: every step started there is
        // rejected before it runs.
        o.config_extra["ex1"] = "JOB_PROLOG = /nonexistent/prolog\n";
        return o;
    }
};

class RejectingHostBackfillE2eTest : public RejectingHostE2eTest {
  protected:
    std::string scheduler() const override { return "BACKFILL"; }
};

void rejected_host_is_named(HostCluster &c) {
    const std::string home = c.home("mzuser1");
    const std::string script = c.write_file("mzuser1", "where.sh", "#!/bin/sh\nhostname\n", 0755);
    const std::string pinned = c.submit(
        "mzuser1",
        c.write_job("mzuser1", "pinned", script, "# @ requirements = (Machine == \"ex1\")\n"));
    ASSERT_NE("", pinned) << c.logs();
    const std::string step = pinned + ".0";
    const std::string why = analysis_saying(c, step, "was recently rejected by machine ex1");
    EXPECT_NE(std::string::npos, why.find("Step " + step + " was recently rejected by machine ex1"))
        << why << c.logs();
    // ex1's starter said why it rejected the step, and the step went back
    // to wait: it did not run, and nothing is in the history.
    EXPECT_TRUE(mztest::wait_for(
        [&] { return starter_logs(c, "ex1").find("/nonexistent/prolog") != std::string::npos; },
        30000))
        << c.logs();
    mztest::Outcome q = c.run("mzuser1", "cm", "mzq", {step});
    EXPECT_NE(std::string::npos, q.out.find(" I ")) << q.out;
    EXPECT_EQ(0u, c.history().count(step));
    EXPECT_EQ("", mztest::read_file(home + "/pinned.out"));

    // A step that may run on any host runs on one that starts it.
    const std::string free_job = c.submit("mzuser1", c.write_job("mzuser1", "free", script));
    ASSERT_NE("", free_job) << c.logs();
    ASSERT_TRUE(mztest::wait_for([&] { return c.history().count(free_job + ".0") == 1; }, 120000))
        << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[free_job + ".0"].state);
    std::string ran_on = mztest::read_file(home + "/free.out");
    EXPECT_TRUE(ran_on == "ex2\n" || ran_on == "ex3\n") << ran_on;
}

TEST_F(RejectingHostE2eTest, MzqNamesTheHostThatRejectedAStepAndOtherStepsRunElsewhere) {
    rejected_host_is_named(*cluster);
}

TEST_F(RejectingHostBackfillE2eTest, MzqNamesTheHostThatRejectedAStepAndOtherStepsRunElsewhere) {
    rejected_host_is_named(*cluster);
}

class CancellersE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        // The schedd waits twice this for a starter that does not answer.
        o.config_extra["*"] = "STARTER_TERMINATE_WAIT = 5\n";
        return o;
    }
};

TEST_F(CancellersE2eTest, AStepCancelledByItsOwnerAndThenAnAdministratorNamesItsCancellerClearly) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    const std::string sleeper = c.write_file(
        user, "hang.sh", "#!/bin/sh\ntouch " + home + "/hang.started\nsleep 600\n", 0755);
    const std::string file =
        c.write_file(user, "hang.cmd",
                     "# @ job_name = hang\n# @ notification = always\n# @ executable = " + sleeper +
                         "\n# @ output = " + home + "/hang.out\n# @ error = " + home +
                         "/hang.err\n# @ initialdir = " + home +
                         "\n# @ wall_clock_limit = 00:20:00\n# @ queue\n");
    mztest::Outcome sub;
    const std::string job = c.submit(user, file, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    const std::string step = job + ".0";
    struct stat st;
    ASSERT_TRUE(
        mztest::wait_for([&] { return stat((home + "/hang.started").c_str(), &st) == 0; }, 120000))
        << c.logs();
    // The step's starter hangs, so the step stays Remove Pending while the
    // second cancel comes.
    std::string host;
    int pid = 0;
    const std::string mark = "Step " + step + ": starter ";
    for (const char *h : exec_hosts) {
        std::string log = c.log(h, "StartLog");
        std::string::size_type at = log.find(mark);
        if (at != std::string::npos) {
            host = h;
            pid = atoi(log.c_str() + at + mark.size());
        }
    }
    ASSERT_NE("", host) << c.logs();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, kill(pid, SIGSTOP));

    mztest::Outcome first = c.run(user, "cm", "mzcancel", {step});
    EXPECT_EQ(0, first.status) << first.out;
    ASSERT_TRUE(c.wait_log("cm", "ScheddLog",
                           "TERMINATE_STEP: Step " + step + " will be terminated by REMOVE", 60000))
        << c.logs();
    mztest::Outcome second = c.run("root", "cm", "mzcancel", {step});
    EXPECT_EQ(0, second.status) << second.out;

    ASSERT_TRUE(mztest::wait_for([&] { return c.history().count(step) == 1; }, 120000)) << c.logs();
    EXPECT_EQ(int(Step::REMOVED), c.history()[step].state)
        << Step::stateName(c.history()[step].state);
    std::string mail;
    EXPECT_TRUE(
        mztest::wait_for([&] { return !(mail = mail_of(c, step, "canceled")).empty(); }, 30000))
        << c.logs();
    // The administrator's cancel came while the step was being removed
    // already: the negotiator passed it over, and the mail names the one
    // canceller whose cancel removed the step, alone.
    EXPECT_EQ(1u, c.count_in_log("cm", "ScheddLog",
                                 "TERMINATE_STEP: Step " + step + " will be terminated by REMOVE"));
    EXPECT_TRUE(c.wait_log("cm", "CMLog", "Step " + step + " is completed or removed", 30000))
        << c.logs();
    EXPECT_NE(std::string::npos, mail.find("The job step was canceled by mzuser1 at: ")) << mail;
    EXPECT_EQ(std::string::npos, mail.find("mzuser1root")) << mail;
}

class UnknownClassE2eTest : public mztest::ClusterTest {};

TEST_F(UnknownClassE2eTest, AStepOfAClassNoHostRunsIsTakenAndMzqNamesTheClass) {
    HostCluster &c = *cluster;
    const std::string script = c.write_file("mzuser1", "quick.sh", "#!/bin/sh\nhostname\n", 0755);
    mztest::Outcome sub;
    const std::string job = c.submit(
        "mzuser1", c.write_job("mzuser1", "unknown", script, "# @ class = nosuch\n"), &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    EXPECT_EQ(0, sub.status) << sub.out;
    const std::string step = job + ".0";
    mztest::Outcome q = c.run("mzuser1", "cm", "mzq", {step});
    EXPECT_NE(std::string::npos, q.out.find("nosuch")) << q.out;
    const std::string why = analysis_saying(c, step, "not support job class nosuch");
    EXPECT_NE(std::string::npos, why.find("not support job class nosuch")) << why;
    EXPECT_EQ(std::string::npos, why.find("This step is waiting to be scheduled.")) << why;
    EXPECT_EQ(0u, c.history().count(step));
}

}  // namespace
