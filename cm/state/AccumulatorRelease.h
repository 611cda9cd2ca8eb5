// The placements (the backfill scheduler's Accumulator) that a scale-across
// step keeps for its local clusters are made and read by the backfill
// scheduler; the step's records only let them go, through this
// (defined with the accumulator, cm/backfill/Accumulator.cpp).
#ifndef CM_ACCUMULATORRELEASE_H
#define CM_ACCUMULATORRELEASE_H

class Accumulator;

// Frees a (null: nothing).
void release_accumulator(Accumulator *a);

#endif
