// The schedd program, this process as its central manager and the real
// startd with the stand-in starter, on loopback: the central manager's
// orders that end a step (JobTerminate in its modes, JobRemove, JobNotRun,
// MachineFailure, preempt and resume) and what the central manager hears
// back; orders that cannot be read are answered -1 and change nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/QdStep.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"

namespace {

// The programs under test are taken from the build tree through MIROZ_BINARY_DIR, so they must be
// built before these tests run.
const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string startd_path = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
// Goes into the configuration as STARTER, so the real startd launches this program for the step.
const std::string fake_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";

using FakeCM = mztest::FakeCentralManager;
using StartOrder = mztest::CmStartOrder;

// An order of the central manager: the payload written by fill, then one
// int answer read into answer (-1000 when none came).
class CmOrder : public OutboundTransAction {
  public:
    // The caller keeps ownership of answer, which has to outlive the transaction. With readAnswer
    // false the order counts as done once its record is sent.
    CmOrder(int code, std::function<int(MzStream &)> fill, std::atomic<int> *answer,
            bool readAnswer = true)
        : OutboundTransAction(code, MZ_SOCKET_STREAM),
          _fill(std::move(fill)),
          _answer(answer),
          _read(readAnswer) {}
    // Sends whatever fill wrote as one complete record, even when fill left fields out; the
    // truncated orders below depend on that. _result covers the sending only: when no answer can
    // be read it stays successful and *answer keeps the value the caller put there.
    void do_command() override {
        MzStream &s = *_stream;
        _result = _fill(s) && s.endofrecord(1);
        if (!_result || !_read) return;
        s.decode();
        int v = 0;
        if (s.skiprecord() && s.route(v)) _answer->store(v);
    }
    // Zero gives the order up after a failed send, so a test never has its order repeated behind
    // its back.
    int reInit(int) override { return 0; }

