#include "testing/Eventually.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/Thread.h"

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls cond for at most 5 s.
using testing_util::eventually;

// Records the order in which threads got somewhere.
struct Log {
    std::mutex m;
    std::vector<std::string> v;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> l(m);
        v.push_back(s);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> l(m);
        return v;
    }
};

TEST(SemaphoreLock, WritersExcludeEachOtherAndReaders) {
    Semaphore lock(1, 0, 0);
    std::atomic<int> writers{0}, readers{0}, bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                if ((i + n) % 3 == 0) {
                    lock.p();
                    if (++writers != 1 || readers != 0) ++bad;
                    std::this_thread::yield();
                    --writers;
                    lock.v();
                } else {
                    lock.pr();
                    ++readers;
                    if (writers != 0) ++bad;
                    std::this_thread::yield();
                    --readers;
                    lock.v();
                }
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_STREQ(lock.state(), "Unlocked");
    EXPECT_EQ(lock.value(), 1);
    EXPECT_EQ(lock.reader_count(), 0);
}

TEST(SemaphoreLock, ReadersShareTheLock) {
    Semaphore lock(1, 0, 0);
    std::atomic<int> inside{0};
    std::atomic<bool> all_in{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            lock.pr();
            ++inside;
            // Every reader stays until all four are in at once.
            eventually([&] { return inside.load() == 4 || all_in.load(); });
            all_in = true;
            lock.v();
        });
    for (auto &t : ts) t.join();
    EXPECT_TRUE(all_in.load());
    EXPECT_EQ(inside.load(), 4);
}

TEST(SemaphoreLock, StateTextAndCounts) {
    Semaphore lock(1, 0, 0);
    EXPECT_STREQ(lock.state(), "Unlocked");
    lock.pr();
    lock.pr();
    EXPECT_STREQ(lock.state(), "Shared Lock");
    EXPECT_EQ(lock.reader_count(), 2);
    EXPECT_EQ(lock.value(), 1);
    lock.v();
    lock.v();
    lock.p();
    EXPECT_STREQ(lock.state(), "Locked Exclusive");
    EXPECT_EQ(lock.value(), 0);
    EXPECT_EQ(lock.reader_count(), 0);
    lock.post_ready();  // releases like v()
    EXPECT_STREQ(lock.state(), "Unlocked");
}

// A lock that is only looked at, or taken while no other thread is in the
// way, reads as it should and makes no internals (each is a mutex and a
// condition: a daemon carries many locks, most never waited for); the
// first thread that has to wait makes them.
bool made_internals(const Semaphore &lock) { return lock.internal() != nullptr; }

TEST(SemaphoreLock, ALockOnlyLookedAtReadsFreshAndMakesNoInternals) {
    struct Case {
        int initial;
        const char *state;
        bool held;
    };
    for (const Case &c : {Case{1, "Unlocked", false}, Case{0, "Locked Exclusive", true}}) {
        SCOPED_TRACE(c.initial);
        Semaphore lock(c.initial, 0, 0);
        EXPECT_STREQ(lock.state(), c.state);
        EXPECT_EQ(lock.value(), c.initial);
        EXPECT_EQ(lock.reader_count(), 0);
        EXPECT_EQ(lock.held(), c.held);
        EXPECT_FALSE(lock.promotable_held_by_caller());
        EXPECT_FALSE(made_internals(lock));
    }
}

