// The central manager's order to distribute a job over clusters (173) at
// the schedd that holds it, and the distribution failures it hears back
// (183). home holds a job for east while east is away; this process is
// home's central manager.
#include <gtest/gtest.h>

#include <future>

#include <mutex>
#include <vector>

#include "coremz/net/AllCommands.h"
#include "coremz/wire/Element.h"
#include "schedd/testing/RemoteJobFixture.h"

namespace {

struct Failure {
    std::string step;
    int reason;
    std::string cluster;
};

std::mutex failures_lock;
std::vector<Failure> failures;

int take_failure(MzStream &s, Machine *, void *) {
    string step, cluster;
    int reason = -1;
    s.decode();
    if (!s.route(step) || !s.route(reason) || !s.route(cluster)) return 0;
    {
        std::lock_guard<std::mutex> l(failures_lock);
        failures.push_back({step.data(), reason, cluster.data()});
    }
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}

std::vector<Failure> failures_of(const std::string &cluster) {
    std::lock_guard<std::mutex> l(failures_lock);
    std::vector<Failure> out;
    for (const Failure &f : failures)
        if (f.cluster == cluster) out.push_back(f);
    return out;
}

class RemoteJobDistributionTest : public mztest_remote::RemoteJobFixture {
  protected:
    void SetUp() override {
        mztest_remote::RemoteJobFixture::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        {
            std::lock_guard<std::mutex> l(failures_lock);
            failures.clear();
        }
        home.cm_table.registerCommand(MZ_CMD_DISTRIBUTE_FAIL, "DistributeFail", &take_failure);
    }
    // A distribution order to home's schedd; its answer (-1000: none).
    int distribute(const std::string &job, const std::vector<std::string> &clusters,
                   bool withList = true) {
        return mztest_remote::send_order(home.cluster.host(), home.cluster.port("SCHEDD_PORT"),
                                         MZ_CMD_DISTRIBUTE_JOB, [&](MzStream &s) {
                                             string id(job.c_str());
                                             if (!s.route(id)) return 0;
                                             if (!withList) return 1;
                                             std::vector<string> names;
                                             for (const std::string &c : clusters)
                                                 names.push_back(string(c.c_str()));
                                             Element *e = Element::allocate_array(names);
                                             int ok = e && Element::route_encode(s, e);
                                             if (e) e->deallocate();
                                             return ok;
                                         });
    }
    // Job ids in mzsubmit's output.
    static std::string job_of(const mztest::Outcome &sub) {
        std::string::size_type at = sub.out.find("job \"");
        if (at == std::string::npos) return "";
        return sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5);
    }
};

TEST_F(RemoteJobDistributionTest, EachKnownClusterIsSentTheJobAndTheOthersAreReported) {
    configure_home(home.cluster.host());
    configure_east();
    home.start();
    // east is away: the job waits here, on its way there, and its command
    // waits for the end of that road.
    std::future<mztest::Outcome> waiting = std::async(std::launch::async, [&] {
        return submit({"-X", "east"});
    });
    ASSERT_TRUE(home.logged(" assigned to local outbound Schedd")) << home.logText();
    std::string log = home.logText();
    std::string::size_type end = log.find(" assigned to local outbound Schedd");
    std::string::size_type at = log.rfind("Job ", end);
    ASSERT_NE(std::string::npos, at) << log;
    std::string job = log.substr(at + 4, end - at - 4);
    EXPECT_EQ(0, distribute(job, {"north", "east", "east"}));
    // Two submissions to east, none to the cluster home does not know.
    EXPECT_TRUE(home.logged("SA: DistributeJob:sending " + job + " to: east  east  "))
        << home.logText();
    EXPECT_TRUE(home.logged("The remote cluster \"north\" is not configured."));
    ASSERT_TRUE(mztest::wait_for([&] { return failures_of("north").size() == 1; }, 30000))
        << home.logText();
    Failure f = failures_of("north")[0];
    EXPECT_EQ(job + ".0", f.step);
    EXPECT_EQ(0, f.reason);
    // east never answers: each distribution gives up and is reported.
    EXPECT_TRUE(mztest::wait_for([&] { return failures_of("east").size() == 2; }, 90000))
        << home.logText();
    // The submission gave up too, and its command was told.
    mztest::Outcome sub = waiting.get();
    EXPECT_EQ(254, sub.status) << sub.out;
    EXPECT_NE(std::string::npos, sub.out.find("2539-837 The job " + job)) << sub.out;
}

TEST_F(RemoteJobDistributionTest, AnUnknownJobALocalJobAndACutOrderAreAnsweredAsSuch) {
    configure_home(home.cluster.host());
    home.start();
    mztest::Outcome sub = submit({});
    ASSERT_EQ(0, sub.status) << sub.out;
    ASSERT_TRUE(mztest::wait_for([&] { return home.cm_fake.job_count() == 1; }, 60000));
    std::string local = home.cm_fake.jobs[0]->id().data();
    const struct {
        std::string job;
        bool list;
        int answer;
    } cases[] = {
        {"nosuch.7", true, 1},
        {local, true, 2},
        {local, false, -1000},  // no cluster list: no answer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.job);
        EXPECT_EQ(c.answer, distribute(c.job, {"east"}, c.list));
    }
    EXPECT_TRUE(home.logged("can't receive cluster list"));
    EXPECT_TRUE(failures_of("east").empty());
}

}  // namespace
