// Jobs of several steps on the shared cluster, as their owner sees them: a
// chain of dependencies runs one step after the other (mzq shows where the
// chain is), a step whose dependency can never be met ends Not Run with
// the central manager's reason in mzq -s and mzq -l, the completion mail
// counts the runs and names the canceller, successive submissions take
// successive job numbers, and mzsubmit -s ends when the step has ended.
// The steps after the first of a job start on the execute hosts only with
// the start of exactly the ordered step by the startd and the starter.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

class DependencyJobsE2eTest : public mztest::ClusterTest {
  protected:
    const std::string user = "mzuser1";

    // The line of step in mzq's listing, or "" when it is not listed.
    static std::string line_of(const std::string &listing, const std::string &step) {
        std::string::size_type at = listing.find(step + " ");
        if (at == std::string::npos) return "";
        return listing.substr(at, listing.find('\n', at) - at);
    }
    // Waits until mzq lists step with the state st (" R ", " C ", ...).
    bool mzq_shows(const std::string &step, const std::string &st, std::string &last) {
        return mztest::wait_for(
            [&] {
                mztest::Outcome q = cluster->run(user, "cm", "mzq");
                last = q.out;
                return q.status == 0 && line_of(q.out, step).find(st) != std::string::npos;
            },
            90000);
    }
    // The mails the schedd dropped, each whole.
    std::vector<std::string> mails() const {
        std::vector<std::string> out;
        std::string dir = cluster->host_dir("cm") + "/mail";
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (strncmp(e->d_name, "mail.", 5) == 0)
                    out.push_back(mztest::read_file(dir + "/" + e->d_name));
            closedir(d);
        }
        return out;
    }
    // The mail about step, or "" (the step's own header line names it).
    std::string mail_of(const std::string &step) const {
        for (const std::string &m : mails())
            if (m.find("Job Step: " + step + "\n") != std::string::npos) return m;
        return "";
    }
    // A script that appends its name to the chain file, waits for the file
    // go.<name> when told to, and exits with the code given.
    std::string step_script() {
        std::string home = cluster->home(user);
        return cluster->write_file(user, "step.sh",
                                   "#!/bin/sh\necho \"$1\" >> " + home +
                                       "/chain\nif [ \"$3\" = wait ]; then i=0; while [ ! -e " +
                                       home + "/go.$1 ] && [ $i -lt 1200 ]; do sleep 0.1; " +
                                       "i=$((i+1)); done; fi\nexit $2\n",
                                   0755);
    }
    std::string step_lines(const std::string &script, const std::string &name,
                           const std::string &args) {
        std::string home = cluster->home(user);
        return "# @ step_name = " + name + "\n# @ executable = " + script +
               "\n# @ arguments = " + name + " " + args + "\n# @ output = " + home + "/" + name +
               ".out\n# @ error = " + home + "/" + name + ".err\n# @ initialdir = " + home +
               "\n# @ shell = /bin/sh\n";
    }
    void go(const std::string &name) { cluster->write_file(user, "go." + name, ""); }
};

