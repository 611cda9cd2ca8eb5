/*
 * Gates reservation requests on the backfill scheduler and sends their one-integer answers;
 * opening a request logs its arrival before the check, so a refused one still shows in the log.
 */
#include "cm/reservations/ReservationRequests.h"

#include "cm/scheduler/Scheduler.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

bool reservation_scheduler_supported(int scheduler_type, const char *request) {
    if (scheduler_type == Scheduler::BACKFILL) return true;
    dprintfx(D_ALWAYS, "RES: %s: %s: Advance Reservation does not support the %s scheduler.\n",
             request, reservation_rc(-14),
             scheduler_type == Scheduler::API ? "API" : "HOLD_AND_DEFER");
    return false;
}

bool open_reservation_request(int scheduler_type, const char *request, const char *sender) {
    dprintfx(D_ALWAYS, "RES: Got %s from %s\n", request, sender);
    return reservation_scheduler_supported(scheduler_type, request);
}

bool answer_reservation_request(MzStream *s, int rc) {
    // Without a stream nothing can be sent, which counts as an answer that did not go.
    if (s == nullptr) return false;
    s->encode();
    return s->route(rc) && s->endofrecord(TRUE);
}
