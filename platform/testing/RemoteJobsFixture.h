// The clusters of the remote-job end-to-end tests, for every test file of
// them: two clusters, each a central-manager host of its own (master,
// negotiator, schedd, its own MUNGE key and key material), whose schedds
// are their clusters' inbound and outbound schedds, linked over TLS
// (RemoteJobsE2eTest); the same with a startd and the real starter on the
// hosts (RemoteJobsRunE2eTest); with west's user mapper mapping east's user
// to an account of west's own (RemoteJobsMappedE2eTest); and each cluster
// on two hosts (RemoteJobsTwoHostsEachE2eTest).
#ifndef TESTING_REMOTEJOBSFIXTURE_H
#define TESTING_REMOTEJOBSFIXTURE_H

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/ClusterSet.h"

namespace mztest {

class RemoteJobsE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!mztest::ClusterSet::can_run(why)) GTEST_SKIP() << why;
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        set = std::make_unique<mztest::ClusterSet>(std::vector<std::string>{"east", "west"},
                                                   extra_hosts(), config_extra());
        set->set_machine_lines(machine_lines());
        if (!set->make(why)) GTEST_SKIP() << why;
        before_start();
        ASSERT_TRUE(set->start_all()) << set->logs();
        after_start();
        chmod(jobs.path().c_str(), 0755);
        jcf = jobs.path() + "/remote.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = travels\n# @ executable = /bin/true\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n"
                                        "# @ initialdir = /tmp\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
    }
    // More configuration for every host of the set.
    virtual std::string config_extra() const { return ""; }
    // Hosts beside the clusters' central-manager hosts.
    virtual std::vector<std::string> extra_hosts() const { return {}; }
    // More lines for every host's machine stanza.
    virtual std::string machine_lines() const { return ""; }
    // Changes to the hosts' files, made before the daemons start.
    virtual void before_start() {}
    // What starts after the clusters' daemons.
    virtual void after_start() {}
    void TearDown() override {
        if (!set) return;
        std::string reports = set->stop();
        if (!reports.empty()) ADD_FAILURE() << reports;
    }

    mztest::Outcome as_user(const std::string &host, const std::string &program,
                            const std::vector<std::string> &args) {
        return set->run_on(host, uid, gid, program, args);
    }
    // The job id in mzsubmit's output, or "".
    static std::string job_of(const mztest::Outcome &sub) {
        std::string::size_type at = sub.out.find("job \"");
        if (at == std::string::npos) return "";
        return sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5);
    }
    // Whether host's mzq lists the job's first step.
    bool lists(const std::string &host, const std::string &job) {
        return as_user(host, "mzq", {}).out.find(job + ".0 ") != std::string::npos;
    }

    // The job id mzsubmit's output names as assigned to the local outbound
    // schedd, or "".
    static std::string assigned_job(const mztest::Outcome &sub) {
        std::string::size_type end = sub.out.find(" assigned to local outbound Schedd");
        if (end == std::string::npos) return "";
        std::string::size_type at = sub.out.rfind("Job ", end);
        if (at == std::string::npos) return "";
        return sub.out.substr(at + 4, end - at - 4);
    }
    // east's user's mzsubmit -X west of jcf, refused: its exit status is
    // status (with -1 any but 0) and its output ends in 2512-051; the job id
    // it names as assigned to the local outbound schedd, or "".
    std::string refused_submit(int status, mztest::Outcome &sub) {
        sub = as_user("east", "mzsubmit", {"-X", "west", jcf});
        if (status < 0)
            EXPECT_NE(0, sub.status) << sub.out << set->logs();
        else
            EXPECT_EQ(status, sub.status) << sub.out << set->logs();
        EXPECT_NE(std::string::npos, sub.out.find("2512-051")) << sub.out;
        return assigned_job(sub);
    }
    // The job is in neither cluster's queue (east lets it go first).
    void expect_in_neither_cluster(const std::string &job) {
        EXPECT_TRUE(mztest::wait_for([&] { return !lists("east", job); }, 60000)) << set->logs();
        EXPECT_FALSE(lists("west", job));
    }
    // east's user's mzsubmit -X west of jcf, taken: the job id ("" on a
    // failure) once its output told the job's road in order (assigned to
    // the local outbound schedd, then to the remote inbound schedd, each
    // line with after added, submitted to west, and the command's own
    // line).
    std::string submitted_for_west(const std::string &after = "") {
        mztest::Outcome sub = as_user("east", "mzsubmit", {"-X", "west", jcf});
        EXPECT_EQ(0, sub.status) << sub.out << set->logs();
        std::string job = job_of(sub);
        EXPECT_FALSE(job.empty()) << sub.out;
        if (sub.status != 0 || job.empty()) return "";
        expect_in_order(sub.out, {"Job " + job + " assigned to local outbound Schedd" + after,
                                  "Job " + job + " assigned to remote inbound Schedd" + after,
                                  "Job " + job + " has been submitted to cluster \"west\"",
                                  "The job \"" + job + "\" has been submitted."});
        return HasFatalFailure() ? "" : job;
    }
    // Each of lines in out, in this order.
    static void expect_in_order(const std::string &out, const std::vector<std::string> &lines) {
        std::string::size_type at = 0;
        for (const std::string &line : lines) {
            at = out.find(line, at);
            ASSERT_NE(std::string::npos, at) << line << "\n" << out;
        }
    }
    // Whether a mail dropped on one of hosts holds text.
    bool mailed(const std::vector<std::string> &hosts, const std::string &text) {
        for (const std::string &h : hosts)
            for (const auto &f : std::filesystem::directory_iterator(set->host_dir(h) + "/mail"))
                if (mztest::read_file(f.path().string()).find(text) != std::string::npos)
                    return true;
        return false;
    }

    // The job's side of east (home) and of west (away), open to every
    // account.
    void make_home_and_away() {
        home = jobs.path() + "/home";
        away = jobs.path() + "/away";
        for (const std::string &d : {home, away}) {
            mkdir(d.c_str(), 0777);
            chmod(d.c_str(), 0777);
        }
    }
    // The script name in the jobs directory with body; its path.
    std::string write_script(const std::string &name, const std::string &body) {
        std::string script = jobs.path() + "/" + name;
        mztest::TestCluster::write_file(script, "#!/bin/sh\n" + body);
        chmod(script.c_str(), 0755);
        return script;
    }
    // The job command file of the tests: keywords, then its queue line.
    void write_jcf(const std::string &keywords) {
        mztest::TestCluster::write_file(jcf, keywords + "# @ queue\n");
        chmod(jcf.c_str(), 0644);
    }
    // A job named name that takes east's user's input file home/input to
    // away/input, writes away/out as its input followed by made (run by the
    // shell in west), and whose away/out comes back to home/result.
    void write_travelling_job(const std::string &name, const std::string &made) {
        make_home_and_away();
        std::string input = home + "/input";
        mztest::TestCluster::write_file(input, "given in east\n");
        ASSERT_EQ(0, chown(input.c_str(), uid, gid));
        chmod(input.c_str(), 0644);
        std::string script = write_script(
            "writes.sh", "(cat " + away + "/input; echo \"" + made + "\") > " + away + "/out\n");
        write_jcf("# @ job_name = " + name + "\n# @ executable = " + script +
                  "\n# @ output = /dev/null\n# @ error = " + away +
                  "/stderr\n"
                  "# @ initialdir = /tmp\n# @ shell = /bin/sh\n# @ cluster_input_file = " +
                  input + "," + away + "/input\n# @ cluster_output_file = " + home + "/result," +
                  away + "/out\n");
    }
    // A job named moved that only west's machine runs: its script's body,
    // its away/out coming back to home/result (make_home_and_away first).
    void write_west_only_job(const std::string &body) {
        std::string script = write_script("moved.sh", body);
        write_jcf("# @ job_name = moved\n# @ executable = " + script +
                  "\n# @ output = /dev/null\n# @ error = /dev/null\n"
                  "# @ initialdir = /tmp\n# @ shell = /bin/sh\n"
                  "# @ requirements = (Machine == \"west\")\n# @ cluster_output_file = " +
                  home + "/result," + away + "/out\n");
    }

    std::unique_ptr<mztest::ClusterSet> set;
    mztest::TempDir jobs{"mzremote"};
    std::string jcf;
    std::string home, away;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The clusters' hosts also run a startd and the real starter: a job sent
