// A user removes a step in the seconds its starter comes up, on the shared
// cluster (testing/HostCluster.h). The starter on ex1 is slow to come up, as
// on a loaded host: the removal's signal ends it before it could report
// anything. The step must still end Removed at once, and its machine must
// be free for the next job, with the starters' termination wait left long
// (STARTER_TERMINATE_WAIT 600: the schedd's own wait for a removal that is
// never reported would be twenty minutes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

const char *const user = "mzuser1";

class RemovalAsItStartsE2eTest : public mztest::ClusterTest {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/mzslowstarter.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        slow_dir = dir;
        chmod(slow_dir.c_str(), 0755);
        std::string fifo = slow_dir + "/never";
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        // Waits without a process of its own (a read that nothing answers
        // on a pipe it holds open), so that a signal in the meantime ends
        // the starter and nothing else; then the real starter of the
        // host's installation (its configuration's folder's bin) runs.
        mztest::TestCluster::write_file(
            slow_dir + "/slow_starter",
            "#!/bin/bash\nexec 3<> " + fifo +
                "\nread -t 20 -u 3 x\nexec 3<&-\nc=${MIROZ_CONFIG%/*}\nexec \"${c%/*}/bin/"
                "Miroz_starter\" \"$@\"\n");
        chmod((slow_dir + "/slow_starter").c_str(), 0755);
        mztest::ClusterTest::SetUp();
    }
    void TearDown() override {
        mztest::ClusterTest::TearDown();
        if (!slow_dir.empty()) {
            unlink((slow_dir + "/slow_starter").c_str());
            unlink((slow_dir + "/never").c_str());
            rmdir(slow_dir.c_str());
        }
    }
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.config_extra["*"] = "STARTER_TERMINATE_WAIT = 600\n";
        o.config_extra["ex1"] = "STARTER = " + slow_dir + "/slow_starter\n";
        return o;
    }

    // A job for ex1 alone that runs script; its step id.
    std::string submit_to_ex1(const std::string &name, const std::string &script) {
        HostCluster &c = *cluster;
        std::string program = c.write_file(user, name + ".sh", script, 0755);
        std::string jcf =
            c.write_job(user, name, program, "# @ requirements = (Machine == \"ex1\")\n");
        mztest::Outcome out;
        std::string job = c.submit(user, jcf, &out);
        EXPECT_FALSE(job.empty()) << out.out << c.logs();
        return job.empty() ? "" : job + ".0";
    }

    std::string slow_dir;
};

TEST_F(RemovalAsItStartsE2eTest, AStepRemovedAsItsStarterComesUpEndsRemovedAndFreesItsMachine) {
    HostCluster &c = *cluster;
    std::string home = c.home(user);
    std::string removed = submit_to_ex1("removed", "#!/bin/sh\nsleep 600\n");
    ASSERT_FALSE(removed.empty());
    // Its starter is there and has not come up yet: the user removes it.
    ASSERT_TRUE(c.wait_log("ex1", "StartLog", "Step " + removed + ": starter ", 180000))
        << c.logs();
    mztest::Outcome cancel = c.run(user, "cm", "mzcancel", {removed});
    ASSERT_EQ(0, cancel.status) << cancel.out << c.logs();

    // The next job runs on the same machine, long before any removal wait
    // could have run out.
    std::string next = submit_to_ex1("next", "#!/bin/sh\nhostname > " + home + "/next.ran\n");
    ASSERT_FALSE(next.empty());
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::map<std::string, HostCluster::HistoryRecord> h = c.history();
            return h.count(removed) && h.count(next);
        },
        300000))
        << c.logs();
    std::map<std::string, HostCluster::HistoryRecord> h = c.history();
    EXPECT_EQ(int(Step::REMOVED), h[removed].state) << Step::stateName(h[removed].state);
    EXPECT_EQ(int(Step::COMPLETED), h[next].state) << Step::stateName(h[next].state);
    EXPECT_EQ("ex1\n", mztest::read_file(home + "/next.ran"));
    // Each step ended once.
    EXPECT_EQ(2u, c.history_records().size());
}

}  // namespace
