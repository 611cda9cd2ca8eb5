// Choosing machines for a reservation window: every machine of the server
// path is rated for the window (cmMachine::availableForReservation), those
// that reach the requester's level become the candidates, kept in the
// negotiator's RESserverpath in RESmachine_prio_compare order, and a
// selection takes a number of them or the machines of a host list.
//
// Selections return a new vector that the caller owns (the machines are not
// referenced by it); an empty vector means none could be chosen. Times are
// 32-bit seconds. Callers hold "serverpath" for reading and "Update Queues".
#ifndef CM_RESERVATIONSELECTION_H
#define CM_RESERVATIONSELECTION_H

#include <vector>

#include "coremz/runtime/string.h"

class ReservationContext;
class cmMachine;
class cmReservation;
class cmStep;

// -1 when a comes first, 1 when b does: machines of the reservation being
// changed first, then higher rating, earlier end of the running steps, and
// the general machine order (MACHPRIO, then name).
int RESmachine_prio_compare(const void *a, const void *b);

// Puts the reservations of the window (but the one named leave_out) on the
// backfill scheduler's time axis and makes the window the axis' current
// range, so that a machine one of them holds is not free for the window;
// the caller clears them again (Hard::clearReservationVirtualSpace) and
// keeps the range (VirtualRangeKeeper). Nothing under another scheduler.
// With counters_only, for a selection that reads only the machines'
// reservation counters (by count, by host list), the reservations' spaces
// carry only those counters (the window's own first space is whole), and
// they must go again before anything else reads the axis.
void placeReservationsOfWindow(ReservationContext *n, long begin, long end, const string *leave_out,
                               bool counters_only = false);

// The machines a host list names, referenced while it lives. all_known is
// false (and machines empty) for no list, for the single word "all" or
// "free", or when a name is not a known machine.
struct NamedMachines {
    explicit NamedMachines(const std::vector<string> *hosts);
    ~NamedMachines();
    NamedMachines(const NamedMachines &) = delete;
    NamedMachines &operator=(const NamedMachines &) = delete;
    std::vector<cmMachine *> machines;
    bool all_known = false;
};

// Rebuilds n's candidates for the window; their count.
int gatherMachinesAvailableForReservation(ReservationContext *n, int begin, int end,
                                          cmReservation *existing, int who_can_reserve);

// A copy of the candidates of the last gathering, in their order.
std::vector<cmMachine *> candidatesForReservation(ReservationContext *n);

// The first count candidates, or none when there are fewer.
std::vector<cmMachine *> selectMachinesForReservation(ReservationContext *n, int count);

// The machines of hosts (or every candidate for the single word "all" or
// "free"). rc is set to 0, or to -11 for a name that is not a machine, -12
// for a machine that does not permit reservations, -13 for one that is not
// free; up to tolerance names may be missed. When the selection succeeds rc
// is 0 again, so that a tolerated miss does not turn a good result into a
// refusal.
std::vector<cmMachine *> selectMachinesForReservation(ReservationContext *n,
                                                      const std::vector<string> &hosts, int &rc,
                                                      int begin, int end, cmReservation *existing,
                                                      int who_can_reserve, int tolerance);

// The machines the step would run on (its placement by the backfill
// scheduler, for a reservation), each once, in machine order; none for a
// Zorbane step, under another scheduler or when it cannot be placed. The
// caller holds the step's write lock.
std::vector<cmMachine *> selectMachinesForReservation(ReservationContext *n, cmStep *step);

#endif
