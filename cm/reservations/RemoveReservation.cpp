/*
 * Cancels the reservations a request names or selects, and turns the outcome into one answer code.
 * The work runs in two passes: collect() resolves ids and lists into referenced entries, then
 * removeAll() works through them under the "Update Queues" write lock. removeAll() first merges
 * the entries into a list of distinct series and one-time reservations, marking cancelled
 * occurrences on each series, and then hands each item to removeOne(). A series goes on to
 * removeRecurring(), which reads the series' history-pending list to decide how much of it goes.
 * The two flags _not_found and _refused gather failures along the way without stopping the rest.
 */
#include "cm/reservations/RemoveReservation.h"

#include <algorithm>
#include <cstring>

#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/RemoveReservationParms.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

const char *SIG = "RemoveReservationRequest";

// Nonzero counts as success here, unlike the 0 that run() returns.
const char *ok(int rc) { return rc ? "OK" : "NOTOK"; }

bool holds(const Vector<int> &v, int x) {
    for (int i = 0; i < v.size(); i++)
        if (v[i] == x) return true;
    return false;
}

// A reservation in one of these states has ended; a request for it is ignored and does not change
// the answer.
bool final_state(int s) { return s == Reservation::CANCEL || s == Reservation::COMPLETE; }

void log_cancel(const cmReservation *r) {
    dprintfx(D_RESERVATION,
             "RES: RemoveReservationCmd: the state of Reservation %s has been changed to "
             "CANCEL.\n",
             r->id.data());
}

}  // namespace

// False on a null config, an empty name or a group without a stanza. Names must match in full: for
// "ann, carol" the loop reads "ann" at 0 to 3, skips the empty piece between comma and blank at 4,
// and reads "carol" at 5 to 10, so "car" matches nothing.
bool administers_group(const MzConfig *config, const string &user, const string &group) {
    if (config == nullptr || user.length() == 0 || group.length() == 0) return false;
    RefHolder<ConfigStanza> s =
        RefHolder<ConfigStanza>::adopt(config->get_stanza(group, STANZA_GROUP), SIG);
    if (!s) return false;
    bool found = false;
    if (const char *admins = s->value("admin")) {
        std::string list(admins);
        size_t i = 0;
        while (!found && i < list.size()) {
            size_t j = list.find_first_of(" \t,", i);
            if (j == std::string::npos) j = list.size();
            if (j > i && list.compare(i, j - i, user.data()) == 0 &&
                std::strlen(user.data()) == j - i)
                found = true;
            i = j + 1;
        }
    }
    return found;
}

// The parameters are kept by reference, as are the index, the active index and the lock inside
// places, so they must outlive the request. The requester's name is held in a member of its own.
RemoveReservationRequest::RemoveReservationRequest(const ReservationPlaces &places,
                                                   const MzRemoveReservationParms &parms,
                                                   const string &requester, bool administrator,
                                                   GroupAdminCheck administersGroup)
    : _places(places),
      _parms(parms),
      _requester(requester),
      _admin(administrator),
      _administersGroup(std::move(administersGroup)) {}

RemoveReservationRequest::~RemoveReservationRequest() {
    // A reservation can stand in both lists and then has a reference for each, so both loops must
    // run.
    for (Entry &e : _named) e.r->rel_ref(SIG);
    for (cmReservation *r : _list) r->rel_ref(SIG);
}

bool RemoveReservationRequest::mayRemove(const cmReservation *r) const {
    if (_admin) return true;
    // Without this test an empty requester would equal the empty owner of a reservation that has
    // none.
    if (_requester.length() == 0) return false;
    if (r->owner == _requester) return true;
    return _administersGroup && _administersGroup(_requester, r->group);
}

int RemoveReservationRequest::run() {
    collect();
    removeAll();
    // An unknown id outranks a refusal: with one of each the answer is -17.
    if (_not_found) return -17;
    if (_refused) return -19;
    return 0;
}