  private:
    std::function<int(MzStream &)> _fill;
    std::atomic<int> *_answer;
    bool _read;
};

// Runs a schedd process against a central manager living in this process. The usual path is
// running(): start the startd, submit a job, take the copy that reached the fake central manager,
// order its start and wait for the report that it runs. A test then sends its own order with
// order() and checks three things: the integer answered, the codes the fake collected for the
// step, and the text in the schedd's log.
class JobEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Jobs arriving at the fake central manager are decoded in this process, so the step
        // factory must already produce QdStep objects; dispatched() casts to that type. The old
        // factory is kept for TearDown().
        saved_alloc = Step::_allocFcn;
        Step::_allocFcn = &QdStep::createQdStep;
        // The authentication daemon has to be up before its socket is made the one this process
        // uses.
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        fake.registerOn(table);
        // The listener opens the negotiator port before the schedd is started, because SetUp()
        // ends by waiting for the schedd's reset notice to arrive there.
        cm = std::make_unique<Listener>(&table, &fake);
        cm->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, cm->startStream(info.get(), 1));
        // The startd gets a free port of its own, which must be known before the configuration
        // naming it is written.
        startd_port = mztest::free_loopback_port();
        cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nSCHEDD_INTERVAL = 300\n"
            "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 60\n"
            "MIROZ_STARTD_PORT = " +
            std::to_string(startd_port) + "\nSTARTER = " + fake_starter + "\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        // The variables are set before the schedd starts and before submit() uses the API, so both
        // work with this cluster's configuration.
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        // Two conditions make the schedd ready: its timers are set up according to the log, and at
        // least one reset has reached the fake central manager. Orders sent earlier could meet a
        // schedd that is still starting.
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000)) << logText();
        ASSERT_TRUE(mztest::wait_for([&] { return fake.resets.load() >= 1; }, 8000)) << logText();
    }
    void TearDown() override {
        // The schedd may have failed to start or have ended already; only a running one is asked
        // to stop. It must then exit within ten seconds and have printed nothing to its output
        // file.
        if (schedd && schedd->running()) {
            kill(schedd->pid(), SIGTERM);
            EXPECT_TRUE(schedd->wait_exit(10000));
            EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
        }
        if (startd) startd->stop();
        if (HasFailure()) std::cerr << "ScheddLog:\n" << logText() << std::endl;
        // The listener goes first, so that no more messages are taken in while the objects below
        // are dismantled.
        cm.reset();
        delete jm;
        delete ApiProcess::theApiProcess;
        // Gives back the reference dispatched() took on each machine.
        for (MzMachine *m : machines) m->rel_ref("test");
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        Step::_allocFcn = saved_alloc;
    }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    // Returns void because the ASSERT macros can only be used in such functions. The wait ends
    // when the startd logs that it reports to the central manager, so a step started afterwards
    // finds it ready.
    void start_startd() {
        startd = cluster.start(startd_path, {"-f", "-c", cluster.dir() + "/comm"});
        ASSERT_NE(nullptr, startd);
        ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                              "reporting to the central manager", 10000));
    }
    Job *submit() {
        // Counted before submitting, so the wait below ends only when a further job has arrived
        // and not on one from an earlier call.
        size_t before = fake.job_count();
        std::string path = cluster.dir() + "/one.cmd";
        mztest::TestCluster::write_file(path, "# @ executable = /bin/true\n# @ queue\n");
        // The submit call takes a writable character pointer, hence a copy of the path with its
        // own terminating zero.
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        MzError *err = nullptr;
        Job *job = nullptr;
        // A second call replaces the JobManagement object of the first; clearing the pointer keeps
        // TearDown() from deleting it twice if the submit fails.
        delete jm;
        jm = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        if (err) {
            string e;
            err->explain(1, e);
            ADD_FAILURE() << e.data();
            delete err;
        }
        EXPECT_EQ(0, rc);
        // A successful submit only means the schedd took the job. The copy for the central manager
        // comes separately, and null is returned if it has not come after eight seconds.
        if (!mztest::wait_for([&] { return fake.job_count() > before; }, 8000)) return nullptr;
        // The listener adds jobs while the test runs, so the list is read under the fake's mutex.
        // The job returned is still the fake's and is not to be deleted.
        std::lock_guard<std::mutex> l(fake.m);
        return fake.jobs.back();
    }
    // The negotiator's copy of the job's first step, dispatched to this
    // machine.
    QdStep *dispatched(Job *job) {
        // Gives the step what a start order needs: a machine, a dispatch time and the pending
        // state. Null means the job has no first step or the step is not a QdStep.
        UiLink<Step> *cur = nullptr;
        QdStep *st = dynamic_cast<QdStep *>(job->getFirstStep(cur));
        if (!st) return nullptr;
        MzMachine *m = new MzMachine(string(cluster.host().c_str()));
        // The fixture holds its own reference, so the machine lasts until TearDown() whatever
        // becomes of the step.
        m->get_ref("test");
        machines.push_back(m);
        st->addMachine(*m, 0);
        // An arbitrary fixed time; it only has to be set for the step to look dispatched.
        st->dispatch_time = 1700000000;
        st->state_code = Step::PENDING;
        return st;
    }
    // Sends the start order on a queue of its own and returns the schedd's answer; running()
    // expects 1. A result of 1000 means that no answer was stored.
    int start(const std::string &id, Step *st) {
        std::atomic<int> answer{1000};
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->enQueue(new StartOrder(id, st, &answer), nullptr);
        // enQueue() does not wait for the exchange, so the queue is polled until nothing is
        // pending.
        mztest::wait_for([&] { return q->pending() == 0; }, 8000);
        q->rel_ref("test");
        return answer.load();
    }

    // Sends one order to the schedd on a fresh queue and returns its integer. In these tests 1
    // means accepted and -1 refused, while -1000 shows that nothing was read back.
    int order(int code, std::function<int(MzStream &)> fill) {
        std::atomic<int> answer{-1000};
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->enQueue(new CmOrder(code, std::move(fill), &answer), nullptr);
        mztest::wait_for([&] { return q->pending() == 0; }, 8000);
        // The queue is reference counted, so it is released and not deleted.
        q->rel_ref("test");
        return answer.load();
    }
    // Submits a job and starts its step on this machine; the step's id once
    // the central manager heard it runs.
    std::string running() {
        // The startd comes first, since the start order below makes the schedd contact it. An
        // empty id tells the caller that there was no job or no usable step.
        start_startd();
        Job *job = submit();
        if (!job) return "";
        QdStep *st = dispatched(job);
        if (!st) return "";
        std::string id = st->id().data();
        EXPECT_EQ(1, start(id, st));
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                // The fake keeps the codes reported for each step in order of arrival. Code 9 as
                // the latest one is taken as the step running; the list may hold others before it.
                std::vector<int> c = fake.codes(id);
                return !c.empty() && c.back() == 9;
            },
            15000))
            << logText();
        return id;
    }
    // Polls the whole log, so text written before the order was sent matches as well. Look for
    // text that only the expected event produces, such as a line with the step's id.
    bool logHas(const std::string &text, int ms = 10000) {
        return mztest::wait_for([&] { return logText().find(text) != std::string::npos; }, ms);
    }

    mztest::TestCluster cluster;
    MzConfig config;
    FakeCM fake;
    CommandTable table;
    std::unique_ptr<Listener> cm;
    // Handed to the listener as a plain pointer, so it must stay until the listener has been
    // reset.
    std::unique_ptr<InetListenInfo> info;
    mztest::Child *schedd = nullptr;
    mztest::Child *startd = nullptr;
    int startd_port = 0;
    JobManagement *jm = nullptr;
    // One reference is held on each entry.
    std::vector<MzMachine *> machines;
    Step *(*saved_alloc)() = nullptr;
};

