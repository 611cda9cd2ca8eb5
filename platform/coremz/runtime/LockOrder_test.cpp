#include "coremz/runtime/LockOrder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SemaphoreConfig.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"

namespace {

class LockOrderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        saved = MzLockOrder::mode();
        MzLockOrder::set_mode(MzLockOrderMode::ABORT);
        // The reports these tests make go to standard error, not to a file
        // the run that started them names.
        if (const char *log = getenv("MIROZ_LOCK_ORDER_LOG")) saved_log = log;
        unsetenv("MIROZ_LOCK_ORDER_LOG");
    }
    void TearDown() override {
        MzLockOrder::set_mode(saved);
        if (!saved_log.empty()) setenv("MIROZ_LOCK_ORDER_LOG", saved_log.c_str(), 1);
    }
    MzLockOrderMode saved = MzLockOrderMode::OFF;
    std::string saved_log;
};

TEST_F(LockOrderTest, LocksTakenDownTheOrderPassAndAreForgottenOnRelease) {
    SemaphoreConfig config;
    Semaphore serverpath(1, 0, 0), queues(1, 0, 0), machine(1, 0, 0), timer(1, 0, 0);
    {
        MZ_CONFIG_READ_HOLD(cfg, config);
        MZ_READ_HOLD(a, serverpath, "serverpath");
        MZ_WRITE_HOLD(b, queues, "Update Queues");
        MZ_WRITE_HOLD(c, machine, "cm_machine");
        MZ_WRITE_HOLD(d, timer, "interval timer");
        EXPECT_EQ(MzLockOrder::held_count(), 5);
        // Given up and taken again under the same higher locks.
        d.release();
        c.release();
        c.reacquire();
        d.reacquire();
        EXPECT_EQ(MzLockOrder::held_count(), 5);
    }
    EXPECT_EQ(MzLockOrder::held_count(), 0);
    // Released out of the order they were taken in: each is forgotten.
    MZ_WRITE_LOCK(serverpath, "serverpath");
    MZ_WRITE_LOCK(machine, "cm_machine");
    MZ_UNLOCK(serverpath, "serverpath");
    EXPECT_EQ(MzLockOrder::held_count(), 1);
    MZ_UNLOCK(machine, "cm_machine");
    EXPECT_EQ(MzLockOrder::held_count(), 0);
}

struct Pair {
    const char *first;
    const char *second;
    bool allowed;
};

// Two locks of one level, and pairs across levels, as the written order has
// them.
const Pair pairs[] = {
    {"serverpath", "Update Queues", true},
    {"Update Queues", "JobStartPreemptCollection", true},
    {"JobStartPreemptCollection", "MachineSync", true},
    {"jobpath", "classpath", true},
    {"serverpath", "classpath", true},
    {"globalScheddTreeLock", "globalScheddReservationTreeLock", true},
    {"shutting_down_lock", "daemon_list_lock", true},
    {"class_records", "not_queued_queue", true},
    {"interval timer synch", "Configuration", true},
    {"Configuration", "interval timer", true},
    {"Update Queues", "new_jobs_list", true},
    {"cm_machine", "count_lock", true},
    {"Update Queues", "global_steppath", true},
    {"JobStartPreemptCollection", "global_steppath", true},
    {"serverpath", "global_reservation_path.lock", true},
    {"JobStartPreemptCollection", "userpath", true},
    {"Update Queues", "grouppath", true},
    {"Job", "Step", true},
    // A step's scale-across table under the step, by any thread; its
    // clusters looked up under it; the negotiator's synchronisation state
    // is a leaf.
    {"Step", "_scale_across_lock", true},
    {"_scale_across_lock", "ClusterSync", true},
    {"Update Queues", "scale-across cycle lock", true},
    // The tables by name are looked up under a record (a step routing its
    // machines) and hold nothing but leaves.
    {"Step", "MachineSync", true},
    {"Step", "ClusterSync", true},
    {"Step", "global_reservation_path.lock", true},
    {"global_reservation_path.lock", "MachineSync", true},
    {"MachineSync", "protocol lock", true},

    {"Update Queues", "serverpath", false},
    {"classpath", "jobpath", false},
    {"MachineSync", "ClusterSync", false},
    {"globalScheddReservationTreeLock", "globalScheddTreeLock", false},
    {"daemon_list_lock", "shutting_down_lock", false},
    {"not_queued_queue", "class_records", false},
    {"jobpath", "global_steppath", false},
    {"global_steppath", "JobStartPreemptCollection", false},
    {"global_reservation_path.lock", "serverpath", false},
    {"global_reservation_path", "userpath", false},
    {"Step", "Job", false},
    {"Step", "Step", false},
    {"_scale_across_lock", "Step", false},
    {"scale-across cycle lock", "Step", false},
    {"scale-across cycle lock", "interval timer", false},
    {"userpath", "grouppath", false},
    {"Configuration", "interval timer synch", false},
    {"cm_machine", "serverpath", false},
    {"cm_machine", "Job", false},
    {"interval timer", "count_lock", false},
    {"Job", "globalScheddTreeLock", false},
    {"Update Queues", "Configuration", false},
    {"MachineSync", "cm_machine", false},
    {"ClusterSync", "JobLock", false},
    {"global_reservation_path.lock", "Step", false},
    {"MachineSync", "global_reservation_path", false},
    {"protocol lock", "MachineSync", false},
};