void RemoveReservationRequest::collect() {
    static const char *sig = "RemoveReservationRequest::collect";
    const Vector<string> &ids = _parms.ids;
    // The word counts only as the sole id; beside other ids it is looked up like any of them.
    const bool all = ids.size() == 1 && ids[0] == string("all");
    if (ids.size() == 0 || all) {
        Vector<string> users = _parms.users, groups = _parms.groups, hosts = _parms.hosts,
                       partitions = _parms.base_partitions;
        // The walk under the index lock only takes references. Permission and selection are
        // checked after the lock is released, and the references keep the reservations alive until
        // then.
        std::vector<cmReservation *> seen;
        mz_read_lock(_places.index.lock, "global_reservation_path.lock", sig);
        BTreeManager<Reservation, string>::PathList list(0, 5);
        for (void *e = _places.index.path.locate_first(list); e != nullptr;
             e = _places.index.path.locate_next(list)) {
            cmReservation *r = dynamic_cast<cmReservation *>(static_cast<Reservation *>(e));
            if (r == nullptr) continue;
            r->get_ref(SIG);
            seen.push_back(r);
        }
        mz_unlock(_places.index.lock, "global_reservation_path.lock", sig);
        // With "all", reservations the requester may not remove are dropped silently. Those picked
        // by the lists are taken without that check, so another's reservation is refused later and
        // gives -19.
        for (cmReservation *r : seen) {
            RefHolder<cmReservation> held = RefHolder<cmReservation>::adopt(r, SIG);
            // A user's "all" means the reservations he may remove.
            bool take = all ? mayRemove(r) : r->selectReservation(users, groups, hosts, partitions);
            // The request holds the ones it takes until it ends.
            if (take) _named.push_back({held.detach(), -1});
        }
        return;
    }
    // The full id is tried first, and only then the id without its suffix: "s0.3.r.2" becomes
    // series "s0.3.r" with occurrence 2. When the full id is found, occurrence stays -1 and the
    // entry means the whole reservation.
    for (int i = 0; i < ids.size(); i++) {
        string id = ids[i];
        int occurrence = -1;
        RefHolder<Reservation> found =
            RefHolder<Reservation>::adopt(_places.index.find_r(&id), SIG);
        if (!found) {
            // An occurrence suffix names its series.
            string base = cut_occurrence_id(id, occurrence);
            if (occurrence != -1)
                found = RefHolder<Reservation>::adopt(_places.index.find_r(&base), SIG);
        }
        // A failed lookup gives null here too, so one test below covers an unknown id, an object
        // of another type and a suffix on a one-time reservation. In those cases found still owns
        // any reference and drops it on continue.
        cmReservation *r = dynamic_cast<cmReservation *>(found.get());
        // Only a series has occurrences.
        if (r != nullptr && !r->recurs() && occurrence != -1) r = nullptr;
        if (r == nullptr) {
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s does not exist.\n",
                     id.data());
            _not_found = true;
            continue;
        }
        found.detach();  // the request holds it until it ends
        _named.push_back({r, occurrence});
    }
}

