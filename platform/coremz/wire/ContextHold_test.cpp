/*
 * Checks ContextHold through a fake Context that logs its lock calls as letters in a string, so
 * both the order and the number of calls can be compared.
 */
#include "coremz/wire/ContextHold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Records the lock calls it gets, in order.
class Traced : public Context {
  public:
    // The star marks a non-null stream, showing that the hold passes its own on.
    void contextLock(MzStream *s) override { calls += s ? "W*" : "W"; }
    void contextReadLock(MzStream *s) override { calls += s ? "R*" : "R"; }
    void contextUnLock(MzStream *s) override { calls += s ? "U*" : "U"; }
    std::string calls;

  protected:
    void describe(FieldVisitor &) override {}
};

int locked_then_left(Traced &t, bool leave_early) {
    ContextHold hold(&t, ContextHold::WRITE);
    if (leave_early) return 1;
    // Separates body from unlock: "W-U" means the destructor unlocked after this line.
    t.calls += "-";
    return 0;
}

TEST(ContextHold, UnlocksOnEveryWayOut) {
    const struct {
        bool early;
        const char *calls;
    } cases[] = {{true, "WU"}, {false, "W-U"}};
    for (const auto &c : cases) {
        Traced t;
        locked_then_left(t, c.early);
        EXPECT_EQ(c.calls, t.calls) << c.early;
    }
}

TEST(ContextHold, ReleaseAndReacquireKeepOneHoldInItsMode) {
    Traced t;
    MzStream *stream = reinterpret_cast<MzStream *>(&t);  // passed through, never used
    {
        ContextHold hold(&t, ContextHold::READ, stream);
        EXPECT_TRUE(hold.held());
        hold.release();
        hold.release();
        EXPECT_FALSE(hold.held());
        hold.reacquire();
        hold.reacquire();
        EXPECT_TRUE(hold.held());
    }
    // The repeated calls add nothing; the last U* comes from the destructor, hence the inner
    // scope.
    EXPECT_EQ("R*U*R*U*", t.calls);
}

TEST(ContextHold, NullObjectIsNoHold) {
    ContextHold hold(nullptr, ContextHold::WRITE);
    EXPECT_FALSE(hold.held());
    // _held is still false, so this returns before touching the null object.
    hold.release();
    hold.reacquire();
    EXPECT_FALSE(hold.held());
}

}  // namespace
