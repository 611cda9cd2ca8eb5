// The server-path move worker: a burst of decisions (every machine's first
// report, or many machines changing at once) is moved by one thread, in
// full, and every machine ends on the server path in its order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cm/state/ServerPathMoves.h"
#include "cm/state/cmMachine.h"
#include "cm/testing/ServerPathOrder.h"
#include "coremz/runtime/Thread.h"
#include "testing/NegotiatorFixture.h"

namespace {

class ServerPathMovesTest : public NegotiatorFixture {
  protected:
    void TearDown() override {
        ServerPathMoves::wait_idle();
        for (cmMachine *m : machines) {
            negotiator->serverpath.dequeue(m);
            m->rel_ref("test");
        }
        NegotiatorFixture::TearDown();
    }
    void make(int n) {
        for (int i = 0; i < n; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "m%05d", i);
            cmMachine *m = new cmMachine(string(name));
            m->get_ref("test");
            m->state_flags = (m->state_flags | cmMachine::STARTD_AVAIL) & ~cmMachine::NOT_ACCOUNTED;
            m->max_starters = 2;
            m->set_startd_state(string("Idle"));
            machines.push_back(m);
        }
    }
    // Each machine's load is set and its place decided under its lock, from
    // several threads at once, as reports from many machines arrive.
    void decide_all(int threads, double (*load)(int)) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([this, t, threads, load] {
                for (size_t i = static_cast<size_t>(t); i < machines.size();
                     i += static_cast<size_t>(threads)) {
                    cmMachine *m = machines[i];
                    m->machine_lock.p();
                    m->load_average = load(static_cast<int>(i));
                    m->adjusted_loadavg = static_cast<float>(m->load_average);
                    m->update_serverpath();
                    m->machine_lock.v();
                }
            });
        for (std::thread &th : pool) th.join();
    }
    std::vector<std::string> order() { return mztest::server_path_order(negotiator); }
    std::vector<cmMachine *> machines;
};

double rising(int i) { return 0.5 + i; }
double falling(int i) { return 5000.0 - i; }

TEST_F(ServerPathMovesTest, ABurstOfMovesRunsOnOneWorkerAndEveryMachineReachesThePath) {
    const int n = 2000;
    make(n);
    const size_t workers = ServerPathMoves::workers_started();
    const int threads = Thread::active_thread_list.count();
    // The path is held, as a cycle holds it: every move waits for it.
    negotiator->serverpath.lock.p();
    decide_all(4, rising);
    EXPECT_EQ(static_cast<size_t>(n), ServerPathMoves::pending());
    EXPECT_EQ(workers + 1, ServerPathMoves::workers_started()) << "one worker for the burst";
    EXPECT_LE(Thread::active_thread_list.count(), threads + 1) << "no thread per move";
    negotiator->serverpath.lock.v();
    ServerPathMoves::wait_idle();

    EXPECT_EQ(n, negotiator->serverpath.count()) << "no move lost";
    std::vector<std::string> expected;
    for (cmMachine *m : machines) {
        expected.push_back(m->name().data());
        EXPECT_TRUE(m->state_flags & cmMachine::ON_SERVERPATH) << m->name().data();
        EXPECT_FALSE(m->state_flags & cmMachine::SERVERPATH_MOVE) << m->name().data();
        EXPECT_EQ(m->machprio, m->new_machprio) << m->name().data();
    }
    EXPECT_EQ(expected, order()) << "lowest load first";

    // Every machine's load changes at once: each leaves and joins again at
    // its new place, none is dropped or doubled.
    negotiator->serverpath.lock.p();
    decide_all(3, falling);
    EXPECT_EQ(workers + 2, ServerPathMoves::workers_started());
    negotiator->serverpath.lock.v();
    ServerPathMoves::wait_idle();
    EXPECT_EQ(n, negotiator->serverpath.count());
    std::vector<std::string> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(reversed, order());
    EXPECT_EQ(0u, ServerPathMoves::pending());
}

// A machine that drains while its join is still queued leaves again, and
// the reference the queue held is given back.
TEST_F(ServerPathMovesTest, AMachineThatDrainsBeforeItsJoinIsMadeEndsOffThePath) {
    make(2);
    negotiator->serverpath.lock.p();
    decide_all(1, rising);
    cmMachine *a = machines[0];
    a->machine_lock.p();
    a->set_startd_state(string("Drained"));
    a->update_serverpath();
    a->machine_lock.v();
    negotiator->serverpath.lock.v();
    ServerPathMoves::wait_idle();
    EXPECT_EQ((std::vector<std::string>{"m00001"}), order());
    EXPECT_FALSE(a->state_flags & cmMachine::ON_SERVERPATH);
    EXPECT_FALSE(a->state_flags & cmMachine::SERVERPATH_MOVE);
}

}  // namespace