// Every hold taken and given up with no other thread in the way, each step
// with the state it leaves: the lock stays one word.
TEST(SemaphoreLock, HoldsTakenWithNobodyInTheWayMakeNoInternals) {
    struct Step {
        const char *what;
        std::function<int(Semaphore &)> act;
        int rc;
        const char *state;
        int value, readers;
    };
    const std::vector<Step> steps = {
        {"p", [](Semaphore &l) { return l.p(); }, 0, "Locked Exclusive", 0, 0},
        {"try_p while held", [](Semaphore &l) { return int(l.try_p()); }, 0, "Locked Exclusive", 0,
         0},
        {"try_pr while held", [](Semaphore &l) { return int(l.try_pr()); }, 0, "Locked Exclusive",
         0, 0},
        {"demote", [](Semaphore &l) { return l.demote(); }, 0, "Shared Lock", 1, 1},
        {"demote again", [](Semaphore &l) { return l.demote(); }, -1, "Shared Lock", 1, 1},
        {"pr beside", [](Semaphore &l) { return l.pr(); }, 0, "Shared Lock", 1, 2},
        {"try_p while read", [](Semaphore &l) { return int(l.try_p()); }, 0, "Shared Lock", 1, 2},
        {"v", [](Semaphore &l) { return l.v(); }, 0, "Shared Lock", 1, 1},
        {"v", [](Semaphore &l) { return l.v(); }, 0, "Unlocked", 1, 0},
        {"try_pr", [](Semaphore &l) { return int(l.try_pr()); }, 1, "Shared Lock", 1, 1},
        {"pr_promote beside", [](Semaphore &l) { return l.pr_promote(); }, 0, "Shared Lock", 1, 2},
        {"v of the plain hold",
         [](Semaphore &l) {
             std::thread t([&] { l.v(); });  // any thread may release
             t.join();
             return 0;
         },
         0, "Shared Lock", 1, 1},
        {"promote", [](Semaphore &l) { return l.promote(); }, 1, "Locked Exclusive", 0, 0},
        {"v", [](Semaphore &l) { return l.v(); }, 0, "Unlocked", 1, 0},
        {"try_p", [](Semaphore &l) { return int(l.try_p()); }, 1, "Locked Exclusive", 0, 0},
        {"v", [](Semaphore &l) { return l.v(); }, 0, "Unlocked", 1, 0},
        {"await_free",
         [](Semaphore &l) {
             l.await_free(true);
             l.await_free(false);
             return 0;
         },
         0, "Unlocked", 1, 0},
        {"pr then a plain promote",
         [](Semaphore &l) {
             l.pr();
             return l.promote();
         },
         0, "Locked Exclusive", 0, 0},
        {"v", [](Semaphore &l) { return l.v(); }, 0, "Unlocked", 1, 0},
    };
    Semaphore lock(1, 0, 0);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.act(lock), s.rc);
        EXPECT_STREQ(lock.state(), s.state);
        EXPECT_EQ(lock.value(), s.value);
        EXPECT_EQ(lock.reader_count(), s.readers);
        EXPECT_FALSE(made_internals(lock));
    }
    // A wait posted before it is waited for.
    Semaphore done(0, 0, 0);
    done.v();
    done.p();
    EXPECT_EQ(done.value(), 0);
    EXPECT_FALSE(made_internals(done));
}

// A waiter makes the internals; once the waiters are gone the lock answers
// from its word as before, and waits again through the same internals.
TEST(SemaphoreLock, AWaiterMakesTheInternalsWhichTheLockKeeps) {
    Semaphore lock(1, 0, 0);
    lock.p();
    std::atomic<bool> in{false};
    std::thread waiter([&] {
        lock.pr();
        in = true;
        lock.v();
    });
    ASSERT_TRUE(eventually([&] { return made_internals(lock); }));
    SemInternal *made = lock.internal();
    EXPECT_FALSE(in.load());
    lock.v();
    waiter.join();
    EXPECT_TRUE(in.load());
    EXPECT_STREQ(lock.state(), "Unlocked");
    EXPECT_FALSE(lock.held());
    lock.pr_promote();
    EXPECT_TRUE(lock.promotable_held_by_caller());
    std::thread writer([&] {
        lock.p();
        lock.v();
    });
    // Another thread reads beside the promotable hold until the writer
    // waits, which keeps new readers out.
    ASSERT_TRUE(eventually([&] {
        bool got = false;
        std::thread reader([&] {
            got = lock.try_pr();
            if (got) lock.v();
        });
        reader.join();
        return !got;
    }));
    EXPECT_EQ(lock.promote(), 1);
    EXPECT_STREQ(lock.state(), "Locked Exclusive");
    lock.v();
    writer.join();
    EXPECT_EQ(lock.internal(), made);
    EXPECT_STREQ(lock.state(), "Unlocked");
}

