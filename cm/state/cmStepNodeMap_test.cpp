// A step's node map held copy-on-write: copies share the entries, and a
// holder that writes gets its own, leaving every other holder's as it was.
#include "cm/state/cmStepNodeMap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Renders a map as text in iteration order, so that one string comparison covers its keys and
// values together. The test lets three holders share one set of entries, writes through one of
// them, and checks that the other two still read the old values and still share. It then covers a
// holder with no sharers and maps without entries.
std::string entries(const cmStepNodeMap &m) {
    std::string out;
    m.for_each([&out](int k, int v) { out += std::to_string(k) + "=" + std::to_string(v) + " "; });
    return out;
}

TEST(cmStepNodeMapTest, AHolderThatWritesGetsItsOwnEntries) {
    struct Case {
        const char *what;
        std::function<void(cmStepNodeMap &)> write;
        const char *then;  // the writer's entries after
    };
    const std::vector<Case> cases = {
        {"sets a value", [](cmStepNodeMap &m) { m.set(1, 7); }, "0=2 1=7 2=-9 "},
        {"adds a key", [](cmStepNodeMap &m) { m.set(5, 1); }, "0=2 1=2 2=-9 5=1 "},
        {"writes through []", [](cmStepNodeMap &m) { m[2] = 0; }, "0=2 1=2 2=0 "},
        {"marks a missing key through []", [](cmStepNodeMap &m) { (void)m[4]; },
         "0=2 1=2 2=-9 4=0 "},
        {"is cleared", [](cmStepNodeMap &m) { m.clear(); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStepNodeMap first;
        first.set(0, 2);
        first.set(1, 2);
        first.set(2, -9);
        cmStepNodeMap second = first;
        cmStepNodeMap third;
        // Assigned from the copy, not from first: all three now point at one set of entries, a use
        // count of 3.
        third = second;
        EXPECT_TRUE(second.sharedWith(first));
        EXPECT_TRUE(third.sharedWith(first));
        EXPECT_EQ(first, third);

        c.write(second);
        EXPECT_EQ(c.then, entries(second));
        EXPECT_FALSE(second.sharedWith(first));
        for (const cmStepNodeMap *other : {&first, &third}) {
            EXPECT_EQ("0=2 1=2 2=-9 ", entries(*other));
            int v = 0;
            EXPECT_TRUE(other->lookup(2, v));
            EXPECT_EQ(-9, v);
            // Key 4 is what the [] case creates in second; it must not show up in the other
            // holders.
            EXPECT_EQ(other->end(), other->find(4));
        }
        EXPECT_TRUE(third.sharedWith(first));
        // The last holder writes its entries in place.
        cmStepNodeMap alone;
        alone.set(3, 1);
        // The move hands over the pointer, so the use count stays 1 and own() makes no copy.
        cmStepNodeMap moved = std::move(alone);
        moved.set(3, 4);
        EXPECT_EQ("3=4 ", entries(moved));
    }
    cmStepNodeMap none, emptied;
    emptied.set(1, 1);
    emptied.clear();
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none, emptied);
    EXPECT_EQ(none.end(), none.find(0));
    // Both hold a null pointer: they compare equal, but sharing needs entries to share.
    EXPECT_FALSE(none.sharedWith(emptied));
}

}  // namespace
