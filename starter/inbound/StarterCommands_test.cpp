/*
 * Fills a fresh MZ_STARTER_TABLE command table through registerStarterCommands and hands it to a
 * shared check against the MZ_TO_STARTER declarations.
 */
#include <gtest/gtest.h>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "starter/inbound/StarterInbound.h"
#include "testing/DeclaredCommands.h"

namespace {

TEST(StarterCommands, ServesExactlyTheCodesDeclaredForTheStarter) {
    CommandTable t(MZ_STARTER_TABLE);
    registerStarterCommands(&t);
    mztest::expect_serves_declared_codes(t, MZ_TO_STARTER);
}

}  // namespace