TEST_F(JobEndTest, TerminateInRemoveModeRemovesARunningStepThroughItsStartd) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    // The payload of 133 is the step id, the user and the mode, in that order; mode 0 asks for
    // removal.
    EXPECT_EQ(1, order(133, [&](MzStream &s) {
                  string i(id.c_str()), user("alice");
                  int mode = 0;
                  return s.route(i) && s.route(user) && s.route(mode);
              }));
    // The answer only acknowledges the order. The removal runs through the startd and starter, and
    // shows as code 8 some time later.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 8;
        },
        15000))
        << logText();
    EXPECT_TRUE(logHas("REMOVE_STEP: Step " + id + " starting remove."));
    // The starter was told to remove the step (SIGINT) and reported it.
    EXPECT_TRUE(logHas("is being updated to new state (REMOVED)."));
}

TEST_F(JobEndTest, TerminateOfAnUnknownStepIsAnsweredAndReportedRemoved) {
    // No job is submitted and no startd started, so the schedd cannot know this id.
    std::string id = "nosuchhost.99.0";
    EXPECT_EQ(1, order(133, [&](MzStream &s) {
                  string i(id.c_str()), user("bob");
                  int mode = 1;
                  return s.route(i) && s.route(user) && s.route(mode);
              }));
    ASSERT_TRUE(mztest::wait_for([&] { return !fake.codes(id).empty(); }, 8000)) << logText();
    // The whole list is compared: a single 8 and no other report.
    EXPECT_EQ(std::vector<int>{8}, fake.codes(id));
}

TEST_F(JobEndTest, TruncatedOrEmptyOrdersAreAnsweredMinusOneAndChangeNothing) {
    // The submitted step is never started, so any code or state change found for it must come from
    // the refused orders.
    start_startd();
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    UiLink<Step> *cur = nullptr;
    std::string id = job->getFirstStep(cur)->id().data();
    struct Case {
        int code;
        std::function<int(MzStream &)> fill;
    };
    // Each fill succeeds and its record is ended properly, so the schedd receives a complete
    // record with a field missing or empty, not a broken connection.
    const Case cases[] = {
        // the terminate type is missing
        {133,
         [&](MzStream &s) {
             string i(id.c_str()), u("alice");
             return s.route(i) && s.route(u);
         }},
        // an empty step id
        {133,
         [&](MzStream &s) {
             string i, u("alice");
             int mode = 0;
             return s.route(i) && s.route(u) && s.route(mode);
         }},
        // the removal lacks the user name
        {6,
         [&](MzStream &s) {
             string i(id.c_str());
             return s.route(i);
         }},
        // the not-run order lacks its messages
        {65,
         [&](MzStream &s) {
             string i(id.c_str());
             return s.route(i);
         }},
    };
    for (const Case &c : cases) EXPECT_EQ(-1, order(c.code, c.fill)) << c.code;
    // Checked after all four orders were answered: nothing was reported, no removal began and no
    // state changed.
    EXPECT_TRUE(fake.codes(id).empty());
    EXPECT_EQ(std::string::npos, logText().find("REMOVE_STEP: Step " + id + " starting remove."));
    EXPECT_EQ(std::string::npos, logText().find("state change"));
}

