#include "util/IndexRunMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The entries of a map as a std::map, for comparison.
std::map<int, int> contents(const IndexRunMap &m) {
    std::map<int, int> out;
    m.for_each([&](int k, int v) { out[k] = v; });
    return out;
}

// Every lookup of keys in [from, to) answers as the model does.
void expect_same(const IndexRunMap &m, const std::map<int, int> &model, int from, int to,
                 const std::string &what) {
    EXPECT_EQ(m.size(), model.size()) << what;
    EXPECT_EQ(contents(m), model) << what;
    for (int k = from; k < to; k++) {
        auto it = model.find(k);
        auto got = m.find(k);
        if (it == model.end()) {
            EXPECT_TRUE(got == m.end()) << what << ": key " << k << " should be absent";
            EXPECT_EQ(m.count(k), 0u) << what << ": key " << k;
        } else {
            ASSERT_TRUE(got != m.end()) << what << ": key " << k << " missing";
            EXPECT_EQ(got->first, k) << what;
            EXPECT_EQ(got->second, it->second) << what << ": key " << k;
            EXPECT_EQ(m.count(k), 1u) << what << ": key " << k;
        }
    }
}

struct Write {
    int key;
    int value;
};

struct Case {
    const char *name;
    std::vector<Write> writes;
    size_t runs;  // the runs left (ignored when dense)
    bool dense;
};

// 0..n-1 in groups of g keys with one value a group.
std::vector<Write> groups(int n, int g, int first_value = 1) {
    std::vector<Write> out;
    for (int k = 0; k < n; k++) out.push_back({k, first_value + k / g});
    return out;
}

TEST(IndexRunMapTest, WritesGiveTheMapsContentsAndKeepEqualNeighboursAsOneRun) {
    std::vector<Write> alternating;
    for (int k = 0; k < 200; k++) alternating.push_back({k, k % 2 ? -9 : 4});
    std::vector<Write> reversed;
    for (int k = 99; k >= 0; k--) reversed.push_back({k, 7});
    std::vector<Write> gaps;  // every third key, one value: runs of one key
    for (int k = 0; k < 30; k += 3) gaps.push_back({k, 5});

    const std::vector<Case> cases = {
        {"nothing", {}, 0, false},
        {"in order, one value", groups(1000, 1000), 1, false},
        {"in order, groups of 50", groups(1000, 50), 20, false},
        {"in order, gaps between equal values", gaps, 10, false},
        {"overwrite with the same value leaves the run",
         {{0, 3}, {1, 3}, {2, 3}, {1, 3}},
         1,
         false},
        {"overwrite splits a run in the middle", {{0, 3}, {1, 3}, {2, 3}, {1, -9}}, 3, false},
        {"overwrite at a run's first key", {{0, 3}, {1, 3}, {2, 3}, {0, -9}}, 2, false},
        {"overwrite at a run's last key", {{0, 3}, {1, 3}, {2, 3}, {3, 4}, {2, 4}}, 2, false},
        {"overwrite joins three runs back into one",
         {{0, 3}, {1, 3}, {2, 3}, {1, -9}, {1, 3}},
         1,
         false},
        {"a single-key run takes its neighbours' value",
         {{0, 1}, {1, 2}, {2, 1}, {1, 1}},
         1,
         false},
        {"out of order into a gap joins both sides", {{0, 6}, {2, 6}, {1, 6}}, 1, false},
        {"out of order before the first key", {{5, 1}, {6, 1}, {4, 1}, {0, 2}}, 2, false},
        {"negative keys", {{-3, 1}, {-2, 1}, {-1, 0}, {0, 0}}, 2, false},
        {"keys at the ends of int", {{INT_MIN, 1}, {INT_MAX - 1, 2}, {INT_MAX, 2}}, 2, false},
        {"descending keys, one value", reversed, 1, false},
        {"alternating values turn dense", alternating, 0, true},
    };
    for (const Case &c : cases) {
        IndexRunMap m;
        std::map<int, int> model;
        for (const Write &w : c.writes) {
            m.set(w.key, w.value);
            model[w.key] = w.value;
        }
        int from = -5, to = 1010;
        if (!model.empty()) {
            from = static_cast<int>(
                std::max<long long>(INT_MIN, static_cast<long long>(model.begin()->first) - 2));
            to = static_cast<int>(
                std::min<long long>(INT_MAX, static_cast<long long>(model.rbegin()->first) + 2));
            if (static_cast<long long>(to) - from > 5000) from = to - 5000;
        }
        expect_same(m, model, from, to, c.name);
        EXPECT_EQ(m.dense(), c.dense) << c.name;
        if (!c.dense) {
            EXPECT_EQ(m.runs().size(), c.runs) << c.name;
        }
    }
}

