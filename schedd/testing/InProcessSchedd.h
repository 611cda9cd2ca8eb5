// The frame of a test that runs a schedd inside the test process, with its
// listeners on loopback, beside the real execute-machine daemon
// (Miroz_startd with the stand-in starter, started by start_startd()). The
// test stores Pending steps straight into the schedd's queue and trees,
// sends their start orders and watches their states.
//
// Daemon is QdDaemon or a class derived from it (one that records what the
// schedd reports, for example).
#ifndef SCHEDD_TESTING_INPROCESSSCHEDD_H
#define SCHEDD_TESTING_INPROCESSSCHEDD_H

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/spool/JobQueue.h"
#include "schedd/commands/ScheddCommands.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/SpoolSchedd.h"
#include "testing/MzTestCluster.h"

namespace mztest {

inline const std::string startd_program = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
inline const std::string stand_in_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";
// The dispatch time of the steps the tests store.
constexpr int64_t step_dispatch = 1700000000;

// What the stand-in starters of a startd with comm directory dir noted,
// all together.
inline std::string stand_in_starter_notes(const std::string &dir) {
    std::string all;
    DIR *d = opendir(dir.c_str());
    if (!d) return all;
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name).rfind("fake_starter.", 0) == 0)
            all += mztest::read_file(dir + "/" + e->d_name);
    closedir(d);
    return all;
}

template <class Daemon = QdDaemon>
class InProcessScheddOf : public ::testing::Test {
  protected:
    static constexpr int serial = 0, parallel = 1;

    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        startd_port = mztest::free_loopback_port();
        cluster.write_config(
            "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 60\n"
            "MIROZ_STARTD_PORT = " +
            std::to_string(startd_port) + "\nSTARTER = " + stand_in_starter + "\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzNetProcess::theConfig = &config;
        daemon.init_params();
        ASSERT_EQ(0, daemon.createJobQueue());
        registerScheddCommands(&table);
        listener = new Listener(&table);
        info.port = cluster.port("SCHEDD_PORT");
        ASSERT_EQ(0, listener->startStream(&info, 1));
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
    }
    void TearDown() override {
        daemon.workers.synchronize();
        for (ScheddStep *r : records) r->rel_stepRef("test");
        records.clear();
        mztest::delete_registered_jobs(daemon);
        if (startd) startd->stop();
        if (listener) listener->stop();
        delete listener;
        listener = nullptr;
        daemon.workers.synchronize();
        unsetenv("MIROZ_CONFIG");
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
    }

    std::string comm() const { return cluster.dir() + "/comm"; }
    std::string startd_log() const { return cluster.dir() + "/log/StartLog"; }
    void start_startd() {
        startd = cluster.start(startd_program, {"-f", "-c", comm()});
        ASSERT_NE(nullptr, startd);
        ASSERT_TRUE(
            mztest::wait_for_log_line(startd_log(), "reporting to the central manager", 10000));
    }

    // A one-step job of this host's schedd, Pending on machines, of
    // job_type (serial or parallel) with flags added to a restartable step's,
    // stored and registered; its record (held until TearDown).
    ScheddStep *pending_step(int number, const std::vector<std::string> &machines,
                             int job_type = serial, int flags = 0) {
        QdJob *j = new QdJob();
        j->get_ref("test");
        j->schedd_host = cluster.host().c_str();
        j->number = number;
        j->queue_key = number;
        QdStep *s = new QdStep();
        s->number = 0;
        s->state_code = Step::PENDING;
        s->dispatch_time = step_dispatch;
        s->job_type = job_type;
        s->editStepVars().flags |= StepVars::FLAG_RESTART | flags;
        s->addNode(new Node());
        for (const std::string &name : machines) {
            ScheddMachine *m = new ScheddMachine(name.c_str());
            m->get_ref("test");
            s->addMachine(*m, Status::PENDING);
            m->rel_ref("test");
        }
        j->addStep(s);
        EXPECT_EQ(0, daemon.jobQueue->store(*j, 1));
        EXPECT_EQ(0, daemon.insertJob(j, 0));
        j->rel_ref("test");
        ScheddStep *r =
            daemon.findStep(string::format("%s.%d.0", cluster.host().c_str(), number), "test");
        EXPECT_NE(nullptr, r);
        if (r) records.push_back(r);
        return r;
    }
    void start(ScheddStep *r) {
        r->Lock("test");
        daemon.sendStartOrders(r, r->step());
        r->UnLock("test");
    }
    int state(ScheddStep *r) {
        r->ShareLock("test");
        int s = r->step()->state_code;
        r->UnLock("test");
        return s;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    Daemon daemon;
    CommandTable table;
    Listener *listener = nullptr;
    InetListenInfo info;
    mztest::Child *startd = nullptr;
    int startd_port = 0;
    std::vector<ScheddStep *> records;
};

}  // namespace mztest

#endif
