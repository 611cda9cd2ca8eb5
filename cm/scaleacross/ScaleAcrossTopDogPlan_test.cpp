// The top-dog plan of a scale-across step: the aid order's delta, the
// aggregation of the clusters' times, the MAX_TOP_DOGS texts, the regions
// of release times and the region the search runs over.
#include "cm/scaleacross/ScaleAcrossTopDogPlan.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

#include "cm/scheduler/Scheduler.h"
#include "cm/state/MetaData.h"
#include "util/NSearch.h"

namespace scale_across {
namespace {

// Tests the planning functions on plain values, without a cluster or a running scheduler. Tables
// of cases cover the delta arithmetic and the cutting of releases into regions, while the Aids
// fixture builds scheduling-aid answers for the merging and the refusal texts. The choice of
// region is checked with a scripted search space that records which region ends it was offered, so
// both the result and the batches of offers can be compared.
TEST(TopDogPlan, DeltaToThePreviousTNow) {
    struct Case {
        time_t now, prior;
        int delta;
    };
    const Case cases[] = {
        {1060, 0, -1},  // no previous top dog
        {1060, 1000, 60},
        {1000, 1000, 0},
        {static_cast<time_t>(1) << 40, 1, INT_MAX},  // clamped, never wrapped
        {1, static_cast<time_t>(1) << 40, INT_MIN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(delta_to_prior_T_NOW(c.now, c.prior), c.delta) << c.now << " " << c.prior;
    EXPECT_EQ(clamp_delta(static_cast<int64_t>(INT_MAX) + 5), INT_MAX);
    EXPECT_EQ(clamp_delta(-7), -7);
}

// Holds a reference to each answer it makes until the test is over. It also empties the shared
// reasons on both sides of a test, so counts and texts start from nothing.
class Aids : public ::testing::Test {
  protected:
    void SetUp() override { SchedulingReasons::clear(); }
    ~Aids() override {
        for (MetaResponseSchedulingAid *a : made) a->rel_ref("test");
        SchedulingReasons::clear();
    }
    // flags is 0 unless given, meaning the cluster is below its MAX_TOP_DOGS limit; 1 sets the bit
    // the plan tests.
    MetaResponseSchedulingAid *aid(const std::vector<int> &releases,
                                   const std::vector<int> &consumes, int flags = 0) {
        auto *a = new MetaResponseSchedulingAid();
        a->get_ref("test");
        for (int r : releases) a->_resource_release_time_deltas.insert(r);
        for (int c : consumes) a->_resource_consume_time_deltas.insert(c);
        a->_flags = flags;
        made.push_back(a);
        return a;
    }
    std::vector<MetaResponseSchedulingAid *> made;
};

// 100 and 180 are reported by two clusters and must appear once, and D's missing answer must add
// nothing.
TEST_F(Aids, TimesOfEveryClusterOnceAscending) {
    std::vector<ClusterAid> aids{{string("B"), aid({300, 100}, {180})},
                                 {string("C"), aid({100, 50}, {400, 180})},
                                 {string("D"), nullptr}};
    // The stray 7 in each list must be gone afterwards, which proves the outputs are cleared
    // first.
    std::vector<int> releases{7}, consumes{7};
    aggregate_aids(aids, releases, consumes);
    EXPECT_EQ(releases, (std::vector<int>{50, 100, 300}));
    EXPECT_EQ(consumes, (std::vector<int>{180, 400}));
}

// Only B is at its limit, so one reason is added. The summary about all local clusters appears for
// 2 of 2, but not for 1 of 2 or 0 of 0.
TEST_F(Aids, MaxTopDogsTexts) {
    std::vector<ClusterAid> aids{{string("B"), aid({}, {}, 1)}, {string("C"), aid({100}, {})}};
    EXPECT_EQ(max_top_dogs_reasons(aids), 1);
    ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
    EXPECT_STREQ(SchedulingReasons::reasons[0].data(),
                 "This step can not become a top-dog on cluster B. MAX_TOP_DOGS limit reached on "
                 "this cluster.\n");
    EXPECT_STREQ(no_release_reason(2, 2).data(),
                 "MAX_TOP_DOGS limit reached on all local clusters.\n"
                 "Not enough resources for this step as top-dog.\n");
    EXPECT_STREQ(no_release_reason(2, 1).data(),
                 "Not enough resources for this step as top-dog.\n");
    EXPECT_STREQ(no_release_reason(0, 0).data(),
                 "Not enough resources for this step as top-dog.\n");
}

// Answers the region ends it is offered from a set of indices with a
// solution, recording each offer.
class Ends : public nSearchSpace {
  public:
    explicit Ends(std::vector<int> s) : solved(std::move(s)) {}
    // Returns a position in the offered list, not a release index. Candidates are scanned in the
    // order offered, so with several solved ends the first one wins, and -1 means none is solved.
    int lowestCandidate(const std::vector<int> &candidates) override {
        offers.push_back(candidates);
        for (size_t i = 0; i < candidates.size(); i++)
            for (int s : solved)
                if (candidates[i] == s) return static_cast<int>(i);
        return -1;
    }
    std::vector<int> solved;
    std::vector<std::vector<int>> offers;
};

// Covers both edges of a gap: a consume exactly at an end cuts, one exactly at the next end does
// not. In "every gap", R = {0, 10, 20} with W = 5 has the gaps [5, 15) and [15, 25); 6 and 16 fall
// one in each, so every release becomes its own region.
TEST(TopDogPlanRegions, ConsumesBetweenEndsCutTheReleases) {
    struct Case {
        const char *what;
        std::vector<int> R;
        int64_t W;
        std::vector<int> C;
        std::vector<std::array<int, 3>> regions;  // first, last, consume
    };
    const Case cases[] = {
        {"one consume", {0, 100, 200, 300}, 50, {180}, {{0, 1, 180}, {2, 3, kNoConsume}}},
        {"no consume", {0, 100, 200, 300}, 50, {}, {{0, 3, kNoConsume}}},
        {"consume at the first end", {0, 100}, 50, {50}, {{0, 0, 50}, {1, 1, kNoConsume}}},
        {"consume at the second end", {0, 100}, 50, {150}, {{0, 1, kNoConsume}}},
        {"consume before the first end", {0, 100}, 50, {40}, {{0, 1, kNoConsume}}},
        {"every gap", {0, 10, 20}, 5, {6, 16}, {{0, 0, 6}, {1, 1, 16}, {2, 2, kNoConsume}}},
        {"the first consume of a gap", {0, 100}, 0, {20, 60}, {{0, 0, 20}, {1, 1, kNoConsume}}},
        {"one release", {30}, 50, {10}, {{0, 0, kNoConsume}}},
        {"none", {}, 50, {10}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::array<int, 3>> got;
        // Region has no comparison operator, so each one is copied into an array that EXPECT_EQ
        // can compare and print.
        for (const Region &r : regions(c.R, c.W, c.C)) got.push_back({r.first, r.last, r.consume});
        EXPECT_EQ(got, c.regions) << c.what;
    }
}

TEST(TopDogPlanRegions, RegionEndsAreOfferedThreeAtATime) {
    // R = {0, 100, 200, 300}, W = 50, C = {180}: the end of region 0 is
    // offered at once, region 1 being the last.
    const std::vector<Region> two = regions({0, 100, 200, 300}, 50, {180});
    // With no solved end the search falls back to the last region, releases 2 to 3, although that
    // region was never offered.
    Ends none({});
    Region r = region_to_search(two, &none);
    EXPECT_EQ(none.offers, (std::vector<std::vector<int>>{{1}}));
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(r.last, 3);
    // Release 1 ends region 0, so a solution there selects releases 0 to 1.
    Ends first({1});
    r = region_to_search(two, &first);
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.last, 1);

    // Six one-release regions: ends 0, 1, 2 first, then 3, 4.
    const std::vector<Region> six = regions({0, 10, 20, 30, 40, 50}, 0, {5, 15, 25, 35, 45});
    ASSERT_EQ(six.size(), 6u);
    // The first batch {0, 1, 2} has no solution. In {3, 4} the answer is position 1, which must be
    // mapped back to region 4.
    Ends late({4});
    r = region_to_search(six, &late);
    EXPECT_EQ(late.offers, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4}}));
    EXPECT_EQ(r.first, 4);
    // Ends 1 and 2 are both solved; the lower one is taken and no second batch is offered.
    Ends early({1, 2});
    r = region_to_search(six, &early);
    EXPECT_EQ(early.offers.size(), 1u);
    EXPECT_EQ(r.first, 1);

    // A single region is searched whole without an offer.
    Ends untouched({0});
    // End 0 is marked solved on purpose: had it been offered, the untouched offer list would show
    // it.
    r = region_to_search(regions({0, 100}, 50, {}), &untouched);
    EXPECT_TRUE(untouched.offers.empty());
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.last, 1);
}

// The expected text is built with ctime_r as well, so the test holds in any time zone. Its
// trailing newline puts "Will start by" on a line of its own.
TEST(TopDogPlan, TheTopDogMessageShowsBothTimes) {
    const time_t at = 1800000000, start = at + 600;
    char a[64], b[64];
    ctime_r(&at, a);
    ctime_r(&start, b);
    EXPECT_EQ(std::string(top_dog_message(at, start).data()),
              std::string("This step is top-dog.\nConsidered at: ") + a + "Will start by: " + b);
}

}  // namespace
}  // namespace scale_across
