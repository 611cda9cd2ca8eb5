// What the negotiator's reservation request handlers (make, change, remove
// and bind) share: the scheduler check every one of them makes before it
// reads anything, and the one-integer answer they send.
#ifndef CM_RESERVATIONREQUESTS_H
#define CM_RESERVATIONREQUESTS_H

class MzStream;

// True under the backfill scheduler. Under another one logs
// "RES: <request>: RESERVATION_WRONG_SCHEDULER: Advance Reservation does not
// support the <API|HOLD_AND_DEFER> scheduler." and answers false: the
// request is then answered -14 before anything of it is read.
bool reservation_scheduler_supported(int scheduler_type, const char *request);

// The opening of a user's request: logs "RES: Got <request> from <sender>"
// and makes the scheduler check; false when the request is to be answered
// -14.
bool open_reservation_request(int scheduler_type, const char *request, const char *sender);

// Sends the answer, one integer, and ends the record; whether it went.
bool answer_reservation_request(MzStream *s, int rc);

#endif
