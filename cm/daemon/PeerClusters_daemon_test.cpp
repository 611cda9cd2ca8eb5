// A peer cluster going down or up on the main cluster: the scale-across
// steps' arrival states, and the orders to the schedd (real machine queue,
// fake schedd on loopback, private munged): one ClusterFailure (187) per
// schedd naming its Pending steps when a peer goes down, RefetchJobs (116)
// naming the peer when it comes up.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/wire/Vector.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorFixture.h"
#include "testing/NegotiatorPeers.h"

namespace {

using ScaleAcross::NOT_SENT;
using ScaleAcross::RECEIVED;
using ScaleAcross::SENT;
using ScaleAcross::TIMEOUT;

bool has(LogCapture &log, const std::string &part) {
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// What the fake schedd received: per order, its code, the cluster (187) or
// the first name (116) and the step ids (187).
struct Received {
    int code;
    std::string cluster;
    std::vector<std::string> steps;
};

class FakeSchedd {
  public:
    explicit FakeSchedd(int port)
        : _peer(port, [this](MzStream &s, bool authenticated) {
              if (authenticated) serve(s);
              return true;
          }) {}
    bool ok() const { return _peer.ok(); }
    std::vector<Received> got() {
        std::lock_guard<std::mutex> l(_m);
        return _got;
    }

  private:
    void serve(MzStream &s) {
        for (;;) {
            s.decode();
            int code = -1;
            if (!s.skiprecord() || !s.route(code) || code == 0) return;
            Received r{code, "", {}};
            if (code == MZ_CMD_CLUSTER_FAILURE) {
                string name;
                Vector<string> steps(0, 5);
                if (!s.route(name) || !steps.route(s)) return;
                r.cluster = name.data();
                for (int i = 0; i < steps.size(); i++) r.steps.push_back(steps[i].data());
            } else if (code == MZ_CMD_REFETCH_JOBS) {
                int flag = 0;
                Vector<string> names(0, 5);
                if (!s.route(flag) || (flag && !names.route(s))) return;
                if (names.size() > 0) r.cluster = names[0].data();
            } else {
                return;
            }
            {
                std::lock_guard<std::mutex> l(_m);
                _got.push_back(r);
            }
            s.encode();
            int ack = 1;
            if (!s.route(ack) || !s.endofrecord(TRUE)) return;
        }
    }
    std::mutex _m;
    std::vector<Received> _got;
    mztest::FakePeer _peer;  // last: its thread uses the members above
};

class ClusterStateTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        ASSERT_TRUE(munge.start_munge());
        MzIdentity::setSocket(munge.munge_socket().c_str());
        configure("SCALE_ACROSS_TIMEOUT = 600\n",
                  (std::string(test_admin_file()) +
                   "sched1: type = machine\n"
                   "east: type = cluster\n\tlocal = true\n\tmain_scale_across_cluster = true\n"
                   "west: type = cluster\n\tallow_scale_across_jobs = true\n"
                   "north: type = cluster\n\tallow_scale_across_jobs = true\n")
                      .c_str());
        west = MzMCluster::find_cluster("west");
        north = MzMCluster::find_cluster("north");
        ASSERT_TRUE(west && north);
        for (MzMCluster *c : {west, north}) c->setFlags(MzMCluster::CM_CONTACT_KNOWN, true);
        port = mztest::free_loopback_port();
        fake = std::make_unique<FakeSchedd>(port);
        ASSERT_TRUE(fake->ok());
        MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
        q->setRetryDelay(50);
        q->setTimeout(20000);
        schedd->schedd_queue = q;
        schedd->machine_lock.p();
        schedd->state_flags |= cmMachine::SCHEDD_UP | cmMachine::HEARD_FROM;
        schedd->schedd_state = MzMachine::SCHEDD_AVAIL;
        schedd->machine_lock.v();
    }
    void TearDown() override {
        if (schedd->schedd_queue) schedd->schedd_queue->waitIdle(60000);
        for (cmStep *s : held) {
            string id = s->id();
            negotiator->global_steppath.dequeue(&id);
        }
        fake.reset();
        for (MzMCluster *c : {west, north})
            if (c) c->rel_ref("test");
        NegotiatorFixture::TearDown();
        MzIdentity::setSocket(nullptr);
    }

