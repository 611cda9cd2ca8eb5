// Jobs submitted in one cluster for another: two clusters, each a
// central-manager host of its own (master, negotiator, schedd, its own
// MUNGE key and key material), whose schedds are their clusters' inbound
// and outbound schedds, linked over TLS. What a user sees: `mzsubmit -X
// west` on east tells the job's road and ends once west has it (west's
// `mzq` lists it, and east's `mzq -X west`; east's own does not); with west
// down the command waits for the end of the retries, is told, and the job
// is left nowhere; an input file west cannot write is told in west's words;
// a job moved from a submit host of east of its own (eastsub) goes through
// east's outbound schedd and leaves eastsub once west has it, also when
// eastsub's schedd is killed in the middle of the move; and with each
// cluster on two hosts (eastsub as east's outbound schedd, westexec as
// west's only execute host), a job submitted on eastsub runs on westexec
// as the account west maps east's user to.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/spool/JobHistoryReader.h"
#include "testing/ClusterSet.h"
#include "testing/RemoteJobsFixture.h"

using mztest::RemoteJobsE2eTest;
using mztest::RemoteJobsMappedE2eTest;
using mztest::RemoteJobsRunE2eTest;
using mztest::RemoteJobsTwoHostsEachE2eTest;

namespace {

TEST_F(RemoteJobsE2eTest, AJobSubmittedForAnotherClusterIsQueuedThere) {
    // The command waited for west to take the job and told its road.
    std::string job = submitted_for_west();
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(set->wait_log("west", "ScheddLog",
                              "Job " + job + " has been submitted to cluster \"west\"", 120000))
        << set->logs();
    EXPECT_TRUE(mztest::wait_for([&] { return lists("west", job); }, 60000)) << set->logs();
    // east's user finds it in west.
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return as_user("east", "mzq", {"-X", "west"}).out.find(job + ".0 ") !=
                   std::string::npos;
        },
        60000))
        << as_user("east", "mzq", {"-X", "west"}).out;
    // It left east.
    EXPECT_TRUE(mztest::wait_for([&] { return !lists("east", job); }, 60000)) << set->logs();
}

TEST_F(RemoteJobsE2eTest, WithTheOtherClusterDownTheJobIsGivenUpAndLeftNowhere) {
    ASSERT_TRUE(set->stop_master("west")) << set->logs();
    // The command waited for the end of the retries and says so.
    mztest::Outcome sub;
    std::string job = refused_submit(254, sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    EXPECT_NE(std::string::npos, sub.out.find("2539-837 The job " + job)) << sub.out;
    EXPECT_TRUE(set->wait_log("east", "ScheddLog", "2539-837 The job " + job, 0)) << set->logs();
    EXPECT_TRUE(mztest::wait_for([&] { return !lists("east", job); }, 60000)) << set->logs();
}

TEST_F(RemoteJobsRunE2eTest, TheJobRunsThereAndItsOutputFileComesBackWithAMail) {
    // The input the job reads in west is east's; what it writes comes back.
    ASSERT_NO_FATAL_FAILURE(write_travelling_job("travels", "made in west by `id -un`"));
    mztest::Outcome sub = as_user("east", "mzsubmit", {"-X", "west", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    std::string result = home + "/result";
    ASSERT_TRUE(mztest::wait_for([&] { return access(result.c_str(), F_OK) == 0; }, 180000))
        << mztest::read_file(away + "/stderr") << set->logs();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(result) == "given in east\nmade in west by nobody\n"; },
        30000))
        << mztest::read_file(result);
    struct stat sb;
    ASSERT_EQ(0, stat(result.c_str(), &sb));
    EXPECT_EQ(uid, sb.st_uid);
    // The owner is told in east, and the job is gone from both clusters.
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mailed({"east"}, "have been successfully copied from cluster west"); }, 60000))
        << set->logs();
    // west's central manager lists the completed step until its clean-up
    // of completed steps (CM_COMPLETED_KEEP_SECONDS after the end).
    EXPECT_TRUE(mztest::wait_for([&] { return !lists("west", job); }, 150000)) << set->logs();
    EXPECT_FALSE(lists("east", job));
}

