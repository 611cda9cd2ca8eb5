// The other cluster's link taken down while a job travels there. Each
// cluster on two hosts (testing/RemoteJobsFixture.h: eastsub is east's
// outbound schedd, west is west's inbound schedd, westexec west's only
// execute host). The link goes down at two points of eastsub's sending,
// each reached by an event, not a time: as the connection opens (west's
// schedd stopped with SIGSTOP: its kernel still takes the connection, but
// nobody answers the handshake), and while west takes the job in (west's
// user mapper holds until the link is down, eastsub waiting for west's
// first answer). What east's user sees either way: the command waits for
// the end of the retries and ends in 2539-837; the job is in no queue of
// either cluster, nor in west's spool or history, and never runs; with the
// link up again, the next job travels and runs as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/spool/JobHistoryReader.h"
#include "coremz/spool/JobQueue.h"
#include "testing/ClusterSet.h"
#include "testing/RemoteJobsFixture.h"

namespace {

class RemoteJobsLinkDownE2eTest : public mztest::RemoteJobsTwoHostsEachE2eTest {
  protected:
    // The schedds write the history file.
    std::string config_extra() const override {
        return RemoteJobsTwoHostsEachE2eTest::config_extra() + "ACCT = A_ON\n";
    }
    // west's user mapper holds while the hook's "hold" file is there: it
    // says so with "mapping" and goes on once "go" is there (bounded).
    void before_start() override {
        RemoteJobsTwoHostsEachE2eTest::before_start();
        hook = jobs.path() + "/hook";
        mkdir(hook.c_str(), 0777);
        chmod(hook.c_str(), 0777);
        mztest::TestCluster::write_file(
            mapper(), "#!/bin/sh\nif [ -f " + hook + "/hold ]; then\n  touch " + hook +
                          "/mapping\n  i=0\n  while [ ! -f " + hook +
                          "/go ] && [ $i -lt 1800 ]; do sleep 0.1; i=$((i+1)); done\nfi\n"
                          "if [ \"$1\" = nobody ]; then echo mzmapped; else echo \"$1\"; fi\n");
        chmod(mapper().c_str(), 0755);
    }
    void after_start() override {
        RemoteJobsTwoHostsEachE2eTest::after_start();
        away = jobs.path() + "/away";
        mkdir(away.c_str(), 0777);
        chmod(away.c_str(), 0777);
        // Each run of a job adds a line to the file its argument names.
        script = jobs.path() + "/counts.sh";
        mztest::TestCluster::write_file(script, "#!/bin/sh\necho ran >> " + away + "/runs.$1\n");
        chmod(script.c_str(), 0755);
        // The user's command, bounded: one that never hears the outcome
        // fails the test instead of holding it.
        std::string bounded = set->bin() + "/mzsubmit-bounded";
        mztest::TestCluster::write_file(
            bounded, "#!/bin/sh\nexec /usr/bin/timeout 600 " + set->bin() + "/mzsubmit \"$@\"\n");
        chmod(bounded.c_str(), 0755);
    }
    // A job command file for a job that counts its runs in runs.<name>.
    std::string job_file(const std::string &name) {
        std::string f = jobs.path() + "/" + name + ".cmd";
        mztest::TestCluster::write_file(f, "# @ job_name = " + name + "\n# @ executable = " +
                                               script + "\n# @ arguments = " + name +
                                               "\n# @ output = /dev/null\n# @ error = /dev/null\n"
                                               "# @ initialdir = /tmp\n# @ shell = /bin/sh\n"
                                               "# @ queue\n");
        chmod(f.c_str(), 0644);
        return f;
    }
    std::future<mztest::Outcome> submit_to_west(const std::string &file) {
        return std::async(std::launch::async, [this, file] {
            return as_user("eastsub", "mzsubmit-bounded", {"-X", "west", file});
        });
    }
    // Whether eastsub holds an established connection to west's port for
    // other clusters' schedds.
    bool eastsub_connected_to_west() const {
        std::string peer = set->address("west") + ":" + std::to_string(set->secure_schedd_port());
        mztest::Outcome o = set->run_in("eastsub", "/usr/bin/ss", {"-Htn", "state", "established"});
        std::istringstream lines(o.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            for (std::string w; words >> w;)
                if (w == peer) return true;
        }
        return false;
    }
    // The file names in west's spool directory that belong to a job (the
    // queue's own files aside).
    std::vector<std::string> job_files_in_west() const {
        std::vector<std::string> names;
        for (const auto &e :
             std::filesystem::directory_iterator(set->host_dir("west") + "/spool")) {
            std::string n = e.path().filename().string();
            if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) names.push_back(n);
        }
        return names;
    }
    // What west's stopped schedd left of job: its records in the spool and
    // in the history.
    void west_keeps_nothing_of(const std::string &job) {
        {
            JobQueue q((set->host_dir("west") + "/spool/job_queue").c_str(), O_RDWR, 0660, nullptr,
                       nullptr);
            std::unique_ptr<SimpleVector<Job *>> all(q.scan_all());
            ASSERT_TRUE(all);
            for (int i = 0; i < all->size(); i++) {
                Job *j = (*all)[i];
                j->get_ref("test");
                EXPECT_NE(job, std::string(j->id().data()));
                j->rel_ref("test");
            }
        }
        std::string history = set->host_dir("west") + "/spool/history";
        if (access(history.c_str(), F_OK) != 0) return;
        JobHistoryReader r(history.c_str());
        ASSERT_EQ(0, r.open());
        int status = 0;
        while (Job *j = r.next(status)) {
            EXPECT_NE(job, std::string(j->id().data()));
            j->rel_ref("JobHistoryReader");
        }
    }

