/*
 * Checks the job-key pool both directly through the negotiator and through the steps that take and
 * return keys. The direct tests set last_job_key or the key bits by hand to reach the wrap, the
 * duplicates and the full pool without handing out thousands of keys. The step tests then follow a
 * key through dispatch and through the shifted form used by scale-across steps.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "cm/daemon/cm.h"
#include "cm/state/cmStep.h"
#include "testing/LogCapture.h"

namespace {

class JobKeyTest : public ::testing::Test {
  protected:
    // Google Test builds a new fixture for each test, so no keys or duplicate records carry over
    // from one to the next.
    cm negotiator;
};

TEST_F(JobKeyTest, FirstKeyComesFromTheClockThenKeysFollowAndWrap) {
    time_t before = time(nullptr);
    int first = negotiator.createJobKey();
    time_t after = time(nullptr);
    // Repeats the start rule of createJobKey, with 0 becoming 1. The clock is read on both sides
    // of the call because the second may change in between.
    auto expected = [](time_t t) {
        int k = static_cast<int>(t & 0xffef);
        return (k < 1 || k > 65519) ? 1 : k;
    };
    EXPECT_TRUE(first == expected(before) || first == expected(after)) << first;
    EXPECT_EQ(negotiator.createJobKey(), first == 65519 ? 1 : first + 1);

    // After the last key the pool starts again at 1, skipping keys in use.
    negotiator.last_job_key = 65518;
    EXPECT_EQ(negotiator.createJobKey(), 65519);
    // Bit 0 is key 1, so the search wraps from 65519 to 1, finds it taken and gives 2.
    negotiator.job_keys.set(0);
    EXPECT_EQ(negotiator.createJobKey(), 2);
}

TEST_F(JobKeyTest, RecordedKeysAreKeptAndDuplicatesCounted) {
    cmStep a, b, c;
    negotiator.recordJobKey(&a, 7);
    EXPECT_TRUE(negotiator.jobKeyInUse(7));
    EXPECT_EQ(negotiator.createJobKey(), 8) << "the next new key follows a recorded free key";

    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    negotiator.recordJobKey(&b, 7);
    negotiator.recordJobKey(&c, 7);
    EXPECT_TRUE(log.contains("Job key 7 is assigned to more than one step.\n"));
    EXPECT_TRUE(log.contains("Duplicate count for job key 7 is 2.\n"));
    EXPECT_TRUE(log.contains("Duplicate count for job key 7 is 3.\n"));
    EXPECT_EQ(negotiator.last_job_key, 8) << "recording a duplicate does not move the last key";

    // Both records stand at 3 here; this return lowers them to 2 and drops the record of c,
    // leaving that of b.
    negotiator.returnJobKey(&c, 7);
    EXPECT_TRUE(log.contains("Duplicate count for job key 7 is reduced to 2.\n"));
    negotiator.returnJobKey(&b, 7);
    EXPECT_TRUE(log.contains("Duplicate count for job key 7 is reduced to 1.\n"));
    EXPECT_TRUE(negotiator.jobKeyInUse(7));
    // The first holder has no duplicate record and the others are gone, so this return finds none
    // and clears the bit.
    negotiator.returnJobKey(&a, 7);
    EXPECT_TRUE(log.contains("Job key 7 is now available to be reassigned .\n"));
    EXPECT_FALSE(negotiator.jobKeyInUse(7));
    EXPECT_EQ(negotiator.duplicate_keys.count(), 0);
}

TEST_F(JobKeyTest, AnExhaustedPoolGivesNoKeyAndRecoversWhenOneReturns) {
    negotiator.job_keys.setAll();
    EXPECT_EQ(negotiator.createJobKey(), -1);
    cmStep s;
    s.dispatched(1000);
    EXPECT_EQ(s.job_key, cmStep::NO_JOB_KEY);
    // The step never held key 300, but with no duplicate record for that key the return just
    // clears its bit.
    negotiator.returnJobKey(&s, 300);
    // The search finds 300 from any start. From 301 it passes 65518 used keys first, one fewer
    // than the number at which createJobKey gives up.
    EXPECT_EQ(negotiator.createJobKey(), 300);
}

TEST_F(JobKeyTest, DispatchGivesAKeyAndDispatchAtZeroTakesItBack) {
    cmStep s;
    s.dispatched(1000);
    int k = s.job_key;
    ASSERT_NE(k, cmStep::NO_JOB_KEY);
    EXPECT_TRUE(negotiator.jobKeyInUse(k));
    EXPECT_EQ(s._dispatch_time, 1000);
    EXPECT_NE(s.accounting_key, 0);
    // A second dispatch gives the key back first.
    s.dispatched(2000);
    // The search for the new key starts behind k, so k is not handed straight back and can be seen
    // to be free.
    EXPECT_FALSE(negotiator.jobKeyInUse(k));
    int k2 = s.job_key;
    s.dispatched(0);
    EXPECT_EQ(s.job_key, cmStep::NO_JOB_KEY);
    EXPECT_FALSE(negotiator.jobKeyInUse(k2));
    EXPECT_EQ(s.dispatch_time, 0);
}

TEST_F(JobKeyTest, ScaleAcrossKeysSitInTheUpperHalfAndDistributedStepsGetNone) {
    cmStep s;
    s.editStepVars().sv_flags = StepVars::SV_SCALE_ACROSS;
    negotiator.last_job_key = 4;
    // The pool gives 5 after 4, and the step keeps it sixteen bits up: 5 * 65536 is 0x50000.
    EXPECT_EQ(s.createJobKey(), 0x50000);
    EXPECT_TRUE(negotiator.jobKeyInUse(5));
    s.returnJobKey();
    EXPECT_FALSE(negotiator.jobKeyInUse(5));
    EXPECT_EQ(s.job_key, cmStep::NO_JOB_KEY);

    // A received scale-across step's key is recorded by its pool key.
    s.job_key = 0x90000;
    s.recordJobKey();
    EXPECT_TRUE(negotiator.jobKeyInUse(9));
    s.returnJobKey();

    cmStep d;
    d.editStepVars().sv_flags = StepVars::SV_SCALE_ACROSS | StepVars::SV_DISTRIBUTED;
    // The distributed flag outweighs the scale-across flag set with it, so no key is taken.
    EXPECT_EQ(d.createJobKey(), cmStep::NO_JOB_KEY);
    d.job_key = 0x30000;
    d.recordJobKey();
    EXPECT_FALSE(negotiator.jobKeyInUse(3)) << "the main cluster owns a distributed step's key";
    d.job_key = cmStep::NO_JOB_KEY;
}

}  // namespace