TEST_F(RemoteJobsMappedE2eTest, TheJobRunsThereAsTheMappedUserAndItsOutputComesBackAsTheOwners) {
    ASSERT_NO_FATAL_FAILURE(write_travelling_job("mapped", "made in west by `id -un`"));
    mztest::Outcome sub = as_user("east", "mzsubmit", {"-X", "west", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    // The input file was written in west as the mapped user.
    struct stat sb;
    std::string result = home + "/result";
    ASSERT_TRUE(mztest::wait_for([&] { return access(result.c_str(), F_OK) == 0; }, 180000))
        << mztest::read_file(away + "/stderr") << set->lines_naming(job);
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(result) == "given in east\nmade in west by mzmapped\n"; },
        30000))
        << mztest::read_file(result);
    ASSERT_EQ(0, stat((away + "/input").c_str(), &sb));
    EXPECT_EQ(mapped, sb.st_uid);
    ASSERT_EQ(0, stat(result.c_str(), &sb));
    EXPECT_EQ(uid, sb.st_uid);
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mailed({"east"}, "have been successfully copied from cluster west"); }, 60000))
        << set->lines_naming(job);
}

// east's daemons are stopped and started again while the job runs in west:
// east still knows whose file comes back and where it goes.
TEST_F(RemoteJobsRunE2eTest, ARestartOfTheSubmittingClusterWhileTheJobRunsLosesNothing) {
    make_home_and_away();
    // The job says it runs, then waits (bounded) for the test's word.
    std::string script =
        write_script("waits.sh", "touch " + away + "/started\ni=0\nwhile [ ! -f " + away +
                                     "/go ] && [ $i -lt 1200 ]; do sleep 0.1; "
                                     "i=$((i+1)); done\necho done > " +
                                     away + "/out\n");
    write_jcf("# @ job_name = waits\n# @ executable = " + script +
              "\n# @ output = /dev/null\n# @ error = /dev/null\n"
              "# @ initialdir = /tmp\n# @ shell = /bin/sh\n# @ cluster_output_file = " +
              home + "/result," + away + "/out\n");
    mztest::Outcome sub = as_user("east", "mzsubmit", {"-X", "west", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    ASSERT_TRUE(
        mztest::wait_for([&] { return access((away + "/started").c_str(), F_OK) == 0; }, 180000))
        << set->logs();
    ASSERT_TRUE(set->stop_master("east")) << set->logs();
    ASSERT_TRUE(set->start_master("east")) << set->logs();
    mztest::TestCluster::write_file(away + "/go", "");
    std::string result = home + "/result";
    EXPECT_TRUE(mztest::wait_for([&] { return mztest::read_file(result) == "done\n"; }, 180000))
        << set->logs();
}

}  // namespace

namespace {

// An administrator in east moves a job that cannot run there to west: the
// command tells how it went, east's queue lets it go, west's takes it, it
// runs there, and its output file comes back to east like a remote job's.
// mzsubmit -s -X: the command returns only once its step has ended in west
// (bounded here by a wrapper, so a command that never hears the end fails
// the test instead of holding it).
TEST_F(RemoteJobsRunE2eTest, WithDashSTheCommandReturnsOnceItsStepHasEndedThere) {
    make_home_and_away();
    std::string script = write_script("waits.sh", "sleep 2\necho ended > " + away + "/done\n");
    write_jcf("# @ job_name = waited\n# @ executable = " + script +
              "\n# @ output = /dev/null\n# @ error = /dev/null\n"
              "# @ initialdir = /tmp\n# @ shell = /bin/sh\n");
    std::string bounded = set->bin() + "/mzsubmit-bounded";
    mztest::TestCluster::write_file(
        bounded, "#!/bin/sh\nexec /usr/bin/timeout 300 " + set->bin() + "/mzsubmit \"$@\"\n");
    chmod(bounded.c_str(), 0755);
    mztest::Outcome sub = as_user("east", "mzsubmit-bounded", {"-s", "-X", "west", jcf});
    EXPECT_EQ(0, sub.status) << sub.out << set->logs();
    EXPECT_NE(std::string::npos, sub.out.find("has been submitted to cluster \"west\"")) << sub.out;
    // It returned after the step's end, not before.
    EXPECT_EQ("ended\n", mztest::read_file(away + "/done")) << sub.out << set->logs();
}

TEST_F(RemoteJobsRunE2eTest, AJobMovedToTheOtherClusterRunsThereAndItsOutputComesBack) {
    // Only west's machine will do: in east the job waits.
    make_home_and_away();
    write_west_only_job("echo \"ran in `hostname`\" > " + away + "/out\n");
    mztest::Outcome sub = as_user("east", "mzsubmit", {jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    ASSERT_TRUE(mztest::wait_for([&] { return lists("east", job); }, 60000)) << set->logs();
    // A user may not move it; the administrator may.
    mztest::Outcome refused = as_user("east", "mzmovejob", {"-C", "west", "-j", job});
    EXPECT_NE(0, refused.status) << refused.out;
    EXPECT_TRUE(lists("east", job));
    mztest::Outcome moved = set->run_on("east", 0, 0, "mzmovejob", {"-C", "west", "-j", job});
    EXPECT_EQ(0, moved.status) << moved.out << set->logs();
    EXPECT_NE(std::string::npos,
              moved.out.find("Job " + job + " assigned to local outbound Schedd"))
        << moved.out;
    EXPECT_NE(std::string::npos,
              moved.out.find("Job " + job + " has been submitted to cluster \"west\""))
        << moved.out;
    // It ran in west and its output is back in east, owned by its user.
    std::string result = home + "/result";
    ASSERT_TRUE(
        mztest::wait_for([&] { return mztest::read_file(result) == "ran in west\n"; }, 180000))
        << mztest::read_file(result) << set->logs();
    struct stat sb;
    ASSERT_EQ(0, stat(result.c_str(), &sb));
    EXPECT_EQ(uid, sb.st_uid);
    // east let its copy go, and its owner heard of the move. The copy is
    // listed as removed until the central manager's clean-up of ended
    // steps (CM_COMPLETED_KEEP_SECONDS after the end).
    EXPECT_TRUE(mztest::wait_for([&] { return !lists("east", job); }, 180000)) << set->logs();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mailed({"east"}, "Your job has been moved to cluster west."); }, 60000))
        << set->logs();
}

}  // namespace

