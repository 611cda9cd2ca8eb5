// The n-ary search over a monotone range.
#include "util/NSearch.h"

#include <cstddef>
#include <cstdint>

int n_search(int begin, int end, int n, nSearchSpace *space) {
    if (space == nullptr || n < 1 || begin > end) return -1;
    int lo = begin, hi = end, found = -1;
    std::vector<int> probes;
    while (lo <= hi) {
        probes.clear();
        const int64_t count = static_cast<int64_t>(hi) - lo + 1;
        if (count <= n) {
            for (int i = lo; i <= hi; i++) probes.push_back(i);
        } else {
            // n probes cutting lo..hi into n + 1 parts of near equal size,
            // each inside the range and ascending.
            for (int k = 1; k <= n; k++) {
                const int p = static_cast<int>(lo - 1 + (k * count + n) / (n + 1));
                if (probes.empty() || p > probes.back()) probes.push_back(p);
            }
        }
        const int at = space->lowestCandidate(probes);
        const bool hit = at >= 0 && at < static_cast<int>(probes.size());
        if (count <= n) return hit ? probes[static_cast<size_t>(at)] : found;
        if (!hit) {
            lo = probes.back() + 1;
            continue;
        }
        found = probes[static_cast<size_t>(at)];
        hi = found - 1;
        if (at > 0) lo = probes[static_cast<size_t>(at) - 1] + 1;
    }
    return found;
}
