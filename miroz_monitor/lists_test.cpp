// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/lists.h"

namespace {

using Lines = std::vector<std::string>;

TEST(ListRefill, ASelectedLineIsFoundAgainByItsWholeFirstWord) {
    struct Case {
        Lines selected, lines;
        std::vector<int> again;
    } cases[] = {
        {{"node1  Avail 3"}, {"node0 Down", "node1 Avail 4"}, {1}},
        // node1 is gone: node10 must not take its place.
        {{"node1  Avail 3"}, {"node10 Avail", "node2 Down"}, {}},
        {{"a.1.0 R", "b.2.0 I"}, {"b.2.0 R", "c.3.0 I", "a.1.0 C"}, {2, 0}},
        {{}, {"x"}, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.again, reselect(c.selected, c.lines));
}

TEST(ListRefill, TheTopLineMovesOnlyWhenTheListGotShorter) {
    EXPECT_EQ(10, refill_top(10, 5, 40));
    EXPECT_EQ(10, refill_top(10, 5, 10));
    EXPECT_EQ(3, refill_top(10, 5, 8));
    EXPECT_EQ(0, refill_top(10, 5, 2));
}

TEST(ListSelection, IndexesEndBeforeATextThatIsNoLongerThere) {
    Lines lines = {"a", "b", "c"};
    bool found = false;
    EXPECT_EQ((std::vector<int>{2, 0}), selected_indexes({"c", "a"}, lines, found));
    EXPECT_TRUE(found);
    EXPECT_EQ((std::vector<int>{1}), selected_indexes({"b", "z", "a"}, lines, found));
    EXPECT_FALSE(found);
}

}  // namespace