TEST(SemaphoreLock, WaitingWriterGoesBeforeLaterReaders) {
    Semaphore lock(1, 0, 0);
    Log log;
    std::atomic<bool> writer_started{false}, reader_started{false};
    lock.pr();
    std::thread writer([&] {
        writer_started = true;
        lock.p();
        log.add("writer");
        lock.v();
    });
    ASSERT_TRUE(eventually([&] { return writer_started.load(); }));
    std::this_thread::sleep_for(200ms);  // let it block in p()
    std::thread reader([&] {
        reader_started = true;
        lock.pr();
        log.add("reader");
        lock.v();
    });
    ASSERT_TRUE(eventually([&] { return reader_started.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(log.get().empty()) << "the new reader must wait behind the waiting writer";
    lock.v();
    writer.join();
    reader.join();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"writer", "reader"}));
}

TEST(SemaphorePromote, PromotableHoldUpgradesAtomicallyAheadOfWaiters) {
    Semaphore lock(1, 0, 0);
    Log log;
    std::atomic<int> promote_rc{-5};
    std::atomic<bool> promoter_waiting{false}, writer_started{false};
    lock.pr();  // a plain reader the promotion has to wait for

    std::thread promoter([&] {
        lock.pr_promote();
        promoter_waiting = true;
        promote_rc = lock.promote();
        log.add("promoted");
        EXPECT_STREQ(lock.state(), "Locked Exclusive");
        lock.v();
    });
    ASSERT_TRUE(eventually([&] { return promoter_waiting.load(); }));
    std::thread writer([&] {
        writer_started = true;
        lock.p();
        log.add("writer");
        lock.v();
    });
    ASSERT_TRUE(eventually([&] { return writer_started.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(log.get().empty()) << "promotion must wait for the plain reader";
    lock.v();
    promoter.join();
    writer.join();
    EXPECT_EQ(promote_rc.load(), 1);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"promoted", "writer"}));
}

TEST(SemaphorePromote, OnlyOnePromotableHoldAtATime) {
    Semaphore lock(1, 0, 0);
    std::atomic<bool> second_in{false};
    lock.pr_promote();
    std::thread other([&] {
        lock.pr_promote();
        second_in = true;
        lock.v();
    });
    std::thread plain([&] {  // plain readers still share with it
        lock.pr();
        lock.v();
    });
    plain.join();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second_in.load());
    lock.v();
    other.join();
    EXPECT_TRUE(second_in.load());
    EXPECT_STREQ(lock.state(), "Unlocked");
}