// to west runs there as its owner, and the cluster output file it writes
// in west from the cluster input file east's user gave comes back to the
// place that user named, with a mail: the user proxies on both sides, the
// staging and the copy-back.
class RemoteJobsRunE2eTest : public RemoteJobsE2eTest {
  protected:
    std::string config_extra() const override {
        std::string b = MIROZ_BINARY_DIR;
        // Ended steps leave the central managers' queues 5 s after their
        // end (60 s by default): the tests wait for them to be gone.
        return "Startd_runs_here = true\nSTARTD = " + b +
               "/platform/startd/Miroz_startd\nSTARTER = " + b +
               "/starter/Miroz_starter\nSTARTD_INTERVAL = 2\nCM_COMPLETED_KEEP_SECONDS = 5\n";
    }
    std::string machine_lines() const override { return "  class = default(1)\n"; }
};

// west maps east's user to an account of its own (west's user mapper exit,
// run as the daemons' account): the job runs there as that account, and
// its output file comes back owned by east's user, with the mail.
class RemoteJobsMappedE2eTest : public RemoteJobsRunE2eTest {
  protected:
    std::string config_extra() const override {
        return RemoteJobsRunE2eTest::config_extra() + "cluster_user_mapper = " + mapper() + "\n";
    }
    std::string mapper() const { return jobs.path() + "/mapper.sh"; }
    void before_start() override {
        std::string why;
        mapped = set->add_account("mzmapped", why);
        ASSERT_NE(0u, mapped) << why;
        mztest::TestCluster::write_file(
            mapper(),
            "#!/bin/sh\nif [ \"$1\" = nobody ]; then echo mzmapped; else echo \"$1\"; fi\n");
        chmod(mapper().c_str(), 0755);
    }
    uid_t mapped = 0;
};

