/*
 * Checks that the scoped forms of a Semaphore hold leave the lock as the manual calls would, both
 * in its state and in its trace text. The tests typically put the hold in an inner block or a
 * helper function and read the lock from outside afterwards, so that what they measure is the
 * destructor's work. Threads appear only where waiting or order matters, and are steered by
 * atomics and eventually(). For the trace text, a helper does the same locking once by hand and
 * once scoped, and the lines caught by LogCapture are compared.
 */
#include "coremz/runtime/SemaphoreHolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using testing_util::eventually;

// A lock that is free again: no hold left over and none given back twice
// (a second release would leave value 2, and a writer would no longer
// exclude another).
void expect_free(Semaphore &lock, const std::string &why) {
    // All three are read because none is enough alone: a write hold left over shows as value 0,
    // while a read hold left over keeps value 1 and shows only in the state text and the reader
    // count.
    EXPECT_STREQ(lock.state(), "Unlocked") << why;
    EXPECT_EQ(lock.value(), 1) << why;
    EXPECT_EQ(lock.reader_count(), 0) << why;
}

// The ways hold_and_leave can leave the block that owns the hold. END_OF_SCOPE is the one that
// goes round the loop again.
enum Exit { END_OF_SCOPE, EARLY_RETURN, EXCEPTION, BREAK, RELEASED_EARLY };

// Makes the hold inside a loop body so that break and continue are real ways out of its scope.
// With END_OF_SCOPE the body runs twice; in WRITE or PROMOTABLE mode a hold left over from the
// first pass would keep the second constructor waiting.
int hold_and_leave(Semaphore &lock, SemaphoreHolder::Mode mode, Exit exit) {
    for (int i = 0; i < 2; ++i) {
        SemaphoreHolder hold(lock, mode, "TestLock", "hold_and_leave");
        EXPECT_TRUE(hold.held());
        EXPECT_STREQ(lock.state(),
                     mode == SemaphoreHolder::WRITE ? "Locked Exclusive" : "Shared Lock");
        switch (exit) {
            case EARLY_RETURN:
                return 1;
            case EXCEPTION:
                throw std::runtime_error("out");
            case BREAK:
                break;
            case RELEASED_EARLY:
                hold.release();
                EXPECT_FALSE(hold.held());
                hold.release();  // nothing more
                expect_free(lock, "released before the end of the scope");
                // The destructor still runs here, on a hold already given up twice; the caller's
                // expect_free shows whether it released once more.
                return 2;
            case END_OF_SCOPE:
                // Inside a switch, continue acts on the for loop, so this skips the break below
                // and ends the scope by the normal path.
                continue;
        }
        // The break in the BREAK case leaves only the switch; this one leaves the loop and so ends
        // the hold's scope.
        break;
    }
    return 0;
}

TEST(SemaphoreHolder, ReleasesOnEveryWayOut) {
    const SemaphoreHolder::Mode modes[] = {SemaphoreHolder::READ, SemaphoreHolder::WRITE,
                                           SemaphoreHolder::PROMOTABLE};
    const struct {
        Exit exit;
        const char *name;
    } exits[] = {{END_OF_SCOPE, "end of scope"},
                 {EARLY_RETURN, "early return"},
                 {EXCEPTION, "exception"},
                 {BREAK, "break"},
                 {RELEASED_EARLY, "released early"}};
    for (SemaphoreHolder::Mode mode : modes) {
        for (const auto &e : exits) {
            // A fresh lock for each of the 15 pairs (3 modes, 5 exits), so a hold left by one pair
            // cannot disturb the next.
            Semaphore lock(1, 0, 0);
            std::string why = std::string(e.name) + ", mode " + std::to_string(mode);
            if (e.exit == EXCEPTION)
                EXPECT_THROW(hold_and_leave(lock, mode, e.exit), std::runtime_error) << why;
            else
                hold_and_leave(lock, mode, e.exit);
            // Comes before the p() below, which would wait on a hold left over; the failure is
            // reported by then.
            expect_free(lock, why);
            // Still a working lock: a write hold excludes readers.
            lock.p();
            EXPECT_STREQ(lock.state(), "Locked Exclusive") << why;
            lock.v();
        }
    }
}