TEST(SemaphorePromote, TwoPlainReadersPromotingDoNotDeadlock) {
    Semaphore lock(1, 0, 0);
    std::atomic<int> writers{0}, bad{0}, zeros{0};
    auto body = [&] {
        lock.pr();
        std::this_thread::sleep_for(20ms);
        if (lock.promote() == 0) ++zeros;
        if (++writers != 1) ++bad;
        --writers;
        lock.v();
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(zeros.load(), 2);
    EXPECT_STREQ(lock.state(), "Unlocked");
}

TEST(SemaphorePromote, DemoteKeepsWritersOutButLetsReadersIn) {
    Semaphore lock(1, 0, 0);
    EXPECT_EQ(lock.demote(), -1) << "nothing to demote";
    lock.p();
    std::atomic<bool> writer_in{false}, reader_in{false};
    std::thread writer([&] {
        lock.p();
        writer_in = true;
        lock.v();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lock.demote(), 0);
    EXPECT_STREQ(lock.state(), "Shared Lock");
    EXPECT_EQ(lock.reader_count(), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(writer_in.load());
    lock.v();
    writer.join();
    EXPECT_TRUE(writer_in.load());
    // Without a waiting writer a reader joins the demoted hold.
    lock.p();
    lock.demote();
    std::thread reader([&] {
        lock.pr();
        reader_in = true;
        lock.v();
    });
    reader.join();
    EXPECT_TRUE(reader_in.load());
    lock.v();
    EXPECT_STREQ(lock.state(), "Unlocked");
}

// Only the promotable hold knows its owner: the thread that took it, until
// it is promoted or given up.
TEST(SemaphorePromote, OnlyThePromotableHoldersThreadIsToldItHoldsIt) {
    Semaphore lock(1, 0, 0);
    auto elsewhere = [&] {
        bool seen = true;
        std::thread t([&] { seen = lock.promotable_held_by_caller(); });
        t.join();
        return seen;
    };
    EXPECT_FALSE(lock.promotable_held_by_caller());
    lock.pr();
    EXPECT_FALSE(lock.promotable_held_by_caller());
    lock.v();
    lock.pr_promote();
    EXPECT_TRUE(lock.promotable_held_by_caller());
    EXPECT_FALSE(elsewhere());
    lock.promote();
    EXPECT_FALSE(lock.promotable_held_by_caller());
    lock.demote();
    EXPECT_FALSE(lock.promotable_held_by_caller());
    lock.v();
    lock.pr_promote();
    lock.v();
    EXPECT_FALSE(lock.promotable_held_by_caller());
}

// Any thread may release: a promotable hold given up by another thread
// than its owner ends as a hold, so the next promotable hold gets in.
TEST(SemaphorePromote, APromotableHoldReleasedByAnotherThreadLetsTheNextOneIn) {
    Semaphore lock(1, 0, 0);
    std::thread owner([&] { lock.pr_promote(); });
    owner.join();
    std::thread other([&] { lock.v(); });
    other.join();
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lock.promotable_held_by_caller());
    std::atomic<bool> in{false};
    std::thread next([&] {
        lock.pr_promote();
        in = true;
        lock.v();
    });
    if (!eventually([&] { return in.load(); })) {
        // The thread cannot be ended; nothing else can run in this process.
        std::fprintf(stderr, "The next promotable hold waits for one that was given up\n");
        std::_Exit(1);
    }
    next.join();
    EXPECT_FALSE(lock.held());
}

TEST(SemaphoreWait, ZeroSemaphoreWaitsForAnotherThreadsRelease) {
    Semaphore done(0, 0, 0);
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        done.p();
        passed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(passed.load());
    done.v();
    waiter.join();
    EXPECT_TRUE(passed.load());
    EXPECT_EQ(done.value(), 0);
}

TEST(CompareAndSwap, SwapsOnlyFromTheExpectedValue) {
    struct Case {
        int word, expected, desired, rc, after;
    } cases[] = {
        {0, 0, 2, 1, 2},
        {0, 1, 2, 0, 0},
        {2, 2, 0, 1, 0},
        {-1, 0, 5, 0, -1},
    };
    for (const Case &c : cases) {
        int w = c.word;
        EXPECT_EQ(compare_and_swap(&w, c.expected, c.desired), c.rc) << c.word << " " << c.expected;
        EXPECT_EQ(w, c.after);
    }
}

template <class Word>
void expect_one_winner() {
    Word word{0};
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { wins += compare_and_swap(&word, 0, 2); });
    for (auto &t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(int(word), 2);
    EXPECT_EQ(compare_and_swap(&word, 0, 5), 0) << "only from the expected value";
    EXPECT_EQ(int(word), 2);
}

TEST(CompareAndSwap, ExactlyOneOfManyThreadsWins) {
    expect_one_winner<int>();
    // The form for a word that is read plainly elsewhere (a listener's state).
    expect_one_winner<std::atomic<int>>();
}

void lock_as_caller(Semaphore &lock) {
    MZ_WRITE_LOCK(lock, "MachineSync");
    MZ_UNLOCK(lock, "MachineSync");
    MZ_READ_LOCK(&lock, "MachineSync");
    MZ_UNLOCK(&lock, "MachineSync");
}

TEST(SemaphoreTrace, WritesTheBeforeAndAfterLinesWithTheCallersSignature) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    Semaphore lock(1, 0, 0);
    lock_as_caller(lock);
    const std::string sig = "void {anonymous}::lock_as_caller(Semaphore&)";
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "LOCK: (" + sig +
                ") Attempting to lock MachineSync for write.  Current state is Unlocked, 0 shared "
                "locks\n",
            sig + " : Got MachineSync write lock.  state = Locked Exclusive, 0 shared locks\n",
            "LOCK: (" + sig +
                ") Releasing lock on MachineSync.  state = Locked Exclusive, 0 shared locks\n",
            "LOCK: (" + sig +
                ") Attempting to lock MachineSync for read.  Current state is Unlocked, 0 shared "
                "locks\n",
            sig + " : Got MachineSync read lock.  state = Shared Lock, 1 shared locks\n",
            "LOCK: (" + sig +
                ") Releasing lock on MachineSync.  state = Shared Lock, 1 shared locks\n",
        }));
    EXPECT_STREQ(lock.state(), "Unlocked");
}

