// Jobs across machines: jobs submitted on the central manager run as their
// owner on the execute hosts, one at a time on each (every execute host
// runs one step of the default class at a time), end Completed in the
// schedd's job history, and mzq shows them ended; then every master ends
// cleanly, its daemons with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

class JobsAcrossHostsE2eTest : public mztest::ClusterTest {};

TEST_F(JobsAcrossHostsE2eTest, JobsRunOnEveryExecuteHostAndEndCompletedInTheHistory) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    // Each job prints the host it runs on and its user, then waits until
    // all three have started: with one slot per execute host they can only
    // all start on three different hosts. The wait is bounded, so a job
    // that never gets company still ends (and the test fails on its host).
    const int jobs = 3;
    std::string script = c.write_file(user, "job.sh",
                                      "#!/bin/sh\necho \"$(hostname) $(id -u)\"\ntouch " + home +
                                          "/started.$1\ni=0\nwhile [ \"$(ls " + home +
                                          "/started.* | wc -l)\" -lt " + std::to_string(jobs) +
                                          " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n",
                                      0755);
    std::vector<std::string> steps;
    for (int n = 0; n < jobs; n++) {
        std::string name = "across" + std::to_string(n);
        std::string jcf = c.write_file(
            user, name + ".cmd",
            "# @ job_name = " + name + "\n# @ executable = " + script +
                "\n# @ arguments = " + name + "\n# @ output = " + home + "/" + name +
                ".out\n# @ error = " + home + "/" + name + ".err\n# @ initialdir = " + home +
                "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:05:00\n# @ queue\n");
        mztest::Outcome sub;
        std::string job = c.submit(user, jcf, &sub);
        ASSERT_NE("", job) << sub.out << c.logs();
        steps.push_back(job + ".0");
    }

    // Every step ends Completed in the schedd's history.
    ASSERT_TRUE(c.wait_history(steps.size(), 120000))
        << "steps missing from the history" << c.logs();
    auto recorded = c.history();
    for (const std::string &s : steps) {
        ASSERT_EQ(1u, recorded.count(s)) << s << c.logs();
        EXPECT_EQ(int(Step::COMPLETED), recorded[s].state)
            << s << " " << Step::stateName(recorded[s].state);
    }

    // Each ran as its owner, and every execute host ran one.
    std::set<std::string> ran_on;
    for (int n = 0; n < jobs; n++) {
        std::string out_file = home + "/across" + std::to_string(n) + ".out";
        struct stat st;
        ASSERT_EQ(0, stat(out_file.c_str(), &st)) << out_file << c.logs();
        EXPECT_EQ(c.uid(user), st.st_uid) << out_file;
        std::string text = mztest::read_file(out_file);
        std::string host = text.substr(0, text.find(' '));
        EXPECT_EQ(host + " " + std::to_string(c.uid(user)) + "\n", text) << out_file;
        ran_on.insert(host);
    }
    EXPECT_EQ((std::set<std::string>{"ex1", "ex2", "ex3"}), ran_on) << c.logs();

    // mzq on the central manager lists each step Completed (C), or no
    // longer lists it.
    auto ended = [&](const std::string &listing) {
        for (const std::string &s : steps) {
            std::string::size_type at = listing.find(s + " ");
            if (at == std::string::npos) continue;
            std::string line = listing.substr(at, listing.find('\n', at) - at);
            if (line.find(" C ") == std::string::npos) return false;
        }
        return true;
    };
    mztest::Outcome q;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            q = c.run(user, "cm", "mzq");
            return q.status == 0 && ended(q.out);
        },
        30000))
        << q.out << c.logs();

    // The masters end cleanly, and their daemons with them.
    for (const char *host : HostCluster::host_names) {
        int status = c.stop_master(host);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << host << " " << status << c.logs();
    }
}

}  // namespace