TEST_F(LockOrderTest, PairsFollowTheWrittenOrder) {
    for (const Pair &p : pairs) {
        SCOPED_TRACE(std::string(p.first) + " then " + p.second);
        ASSERT_NE(MzLockOrder::rank_of(p.first), nullptr);
        ASSERT_NE(MzLockOrder::rank_of(p.second), nullptr);
        auto take_both = [&] {
            Semaphore a(1, 0, 0), b(1, 0, 0);
            MZ_WRITE_HOLD(ha, a, p.first);
            MZ_WRITE_HOLD(hb, b, p.second);
        };
        if (p.allowed) {
            take_both();
            EXPECT_EQ(MzLockOrder::held_count(), 0);
        } else {
            std::string expected = std::string("out of order: taking \"") + p.second +
                                   "\".*while holding \"" + p.first + "\"";
            EXPECT_DEATH(take_both(), expected);
        }
    }
}

TEST_F(LockOrderTest, ReportNamesBothCallersAndTheConfigurationLock) {
    SemaphoreConfig config;
    Semaphore queues(1, 0, 0);
    auto wrong = [&] {
        mz_write_lock(queues, "Update Queues", "void cm::scan_steps()");
        config.write_lock("void cm::reconfig()");
    };
    EXPECT_DEATH(
        wrong(),
        "taking \"Configuration\" \\(level 3\\) for write at void cm::reconfig\\(\\).*"
        "while holding \"Update Queues\" \\(level 4\\) taken at void cm::scan_steps\\(\\)");
}

TEST_F(LockOrderTest, ALockNamedOnceIsCheckedWhenTakenWithoutAName) {
    Semaphore serverpath(1, 0, 0), machine(1, 0, 0);
    serverpath.set_lock_name("serverpath");
    MZ_WRITE_LOCK(machine, "cm_machine");
    EXPECT_DEATH(serverpath.p(), "taking \"serverpath\" \\(level 4\\) for write at \\(no caller");
    MZ_UNLOCK(machine, "cm_machine");
}

TEST_F(LockOrderTest, ASecondReadHoldOnTheSameLockIsCaught) {
    Semaphore path(1, 0, 0);
    MZ_READ_HOLD(first, path, "jobpath");
    auto again = [&] { MZ_READ_HOLD(second, path, "jobpath"); };
    EXPECT_DEATH(again(), "taken again: taking \"jobpath\"");
}

TEST_F(LockOrderTest, PromotionWaitsOnlyWithNoLowerLockHeld) {
    Semaphore path(1, 0, 0), machine(1, 0, 0);
    {
        MZ_PROMOTABLE_HOLD(hold, path, "jobpath");
        EXPECT_EQ(hold.promote(), 1);
        EXPECT_EQ(MzLockOrder::held_count(), 1);
    }
    {
        MZ_READ_HOLD(hold, path, "jobpath");
        MZ_WRITE_HOLD(rec, machine, "cm_machine");
        rec.release();
        EXPECT_EQ(hold.promote(), 0);
    }
    auto promote_over_a_record = [&] {
        MZ_PROMOTABLE_HOLD(hold, path, "jobpath");
        MZ_WRITE_HOLD(rec, machine, "cm_machine");
        hold.promote();
    };
    EXPECT_DEATH(promote_over_a_record(),
                 "taking \"jobpath\" \\(level 4\\) for promotion to write.*holding \"cm_machine\"");
    auto promotable_under_a_record = [&] {
        MZ_WRITE_HOLD(rec, machine, "cm_machine");
        MZ_PROMOTABLE_HOLD(hold, path, "jobpath");
    };
    EXPECT_DEATH(promotable_under_a_record(),
                 "taking \"jobpath\" \\(level 4\\) for promotable read");
}