TEST(SemaphoreHolder, ExcludesWhileHeldAndLetsTheWaiterInAfterTheScope) {
    Semaphore lock(1, 0, 0);
    std::atomic<bool> writer_in{false}, release{false};
    std::thread holder([&] {
        SemaphoreHolder hold(lock, SemaphoreHolder::WRITE, "TestLock", "holder");
        // A failed ASSERT returns only from this lambda, and the hold's destructor then frees the
        // lock, so the second writer can still finish.
        ASSERT_TRUE(eventually([&] { return release.load(); }));
    });
    // Value 0 means the holder is inside, so the writer started next is certain to be the second
    // one.
    ASSERT_TRUE(eventually([&] { return lock.value() == 0; }));
    std::thread writer([&] {
        SemaphoreHolder hold(lock, SemaphoreHolder::WRITE, "TestLock", "writer");
        writer_in = true;
    });
    // Gives the writer time to reach the lock. If it is slow to start, writer_in is still false,
    // so a loaded machine cannot make the check fail.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(writer_in.load()) << "the second writer must wait for the first scope to end";
    release = true;
    holder.join();
    writer.join();
    EXPECT_TRUE(writer_in.load());
    expect_free(lock, "both scopes ended");
}

TEST(SemaphoreHolder, ReacquireTakesTheLockAgainInItsMode) {
    Semaphore lock(1, 0, 0);
    {
        SemaphoreHolder hold(lock, SemaphoreHolder::WRITE, "TestLock", "caller");
        hold.release();
        expect_free(lock, "released");
        hold.reacquire();
        EXPECT_TRUE(hold.held());
        EXPECT_STREQ(lock.state(), "Locked Exclusive");
        // A real second p() would wait for this thread's own hold and never return.
        hold.reacquire();  // held already: nothing
        EXPECT_EQ(lock.value(), 0);
    }
    expect_free(lock, "scope ended after reacquire");
}

TEST(SemaphoreHolder, PromotableHoldPromotesAheadOfAWaitingWriterAndIsReleasedAsAWriteHold) {
    Semaphore lock(1, 0, 0);
    std::vector<std::string> order;
    std::mutex order_m;
    auto note = [&](const char *s) {
        std::lock_guard<std::mutex> l(order_m);
        order.push_back(s);
    };
    std::atomic<bool> writer_started{false};
    // Declared outside the block because it can be joined only after the hold has ended: the
    // writer waits for that hold, so a join inside would never return.
    std::thread writer;
    {
        SemaphoreHolder hold(lock, SemaphoreHolder::PROMOTABLE, "TestLock", "promoter");
        writer = std::thread([&] {
            writer_started = true;
            SemaphoreHolder w(lock, SemaphoreHolder::WRITE, "TestLock", "writer");
            note("writer");
        });
        ASSERT_TRUE(eventually([&] { return writer_started.load(); }));
        std::this_thread::sleep_for(100ms);  // let it wait behind the read hold
        // The result 1 is the point here: with a writer already queued, the read hold still
        // becomes the write lock without that writer getting in between.
        EXPECT_EQ(hold.promote(), 1);
        EXPECT_EQ(hold.mode(), SemaphoreHolder::WRITE);
        EXPECT_STREQ(lock.state(), "Locked Exclusive");
        note("promoted");
        EXPECT_EQ(hold.promote(), -1) << "a write hold cannot be promoted";
        EXPECT_EQ(hold.demote(), 0);
        // The mode is READ now, not the PROMOTABLE the hold began with, and the destructor gives
        // back a shared hold.
        EXPECT_EQ(hold.mode(), SemaphoreHolder::READ);
        EXPECT_STREQ(lock.state(), "Shared Lock");
        EXPECT_EQ(hold.demote(), -1) << "a read hold cannot be demoted";
    }
    writer.join();
    EXPECT_EQ(order, (std::vector<std::string>{"promoted", "writer"}));
    expect_free(lock, "promoted, demoted and released");
}