// Each cluster on two hosts. east: its central-manager host, and a submit
// host (eastsub) that is east's outbound schedd; west: its central-manager
// host, west's inbound schedd, and an execute host (westexec) whose startd
// alone runs jobs. Each cluster has its own MUNGE key and key material
// (its members share theirs), the link between the clusters is TLS, and
// west maps east's user to an account of its own.
class RemoteJobsTwoHostsEachE2eTest : public RemoteJobsMappedE2eTest {
  protected:
    std::vector<std::string> extra_hosts() const override { return {"eastsub", "westexec"}; }
    void before_start() override {
        RemoteJobsMappedE2eTest::before_start();
        std::string why;
        ASSERT_TRUE(set->join("eastsub", "east", why)) << why;
        ASSERT_TRUE(set->join("westexec", "west", why)) << why;
        // Every host of both clusters knows eastsub as east's outbound
        // schedd; only westexec runs a startd.
        for (const std::string &h :
             std::vector<std::string>{"east", "eastsub", "west", "westexec"}) {
            replace_in(set->host_dir(h) + "/admin", "\toutbound_hosts = east\n",
                       "\toutbound_hosts = eastsub\n");
            if (h != "westexec")
                replace_in(set->config(h), "Startd_runs_here = true\n",
                           "Startd_runs_here = false\n");
        }
    }
    void after_start() override {
        ASSERT_TRUE(set->start_member("eastsub")) << set->logs();
        ASSERT_TRUE(set->start_member("westexec")) << set->logs();
    }
    static void replace_in(const std::string &file, const std::string &from,
                           const std::string &to) {
        std::string text = mztest::read_file(file);
        std::string::size_type at = text.find(from);
        ASSERT_NE(std::string::npos, at) << from << " in " << file << ":\n" << text;
        text.replace(at, from.size(), to);
        mztest::TestCluster::write_file(file, text);
        chmod(file.c_str(), 0644);
    }
};

}  // namespace mztest

#endif
