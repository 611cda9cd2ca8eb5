// The frame of a test that runs the schedd program with this process as its
// central manager, on loopback: the fake central manager listens on the
// negotiator port, the schedd is started on a generated configuration, and
// the test submits jobs, plays the negotiator's copy of their steps and
// sends the central manager's orders. The real startd with the stand-in
// starter is started on demand.
//
// A test class derives from it; its SetUp calls start_schedd() (after
// setting what the configuration is to carry) once the base's SetUp ran.
#ifndef SCHEDD_TESTING_SCHEDDDAEMONFIXTURE_H
#define SCHEDD_TESTING_SCHEDDDAEMONFIXTURE_H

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
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdStep.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"

namespace mztest {

// An order of the central manager: the payload written by fill, then, when
// read is set, one int answer stored into answer. Orders may follow it on
// the same connection.
class CmOrder : public OutboundTransAction {
  public:
    CmOrder(int code, std::function<int(MzStream &)> fill, std::atomic<int> *answer,
            bool read = true)
        : OutboundTransAction(code, MZ_SOCKET_STREAM),
          _fill(std::move(fill)),
          _answer(answer),
          _read(read) {
        setRouteLevels(3, 2);
    }
    void do_command() override {
        MzStream &s = *_stream;
        _result = _fill(s) && s.endofrecord(1);
        if (!_result || !_read) return;
        s.decode();
        int v = 0;
        if (s.skiprecord() && s.route(v)) _answer->store(v);
        s.encode();
    }
    int reInit(int) override { return 0; }

  private:
    std::function<int(MzStream &)> _fill;
    std::atomic<int> *_answer;
    bool _read;
};

// A start order (3) of the step under id that also reads what a refusal
// says after its answer: the answer into answer, the reason into reason.
class StartOrderWithReason : public OutboundTransAction {
  public:
    StartOrderWithReason(const std::string &id, Step *step, std::atomic<int> *answer,
                         std::string *reason)
        : OutboundTransAction(3, MZ_SOCKET_STREAM),
          _id(id.c_str()),
          _step(step),
          _answer(answer),
          _reason(reason) {
        setRouteLevels(3, 2);
    }
    void do_command() override {
        MzStream &s = *_stream;
        _result = s.route(_id) && Element::route_encode(s, _step);
        s.setRouteFlag(0);
        if (!_result || !(_result = s.endofrecord(1))) return;
        s.decode();
        int v = 0;
        if (!s.skiprecord() || !s.route(v)) return;
        _answer->store(v);
        string why;
        if (s.route(why)) *_reason = why.data();
    }
    int reInit(int) override { return 0; }

  private:
    string _id;
    Step *_step;
    std::atomic<int> *_answer;
    std::string *_reason;
};

// Fake is the central manager's side: FakeCentralManager or a class
// derived from it.
template <class Fake = FakeCentralManager>
class ScheddDaemonFixtureOf : public ::testing::Test {
  protected:
    static constexpr const char *schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
    static constexpr const char *startd_program = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
    static constexpr const char *fake_starter =
        MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";

