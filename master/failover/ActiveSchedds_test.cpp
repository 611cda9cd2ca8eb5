// The rotation of the public schedds and the interval of the fetch.
#include "master/failover/ActiveSchedds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using V = std::vector<std::string>;

// The cursor is an index into the whole list, not into the public schedds: it goes from -1 to 1
// (n2), then to 3 (n4), then wraps back to n2.
TEST(ActiveScheddList, PublicScheddsRotateAndOthersNeverAppear) {
    ActiveScheddList l;
    EXPECT_EQ(V{}, l.publicRotation());  // never fetched: empty
    EXPECT_EQ(-1, l.cursor());
    l.set({{"n1", false}, {"n2", true}, {"n3", false}, {"n4", true}});
    EXPECT_EQ((V{"n2", "n4"}), l.publicRotation());
    EXPECT_EQ(1, l.cursor());
    EXPECT_EQ((V{"n4", "n2"}), l.publicRotation());
    EXPECT_EQ(3, l.cursor());
    EXPECT_EQ((V{"n2", "n4"}), l.publicRotation());
    EXPECT_EQ((V{"n1", "n2", "n3", "n4"}), l.all());
}

// Three calls in a row show that a search without a result leaves the cursor where it was.
TEST(ActiveScheddList, NoPublicScheddKeepsTheCursorAtMinusOne) {
    ActiveScheddList l;
    l.set({{"n1", false}, {"n2", false}});
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(V{}, l.publicRotation());
        EXPECT_EQ(-1, l.cursor());
    }
}

TEST(ActiveScheddList, AnEmptyAnswerKeepsTheList) {
    ActiveScheddList l;
    l.set({{"n1", true}});
    // An empty list must not wipe n1; with one public schedd the rotation then returns it on each
    // call.
    l.set({});
    EXPECT_EQ(V{"n1"}, l.all());
    EXPECT_EQ(V{"n1"}, l.publicRotation());
    EXPECT_EQ(V{"n1"}, l.publicRotation());
}

TEST(ScheddHostTimer, TheIntervalDoublesUpTo600Seconds) {
    std::vector<int> seen;
    int ms = ScheddHostTimer::FIRST_MS;
    // Nine rounds reach the cap and stay there: 320000 doubled would be 640000, which is cut to
    // 600000, and so is the value after it.
    for (int i = 0; i < 9; i++) {
        seen.push_back(ms);
        ms = nextScheddHostInterval(ms);
    }
    EXPECT_EQ((std::vector<int>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}),
              seen);
}

}  // namespace