// Three steps, each after the one before: the second and the third wait
// while the first runs, each runs only once its dependency is met, and the
// notification of the first step carries over to the later ones (each
// step mails its end). Every step ran once.
TEST_F(DependencyJobsE2eTest, AChainOfDependenciesRunsStepAfterStep) {
    HostCluster &c = *cluster;
    std::string script = step_script();
    std::string jcf = c.write_file(
        user, "chain.cmd",
        "# @ job_name = chain\n# @ notification = always\n# @ wall_clock_limit = 00:05:00\n" +
            step_lines(script, "prep", "0 wait") + "# @ queue\n" +
            step_lines(script, "step1", "0 wait") + "# @ dependency = (prep == 0)\n# @ queue\n" +
            step_lines(script, "step2", "0") +
            "# @ dependency = (step1 == 0) && (prep == 0)\n# @ queue\n");
    mztest::Outcome sub;
    std::string job = c.submit(user, jcf, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    EXPECT_NE(std::string::npos, sub.out.find("with 3 job steps has been submitted")) << sub.out;

    std::string q;
    ASSERT_TRUE(mzq_shows(job + ".0", " R ", q)) << q << c.logs();
    EXPECT_EQ(std::string::npos, line_of(q, job + ".1").find(" R ")) << q;
    EXPECT_EQ(std::string::npos, line_of(q, job + ".2").find(" R ")) << q;
    go("prep");
    ASSERT_TRUE(mzq_shows(job + ".1", " R ", q)) << q << c.logs();
    EXPECT_EQ(std::string::npos, line_of(q, job + ".2").find(" R ")) << q;
    go("step1");

    ASSERT_TRUE(c.wait_history(3, 120000)) << c.logs();
    auto h = c.history();
    for (int i = 0; i < 3; i++) {
        std::string s = job + "." + std::to_string(i);
        ASSERT_EQ(1u, h.count(s)) << s << c.logs();
        EXPECT_EQ(int(Step::COMPLETED), h[s].state) << s << " " << Step::stateName(h[s].state);
    }
    EXPECT_EQ("prep\nstep1\nstep2\n", mztest::read_file(c.home(user) + "/chain"));

    for (int i = 0; i < 3; i++) {
        std::string s = job + "." + std::to_string(i);
        std::string m;
        ASSERT_TRUE(mztest::wait_for([&] { return !(m = mail_of(s)).empty(); }, 30000))
            << "no mail for " << s << c.logs();
        EXPECT_NE(std::string::npos, m.find("This job step was dispatched to run 1 time(s).\n"))
            << m;
    }
}

// The first step fails: the step that needs it to succeed can never run
// and ends Not Run, and mzq says why while the job goes on with the step
// that runs after a failure.
TEST_F(DependencyJobsE2eTest, AStepWhoseDependencyFailsEndsNotRunWithItsReason) {
    HostCluster &c = *cluster;
    std::string script = step_script();
    std::string jcf = c.write_file(
        user, "fails.cmd",
        "# @ job_name = fails\n# @ wall_clock_limit = 00:05:00\n" +
            step_lines(script, "first", "1") + "# @ queue\n" + step_lines(script, "onok", "0") +
            "# @ dependency = (first == 0)\n# @ queue\n" + step_lines(script, "onfail", "0 wait") +
            "# @ dependency = (first != 0)\n# @ queue\n");
    mztest::Outcome sub;
    std::string job = c.submit(user, jcf, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();

    // The job is still queued (its last step waits to run, or runs).
    std::string q;
    ASSERT_TRUE(mzq_shows(job + ".1", " NR ", q)) << q << c.logs();
    mztest::Outcome s = c.run(user, "cm", "mzq", {"-s", job + ".1"});
    EXPECT_EQ(0, s.status) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("Step state                       : Not Run")) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("2544-869 Step " + job +
                                            ".1 was marked \"not "
                                            "runnable\""))
        << s.out;
    mztest::Outcome l = c.run(user, "cm", "mzq", {"-l", job + ".1"});
    EXPECT_EQ(0, l.status) << l.out;
    std::string::size_type at = l.out.find("Negotiator Messages: ");
    ASSERT_NE(std::string::npos, at) << l.out;
    EXPECT_NE(std::string::npos,
              l.out.substr(at, l.out.find('\n', at) - at).find("2544-869 Step " + job + ".1"))
        << l.out;
    go("onfail");

    ASSERT_TRUE(c.wait_history(3, 120000)) << c.logs();
    auto h = c.history();
    EXPECT_EQ(int(Step::COMPLETED), h[job + ".0"].state);
    EXPECT_EQ(int(Step::NOTRUN), h[job + ".1"].state) << Step::stateName(h[job + ".1"].state);
    EXPECT_EQ(int(Step::COMPLETED), h[job + ".2"].state);
    EXPECT_EQ("first\nonfail\n", mztest::read_file(c.home(user) + "/chain"));
}

// A cancelled step's mail names who cancelled it and counts its one run;
// the next job takes the next number.
TEST_F(DependencyJobsE2eTest, ACancelledStepsMailNamesTheCancellerAndTheNextJobTheNextNumber) {
    HostCluster &c = *cluster;
    std::string script = step_script();
    std::string jcf = c.write_file(user, "long.cmd",
                                   "# @ job_name = long\n# @ notification = always\n" +
                                       step_lines(script, "long", "0 wait") + "# @ queue\n");
    mztest::Outcome sub;
    std::string job = c.submit(user, jcf, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    std::string q;
    ASSERT_TRUE(mzq_shows(job + ".0", " R ", q)) << q << c.logs();
    mztest::Outcome cancel = c.run(user, "cm", "mzcancel", {job + ".0"});
    EXPECT_EQ(0, cancel.status) << cancel.out;
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::REMOVED), c.history()[job + ".0"].state);
    std::string m;
    ASSERT_TRUE(mztest::wait_for([&] { return !(m = mail_of(job + ".0")).empty(); }, 30000))
        << c.logs();
    EXPECT_NE(std::string::npos, m.find("The job step was canceled by " + user + " at: ")) << m;
    EXPECT_NE(std::string::npos, m.find("This job step was dispatched to run 1 time(s).\n")) << m;

    std::string next = c.submit(user, jcf, &sub);
    ASSERT_NE("", next) << sub.out;
    int n = std::stoi(job.substr(job.rfind('.') + 1));
    EXPECT_EQ(job.substr(0, job.rfind('.') + 1) + std::to_string(n + 1), next);
    go("long");
    EXPECT_TRUE(c.wait_history(2, 120000)) << c.logs();
}

// mzsubmit -s stays until the step has ended and then ends with the
// submission's status, whatever the step's own exit code (which the
// history keeps).
TEST_F(DependencyJobsE2eTest, SubmitAndWaitEndsWhenTheStepHasEnded) {
    HostCluster &c = *cluster;
    std::string script = step_script();
    std::string jcf =
        c.write_file(user, "three.cmd", step_lines(script, "three", "3") + "# @ queue\n");
    mztest::Outcome waited = c.run(user, "cm", "mzsubmit", {"-s", jcf}, 180000);
    EXPECT_EQ(0, waited.status) << waited.out << c.logs();
    std::string job = HostCluster::job_id_of(waited.out);
    ASSERT_NE("", job) << waited.out;
    ASSERT_TRUE(c.wait_history(1, 30000)) << c.logs();
    auto h = c.history();
    ASSERT_EQ(1u, h.count(job + ".0")) << c.logs();
    EXPECT_EQ(3 << 8, h[job + ".0"].completion_code);
}

}  // namespace
