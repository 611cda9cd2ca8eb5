// The road of a new user on the shared cluster, as the user sees it: a job
// of three steps chained by dependencies and a parallel step over two
// hosts, submitted together. While they run, mzq shows each step's state
// and host, mzq -l the parallel step's hosts, mzq -s why a waiting step
// waits; each step runs once its dependency is met; the history has one
// Completed record per step.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

class UserRoadE2eTest : public mztest::ClusterTest {
  protected:
    const std::string user = "mzuser1";

    // The central manager lists ended jobs (as Completed) this long.
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.config_extra["cm"] = "CM_COMPLETED_KEEP_SECONDS = 5\n";
        return o;
    }

    static std::string line_of(const std::string &listing, const std::string &step) {
        std::string::size_type at = listing.find(step + " ");
        if (at == std::string::npos) return "";
        return listing.substr(at, listing.find('\n', at) - at);
    }
    // The execute hosts a text names.
    static std::set<std::string> hosts_in(const std::string &text) {
        std::set<std::string> found;
        for (const char *h : {"ex1", "ex2", "ex3"})
            if (text.find(h) != std::string::npos) found.insert(h);
        return found;
    }
    // Waits until mzq lists step in state st ("R", "C", ...); the listing
    // in last.
    bool mzq_shows(const std::string &step, const std::string &st, std::string &last) {
        return mztest::wait_for(
            [&] {
                mztest::Outcome q = cluster->run(user, "cm", "mzq");
                last = q.out;
                return q.status == 0 &&
                       line_of(q.out, step).find(" " + st + " ") != std::string::npos;
            },
            120000);
    }
    // The lines of a log that name the job (or any of its steps) or a job's end.
    static std::string lines_naming(const std::string &log, const std::string &job) {
        std::string out, line;
        for (char ch : log) {
            if (ch != '\n') {
                line += ch;
                continue;
            }
            if (line.find(job + ".") != std::string::npos ||
                line.find(job + " ") != std::string::npos ||
                line.find("stepsHaveTerminated") != std::string::npos)
                out += line + "\n";
            line.clear();
        }
        return "\nScheddLog on " + job + ":\n" + out;
    }
    void go(const std::string &name) { cluster->write_file(user, "go." + name, ""); }
};

TEST_F(UserRoadE2eTest, AChainedJobAndAParallelStepShowWhereAndWhyTheyRun) {
    HostCluster &c = *cluster;
    const std::string home = c.home(user);
    // Each step says where it runs, then waits until the test lets it go
    // (bounded).
    std::string script =
        c.write_file(user, "road.sh",
                     "#!/bin/sh\necho \"$1 $(hostname)\"\ni=0\nwhile [ ! -e " + home +
                         "/go.$1 ] && [ $i -lt 1200 ]; do sleep 0.1; " + "i=$((i+1)); done\n",
                     0755);
    auto step = [&](const std::string &name, const std::string &more) {
        return "# @ step_name = " + name + "\n# @ executable = " + script +
               "\n# @ arguments = " + name + "\n# @ output = " + home + "/" + name +
               ".out\n# @ error = " + home + "/" + name + ".err\n# @ initialdir = " + home +
               "\n# @ wall_clock_limit = 00:10:00\n" + more + "# @ queue\n";
    };
    std::string chain =
        c.write_file(user, "chain.cmd",
                     "# @ job_name = chain\n" + step("prep", "") +
                         step("work", "# @ dependency = (prep == 0)\n") +
                         step("post", "# @ dependency = (work == 0) && (prep == 0)\n"));
    std::string par = c.write_file(
        user, "par.cmd",
        "# @ job_name = par\n# @ job_type = parallel\n# @ node = 2\n# @ executable = " + script +
            "\n# @ arguments = par\n# @ output = " + home + "/par.out\n# @ error = " + home +
            "/par.err\n# @ initialdir = " + home +
            "\n# @ wall_clock_limit = 00:10:00\n# @ queue\n");
    mztest::Outcome sub;
    std::string job = c.submit(user, chain, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    std::string pjob = c.submit(user, par, &sub);
    ASSERT_NE("", pjob) << sub.out << c.logs();
    const std::string prep = job + ".0", work = job + ".1", post = job + ".2", pstep = pjob + ".0";

    // The first step and the parallel step run (one host for one, two for
    // the other: every host is busy); the later steps wait for theirs.
    std::string q;
    ASSERT_TRUE(mzq_shows(prep, "R", q)) << q << c.logs();
    ASSERT_TRUE(mzq_shows(pstep, "R", q)) << q << c.logs();
    EXPECT_EQ(1u, hosts_in(line_of(q, prep)).size()) << q;
    EXPECT_EQ(std::string::npos, line_of(q, work).find(" R ")) << q;
    EXPECT_EQ(std::string::npos, line_of(q, post).find(" R ")) << q;

    mztest::Outcome l = c.run(user, "cm", "mzq", {"-l", pstep});
    EXPECT_EQ(0, l.status) << l.out;
    // Its two hosts, on its "Allocated Hosts" line and the "+" line after it.
    std::string::size_type at = l.out.find("Allocated Hosts");
    ASSERT_NE(std::string::npos, at) << l.out;
    std::string allocated = l.out.substr(at, l.out.find("Master Task", at) - at);
    EXPECT_EQ(2u, hosts_in(allocated).size()) << l.out;
    mztest::Outcome f = c.run(user, "cm", "mzq", {"-f", "%id", "%st", "%h", "%nh"});
    EXPECT_EQ(0, f.status) << f.out;
    EXPECT_EQ(1u, hosts_in(line_of(f.out, prep)).size()) << f.out;

    mztest::Outcome s = c.run(user, "cm", "mzq", {"-s", work});
    EXPECT_EQ(0, s.status) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("dependency")) << s.out;
    mztest::Outcome sl = c.run(user, "cm", "mzq", {"-l", work});

    // Each step in turn, once its dependency is met.
    go("prep");
    ASSERT_TRUE(mzq_shows(work, "R", q)) << q << c.logs();
    EXPECT_EQ(1u, hosts_in(line_of(q, work)).size()) << q;
    go("par");
    go("work");
    ASSERT_TRUE(mzq_shows(post, "R", q)) << q << c.logs();
    go("post");
    ASSERT_TRUE(c.wait_history(4, 120000)) << c.logs();
    auto h = c.history();
    for (const std::string &id : {prep, work, post, pstep}) {
        ASSERT_EQ(1u, h.count(id)) << id;
        EXPECT_EQ(int(Step::COMPLETED), h[id].state) << id << " " << Step::stateName(h[id].state);
    }
    for (const char *name : {"prep", "work", "post"}) {
        std::string out = mztest::read_file(home + "/" + name + ".out");
        EXPECT_EQ(0u, out.find(std::string(name) + " ex")) << name << ": " << out;
    }
    // The ended jobs leave the central manager's listing once it has kept
    // them its while.
    mztest::Outcome done;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            done = c.run(user, "cm", "mzq");
            return done.out.find(job + ".") == std::string::npos &&
                   done.out.find(pjob + ".") == std::string::npos;
        },
        120000))
        << done.out << lines_naming(c.log("cm", "ScheddLog"), job);
}

}  // namespace
