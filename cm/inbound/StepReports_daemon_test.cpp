// The negotiator program hearing its daemons on loopback: a schedd (the
// test) sends a job and then step reports about it, which are answered at
// once and applied in order; a startd (the test) sends its update, power
// status and shut-down; a schedd sends its update, reset and shut-down and
// gets the orders a reset brings on its own port.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

using mztest::count_of;

// One request: its items written by write, then (unless no answer is
// expected) one integer answer read.
class RequestOut : public OutboundTransAction {
  public:
    RequestOut(int code, std::function<bool(MzStream &)> write, bool answered,
               std::atomic<int> *answer, std::atomic<int> *done)
        : OutboundTransAction(code, MZ_SOCKET_STREAM),
          _write(std::move(write)),
          _answered(answered),
          _answer(answer),
          _done(done) {}
    void do_command() override {
        _stream->encode();
        _result = _write(*_stream) && _stream->endofrecord(TRUE);
        if (!_result) return;
        if (!_answered) {
            *_answer = 1;
            return;
        }
        _stream->decode();
        int v = 0;
        _result = _stream->skiprecord() && _stream->route(v);
        if (_result) *_answer = v;
        _stream->encode();
    }
    int reInit(int count) override { return count < 20 && _answer->load() == INT_MIN ? 1 : 0; }
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }

  private:
    std::function<bool(MzStream &)> _write;
    bool _answered;
    std::atomic<int> *_answer;
    std::atomic<int> *_done;
};

class DaemonReportsTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        NegotiatorDaemonFixture::TearDown();
    }
    bool logged(const std::string &text) const {
        return cluster.wait_for_log(log_file(), text, 5000);
    }
    // Sends a request to a port of this host; its answer, INT_MIN when none
    // came.
    int send(int port, int code, std::function<bool(MzStream &)> write, bool answered = true) {
        std::atomic<int> answer{INT_MIN}, done{0};
        MachineQueue *q = new MachineQueue("localhost", port, MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->setTimeout(answered ? 2000 : 5000);
        q->enQueue(new RequestOut(code, std::move(write), answered, &answer, &done), nullptr);
        mztest::wait_for([&] { return done.load() != 0; }, 60000);
        q->rel_ref("test");
        return answer.load();
    }
    int negotiator_port() { return cluster.port("NEGOTIATOR_PORT"); }
    int collector_port() { return cluster.port("NEGOTIATOR_UPDATE_PORT"); }

    // A step report: the id, a dispatch time, the kind's own items.
    int report(int code, const std::string &id, int dispatched,
               std::function<bool(MzStream &)> extra = nullptr, bool whole = true) {
        return send(negotiator_port(), code, [=](MzStream &s) {
            string sid = id.c_str();
            if (!s.route(sid)) return false;
            if (!whole) return true;
            int t = dispatched;
            return s.route(t) && (!extra || extra(s));
        });
    }
    // A job of this host with one step, sent in a JobNew.
    int send_job(int number) {
        Job *j = new Job;
        j->schedd_host = cluster.host().c_str();
        j->number = number;
        j->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "bob";
        j->setCredential(cred);
        JobStep *st = new JobStep;
        st->number = 0;
        st->editStepVars().wall_clock_limit._hard = 3600;
        Node *node = new Node;
        node->max_instances = 1;
        st->addNode(node);
        j->addStep(st);
        j->get_ref("test");
        int answer = send(negotiator_port(), 7, [j](MzStream &s) {
            Element *e = j;
            if (!Element::route_encode(s, e)) return false;
            Element *end = Element::allocate_int(9);
            bool ok = Element::route_encode(s, end);
            end->deallocate();
            return ok;
        });
        j->rel_ref("test");
        return answer;
    }
    std::string step(int number) const {
        return cluster.host() + "." + std::to_string(number) + ".0";
    }
};