    // The central manager's listener, with its commands on table.
    void SetUp() override {
        saved_alloc = Step::_allocFcn;
        // The central manager keeps the steps it is sent as the schedd's
        // class, which routes the machines of a start order.
        Step::_allocFcn = &QdStep::createQdStep;
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        fake.registerOn(table);
        cm = std::make_unique<Listener>(&table, static_cast<FakeCentralManager *>(&fake));
        cm->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, cm->startStream(info.get(), 1));
        startd_port = free_loopback_port();
    }
    // Writes the configuration (the schedd's and the startd's lines, then
    // extra) and starts the schedd.
    void start_schedd(const std::string &extra = "") {
        cluster.write_config("SCHEDD_DEBUG = " + schedd_debug +
                             "\nSCHEDD_INTERVAL = 300\n"
                             "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 60\n"
                             "MIROZ_STARTD_PORT = " +
                             std::to_string(startd_port) + "\nSTARTER = " + fake_starter + "\n" +
                             extra);
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        launch_schedd();
    }
    // Starts the schedd (again) on the configuration written and waits for
    // its start-up reset notice.
    void launch_schedd() {
        int before = fake.resets.load();
        schedd = cluster.start(program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 60000)) << logText();
        ASSERT_TRUE(wait_for([&] { return fake.resets.load() > before; }, 60000)) << logText();
    }
    void TearDown() override {
        stop_schedd();
        if (schedd) {
            EXPECT_EQ("", read_file(cluster.dir() + "/Miroz_schedd.out"));
        }
        if (startd) startd->stop();
        if (HasFailure()) std::cerr << "ScheddLog:\n" << logText() << std::endl;
        cm.reset();
        delete jm;
        delete ApiProcess::theApiProcess;
        for (MzMachine *m : machines) m->rel_ref("test");
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        Step::_allocFcn = saved_alloc;
    }
    void stop_schedd() {
        if (!schedd || !schedd->running()) return;
        kill(schedd->pid(), SIGTERM);
        // The schedd waits up to 10 s for a driver still on a connection
        // before it exits anyway: wait beyond that bound.
        EXPECT_TRUE(schedd->wait_exit(20000)) << logText();
    }

    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return read_file(log()); }
    bool logHas(const std::string &text, int ms = 30000) {
        return wait_for([&] { return logText().find(text) != std::string::npos; }, ms);
    }
    size_t logCount(const std::string &text) {
        std::string t = logText();
        size_t n = 0;
        for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) n++;
        return n;
    }

    void start_startd() {
        startd = cluster.start(startd_program, {"-f", "-c", cluster.dir() + "/comm"});
        ASSERT_NE(nullptr, startd);
        ASSERT_TRUE(wait_for_log_line(cluster.dir() + "/log/StartLog",
                                      "reporting to the central manager", 10000));
    }
    // Submits the job command file text (default: one step of /bin/true);
    // the job the central manager was told of.
    Job *submit(const std::string &text = "# @ executable = /bin/true\n# @ queue\n") {
        size_t before = fake.job_count();
        std::string path = cluster.dir() + "/one.cmd";
        TestCluster::write_file(path, text);
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        MzError *err = nullptr;
        Job *job = nullptr;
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
        if (!wait_for([&] { return fake.job_count() > before; }, 30000)) return nullptr;
        std::lock_guard<std::mutex> l(fake.m);
        return fake.jobs.back();
    }
    // The negotiator's copy of the job's first step, dispatched to this
    // machine at dispatch time when.
    QdStep *dispatched(Job *job, int64_t when = 1700000000) {
        UiLink<Step> *cur = nullptr;
        QdStep *st = dynamic_cast<QdStep *>(job->getFirstStep(cur));
        if (!st) return nullptr;
        MzMachine *m = new MzMachine(string(cluster.host().c_str()));
        m->get_ref("test");
        machines.push_back(m);
        st->addMachine(*m, 0);
        st->dispatch_time = when;
        st->state_code = Step::PENDING;  // the negotiator made it Pending
        return st;
    }

    // Sends tx to the schedd port on a queue of its own and waits until it
    // is done.
    void send(OutboundTransAction *tx) {
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->enQueue(tx, nullptr);
        // Done when answered or given up (the time-out above): the bound
        // only keeps a daemon that never answers from holding the test.
        EXPECT_TRUE(wait_for([&] { return q->pending() == 0; }, 60000));
        q->rel_ref("test");
    }
    // A start order (code 3, or 110 for a scale-across dispatch) for the
    // step; its answer, 1000 when none came.
    int start(const std::string &id, Step *st, int code = 3) {
        std::atomic<int> answer{1000};
        send(new CmStartOrder(code, id, st, &answer));
        return answer.load();
    }
    // A start order of the step and its answer (1000 when none came); what
    // a refusal said into reason.
    int start_with_reason(const std::string &id, Step *st, std::string &reason) {
        std::atomic<int> answer{1000};
        send(new StartOrderWithReason(id, st, &answer, &reason));
        return answer.load();
    }
    // An order whose payload fill writes; its answer, -1000 when none came
    // (or when read is false).
    int order(int code, std::function<int(MzStream &)> fill, bool read = true) {
        std::atomic<int> answer{-1000};
        send(new CmOrder(code, std::move(fill), &answer, read));
        return answer.load();
    }
    // Submits a job (of the job command file text) and starts its first step
    // on this machine through the real startd; the step's id once the
    // central manager heard it runs, or "".
    std::string running(const std::string &text = "# @ executable = /bin/true\n# @ queue\n") {
        start_startd();
        Job *job = submit(text);
        if (!job) return "";
        QdStep *st = dispatched(job);
        if (!st) return "";
        std::string id = st->id().data();
        EXPECT_EQ(1, start(id, st));
        EXPECT_TRUE(wait_for(
            [&] {
                std::vector<int> c = fake.codes(id);
                return !c.empty() && c.back() == 9;
            },
            15000))
            << logText();
        return id;
    }

    TestCluster cluster;
    MzConfig config;
    Fake fake;
    std::string schedd_debug = "D_SCHEDD D_FULLDEBUG";
    CommandTable table;
    std::unique_ptr<Listener> cm;
    std::unique_ptr<InetListenInfo> info;
    // The schedd program launch_schedd starts (the seams' one for a test
    // that sets them).
    std::string program = schedd_program;
    Child *schedd = nullptr;
    Child *startd = nullptr;
    int startd_port = 0;
    JobManagement *jm = nullptr;
    std::vector<MzMachine *> machines;
    Step *(*saved_alloc)() = nullptr;
};

using ScheddDaemonFixture = ScheddDaemonFixtureOf<>;

}  // namespace mztest

#endif