void RemoveReservationRequest::removeAll() {
    static const char *sig = "RemoveReservationRequest::removeAll";
    MZ_WRITE_HOLD(hold, _places.update_queues, "Update Queues");
    (void)sig;
    for (Entry &e : _named) {
        cmReservation *r = e.r;
        const bool listed = std::find(_list.begin(), _list.end(), r) != _list.end();
        // A one-time reservation named twice is listed twice; removeOne finds it in CANCEL the
        // second time and ignores it.
        if (!r->recurs()) {
            r->get_ref(SIG);
            _list.push_back(r);
            continue;
        }
        // An ended series is listed just so that removeOne logs it; its occurrence lists stay
        // untouched.
        if (final_state(r->state)) {
            if (!listed) {
                r->get_ref(SIG);
                _list.push_back(r);
            }
            continue;
        }
        // The lists of a series are changed only for a requester who may
        // remove it.
        if (!mayRemove(r)) {
            dprintfx(D_ALWAYS,
                     "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                     _requester.data(), r->id.data());
            _refused = true;
            continue;
        }
        cmReservation *occ = r->currentOccurrence();
        if (occ == nullptr) {
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s no first occurrence.\n",
                     r->id.data());
            continue;
        }
        const int c = occ->occurrence_id;
        const int n = e.occurrence;
        // An occurrence before the current one is over, so it is skipped without affecting the
        // answer.
        if (n != -1 && n < c) continue;
        // An expiration of -1 means none. In the test, expiration is the start of occurrence 3, so
        // occurrence 4 starts later and is answered with -17.
        if (n != -1 && r->expiration != -1 && r->schedule != nullptr &&
            r->schedule->timeAtIndex(n) > r->expiration) {
            dprintfx(D_ALWAYS,
                     "RES: RemoveReservationCmd: Reservation %s has expire. It doesn't in the "
                     "system.\n",
                     r->id.data());
            _not_found = true;
            continue;
        }
        // The lists are changed under the reservation's lock too (see
        // cancelOccurrence).
        if (!listed) {
            // An entry without a suffix resets the history-pending list, because removeRecurring
            // takes an empty list without a window as a request for the whole series.
            if (n == -1) {
                resetHistoryPending(r);
            } else if (!cancelOccurrence(r, n)) {
                dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s has been removed.\n",
                         r->id.data());
                continue;
            } else {
                cmReservation::noteChange();
            }
            r->get_ref(SIG);
            // A listed series whose history-pending list is empty is already going as a whole, so
            // a further occurrence of it adds nothing. Otherwise a plain id widens the request to
            // the whole series, and a new occurrence joins the list.
            _list.push_back(r);
        } else if (r->history_pending_occurrences.size() > 0) {
            if (n == -1) {
                resetHistoryPending(r);
            } else if (!holds(r->history_pending_occurrences, n) && cancelOccurrence(r, n)) {
                cmReservation::noteChange();
            }
        }
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n",
             static_cast<int>(_list.size()));
    // Removal waits until every entry is merged, so ids "s0.3.r.2" and "s0.3.r.3" are handled as
    // one removal of the series with both occurrences listed.
    for (cmReservation *r : _list) removeOne(r);
}

// The results serve only the log line; a reservation absent from a queue does not stop its
// removal. Without queues the first three are logged as NOTOK, but the active index is still
// cleared.
void RemoveReservationRequest::takeOutOfQueues(cmReservation *r) {
    ReservationQueues *q = _places.queues;
    int s = q != nullptr ? q->setup.dequeueReservation(r) : 0;
    int st = q != nullptr ? q->start.dequeueReservation(r) : 0;
    int en = q != nullptr ? q->end.dequeueReservation(r) : 0;
    string id = r->id;
    int a = _places.active.dequeue(&id);
    dprintfx(D_RESERVATION,
             "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), "
             "start(%s), and end queues(%s) and active_reservation_path(%s).\n",
             r->id.data(), ok(s), ok(st), ok(en), ok(a));
}

void RemoveReservationRequest::removeOne(cmReservation *r) {
    // Tested before permission, so naming a reservation that has ended answers 0 even for a
    // requester who could not have removed it.
    if (final_state(r->state)) {
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is "
                 "ignored.\n",
                 r->id.data(), reservation_state(r->state));
        return;
    }
    if (!mayRemove(r)) {
        dprintfx(D_ALWAYS,
                 "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                 _requester.data(), r->id.data());
        _refused = true;
        return;
    }
    if (r->recurs()) {
        removeRecurring(r);
        return;
    }
    takeOutOfQueues(r);
    r->setReservationStatus(Reservation::CANCEL);
    r->incrementReservationUpdateCount();
    log_cancel(r);
    if (_places.queues != nullptr) _places.queues->remove.enqueueRemoved(r);
    sendReservationRemoveOrder(r);
}

