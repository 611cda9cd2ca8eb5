// The remove-reservation call (code 125 to the central manager).
//
//   MzRemoveReservationParms *p = nullptr;
//   mz_init_remove_reservation_param(340, &p);
//   p->ids.insert("host.3.r");
//   MzError *err = nullptr;
//   int rc = mz_remove_reservation_xtnd(340, &err, &p);
//   delete p;
//
// The central manager names the requester from the connection's MUNGE
// identity; the request's user name is informative only.
#ifndef COREMZ_MZRESERVATIONREMOVE_H
#define COREMZ_MZRESERVATIONREMOVE_H

#include "coremz/model/RemoveReservationParms.h"

class MzError;

// A new, empty request (the caller deletes it). 0, or -18 for another
// version than 340 or a missing address (*parms then null).
int mz_init_remove_reservation_param(int version, MzRemoveReservationParms **parms);

// Sends the request; an id without a host ("5", "5.r", "5.r.2") names a
// reservation of this host. The central manager's answer once it has done the
// work: 0 when everything named was cancelled (or had ended already), -17
// when an id names no reservation, -19 when the requester may not remove a
// named one (the others still go), -14 under another scheduler than
// backfill; -9 when the central manager could not be reached, -5 when it
// took the request and gave no answer within REQUEST_TIMEOUT, -18 for a missing request or another
// version than 340. The reason of a non-zero result is in *err (the caller deletes it).
int mz_remove_reservation_xtnd(int version, MzError **err, MzRemoveReservationParms **parms);

#endif
