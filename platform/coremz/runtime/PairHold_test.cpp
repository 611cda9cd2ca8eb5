#include "coremz/runtime/PairHold.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records each call of the pair with its label.
struct Recorded {
    std::vector<std::string> calls;
    bool refuse = false;  // take throws
};

// Calls made on a null object, which the hold must not make.
int null_calls = 0;

struct RecordedPair {
    static void take(Recorded *r, const char *label) {
        if (!r) {
            null_calls++;
            return;
        }
        if (r->refuse) throw std::runtime_error("refused");
        r->calls.push_back(std::string("take ") + label);
    }
    static void give(Recorded *r, const char *label) {
        if (!r) {
            null_calls++;
            return;
        }
        r->calls.push_back(std::string("give ") + label);
    }
};

using RecordedHold = PairHold<Recorded, RecordedPair>;

enum Exit { END_OF_SCOPE, EARLY_RETURN, EXCEPTION, RELEASED_EARLY };

// Holds r and leaves the scope by exit; the calls made before the scope
// ended are noted in seen_inside.
int hold_and_leave(Recorded *r, Exit exit, std::vector<std::string> &seen_inside) {
    RecordedHold hold(r, "holder");
    if (r) seen_inside = r->calls;
    if (exit == EARLY_RETURN) return 1;
    if (exit == EXCEPTION) throw std::runtime_error("out");
    if (exit == RELEASED_EARLY) {
        hold.release();
        if (r) seen_inside = r->calls;
        hold.release();  // nothing more
        return 2;
    }
    return 0;
}

TEST(PairHold, GivesBackOnceOnEveryWayOut) {
    for (Exit exit : {END_OF_SCOPE, EARLY_RETURN, EXCEPTION, RELEASED_EARLY}) {
        SCOPED_TRACE("exit " + std::to_string(exit));
        Recorded r;
        std::vector<std::string> inside;
        if (exit == EXCEPTION)
            EXPECT_THROW(hold_and_leave(&r, exit, inside), std::runtime_error);
        else
            hold_and_leave(&r, exit, inside);
        const std::vector<std::string> both{"take holder", "give holder"};
        EXPECT_EQ(r.calls, both);
        // Held while inside; an early release gives back before the end.
        EXPECT_EQ(inside, exit == RELEASED_EARLY ? both : std::vector<std::string>{"take holder"});
    }
}

TEST(PairHold, ANullObjectIsHeldAsNothing) {
    null_calls = 0;
    for (Exit exit : {END_OF_SCOPE, EXCEPTION, RELEASED_EARLY}) {
        std::vector<std::string> inside;
        if (exit == EXCEPTION)
            EXPECT_THROW(hold_and_leave(nullptr, exit, inside), std::runtime_error);
        else
            hold_and_leave(nullptr, exit, inside);
    }
    EXPECT_EQ(null_calls, 0);
}

// A lock with a write and a read call, each noting its label.
struct Lockable {
    std::vector<std::string> calls;
    void lock(const char *label) { calls.push_back(std::string("write ") + label); }
    void share(const char *label) { calls.push_back(std::string("read ") + label); }
    void unlock(const char *label) { calls.push_back(std::string("unlock ") + label); }
};
using LockableHold =
    PairHold<Lockable,
             ReadWriteCalls<Lockable, &Lockable::lock, &Lockable::share, &Lockable::unlock>>;

// What follows the label goes to take, which chooses the call by it; give
// gets the label only.
TEST(PairHold, ReadWriteCallsTakeByTheModeAndGiveBackOnce) {
    Lockable l;
    try {
        LockableHold write(&l, "w", true);
        LockableHold read(&l, "r", false);
        read.release();
        throw std::runtime_error("out");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(l.calls, (std::vector<std::string>{"write w", "read r", "unlock r", "unlock w"}));
    { LockableHold none(nullptr, "n", true); }
    EXPECT_EQ(l.calls.size(), 4u);
}

// A take that throws holds nothing: its pair is not made.
TEST(PairHold, ATakeThatThrowsGivesNothingBack) {
    Recorded r;
    r.refuse = true;
    EXPECT_THROW(RecordedHold(&r, "holder"), std::runtime_error);
    EXPECT_TRUE(r.calls.empty());
}

}  // namespace
