// A running step's wall-clock limits reach the startd of its first machine:
// the wall-clock queues fire on their own timer threads and a real machine
// queue carries StepLimit (90) to a fake startd on loopback (with a private
// munged for the connection's credential).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "coremz/net/MzIdentity.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/StepFixture.h"

namespace {

class WallClockDaemonTest : public StepFixture {
  protected:
    // Its orders go out on the queues' threads, which take the control.
    bool runs_with_control() const override { return false; }

    void SetUp() override {
        StepFixture::SetUp();
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        port = mztest::free_loopback_port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        StepFixture::TearDown();
        MzIdentity::setSocket(nullptr);
    }
    mztest::TestCluster cluster;
    int port = -1;
};

TEST_F(WallClockDaemonTest, AFakeStartdHearsOfTheSoftAndTheHardLimit) {
    std::mutex m;
    std::vector<std::string> seen;
    mztest::FakePeer startd(port, [&](MzStream &s, bool authenticated) {
        if (!authenticated) return true;
        for (;;) {
            s.decode();
            int code = -1;
            if (!s.skiprecord() || !s.route(code) || code == 0) return true;
            string id;
            int kind = 0;
            if (code != 90 || !s.route(id) || !s.route(kind)) return true;
            {
                std::lock_guard<std::mutex> l(m);
                seen.push_back(std::string(id.data()) + " " + std::to_string(kind));
            }
            s.encode();
            int ack = 1;
            if (!s.route(ack) || !s.endofrecord(TRUE)) return true;
        }
    });
    ASSERT_TRUE(startd.ok());
    // The step's first machine talks to the fake startd.
    machines[0]->startd_queue->cancelTransactions();
    machines[0]->startd_queue->rel_ref("test");
    MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(50);
    machines[0]->startd_queue = q;

    cmStep *s = started_step(machines[0], 2);
    s->editStepVars().wall_clock_limit._soft = 1;
    s->_soft_limit_end_time = static_cast<int>(time(nullptr)) + 1;
    negotiator->scheduler->manage_wallclockqueue(s);
    move(s, Step::RUNNING);

    const std::string id = s->id().data();
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::lock_guard<std::mutex> l(m);
            return seen.size() == 2;
        },
        8000));
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(seen, (std::vector<std::string>{id + " 3", id + " 2"})) << "soft first, then hard";
    EXPECT_EQ(s->_soft_limit_passed, 1);
}

}  // namespace