TEST(SemaphoreHolder, PlainReadHoldPromotesThroughAFreshWriteHold) {
    Semaphore lock(1, 0, 0);
    {
        SemaphoreHolder hold(lock, SemaphoreHolder::READ, "TestLock", "caller");
        // No other thread exists here and the result is still 0: it tells how the lock was
        // changed, not whether another writer really came in.
        EXPECT_EQ(hold.promote(), 0) << "others may have held the lock in between";
        EXPECT_STREQ(lock.state(), "Locked Exclusive");
    }
    expect_free(lock, "promoted plain read hold released");
    SemaphoreHolder hold(lock, SemaphoreHolder::READ, "TestLock", "caller");
    hold.release();
    EXPECT_EQ(hold.promote(), -1) << "a released hold cannot be promoted";
    expect_free(lock, "released hold left alone");
}

// One caller text for both forms, so that their traces can be compared.
void take_as_caller(Semaphore &lock, bool scoped) {
    // Each scoped hold has a block of its own, since the read hold could not be taken while the
    // write hold lived. Both branches take write and then read, so their lines can be compared one
    // by one.
    if (scoped) {
        { MZ_WRITE_HOLD(hold, lock, "MachineSync"); }
        { MZ_READ_HOLD(hold, lock, "MachineSync"); }
    } else {
        MZ_WRITE_LOCK(lock, "MachineSync");
        MZ_UNLOCK(lock, "MachineSync");
        MZ_READ_LOCK(lock, "MachineSync");
        MZ_UNLOCK(lock, "MachineSync");
    }
}

// The same two forms for the configuration lock, whose macros take no name. It is a function of
// its own, so its lines carry a different signature from those of take_as_caller.
void config_as_caller(SemaphoreConfig &cfg, bool scoped) {
    if (scoped) {
        { MZ_CONFIG_WRITE_HOLD(hold, cfg); }
        { MZ_CONFIG_READ_HOLD(hold, cfg); }
    } else {
        MZ_CONFIG_WRITE_LOCK(cfg);
        MZ_CONFIG_UNLOCK(cfg);
        MZ_CONFIG_READ_LOCK(cfg);
        MZ_CONFIG_UNLOCK(cfg);
    }
}

TEST(SemaphoreHolderTrace, WritesTheSameLinesAsTheManualCalls) {
    std::vector<std::string> manual, scoped;
    {
        // Each form gets a new capture and new locks, so both start from the same state and the
        // states quoted in the lines can match.
        LogCapture log(D_ALWAYS | D_LOCKING);
        Semaphore lock(1, 0, 0);
        take_as_caller(lock, false);
        SemaphoreConfig cfg;
        config_as_caller(cfg, false);
        manual = log.lines();
    }
    {
        LogCapture log(D_ALWAYS | D_LOCKING);
        Semaphore lock(1, 0, 0);
        take_as_caller(lock, true);
        SemaphoreConfig cfg;
        config_as_caller(cfg, true);
        scoped = log.lines();
    }
    // Two lines for each take and one for each release: six for each lock.
    ASSERT_EQ(manual.size(), 6u + 6u);
    EXPECT_EQ(scoped, manual);
    // The caller text is the function that holds the lock.
    EXPECT_NE(manual[0].find("take_as_caller(Semaphore&, bool)"), std::string::npos) << manual[0];
    // The first six lines (0 to 5) belong to the named lock, so index 6 is the first line of the
    // configuration lock.
    EXPECT_NE(manual[6].find("config_as_caller(SemaphoreConfig&, bool)"), std::string::npos)
        << manual[6];
}

