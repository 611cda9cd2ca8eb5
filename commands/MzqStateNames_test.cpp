/*
 * Checks GetStepStatus against a table of states, flags and reasons, and once more with a very
 * long reason. Each table row is run twice, first for the long name and then for the short one,
 * and both runs must report the same active and idle values.
 */
#include "commands/MzqStateNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    // The flags are written as raw bits, not with the class constants, so a changed constant makes
    // a row fail.
    int state;
    int flags;
    const char *reason;
    const char *long_name;
    const char *short_name;
    int active;
    int idle;
};

// Covers each code from 0 to 22, plus 23 and -1 just outside the range. The row for -1 carries a
// hold bit to show that an unknown code is not renamed by it.
const Case kCases[] = {
    {0, 0, "", "Idle", "I", 0, 1},
    {1, 0, "", "Pending", "P", 1, 0},
    {2, 0, "", "Starting", "ST", 1, 0},
    {3, 0, "", "Running", "R", 1, 0},
    {3, 0x800000, "", "Checkpointing", "CK", 1, 0},
    {4, 0, "", "Complete Pending", "CP", 0, 0},
    {5, 0, "", "Reject Pending", "XP", 0, 0},
    {6, 0, "", "Remove Pending", "RP", 0, 0},
    {7, 0, "", "Vacate Pending", "VP", 0, 0},
    {8, 0, "", "Completed", "C", 0, 0},
    {9, 0, "", "Rejected", "X", 0, 0},
    {10, 0, "", "Removed", "RM", 0, 0},
    {11, 0, "", "Vacated", "V", 0, 0},
    {12, 0, "", "Canceled", "CA", 0, 0},
    {13, 0, "", "Not Run", "NR", 0, 0},
    {14, 0, "", "Terminated", "TX", 0, 0},
    {15, 0, "", "Idle", "I", 0, 1},
    {16, 0, "", "Submission Error", "SX", 0, 0},
    {17, 0, "", "User Hold", "H", 0, 0},
    {18, 0, "", "Deferred", "D", 0, 0},
    {19, 0, "", "Not Queued", "NQ", 0, 0},
    {20, 0, "", "Preempted (user-initiated)", "E", 0, 0},
    {20, 0, "abc", "Preempted (system-initiated-abc)", "E", 0, 0},
    {21, 0, "", "Preempt Pending (user-initiated)", "EP", 0, 0},
    {21, 0, "abc", "Preempt Pending (system-initiated)", "EP", 0, 0},
    {22, 0, "", "Resume Pending", "MP", 0, 0},
    {23, 0, "", "Unknown", "?", 0, 0},
    {-1, 0x4, "", "Unknown", "?", 0, 0},
    // Hold names for states 0, 15 and 17; idle counting follows the state.
    {0, 0x4 | 0x8, "", "User & System Hold", "HS", 0, 1},
    {0, 0x4 | 0x8000000, "", "User & System Hold (Move Job)", "HS", 0, 1},
    {0, 0x8000000, "", "System Hold (MoveJob)", "S", 0, 1},
    {0, 0x8, "", "System Hold", "S", 0, 1},
    {15, 0x4, "", "User Hold", "H", 0, 1},
    {17, 0x8, "", "System Hold", "S", 0, 0},
    {17, 0x4 | 0x8, "", "User & System Hold", "HS", 0, 0},
    // Hold bits do not rename other states.
    {3, 0x4 | 0x8, "", "Running", "R", 1, 0},
};

TEST(MzqStateNames, EveryStateAndHoldVariant) {
    for (const Case &c : kCases) {
        // Names the failing row in the test output; flags appear in decimal, so 0x8 | 0x4 reads
        // 12.
        SCOPED_TRACE("state " + std::to_string(c.state) + " flags " + std::to_string(c.flags));
        // 7 is no expected value, so an output that the function leaves unwritten fails the
        // comparison.
        int active = 7, idle = 7;
        EXPECT_EQ(GetStepStatus(c.state, c.flags, 1, &active, &idle, c.reason), c.long_name);
        EXPECT_EQ(active, c.active);
        EXPECT_EQ(idle, c.idle);
        // Seeded again, or the values left by the first call could pass for results of the second.
        active = idle = 7;
        EXPECT_EQ(GetStepStatus(c.state, c.flags, 0, &active, &idle, c.reason), c.short_name);
        EXPECT_EQ(active, c.active);
        EXPECT_EQ(idle, c.idle);
    }
}

TEST(MzqStateNames, LongPreemptReasonIsKeptWhole) {
    // A reason far longer than any fixed name buffer.
    std::string reason(500, 'r');
    // Null outputs are passed here as well, which covers the calls that want only the name.
    std::string name = GetStepStatus(20, 0, 1, nullptr, nullptr, reason);
    EXPECT_EQ(name, "Preempted (system-initiated-" + reason + ")");
}

}  // namespace
