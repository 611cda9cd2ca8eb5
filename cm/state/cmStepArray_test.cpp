#include "cm/state/cmStepArray.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "util/BitVector.h"
#include "util/SimpleVector.h"
#include "coremz/wire/Vector.h"

namespace {

using Bits = cmStepArray<SimpleVector<BitVector *>, 0, 1>;
using Ints = cmStepArray<Vector<int>, 0, 5>;

// What a queued step does to its arrays without placing it: nothing of it
// makes an array, and every read sees an empty one.
TEST(cmStepArray, ReadsOfAnArrayNeverWrittenMakeNothing) {
    Ints a;
    const Ints &ro = a;
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(ro[0], 0);
    const Vector<int> &seen = ro;
    EXPECT_EQ(seen.size(), 0);
    a.clear();
    a.drop();
    EXPECT_FALSE(a.made());
}

// Each way of writing makes the array, which then behaves as the array
// itself (an index past the end grows it, as the array's own does).
// A way of writing an array and the size it leaves.
struct Write {
    const char *name;
    std::function<void(Ints &)> write;
    int size;
};

TEST(cmStepArray, EachWriteMakesTheArrayWithItsIncrement) {
    const Write writes[] = {
        {"index", [](Ints &a) { a[2] = 7; }, 3},
        {"insert", [](Ints &a) { a.insert(7); }, 1},
        {"resize", [](Ints &a) { a.resize(4); }, 4},
        {"by reference", [](Ints &a) { static_cast<Vector<int> &>(a).insert(7); }, 1},
    };
    for (const Write &w : writes) {
        SCOPED_TRACE(w.name);
        Ints a;
        w.write(a);
        ASSERT_TRUE(a.made());
        EXPECT_EQ(a.size(), w.size);
        EXPECT_EQ(a.get().getIncrement(), 5);
        a.clear();
        EXPECT_TRUE(a.made());
        EXPECT_EQ(a.size(), 0);
        a.drop();
        EXPECT_FALSE(a.made());
        EXPECT_EQ(a.size(), 0);
    }
    Bits b;
    BitVector v(8);
    b[0] = &v;
    EXPECT_EQ(b.get().getIncrement(), 1);
    EXPECT_EQ(b.size(), 1);
    EXPECT_EQ(b[0], &v);
}

// Two threads that make the array at once write into one array.
TEST(cmStepArray, TwoFirstWritersKeepOneArray) {
    for (int round = 0; round < 200; round++) {
        Ints a;
        Vector<int> *seen[2] = {nullptr, nullptr};
        std::thread t([&] { seen[0] = &a.get(); });
        seen[1] = &a.get();
        t.join();
        EXPECT_EQ(seen[0], seen[1]);
    }
}

}  // namespace
