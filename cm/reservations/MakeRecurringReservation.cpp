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
#include "cm/reservations/cmReservation.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

const char *CHECK = "RES: MakeReservationInboundTransaction::checkRequest: ";
const char *LIMITS = "RES: MakeReservationInboundTransaction::checkLimits: ";
const char *ALT = "RES: MakeReservationCmd: selectAltResourceForRecurringReservation: ";

// The occurrences whose spacing and machines a request examines.
const int EXAMINED_OCCURRENCES = 60;

bool holds(const std::vector<cmMachine *> &v, const cmMachine *m) {
    return std::find(v.begin(), v.end(), m) != v.end();
}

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

std::vector<cmMachine *> MakeReservationRequest::selectForWindow(
    int begin, int end, int who, int &rc, std::vector<cmMachine *> *candidates) {
    std::vector<cmMachine *> out;
    rc = 0;
    cmReservation::clearReservationSpaces();
    placeReservationsOfWindow(_n, begin, end, nullptr);
    switch (_v.data_type) {
        case RESERVATION_BY_HOSTLIST:
            out = selectMachinesForReservation(_n, _v.node_list, rc, begin, end, nullptr, who, 0);
            break;
        case RESERVATION_BY_NODE:
            gatherMachinesAvailableForReservation(_n, begin, end, nullptr, who);
            if (candidates != nullptr) *candidates = candidatesForReservation(_n);
            out = selectMachinesForReservation(_n, _v.number_of_nodes);
            break;
        case RESERVATION_BY_JOBSTEP: {
            if (gatherMachinesAvailableForReservation(_n, begin, end, nullptr, who) <= 0 ||
                _step == nullptr)
                break;
            std::vector<cmMachine *> free = candidatesForReservation(_n);
            {
                MZ_WRITE_HOLD(hold, _step->stepLock(), _v.job_step.data());
                out = selectMachinesForReservation(_n, _step);
            }
            for (cmMachine *m : out)
                if (!holds(free, m)) {
                    out.clear();
                    break;
                }
            break;
        }
        default:
            break;
    }
    if (out.empty() && rc == 0) rc = -13;
    return out;
}

int MakeReservationRequest::selectAltResourceForRecurringReservation(int who) {
    result = 0;
    alternate_times.clear();
    alternate_machines.clear();
    if (!_schedule) return result;
    const int setup = cmReservation::currentSettings().setup_time;
    const int64_t horizon = cmReservation::latestWindowEnd();

    // The occurrences after the first whose windows may meet another
    // reservation's: up to the known horizon, the expiration and the
    // occurrences the spacing check examined.
    std::vector<int64_t> starts;
    int64_t cur = _v.start_time;
    for (int i = 1; i < EXAMINED_OCCURRENCES; i++) {
        const int64_t next = _schedule->nextOccurrence(cur + 60);
        if (next <= 0 || next - setup >= horizon) break;
        if (_v.expiration != -1 && next > _v.expiration) break;
        if (next + int64_t(_v.duration) > INT_MAX) break;
        starts.push_back(next);
        cur = next;
    }
    if (starts.empty()) return result;

    // One set for all: the first occurrence's candidates that every
    // examined occurrence has free.
    std::vector<std::vector<cmMachine *>> per(starts.size());
    std::vector<int> rcs(starts.size(), 0);
    std::vector<cmMachine *> common;
    int rc0 = 0;
    const int begin0 = static_cast<int>(_v.start_time - setup);
    const int end0 = static_cast<int>(_v.start_time + int64_t(_v.duration));
    std::vector<cmMachine *> first = selectForWindow(begin0, end0, who, rc0, &common);
    if (_v.data_type != RESERVATION_BY_NODE) common = first;
    int64_t previous_end = _v.start_time + int64_t(_v.duration);
    for (size_t k = 0; k < starts.size(); k++) {
        const int64_t t = starts[k];
        if (t - setup < previous_end) {
            dprintfx(D_ALWAYS, "%sthe windows of occurrences %d and %d run into each other.\n", ALT,
                     _schedule->indexAtTime(t) - 1, _schedule->indexAtTime(t));
            _selected.clear();
            return result = -38;
        }
        previous_end = t + int64_t(_v.duration);
        std::vector<cmMachine *> candidates;
        per[k] = selectForWindow(static_cast<int>(t - setup), static_cast<int>(previous_end), who,
                                 rcs[k], &candidates);
        if (_v.data_type != RESERVATION_BY_NODE) candidates = per[k];
        std::vector<cmMachine *> kept;
        for (cmMachine *m : common)
            if (holds(candidates, m)) kept.push_back(m);
        common = kept;
    }
    const size_t wanted =
        _v.data_type == RESERVATION_BY_NODE ? size_t(_v.number_of_nodes) : _selected.size();
    if (common.size() >= wanted && (_v.data_type == RESERVATION_BY_NODE || common == first)) {
        common.resize(wanted);
        _selected = common;
        dprintfx(D_RESERVATION, "%s%d machines are free for every occurrence examined.\n", ALT,
                 static_cast<int>(wanted));
        return result;
    }
    // Occurrence by occurrence: an alternate where the machines differ.
    if (first.empty()) {
        _selected.clear();
        return result = -13;
    }
    _selected = first;
    for (size_t k = 0; k < starts.size(); k++) {
        if (per[k].empty()) {
            dprintfx(D_ALWAYS, "%sNo enough resource for %d occurrence.\n",
                     "RES: MakeReservationCmd: selectAltResourceForRecurringReservation: ",
                     _schedule->indexAtTime(starts[k]));
            alternate_times.clear();
            alternate_machines.clear();
            _selected.clear();
            return result = -13;
        }
        bool differs = false;
        for (cmMachine *m : per[k]) differs = differs || !holds(_selected, m);
        if (!differs) continue;
        std::vector<string> names;
        for (cmMachine *m : per[k]) names.push_back(m->name());
        alternate_times.push_back(starts[k]);
        alternate_machines.push_back(names);
    }
    dprintfx(D_RESERVATION, "%s%d alternates.\n", ALT, static_cast<int>(alternate_times.size()));
    return result;
}

void MakeReservationRequest::applyRecurrence(cmReservation *r) {
    r->reservation_type = Reservation::RECURRING;
    r->recurrence = _v.recurrence;
    r->expiration = _v.expiration;
    r->buildSchedule();
    for (size_t k = 0; k < alternate_times.size(); k++)
        r->addAlternate(alternate_times[k], alternate_machines[k]);
}
