// An MPICH step's master port through a schedd in this process and the
// real execute-machine daemon (with the stand-in starter): the port of
// MpichReady (164) reaches the starter as SendMasterPort (163) down the
// fan-out tree once the machine is ready, and never before the port is
// known; MpichTerminateStep (166) adds its message and removes the step;
// both are refused from a sender that is not a starter of the step; a
// parallel step being preempted whose other machines have stopped gets its
// preempt order (95) to its first machine's starter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/MzStream.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/commands/ScheddCommands.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/InProcessSchedd.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

// A message of a starter: the request, no answer.
class StarterMessageOut : public OutboundTransAction {
  public:
    StarterMessageOut(int code, std::function<int(MzStream &)> body, std::atomic<int> *done)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _body(std::move(body)), _done(done) {
        setRouteLevels(5, 2);
    }
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }
    void do_command() override { _result = _body(*_stream) && _stream->endofrecord(1); }

  private:
    std::function<int(MzStream &)> _body;
    std::atomic<int> *_done;
};

class ScheddMpichTest : public mztest::InProcessScheddOf<> {
  protected:
    void SetUp() override {
        InProcessScheddOf::SetUp();
        if (HasFatalFailure()) return;
        start_startd();
    }
    // A Pending MPICH step of this host's schedd on machines, with its
    // machine list made; its record.
    ScheddStep *mpich_step(int number, const std::vector<std::string> &machines) {
        ScheddStep *r = pending_step(number, machines, parallel, StepVars::FLAG_MPICH);
        if (r) {
            r->Lock("test");
            r->createMachineList();
            r->UnLock("test");
        }
        return r;
    }
    int port_of(ScheddStep *r) {
        r->ShareLock("test");
        int p = r->mpichMasterPort;
        r->UnLock("test");
        return p;
    }
    void send(int code, std::function<int(MzStream &)> body) {
        std::atomic<int> done{0};
        MachineQueue *q = new MachineQueue("127.0.0.1", info.port, MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->enQueue(new StarterMessageOut(code, std::move(body), &done), nullptr);
        mztest::wait_for([&] { return done.load() != 0; }, 10000);
        q->rel_ref("test");
    }
    void ready(const std::string &id, int port) {
        send(164, [=](MzStream &s) {
            string sid(id.c_str());
            int p = port;
            return s.route(sid) && s.route(p);
        });
    }
    void terminate(const std::string &id, const std::string &message) {
        send(166, [=](MzStream &s) {
            string sid(id.c_str()), m(message.c_str());
            return s.route(sid) && s.route(m);
        });
    }
    // What the stand-in starters of the startd noted, all together.
    std::string starter_notes() { return mztest::stand_in_starter_notes(comm()); }
};

TEST_F(ScheddMpichTest, TheMasterPortGoesDownTheTreeOnceKnownAndReady) {
    std::string host = cluster.host();
    // A step whose master port is never told: nothing goes out for it.
    ScheddStep *silent = mpich_step(31, {host});
    ASSERT_NE(nullptr, silent);
    start(silent);
    ASSERT_TRUE(mztest::wait_for([&] { return state(silent) == Step::RUNNING; }, 10000));

    ScheddStep *r = mpich_step(32, {host});
    ASSERT_NE(nullptr, r);
    std::string id = r->stepId().data();
    ready(id, 4711);
    ASSERT_TRUE(mztest::wait_for([&] { return port_of(r) == 4711; }, 5000));
    start(r);
    ASSERT_TRUE(mztest::wait_for(
        [&] { return starter_notes().find("master " + host + " 4711") != std::string::npos; },
        10000))
        << starter_notes();
    EXPECT_EQ(1, mztest::count_of(starter_notes(), "master ")) << starter_notes();
    EXPECT_EQ(-1, port_of(silent));
}

TEST_F(ScheddMpichTest, ATerminateFromAStarterOfTheStepRemovesItAndNoOtherDoes) {
    std::string host = cluster.host();
    // Dispatched to a machine that is not this one: the test is no starter
    // of it.
    ScheddStep *foreign = mpich_step(41, {"elsewhere.example"});
    ASSERT_NE(nullptr, foreign);
    ScheddStep *r = mpich_step(42, {host});
    ASSERT_NE(nullptr, r);
    start(r);
    ASSERT_TRUE(mztest::wait_for([&] { return state(r) == Step::RUNNING; }, 10000));

    ready(foreign->stepId().data(), 4712);
    terminate(foreign->stepId().data(), "forged\n");
    terminate("nohost.9.0", "no such step\n");
    terminate(r->stepId().data(), "Miroz_starter: The Task, 1,  on node (x) core dumped.\n");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            int s = state(r);
            return s == Step::REMOVED || s == Step::REMOVE_PENDING;
        },
        10000))
        << state(r);
    r->ShareLock("test");
    string text;
    std::string messages = r->step()->getMessages(text).data();
    r->UnLock("test");
    EXPECT_NE(std::string::npos, messages.find("core dumped")) << messages;
    EXPECT_EQ(Step::PENDING, state(foreign));
    EXPECT_EQ(-1, port_of(foreign));
    foreign->ShareLock("test");
    string ftext;
    EXPECT_EQ(std::string::npos,
              std::string(foreign->step()->getMessages(ftext).data()).find("forged"));
    foreign->UnLock("test");
}

// Preempting a parallel step: once every machine but the first reports it
// preempted (18), the first one's startd gets the preempt order and hands it
// to the step's starter; the step waits Preempt Pending for that machine.
TEST_F(ScheddMpichTest, APreemptedParallelStepsFirstMachineIsToldOnceTheOthersStopped) {
    std::string host = cluster.host();
    ScheddStep *r = mpich_step(51, {host});
    ASSERT_NE(nullptr, r);
    start(r);
    ASSERT_TRUE(mztest::wait_for([&] { return state(r) == Step::RUNNING; }, 10000));
    EXPECT_EQ(0, mztest::count_of(starter_notes(), "order 95"));
    // A second machine of the step, running it; then the preempt.
    r->Lock("test");
    ScheddMachine *other = new ScheddMachine("elsewhere.example");
    other->get_ref("test");
    r->step()->addMachine(*other, Status::RUNNING);
    other->rel_ref("test");
    r->createMachineList();
    daemon.requeueStep(r, Step::PREEMPT_PENDING);
    Status *st = nullptr;
    r->step()->machineAt(1, &st);
    ASSERT_NE(nullptr, st);
    st->state(Status::PREEMPTED);
    daemon.updateJobStatus(r, Status::PREEMPTED, 1);
    int now = r->step()->state_code;
    r->UnLock("test");
    EXPECT_EQ(Step::PREEMPT_PENDING, now);
    EXPECT_TRUE(mztest::wait_for(
        [&] { return starter_notes().find("order 95") != std::string::npos; }, 10000))
        << starter_notes();
}

}  // namespace
