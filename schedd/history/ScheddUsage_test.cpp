// Usage reports stored into a step: per machine into the machine status's
// current dispatch, listed once in the step's usage tree, and the totals
// recomputed each time as many reports as the step has machines are in;
// the usage tree travels with the step's history record.
#include <gtest/gtest.h>

#include "coremz/model/DispatchUsage.h"
#include "coremz/model/Status.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"

namespace {

class UsageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        job = new QdJob();
        job->schedd_host = "sched1";
        job->number = 2;
        step = new QdStep();
        job->addStep(step);
        job->get_ref("test");
        ASSERT_EQ(0, daemon.insertJob(job, 0));
        record = daemon.findStep(string("sched1.2.0"), "test");
        ASSERT_NE(nullptr, record);
        for (const char *name : {"m1", "m2", "m3", "m4"}) {
            ScheddMachine *m = new ScheddMachine(name);
            m->get_ref("test");
            statuses.push_back(step->addMachine(*m, Status::RUNNING));
            m->rel_ref("test");
        }
    }
    void TearDown() override {
        record->rel_stepRef("test");
        daemon.deleteJob(job);
        job->rel_ref("test");
    }
    void report(int machine, int seconds) {
        DispatchUsage received;
        received.step_rusage.ru_utime.tv_sec = seconds;
        received.starter_rusage.ru_stime.tv_sec = 1;
        daemon.storeUsage(record, string((std::string("m") + std::to_string(machine + 1)).c_str()),
                          statuses[size_t(machine)], received);
    }
    int64_t total() const { return step->usage_total().step_rusage.ru_utime.tv_sec; }

    QdDaemon daemon;
    QdJob *job = nullptr;
    QdStep *step = nullptr;
    ScheddStep *record = nullptr;
    std::vector<Status *> statuses;
};

TEST_F(UsageTest, TotalsFollowOnceEveryMachineHasReported) {
    report(0, 10);
    report(1, 20);
    report(2, 30);
    EXPECT_EQ(3, record->usageReports);
    EXPECT_EQ(0, total()) << "not yet: one machine is still to report";
    report(3, 40);
    EXPECT_EQ(0, record->usageReports);
    EXPECT_EQ(100, total());
    EXPECT_EQ(4, step->usage_total().starter_rusage.ru_stime.tv_sec);
    EXPECT_EQ(30, statuses[2]->dispatchUsage()->step_rusage.ru_utime.tv_sec);

    // A machine reporting again counts afresh; its figures replace its own.
    report(0, 15);
    EXPECT_EQ(1, record->usageReports);
    EXPECT_EQ(100, total());
    report(1, 20);
    report(2, 30);
    report(3, 40);
    EXPECT_EQ(105, total());
    EXPECT_EQ(4, step->machine_usage.count()) << "one usage entry per machine";
    MachineUsage *m1 = step->machineUsage(string("m1"));
    EXPECT_EQ(1, m1->dispatchCount()) << "the dispatch is listed once";
}

}  // namespace
