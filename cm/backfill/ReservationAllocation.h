// A reservation's entry in the backfill scheduler's resource-allocation
// list: the reservation (one reference) for the occurrence starting at the
// allocation's start, with the machines (each referenced) or the Zorbane
// partition it holds.
#ifndef CM_RESERVATIONALLOCATION_H
#define CM_RESERVATIONALLOCATION_H

#include <vector>

#include "cm/backfill/ResourceAllocation.h"

class cmReservation;
class cmMachine;
class ZbPartition;

class ReservationAllocation final : public ResourceAllocation {
  public:
    // Takes a reference on res; the machines and the partition are added by
    // the caller (addMachine takes a reference on each).
    ReservationAllocation(cmReservation *res, long start);
    ~ReservationAllocation() override;

    void addMachine(cmMachine *m);
    // start + the reservation's duration, 0x7fffffff past the time range.
    long expectedEndTime() override;
    ResourceUpdatingContainer *createResourceUpdatingContainer() override;

    cmReservation *reservation;
    std::vector<cmMachine *> machines;
    ZbPartition *zb_partition = nullptr;  // not owned
    unsigned char keep = 0;               // kept across cycles
};

#endif
