// The top-dog plan of a scale-across step.
#include "cm/scaleacross/ScaleAcrossTopDogPlan.h"

#include <algorithm>
#include <climits>

#include "cm/scheduler/Scheduler.h"
#include "cm/state/MetaData.h"
#include "coremz/runtime/debug.h"
#include "util/NSearch.h"

namespace scale_across {

// Turns the locals' scheduling aids into the range of release times the top-dog search covers. The
// answers are merged into sorted lists, the releases are cut into regions wherever a consume falls
// between two neighbouring run ends, and one region is picked by probing region ends through the
// search space. The region code relies on the ascending order that aggregate_aids produces.
// Nothing is kept between calls here; refusal texts go to the shared SchedulingReasons.
int clamp_delta(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int delta_to_prior_T_NOW(time_t now, time_t prior) {
    if (prior == 0) return -1;
    // Both times are widened before subtracting, so a huge gap is clamped instead of wrapping:
    // 1060 and 1000 give 60.
    return clamp_delta(static_cast<int64_t>(now) - static_cast<int64_t>(prior));
}

namespace {
void add_once(std::vector<int> &list, int v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}
}  // namespace

void aggregate_aids(const std::vector<ClusterAid> &aids, std::vector<int> &releases,
                    std::vector<int> &consumes) {
    // Whatever the caller left in the lists is dropped, so the result depends on aids alone.
    releases.clear();
    consumes.clear();
    for (const ClusterAid &c : aids) {
        // A null aid gets zero counts, which also keeps the loops below from dereferencing it.
        const int nr = c.aid != nullptr ? c.aid->_resource_release_time_deltas.size() : 0;
        const int nc = c.aid != nullptr ? c.aid->_resource_consume_time_deltas.size() : 0;
        const bool limit = c.aid != nullptr && (c.aid->_flags & 1) != 0;
        dprintfx(D_NEGOTIATE,
                 "SA: Local cluster %s: %d releases, %d consumes, max_top_dogs reached = %s\n",
                 c.cluster.data(), nr, nc, limit ? "true" : "false");
        for (int i = 0; i < nr; i++) {
            const int v = c.aid->_resource_release_time_deltas[i];
            dprintfx(D_FULLDEBUG, "SA:     resource release time = %d\n", v);
            add_once(releases, v);
        }
        for (int i = 0; i < nc; i++) {
            const int v = c.aid->_resource_consume_time_deltas[i];
            dprintfx(D_FULLDEBUG, "SA:     resource consume time = %d\n", v);
            add_once(consumes, v);
        }
    }
    // regions() compares neighbouring releases and takes the first matching consume, so both lists
    // must be ascending.
    std::sort(releases.begin(), releases.end());
    std::sort(consumes.begin(), consumes.end());
    dprintfx(D_NEGOTIATE, "SA: Aggregate: %d releases, %d consumes\n",
             static_cast<int>(releases.size()), static_cast<int>(consumes.size()));
    for (int v : releases) dprintfx(D_FULLDEBUG, "SA:     release time delta = %d\n", v);
    for (int v : consumes) dprintfx(D_FULLDEBUG, "SA:     consume time delta = %d\n", v);
}

int max_top_dogs_reasons(const std::vector<ClusterAid> &aids) {
    int at_limit = 0;
    string why;
    for (const ClusterAid &c : aids) {
        if (c.aid == nullptr || (c.aid->_flags & 1) == 0) continue;
        dprintfToBuf(why, 2,
                     "This step can not become a top-dog on cluster %s. MAX_TOP_DOGS limit reached "
                     "on this cluster.\n",
                     c.cluster.data());
        SchedulingReasons::add(why);
        at_limit++;
    }
    return at_limit;
}

string no_release_reason(int clusters, int at_limit) {
    // Without the clusters > 0 test, 0 == 0 would report the limit as reached on all of no
    // clusters.
    if (clusters > 0 && at_limit == clusters)
        return string(
            "MAX_TOP_DOGS limit reached on all local clusters.\n"
            "Not enough resources for this step as top-dog.\n");
    return string("Not enough resources for this step as top-dog.\n");
}

std::vector<Region> regions(const std::vector<int> &R, int64_t W, const std::vector<int> &C) {
    std::vector<Region> out;
    if (R.empty()) return out;
    // Begins with one region over all releases. Each cut shortens the last region and appends the
    // rest, so the regions always cover every release without gaps or overlap.
    out.push_back({0, static_cast<int>(R.size()) - 1, kNoConsume});
    for (size_t i = 0; i + 1 < R.size(); i++) {
        const int64_t from = static_cast<int64_t>(R[i]) + W;
        const int64_t to = static_cast<int64_t>(R[i + 1]) + W;
        for (int c : C) {
            // The lower bound is included and the upper is not. With R = {0, 100} and W = 50, a
            // consume at 50 cuts but one at 150 does not.
            if (c >= from && c < to) {
                // For R = {0, 100, 200, 300}, W = 50 and C = {180}, the gap at i = 1 is [150,
                // 250), giving releases 0 to 1 ended by 180, then 2 to 3.
                out.back().last = static_cast<int>(i);
                out.back().consume = c;
                out.push_back(
                    {static_cast<int>(i) + 1, static_cast<int>(R.size()) - 1, kNoConsume});
                // One cut per gap is enough; with C ascending, the earliest consume is the one
                // recorded.
                break;
            }
        }
    }
    for (size_t k = 0; k < out.size(); k++)
        dprintfx(D_NEGOTIATE,
                 "SA: Region %2d: first_release_time_delta = %4d, last_release_time_delta = %4d "
                 "[consume_time_delta = %4d]\n",
                 static_cast<int>(k), R[static_cast<size_t>(out[k].first)],
                 R[static_cast<size_t>(out[k].last)], out[k].consume);
    return out;
}

Region region_to_search(const std::vector<Region> &rs, nSearchSpace *space) {
    // last below first marks an empty range.
    if (rs.empty()) return {0, -1, kNoConsume};
    if (rs.size() == 1 || space == nullptr) return rs.back();
    std::vector<int> candidates;
    std::vector<size_t> of_region;
    for (size_t k = 1; k < rs.size(); k++) {
        // The last release before region k is the end of region k - 1. The final region is never
        // offered, since it is the fallback.
        candidates.push_back(rs[k].first - 1);
        of_region.push_back(k - 1);
        // Wait until three ends are collected or none are left: five ends go out as three, then
        // two.
        if (candidates.size() < 3 && k + 1 < rs.size()) continue;
        const int p = space->lowestCandidate(candidates);
        // A position outside the offered list means no end in this batch has a solution.
        if (p >= 0 && p < static_cast<int>(candidates.size()))
            return rs[of_region[static_cast<size_t>(p)]];
        candidates.clear();
        of_region.clear();
    }
    return rs.back();
}

string top_dog_message(time_t considered_at, time_t start) {
    char a[64] = "", b[64] = "";
    ctime_r(&considered_at, a);
    ctime_r(&start, b);
    string m;
    // ctime_r ends its text with a newline, so the format adds none after either time.
    dprintfToBuf(m, 2, "This step is top-dog.\nConsidered at: %sWill start by: %s", a, b);
    return m;
}

}  // namespace scale_across