namespace {

// The job's schedd is on a host of its own in east (eastsub: a schedd, no
// negotiator), not on the outbound schedd's: the move is forwarded to
// east's outbound schedd, which sends the job on, and the end of the move
// travels back to eastsub, which lets its copy go.
class RemoteJobsMoveFromASubmitHostE2eTest : public RemoteJobsRunE2eTest {
  protected:
    std::vector<std::string> extra_hosts() const override { return {"eastsub"}; }
    void before_start() override {
        std::string why;
        ASSERT_TRUE(set->join("eastsub", "east", why)) << why;
    }
    void after_start() override { ASSERT_TRUE(set->start_member("eastsub")) << set->logs(); }
};

TEST_F(RemoteJobsMoveFromASubmitHostE2eTest, TheMoveGoesThroughTheOutboundScheddAndEndsAtTheJobs) {
    make_home_and_away();
    write_west_only_job("echo \"ran in `hostname`\" > " + away + "/out\n");
    mztest::Outcome sub = as_user("eastsub", "mzsubmit", {jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    EXPECT_EQ(0u, job.rfind("eastsub.", 0)) << job;
    ASSERT_TRUE(mztest::wait_for([&] { return lists("eastsub", job); }, 60000)) << set->logs();
    mztest::Outcome moved = set->run_on("eastsub", 0, 0, "mzmovejob", {"-C", "west", "-j", job});
    EXPECT_EQ(0, moved.status) << moved.out << set->lines_naming(job);
    EXPECT_NE(std::string::npos,
              moved.out.find("Job " + job + " assigned to local outbound Schedd east"))
        << moved.out;
    EXPECT_NE(std::string::npos,
              moved.out.find("Job " + job + " has been submitted to cluster \"west\""))
        << moved.out << set->lines_naming(job);
    // It ran in west and its output is back, owned by its user.
    std::string result = home + "/result";
    ASSERT_TRUE(
        mztest::wait_for([&] { return mztest::read_file(result) == "ran in west\n"; }, 180000))
        << mztest::read_file(result) << set->lines_naming(job);
    struct stat sb;
    ASSERT_EQ(0, stat(result.c_str(), &sb));
    EXPECT_EQ(uid, sb.st_uid);
    // eastsub let its copy go once east passed the move's end on, and its
    // owner heard of the move there; east keeps nothing of the job.
    EXPECT_TRUE(mztest::wait_for([&] { return !lists("eastsub", job); }, 180000))
        << set->lines_naming(job);
    EXPECT_FALSE(lists("east", job));
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mailed({"eastsub"}, "Your job has been moved to cluster west."); }, 60000))
        << set->lines_naming(job);
}

}  // namespace

