// Jobs of several steps on the shared cluster, as their owner sees them:
// each step of a three-step job runs on an execute host under its own id
// (its own output, its own history record and completion mail, with the
// CPU time it burned),
// and a step whose starter hangs is removed by mzcancel in bounded time,
// its starter and processes end on its host, and every execute host's slot
// runs steps again.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "coremz/model/DispatchUsage.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

const char *const exec_hosts[] = {"ex1", "ex2", "ex3"};

// CPU seconds of a usage total (user and system time of the step).
double cpu_seconds(const DispatchUsage &u) {
    const rusage64 &r = u.step_rusage;
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

class MultiStepJobsE2eTest : public mztest::ClusterTest {
  protected:
    mztest::HostCluster::Options options() const override {
        mztest::HostCluster::Options o;
        // A starter that works ends a removed step within this; the schedd
        // waits twice as long for a starter that does not answer.
        o.config_extra["*"] = "STARTER_TERMINATE_WAIT = 5\n";
        return o;
    }

    // The execute host whose startd started a starter for step, and the
    // starter's pid; "" while none has.
    std::string starter_of(const std::string &step, int &pid) {
        std::string mark = "Step " + step + ": starter ";
        for (const char *h : exec_hosts) {
            std::string log = cluster->log(h, "StartLog");
            std::string::size_type at = log.find(mark);
            if (at != std::string::npos) {
                pid = atoi(log.c_str() + at + mark.size());
                return h;
            }
        }
        return "";
    }
};

TEST_F(MultiStepJobsE2eTest, EachStepOfAThreeStepJobRunsUnderItsOwnIdWithItsUsage) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    // Each step burns more than a second of CPU (its own user and system
    // time, read from /proc, so that the amount does not depend on how fast
    // the machine is), then says which step it is and where it ran.
    std::string script = c.write_file(user, "burn.sh",
                                      "#!/bin/sh\nname=$1\nhz=$(getconf CLK_TCK)\nwhile :; do\n"
                                      "  i=0\n  while [ $i -lt 20000 ]; do i=$((i+1)); done\n"
                                      "  set -- $(cat /proc/$$/stat)\n"
                                      "  [ $((${14} + ${15})) -ge $((hz * 3 / 2)) ] && break\n"
                                      "done\n"
                                      "echo \"$name $(hostname)\"\n",
                                      0755);
    std::string jcf;
    for (int n = 0; n < 3; n++) {
        std::string name = "part" + std::to_string(n);
        jcf += "# @ step_name = " + name + "\n# @ executable = " + script +
               "\n# @ arguments = " + name + "\n# @ output = " + home + "/" + name +
               ".out\n# @ error = " + home + "/" + name + ".err\n# @ initialdir = " + home +
               "\n# @ wall_clock_limit = 00:05:00\n# @ notification = complete\n# @ queue\n";
    }
    std::string file = c.write_file(user, "three.cmd", jcf);
    mztest::Outcome sub;
    std::string job = c.submit(user, file, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();

    ASSERT_TRUE(c.wait_history(3, 180000)) << "steps missing from the history" << c.logs();
    std::map<std::string, double> cpu;
    std::map<std::string, int> state;
    c.for_each_history([&](Job &, Step &s) {
        std::string id = s.id().data();
        state[id] = s.state_code;
        cpu[id] = s.hasUsageTotal() ? cpu_seconds(s.usage_total()) : -1;
    });
    for (int n = 0; n < 3; n++) {
        std::string id = job + "." + std::to_string(n);
        ASSERT_EQ(1u, state.count(id)) << id << c.logs();
        EXPECT_EQ(int(Step::COMPLETED), state[id]) << id << " " << Step::stateName(state[id]);
        EXPECT_GT(cpu[id], 0) << id << ": the history record holds no CPU time";
        // The step's own program ran, on an execute host, as the owner.
        std::string out = home + "/part" + std::to_string(n) + ".out";
        std::string text = mztest::read_file(out);
        EXPECT_EQ(0u, text.find("part" + std::to_string(n) + " ex")) << out << ": " << text;
        struct stat st;
        ASSERT_EQ(0, stat(out.c_str(), &st)) << out;
        EXPECT_EQ(c.uid(user), st.st_uid) << out;
    }
    // Each step's completion mail shows the CPU time it burned (whole
    // seconds; the step burned more than one).
    auto mails = [&] {
        std::vector<std::string> all;
        std::string dir = c.host_dir("cm") + "/mail";
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (strncmp(e->d_name, "mail.", 5) == 0)
                    all.push_back(mztest::read_file(dir + "/" + e->d_name));
            closedir(d);
        }
        return all;
    };
    for (int n = 0; n < 3; n++) {
        std::string id = job + "." + std::to_string(n);
        std::string mail;
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                for (const std::string &m : mails())
                    if (m.find(id) != std::string::npos &&
                        m.find("Total Job Step Time:") != std::string::npos)
                        mail = m;
                return !mail.empty();
            },
            30000))
            << id << ": no completion mail" << c.logs();
        EXPECT_EQ(std::string::npos, mail.find("Total Job Step Time:   0 00:00:00")) << mail;
    }
    // No schedd refused a starter, and no usage came too late.
    std::string schedd = c.log("cm", "ScheddLog");
    EXPECT_EQ(std::string::npos, schedd.find("was not dispatched to")) << schedd;
    EXPECT_EQ(std::string::npos, schedd.find("ACCT_UPDATE: Cannot find step")) << schedd;
}