TEST(IndexRunMapTest, RandomWritesMatchAMapAcrossTheSwitchToTheDenseForm) {
    // Mostly rising keys with equal neighbours, then writes in random
    // order: the map answers as std::map before, at and after the switch.
    std::mt19937 rng(53);
    IndexRunMap m;
    std::map<int, int> model;
    for (int k = 0; k < 2000; k++) {
        const int v = k / 100 % 3 - 1;
        m.set(k, v);
        model[k] = v;
    }
    ASSERT_FALSE(m.dense());
    EXPECT_EQ(m.runs().size(), 20u);
    bool switched = false;
    for (int i = 0; i < 3000; i++) {
        const int k = static_cast<int>(rng() % 2100) - 50;
        const int v = static_cast<int>(rng() % 4) - 2;
        m.set(k, v);
        model[k] = v;
        if (m.dense() && !switched) {
            switched = true;
            expect_same(m, model, -60, 2060, "at the switch");
        }
    }
    EXPECT_TRUE(switched);
    expect_same(m, model, -60, 2060, "dense");
    // Writes below the dense array's first key and far above it.
    m.set(-100, 9);
    model[-100] = 9;
    m.set(2500, 8);
    model[2500] = 8;
    expect_same(m, model, -110, 2510, "dense, grown at both ends");
}

TEST(IndexRunMapTest, TheDenseFormComesOnlyWhenItIsSmallerOrWritesKeepComingOutOfOrder) {
    // Groups of identical machines: 10,000 keys in 200 runs stay runs, far
    // smaller than an int a key.
    IndexRunMap grouped;
    for (const Write &w : groups(10000, 50)) grouped.set(w.key, w.value);
    EXPECT_FALSE(grouped.dense());
    EXPECT_LT(grouped.heap_bytes(), 10000 * sizeof(int) / 4);

    // Every key its own value: dense, about an int a key.
    IndexRunMap distinct;
    for (int k = 0; k < 10000; k++) distinct.set(k, k);
    EXPECT_TRUE(distinct.dense());
    EXPECT_LE(distinct.heap_bytes(), 2 * (10000 * sizeof(int) + 10000 / 8) + 64);

    // Out-of-order writes that change the layout, few runs: dense after
    // the limit.
    IndexRunMap churn;
    for (int k = 0; k < 100000; k++) churn.set(k, 1);
    int i = 0;
    for (; i < 4 * IndexRunMap::kOutOfOrderLimit && !churn.dense(); i++)
        churn.set((i * 7919) % 100000, i % 2 ? 1 : 2);
    EXPECT_TRUE(churn.dense());
    EXPECT_GT(i, IndexRunMap::kOutOfOrderLimit) << "not before many out-of-order writes";
}

TEST(IndexRunMapTest, ClearAndTheMapLikeInterface) {
    IndexRunMap m;
    // operator[] inserts 0 for a missing key, as the map's does.
    EXPECT_EQ(m.count(4), 0u);
    EXPECT_EQ(m[4], 0);
    EXPECT_EQ(m.count(4), 1u);
    m[5] = 3;
    m[6] = m[5];
    EXPECT_EQ(m[6], 3);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_FALSE(m.empty());

    IndexRunMap same;
    same.set(6, 3);
    same.set(4, 0);
    EXPECT_NE(m, same);
    same.set(5, 3);
    EXPECT_EQ(m, same);
    same.set(5, 2);
    EXPECT_NE(m, same);

    // A dense map and a map of runs with the same entries are equal.
    IndexRunMap dense, runs;
    for (int k = 0; k < 300; k++) dense.set(k, k % 2);
    for (int k = 0; k < 300; k++) runs.set(k, k % 2);
    ASSERT_TRUE(dense.dense());
    ASSERT_TRUE(runs.dense());
    runs.clear();
    EXPECT_FALSE(runs.dense()) << "clear starts again with runs";
    EXPECT_EQ(runs.size(), 0u);
    EXPECT_TRUE(runs.find(3) == runs.end());
    EXPECT_EQ(runs.heap_bytes(), 0u);
    for (int k = 0; k < 300; k++) runs.set(k, k < 150 ? 0 : 1);
    EXPECT_FALSE(runs.dense());
    for (int k = 0; k < 300; k++) dense.set(k, k < 150 ? 0 : 1);
    EXPECT_EQ(dense, runs);

    // Copies are equal and apart from their source, in either form.
    for (IndexRunMap *source : {&dense, &runs}) {
        IndexRunMap copy(*source);
        EXPECT_EQ(copy, *source);
        copy.set(0, 42);
        EXPECT_NE(copy, *source);
        IndexRunMap assigned;
        assigned = copy;
        EXPECT_EQ(assigned, copy);
        EXPECT_EQ(assigned.dense(), copy.dense());
    }
    ASSERT_TRUE(dense.dense());

    dense.clear();
    EXPECT_TRUE(dense.empty());
    EXPECT_EQ(dense.count(0), 0u);
    dense.set(1, 1);
    EXPECT_EQ(dense.find(1)->second, 1);
}

}  // namespace