    // A scale-across step of sched1 in state with the given arrival states.
    cmStep *step(int number, int state,
                 const std::map<MzMCluster *, ScaleAcross::ArrivalState> &at) {
        cmJob *job = routed_job("carl", {{"batch", "lab", Step::IDLE}}, number);
        cmStep *s = steps_of(job)[0];
        s->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
        EXPECT_EQ(1, s->initialize());
        s->initializeScaleAcrossStepData();
        s->state_code = state;  // only the state is read here
        string id = s->id();
        EXPECT_EQ(1, negotiator->global_steppath.enqueue(s, &id));
        held.push_back(s);
        MZ_WRITE_HOLD(hold, s->scaleAcrossLock(), "_scale_across_lock");
        for (const auto &e : at) s->getScaleAcross()._arrival_states.state(e.first, e.second);
        return s;
    }
    int state_of(cmStep *s, MzMCluster *c) {
        MZ_READ_HOLD(hold, s->scaleAcrossLock(), "_scale_across_lock");
        return s->getScaleAcross()._arrival_states.stateOf(c);
    }
    bool timer_armed(cmStep *s) {
        MZ_READ_HOLD(hold, s->scaleAcrossLock(), "_scale_across_lock");
        return s->getScaleAcross()._timer.cancel() == 1;
    }
    bool delivered(size_t n) {
        return mztest::wait_for([&] { return fake->got().size() >= n; }, 60000) &&
               schedd->schedd_queue->waitIdle(60000);
    }

    mztest::TestCluster munge;
    MzMCluster *west = nullptr, *north = nullptr;
    int port = 0;
    std::unique_ptr<FakeSchedd> fake;
    std::vector<cmStep *> held;
};

TEST_F(ClusterStateTest, ADownPeerTimesOutItsEntriesAndTheScheddHearsOfItsPendingSteps) {
    west->set_cluster_up(true);
    cmStep *idle = step(1, Step::IDLE, {{west, SENT}, {north, RECEIVED}});
    cmStep *pending = step(2, Step::PENDING, {{west, RECEIVED}, {north, RECEIVED}});
    cmStep *pending2 = step(3, Step::PENDING, {{north, RECEIVED}, {west, TIMEOUT}});
    cmStep *running = step(4, Step::RUNNING, {{west, RECEIVED}, {north, RECEIVED}});
    cmStep *unsent = step(5, Step::PENDING, {{west, NOT_SENT}, {north, RECEIVED}});
    cmStep *other = step(6, Step::PENDING, {{north, RECEIVED}});

    negotiator->peers.markDown(west);
    EXPECT_FALSE(west->flagIsSet(MzMCluster::CLUSTER_UP));
    const struct {
        cmStep *step;
        int west_now, north_now;
        bool armed;
    } want[] = {
        {idle, TIMEOUT, RECEIVED, false},      // Idle: only the down cluster's entry
        {pending, TIMEOUT, SENT, true},        // Pending: the others are sent again
        {pending2, TIMEOUT, SENT, true},       // a TIMEOUT entry counts as sent
        {running, RECEIVED, RECEIVED, false},  // running steps are left alone
        {unsent, NOT_SENT, RECEIVED, false},   // never sent to west
        {other, -1, RECEIVED, false},          // no entry for west
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.step->id().data());
        EXPECT_EQ(w.west_now, state_of(w.step, west));
        EXPECT_EQ(w.north_now, state_of(w.step, north));
        EXPECT_EQ(w.armed, timer_armed(w.step));
    }
    ASSERT_TRUE(delivered(1));
    std::vector<Received> got = fake->got();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(MZ_CMD_CLUSTER_FAILURE, got[0].code);
    EXPECT_EQ("west", got[0].cluster);
    EXPECT_EQ((std::vector<std::string>{pending->id().data(), pending2->id().data()}),
              got[0].steps);

    // A second change finds it down: nothing more.
    LogCapture log(D_MUSTER);
    negotiator->peers.markDown(west);
    EXPECT_TRUE(has(log, "Cluster west is already down. No action taken."));
    EXPECT_EQ(1u, fake->got().size());
}