namespace {

// eastsub's schedd is killed (SIGKILL; its master starts it again) in the
// middle of a move it forwards through east's outbound schedd. What the
// user sees either way: the administrator's mzmovejob ends with the job
// submitted to west, the job runs there once (its script counts its runs
// in a file) and its output comes back, west's history holds one record
// of its step, and neither eastsub's queue nor east's lists it.
class RemoteJobsMoveAcrossAKillE2eTest : public RemoteJobsMoveFromASubmitHostE2eTest {
  protected:
    // The schedds write the history file.
    std::string config_extra() const override {
        return RemoteJobsMoveFromASubmitHostE2eTest::config_extra() + "ACCT = A_ON\n";
    }
    // A job of eastsub's own that only west's machine will run; its id.
    std::string submit_on_eastsub() {
        make_home_and_away();
        write_west_only_job("echo ran >> " + away + "/runs\necho \"ran in `hostname`\" > " + away +
                            "/out\n");
        mztest::Outcome sub = as_user("eastsub", "mzsubmit", {jcf});
        EXPECT_EQ(0, sub.status) << sub.out << set->logs();
        std::string job = job_of(sub);
        EXPECT_FALSE(job.empty()) << sub.out;
        if (!job.empty()) {
            EXPECT_TRUE(mztest::wait_for([&] { return lists("eastsub", job); }, 60000))
                << set->logs();
        }
        // The administrator's command, bounded: one that never hears the
        // end fails the test instead of holding it.
        std::string bounded = set->bin() + "/mzmovejob-bounded";
        mztest::TestCluster::write_file(
            bounded, "#!/bin/sh\nexec /usr/bin/timeout 300 " + set->bin() + "/mzmovejob \"$@\"\n");
        chmod(bounded.c_str(), 0755);
        return job;
    }
    // mzmovejob of job to west by root on eastsub, on a thread of its own.
    std::future<mztest::Outcome> move_to_west(const std::string &job) {
        return std::async(std::launch::async, [this, job] {
            return set->run_on("eastsub", 0, 0, "mzmovejob-bounded", {"-C", "west", "-j", job});
        });
    }
    // Kills eastsub's schedd and waits until its master has it up again.
    bool kill_eastsub_schedd() {
        pid_t pid = set->daemon_pid("eastsub", "Miroz_schedd");
        size_t ups = set->count_in_log("eastsub", "ScheddLog", "init_wakeup_timers:");
        if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
        return set->wait_count("eastsub", "ScheddLog", "init_wakeup_timers:", ups, 120000);
    }
    // job moved with the schedd of stopped_host stopped (SIGSTOP) from the
    // start: eastsub's schedd is killed once it logged sent, and once it
    // logged resumed up again, the stopped schedd goes on; then what
    // ends_once_in_west checks.
    void move_across_a_kill(const std::string &job, const std::string &stopped_host,
                            const std::string &sent, const std::string &resumed) {
        pid_t stopped = set->daemon_pid(stopped_host, "Miroz_schedd");
        ASSERT_GT(stopped, 0) << set->log(stopped_host, "MasterLog");
        // Declared first, the command is waited for last: the stopped
        // schedd goes on before.
        std::future<mztest::Outcome> moving;
        ASSERT_EQ(0, kill(stopped, SIGSTOP));
        struct Resume {
            pid_t pid;
            ~Resume() { kill(pid, SIGCONT); }
        } resume{stopped};
        moving = move_to_west(job);
        ASSERT_TRUE(set->wait_log("eastsub", "ScheddLog", sent, 60000)) << set->lines_naming(job);
        ASSERT_TRUE(kill_eastsub_schedd()) << set->logs();
        ASSERT_TRUE(set->wait_log("eastsub", "ScheddLog", resumed, 60000))
            << set->lines_naming(job);
        ASSERT_EQ(0, kill(stopped, SIGCONT));
        ends_once_in_west(moving, job);
    }
    // What the user sees once the move went on: the command's end, one run
    // in west, the output back, one history record there, the job in no
    // queue of east's cluster.
    void ends_once_in_west(std::future<mztest::Outcome> &moving, const std::string &job) {
        mztest::Outcome moved = moving.get();
        EXPECT_EQ(0, moved.status) << moved.out << set->lines_naming(job);
        EXPECT_NE(std::string::npos,
                  moved.out.find("Job " + job + " has been submitted to cluster \"west\""))
            << moved.out << set->lines_naming(job);
        std::string result = home + "/result";
        ASSERT_TRUE(
            mztest::wait_for([&] { return mztest::read_file(result) == "ran in west\n"; }, 180000))
            << mztest::read_file(result) << set->lines_naming(job);
        EXPECT_TRUE(mztest::wait_for([&] { return !lists("eastsub", job); }, 180000))
            << set->lines_naming(job);
        EXPECT_FALSE(lists("east", job));
        const std::string step = job + ".0";
        auto records = [&] {
            int n = 0;
            JobHistoryReader r((set->host_dir("west") + "/spool/history").c_str());
            if (r.open() != 0) return -1;
            int status = 0;
            while (Job *j = r.next(status)) {
                UiLink<Step> *cur = nullptr;
                Step *st = j->getFirstStep(cur);
                if (st && std::string(st->id().data()) == step) n++;
                j->rel_ref("JobHistoryReader");
            }
            return n;
        };
        EXPECT_TRUE(mztest::wait_for([&] { return records() >= 1; }, 120000))
            << set->lines_naming(job);
        EXPECT_TRUE(mztest::wait_for([&] { return !lists("west", job); }, 150000))
            << set->lines_naming(job);
        // By now a second copy would have run, or be listed somewhere.
        EXPECT_EQ(1, records());
        EXPECT_EQ("ran\n", mztest::read_file(away + "/runs")) << set->lines_naming(job);
        EXPECT_FALSE(lists("eastsub", job));
        EXPECT_FALSE(lists("east", job));
    }
};

// The forward did not end: east's schedd is stopped (SIGSTOP) as eastsub
// hands the job to it, and eastsub's schedd is killed while it waits for
// east's first answer. Up again, eastsub forwards the move once more.
TEST_F(RemoteJobsMoveAcrossAKillE2eTest, AForwardCutOffByAKillGoesOnAfterTheRestartAndRunsOnce) {
    std::string job = submit_on_eastsub();
    ASSERT_FALSE(job.empty());
    move_across_a_kill(job, "east",
                       "ForwardRemoteJobOutboundTransaction: Job " + job + " queued to Schedd east",
                       "The forward of job " + job +
                           " to a local outbound Schedd for cluster west did not end before the "
                           "restart; it is forwarded again.");
}

// The forward ended: east has the job, but west's schedd is stopped
// (SIGSTOP), so east's sending waits and the move's outcome has not come
// when eastsub's schedd is killed. Up again, eastsub leaves the move to
// its outcome: nothing is forwarded a second time.
TEST_F(RemoteJobsMoveAcrossAKillE2eTest, AForwardThatEndedBeforeAKillIsLeftToItsOutcome) {
    std::string job = submit_on_eastsub();
    ASSERT_FALSE(job.empty());
    move_across_a_kill(job, "west", "Job " + job + " forwarded to Schedd east",
                       "Job " + job +
                           " was forwarded to a local outbound Schedd for cluster west before the "
                           "restart; it stays here until the move's outcome comes.");
    if (HasFatalFailure()) return;
    EXPECT_EQ(1u, set->count_in_log(
                      "eastsub", "ScheddLog",
                      "ForwardRemoteJobOutboundTransaction: Job " + job + " queued to Schedd east"))
        << set->lines_naming(job);
}

}  // namespace

