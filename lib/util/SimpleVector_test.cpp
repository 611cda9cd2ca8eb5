#include "util/SimpleVector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<int> contents(const SimpleVector<int> &v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
    return out;
}

SimpleVector<int> make(std::initializer_list<int> values, int inc = 5) {
    SimpleVector<int> v(0, inc);
    for (int x : values) v.insert(x);
    return v;
}

// Counts live instances, so tests can see what the storage constructs and
// destroys.
struct Tracked {
    static int live;
    int value = 0;
    Tracked() { live++; }
    Tracked(const Tracked &o) : value(o.value) { live++; }
    Tracked &operator=(const Tracked &o) = default;
    ~Tracked() { live--; }
};
int Tracked::live = 0;

TEST(SimpleVectorGrowth, ResizeAndAccessTable) {
    enum Op { RESIZE, ACCESS };
    struct Case {
        const char *name;
        int capacity, increment;
        Op op;
        int arg;
        int result;  // resize result; for ACCESS the index of the slot yielded
        int expCapacity, expCount;
    };
    const Case cases[] = {
        {"resize at capacity grows by increment", 4, 5, RESIZE, 4, 4, 9, 4},
        {"resize beyond capacity", 4, 5, RESIZE, 10, 10, 15, 10},
        {"resize below capacity only sets count", 10, 5, RESIZE, 3, 3, 10, 3},
        {"negative resize refused", 4, 5, RESIZE, -1, -1, 4, 0},
        {"increment 0 refuses growth", 4, 0, RESIZE, 4, -1, 4, 0},
        {"negative increment refuses growth", 4, -2, RESIZE, 9, -1, 4, 0},
        {"increment 0 still allows resize below capacity", 4, 0, RESIZE, 2, 2, 4, 2},
        {"access inside capacity raises count", 10, 5, ACCESS, 7, 7, 10, 8},
        {"access at capacity grows", 4, 5, ACCESS, 4, 4, 9, 5},
        {"access beyond capacity grows to index + increment", 0, 5, ACCESS, 12, 12, 17, 13},
        {"refused growth yields last slot", 4, 0, ACCESS, 4, 3, 4, 0},
        {"refused growth far out yields last slot", 4, 0, ACCESS, 100, 3, 4, 0},
        {"negative index yields slot 0", 4, 5, ACCESS, -3, 0, 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimpleVector<int> v(c.capacity, c.increment);
        // Mark the slots that exist so the yielded one can be identified.
        for (int i = 0; i < c.capacity; i++) v[i] = 100 + i;
        v.resize(0);
        if (c.op == RESIZE) {
            EXPECT_EQ(v.resize(c.arg), c.result);
        } else {
            int &slot = v[c.arg];
            if (c.arg < c.capacity) {
                EXPECT_EQ(slot, 100 + c.result);
            } else if (c.expCapacity > c.capacity) {
                EXPECT_EQ(slot, 0);  // fresh slot exposed by growth
                slot = 42;
                EXPECT_EQ(v[c.result], 42);
            } else {
                EXPECT_EQ(slot, 100 + c.result);
            }
        }
        EXPECT_EQ(v.getCapacity(), c.expCapacity);
        EXPECT_EQ(v.size(), c.expCount);
    }
}

TEST(SimpleVectorGrowth, InsertGrowsByIncrementNeverDoubling) {
    SimpleVector<int> v(0, 5);
    EXPECT_EQ(v.getCapacity(), 0);
    std::vector<int> capacities;
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(v.insert(i * 10), i);
        capacities.push_back(v.getCapacity());
    }
    const std::vector<int> expected = {5, 5, 5, 5, 5, 10, 10, 10, 10, 10, 15, 15, 15, 15, 15, 20};
    EXPECT_EQ(capacities, expected);
    for (int i = 0; i < 16; i++) EXPECT_EQ(v[i], i * 10);  // growth kept the elements
}

TEST(SimpleVectorGrowth, InsertRefusedWhenFullWithoutIncrement) {
    SimpleVector<int> v(2, 0);
    EXPECT_EQ(v.insert(1), 0);
    EXPECT_EQ(v.insert(2), 1);
    EXPECT_EQ(v.insert(3), -1);
    EXPECT_EQ(contents(v), (std::vector<int>{1, 2}));  // last element not overwritten
}

TEST(SimpleVectorGrowth, InsertOfOwnElementSurvivesGrowth) {
    SimpleVector<int> v(1, 1);
    v.insert(7);
    EXPECT_EQ(v.insert(v[0]), 1);  // the reference points into storage being replaced
    EXPECT_EQ(contents(v), (std::vector<int>{7, 7}));
}