TEST_F(LockOrderTest, TheProcessControlIsTheOutermostLock) {
    Semaphore queues(1, 0, 0);
    ASSERT_EQ(Thread::hasControl(), 0);
    Thread::gainControl();
    {
        MZ_WRITE_HOLD(hold, queues, "Update Queues");
        EXPECT_EQ(MzLockOrder::held_count(), 2);
    }
    Thread::loseControl();
    EXPECT_EQ(MzLockOrder::held_count(), 0);
    auto control_under_a_lock = [&] {
        MZ_WRITE_HOLD(hold, queues, "Update Queues");
        Thread::gainControl();
    };
    EXPECT_DEATH(control_under_a_lock(),
                 "taking \"process control\" \\(level 1\\).*holding \"Update Queues\"");
}

// The control may be taken back under locks that yield it (a scale-across
// wait in the dispatching cycle keeps the configuration lock, "serverpath"
// and "Update Queues"), and under nothing else: a lock taken promotable
// does not yield, and one yielding lock does not cover another held beside
// it.
TEST_F(LockOrderTest, TheControlIsTakenBackOnlyUnderLocksThatYieldIt) {
    SemaphoreConfig config;
    Semaphore serverpath(1, 0, 0), queues(1, 0, 0), plain(1, 0, 0);
    serverpath.set_control_yield(true);
    queues.set_control_yield(true);
    Thread::gainControl();
    {
        MZ_CONFIG_READ_HOLD(cfg, config);
        MZ_READ_HOLD(a, serverpath, "serverpath");
        MZ_WRITE_HOLD(b, queues, "Update Queues");
        Thread::loseControl();
        Thread::gainControl();
        EXPECT_EQ(MzLockOrder::held_count(), 4);
    }
    Thread::loseControl();
    EXPECT_EQ(MzLockOrder::held_count(), 0);
    struct Case {
        const char *what;
        std::function<void()> take;
        const char *held;
    };
    const Case cases[] = {
        {"a lock that does not yield",
         [&] {
             MZ_WRITE_HOLD(h, plain, "Update Queues");
             Thread::gainControl();
         },
         "Update Queues"},
        {"a yielding lock taken promotable",
         [&] {
             MZ_PROMOTABLE_HOLD(h, serverpath, "serverpath");
             Thread::gainControl();
         },
         "serverpath"},
        {"a plain lock beside a yielding one",
         [&] {
             MZ_CONFIG_READ_HOLD(cfg, config);
             MZ_WRITE_HOLD(h, plain, "Update Queues");
             Thread::gainControl();
         },
         "Update Queues"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.take(), std::string("taking \"process control\" \\(level 1\\).*holding \"") +
                                   c.held + "\"");
    }
}

// Records (level 5) held together: only by the thread with the control, in
// any order but the one a group writes (the schedd's job before its step).
TEST_F(LockOrderTest, TwoRecordsAtOnceOnlyUnderTheProcessControl) {
    const Pair records[] = {
        {"cm_machine", "Step", true}, {"Step", "cm_machine", true},
        {"Step", "Step", true},       {"cm_machine", "cm_machine", true},
        {"Step", "JobLock", true},    {"Job", "Step", true},
        {"Step", "Job", false},
    };
    for (const Pair &p : records) {
        SCOPED_TRACE(std::string(p.first) + " then " + p.second);
        auto take_both = [&](bool control) {
            Semaphore a(1, 0, 0), b(1, 0, 0);
            if (control) Thread::gainControl();
            {
                MZ_WRITE_HOLD(ha, a, p.first);
                MZ_WRITE_HOLD(hb, b, p.second);
            }
            if (control) Thread::loseControl();
        };
        const std::string expected = std::string("out of order: taking \"") + p.second +
                                     "\".*while holding \"" + p.first + "\"";
        if (p.allowed) {
            take_both(true);
            EXPECT_EQ(MzLockOrder::held_count(), 0);
        } else {
            EXPECT_DEATH(take_both(true), expected);
        }
        if (std::string(p.first) != "Job") {
            EXPECT_DEATH(take_both(false), expected);
        }
    }
    // The control does not let a record go before an index.
    Semaphore step(1, 0, 0), path(1, 0, 0);
    auto index_under_a_record = [&] {
        Thread::gainControl();
        MZ_WRITE_HOLD(rec, step, "Step");
        MZ_READ_HOLD(tree, path, "global_steppath");
    };
    EXPECT_DEATH(index_under_a_record(), "taking \"global_steppath\"");
}

