// The plan of a scale-across step's top-dog search on the main cluster:
// the delta an aid order carries, the local clusters' release and consume
// times gathered into one list each, the MAX_TOP_DOGS refusals, the
// regions of release times (runs of starts whose ends no consume
// separates) and the region the n-ary search then runs over. Times are
// seconds after T_NOW; every delta is computed in 64 bits and clamped to
// the 32-bit form that travels.
#ifndef CM_SCALEACROSS_SCALEACROSSTOPDOGPLAN_H
#define CM_SCALEACROSS_SCALEACROSSTOPDOGPLAN_H

#include <cstdint>
#include <ctime>
#include <vector>

#include "coremz/runtime/string.h"

class MetaResponseSchedulingAid;
class nSearchSpace;

namespace scale_across {

// No region ends in a consume: the last region's bound.
constexpr int kNoConsume = 1000000000;

// v clamped to the 32-bit range.
int clamp_delta(int64_t v);
// The delta an aid order carries: T_NOW minus the previous T_NOW, -1
// without a previous one (0).
int delta_to_prior_T_NOW(time_t now, time_t prior);

// One local cluster's answer to the aid order; a null aid is a cluster
// that did not answer (counted as an empty answer).
struct ClusterAid {
    string cluster;
    MetaResponseSchedulingAid *aid;
};

// The release and consume times of every answer, each once, ascending
// (logged per cluster and aggregated).
void aggregate_aids(const std::vector<ClusterAid> &aids, std::vector<int> &releases,
                    std::vector<int> &consumes);

// Adds the MAX_TOP_DOGS reason of each cluster that reached its limit;
// returns how many did.
int max_top_dogs_reasons(const std::vector<ClusterAid> &aids);
// The reason when no release time is known: clusters answered in all,
// at_limit of them at their MAX_TOP_DOGS limit.
string no_release_reason(int clusters, int at_limit);

struct Region {
    int first;    // release index
    int last;     // release index
    int consume;  // the consume that ends it; kNoConsume for the last one
};

// The regions of releases R for a run of W seconds with consumes C: a new
// region starts at i + 1 when a consume lies in [R[i] + W, R[i+1] + W).
// Logged. Empty for no releases.
std::vector<Region> regions(const std::vector<int> &R, int64_t W, const std::vector<int> &C);

// The region the search runs over: region ends offered to space three at
// a time, lowest first; the region whose end first has a solution, else
// the last one.
Region region_to_search(const std::vector<Region> &regions, nSearchSpace *space);

// The query message of a step that became a top dog.
string top_dog_message(time_t considered_at, time_t start);

}  // namespace scale_across

#endif