// Counts how often the state text is asked for.
class CountingSemaphore : public Semaphore {
  public:
    CountingSemaphore() : Semaphore(1, 0, 0) {}
    const char *state() const override {
        ++asked;
        return Semaphore::state();
    }
    mutable std::atomic<int> asked{0};
};

TEST(SemaphoreTrace, WithLockingOffNothingIsBuiltOrWritten) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    CountingSemaphore lock;
    lock_as_caller(lock);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(lock.asked.load(), 0);
}

}  // namespace

TEST(SemaphoreStripes, AnObjectAlwaysGetsItsOwnStripeAndObjectsSpreadOverTheSet) {
    // Made once and kept, as its users keep theirs.
    static const SemaphoreStripes &stripes = *new SemaphoreStripes;
    std::vector<long> objects(2000);
    std::set<const Semaphore *> used;
    for (const long &o : objects) {
        EXPECT_EQ(&stripes.of(&o), &stripes.of(&o));
        used.insert(&stripes.of(&o));
    }
    // Neighbouring objects of a few bytes each reach most of the 64 locks.
    EXPECT_GT(used.size(), 48u);
    Semaphore &l = stripes.of(&objects[0]);
    l.p();
    EXPECT_EQ(0, l.value());
    l.v();
}

// Work handed to the lock's next release runs once, on the releasing
// thread, with the lock already free; only one waits at a time.
TEST(SemaphoreLock, WorkAfterReleaseRunsOnceWithTheLockFree) {
    struct Note : SemaphoreReleaseAction {
        Semaphore *lock = nullptr;
        int runs = 0;
        bool was_free = false;
        std::thread::id on;
        void released() override {
            runs++;
            was_free = !lock->held();
            on = std::this_thread::get_id();
        }
    };
    Semaphore s(1, 0, 0);
    Note first, second;
    first.lock = second.lock = &s;
    EXPECT_FALSE(s.held());
    s.pr();
    EXPECT_TRUE(s.held());
    ASSERT_TRUE(s.run_after_release(&first));
    EXPECT_FALSE(s.run_after_release(&second));
    std::thread other([&] { s.v(); });
    other.join();
    EXPECT_EQ(first.runs, 1);
    EXPECT_TRUE(first.was_free);
    EXPECT_NE(first.on, std::this_thread::get_id());
    s.p();
    EXPECT_TRUE(s.held());
    s.v();
    EXPECT_EQ(first.runs, 1);
    EXPECT_EQ(second.runs, 0);
    // A free lock takes no work: no release would come for it.
    EXPECT_FALSE(s.run_after_release(&second));
    s.p();
    s.v();
    EXPECT_EQ(second.runs, 0);
}

