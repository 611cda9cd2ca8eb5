// A job that runs across clusters: three clusters, each a central-manager
// host of its own (testing/ClusterSet.h) under the backfill scheduler,
// linked over TLS and sharing one MUNGE key, each host a startd with one
// initiator of a class that takes jobs scheduled across clusters. east is
// the main cluster (its machine is the step's main node); west and north
// run the step. What a user sees: `mzsubmit -S` on east of a two-node
// parallel job is divided over the two local clusters, its master task
// runs on one of their hosts with a machine file naming both, each host's
// starter runs the step to its end, and the job ends Completed, once, in
// east's history and leaves east's queue. With north stopped first, the
// job waits on east with its reasons in `mzq -s` (or as a top dog) and runs
// once north is back.
//
// On east the step runs on the machines the locals gave it (the main node,
// where east's negotiator keeps the step, is no machine of it): one start
// order per cluster, its master task on the first cluster's first host,
// its tasks where each local placed them; the starters fetch the job and
// its executable from east's schedd and report to it, and the locals'
// negotiators hear the step's states from it. Each local's negotiator sends
// east's schedd the maps it made of its copy of the job, and the start
// order to that local's startd carries them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/spool/JobHistoryReader.h"
#include "testing/ClusterSet.h"

namespace {

class ScaleAcrossE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!mztest::ClusterSet::can_run(why)) GTEST_SKIP() << why;
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        std::string b = MIROZ_BINARY_DIR;
        set = std::make_unique<mztest::ClusterSet>(
            std::vector<std::string>{"east", "west", "north"}, std::vector<std::string>{},
            // An ended job leaves each central manager's queue 5 s after
            // its end there (60 s by default), which the tests wait for.
            "SCHEDULER_TYPE = BACKFILL\nSCALE_ACROSS_TIMEOUT = 20\nCM_COMPLETED_KEEP_SECONDS = 5\n"
            "Startd_runs_here = true\nSTARTD = " +
                b + "/platform/startd/Miroz_startd\nSTARTER = " + b +
                "/starter/Miroz_starter\nSTARTD_INTERVAL = 2\nACCT = A_ON\n");
        // The class takes jobs that are scheduled across clusters.
        set->set_machine_lines(
            "  class = default(1)\ndefault: type = class\n  allow_scale_across_jobs = true\n");
        set->share_munge_key();
        if (!set->make(why)) GTEST_SKIP() << why;
        ASSERT_TRUE(set->start_all()) << set->logs();
        chmod(jobs.path().c_str(), 0777);
        out_dir = jobs.path() + "/out";
        mkdir(out_dir.c_str(), 0777);
        chmod(out_dir.c_str(), 0777);
        // The master task says where it runs and shows the machine file.
        std::string script = jobs.path() + "/across.sh";
        mztest::TestCluster::write_file(script,
                                        "#!/bin/sh\n(echo \"master on `hostname`\"; cat "
                                        "\"$MIROZ_HOSTFILE\") > " +
                                            out_dir + "/master.tmp\nmv " + out_dir +
                                            "/master.tmp " + out_dir + "/master\nsleep 2\n");
        chmod(script.c_str(), 0755);
        jcf = jobs.path() + "/across.cmd";
        mztest::TestCluster::write_file(
            jcf,
            "# @ job_name = across\n# @ job_type = parallel\n# @ node = 2\n"
            "# @ tasks_per_node = 1\n# @ executable = " +
                script + "\n# @ output = " + out_dir + "/stdout\n# @ error = " + out_dir +
                "/stderr\n# @ initialdir = /tmp\n# @ shell = /bin/sh\n"
                "# @ wall_clock_limit = 00:05:00\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
    }
    void TearDown() override {
        if (!set) return;
        std::string reports = set->stop();
        if (!reports.empty()) ADD_FAILURE() << reports;
    }

    mztest::Outcome as_user(const std::string &host, const std::string &program,
                            const std::vector<std::string> &args) {
        return set->run_on(host, uid, gid, program, args);
    }
    static std::string job_of(const mztest::Outcome &sub) {
        std::string::size_type at = sub.out.find("job \"");
        if (at == std::string::npos) return "";
        return sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5);
    }
    bool lists(const std::string &host, const std::string &job) {
        return as_user(host, "mzq", {}).out.find(job + ".0 ") != std::string::npos;
    }
    // The states east's history holds for step, in file order.
    std::vector<int> history_of(const std::string &step) const {
        std::vector<int> states;
        std::string file = set->host_dir("east") + "/spool/history";
        JobHistoryReader r(file.c_str());
        if (r.open() != 0) return states;
        int status = 0;
        while (Job *j = r.next(status)) {
            RefHolder<Job> job = RefHolder<Job>::adopt(j, "JobHistoryReader");
            UiLink<Step> *cur = nullptr;
            for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
                if (step == st->id().data()) states.push_back(st->state_code);
        }
        return states;
    }
    bool exists(const std::string &path) const { return access(path.c_str(), F_OK) == 0; }

    // Whether host's starter ran step to its end.
    bool starter_ended(const std::string &host, const std::string &step) const {
        bool ended = false;
        std::string dir = set->host_dir(host) + "/log";
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (strncmp(e->d_name, "StarterLog", 10) == 0 &&
                    mztest::read_file(dir + "/" + e->d_name)
                            .find(step + " Sending COMPLETED status") != std::string::npos)
                    ended = true;
            closedir(d);
        }
        return ended;
    }

    // The start order host's startd took for step carried the maps its
    // cluster's negotiator made of the job, both of them not empty.
    bool startd_took_maps(const std::string &host, const std::string &step) const {
        std::string log = mztest::read_file(set->host_dir(host) + "/log/StartLog");
        std::string head = "JobStartOrder: step " + step + " carries this cluster's job map (";
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            long job = std::atol(log.c_str() + at + head.size());
            size_t cred = log.find("credential map (", at);
            if (cred == std::string::npos) break;
            long c = std::atol(log.c_str() + cred + 16);
            if (job > 0 && c > 0) return true;
        }
        return false;
    }

    // The job ran across both locals, its master task on one of them with
    // both hosts in its machine file, each host's starter ran it to its
    // end, and it ended Completed once in east's history, gone from east's
    // queue.
    void expect_ran_across_and_ended(const std::string &job) {
        const std::string master = out_dir + "/master";
        ASSERT_TRUE(mztest::wait_for([&] { return exists(master); }, 240000))
            << mztest::read_file(out_dir + "/stderr") << set->logs();
        std::string text = mztest::read_file(master);
        std::string first = text.substr(0, text.find('\n'));
        EXPECT_TRUE(first == "master on west" || first == "master on north") << text;
        std::string hosts = text.substr(text.find('\n') + 1);
        EXPECT_TRUE(hosts == "west\nnorth\n" || hosts == "north\nwest\n") << text;
        EXPECT_EQ(first.substr(10) + "\n", hosts.substr(0, hosts.find('\n') + 1))
            << "the master's host holds task 0\n"
            << text;
        std::string step = job + ".0";
        ASSERT_TRUE(mztest::wait_for([&] { return !history_of(step).empty(); }, 120000))
            << set->logs();
        std::vector<int> states = history_of(step);
        ASSERT_EQ(1u, states.size());
        EXPECT_EQ(int(Step::COMPLETED), states[0]) << Step::stateName(states[0]);
        for (const char *h : {"west", "north"}) {
            EXPECT_TRUE(starter_ended(h, step)) << h << " did not end " << step << set->logs();
            EXPECT_TRUE(startd_took_maps(h, step)) << h << "'s start order had no maps\n"
                                                   << set->logs();
        }
        EXPECT_TRUE(mztest::wait_for([&] { return !lists("east", job); }, 150000))
            << as_user("east", "mzq", {}).out << set->logs();
        // The locals' negotiators heard the end from east's schedd: their
        // queues no longer hold the job either (an ended job leaves a
        // queue only once it has ended there).
        for (const char *h : {"west", "north"})
            EXPECT_TRUE(mztest::wait_for([&] { return !lists(h, job); }, 60000))
                << h << ":\n"
                << as_user(h, "mzq", {}).out << "\nWhat the daemons logged of " << job << ":"
                << set->lines_naming(job) << set->logs();
    }

    std::unique_ptr<mztest::ClusterSet> set;
    mztest::TempDir jobs{"mzacross"};
    std::string out_dir, jcf;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(ScaleAcrossE2eTest, ATwoNodeJobRunsOnAHostOfEachLocalAndEndsInTheMainsHistory) {
    for (const char *local : {"west", "north"})
        ASSERT_TRUE(set->wait_log("east", "CMLog",
                                  std::string("Cluster ") + local + " is marked UP", 120000))
            << set->logs();
    mztest::Outcome sub = as_user("east", "mzsubmit", {"-S", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    expect_ran_across_and_ended(job);
}

TEST_F(ScaleAcrossE2eTest, WithALocalStoppedTheJobWaitsWithItsReasonsAndRunsOnceItIsBack) {
    ASSERT_TRUE(set->wait_log("east", "CMLog", "Cluster west is marked UP", 120000)) << set->logs();
    ASSERT_TRUE(set->stop_master("north")) << set->logs();
    mztest::Outcome sub = as_user("east", "mzsubmit", {"-S", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    // west alone has one machine for a two-node step: the step waits, and
    // east's job query says why (or that it is a top dog).
    std::string why;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            why = as_user("east", "mzq", {"-s", job + ".0"}).out;
            return why.find("Not enough resources to start now.") != std::string::npos ||
                   why.find("This step is top-dog.") != std::string::npos;
        },
        120000))
        << why << set->logs();
    EXPECT_FALSE(exists(out_dir + "/master"));
    ASSERT_TRUE(set->start_master("north")) << set->logs();
    expect_ran_across_and_ended(job);
}

}  // namespace