TEST_F(MultiStepJobsE2eTest, CancelOfAStepWhoseStarterHangsEndsRemovedAndTheSlotIsUsedAgain) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    std::string sleeper = c.write_file(
        user, "hang.sh", "#!/bin/sh\ntouch " + home + "/hang.started\nsleep 600\n", 0755);
    std::string file =
        c.write_file(user, "hang.cmd",
                     "# @ job_name = hang\n# @ notification = always\n# @ executable = " + sleeper +
                         "\n# @ output = " + home + "/hang.out\n# @ error = " + home +
                         "/hang.err\n# @ initialdir = " + home +
                         "\n# @ wall_clock_limit = 00:20:00\n# @ queue\n");
    mztest::Outcome sub;
    std::string job = c.submit(user, file, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    std::string step = job + ".0";
    struct stat st;
    ASSERT_TRUE(
        mztest::wait_for([&] { return stat((home + "/hang.started").c_str(), &st) == 0; }, 120000))
        << c.logs();
    int pid = 0;
    std::string host = starter_of(step, pid);
    ASSERT_NE("", host) << c.logs();
    ASSERT_GT(pid, 0);
    // The starter hangs: it answers nothing from now on.
    ASSERT_EQ(0, kill(pid, SIGSTOP));

    mztest::Outcome cancel = c.run(user, "cm", "mzcancel", {step});
    EXPECT_EQ(0, cancel.status) << cancel.out;
    // Removed within the schedd's wait (twice the starter's termination
    // wait of 5 seconds) and some margin for a busy machine.
    ASSERT_TRUE(mztest::wait_for([&] { return c.history().count(step) == 1; }, 120000)) << c.logs();
    EXPECT_EQ(int(Step::REMOVED), c.history()[step].state)
        << Step::stateName(c.history()[step].state);
    // The removal mail names the canceller.
    std::string mail;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::string dir = c.host_dir("cm") + "/mail";
            if (DIR *d = opendir(dir.c_str())) {
                while (struct dirent *e = readdir(d)) {
                    std::string m = mztest::read_file(dir + "/" + e->d_name);
                    if (m.find("Job Step: " + step + "\n") != std::string::npos &&
                        m.find("canceled") != std::string::npos)
                        mail = m;
                }
                closedir(d);
            }
            return !mail.empty();
        },
        30000))
        << c.logs();
    EXPECT_NE(std::string::npos, mail.find("The job step was canceled by " + user + " at: "))
        << mail;
    // The hung starter and every process of the step end on its host: the
    // startd ends a removed step's starter that does not end by itself.
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return c.processes(user, host).empty() &&
                   c.processes_named(host, "Miroz_starter").empty();
        },
        60000))
        << c.processes(user, host).size() << " processes of " << user << " still run on " << host
        << c.logs();

    // Three jobs that each wait until all three have started: they end
    // only when every execute host, the hung step's too, runs one. Their
    // marks have a name of their own: "together.*" would also count the
    // script itself, and two jobs would end before the third started.
    std::string together = c.write_file(user, "together.sh",
                                        "#!/bin/sh\necho \"$(hostname)\"\ntouch " + home +
                                            "/together.started.$1\ni=0\nwhile [ \"$(ls " + home +
                                            "/together.started.* | wc -l)\" -lt 3 ] && [ $i -lt "
                                            "600 ]; do sleep 0.1; i=$((i+1)); done\n",
                                        0755);
    std::vector<std::string> steps;
    for (int n = 0; n < 3; n++) {
        std::string name = "together" + std::to_string(n);
        std::string jcf = c.write_file(user, name + ".cmd",
                                       "# @ job_name = " + name + "\n# @ executable = " + together +
                                           "\n# @ arguments = " + name + "\n# @ output = " + home +
                                           "/" + name + ".out\n# @ error = " + home + "/" + name +
                                           ".err\n# @ initialdir = " + home +
                                           "\n# @ wall_clock_limit = 00:05:00\n# @ queue\n");
        std::string id = c.submit(user, jcf, &sub);
        ASSERT_NE("", id) << sub.out << c.logs();
        steps.push_back(id + ".0");
    }
    ASSERT_TRUE(c.wait_history(4, 180000)) << c.logs();
    std::set<std::string> ran_on;
    auto recorded = c.history();
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(int(Step::COMPLETED), recorded[steps[n]].state) << steps[n];
        std::string text = mztest::read_file(home + "/together" + std::to_string(n) + ".out");
        ran_on.insert(text.substr(0, text.find('\n')));
    }
    EXPECT_EQ((std::set<std::string>{"ex1", "ex2", "ex3"}), ran_on) << c.logs();
    EXPECT_EQ(1u, ran_on.count(host));
    // One history record for the removed step.
    int records = 0;
    c.for_each_history([&](Job &, Step &s) { records += s.id() == step.c_str() ? 1 : 0; });
    EXPECT_EQ(1, records);
    kill(pid, SIGKILL);
}

}  // namespace