    // The command's end once the retries are over: the job's id, "" when
    // its output names none.
    std::string ends_in_837(const mztest::Outcome &sub) {
        EXPECT_EQ(254, sub.status) << sub.out << set->logs();
        std::string::size_type end = sub.out.find(" assigned to local outbound Schedd eastsub");
        std::string::size_type at = sub.out.rfind("Job ", end);
        EXPECT_NE(std::string::npos, end) << sub.out << set->logs();
        if (end == std::string::npos || at == std::string::npos) return "";
        std::string job = sub.out.substr(at + 4, end - at - 4);
        EXPECT_NE(std::string::npos, sub.out.find("2539-837 The job " + job +
                                                  " failed to connect to the remote Schedd."))
            << sub.out << set->lines_naming(job);
        EXPECT_NE(std::string::npos, sub.out.find("2512-051")) << sub.out;
        EXPECT_EQ(std::string::npos, sub.out.find("has been submitted to cluster")) << sub.out;
        EXPECT_TRUE(
            set->wait_log("eastsub", "ScheddLog",
                          "Failed to send remote job " + job + " to Schedd on west, 6 times.", 0))
            << set->lines_naming(job);
        return job;
    }
    // With the link up again and west done with its side: nothing of job
    // in any queue of either cluster or in west's spool directory; then
    // the next job goes the whole way and runs, and job never did; west's
    // spool and history (its schedd stopped) hold nothing of job.
    void left_nowhere(const std::string &job) {
        EXPECT_TRUE(mztest::wait_for([&] { return !lists("eastsub", job); }, 60000))
            << set->lines_naming(job);
        EXPECT_FALSE(lists("east", job));
        EXPECT_FALSE(lists("west", job));
        for (const std::string &f : job_files_in_west())
            ADD_FAILURE() << "west's spool holds " << f;

        mztest::Outcome next = submit_to_west(job_file("second")).get();
        ASSERT_EQ(0, next.status) << next.out << set->logs();
        EXPECT_NE(std::string::npos, next.out.find("has been submitted to cluster \"west\""))
            << next.out;
        EXPECT_TRUE(mztest::wait_for(
            [&] { return mztest::read_file(away + "/runs.second") == "ran\n"; }, 180000))
            << set->lines_naming(job_of(next));
        EXPECT_NE(0, access((away + "/runs.first").c_str(), F_OK));
        EXPECT_FALSE(lists("west", job));

        ASSERT_TRUE(set->stop_master("west")) << set->logs();
        west_keeps_nothing_of(job);
    }

