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
        // Past four selected lines the words are looked up in one pass;
        // the first line of a word is still the one chosen.
        {{"e 1", "d 1", "c 1", "b 1", "a 1", "zz"},
         {"a 2", "b 2", "c 2", "d 2", "e 2", "a 3"},
         {4, 3, 2, 1, 0}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.again, reselect(c.selected, c.lines));
}

TEST(ListRefill, TheTopLineMovesOnlyWhenTheListGotShorter) {
    EXPECT_EQ(10, refill_top(10, 5, 40));
    EXPECT_EQ(10, refill_top(10, 5, 10));
    EXPECT_EQ(3, refill_top(10, 5, 8));
    EXPECT_EQ(0, refill_top(10, 5, 2));
}

// Applies edits as the list widget does, to check they give the new lines.
Lines apply(Lines list, const std::vector<ListEdit> &edits, const Lines &now) {
    for (const ListEdit &e : edits) {
        auto at = list.begin() + (e.pos - 1);
        at = list.erase(at, at + e.remove);
        list.insert(at, now.begin() + e.from, now.begin() + e.from + e.add);
    }
    return list;
}

TEST(ListRefill, OnlyTheLinesThatDifferAreMadeAgain) {
    struct Case {
        Lines old_lines, new_lines;
        std::vector<ListEdit> edits;
    } cases[] = {
        {{"a", "b", "c"}, {"a", "b", "c"}, {}},
        {{}, {"a", "b"}, {{1, 0, 2, 0}}},
        {{"a", "b"}, {}, {{1, 2, 0, 0}}},
        // Two lines changed in place: two replacements.
        {{"a", "b", "c", "d"}, {"a", "B", "c", "D"}, {{2, 1, 1, 1}, {4, 1, 1, 3}}},
        // A line inserted or removed in the middle moves nothing else.
        {{"a", "b", "d"}, {"a", "b", "c", "d"}, {{3, 0, 1, 2}}},
        {{"a", "b", "c", "d"}, {"a", "c", "d"}, {{2, 1, 0, 1}}},
        // The middle changed and grew: replaced, then the rest added.
        {{"a", "x", "z"}, {"a", "X", "Y", "z"}, {{2, 1, 1, 1}, {3, 0, 1, 2}}},
        // Repeated lines: the head and the tail never overlap.
        {{"a", "a"}, {"a", "a", "a"}, {{3, 0, 1, 2}}},
        {{"a", "a", "a"}, {"a"}, {{2, 2, 0, 1}}},
    };
    for (const Case &c : cases) {
        std::vector<ListEdit> e = list_edits(c.old_lines, c.new_lines);
        EXPECT_EQ(c.edits, e);
        EXPECT_EQ(c.new_lines, apply(c.old_lines, e, c.new_lines));
    }
}

TEST(ListRefill, ManyScatteredChangesBecomeOneReplacement) {
    Lines old_lines, new_lines;
    for (int i = 0; i < 100; i++) {
        old_lines.push_back("node" + std::to_string(i) + " 0.10");
        new_lines.push_back("node" + std::to_string(i) + (i % 3 == 1 ? " 0.20" : " 0.10"));
    }
    new_lines.push_back("node100 Down");
    std::vector<ListEdit> e = list_edits(old_lines, new_lines);
    // Lines 2 to 98 (the first and last changed) in one, then the new one.
    EXPECT_EQ((std::vector<ListEdit>{{2, 97, 97, 1}, {101, 0, 1, 100}}), e);
    EXPECT_EQ(new_lines, apply(old_lines, e, new_lines));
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
