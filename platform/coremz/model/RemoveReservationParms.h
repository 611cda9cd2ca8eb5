// The remove-reservation request (code 125 to the central manager): the
// reservations to cancel, named by id ("all": every reservation the
// requester may remove; an occurrence suffix names one occurrence of a
// recurring one) or, without ids, selected by owner, owning group, machine
// and base partition; a begin and an end time pick the occurrences of a
// recurring reservation that fall in the window (below 1: not given).
//
// Wire order after the CmdParms fields: id list, user list, group list,
// host list, base-partition list, begin time (64-bit), end time (64-bit).
#ifndef COREMZ_REMOVERESERVATIONPARMS_H
#define COREMZ_REMOVERESERVATIONPARMS_H

#include <cstdint>

#include "coremz/runtime/string.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

class MzRemoveReservationParms : public CmdParms {
  public:
    MzRemoveReservationParms() : CmdParms(0) {}
    int route(MzStream &s) override;
    // The request on one line for the logs.
    string printData() const;

    Vector<string> ids{0, 5};
    Vector<string> users{0, 5};
    Vector<string> groups{0, 5};
    Vector<string> hosts{0, 5};
    Vector<string> base_partitions{0, 5};
    int64_t begin_time = 0;
    int64_t end_time = 0;
};

#endif