TEST_F(LockOrderTest, UnlistedLocksAndReportModeDoNotStopTheThread) {
    Semaphore machine(1, 0, 0), other(1, 0, 0), path(1, 0, 0);
    {
        MZ_WRITE_HOLD(rec, machine, "cm_machine");
        MZ_WRITE_HOLD(unlisted, other, "fixture");
        EXPECT_EQ(MzLockOrder::held_count(), 1);
    }
    MzLockOrder::set_mode(MzLockOrderMode::REPORT);
    testing::internal::CaptureStderr();
    {
        MZ_WRITE_HOLD(rec, machine, "cm_machine");
        MZ_WRITE_HOLD(tree, path, "jobpath");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("LOCK ORDER: out of order: taking \"jobpath\""), std::string::npos) << err;
    EXPECT_EQ(MzLockOrder::held_count(), 0);
    MzLockOrder::set_mode(MzLockOrderMode::OFF);
    {
        MZ_WRITE_HOLD(rec, machine, "cm_machine");
        MZ_WRITE_HOLD(tree, path, "jobpath");
        EXPECT_EQ(MzLockOrder::held_count(), 0);
    }
}

// In report mode with a report file the line goes to the file only (a
// daemon test reads the daemon's standard error as its own output); the
// line that ends the process goes to both.
// Turning the check off empties only the list of the thread that does it:
// a lock another thread took under the check and gives up while it is off
// is forgotten all the same, so that taking it again once the check is
// back on is no second hold.
TEST_F(LockOrderTest, ALockGivenUpWhileTheCheckIsOffIsForgotten) {
    Semaphore machine(1, 0, 0);
    std::promise<void> taken, off, released, on;
    int held_after_release = -1;
    std::thread holder([&] {
        MZ_WRITE_LOCK(machine, "cm_machine");
        taken.set_value();
        off.get_future().wait();
        MZ_UNLOCK(machine, "cm_machine");
        held_after_release = MzLockOrder::held_count();
        released.set_value();
        on.get_future().wait();
        // A stale entry would end the process here ("taken again").
        MZ_WRITE_LOCK(machine, "cm_machine");
        MZ_UNLOCK(machine, "cm_machine");
    });
    taken.get_future().wait();
    MzLockOrder::set_mode(MzLockOrderMode::OFF);
    off.set_value();
    released.get_future().wait();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    on.set_value();
    holder.join();
    EXPECT_EQ(held_after_release, 0);
    // And the check, on again, looks at locks as before.
    Semaphore path(1, 0, 0);
    MZ_WRITE_LOCK(path, "jobpath");
    MZ_WRITE_LOCK(machine, "cm_machine");
    EXPECT_EQ(MzLockOrder::held_count(), 2);
    MZ_UNLOCK(machine, "cm_machine");
    MZ_UNLOCK(path, "jobpath");
    EXPECT_EQ(MzLockOrder::held_count(), 0);
}

TEST_F(LockOrderTest, AReportFileTakesTheReportsThatLetTheProcessGoOn) {
    char dir[] = "/tmp/lockorder.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/order.log";
    setenv("MIROZ_LOCK_ORDER_LOG", log.c_str(), 1);
    auto read_log = [&] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    Semaphore machine(1, 0, 0), path(1, 0, 0);
    MzLockOrder::set_mode(MzLockOrderMode::REPORT);
    testing::internal::CaptureStderr();
    {
        MZ_WRITE_HOLD(rec, machine, "cm_machine");
        MZ_WRITE_HOLD(tree, path, "jobpath");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string reported = read_log();
    EXPECT_NE(reported.find("LOCK ORDER: out of order: taking \"jobpath\""), std::string::npos)
        << reported;

    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    Semaphore classes(1, 0, 0);
    auto wrong = [&] {
        MZ_WRITE_HOLD(rec, machine, "cm_machine");
        MZ_WRITE_HOLD(tree, classes, "classpath");
    };
    // Forked without a new program: the child writes to this test's file.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(wrong(), "LOCK ORDER: out of order: taking \"classpath\"");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_NE(read_log().find("taking \"classpath\""), std::string::npos) << read_log();

    // A report file that cannot be written leaves the line on standard error.
    setenv("MIROZ_LOCK_ORDER_LOG", (std::string(dir) + "/missing/order.log").c_str(), 1);
    MzLockOrder::set_mode(MzLockOrderMode::REPORT);
    testing::internal::CaptureStderr();
    {
        MZ_WRITE_HOLD(rec, machine, "cm_machine");
        MZ_WRITE_HOLD(tree, path, "jobpath");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("LOCK ORDER: out of order"), std::string::npos) << err;
    unsetenv("MIROZ_LOCK_ORDER_LOG");
    unlink(log.c_str());
    rmdir(dir);
}

}  // namespace
