// The recurring parts of a change: the time rules of a series (a change
// takes effect from the next occurrence that has not begun; a new
// recurrence goes on with the occurrence numbers of the old one), the next
// occurrence as the bound of a single occurrence's new end, and the
// application to the series, whose waiting current occurrence is made
// again from it while one under way keeps what it has.
#include <climits>
#include <memory>
#include <string>

#include "cm/reservations/ChangeReservation.h"
#include "cm/reservations/ReservationAlternates.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/zorbane/cmZbPartition.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

const char *CHECK = "RES: ChangeReservationInboundTransaction::checkRequest: ";
const int EXAMINED_OCCURRENCES = 60;

void overlap_with_itself() {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation "
             "occurrence overlap with itself.\n",
             CHECK);
}

}  // namespace

int ChangeReservationRequest::singleOccurrenceOverlap() {
    cmReservation *series = _parent;
    cmReservation *occ = _res;
    if (series == nullptr || series->schedule == nullptr || occ->occurrence_id < 0) return 0;
    const int64_t next = series->schedule->timeAtIndex(occ->occurrence_id + 1);
    if (next > 0 && next < end_time) {
        overlap_with_itself();
        return result = -39;
    }
    return 0;
}

int ChangeReservationRequest::recurringTimeRules() {
    cmReservation *r = _res;
    cmReservation *occ = r->currentOccurrence();
    if (occ == nullptr || occ == r || r->schedule == nullptr) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n", CHECK,
                 r->id.data());
        return result = -17;
    }
    const ReservationSettings s = cmReservation::currentSettings();
    const int32_t now32 = static_cast<int32_t>(now);
    if (advanceInRange(s, now32) != 0) return result;
    if (_v.expiration > 0 && _v.expiration <= now) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %d, current_time = %d\n",
                 CHECK, static_cast<int>(_v.expiration), now32);
        return result = -18;
    }
    const int64_t expiration = _v.expiration > 0 ? _v.expiration : r->expiration;
    const bool waiting = occ->state == Reservation::WAITING;
    const int index = occ->occurrence_id < 0 ? 0 : occ->occurrence_id;
    const int64_t following = r->schedule->timeAtIndex(index + 1);
    int64_t T = following;
    if (waiting) {
        // The waiting occurrence changes with the series.
        new_start_time = occ->start_time;
        begin_time = new_start_time - setup_lead;
        if (_v.duration_kind > 0 && following > 0 && new_start_time + new_duration > following) {
            overlap_with_itself();
            return result = -39;
        }
    } else {
        // One under way keeps its settings: the change starts at the next.
        new_start_time = following;
        begin_time = following - setup_lead;
    }
    const RecurringSchedule *walk = r->schedule.get();
    if (_v.recurring != 0) {
        std::string error;
        _new_schedule = CrontabSchedule::parse(_v.schedule.data(), now, error);
        if (!_new_schedule) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: recurrence \"%s\": %s\n",
                     CHECK, _v.schedule.data(), error.c_str());
            return result = -18;
        }
        T = _new_schedule->timeAtIndex(0);
        new_start_time = T;
        begin_time = T - setup_lead;
        _new_recurrence = true;
        if (waiting) {
            _new_base = index;
        } else {
            if (begin_time < occ->endTime()) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring "
                         "reservati      on occurrence overlap with pre-occurrence.\n",
                         CHECK);
                return result = -39;
            }
            _new_base = index + 1;
        }
        _new_schedule->backOffFirst(T, _new_base);
        walk = _new_schedule.get();
    }
    end_time = new_start_time + int64_t(new_duration);
    if (new_start_time <= 0 || new_start_time > INT_MAX || end_time > INT_MAX)
        return refuseOutOfRange();
    if (expiration >= 1 && expiration < new_start_time) {
        dprintfx(D_ALWAYS,
                 "%sCan not modified in a way that would cause the reservation to immediately "
                 "expire.\n",
                 CHECK);
        return result = -18;
    }
    if (begin_time < now32 && change_time_period != 0) return refusePastBegin(now32);
    if (farEnoughAhead(s, now32) != 0) return result;
    if (change_time_period != 0 && walk != nullptr) {
        int64_t C = T > 0 ? T : new_start_time;
        for (int i = 0; i < EXAMINED_OCCURRENCES; i++) {
            const int64_t N = walk->nextOccurrence(C + 60);
            if (N <= 0 || (expiration != -1 && N > expiration)) break;
            if (N - C - setup_lead < new_duration) {
                overlap_with_itself();
                return result = -39;
            }
            C = N;
        }
    }
    if (checkChangedSeriesWindows(walk, new_start_time, new_duration, setup_lead, expiration) != 0)
        return result = -38;
    return 0;
}

void ChangeReservationRequest::applySeriesChange(cmReservation *r) {
    cmReservation *occ = r->currentOccurrence();
    if (_new_recurrence) {
        dprintfx(D_RESERVATION, "RES: Reservation %s recurs as \"%s\" from occurrence %d.\n",
                 r->id.data(), _v.schedule.data(), _new_base);
        r->recurrence = _v.schedule;
        r->recurrence_base = _new_base;
        r->setReservationStartTime(new_start_time);
    }
    if (_v.expiration > 0) r->setReservationExpiration(_v.expiration);
    if (_new_recurrence || _v.expiration > 0) r->buildSchedule();
    cmReservation::noteChange();
    // The machines now chosen serve the occurrences to come, with alternates
    // where they are not free.
    if (_zb_alternates_chosen) {
        // A Zorbane series: the alternates chosen with its partition.
        r->clearAlternates();
        for (auto &e : _zb_alternates.entries) r->addAlternate(e.first, e.second);
    } else if (r->zb_partition == nullptr &&
               (change_machine_resources != 0 || change_time_period != 0 || _new_recurrence)) {
        recomputeSeriesAlternates(_p.negotiator, _p.hard, r, new_start_time, _who);
    }
    if (occ == nullptr || occ == r) return;
    if (occ->state != Reservation::WAITING) return;
    // The waiting occurrence is made again from the changed series.
    RefHolder<cmReservation> held(occ, "applySeriesChange");
    const string id = occ->id;
    if (_p.queues != nullptr) _p.queues->setup.dequeueReservation(occ);
    processRecurringReservation(id, true);
}
