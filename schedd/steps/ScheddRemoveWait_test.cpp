// The bounded wait of a removal: a step whose machine never reports its
// removal (a hung starter) ends Removed by force once the wait runs out; a
// machine that reports in time ends it without force, and a wait of an
// earlier dispatch changes nothing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Status.h"
#include "coremz/spool/JobQueue.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/steps/ScheddRemoveWait.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/SpoolSchedd.h"
#include "testing/MzTestCluster.h"

namespace {

// The orders that would go to the startds, recorded instead.
class OrdersDaemon : public QdDaemon {
  public:
    void sendHierJobCmd(string &, int command, Vector<string> &, Vector<string> *, long) override {
        std::lock_guard<std::mutex> l(m);
        orders.push_back(command);
    }
    std::mutex m;
    std::vector<int> orders;
};

class RemoveWaitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir((dir.path() + "/spool").c_str(), 0700);
        // The wait is twice this: 2 seconds.
        std::ofstream(dir.path() + "/config")
            << "SPOOL = " << dir.path() << "/spool\nSTARTER_TERMINATE_WAIT = 1\n";
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));
        MzNetProcess::theConfig = &config;
        ASSERT_EQ(0, daemon.createJobQueue());
    }
    void TearDown() override {
        ScheddRemoveWait::cancelAll();
        daemon.workers.synchronize();
        for (ScheddStep *r : records) r->rel_stepRef("test");
        mztest::delete_registered_jobs(daemon);
        daemon.cmUpdateTimer.update_interval(0);
        daemon.cmUpdateTimer.wait_till_inactive();
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
    }

    // A running step of one job on the machines m1.. (each Running).
    ScheddStep *running(int machines) {
        int key = ++next_key;
        QdJob *j = new QdJob();
        j->get_ref("test");
        j->schedd_host = "hostA";
        j->number = key;
        j->queue_key = key;
        QdStep *s = new QdStep();
        s->number = 0;
        s->state_code = Step::RUNNING;
        s->dispatch_time = 1000;
        for (int i = 0; i < machines; i++) {
            ScheddMachine *m = new ScheddMachine(string::format("m%d", i + 1));
            m->get_ref("test");
            s->addMachine(*m, Status::RUNNING);
            m->rel_ref("test");
        }
        j->addStep(s);
        EXPECT_EQ(0, daemon.jobQueue->store(*j, 1));
        EXPECT_EQ(0, daemon.insertJob(j, 0));
        j->rel_ref("test");
        ScheddStep *r = daemon.findStep(string::format("hostA.%d.0", key), "test");
        EXPECT_NE(nullptr, r);
        records.push_back(r);
        return r;
    }
    int state(ScheddStep *r) {
        r->Lock("test");
        int s = r->step()->state_code;
        r->UnLock("test");
        return s;
    }
    void cancel(ScheddStep *r) {
        r->Lock("test");
        daemon.removeStep(r);
        r->UnLock("test");
    }
    // Machine i reports status s.
    void report(ScheddStep *r, int s, int i) {
        r->Lock("test");
        Status *st = nullptr;
        r->step()->machineAt(i, &st);
        if (st) st->state(s);
        daemon.updateJobStatus(r, s, i);
        r->UnLock("test");
    }
    std::string messages(ScheddStep *r, int i) {
        r->Lock("test");
        Status *st = nullptr;
        r->step()->machineAt(i, &st);
        std::string all;
        for (int k = 0; st && k < st->messages.size(); k++) all += st->messages[k].data();
        r->UnLock("test");
        return all;
    }

    mztest::TempDir dir;
    MzConfig config;
    OrdersDaemon daemon;
    std::vector<ScheddStep *> records;
    int next_key = 0;
};

TEST_F(RemoveWaitTest, AMachineThatNeverAnswersIsRemovedByForceWhenTheWaitRunsOut) {
    EXPECT_EQ(2, ScheddRemoveWait::seconds());
    ScheddStep *r = running(2);
    cancel(r);
    EXPECT_EQ(Step::REMOVE_PENDING, state(r));
    EXPECT_EQ(std::vector<int>{53}, daemon.orders);
    // One machine answers; the other (its starter hangs) never does.
    report(r, Status::REMOVED, 0);
    EXPECT_EQ(Step::REMOVE_PENDING, state(r));
    // A second cancel starts no second wait.
    cancel(r);
    ASSERT_TRUE(mztest::wait_for([&] { return state(r) == Step::REMOVED; }, 60000))
        << "state " << state(r);
    EXPECT_EQ("", messages(r, 0));
    EXPECT_NE(std::string::npos, messages(r, 1).find("attempting to communicate with startd on m2"))
        << messages(r, 1);
}

TEST_F(RemoveWaitTest, MachinesThatAnswerInTimeEndTheStepWithoutForce) {
    ScheddStep *r = running(1);
    cancel(r);
    report(r, Status::REMOVED, 0);
    EXPECT_EQ(Step::REMOVED, state(r));
    // The wait runs out on a removed step: nothing changes.
    ScheddRemoveWait::expired(&daemon, r, 1000);
    EXPECT_EQ(Step::REMOVED, state(r));
    EXPECT_EQ("", messages(r, 0));
}

TEST_F(RemoveWaitTest, TheWaitOfAnEarlierDispatchChangesNothing) {
    ScheddStep *r = running(1);
    r->Lock("test");
    r->step()->state_code = Step::REMOVE_PENDING;
    r->UnLock("test");
    ScheddRemoveWait::expired(&daemon, r, 999);
    daemon.workers.synchronize();
    EXPECT_EQ(Step::REMOVE_PENDING, state(r));
    EXPECT_EQ("", messages(r, 0));
}

}  // namespace
