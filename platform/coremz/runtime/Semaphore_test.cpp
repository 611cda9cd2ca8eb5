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

// A lock that is only looked at reads as it would fresh and makes no
// internals (each is a mutex and a condition: a daemon looks at the locks
// of many objects it never locks); the first hold makes them.
class PeekableSemaphore : public Semaphore {
  public:
    explicit PeekableSemaphore(int initial) : Semaphore(initial, 0, 0) {}
    bool madeInternals() const { return _internal.load() != nullptr; }
};

TEST(SemaphoreLock, ALockOnlyLookedAtReadsFreshAndMakesNoInternals) {
    struct Case {
        int initial;
        const char *state;
        bool held;
    };
    for (const Case &c : {Case{1, "Unlocked", false}, Case{0, "Locked Exclusive", true}}) {
        SCOPED_TRACE(c.initial);
        PeekableSemaphore lock(c.initial);
        EXPECT_STREQ(lock.state(), c.state);
        EXPECT_EQ(lock.value(), c.initial);
        EXPECT_EQ(lock.reader_count(), 0);
        EXPECT_EQ(lock.held(), c.held);
        EXPECT_FALSE(lock.promotable_held_by_caller());
        EXPECT_FALSE(lock.madeInternals());

        // The same answers once made, and from then on the made state.
        Semaphore made(c.initial, 0, 0);
        ASSERT_NE(made.internal(), nullptr);
        EXPECT_STREQ(made.state(), c.state);
        EXPECT_EQ(made.value(), c.initial);
        EXPECT_EQ(made.held(), c.held);
    }
    PeekableSemaphore lock(1);
    lock.pr_promote();
    EXPECT_TRUE(lock.madeInternals());
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(lock.promotable_held_by_caller());
    EXPECT_STREQ(lock.state(), "Shared Lock");
    lock.v();
    EXPECT_FALSE(lock.held());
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
class CountingInternal : public SemInternal {
  public:
    CountingInternal() : SemInternal(1, 0) {}
    const char *state() const override {
        ++asked;
        return SemInternal::state();
    }
    mutable std::atomic<int> asked{0};
};

class CountingSemaphore : public Semaphore {
  public:
    CountingSemaphore() : Semaphore(1, 0, 0) {
        delete _internal;
        _internal = counting = new CountingInternal;
    }
    CountingInternal *counting;
};

TEST(SemaphoreTrace, WithLockingOffNothingIsBuiltOrWritten) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    CountingSemaphore lock;
    lock_as_caller(lock);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(lock.counting->asked.load(), 0);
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

// The internals of a wait whose releasing thread stops, once the hold is
// given up, until the test has ended the lock and written over it: as a
// waiter may do as soon as its p() returns.
class PausingInternal : public SemInternal {
  public:
    PausingInternal() : SemInternal(0, 0) {}
    int v() override {
        int rc = SemInternal::v();
        std::unique_lock<std::mutex> l(m);
        released = true;
        cv.notify_all();
        cv.wait(l, [this] { return gone; });
        return rc;
    }
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    bool gone = false;
};

class PausingSemaphore : public Semaphore {
  public:
    explicit PausingSemaphore(PausingInternal *in) : Semaphore(0, 0, 0) { _internal = in; }
    ~PausingSemaphore() override { _internal = nullptr; }  // the test's
};

TEST(SemaphoreLock, NothingOfTheLockIsReadOnceItsReleaseMayLetItGo) {
    PausingInternal in;
    alignas(PausingSemaphore) unsigned char room[sizeof(PausingSemaphore)];
    auto *s = new (room) PausingSemaphore(&in);
    std::thread releaser([s] { s->v(); });
    {
        std::unique_lock<std::mutex> l(in.m);
        in.cv.wait(l, [&] { return in.released; });
    }
    s->~PausingSemaphore();
    memset(room, 0xa5, sizeof room);
    {
        std::lock_guard<std::mutex> l(in.m);
        in.gone = true;
        in.cv.notify_all();
    }
    releaser.join();
    EXPECT_EQ(1, in.value());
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