// Work left while another thread holds the lock races with that thread's
// release: it is either run by that release or refused (and the one who
// left it runs it), never kept for a release that already went by.
TEST(SemaphoreLock, WorkLeftBesideAReleaseIsRunOrRefusedNeverLost) {
    struct Count : SemaphoreReleaseAction {
        std::atomic<int> runs{0};
        void released() override { runs++; }
    };
    Semaphore s(1, 0, 0);
    for (int round = 0; round < 400; round++) {
        Count work;
        s.pr();
        std::atomic<bool> go{false};
        std::atomic<int> spin{0};
        // The release lands before, beside or after the work is left.
        std::thread holder([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < (round % 40) * 50; i++) spin++;
            s.v();
        });
        go = true;
        if (round % 2 == 0)
            while (s.held()) {
            }
        bool kept = s.run_after_release(&work);
        holder.join();
        ASSERT_EQ(kept ? 1 : 0, work.runs.load()) << "round " << round;
        ASSERT_FALSE(s.held());
    }
}

// Readers that keep the lock shared without a pause, and writers among
// them: a waiting writer keeps new readers out, so every writer gets in
// while the readers go on (the readers stop only once the writers are
// done), and no two holds that exclude each other are ever inside at once.
TEST(SemaphoreLock, WritersGetInAmongReadersThatNeverPause) {
    Semaphore lock(1, 0, 0);
    std::atomic<int> writers{0}, readers{0}, bad{0}, writes{0};
    std::atomic<bool> writers_done{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i)
        ts.emplace_back([&, i] {
            for (int n = 0; !writers_done.load(); ++n) {
                const bool promotable = (i + n) % 7 == 0;
                promotable ? lock.pr_promote() : lock.pr();
                ++readers;
                if (writers.load() != 0) ++bad;
                --readers;
                if (promotable && n % 2 == 0) {
                    lock.promote();
                    if (++writers != 1 || readers.load() != 0) ++bad;
                    --writers;
                }
                lock.v();
            }
        });
    std::vector<std::thread> ws;
    for (int i = 0; i < 2; ++i)
        ws.emplace_back([&] {
            for (int n = 0; n < 300; ++n) {
                lock.p();
                if (++writers != 1 || readers.load() != 0) ++bad;
                ++writes;
                --writers;
                lock.v();
            }
        });
    for (auto &t : ws) t.join();
    writers_done = true;
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(writes.load(), 600);
    EXPECT_STREQ(lock.state(), "Unlocked");
    EXPECT_EQ(lock.value(), 1);
    EXPECT_FALSE(lock.held());
}

// Work left while threads wait for the lock is taken by the release that
// hands it to them, once; and work left by many threads beside a crowd of
// holders and their releases is run exactly as often as it was kept.
TEST(SemaphoreLock, WorkLeftWhileOthersWaitRunsOnceWithItsRelease) {
    struct Count : SemaphoreReleaseAction {
        std::atomic<int> runs{0};
        void released() override { runs++; }
    };
    Semaphore lock(1, 0, 0);
    Count first;
    lock.p();
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&, i] {
            i % 2 ? lock.pr() : lock.p();
            ++through;
            lock.v();
        });
    ASSERT_TRUE(eventually([&] { return made_internals(lock); }));
    ASSERT_TRUE(lock.run_after_release(&first));
    lock.v();
    for (auto &t : waiters) t.join();
    EXPECT_EQ(through.load(), 4);
    EXPECT_EQ(first.runs.load(), 1);
    EXPECT_FALSE(lock.held());

    Count many;
    std::atomic<int> kept{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 4; ++i)
        holders.emplace_back([&, i] {
            for (int n = 0; n < 2000; ++n) {
                (i + n) % 3 ? lock.pr() : lock.p();
                if (lock.run_after_release(&many)) ++kept;
                lock.v();
            }
        });
    std::thread leaver([&] {
        while (!stop.load())
            if (lock.run_after_release(&many)) ++kept;
    });
    for (auto &t : holders) t.join();
    stop = true;
    leaver.join();
    // Kept only while held, so some release has taken each.
    EXPECT_GT(kept.load(), 0);
    EXPECT_EQ(many.runs.load(), kept.load());
    EXPECT_FALSE(lock.held());
}

