/*
 * Fills an empty negotiator table and checks it against the core's declarations: the returned
 * count must match, the helper compares the codes served, and two sample names show which column
 * the names come from.
 */
#include "cm/inbound/NegotiatorCommands.h"

#include <gtest/gtest.h>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "testing/DeclaredCommands.h"

namespace {

TEST(NegotiatorCommands, ServesExactlyTheCodesDeclaredForTheNegotiator) {
    CommandTable t(MZ_NEGOTIATOR_TABLE);
    EXPECT_EQ(mztest::declared_count(MZ_TO_NEGOTIATOR), registerNegotiatorCommands(&t));
    mztest::expect_serves_declared_codes(t, MZ_TO_NEGOTIATOR);
    // Names come from the negotiator's column of the core's table.
    EXPECT_STREQ("JobNew", t.name(MZ_CMD_JOB_NEW));
    EXPECT_STREQ("StepLimitCmd", t.name(MZ_CMD_STEP_LIMIT));
}

}  // namespace
