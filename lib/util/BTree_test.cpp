/*
 * Checks the tree and its walker against std::set and hand-made sequences. The fixture owns the
 * ints and the tree holds pointers to them, so results can be compared by address. A search or
 * walking step records its position in a path list, and inserts, deletes and further steps work
 * from that list, so a locate call has to come first. Small fan-outs give several levels from few
 * elements.
 */
#include "util/BTree.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

int cmpInt(const void *elem, const void *key) {
    int a = *static_cast<const int *>(elem), b = *static_cast<const int *>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Orders by the value's tens only, to search with another compare function.
int cmpTens(const void *elem, const void *key) {
    // Integer division drops the units: element 33 and key 31 both give 3 and compare equal. For
    // non-negative values the tens never fall as values rise, so a tree built with cmpInt is still
    // in order under this function.
    return *static_cast<const int *>(elem) / 10 - *static_cast<const int *>(key) / 10;
}

struct Fixture {
    // The tree stores addresses into values, so the vector gets its full size here and must not
    // grow later: moving the ints would leave dangling pointers. Usable values are 0 to 999.
    explicit Fixture(int fanout) : tree(cmpInt, fanout), path(&tree), values(1000) {
        for (int i = 0; i < 1000; i++) values[static_cast<size_t>(i)] = i;
    }
    int *elem(int v) { return &values[static_cast<size_t>(v)]; }
    bool insert(int v) {
        BT_Path::List list(0, 5);
        // The search that finds nothing leaves the insert position in the list; a hit means a
        // duplicate, refused as std::set refuses it.
        if (path.locate_value(list, elem(v)) != nullptr) return false;
        return path.insert_element(list, elem(v)) == 1;
    }
    bool remove(int v) {
        BT_Path::List list(0, 5);
        if (path.locate_value(list, &v) == nullptr) return false;
        return path.delete_element(list) == 1;
    }
    std::vector<int> forward() {
        std::vector<int> out;
        BT_Path::List list(0, 5);
        for (void *e = path.locate_first(list); e != nullptr; e = path.locate_next(list))
            out.push_back(*static_cast<int *>(e));
        return out;
    }
    BTree tree;
    BT_Path path;
    std::vector<int> values;
};

TEST(BTree, NewTreeIsEmpty) {
    Fixture f(64);
    EXPECT_EQ(f.tree.count(), 0);
    EXPECT_EQ(f.tree.height(), -1);
    BT_Path::List list(0, 5);
    EXPECT_EQ(f.path.locate_first(list), nullptr);
    EXPECT_EQ(f.path.locate_last(list), nullptr);
    EXPECT_EQ(f.path.locate_next(list), nullptr);
    int k = 3;
    EXPECT_EQ(f.path.locate_value(list, &k), nullptr);
    EXPECT_EQ(f.path.delete_element(list), 0);
    EXPECT_TRUE(f.tree.verify());
}

// Random inserts and removals against a reference set, checking the
// structure and the in-order walk after every change, for small fan-outs that
// split and merge often and for the default one.
TEST(BTree, RandomChangesKeepOrderAndBalance) {
    for (int fanout : {3, 4, 5, 8, 64}) {
        SCOPED_TRACE(fanout);
        Fixture f(fanout);
        std::set<int> ref;
        // A fixed seed per fan-out, so a failing step can be reached again with the same sequence.
        std::mt19937 rng(12345u + static_cast<unsigned>(fanout));
        for (int step = 0; step < 3000; step++) {
            int v = static_cast<int>(rng() % 400);
            // About two steps in three insert. With 400 possible values the set levels off near
            // 267 elements, so duplicate inserts and removals of absent values both keep
            // occurring.
            if (rng() % 3 != 0) {
                EXPECT_EQ(f.insert(v), ref.insert(v).second);
            } else {
                EXPECT_EQ(f.remove(v), ref.erase(v) == 1);
            }
            ASSERT_TRUE(f.tree.verify()) << "after step " << step;
            ASSERT_EQ(f.tree.count(), static_cast<int>(ref.size()));
            if (step % 97 == 0) {
                ASSERT_EQ(f.forward(), std::vector<int>(ref.begin(), ref.end()));
            }
        }
        EXPECT_EQ(f.forward(), std::vector<int>(ref.begin(), ref.end()));
        // Empty it completely.
        for (int v : std::vector<int>(ref.begin(), ref.end())) ASSERT_TRUE(f.remove(v));
        EXPECT_EQ(f.tree.count(), 0);
        EXPECT_EQ(f.tree.height(), -1);
        EXPECT_TRUE(f.tree.verify());
    }
}

TEST(BTree, SearchLeavesPositionForWalkingOn) {
    Fixture f(4);
    for (int v = 0; v < 100; v += 2) f.insert(v);
    ASSERT_GT(f.tree.height(), 1);
    BT_Path::List list(0, 5);
    int k = 40;
    ASSERT_EQ(f.path.locate_value(list, &k), f.elem(40));
    std::vector<int> after;
    // The step runs before the size is tested, so after 50 is stored the walk has already moved on
    // to 52 when the loop ends.
    for (void *e = f.path.locate_next(list); e != nullptr && after.size() < 5;
         e = f.path.locate_next(list))
        after.push_back(*static_cast<int *>(e));
    EXPECT_EQ(after, (std::vector<int>{42, 44, 46, 48, 50}));
    EXPECT_EQ(f.path.locate_last(list), f.elem(98));
    EXPECT_EQ(f.path.locate_next(list), nullptr);
    EXPECT_EQ(list.size(), 0);
}

// Walking back from every element, and on from where a backward step left
// off, gives the elements in order, for fan-outs that make inner nodes.
TEST(BTree, WalkingBackFromAnyElementGivesTheElementsBefore) {
    for (int fanout : {3, 4, 64}) {
        SCOPED_TRACE(fanout);
        Fixture f(fanout);
        std::mt19937 rng(777u + static_cast<unsigned>(fanout));
        std::set<int> ref;
        for (int i = 0; i < 300; i++) {
            int v = static_cast<int>(rng() % 500);
            f.insert(v);
            ref.insert(v);
        }
        ASSERT_GT(f.tree.height(), fanout == 64 ? 0 : 1);
        const std::vector<int> all(ref.begin(), ref.end());
        for (size_t i = 0; i < all.size(); i++) {
            BT_Path::List list(0, 5);
            int k = all[i];
            ASSERT_EQ(f.path.locate_value(list, &k), f.elem(k));
            std::vector<int> before;
            for (void *e = f.path.locate_prev(list); e != nullptr; e = f.path.locate_prev(list))
                before.push_back(*static_cast<int *>(e));
            // Skipping size - i entries from the back passes over element i and all after it. With
            // three elements and i = 1, two are skipped and only all[0] is left; with i = 0
            // nothing is left.
            ASSERT_EQ(before, std::vector<int>(all.rbegin() + static_cast<long>(all.size() - i),
                                               all.rend()))
                << "back from " << k;
            EXPECT_EQ(list.size(), 0);
            // One step back, then forward again: the element itself.
            ASSERT_EQ(f.path.locate_value(list, &k), f.elem(k));
            void *p = f.path.locate_prev(list);
            if (i == 0) {
                EXPECT_EQ(p, nullptr);
                // Stepping back from the first element leaves no position, so there is nothing to
                // step forward from.
                continue;
            }
            EXPECT_EQ(p, f.elem(all[i - 1]));
            EXPECT_EQ(f.path.locate_next(list), f.elem(k));
        }
        BT_Path::List list(0, 5);
        EXPECT_EQ(f.path.locate_last(list), f.elem(all.back()));
        EXPECT_EQ(f.path.locate_prev(list), f.elem(all[all.size() - 2]));
    }
    Fixture empty(4);
    BT_Path::List list(0, 5);
    EXPECT_EQ(empty.path.locate_prev(list), nullptr);
}

TEST(BTree, SearchWithAnotherCompareFunction) {
    Fixture f(4);
    for (int v : {5, 17, 33, 48}) f.insert(v);
    BT_Path::List list(0, 5);
    int k = 31;
    EXPECT_EQ(f.path.locate_value(list, &k), nullptr);
    // 31 itself is not in the tree, but by tens it matches 33, the one element in the thirties, so
    // the answer is unambiguous.
    EXPECT_EQ(f.path.locate_value(list, &k, cmpTens), f.elem(33));
}

TEST(BTree, InsertAndDeleteNeedAPosition) {
    Fixture f(4);
    for (int v = 0; v < 20; v++) f.insert(v);
    BT_Path::List list(0, 5);
    EXPECT_EQ(f.path.insert_element(list, f.elem(50)), 0);  // no search made
    int k = 7;
    ASSERT_NE(f.path.locate_value(list, &k), nullptr);
    // Cuts the path off above the leaf level. The height check below matters because in a tree of
    // one level the root entry alone would be a whole path.
    list.resize(1);  // only the root entry left
    ASSERT_GT(f.tree.height(), 0);
    EXPECT_EQ(f.path.insert_element(list, f.elem(50)), 0);
    EXPECT_EQ(f.tree.count(), 20);
    EXPECT_TRUE(f.tree.verify());

    // Deleting the current element of a walk.
    f.path.locate_first(list);
    // The walk now stands on 1, which is why 1 is the value left out of the expected list.
    f.path.locate_next(list);
    EXPECT_EQ(f.path.delete_element(list), 1);
    // A delete empties the path list, so a second delete has no position to act on; continuing
    // needs a new locate call.
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(f.path.delete_element(list), 0);
    std::vector<int> want;
    for (int v = 0; v < 20; v++)
        if (v != 1) want.push_back(v);
    EXPECT_EQ(f.forward(), want);
}

TEST(BTree, DestroyFreesNodesNotElements) {
    Fixture f(3);
    for (int v = 0; v < 50; v++) f.insert(v);
    f.tree.destroy();
    f.path.reset();
    EXPECT_EQ(f.tree.count(), 0);
    EXPECT_EQ(f.forward(), std::vector<int>{});
    EXPECT_EQ(f.values[10], 10);  // elements untouched
    EXPECT_TRUE(f.insert(7));     // usable again
    EXPECT_EQ(f.forward(), std::vector<int>{7});
}

}  // namespace
