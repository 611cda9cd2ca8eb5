// New-job notices the negotiator program cannot read, on loopback: jobs
// whose lists hold members of the wrong type, sent by a user who may not
// send notices at all and by the daemons' own user. Each is refused and
// logged, the connection is closed, and the negotiator goes on serving.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "coremz/model/Job.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/HostileJobs.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";

using mztest::count_of;

class JobNewRefusalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config("NEGOTIATOR_DEBUG = D_FULLDEBUG\n");
        negotiator = cluster.start(negotiator_path, {"-f"});
        ASSERT_NE(nullptr, negotiator);
        ASSERT_TRUE(cluster.wait_for_log(log_file(), "MIROZ_NEGOTIATOR STARTING UP", 5000))
            << log();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "CMLog:\n" << log() << std::endl;
        MzIdentity::setSocket(nullptr);
    }

    std::string log_file() const { return cluster.dir() + "/log/CMLog"; }
    std::string log() const { return mztest::read_file(log_file()); }

    // Sends job in a JobNew notice (the jobs, then the ending integer 9)
    // and gives the answer ("answer N", or "no answer"); with closing,
    // " closed" follows when the negotiator closed the connection.
    std::string send(Job *job, bool closing) {
        return mztest::answer_of(
            cluster.port("NEGOTIATOR_PORT"), 7,
            [job](MzStream &s) {
                IntegerElement end(9);
                return Element::route_encode(s, job) && Element::route_encode(s, &end);
            },
            [](MzStream &s) -> std::string {
                int v = 0;
                if (!s.skiprecord() || !s.route(v)) return "no answer";
                return "answer " + std::to_string(v);
            },
            closing);
    }
    std::string send_new(int number, const mztest::HostileCase *c) {
        Job *j = mztest::sample_job(cluster.host(), number, "bob", c);
        std::string said = send(j, c != nullptr);
        j->rel_ref("test");
        return said;
    }

    mztest::TestCluster cluster;
    mztest::Child *negotiator = nullptr;
};

TEST_F(JobNewRefusalTest, ListsWithMembersOfTheWrongTypeAreRefusedAndTheNegotiatorServesOn) {
    mztest::UserProcess nobody("nobody");
    if (!nobody.valid()) GTEST_SKIP() << "needs root and the user nobody";
    int number = 1;
    for (const mztest::HostileCase &c : mztest::hostile_cases()) {
        SCOPED_TRACE(c.what);
        // From another user the notice is not even read.
        int n = number++;
        EXPECT_EQ("no answer closed", nobody.run([&] { return send_new(n, &c); }));
        EXPECT_TRUE(cluster.wait_for_log(
            log_file(), "Report 7 from " + cluster.host() + " (user nobody) refused", 5000));
        // From the daemons' user it is read, and refused when it cannot be.
        int refused = count_of(log(), "refused: the jobs cannot be read:");
        EXPECT_EQ("no answer closed", send_new(number++, &c));
        EXPECT_TRUE(mztest::wait_for(
            [&] { return count_of(log(), "refused: the jobs cannot be read:") == refused + 1; },
            5000));
        EXPECT_TRUE(negotiator->running());
    }
    EXPECT_EQ(std::string::npos, log().find("to be put in jobpath")) << "no refused job was kept";
    // A good notice is still taken.
    EXPECT_EQ("answer 1", send_new(number, nullptr));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(),
        "Job " + cluster.host() + "." + std::to_string(number) + " is to be put in jobpath", 5000))
        << log();
}

}  // namespace
