// The reservation calls of the library: making a reservation through the
// local schedd (code 123), and binding steps to one (code 126).
//
//   MzMakeReservationParms *p = nullptr;
//   mz_init_reservation_param(340, &p);
//   p->start_time = ...; p->duration = 3600;
//   p->data_type = MzMakeReservationParms::BY_NODE; p->number_of_nodes = 2;
//   char *id = nullptr; MzError *err = nullptr;
//   int rc = mz_make_reservation(340, p, &id, &err);   // 0: made, id "host.N.r"
//   free(id); delete p;
//
// The schedd numbers the reservation and names the requester from the
// connection's MUNGE identity; the owner, administrator, schedd host and
// number fields of the request are its own to fill. A negative answer is a
// reservation return code (reservation_rc).
#ifndef COREMZ_MZRESERVATION_H
#define COREMZ_MZRESERVATION_H

#include "coremz/model/ReservationBindParms.h"
#include "coremz/model/ReservationParms.h"

class MzError;

// A new request with the defaults (firm binding left to the negotiator, the
// submitting host and the owning group filled from this process). 0, or -1
// for another version than 340 (nothing made).
int mz_init_reservation_param(int version, MzMakeReservationParms **parms);

// Sends the request to this host's schedd. 0 when the reservation was made,
// with *id its id (malloc'd) when id is given; else the negative code with
// the reason in *err (the caller deletes it): a reservation return code, or
// -9 (RESERVATION_API_CANT_CONNECT) when the schedd could not be reached,
// -5 when it took the request and gave no answer within REQUEST_TIMEOUT
// (the reservation may still have been made) or without a configuration,
// -18 for a missing or bad request. The number and host the schedd gave are in *id also when
// the request was refused after it was numbered.
int mz_make_reservation(int version, MzMakeReservationParms *parms, char **id, MzError **err);

// Binds the idle steps the request names to its reservation, or unbinds
// them (code 126 to the central manager). The central manager's answer: 0
// accepted (steps it refuses are only logged there), -5, -14, -17, -19 or
// -21 (reservation_rc), with the reason in *err; -9 when the central
// manager could not be reached, -5 when it took the request and gave no
// answer within REQUEST_TIMEOUT, -18 for a missing request or another
// version than 340.
int mz_bind(int version, MzBindParms *parms, MzError **err);

#endif