TEST_F(ClusterStateTest, AnUpPeerIsSentToAgainAndTheScheddsAreAskedForItsJobs) {
    cmStep *idle = step(1, Step::IDLE, {{west, TIMEOUT}});
    cmStep *pending = step(2, Step::PENDING, {{west, TIMEOUT}});
    cmStep *unsent = step(3, Step::IDLE, {{west, NOT_SENT}});
    // A peer's thread holds no process-wide control: each step's table is
    // locked under that step's lock alone. Run with the lock-order check
    // ending the process on a break.
    const MzLockOrderMode saved = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    negotiator->peers.markUp(west);
    MzLockOrder::set_mode(saved);
    EXPECT_TRUE(west->flagIsSet(MzMCluster::CLUSTER_UP));
    EXPECT_EQ(SENT, state_of(idle, west));
    EXPECT_TRUE(timer_armed(idle));
    EXPECT_EQ(TIMEOUT, state_of(pending, west));  // not Idle: only its timer
    EXPECT_TRUE(timer_armed(pending));
    EXPECT_EQ(NOT_SENT, state_of(unsent, west));
    EXPECT_FALSE(timer_armed(unsent));
    ASSERT_TRUE(delivered(1));
    std::vector<Received> got = fake->got();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(MZ_CMD_REFETCH_JOBS, got[0].code);
    EXPECT_EQ("west", got[0].cluster);

    // Without known contact an Idle step's entry goes back to NOT_SENT and
    // no schedd is asked.
    north->setFlags(MzMCluster::CM_CONTACT_KNOWN, false);
    cmStep *idle_north = step(4, Step::IDLE, {{north, TIMEOUT}});
    negotiator->peers.markUp(north);
    EXPECT_EQ(NOT_SENT, state_of(idle_north, north));
    EXPECT_EQ(NOT_SENT, state_of(idle, north));  // added where absent
    schedd->schedd_queue->waitIdle(60000);
    EXPECT_EQ(1u, fake->got().size());
}

TEST_F(ClusterStateTest, ContactingTheMainGivesBackEveryClustersReferenceAlsoPastTheMain) {
    // The walk stops at the first main cluster; the clusters after it in
    // the table ("west" after "north") are held by the walk's list too.
    north->setFlags(MzMCluster::SCALE_ACROSS_MAIN, true);
    MzMCluster *east = MzMCluster::find_cluster("east");
    ASSERT_NE(east, nullptr);
    const std::vector<int> before = {east->display_ref(), north->display_ref(),
                                     west->display_ref()};
    LogCapture log(D_ALWAYS | D_LOCKING);
    negotiator->peers.requestMainCMContact();
    EXPECT_TRUE(has(log, "the first contact cannot be queued"));
    // The contact order's own reference, taken and given back (the order
    // goes with it) with the counts written.
    EXPECT_TRUE(has(log,
                    "void PeerClusters::requestMainCMContact(): Transaction reference count "
                    "incremented to 1\n"));
    EXPECT_TRUE(has(log,
                    "void PeerClusters::requestMainCMContact(): Transaction reference count "
                    "decremented to 0\n"));
    EXPECT_EQ(before,
              (std::vector<int>{east->display_ref(), north->display_ref(), west->display_ref()}));
    north->setFlags(MzMCluster::SCALE_ACROSS_MAIN, false);
    east->rel_ref("test");
}

}  // namespace