TEST(SimpleVectorAccess, ArrayWithoutStorageGivesDefaultValue) {
    SimpleVector<int> v(0, 0);
    for (int i : {-1, 0, 5}) {
        SCOPED_TRACE(i);
        v[i] = 99;  // goes nowhere
        EXPECT_EQ(v[i], 0);
        EXPECT_EQ(static_cast<const SimpleVector<int> &>(v)[i], 0);
        EXPECT_EQ(v.size(), 0);
        EXPECT_EQ(v.getCapacity(), 0);
    }
    EXPECT_EQ(v.insert(1), -1);
    const SimpleVector<int> empty;
    EXPECT_EQ(empty[0], 0);
    EXPECT_EQ(empty[-4], 0);
}

TEST(SimpleVectorAccess, ConstAccessIsBoundedByCapacity) {
    SimpleVector<int> v(6, 5);
    for (int i = 0; i < 6; i++) v[i] = i + 1;
    v.resize(2);
    const SimpleVector<int> &c = v;
    EXPECT_EQ(c[1], 2);
    EXPECT_EQ(c[4], 5);   // between count and capacity: that slot
    EXPECT_EQ(c[6], 1);   // at capacity: element 0
    EXPECT_EQ(c[-1], 1);  // negative: element 0
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.getCapacity(), 6);
}