TEST_F(JobEndTest, NotRunEndsAnIdleStepWithTheNegotiatorsText) {
    start_startd();
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    UiLink<Step> *cur = nullptr;
    std::string id = job->getFirstStep(cur)->id().data();
    // The payload of 65 is the step id and the message text. The step has not been dispatched, so
    // it ends without a startd being involved.
    EXPECT_EQ(1, order(65, [&](MzStream &s) {
                  string i(id.c_str()), text("No machine can run this step.\n");
                  return s.route(i) && s.route(text);
              }));
    ASSERT_TRUE(logHas("NOT_RUN: Marking step " + id + " \"not runnable\".")) << logText();
    EXPECT_TRUE(logHas("->Not Run(new)")) << logText();
    // The job's only step has ended: the job leaves the schedd.
    EXPECT_TRUE(logHas("stepsHaveTerminated: Every step of job")) << logText();
    // The negotiator decided it: it is not told again.
    EXPECT_TRUE(fake.codes(id).empty());
}

TEST_F(JobEndTest, RemoveRecordsTheCancellerAndRemovesTheStep) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    // Unlike 133, order 6 carries no mode: the step id is followed by the user who cancels.
    EXPECT_EQ(1, order(6, [&](MzStream &s) {
                  string i(id.c_str()), user("carol");
                  return s.route(i) && s.route(user);
              }));
    EXPECT_TRUE(logHas("REMOVE_STEP: Step " + id + " queueing remove."));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 8;
        },
        15000))
        << logText();
}

TEST_F(JobEndTest, MachineFailureOfTheStepsMachineEndsTheRunningStep) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    // A machine that is not the step's: -1, nothing changes.
    auto failure = [&](std::vector<std::string> names) {
        // Builds order 2 from a string element and an array of strings, the form this order is
        // read in, where the other orders route plain values.
        return order(2, [&, names](MzStream &s) {
            Element *e = Element::allocate_string(string(id.c_str()));
            int ok = Element::route_encode(s, e);
            // Each element is released whether or not it could be sent, and a failed id keeps the
            // array from being sent.
            e->deallocate();
            Vector<string> v(0, 5);
            for (const std::string &n : names) v.insert(string(n.c_str()));
            Element *a = Element::allocate_array(MZ_StringElement, &v);
            ok = ok && Element::route_encode(s, a);
            a->deallocate();
            return ok;
        });
    };
    // One name that is not the step's spoils the whole list, even though the step's own machine is
    // in it. The second call then shows that the step was left running and can still be failed.
    EXPECT_EQ(-1, failure({cluster.host(), "elsewhere.example"}));
    EXPECT_EQ(1, failure({cluster.host()}));
    EXPECT_TRUE(logHas("MACH_FAILURE: Received 1 failed machines: " + cluster.host()));
    EXPECT_TRUE(logHas("(MACHINE_FAILED)")) << logText();
}

TEST_F(JobEndTest, PreemptThenResumeOfARunningStep) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    // Order 95 names the step to preempt and then the step it makes way for.
    EXPECT_EQ(1, order(95, [&](MzStream &s) {
                  string i(id.c_str()), by("other.1.0");
                  return s.route(i) && s.route(by);
              }));
    EXPECT_TRUE(logHas("->Preempt Pending(new)")) << logText();
    // Waiting for this line puts the preempt on its way to the startd before the resume is sent,
    // so the resume meets a step already being preempted.
    EXPECT_TRUE(logHas("PREEMPT_JOB: Step " + id + " enqueued to Startd on")) << logText();
    // Order 96 carries the step id alone.
    EXPECT_EQ(1, order(96, [&](MzStream &s) {
                  string i(id.c_str());
                  return s.route(i);
              }));
    EXPECT_TRUE(logHas("->Resume Pending(new)")) << logText();
    EXPECT_TRUE(logHas("RESUME_JOB: Step " + id + " enqueued to Startd on")) << logText();
    // A preempt of an unknown step is answered and reported removed.
    EXPECT_EQ(1, order(95, [&](MzStream &s) {
                  string i("nosuchhost.7.0"), by("x");
                  return s.route(i) && s.route(by);
              }));
    EXPECT_TRUE(mztest::wait_for([&] { return !fake.codes("nosuchhost.7.0").empty(); }, 8000));
}

}  // namespace
