/*
 * Checks the parser against fixed lines and the reader against the running kernel. A table covers
 * odd command names and incomplete lines; the second test then follows one forked child from
 * zombie to reaped and expects the reader's answer to change with it.
 */
#include "coremz/runtime/ProcStat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ProcStatTest, ALineGivesItsFieldsWhateverTheCommandNameHolds) {
    struct Case {
        const char *what;
        const char *line;
        bool ok;
        char state;
        pid_t ppid, pgrp, session;
        unsigned long flags;
        long long utime, stime;
        unsigned long long start;
    } cases[] = {
        {"plain", "42 (sleep) S 1 42 42 0 -1 4194560 90 0 0 0 3 5 0 0 20 0 1 0 123456 0 0", true,
         'S', 1, 42, 42, 4194560, 3, 5, 123456},
        {"a name with blanks and parentheses",
         "7 (a (b) c) Z 6 5 4 0 -1 4 0 0 0 0 11 12 0 0 20 0 1 0 99", true, 'Z', 6, 5, 4, 4, 11, 12,
         99},
        {"a name that looks like fields", "8 () 1 2 3) R 2 3 4 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
         true, 'R', 2, 3, 4, 0, 0, 0, 5},
        {"cut before the start time", "9 (x) S 1 9 9 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0", false, 0, 0,
         0, 0, 0, 0, 0, 0},
        {"no closing parenthesis", "10 (x S 1 10 10 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 7", false, 0, 0,
         0, 0, 0, 0, 0, 0},
        {"empty", "", false, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcStat s;
        ASSERT_EQ(parseProcStat(c.line, s), c.ok);
        // The zeros in the refused rows are only fillers, so nothing more is compared for them.
        if (!c.ok) continue;
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.ppid, c.ppid);
        EXPECT_EQ(s.pgrp, c.pgrp);
        EXPECT_EQ(s.session, c.session);
        EXPECT_EQ(s.flags, c.flags);
        EXPECT_EQ(s.utime, c.utime);
        EXPECT_EQ(s.stime, c.stime);
        EXPECT_EQ(s.starttime, c.start);
        // No row has state 'X', so comparing with 'Z' alone is enough here.
        EXPECT_EQ(s.ended(), c.state == 'Z');
    }
    ProcStat s;
    EXPECT_FALSE(parseProcStat(nullptr, s));
}

// This process as the kernel has it, a child that has ended but is not yet
// reaped, and no process once it is reaped.
TEST(ProcStatTest, ALiveProcessAZombieAndNoProcess) {
    ProcStat self;
    ASSERT_TRUE(readProcStat(getpid(), self));
    EXPECT_EQ(self.pid, getpid());
    EXPECT_EQ(self.ppid, getppid());
    EXPECT_EQ(self.pgrp, getpgrp());
    EXPECT_EQ(self.session, getsid(0));
    EXPECT_FALSE(self.ended());
    EXPECT_GT(self.starttime, 0ULL);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (child == 0) _exit(0);
    siginfo_t info{};
    // Waits for the end without reaping it.
    ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    ProcStat z;
    // The kernel keeps a zombie's entry until its parent collects it, so the line can still be
    // read.
    ASSERT_TRUE(readProcStat(child, z));
    EXPECT_TRUE(z.ended());
    EXPECT_EQ(z.ppid, getpid());
    // Collecting the child removes its /proc entry, which makes the open in the next read fail.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    ProcStat gone;
    EXPECT_FALSE(readProcStat(child, gone));
}

}  // namespace