// A waiter that arrives while the holder gives the lock up, and ends the
// lock as soon as it has it (as the waiter of a (0,0,0) wait may): the
// release touches nothing of the lock once the waiter can have it, whether
// it finds the waiter already waiting or not (the address sanitizer reports
// any later touch). Rounds vary where the release lands against the wait.
TEST(SemaphoreLock, AWaiterArrivingBesideTheReleaseMayEndTheLockAtOnce) {
    struct Case {
        const char *what;
        int initial;
        bool holder_writes, waiter_writes;
    };
    for (const Case &c :
         {Case{"a (0,0,0) wait", 0, false, true}, Case{"write then write", 1, true, true},
          Case{"write then read", 1, true, false}, Case{"read then write", 1, false, true}}) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 300; round++) {
            auto *lock = new Semaphore(c.initial, 0, 0);
            if (c.initial > 0) c.holder_writes ? lock->p() : lock->pr();
            std::atomic<bool> go{false};
            std::atomic<int> spin{0};
            std::thread waiter([&, lock] {
                go = true;
                c.waiter_writes ? lock->p() : lock->pr();
                EXPECT_TRUE(lock->held());
                delete lock;
            });
            while (!go.load()) {
            }
            for (int i = 0; i < (round % 30) * 40; i++) spin++;
            lock->v();
            waiter.join();
        }
    }
}

// The work may drop the last hold on the lock's owner, lock and all.
TEST(SemaphoreLock, WorkAfterReleaseMayEndTheLock) {
    struct Ender : SemaphoreReleaseAction {
        Semaphore *lock = nullptr;
        void released() override {
            delete lock;
            lock = nullptr;
        }
    };
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        Ender e;
        e.lock = new Semaphore(1, 0, 0);
        Semaphore *l = e.lock;
        write ? l->p() : l->pr();
        ASSERT_TRUE(l->run_after_release(&e));
        std::thread other([l] { l->v(); });
        other.join();
        EXPECT_EQ(nullptr, e.lock);
    }
}

namespace {

// A holder that gave the control up for a wait of its own (the negotiator's
// cycle across a scale-across exchange) takes it back while a thread that
// has the control wants the lock: with the lock set to yield, the waiting
// thread gives the control up; both end, the waiter with the lock and the
// control. A plain lock would leave the two waiting for each other (the
// test then ends the process with its message), so this shows the hang a
// lock that does not yield has. Each mode of the take is a case.
TEST(SemaphoreControlYield, AHolderTakingTheControlBackIsNotKeptWaitingByAThreadThatWantsTheLock) {
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        Semaphore lock(1, 0, 0);
        lock.set_control_yield(true);
        std::mutex m;
        std::condition_variable cv;
        bool waiter_has_control = false, done = false, waiter_had_both = false;
        std::thread holder([&] {
            Thread::gainControl();
            lock.p();
            Thread::loseControl();  // the holder's own wait
            std::thread waiter([&] {
                Thread::gainControl();
                {
                    std::lock_guard<std::mutex> l(m);
                    waiter_has_control = true;
                    cv.notify_all();
                }
                write ? lock.p() : lock.pr();
                waiter_had_both = Thread::hasControl() == 1 && lock.held();
                lock.v();
                Thread::loseControl();
            });
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return waiter_has_control; });
            }
            Thread::gainControl();  // the wait is over
            lock.v();
            Thread::loseControl();
            waiter.join();
            std::lock_guard<std::mutex> l(m);
            done = true;
            cv.notify_all();
        });
        bool ended;
        {
            std::unique_lock<std::mutex> l(m);
            ended = cv.wait_for(l, std::chrono::seconds(60), [&] { return done; });
        }
        if (!ended) {
            // The threads cannot be ended; nothing else can run in this process.
            std::fprintf(stderr,
                         "The lock's holder and a thread with the control wait for each other\n");
            std::_Exit(1);
        }
        holder.join();
        EXPECT_TRUE(waiter_had_both);
        EXPECT_FALSE(lock.held());
    }
}

}  // namespace
