// Reservations on the Zorbane machine: a reservation holds one partition
// instead of machines. Its partition is found by the placement that
// schedules Zorbane steps, for the step a request names or for a temporary
// step made for the purpose ("fake_res_step"), with the other Zorbane
// reservations of the window set aside; an existing reservation's own
// partition is tested again over a new window.
#ifndef CM_CMRESERVATIONZB_H
#define CM_CMRESERVATIONZB_H

#include <cstdint>

#include "coremz/runtime/string.h"

class cm;
class cmStep;
class cmReservation;
class cmZbPartition;
class ZbPartition;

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

// Whether no other Zorbane reservation (existing left out) holds a part of
// p in its reserved time that meets begin to end.
bool zb_partition_free_in_window(cm *n, ZbPartition *p, int64_t begin, int64_t end,
                                 cmReservation *existing);

// Whether Zorbane reservations can be made now: the support is on, the
// system is active and the negotiator has its machine model.
bool zorbane_reservations_possible(cm *n);

#endif