TEST(SemaphoreHolderTrace, PromotionIsTracedAsTheWriteLockItEndsIn) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    Semaphore lock(1, 0, 0);
    {
        SemaphoreHolder hold(lock, SemaphoreHolder::PROMOTABLE, "StepLock", "f()");
        hold.promote();
    }
    // Two takes but one release, five lines in all. The second attempt line still shows the shared
    // hold, because a promotable hold is not given up before the change.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "LOCK: (f()) Attempting to lock StepLock for read.  Current state is Unlocked, "
                  "0 shared locks\n",
                  "f() : Got StepLock read lock.  state = Shared Lock, 1 shared locks\n",
                  "LOCK: (f()) Attempting to lock StepLock for write.  Current state is Shared "
                  "Lock, 1 shared locks\n",
                  "f() : Got StepLock write lock.  state = Locked Exclusive, 0 shared locks\n",
                  "LOCK: (f()) Releasing lock on StepLock.  state = Locked Exclusive, 0 shared "
                  "locks\n",
              }));
}

// The untraced hold: the lock it guards is held in its mode for the scope,
// free again on every way out, and a null lock is no hold at all.
TEST(PlainHold, HoldsForTheScopeOnlyAndWritesNoTrace) {
    const struct {
        PlainHold::Mode mode;
        bool reader_may_join;
        const char *state;
    } modes[] = {{PlainHold::READ, true, "Shared Lock"},
                 {PlainHold::PROMOTABLE, true, "Shared Lock"},
                 {PlainHold::WRITE, false, "Locked Exclusive"}};
    // One capture spans all the cases, so a single line from any of them fails the check at the
    // end.
    LogCapture log(D_ALWAYS | D_LOCKING);
    for (const auto &m : modes) {
        for (bool thrown : {false, true}) {
            Semaphore lock(1, 0, 0);
            std::string why = std::string(m.state) + (thrown ? ", exception" : ", end of scope");
            try {
                PlainHold hold(lock, m.mode);
                // READ and PROMOTABLE give the same state text; only this tells them apart.
                EXPECT_EQ(lock.promotable_held_by_caller(), m.mode == PlainHold::PROMOTABLE) << why;
                EXPECT_STREQ(lock.state(), m.state) << why;
                EXPECT_FALSE(lock.try_p()) << why;
                // The extra read hold is this thread's own and must go back through v() before the
                // scope ends, or expect_free would count it as a leak.
                const bool joined = lock.try_pr();
                EXPECT_EQ(joined, m.reader_may_join) << why;
                if (joined) lock.v();
                if (thrown) throw std::runtime_error("out");
            } catch (const std::runtime_error &) {
            }
            expect_free(lock, why);
        }
    }
    { PlainHold none(static_cast<Semaphore *>(nullptr), PlainHold::WRITE); }
    EXPECT_TRUE(log.lines().empty());
}

// Given up and taken again in the middle of the scope, the hold gives back
// on its way out exactly what it still holds, however the scope ends.
TEST(PlainHold, ReleaseAndRetakeLeaveNothingHeldOrGivenBackTwice) {
    enum Step { RELEASE, RETAKE, THROW };
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"released, end of scope", {RELEASE}},
        {"released twice", {RELEASE, RELEASE}},
        {"released and retaken", {RELEASE, RETAKE}},
        {"retaken while held", {RETAKE}},
        {"released, then a throw", {RELEASE, THROW}},
        {"released, retaken, then a throw", {RELEASE, RETAKE, THROW}},
    };
    for (PlainHold::Mode mode : {PlainHold::READ, PlainHold::PROMOTABLE, PlainHold::WRITE}) {
        for (const auto &c : cases) {
            Semaphore lock(1, 0, 0);
            std::string why =
                std::string(c.name) + (mode == PlainHold::READ         ? ", read"
                                       : mode == PlainHold::PROMOTABLE ? ", promotable"
                                                                       : ", write");
            try {
                PlainHold hold(lock, mode);
                for (Step s : c.steps) {
                    if (s == THROW) throw std::runtime_error("out");
                    if (s == RELEASE) {
                        // For the steps RELEASE, RELEASE the second call finds the hold not held
                        // and must skip v(), or the value would no longer be 1.
                        hold.release();
                        EXPECT_FALSE(hold.held()) << why;
                        expect_free(lock, why + ": while given up");
                    } else {
                        hold.retake();
                        EXPECT_TRUE(hold.held()) << why;
                        EXPECT_STREQ(lock.state(),
                                     mode != PlainHold::WRITE ? "Shared Lock" : "Locked Exclusive")
                            << why;
                        // Catches a retake while held in READ mode: a second pr() would succeed
                        // and leave the state text unchanged, but the count would be 2.
                        EXPECT_EQ(lock.reader_count(), mode != PlainHold::WRITE ? 1 : 0) << why;
                    }
                }
            } catch (const std::runtime_error &) {
            }
            expect_free(lock, why);
        }
    }
}