namespace {

// east's schedd is also west's first inbound schedd (east's configuration
// says so): a job east's user submits for west is taken in on east itself,
// with no conversation between the clusters, and stays there as west's.
class RemoteJobsHereE2eTest : public RemoteJobsE2eTest {
  protected:
    void before_start() override {
        std::string admin = set->host_dir("east") + "/admin";
        std::string text = mztest::read_file(admin);
        std::string::size_type west = text.find("west: type = cluster");
        std::string::size_type at = text.find("\tinbound_hosts = west\n", west);
        ASSERT_NE(std::string::npos, at) << text;
        text.replace(at, std::string("\tinbound_hosts = west\n").size(),
                     "\tinbound_hosts = east west\n");
        mztest::TestCluster::write_file(admin, text);
    }
};

TEST_F(RemoteJobsHereE2eTest, AJobForAClusterWhoseFirstInboundScheddIsTheSubmittingOneStaysThere) {
    std::string job = submitted_for_west(" east.");
    ASSERT_FALSE(job.empty());
    // Queued on east, west never heard of it.
    EXPECT_TRUE(mztest::wait_for([&] { return lists("east", job); }, 60000)) << set->logs();
    EXPECT_FALSE(lists("west", job));
    EXPECT_EQ(0u, set->count_in_log("east", "ScheddLog", "to remote Schedd")) << set->logs();
    EXPECT_EQ(0u, set->count_in_log("west", "ScheddLog", "Receiving remote job from"))
        << set->logs();
}

}  // namespace