// There are three outcomes: an empty history-pending list without a window cancels the whole
// series, a list with the current occurrence cancels that one and moves on to the next, and a list
// of future occurrences leaves the series WAITING.
void RemoveReservationRequest::removeRecurring(cmReservation *r) {
    cmReservation *occ = r->currentOccurrence();
    if (occ == nullptr) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s no first occurrence.\n",
                 r->id.data());
        return;
    }
    ReservationRemoveQueue *removeq = _places.queues != nullptr ? &_places.queues->remove : nullptr;
    const int c = occ->occurrence_id;
    const int64_t begin = _parms.begin_time, end = _parms.end_time;
    bool range = false;
    int s = c;
    if (begin >= 1) {
        range = true;
        // A begin time works only with a CrontabSchedule; another kind, or none, gives -1 and the
        // function returns with nothing further cancelled.
        const CrontabSchedule *cron = dynamic_cast<const CrontabSchedule *>(r->schedule.get());
        s = cron != nullptr ? cron->getFirstIncludeInterruptID(begin, r->expiration, r->duration)
                            : -1;
        if (s == -1) return;
        // The current occurrence is judged by its own start and duration. If it is number 0,
        // starts at 7200 and lasts 600, a begin of 7500 falls inside it and s becomes 0 whether
        // the schedule said 0 or 1; a begin of 7800 turns 0 into 1.
        const int64_t occ_end = occ->start_time + int64_t(occ->duration);
        if (s == c)
            s = begin < occ_end ? c : c + 1;
        else if (s == c + 1 && begin < occ_end)
            s = c;
    }
    if (end >= 1) {
        range = true;
        int e = r->schedule != nullptr
                    ? r->schedule->getLastInterruptID(end, r->expiration, int(r->setup_lead))
                    : -1;
        if (e == -1) return;
        // The current occurrence is in the window only if the window ends after its setup time;
        // otherwise e drops to c - 1 and the loop below does not run.
        if (e == c)
            e = end > occ->setupTime() ? c : c - 1;
        else if (e == c - 1 && end > occ->setupTime())
            e = c;
        // Starting no earlier than c leaves past occurrences alone. In the test the window ends
        // one second after occurrence 1 starts, so with c at 0 the loop cancels 0 and 1.
        for (int i = begin >= 1 ? std::max(c, s) : c; i <= e; i++)
            if (cancelOccurrence(r, i)) cmReservation::noteChange();
    }
    Vector<int> &pending = r->history_pending_occurrences;
    // With a window, an empty list means no occurrence is waiting to be sent. Returning here keeps
    // that case from falling into the next branch, which would cancel the whole series.
    if (range && pending.size() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Reservation %s's requested occurrence has been "
                 "cancelled\n",
                 r->id.data());
        return;
    }
    if (pending.size() == 0) {
        takeOutOfQueues(occ);
        log_cancel(occ);
        resetHistoryPending(occ, c);
        occ->setReservationStatus(Reservation::CANCEL);
        r->setReservationStatus(Reservation::CANCEL);
        if (removeq != nullptr) removeq->enqueueRemoved(occ);
        sendReservationRemoveOrder(occ);
        r->incrementReservationUpdateCount();
        log_cancel(r);
        if (removeq != nullptr) {
            // A series still queued from an earlier cancel of some of its
            // occurrences is queued anew, so that it now gives its machines
            // and steps back.
            if (removeq->holds(r)) removeq->dequeueReservation(r);
            removeq->enqueueRemoved(r);
        }
        sendReservationRemoveOrder(r);
        return;
    }
    if (holds(pending, c)) {
        takeOutOfQueues(occ);
        resetHistoryPending(occ, c);
        occ->setReservationStatus(Reservation::CANCEL);
        // While a next occurrence is to come, the series is in CANCEL only in passing; it is
        // WAITING again once processRecurringReservation has brought that occurrence in.
        r->setReservationStatus(Reservation::CANCEL);
        log_cancel(occ);
        sendReservationRemoveOrder(occ);
        if (removeq != nullptr) removeq->enqueueRemoved(occ);
        processRecurringReservation(occ->id, false);
        // pending refers to the series' own list, so this reads it as processRecurringReservation
        // leaves it. More than one entry means other occurrences go as well, and the series itself
        // must then be queued and sent.
        if (pending.size() > 1) {
            r->incrementReservationUpdateCount();
            log_cancel(r);
            sendReservationRemoveOrder(r);
            if (removeq != nullptr) removeq->enqueueRemoved(r);
        }
        return;
    }
    // Only future occurrences go. The series passes through CANCEL but must end in WAITING, since
    // a final state would make removeOne ignore later requests for it.
    r->setReservationStatus(Reservation::CANCEL);
    r->incrementReservationUpdateCount();
    r->setReservationStatus(Reservation::WAITING);
    log_cancel(r);
    if (removeq != nullptr) removeq->enqueueRemoved(r);
    sendReservationRemoveOrder(r);
}