TEST_F(DaemonReportsTest, StepReportsAreAnsweredAtOnceAndAppliedInOrder) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    ASSERT_NE(nullptr,
              start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nMin_CM_cycle_delay = "
                               "1\nMax_CM_cycle_delay = 30\n"));
    ASSERT_EQ(1, send_job(1)) << log();
    const std::string id = step(1);
    ASSERT_TRUE(logged("Step " + id + " added to global_steppath.\n"));

    // A report about an earlier dispatch: answered, dropped.
    EXPECT_EQ(1, report(9, id, 12345));
    EXPECT_TRUE(logged("Step " + id +
                       " dispatch time, UNKNOWN, differs from dispatch time in "
                       "command, "));
    // The idle step has not been started.
    EXPECT_EQ(1, report(9, id, 0));
    EXPECT_TRUE(logged("Step " + id + " not found in pending queue by JobStarted command.\n"));
    // Unknown step: answered.
    EXPECT_EQ(1, report(10, step(7), 0, [](MzStream &s) {
                  int code = 0;
                  return s.route(code);
              }));
    EXPECT_TRUE(logged("Step " + step(7) + " not found by JobCompleted command.\n"));
    // A report that stops short gets no answer and changes nothing.
    EXPECT_EQ(INT_MIN, report(11, id, 0, nullptr, false));
    EXPECT_TRUE(logged("Cannot receive dispatch_time for step " + id + " JobRejected command\n"));

    // Removed, then Canceled, in the order they came.
    EXPECT_EQ(1, report(8, id, 0));
    EXPECT_EQ(1, report(8, id, 0));
    EXPECT_TRUE(logged("MZ: Step " + id + ": state change Idle(old)->Idle(cur)->Removed(new)\n"));
    EXPECT_TRUE(
        logged("MZ: Step " + id + ": state change Idle(old)->Removed(cur)->Canceled(new)\n"));
    EXPECT_EQ(2, count_of(log(), "MZ: Step " + id + ": Removed from Schedd\n"));
    EXPECT_EQ(0, count_of(log(), "MZ: Step " + id + ": Running from Schedd"));
}

TEST_F(DaemonReportsTest, AStartdsUpdatePowerStatusAndShutdownAreRecorded) {
    ASSERT_NE(nullptr, start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG D_MACHINE\n",
                                        "  class = small(2)\n"
                                        "default: type = class\nsmall: type = class\n"));
    const std::string host = cluster.host();
    MzMachine *m = new MzMachine(string(host.c_str()));
    m->get_ref("test");
    m->set_cpus(2);
    m->set_startd_state(string("Idle"));
    // Two updates back to back: both decoded, in order.
    EXPECT_EQ(1, mztest::report_machine(collector_port(), m, 20));
    m->set_cpus(4);
    EXPECT_EQ(1, mztest::report_machine(collector_port(), m, 20));
    m->rel_ref("test");
    EXPECT_TRUE(logged("Marking startd available in machine object for " + host + "\n"));
    EXPECT_TRUE(mztest::wait_for(
        [&] { return count_of(log(), "Startd update from " + host + ".\n") == 2; }, 5000));
    EXPECT_TRUE(logged("Adding machine " + host + " to server list"));

    // Power status: stored and answered 1; one without its status -1.
    EXPECT_EQ(1, send(collector_port(), 189, [](MzStream &s) {
                  int status = 8;
                  return s.route(status);
              }));
    EXPECT_TRUE(logged("ENERGY: after set power mode, mode = 8\n"));
    EXPECT_EQ(-1, send(collector_port(), 189, [](MzStream &) { return true; }));
    EXPECT_TRUE(logged("Cannot receive power status from startd at " + host + "\n"));
    EXPECT_EQ(1, count_of(log(), "ENERGY: after set power mode"));

    // Shut-down: not answered; the startd is down and off the server path.
    EXPECT_EQ(1, send(
                     collector_port(), 27, [](MzStream &) { return true; }, false));
    EXPECT_TRUE(logged("@@@ StartdShutdown machine " + host + "\n"));
    EXPECT_TRUE(logged("Deleting machine " + host + " from server list"));
}

TEST_F(DaemonReportsTest, AScheddResetBringsItsResendOrdersAndItsShutdownMarksItDown) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    ASSERT_NE(nullptr, start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG\n"));
    const std::string host = cluster.host();
    // The update is answered with the fair-share interval (0: off).
    MzMachine *m = new MzMachine(string(host.c_str()));
    m->get_ref("test");
    EXPECT_EQ(0, mztest::report_machine(collector_port(), m, 19));
    m->rel_ref("test");
    EXPECT_TRUE(logged("SCHEDD update for \"" + host + "\"\n"));

    EXPECT_EQ(1, send(
                     collector_port(), 22, [](MzStream &) { return true; }, false));
    EXPECT_TRUE(logged("Got ScheddReset command from " + host + "\n"));
    EXPECT_TRUE(mztest::wait_for([&] { return schedd.count(25) > 0; }, 5000)) << "SendAllJobs";
    EXPECT_TRUE(mztest::wait_for([&] { return schedd.count(118) > 0; }, 5000))
        << "EnableNegotiatorQueue";

    EXPECT_EQ(1, send(
                     collector_port(), 24, [](MzStream &) { return true; }, false));
    EXPECT_TRUE(logged("@@@ ScheddShutdown machine " + host + "\n"));
    EXPECT_TRUE(logged("Schedd on machine " + host + " is down\n"));
}

}  // namespace
