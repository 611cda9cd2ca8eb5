// The recurring parts of a make-reservation request: the schedule read
// from the request (its first occurrence becomes the start), the
// expiration and its limits, the spacing of the occurrences, one machine
// set for every occurrence examined or alternates for those whose
// machines differ, and the series' own fields on the new reservation.
#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationSelection.h"
#include "cm/state/cmReservation.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbPartition.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

const char *CHECK = "RES: MakeReservationInboundTransaction::checkRequest: ";
const char *LIMITS = "RES: MakeReservationInboundTransaction::checkLimits: ";
// The occurrences whose spacing and machines a request examines.
const int EXAMINED_OCCURRENCES = 60;

}  // namespace

int MakeReservationRequest::checkRecurringRequest() {
    result = -18;
    if (_v.expiration < 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %d\n", CHECK,
                 static_cast<int>(_v.expiration));
        return result;
    }
    // Occurrence 0 is the first asked for, or the first that the setup
    // lead and the minimum advance time leave room for.
    ReservationSettings s = cmReservation::currentSettings();
    int64_t anchor = _v.start_time;
    if (anchor <= 0)
        anchor = now + std::max<int64_t>(int64_t(s.min_advance_time) * 60, s.setup_time);
    std::string error;
    std::unique_ptr<CrontabSchedule> c =
        CrontabSchedule::parse(_v.recurrence.data(), anchor, error);
    if (!c) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: recurrence \"%s\": %s\n", CHECK,
                 _v.recurrence.data(), error.c_str());
        return result;
    }
    const int64_t first = c->timeAtIndex(0);
    if (_v.start_time > 0 && first != _v.start_time) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: the first occurrence %d is not an "
                 "occurrence of \"%s\"\n",
                 CHECK, static_cast<int>(_v.start_time), _v.recurrence.data());
        return result;
    }
    _v.start_time = first;
    _schedule = std::move(c);
    return result = 0;
}

int MakeReservationRequest::checkRecurringLimits() {
    const int64_t first = _v.start_time;
    if (_v.expiration == 0) {
        // Every limit that is not -1 holds; never expires only when neither
        // the owner nor the group has one.
        int64_t limit = -1;
        for (int64_t l : {_user->max_reservation_expiration, _group->max_reservation_expiration})
            if (l >= 0 && (limit < 0 || l < limit)) limit = l;
        _v.expiration = limit < 0 ? -1 : first + limit;
    } else {
        const int64_t asked = _v.expiration - first;
        if (_user->max_reservation_expiration >= 0 && _user->max_reservation_expiration < asked) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                     "max_reservation_expiration (%d seconds) allowed for user %s\n",
                     LIMITS, static_cast<int>(_user->max_reservation_expiration), _user->name);
            return result = -37;
        }
        if (_group->max_reservation_expiration >= 0 && _group->max_reservation_expiration < asked) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                     "max_reservation_expiration (%d seconds) allowed for group %s\n",
                     LIMITS, static_cast<int>(_group->max_reservation_expiration), _group->name);
            return result = -37;
        }
    }
    const int setup = cmReservation::currentSettings().setup_time;
    int64_t cur = first;
    for (int i = 0; i < EXAMINED_OCCURRENCES && _schedule; i++) {
        const int64_t next = _schedule->nextOccurrence(cur + 60);
        if (next <= 0) break;
        if (_v.expiration != -1 && next > _v.expiration) break;
        if (next - cur - setup < _v.duration) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_OCCURRENCE_OVERLAP: The requested occurrence overlap with "
                     "itself.\n",
                     LIMITS);
            return result = -39;
        }
        cur = next;
    }
    return result = 0;
}

int MakeReservationRequest::selectRecurringMachines(int who) {
    result = 0;
    alternates.clear();
    if (!_schedule) return result;
    AlternateSearch s;
    s.hard = _hard;
    s.schedule = _schedule.get();
    s.first = _v.start_time;
    s.duration = _v.duration;
    s.setup = cmReservation::currentSettings().setup_time;
    // Occurrences beyond every other reservation's last window meet none.
    s.horizon = cmReservation::latestWindowEnd();
    s.expiration = _v.expiration;
    s.data_type = _v.data_type;
    s.number_of_nodes = _v.number_of_nodes;
    s.node_list = _v.node_list;
    s.step = _step;
    s.who_can_reserve = who;
    result = ::selectAltResourceForRecurringReservation(_n, s, _selected, alternates);
    return result;
}

void MakeReservationRequest::applyRecurrence(cmReservation *r) {
    r->reservation_type = Reservation::RECURRING;
    r->recurrence = _v.recurrence;
    r->expiration = _v.expiration;
    r->buildSchedule();
    for (size_t k = 0; k < alternates.times.size(); k++)
        r->addAlternate(alternates.times[k], alternates.machines[k]);
    for (auto &e : zb_alternates.entries) r->addAlternate(e.first, e.second);
}
