// A run of ended steps in one spool batch: the fair-share records their
// usage changes are written to the fair-share spool once each, with the
// values they would have had written one by one, and only at the group's
// flush; outside a group each merge writes at once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/FairShareData.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/spool/FairShareQueue.h"
#include "coremz/spool/SpoolBatch.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/history/ScheddFairShareOrder.h"
#include "schedd/testing/SpoolSchedd.h"
#include "testing/MzTestCluster.h"

namespace {

std::map<std::string, double> *scanned = nullptr;

int take(FairShareData *d) {
    d->get_ref("test");
    (*scanned)[FairShareData::formKey(d->type, d->name()).data()] = d->cpu;
    d->rel_ref("test");
    return 0;
}

class FairShareGroupTest : public mztest::SpoolConfigTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SpoolConfigTest::SetUp());
        daemon.init_params();
        ASSERT_EQ(0, daemon.createFairShareQueue());
        ASSERT_NE(nullptr, daemon.fairShareQueue);
        job = new Job();
        job->get_ref("test");
        job->schedd_host = "sched1";
        job->number = 4;
        job->credential()->user_name = "ann";
        for (int n = 0; n < STEPS; n++) {
            Step *s = new JobStep();
            s->number = n;
            s->editStepVars().group = "physics";
            s->completion_date = 1700000000;
            s->usage_total().step_rusage.ru_utime.tv_sec = n + 1;
            job->addStep(s);
        }
    }
    void TearDown() override {
        job->rel_ref("test");
        SpoolConfigTest::TearDown();
    }
    std::vector<Step *> steps() {
        std::vector<Step *> out;
        UiLink<Step> *cur = nullptr;
        for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) out.push_back(s);
        return out;
    }
    // The records the fair-share spool holds, by name.
    std::map<std::string, double> stored() {
        std::map<std::string, double> out;
        scanned = &out;
        EXPECT_LE(0, daemon.fairShareQueue->scan(take));
        scanned = nullptr;
        return out;
    }

    static constexpr int STEPS = 50;
    QdDaemon daemon;
    Job *job = nullptr;
};

TEST_F(FairShareGroupTest, ARunOfEndedStepsWritesEachRecordOnceWithItsLatestValue) {
    const double total = STEPS * (STEPS + 1) / 2.0;
    const std::map<std::string, double> want = {{"GROUP_physics", total}, {"USER_ann", total}};
    std::vector<Step *> ended = steps();

    // Outside a group: every merge writes both records.
    int64_t before = daemon.fairShareQueue->fileSize();
    daemon.mergeStepUsage(ended[0], false);
    const int64_t perMerge = daemon.fairShareQueue->fileSize() - before;
    ASSERT_GT(perMerge, 0);
    EXPECT_FALSE(FairShareSpoolGroup::keep(nullptr));

    {
        SpoolBatch batch;
        FairShareSpoolGroup group(daemon.fairShareQueue);
        {
            FairShareSpoolGroup inner(daemon.fairShareQueue);  // joins the open one
            for (size_t i = 1; i < ended.size(); i++) daemon.mergeStepUsage(ended[i], false);
            EXPECT_EQ(0, inner.flush()) << "an inner group's flush writes the run's records";
        }
        EXPECT_EQ(0u, FairShareSpoolGroup::pending());
        const int64_t afterRun = daemon.fairShareQueue->fileSize();
        EXPECT_LE(afterRun - before, 2 * perMerge + perMerge / 2)
            << "each record once for the run, not once a step";
        EXPECT_EQ(want, stored());

        // Merged again, the records wait for the next flush.
        for (Step *s : ended) s->usage_total().step_rusage.ru_utime.tv_sec += 1;
        for (Step *s : ended) daemon.mergeStepUsage(s, false);
        EXPECT_EQ(2u, FairShareSpoolGroup::pending());
        EXPECT_EQ(afterRun, daemon.fairShareQueue->fileSize()) << "nothing written before";
        EXPECT_EQ(want, stored());
    }
    // The group wrote what it kept as it closed, before the batch committed
    // (nothing was charged before for these steps: each adds its whole
    // usage again).
    EXPECT_EQ(0u, FairShareSpoolGroup::pending());
    const double again = total + total + STEPS;
    EXPECT_EQ((std::map<std::string, double>{{"GROUP_physics", again}, {"USER_ann", again}}),
              stored());
}

}  // namespace
