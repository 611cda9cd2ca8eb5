// The walk of the reservations that a placement of a step bound to a
// reservation makes before it runs (Hard::calculateInterfereTime), and the
// one walk that holds the walks of every placement over a range of starts
// (the top-dog search's quick pass; the methods in
// cm/backfill/HardVirtualSpaces.cpp).
#ifndef CM_BOUNDWALK_H
#define CM_BOUNDWALK_H

#include "coremz/runtime/string.h"

class cmReservation;
class cmStep;

namespace placement {

// A walk over [begin, end] of every reservation but the step's own
// (leave_out); made is false where the placement walks none.
struct BoundWalk {
    bool made = false;
    bool soft = false;  // the step is soft-bound (the walk is logged)
    long begin = 0;
    long end = 0;
    string leave_out;
};

// The walk of a placement at t0 of step, bound to res:
// - soft-bound: [t0, t0 + the step's hard wall clock limit];
// - firm-bound: [the reservation's end, t0 + the longest wall clock limit
//   of the cycle], when the reservation ends before that;
// - else: [t0, t0].
BoundWalk bound_walk(cmStep *step, cmReservation *res, long t0);

// One walk holding the walks of the placements at every t0 in [from, to]:
// each begins at t0 or at the reservation's end, and ends at t0 plus a
// fixed length, so they lie within the walk at from's begin (the
// reservation's end where from's placement walks none) to to's end; a
// placement walks none at any t0 when to's walks none (the firm-bound walk
// is made from the first t0 whose reach passes the reservation's end on).
BoundWalk bound_walks_over(cmStep *step, cmReservation *res, long from, long to);

}  // namespace placement

#endif
