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

class ReservationContext;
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
    int setup = 0;                                // the setup lead, seconds
    // Occurrences whose window begins at or after it are not looked at (no
    // other reservation reaches that far).
    int64_t horizon = 0;
    // Occurrences after it are not looked at; -1 (or 0): none is left out.
    int64_t expiration = -1;
    // RESERVATION_BY_NODE, RESERVATION_BY_HOSTLIST or RESERVATION_BY_JOBSTEP.
    int data_type = 0;
    int number_of_nodes = 0;
    std::vector<string> node_list;
    cmStep *step = nullptr;  // for RESERVATION_BY_JOBSTEP; the caller holds no lock on it
    // The reservation a change changes: its machines come first among the
    // candidates and it (with its occurrences) is left off the axis. Null
    // for a make.
    cmReservation *existing = nullptr;
    int who_can_reserve = 4;
    // Opens the failure lines ("RES: MakeReservationCmd" for a make).
    const char *request = "RES: MakeReservationCmd";
};

// The occurrences after the first that a search looks at: at most this
// many in all, counting the first.
const int ALTERNATE_SEARCH_OCCURRENCES = 60;

// selection is the caller's selection for the first occurrence's window
// (empty: the search makes it). For a one-time request, or when no later
// occurrence is looked at (up to the horizon, the expiration and
// ALTERNATE_SEARCH_OCCURRENCES), 0 and the selection is kept. Otherwise,
// when a set of the request's size is free for every occurrence looked at
// (any candidates of the first window for a count, the selection itself
// for a host list or a step), selection becomes that set and alternates
// stay empty; else selection is the first occurrence's machines and
// alternates get an entry for every occurrence whose machines are not all
// among them. -13 when the first or a later occurrence finds no machines;
// -38 when an occurrence's window (from its setup time) begins before the
// previous one ends. On failure selection and alternates are emptied.
// The windows' reservations and the spaces opened for them leave the
// axis again, and its current range is put back.
int selectAltResourceForRecurringReservation(ReservationContext *n, const AlternateSearch &search,
                                             std::vector<cmMachine *> &selection,
                                             ReservationAlternates &alternates);

// The start times of the occurrences after the first that a search with
// these values looks at (none for a one-time request).
std::vector<int64_t> laterOccurrenceStarts(const AlternateSearch &search);

// -38 (with its line) when some occurrence's window looked at by a search
// with these values begins before the previous one ends, else 0.
int checkOccurrenceWindows(const AlternateSearch &search);
// The same for a changed series: its schedule, the first occurrence the
// change applies to, the new duration and setup lead, the expiration.
int checkChangedSeriesWindows(const RecurringSchedule *schedule, int64_t first, int duration,
                              int setup, int64_t expiration);

// A changed series' alternates, computed again for the occurrences after
// the one starting at first (the first the change applies to): the
// series' machines serve where they are free, and an occurrence where they
// are not gets as many other machines as an alternate (the series left off
// the axis). 0, or -13 / -38 as the search gives them; on failure the
// series keeps no alternates. The caller holds the change's locks (as for
// the make).
int recomputeSeriesAlternates(ReservationContext *n, Hard *hard, cmReservation *series,
                              int64_t first, int who_can_reserve);

// 1 when reservation a at its occurrence starting at ta and reservation b
// at tb share a machine (or, for a Zorbane reservation, their partitions
// overlap), 0 when not, -1 when a is a Zorbane reservation without a
// partition for ta. A recurring reservation's alternate for the time is
// used in place of its own resources.
int overlap_resource(cmReservation *a, int64_t ta, cmReservation *b, int64_t tb);

#endif
