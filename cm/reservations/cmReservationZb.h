// Reservations on the Zorbane machine: a reservation holds one partition
// instead of machines. Its partition is found by the placement that
// schedules Zorbane steps, for the step a request names or for a temporary
// step made for the purpose ("fake_res_step"), with the other Zorbane
// reservations of the window set aside; an existing reservation's own
// partition is tested again over a new window.
#ifndef CM_CMRESERVATIONZB_H
#define CM_CMRESERVATIONZB_H

#include <cstdint>
#include <utility>
#include <vector>

#include "coremz/runtime/string.h"

class ReservationContext;
class cmStep;
class cmReservation;
class cmZbPartition;
class ZbPartition;
class RecurringSchedule;

// The later occurrences of a Zorbane series, each start with the
// partition it holds instead of the series' own (one reference each).
struct ZbAlternates {
    std::vector<std::pair<int64_t, cmZbPartition *>> entries;
    ZbAlternates() = default;
    ZbAlternates(const ZbAlternates &) = delete;
    ZbAlternates &operator=(const ZbAlternates &) = delete;
    ~ZbAlternates() { clear(); }
    void clear();
    bool empty() const { return entries.empty(); }
};

// The partition the Zorbane step could run on from begin to end, with one
// reference for the caller, or null. The step's wall-clock limit and
// reservation id are the same afterwards. The caller holds no Zorbane lock.
cmZbPartition *selectZorbaneResourcesForReservation(cmStep *step, int begin, int end,
                                                    cmReservation *existing, int who_can_reserve);
// A partition of at least cnodes compute nodes; with cnodes below 1 and an
// existing reservation, that reservation's own partition when it is still
// free over the window. One reference for the caller, or null.
cmZbPartition *selectZorbaneResourcesForReservation(int cnodes, int begin, int end,
                                                    cmReservation *existing, int who_can_reserve);

// The temporary step of a selection: in no queue or index, its job numbered
// 0 and named after name, the step's wall-clock limit duration seconds.
cmStep *allocateZorbaneReservationStep(const string &name, int duration);
void destroyZorbaneReservationStep(cmStep *step);

// The alternates of a Zorbane series whose first occurrence holds kept:
// every later occurrence (starts) whose window, from its setup time,
// another reservation's partition meets gets a partition of its own,
// found as the first one was (for the step, or for cnodes c-nodes), and
// named id when the placement names none. existing is the series a change
// changes (left out of the other reservations), null for a make. 0, or
// -13 with the line of the first occurrence without resources
// (alternates then empty).
int selectZorbaneAlternates(ReservationContext *n, cmZbPartition *kept,
                            const std::vector<int64_t> &starts, int setup, int duration,
                            cmStep *step, int cnodes, const string &id, int who_can_reserve,
                            const RecurringSchedule *schedule, ZbAlternates &alternates,
                            cmReservation *existing = nullptr);

// Whether no other Zorbane reservation (existing left out) holds a part of
// p in its reserved time that meets begin to end.
bool zb_partition_free_in_window(ReservationContext *n, ZbPartition *p, int64_t begin, int64_t end,
                                 cmReservation *existing);

// The partition of the Zorbane reservation (its current occurrence for a
// series) that step is bound to, with one reference, its id and whether
// it is set aside now (SETUP or ACTIVE); null when the step is bound to
// none (cmZbPlacement::bound_partition).
ZbPartition *bound_zorbane_partition(cmStep *step, string &reservation_id, bool &set_aside);

// Whether Zorbane reservations can be made now: the support is on, the
// system is active and the negotiator has its machine model.
bool zorbane_reservations_possible(ReservationContext *n);

#endif