TEST(SimpleVectorStorage, ClassElementsConstructedAndDestroyedWithStorage) {
    ASSERT_EQ(Tracked::live, 0);
    {
        SimpleVector<Tracked> v(3, 4);
        EXPECT_EQ(Tracked::live, 3);
        v[3].value = 9;  // grows to 3 + 4
        EXPECT_EQ(Tracked::live, 7);
        EXPECT_EQ(v.size(), 4);
        EXPECT_EQ(v[3].value, 9);
        EXPECT_EQ(v[2].value, 0);
        SimpleVector<Tracked> w(0, 5);
        v.assign(&w);
        EXPECT_EQ(Tracked::live, 7);  // moved, not copied
        w.clear();
        EXPECT_EQ(Tracked::live, 0);
        EXPECT_EQ(w.getIncrement(), 4);  // clear keeps the increment
        v[0].value = 1;
        EXPECT_EQ(Tracked::live, 4);  // index 0 + increment 4
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(SimpleVectorRemove, RemoveAndFastRemoveTable) {
    struct Case {
        const char *name;
        std::vector<int> input;
        bool fast;
        int index;
        int result;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"remove middle keeps order", {1, 2, 3, 4}, false, 1, 0, {1, 3, 4}},
        {"remove first", {1, 2, 3}, false, 0, 0, {2, 3}},
        {"remove last only lowers count", {1, 2, 3}, false, 2, 0, {1, 2}},
        {"remove past count", {1, 2, 3}, false, 3, -1, {1, 2, 3}},
        {"remove negative", {1, 2, 3}, false, -1, -1, {1, 2, 3}},
        {"remove from empty", {}, false, 0, -1, {}},
        {"fast_remove first moves last in", {1, 2, 3}, true, 0, 0, {3, 2}},
        {"fast_remove last", {1, 2, 3}, true, 2, 0, {1, 2}},
        {"fast_remove only element", {7}, true, 0, 0, {}},
        {"fast_remove past count", {1, 2}, true, 2, -1, {1, 2}},
        {"fast_remove from empty", {}, true, 0, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimpleVector<int> v;
        for (int x : c.input) v.insert(x);
        int cap = v.getCapacity();
        EXPECT_EQ(c.fast ? v.fast_remove(c.index) : v.remove(c.index), c.result);
        EXPECT_EQ(contents(v), c.expected);
        EXPECT_EQ(v.getCapacity(), cap);  // storage never shrinks
    }
}

// Matches when the array element is twice the searched value; asymmetric, so
// it shows which argument is which.
int twice(const int &searched, const int &elem) { return elem == 2 * searched ? 0 : 1; }

TEST(SimpleVectorSearch, FindAndLocateTable) {
    SimpleVector<int> v = make({4, 6, 3, 6, 8});
    v.resize(3);  // only 4, 6, 3 are in use; 6 and 8 stay in storage
    struct Case {
        const char *name;
        int value, start;
        SimpleVector<int>::Compare cmp;
        int found, located;
    };
    const Case cases[] = {
        {"equality", 6, 0, nullptr, 1, 1},
        {"equality from later start", 6, 2, nullptr, 1, -1},
        {"slot beyond count is not searched", 8, 0, nullptr, 0, -1},
        {"compare gets searched value first", 3, 0, twice, 1, 1},
        {"compare from start", 2, 1, twice, 1, -1},
        {"start at count", 4, 3, nullptr, 1, -1},
        {"negative start searches from 0", 4, -2, nullptr, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v.find(c.value, c.cmp), c.found);
        EXPECT_EQ(v.locate(c.value, c.start, c.cmp), c.located);
    }
}

TEST(SimpleVectorSearch, FindOneOfAnotherArray) {
    SimpleVector<int> v = make({1, 2, 3});
    EXPECT_EQ(v.find(make({9, 3})), 1);
    EXPECT_EQ(v.find(make({9, 8})), 0);
    EXPECT_EQ(v.find(SimpleVector<int>()), 0);
    EXPECT_EQ(v.find(make({9, 4}), twice), 1);  // 2 * 2 = 4
}

int byValue(const int *a, const int *b) { return *a - *b; }

TEST(SimpleVectorSort, QsortTable) {
    struct Case {
        std::vector<int> input;
        int unique;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {{3, 1, 3, 2, 1}, 1, {1, 2, 3}},
        {{3, 1, 3, 2, 1}, 0, {1, 1, 2, 3, 3}},
        {{}, 1, {}},
        {{5}, 1, {5}},
        {{2, 2, 2, 2}, 1, {2}},
        {{9, 8, 7, 6, 5, 4}, 1, {4, 5, 6, 7, 8, 9}},
    };
    for (const Case &c : cases) {
        SimpleVector<int> v;
        for (int x : c.input) v.insert(x);
        v.qsort(c.unique, byValue);
        EXPECT_EQ(contents(v), c.expected);
    }
}

TEST(SimpleVectorSort, UniqueByAddressDropsDuplicatePointers) {
    int objs[3];
    SimpleVector<int *> v;
    for (int i : {2, 0, 2, 1, 0, 2}) v.insert(&objs[i]);
    v.qsort(1, elementCompare);
    ASSERT_EQ(v.size(), 3);
    EXPECT_EQ(v[0], &objs[0]);
    EXPECT_EQ(v[1], &objs[1]);
    EXPECT_EQ(v[2], &objs[2]);
}

TEST(SimpleVectorCopy, AssignMovesStorage) {
    SimpleVector<int> a(0, 3);
    for (int x : {1, 2, 3, 4}) a.insert(x);
    SimpleVector<int> b = make({9, 9, 9, 9, 9, 9, 9}, 7);
    a.assign(&b);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.getCapacity(), 0);
    EXPECT_EQ(a.getIncrement(), 3);
    EXPECT_EQ(contents(b), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(b.getCapacity(), 6);
    EXPECT_EQ(b.getIncrement(), 3);
    a.insert(5);  // a is usable again and does not share b's storage
    EXPECT_EQ(contents(b), (std::vector<int>{1, 2, 3, 4}));

    SimpleVector<long> other;
    b.assign(&other);  // another element type: refused
    EXPECT_EQ(b.size(), 4);
    EXPECT_EQ(other.size(), 0);
}

TEST(SimpleVectorCopy, DeepCopy) {
    SimpleVector<int> a(0, 4);
    for (int x : {1, 2, 3}) a.insert(x);
    SimpleVector<int> b = make({7});
    b = a;
    a[0] = 100;
    EXPECT_EQ(contents(b), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(b.getCapacity(), a.getCapacity());
    EXPECT_EQ(b.getIncrement(), 4);
    b = b;
    EXPECT_EQ(contents(b), (std::vector<int>{1, 2, 3}));
    SimpleVector<int> copy(b);
    b[1] = 50;
    EXPECT_EQ(contents(copy), (std::vector<int>{1, 2, 3}));
    b = SimpleVector<int>(0, 2);
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(b.getCapacity(), 0);
    EXPECT_EQ(b.getIncrement(), 2);
}

TEST(SimpleVectorCopy, InsertArrayGrowsOnce) {
    SimpleVector<int> a = make({1, 2});  // capacity 5
    SimpleVector<int> more = make({3, 4, 5, 6, 7});
    a.insert(more);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(a.getCapacity(), 6 + 5);  // one growth to index 6 + increment
    a.insert(SimpleVector<int>());
    EXPECT_EQ(a.size(), 7);
    SimpleVector<int> self = make({1, 2, 3});
    self.insert(self);
    EXPECT_EQ(contents(self), (std::vector<int>{1, 2, 3, 1, 2, 3}));
    SimpleVector<int> fixed(2, 0);
    fixed.insert(1);
    fixed.insert(make({2, 3}));  // cannot grow: nothing appended
    EXPECT_EQ(contents(fixed), (std::vector<int>{1}));
}

SimpleVector<string> texts(std::initializer_list<const char *> values) {
    SimpleVector<string> v;
    for (const char *t : values) v.insert(string(t));
    return v;
}

std::vector<std::string> textsOf(const SimpleVector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    return out;
}

int caseless(const string &a, const string &b) { return strcasecmpx(a.data(), b.data()); }
int textOrder(const string *a, const string *b) { return strcmpx(a->data(), b->data()); }

TEST(SimpleVectorStrings, SearchByTextOrCompareFunction) {
    SimpleVector<string> v = texts({"alpha", "Beta", "a string long enough to live on the heap"});
    EXPECT_EQ(v.find(string("Beta")), 1);
    EXPECT_EQ(v.find(string("beta")), 0);
    EXPECT_EQ(v.find(string("beta"), caseless), 1);
    EXPECT_EQ(v.locate(string("a string long enough to live on the heap")), 2);
    EXPECT_EQ(v.locate(string("ALPHA"), 1, caseless), -1);
    EXPECT_EQ(v.find(texts({"x", "alpha"})), 1);
    EXPECT_EQ(v.find(texts({"x", "BETA"})), 0);
    EXPECT_EQ(v.find(texts({"x", "BETA"}), caseless), 1);
}

TEST(SimpleVectorStrings, InsertRemoveAndSort) {
    SimpleVector<string> v = texts({"c", "a long text that does not fit the inline buffer", "b"});
    v.insert(texts({"a", "c", "d"}));
    EXPECT_EQ(textsOf(v),
              (std::vector<std::string>{"c", "a long text that does not fit the inline buffer", "b",
                                        "a", "c", "d"}));
    v.qsort(1, textOrder);
    EXPECT_EQ(textsOf(v),
              (std::vector<std::string>{"a", "a long text that does not fit the inline buffer", "b",
                                        "c", "d"}));
    EXPECT_EQ(v.fast_remove(1), 0);
    EXPECT_EQ(textsOf(v), (std::vector<std::string>{"a", "d", "b", "c"}));
    EXPECT_EQ(v.remove(0), 0);
    EXPECT_EQ(textsOf(v), (std::vector<std::string>{"d", "b", "c"}));
    SimpleVector<string> copy;
    copy = v;
    v[0] = "changed";
    EXPECT_EQ(textsOf(copy), (std::vector<std::string>{"d", "b", "c"}));
    std::vector<string> std_copy;
    convertToStdVector(copy, std_copy);
    ASSERT_EQ(std_copy.size(), 3u);
    EXPECT_EQ(std_copy[2], string("c"));
}

TEST(VectorHelpers, NextCombinationTable) {
    struct Case {
        std::vector<int> seq;
        std::vector<int> start;
        std::vector<std::vector<int>> steps;  // every combination after start
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, {1, 2}, {{1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}},
        {{1, 2, 3}, {1}, {{2}, {3}}},
        {{1, 2, 3, 4}, {1, 2, 3}, {{1, 2, 4}, {1, 3, 4}, {2, 3, 4}}},
        {{5, 6}, {5, 6}, {}},
        {{10, 30, 20}, {10, 30}, {{10, 20}, {30, 20}}},  // positions, not values
    };
    for (const Case &c : cases) {
        std::vector<int> comb = c.start;
        int k = static_cast<int>(comb.size());
        for (const auto &want : c.steps) {
            ASSERT_EQ(next_combination(c.seq.begin(), c.seq.end(), comb.begin(), comb.end(), k), 1);
            EXPECT_EQ(comb, want);
        }
        std::vector<int> last = comb;
        EXPECT_EQ(next_combination(c.seq.begin(), c.seq.end(), comb.begin(), comb.end(), k), 0);
        EXPECT_EQ(comb, last);
    }
}

TEST(VectorHelpers, NextCombinationUndefinedInputGivesZero) {
    std::vector<int> seq = {1, 2, 3};
    std::vector<int> comb = {7, 8};
    EXPECT_EQ(next_combination(seq.begin(), seq.end(), comb.begin(), comb.end(), 2),
              0);  // not in sequence
    comb = {1, 2};
    EXPECT_EQ(next_combination(seq.begin(), seq.end(), comb.begin(), comb.end(), 0), 0);
    EXPECT_EQ(next_combination(seq.begin(), seq.end(), comb.begin(), comb.end(), 3),
              0);  // combination too short
    EXPECT_EQ(comb, (std::vector<int>{1, 2}));
}

TEST(VectorHelpers, InsertUniqueAndConvert) {
    std::vector<int> vec = {3, 1};
    insert_unique(1, vec);
    EXPECT_EQ(vec, (std::vector<int>{3, 1}));
    insert_unique(2, vec);
    EXPECT_EQ(vec, (std::vector<int>{3, 1, 2}));

    SimpleVector<int> src = make({4, 5, 6});
    std::vector<int> dst = {9, 9, 9, 9, 9};
    convertToStdVector(src, dst);
    EXPECT_EQ(dst, (std::vector<int>{4, 5, 6}));
    convertToStdVector(SimpleVector<int>(), dst);
    EXPECT_TRUE(dst.empty());
}

}  // namespace
