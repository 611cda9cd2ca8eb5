// The scheduler type the master reports: an old peer (below version 90) is
// sent 101 for a backfill cluster whose preemption support is not full.
#include <gtest/gtest.h>

#include "master/control/MasterControl.h"

namespace {

TEST(MasterSchedType, OldPeersOfABackfillClusterWithoutFullPreemptionGet101) {
    struct Case {
        int version, type, support, sent;
    } cases[] = {
        {89, 1, 0, 101}, {89, 1, 2, 101}, {89, 1, 1, 1}, {90, 1, 0, 1},
        {194, 1, 3, 1},  {89, 2, 0, 2},   {89, 0, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.sent, RequestSchedTypeInboundTransaction::schedulerTypeFor(c.version, c.type,
                                                                               c.support))
            << c.version << " " << c.type << " " << c.support;
}

}  // namespace