namespace {

// west's stanza of east refuses east's user: the user reads west's own
// refusal, and the job is in neither cluster.
class RemoteJobsRefusedE2eTest : public RemoteJobsE2eTest {
  protected:
    void before_start() override {
        std::string admin = set->host_dir("west") + "/admin";
        std::string text = mztest::read_file(admin);
        const std::string stanza = "east: type = cluster\n";
        std::string::size_type at = text.find(stanza);
        ASSERT_NE(std::string::npos, at) << text;
        text.insert(at + stanza.size(), "\texclude_users = nobody\n");
        mztest::TestCluster::write_file(admin, text);
    }
};

TEST_F(RemoteJobsRefusedE2eTest, TheUserReadsTheOtherClustersRefusalAndTheJobIsNowhere) {
    mztest::Outcome sub;
    std::string job = refused_submit(255, sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    EXPECT_NE(std::string::npos,
              sub.out.find("mzsubmit: 2539-850 The user nobody of job " + job +
                           " is not allowed to submit jobs from cluster east to cluster west."))
        << sub.out << set->logs();
    EXPECT_EQ(std::string::npos, sub.out.find("2512-374")) << sub.out;
    expect_in_neither_cluster(job);
}

}  // namespace

namespace {

// west cannot write the job's input file where the job command file puts
// it: the user reads west's own account of it, and the job is in neither
// cluster.
TEST_F(RemoteJobsE2eTest, AnInputFileTheOtherClusterCannotTakeIsToldInItsWords) {
    std::string input = jobs.path() + "/input";
    mztest::TestCluster::write_file(input, "given in east\n");
    ASSERT_EQ(0, chown(input.c_str(), uid, gid));
    chmod(input.c_str(), 0644);
    write_jcf(
        "# @ job_name = travels\n# @ executable = /bin/true\n"
        "# @ output = /dev/null\n# @ error = /dev/null\n"
        "# @ initialdir = /tmp\n# @ cluster_input_file = " +
        input + "," + jobs.path() + "/no-such-dir/input\n");
    mztest::Outcome sub;
    std::string job = refused_submit(-1, sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    EXPECT_NE(std::string::npos,
              sub.out.find("mzsubmit: 2539-890 The mzuserproxy child process of the Schedd on "))
        << sub.out << set->logs();
    EXPECT_NE(std::string::npos, sub.out.find("2539-866 Cannot open output file")) << sub.out;
    EXPECT_EQ(std::string::npos, sub.out.find("could not be sent to the remote Schedd")) << sub.out;
    expect_in_neither_cluster(job);
}

}  // namespace

namespace {

// Each cluster on two hosts (testing/RemoteJobsFixture.h): a job east's
// user submits on eastsub for west, with a cluster input and a cluster
// output file, runs on westexec as the mapped account; its output file
// comes back to east owned by east's user, who is told by mail.
TEST_F(RemoteJobsTwoHostsEachE2eTest, AJobFromTheSubmitHostRunsOnTheExecuteHostAsTheMappedUser) {
    ASSERT_NO_FATAL_FAILURE(write_travelling_job("twohosts", "made on `hostname` by `id -un`"));
    mztest::Outcome sub = as_user("eastsub", "mzsubmit", {"-X", "west", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    // eastsub sent it itself, to west's central-manager host.
    EXPECT_NE(std::string::npos,
              sub.out.find("Job " + job + " assigned to local outbound Schedd eastsub"))
        << sub.out;
    EXPECT_NE(std::string::npos,
              sub.out.find("Job " + job + " assigned to remote inbound Schedd west"))
        << sub.out;
    EXPECT_NE(std::string::npos,
              sub.out.find("Job " + job + " has been submitted to cluster \"west\""))
        << sub.out;
    std::string result = home + "/result";
    ASSERT_TRUE(mztest::wait_for([&] { return access(result.c_str(), F_OK) == 0; }, 180000))
        << mztest::read_file(away + "/stderr") << set->lines_naming(job);
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return mztest::read_file(result) == "given in east\nmade on westexec by mzmapped\n";
        },
        30000))
        << mztest::read_file(result);
    // Staged in west as the mapped account; back in east as east's user.
    struct stat sb;
    ASSERT_EQ(0, stat((away + "/input").c_str(), &sb));
    EXPECT_EQ(mapped, sb.st_uid);
    ASSERT_EQ(0, stat(result.c_str(), &sb));
    EXPECT_EQ(uid, sb.st_uid);
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return mailed({"east", "eastsub"}, "have been successfully copied from cluster west");
        },
        60000))
        << set->lines_naming(job);
    EXPECT_FALSE(lists("eastsub", job));
}

}  // namespace
