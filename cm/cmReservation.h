// The negotiator's advance reservation: the core reservation with the
// machines it holds (a tree and a bit set by machine index), its Zorbane
// partition, its recurring schedule and, per occurrence whose resources
// were chosen, the chosen machines or partition (the alternates).
//
// Making, changing and passing reservations belongs to the reservation
// code; the time axis reads what this record holds.
#ifndef CM_CMRESERVATION_H
#define CM_CMRESERVATION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/Reservation.h"
#include "util/BTreeManager.h"
#include "util/BitVector.h"

class cmMachine;
class ZbPartition;

// The order of the reservations that hold a machine: by id, then by start.
int reservation_compare(const void *a, const void *b);

class cmReservation : public Reservation {
  public:
    cmReservation();
    ~cmReservation() override;

    // Holds the machine (the tree takes a reference, its index enters the
    // bit set) and enters the reservation into the machine's own tree; once.
    void addMachine(cmMachine *m);
    void removeMachine(cmMachine *m);
    // True when machine index i is one of the reserved machines.
    bool holdsMachineIndex(int i) const {
        return i >= 0 && i < machine_bits.size() && machine_bits.test(i);
    }
    bool recurs() const { return reservation_type == RECURRING; }
    // The object that holds the current occurrence: this one when it is an
    // occurrence object, else its first occurrence (null when missing or
    // not a cmReservation).
    cmReservation *currentOccurrence();

    BTreeManager<cmMachine, cmMachine> machines;  // one reference on each
    BitVector machine_bits;
    ZbPartition *zb_partition = nullptr;  // not owned; null when none
    int include_first_occurrence = 1;
    std::unique_ptr<RecurringSchedule> schedule;
    int64_t schedule_value = 0;  // passed through to the schedule's calls
    // Index by index with alternate_times (machines or partitions).
    std::vector<ZbPartition *> alternate_partitions;  // not owned
    int64_t occurrence_start_time = 0;                // recorded start of the current occurrence
};

#endif
