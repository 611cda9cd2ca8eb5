// The schedd program, this process as its central manager and the real
// startd with the stand-in starter, on loopback: the central manager's
// start order goes down the fan-out tree, the startd's statuses come back,
// and the central manager hears JobStarted and JobCompleted (with the
// machine's exit status), in that order, each once; a machine whose startd
// cannot be reached ends in JobRejected.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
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
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string startd_path = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
const std::string fake_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";

Element *any_element(Element *e) { return e; }

// The central manager's side: the jobs of the new-job notices and the step
// reports in the order they came (code, step, the completion code of 10,
// the machine of 11).
struct FakeCM {
    struct Report {
        int code;
        std::string step;
        int completion;
        std::string machine;
    };
    std::mutex m;
    std::vector<Job *> jobs;
    std::vector<Report> reports;
    std::atomic<int> resets{0};
    ~FakeCM() {
        for (Job *j : jobs) j->rel_ref("FakeCM");
    }
    size_t job_count() {
        std::lock_guard<std::mutex> l(m);
        return jobs.size();
    }
    std::vector<int> codes(const std::string &step) {
        std::lock_guard<std::mutex> l(m);
        std::vector<int> out;
        for (const Report &r : reports)
            if (r.step == step) out.push_back(r.code);
        return out;
    }
    Report last(const std::string &step) {
        std::lock_guard<std::mutex> l(m);
        Report found{0, "", 0, ""};
        for (const Report &r : reports)
            if (r.step == step) found = r;
        return found;
    }
};

int take_job_new(MzStream &s, Machine *, void *arg) {
    FakeCM *f = static_cast<FakeCM *>(arg);
    s.decode();
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e, &any_element) || !e) break;
        Job *j = dynamic_cast<Job *>(e);
        if (!j) {
            Element::discard(e);
            break;
        }
        j->get_ref("FakeCM");
        std::lock_guard<std::mutex> l(f->m);
        f->jobs.push_back(j);
    }
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}

int take_reset(MzStream &, Machine *, void *arg) {
    static_cast<FakeCM *>(arg)->resets++;
    return 1;
}

template <int code>
int take_report(MzStream &s, Machine *, void *arg) {
    FakeCM *f = static_cast<FakeCM *>(arg);
    s.decode();
    string id, machine;
    int dispatch = -1, completion = 0;
    if (!s.route(id) || !s.route(dispatch)) return 0;
    if (code == 10 && !s.route(completion)) return 0;
    if (code == 11 && !s.route(machine)) return 0;
    {
        std::lock_guard<std::mutex> l(f->m);
        f->reports.push_back({code, id.data(), completion, machine.data()});
    }
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}

// The negotiator's start order (3): the step id, then the step under the
// start order's route flag; one int answers it.
class StartOrder : public OutboundTransAction {
  public:
    StartOrder(const std::string &id, Step *step, std::atomic<int> *answer)
        : OutboundTransAction(3, MZ_SOCKET_STREAM), _id(id.c_str()), _step(step), _answer(answer) {
        setRouteLevels(3, 2);
    }
    void do_command() override {
        MzStream &s = *_stream;
        _result = s.route(_id) && Element::route_encode(s, _step);
        s.setRouteFlag(0);
        if (_result) _result = s.endofrecord(1);
        if (!_result) return;
        s.decode();
        int v = 0;
        if (s.skiprecord() && s.route(v)) _answer->store(v);
    }
    int reInit(int) override { return 0; }

  private:
    string _id;
    Step *_step;
    std::atomic<int> *_answer;
};

class FanoutCMTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_alloc = Step::_allocFcn;
        Step::_allocFcn = &QdStep::createQdStep;
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        table.registerCommand(MZ_CMD_JOB_NEW, "JobNew", &take_job_new);
        table.registerCommand(22, "ScheddReset", &take_reset);
        table.registerCommand(8, "Report", &take_report<8>);
        table.registerCommand(9, "Report", &take_report<9>);
        table.registerCommand(10, "Report", &take_report<10>);
        table.registerCommand(11, "Report", &take_report<11>);
        table.registerCommand(12, "Report", &take_report<12>);
        table.registerCommand(98, "Report", &take_report<98>);
        table.registerCommand(114, "Report", &take_report<114>);
        cm = std::make_unique<Listener>(&table, &fake);
        cm->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, cm->startStream(info.get(), 1));
        startd_port = mztest::free_loopback_port();
        cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nSCHEDD_INTERVAL = 300\n"
            "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 60\n"
            "MIROZ_STARTD_PORT = " +
            std::to_string(startd_port) + "\nSTARTER = " + fake_starter + "\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000)) << logText();
        ASSERT_TRUE(mztest::wait_for([&] { return fake.resets.load() >= 1; }, 8000)) << logText();
    }
    void TearDown() override {
        if (schedd && schedd->running()) {
            kill(schedd->pid(), SIGTERM);
            EXPECT_TRUE(schedd->wait_exit(10000));
            EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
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
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    void start_startd() {
        startd = cluster.start(startd_path, {"-f", "-c", cluster.dir() + "/comm"});
        ASSERT_NE(nullptr, startd);
        ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                              "reporting to the central manager", 10000));
    }
    Job *submit() {
        size_t before = fake.job_count();
        std::string path = cluster.dir() + "/one.cmd";
        mztest::TestCluster::write_file(path, "# @ executable = /bin/true\n# @ queue\n");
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
        if (!mztest::wait_for([&] { return fake.job_count() > before; }, 8000)) return nullptr;
        std::lock_guard<std::mutex> l(fake.m);
        return fake.jobs.back();
    }
    // The negotiator's copy of the job's first step, dispatched to this
    // machine.
    QdStep *dispatched(Job *job) {
        UiLink<Step> *cur = nullptr;
        QdStep *st = dynamic_cast<QdStep *>(job->getFirstStep(cur));
        if (!st) return nullptr;
        MzMachine *m = new MzMachine(string(cluster.host().c_str()));
        m->get_ref("test");
        machines.push_back(m);
        st->addMachine(*m, 0);
        st->dispatch_time = 1700000000;
        st->state_code = Step::PENDING;
        return st;
    }
    int start(const std::string &id, Step *st) {
        std::atomic<int> answer{1000};
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->enQueue(new StartOrder(id, st, &answer), nullptr);
        mztest::wait_for([&] { return q->pending() == 0; }, 8000);
        q->rel_ref("test");
        return answer.load();
    }

    mztest::TestCluster cluster;
    MzConfig config;
    FakeCM fake;
    CommandTable table;
    std::unique_ptr<Listener> cm;
    std::unique_ptr<InetListenInfo> info;
    mztest::Child *schedd = nullptr;
    mztest::Child *startd = nullptr;
    int startd_port = 0;
    JobManagement *jm = nullptr;
    std::vector<MzMachine *> machines;
    Step *(*saved_alloc)() = nullptr;
};

TEST_F(FanoutCMTest, ASerialStepRunsToCompletionAndTheCentralManagerHearsEachStage) {
    mztest::TestCluster::write_file(cluster.dir() + "/comm/fake_starter.complete", "5\n");
    start_startd();
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    QdStep *st = dispatched(job);
    ASSERT_NE(nullptr, st);
    std::string id = st->id().data();
    EXPECT_EQ(1, start(id, st));
    ASSERT_TRUE(mztest::wait_for([&] { return fake.codes(id).size() >= 2; }, 15000)) << logText();
    EXPECT_EQ((std::vector<int>{9, 10}), fake.codes(id));
    EXPECT_EQ(5, fake.last(id).completion);
    std::string text = logText();
    for (const char *state : {"READY", "RUNNING", "COMPLETED"})
        EXPECT_NE(std::string::npos, text.find("JOB_STATUS: Step " + id + " has current state ("))
            << state;
    EXPECT_NE(std::string::npos, text.find("is being updated to new state (COMPLETED)."));
}

TEST_F(FanoutCMTest, AMachineWhoseStartdCannotBeReachedRejectsTheStep) {
    // No startd listens.
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    QdStep *st = dispatched(job);
    ASSERT_NE(nullptr, st);
    std::string id = st->id().data();
    EXPECT_EQ(1, start(id, st));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 11;
        },
        20000))
        << logText();
    EXPECT_EQ(cluster.host(), fake.last(id).machine);
    EXPECT_NE(std::string::npos,
              logText().find("The Schedd daemon forced this step into reject state. Hierarchical "
                             "Job Start error (cannot connect)"));
}

}  // namespace