    std::string away, script, hook;
};

// The link goes down as eastsub's connection opens: the handshake cannot
// end, the job never reaches west.
TEST_F(RemoteJobsLinkDownE2eTest, ALinkCutAsTheConnectionOpensEndsIn837WithTheJobNowhere) {
    pid_t inbound = set->daemon_pid("west", "Miroz_schedd");
    ASSERT_GT(inbound, 0) << set->log("west", "MasterLog");
    // west's schedd ends its side of eastsub's connection when the
    // handshake cannot end.
    const std::string cut = "Connection from " + set->address("eastsub") + " on port " +
                            std::to_string(set->secure_schedd_port()) +
                            " refused: the handshake failed";
    size_t refusals = set->count_in_log("west", "ScheddLog", cut);
    // Declared first, the command is waited for last: the stopped schedd
    // goes on before.
    std::future<mztest::Outcome> sending;
    ASSERT_EQ(0, kill(inbound, SIGSTOP));
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{inbound};
    sending = submit_to_west(job_file("first"));
    ASSERT_TRUE(mztest::wait_for([&] { return eastsub_connected_to_west(); }, 120000))
        << set->run_in("eastsub", "/usr/bin/ss", {"-tan"}).out << set->logs();
    std::string why;
    ASSERT_TRUE(set->set_links("west", {"east", "eastsub"}, false, why)) << why;
    ASSERT_EQ(0, kill(inbound, SIGCONT));

    std::string job = ends_in_837(sending.get());
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(set->set_links("west", {"east", "eastsub"}, true, why)) << why;
    EXPECT_TRUE(set->wait_count("west", "ScheddLog", cut, refusals, 120000))
        << set->log("west", "ScheddLog");
    // west never read a word of the job.
    EXPECT_EQ(0u, set->count_in_log("west", "ScheddLog", job)) << set->lines_naming(job);
    left_nowhere(job);
}

// The link goes down while west takes the job in (its user mapper runs),
// eastsub waiting for west's first answer: west answers into the cut
// link, and waits in vain for the job's files.
TEST_F(RemoteJobsLinkDownE2eTest,
       ALinkCutWhileTheOtherClusterTakesTheJobInEndsIn837WithTheJobNowhere) {
    mztest::TestCluster::write_file(hook + "/hold", "");
    std::future<mztest::Outcome> sending = submit_to_west(job_file("first"));
    // The mapper is let go on every path, before the command is waited
    // for; the next job's run goes through it at once.
    struct Release {
        std::string hook;
        ~Release() {
            unlink((hook + "/hold").c_str());
            mztest::TestCluster::write_file(hook + "/go", "");
        }
    } release{hook};
    ASSERT_TRUE(
        mztest::wait_for([&] { return access((hook + "/mapping").c_str(), F_OK) == 0; }, 120000))
        << set->logs();
    std::string why;
    ASSERT_TRUE(set->set_links("west", {"east", "eastsub"}, false, why)) << why;
    unlink((hook + "/hold").c_str());
    mztest::TestCluster::write_file(hook + "/go", "");

    std::string job = ends_in_837(sending.get());
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(set->set_links("west", {"east", "eastsub"}, true, why)) << why;
    // west gave the job up once its files did not come.
    EXPECT_TRUE(set->wait_log(
        "west", "ScheddLog",
        "cannot receive the executables from the outbound Schedd for job " + job, 300000))
        << set->lines_naming(job);
    left_nowhere(job);
}

}  // namespace