// A block run with its caller's hold given up: the lock is free inside it,
// and held again in the caller's mode after it, also when the block throws.
TEST(SemaphoreGiveUp, TheCallersHoldIsBackOnEveryWayOut) {
    // The two classes have separate Mode enums, so each row pairs the mode to take back with the
    // mode the caller holds.
    const struct {
        SemaphoreGiveUp::Mode mode;
        SemaphoreHolder::Mode held;
        const char *state;
    } modes[] = {{SemaphoreGiveUp::READ, SemaphoreHolder::READ, "Shared Lock"},
                 {SemaphoreGiveUp::WRITE, SemaphoreHolder::WRITE, "Locked Exclusive"}};
    for (const auto &m : modes) {
        for (bool thrown : {false, true}) {
            Semaphore lock(1, 0, 0);
            std::string why = std::string(m.state) + (thrown ? ", exception" : ", end of block");
            {
                // This hold is not told that the lock is given up: it counts itself as held
                // throughout and will call for one release. The give-up must therefore take the
                // lock back once, in the same mode.
                SemaphoreHolder caller(lock, m.held, "TestLock", "caller");
                try {
                    // Lives inside the try block, so on a throw its destructor has taken the lock
                    // again before the handler runs, and the checks below see the caller's hold.
                    SemaphoreGiveUp unlocked(lock, m.mode, "TestLock", "caller");
                    expect_free(lock, why + ": inside the block");
                    if (thrown) throw std::runtime_error("out");
                } catch (const std::runtime_error &) {
                }
                EXPECT_STREQ(lock.state(), m.state) << why;
                EXPECT_FALSE(lock.try_p()) << why;
            }
            expect_free(lock, why);
        }
    }
}

// Must be entered with the write lock held. In the scoped form the object ends at the closing
// brace straight away, so it releases and takes again with nothing in between.
void give_up_as_caller(Semaphore &lock, bool scoped) {
    if (scoped) {
        MZ_WRITE_GIVE_UP(unlocked, lock, "interval timer");
    } else {
        MZ_UNLOCK(lock, "interval timer");
        MZ_WRITE_LOCK(lock, "interval timer");
    }
}

TEST(SemaphoreGiveUp, WritesTheSameLinesAsTheManualCalls) {
    std::vector<std::string> lines[2];
    for (bool scoped : {false, true}) {
        LogCapture log(D_ALWAYS | D_LOCKING);
        Semaphore lock(1, 0, 0);
        // Plain p() and v() write no trace lines, which leaves only those of the give-up: one for
        // the release and two for the take, three in all.
        lock.p();
        give_up_as_caller(lock, scoped);
        lock.v();
        // The bool serves as the index: 0 holds the manual lines, 1 the scoped ones.
        lines[scoped] = log.lines();
    }
    ASSERT_EQ(lines[0].size(), 3u);
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_NE(lines[0][0].find("give_up_as_caller(Semaphore&, bool)"), std::string::npos)
        << lines[0][0];
}

}  // namespace
