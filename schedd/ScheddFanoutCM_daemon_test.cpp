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
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string startd_path = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
const std::string fake_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";

using FakeCM = mztest::FakeCentralManager;
using StartOrder = mztest::CmStartOrder;

// Runs the schedd as a child process while the test process itself plays the central manager and
// the submitting client. That is why the fixture sets process-wide state (allocation hook,
// configuration, identity socket, environment), which TearDown has to put back for the next test.
class FanoutCMTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_alloc = Step::_allocFcn;
        // Steps decoded in this process must be QdStep objects too, because dispatched() casts
        // them to that type.
        Step::_allocFcn = &QdStep::createQdStep;
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        // The fake's handlers are in the table before the listener opens, and the listener is open
        // before the schedd starts, so an early message from the schedd is not lost.
        fake.registerOn(table);
        cm = std::make_unique<Listener>(&table, &fake);
        cm->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, cm->startStream(info.get(), 1));
        // The port is only chosen here. A test that never calls start_startd() therefore has a
        // configured startd port on which the fixture starts nothing.
        startd_port = mztest::free_loopback_port();
        // The long intervals keep periodic work out of the tests' waits, so what the fake hears
        // comes from the step under test.
        cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nSCHEDD_INTERVAL = 300\n"
            "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 60\n"
            "MIROZ_STARTD_PORT = " +
            std::to_string(startd_port) + "\nSTARTER = " + fake_starter + "\n");
        // The submission runs inside this process, which therefore loads the same configuration
        // file as the daemons.
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000)) << logText();
        // The log line alone shows only that the schedd is up; this wait also requires that the
        // fake central manager has heard from it.
        ASSERT_TRUE(mztest::wait_for([&] { return fake.resets.load() >= 1; }, 8000)) << logText();
    }
    void TearDown() override {
        if (schedd && schedd->running()) {
            // SIGTERM makes the shutdown part of the test: the schedd has to exit within 10
            // seconds and leave its output file empty. A schedd that has already ended skips both
            // checks.
            kill(schedd->pid(), SIGTERM);
            EXPECT_TRUE(schedd->wait_exit(10000));
            EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
        }
        if (startd) startd->stop();
        // Printed only for a failed test, while the cluster's directory can still be read.
        if (HasFailure()) std::cerr << "ScheddLog:\n" << logText() << std::endl;
        // The listener goes first, so no handler is still using the fake while the rest is taken
        // down.
        cm.reset();
        // Both pointers may be null, as in a test that failed before it submitted; delete then
        // does nothing.
        delete jm;
        delete ApiProcess::theApiProcess;
        // Gives back the reference that dispatched() took on each machine.
        for (MzMachine *m : machines) m->rel_ref("test");
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        Step::_allocFcn = saved_alloc;
    }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    // Returns only after the startd has logged that it reports to the central manager, so a start
    // order sent next finds it running.
    void start_startd() {
        startd = cluster.start(startd_path, {"-f", "-c", cluster.dir() + "/comm"});
        ASSERT_NE(nullptr, startd);
        ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                              "reporting to the central manager", 10000));
    }
    // Submits a job with one step and returns the copy that reached the fake central manager, not
    // the one the submit call fills in. Returns null when no new job arrives within 8 seconds, so
    // callers must check.
    Job *submit() {
        // Taken before the submission, so the wait below ends on this job and not on an earlier
        // one.
        size_t before = fake.job_count();
        std::string path = cluster.dir() + "/one.cmd";
        mztest::TestCluster::write_file(path, "# @ executable = /bin/true\n# @ queue\n");
        // Gives the submit call a writable copy of the path with its terminating null.
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        MzError *err = nullptr;
        Job *job = nullptr;
        // The object of the last submission is kept until the next one or TearDown, so at most one
        // exists.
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
        // The listener's side adds to the fake's job list, so the list is read under the fake's
        // own mutex.
        std::lock_guard<std::mutex> l(fake.m);
        return fake.jobs.back();
    }
    // The negotiator's copy of the job's first step, dispatched to this
    // machine.
    QdStep *dispatched(Job *job) {
        UiLink<Step> *cur = nullptr;
        // Null when the job has no step or when the step was not created through the QdStep hook.
        QdStep *st = dynamic_cast<QdStep *>(job->getFirstStep(cur));
        if (!st) return nullptr;
        MzMachine *m = new MzMachine(string(cluster.host().c_str()));
        // The fixture holds its own reference, so the machine outlives its use by the step until
        // TearDown.
        m->get_ref("test");
        machines.push_back(m);
        st->addMachine(*m, 0);
        st->dispatch_time = 1700000000;
        st->state_code = Step::PENDING;
        return st;
    }
    // Sends the start order as the central manager would and returns the schedd's answer. The
    // starting value 1000 stands for "no answer", so an order that timed out cannot pass for the 1
    // that the tests expect.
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
    // Compares the whole list and not just its end: {9, 9, 10} or {10, 9} would fail, so a
    // repeated or swapped report is caught.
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
            // Only the last code has to be 11, so other reports may come before the rejection. The
            // empty check must come first, because back() on an empty vector is undefined.
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 11;
        },
        20000))
        << logText();
    // The rejection has to name the machine that could not be reached.
    EXPECT_EQ(cluster.host(), fake.last(id).machine);
    // The log text pins the cause to the failed connection; code 11 alone would also fit a step
    // rejected for another reason.
    EXPECT_NE(std::string::npos,
              logText().find("The Schedd daemon forced this step into reject state. Hierarchical "
                             "Job Start error (cannot connect)"));
}

}  // namespace
