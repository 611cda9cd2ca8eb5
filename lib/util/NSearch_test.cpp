// The n-ary search finds the lowest index with a solution in few probes
// of at most n candidates each.
#include "util/NSearch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Indices from first on have a solution (first past the range: none);
// every probe is recorded.
class Threshold : public nSearchSpace {
  public:
    explicit Threshold(int f) : first(f) {}
    int lowestCandidate(const std::vector<int> &candidates) override {
        probes.push_back(candidates);
        for (size_t i = 0; i < candidates.size(); i++) {
            if (i > 0) {
                EXPECT_LT(candidates[i - 1], candidates[i]);
            }
            if (candidates[i] >= first) return static_cast<int>(i);
        }
        return -1;
    }
    int first;
    std::vector<std::vector<int>> probes;
};

TEST(NSearch, FindsTheLowestIndexWithASolutionEverywhere) {
    for (int n : {1, 2, 4, 7})
        for (int begin : {0, 3})
            for (int end = begin; end < begin + 40; end++)
                for (int first = begin - 1; first <= end + 1; first++) {
                    Threshold space(first);
                    const int want = first > end ? -1 : (first < begin ? begin : first);
                    EXPECT_EQ(n_search(begin, end, n, &space), want)
                        << "n=" << n << " " << begin << ".." << end << " first=" << first;
                    for (auto &p : space.probes) {
                        EXPECT_LE(static_cast<int>(p.size()), n);
                        ASSERT_FALSE(p.empty());
                        EXPECT_GE(p.front(), begin);
                        EXPECT_LE(p.back(), end);
                    }
                }
}

TEST(NSearch, ARangeOfAtMostNIsOneProbe) {
    Threshold space(2);
    EXPECT_EQ(n_search(0, 3, 4, &space), 2);
    ASSERT_EQ(space.probes.size(), 1u);
    EXPECT_EQ(space.probes[0], (std::vector<int>{0, 1, 2, 3}));
    Threshold single(0);
    EXPECT_EQ(n_search(5, 5, 4, &single), 5);
    EXPECT_EQ(single.probes.size(), 1u);
}

TEST(NSearch, ProbesShrinkTheRangeByAboutNPlusOne) {
    // 1000 indices with 4 probes a call: five parts a round, so about
    // log5(1000) + 1 calls.
    Threshold space(617);
    EXPECT_EQ(n_search(0, 999, 4, &space), 617);
    EXPECT_LE(space.probes.size(), 6u);
}

TEST(NSearch, NothingToSearch) {
    Threshold space(0);
    EXPECT_EQ(n_search(3, 2, 4, &space), -1);
    EXPECT_EQ(n_search(0, 3, 0, &space), -1);
    EXPECT_EQ(n_search(0, 3, 4, nullptr), -1);
    EXPECT_TRUE(space.probes.empty());
}

}  // namespace
