// An n-ary search for the lowest index of a range that has a solution,
// where having one is monotone (an index with a solution is followed only
// by indices with one). Each probe hands the space up to n ascending
// indices at once, so a space whose evaluation is costly (a round trip to
// other clusters) answers several candidates in one go.
#ifndef UTIL_NSEARCH_H
#define UTIL_NSEARCH_H

#include <vector>

class nSearchSpace {
  public:
    virtual ~nSearchSpace() = default;
    // The position, within candidates (ascending), of the first one that
    // has a solution; negative when none has.
    virtual int lowestCandidate(const std::vector<int> &candidates) = 0;
};

// The lowest index of begin..end (inclusive) with a solution, probing at
// most n indices per call of the space; -1 when none has one (or the range
// is empty, n below 1 or no space).
int n_search(int begin, int end, int n, nSearchSpace *space);

#endif
