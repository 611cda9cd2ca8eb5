#include <gtest/gtest.h>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "startd/StartdOrders.h"
#include "testing/DeclaredCommands.h"

namespace {

TEST(StartdCommands, ServesExactlyTheCodesDeclaredForTheStartd) {
    CommandTable t;
    registerStartdCommands(&t);
    mztest::expect_serves_declared_codes(t, MZ_TO_STARTD);
    // The recovery orders are the startd's own codes, outside the core's table.
    for (int code : {STARTD_RM_FILES, STARTD_REMOVE_STEP, STARTD_VERIFY_STEP, STARTD_KILL_STEP}) {
        EXPECT_FALSE(is_known_command(code)) << code;
        EXPECT_NE(nullptr, t.lookup(code)) << code;
    }
}

}  // namespace
