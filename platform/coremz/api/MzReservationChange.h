// The change-reservation call (code 124 to the central manager).
//
//   int minutes = 30;
//   MZ_reservation_change add{RESERVATION_ADD_DURATION, &minutes};
//   MZ_reservation_change *changes[] = {&add, nullptr};
//   char *id = strdup("host.3.r");
//   MzError *err = nullptr;
//   int rc = mz_change_reservation(340, &err, &id, changes);
//
// The entries, in order, fill one request; a later entry of the same kind
// replaces an earlier one. The data of each code (ReservationChangeCode):
//   int:  1 (start offset, minutes), 2 and 3 (duration, offset, minutes),
//         4 and 5 (node count, change of it), 17 and 18 (1 yes, 0 no),
//         21 (c-nodes), 23 (4 firm, 8 soft), 26 (non-zero: one occurrence);
//   text: 0 (start "[mm/dd[/[cc]yy] ]HH:MM"), 9 (job step), 10 (job command
//         file), 19 (owner), 20 (group), 22 (host file), 24 (expiration, as
//         the start), 25 (recurrence "minute hour day month weekday");
//   a null-terminated array of names: 6, 7, 8 (hosts), 11 to 13 (users),
//         14 to 16 (groups).
// A code outside 0 to 26 is ignored. A host file (22) is read here, with
// the caller's own rights, into a host list; a job command file (10) is
// submitted here and its first step reserved for, the new job's id reported
// in *err and its steps bound once the change is made.
//
// The central manager names the requester from the connection's MUNGE
// identity.
#ifndef COREMZ_MZRESERVATIONCHANGE_H
#define COREMZ_MZRESERVATIONCHANGE_H

#include "coremz/model/ChangeReservationParms.h"

class MzError;

struct MZ_reservation_change {
    int code;
    void *data;
};

// Fills parms from the entries (a code 10 or 22 is left to the call). 0, or
// -18 with *why set (the caller deletes it) for a text that is no time or
// recurrence, or data missing. The start and the expiration are converted
// in local time.
int mz_fill_change_parms(MZ_reservation_change **entries, MzChangeReservationParms &parms,
                         MzError **why);

// Sends the change of the reservation *id (an id without a host names one
// of this host). The central manager's answer once the change is applied:
// 0, or a negative reservation return code (reservation_rc); -9 when the
// central manager could not be reached, -5 when it took the request and
// gave no answer within REQUEST_TIMEOUT (it may still be applied), -18 for another
// version than 340, a missing id or entry list or data that cannot be read.
// The reason of a non-zero result (and the job submitted for a code 10) is
// in *err (the caller deletes it).
int mz_change_reservation(int version, MzError **err, char **id, MZ_reservation_change **entries);

#endif
