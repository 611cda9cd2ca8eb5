// Alternate resources of a recurring reservation. A recurring request is
// made, when it can, with one machine set that is free for every known
// future space of the time axis. When no such set exists the request looks
// again occurrence by occurrence and records, for the occurrences whose
// machines differ from those of its first occurrence, an alternate: the
// occurrence's start time with the names of the machines it uses instead.
//
// overlap_resource tells whether two reservations, each at a given
// occurrence start time, use common resources, alternates included.
//
// The search runs on the scheduling axis with "serverpath" held for reading
// and "Update Queues" held, as the make and change requests hold them.
#ifndef CM_RESERVATIONALTERNATES_H
#define CM_RESERVATIONALTERNATES_H

#include <cstdint>
#include <vector>

#include "coremz/runtime/string.h"

class cm;
class cmMachine;
class Hard;
class cmReservation;
class cmStep;
class RecurringSchedule;

// Occurrence start times, each with the machine names it uses.
struct ReservationAlternates {
    std::vector<int64_t> times;
    std::vector<std::vector<string>> machines;
    void clear() {
        times.clear();
        machines.clear();
    }
    bool empty() const { return times.empty(); }
};

// What the search needs of the request.
struct AlternateSearch {
    Hard *hard = nullptr;                         // the backfill scheduler (its time axis)
    const RecurringSchedule *schedule = nullptr;  // null: a one-time request
    int64_t first = 0;                            // start of the first occurrence
    int duration = 0;                             // seconds
    int setup = 0;                                // RESERVATION_SETUP_TIME
    // Occurrences that begin at or after it are not looked at.
    int64_t horizon = 0;
    int data_type = 0;  // RESERVATION_BY_NODE or RESERVATION_BY_JOBSTEP
    int number_of_nodes = 0;
    cmStep *step = nullptr;  // for RESERVATION_BY_JOBSTEP; the caller holds no lock on it
    // The reservation a change changes: its machines come first among the
    // candidates and it is left off the axis. Null for a make.
    cmReservation *existing = nullptr;
    int who_can_reserve = 4;
    // Opens the failure line ("RES: MakeReservationCmd" for a make).
    const char *request = "RES: MakeReservationCmd";
};

// selection is the request's first selection. When it is not empty, or the
// request is one-time, 0 and nothing else: that set serves every
// occurrence. Otherwise selection becomes the machines of the first
// occurrence and alternates gets an entry for every later occurrence (up to
// the last space of the axis or the horizon) whose machines are not all
// among them. 0; -13 when some occurrence finds no machines; -38 when an
// occurrence's window (from its setup time) begins before the previous one
// ends. On failure selection and alternates are emptied.
int selectAltResourceForRecurringReservation(cm *n, const AlternateSearch &search,
                                             std::vector<cmMachine *> &selection,
                                             ReservationAlternates &alternates);

// 1 when reservation a at its occurrence starting at ta and reservation b
// at tb share a machine (or, for a Zorbane reservation, their partitions
// overlap), 0 when not, -1 when a is a Zorbane reservation without a
// partition for ta. A recurring reservation's alternate for the time is
// used in place of its own resources.
int overlap_resource(cmReservation *a, int64_t ta, cmReservation *b, int64_t tb);

#endif
