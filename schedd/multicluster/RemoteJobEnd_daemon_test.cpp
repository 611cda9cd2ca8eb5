// The orders that end a job crossing clusters, at the schedd that holds
// it: a duplicate of a job from another cluster (148) and a peer cluster's
// failure (187) from this cluster's central manager; a move's outcome
// (144) only from a daemon of this cluster, for a job this schedd moves.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "coremz/net/AllCommands.h"
#include "coremz/wire/Vector.h"
#include "schedd/testing/RemoteJobFixture.h"
#include "testing/NegotiatorPeers.h"

namespace {

class RemoteJobEndTest : public mztest_remote::RemoteJobFixture {
  protected:
    // Submits in home for east; the job and its first step's id in east.
    bool sent_to_east(std::string &job, std::string &step) {
        mztest::Outcome sub = submit({"-X", "east"});
        EXPECT_EQ(0, sub.status) << sub.out;
        if (!mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000)) return false;
        Job *j = east.cm_fake.jobs[0];
        job = j->id().data();
        UiLink<Step> *cur = nullptr;
        Step *st = j->getFirstStep(cur);
        step = st ? st->id().data() : "";
        return !step.empty();
    }
    int east_cm_order(int code, std::function<int(MzStream &)> fill) {
        return mztest_remote::send_order(east.cluster.host(), east.cluster.port("SCHEDD_PORT"),
                                         code, std::move(fill));
    }
    void start_both() {
        configure_home(home.cluster.host());
        configure_east();
        start_east_then_home();
    }
};

TEST_F(RemoteJobEndTest, ADuplicateIsRemovedUnreportedAndItsOwnerMailedAtHome) {
    start_both();
    std::string job, step;
    ASSERT_TRUE(sent_to_east(job, step)) << home.logText();
    // An order missing its job id is answered -1 and changes nothing.
    EXPECT_EQ(-1, east_cm_order(148, [](MzStream &) { return 1; }));
    EXPECT_EQ(1, east_cm_order(148, [&](MzStream &s) {
                  string id(job.c_str());
                  return s.route(id);
              }));
    EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 30000))
        << east.logText();
    EXPECT_TRUE(east.logged("but there is already a job with the same name")) << east.logText();
    // The owner is told in home, through home's schedd.
    EXPECT_TRUE(mztest::wait_for(
        [&] { return home.mailed("The job will be cancelled on cluster east."); }, 60000))
        << home.logText() << east.logText();
    // No end report for the removed step reached east's central manager.
    for (const auto &r : east.cm_fake.reports_of(MZ_CMD_JOB_REMOVED)) EXPECT_NE(step, r.step);
    // An unknown job is acknowledged and logged.
    EXPECT_EQ(1, east_cm_order(148, [](MzStream &s) {
                  string id("nosuch.1");
                  return s.route(id);
              }));
    EXPECT_TRUE(east.logged("Job nosuch.1 not found."));
}

TEST_F(RemoteJobEndTest, AClusterFailureVacatesTheNamedStepsAndAMissingListGetsNoAnswer) {
    start_both();
    std::string job, step;
    ASSERT_TRUE(sent_to_east(job, step)) << home.logText();
    EXPECT_EQ(1, east_cm_order(187, [&](MzStream &s) {
                  string name("home");
                  Vector<string> ids(0, 5);
                  ids.insert(string(step.c_str()));
                  ids.insert(string("nosuch.1.0"));
                  return s.route(name) && ids.route(s);
              }));
    EXPECT_TRUE(east.logged("Received cluster name home from Central Manager")) << east.logText();
    EXPECT_TRUE(east.logged("Found corresponding ScheddStep for " + step)) << east.logText();
    EXPECT_TRUE(east.logged("Could not find corresponding ScheddStep for nosuch.1.0"));
    EXPECT_EQ(-1000, east_cm_order(187, [](MzStream &s) {
        string name("home");
        return s.route(name);
    }));
    EXPECT_TRUE(east.logged("Error receiving transaction from Central Manager on"));
}

// home holds a job of its own that it never moved: the outcome of a move
// for it, from a daemon of home, is acknowledged and dropped, and so is
// one from the job's owner; the job stays. (A move that ends this way is
// in RemoteJobMove_daemon_test.cpp.)
TEST_F(RemoteJobEndTest, AMoveOutcomeForAJobNotMovingOrFromAUserIsDropped) {
    start_both();
    mztest::Outcome sub = submit({});
    ASSERT_EQ(0, sub.status) << sub.out;
    ASSERT_TRUE(mztest::wait_for([&] { return home.cm_fake.job_count() == 1; }, 60000));
    std::string job = home.cm_fake.jobs[0]->id().data();
    size_t files = home.job_files().size();
    ASSERT_GT(files, 0u);
    const int port = home.cluster.port("SCHEDD_PORT");
    auto order = [job](MzStream &s) {
        string id(job.c_str());
        int rc = 0;
        return s.route(id) && s.route(rc);
    };
    EXPECT_EQ(1, mztest_remote::send_order(home.cluster.host(), port, 144, order));
    EXPECT_TRUE(home.logged("Job " + job + " is not being moved from here")) << home.logText();
    // The owner's own order, from a process of its own as that user.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
        int answer = mztest::exchange(port, 144, [&](MzStream &s) { return order(s) != 0; });
        _exit(answer == 1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(home.logged("only a daemon of this cluster tells how a move went"))
        << home.logText();
    EXPECT_EQ(files, home.job_files().size());
    EXPECT_TRUE(home.cm_fake.reports_of(MZ_CMD_JOB_REMOVED).empty());
}

}  // namespace
