// The Zorbane partitions of the negotiator's SETUP and ACTIVE reservations,
// for the cycle start.
#ifndef CM_RESERVEDZBPARTITIONS_H
#define CM_RESERVEDZBPARTITIONS_H

#include <vector>

#include "coremz/runtime/string.h"

class ZbPartition;

// Appends each partition once, in the reservation tree's order, leaving
// out the reservation of that id (null: none). A series stands for its
// current occurrence. Takes global_reservation_path.lock for reading.
void reserved_zb_partitions(const string *leave_out, std::vector<ZbPartition *> &out);

#endif
