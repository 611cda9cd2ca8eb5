/*
 * Merges the reservations one schedd reports into the negotiator's index and answers with those
 * the schedd lacks or holds in an older state. syncReservations reads the list from the stream and
 * passes it to process_reservations, which replaces it with the reply that is then sent. Each
 * received reservation not yet in the index is judged by judgeCollision against those held before
 * the exchange; it is then restored, or the schedd is ordered to remove it. Existing reservations
 * that lose are cancelled at the end, still under "Update Queues", which is held for writing
 * during the whole merge. Lists of pointers carry one reference per entry, and whoever empties a
 * list must release them.
 */
#include "cm/reservations/ReservationSync.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_set>

#include "cm/reservations/DroppedReservations.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/reservations/ReservationUpdates.h"
#include "cm/state/cmReservation.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

const char *const SIG = "process_reservations";

// SETUP is not counted, so a one-time reservation whose machines are being set up can still lose a
// collision by age.
bool active(int state) {
    return state == Reservation::ACTIVE || state == Reservation::ACTIVE_SHARED;
}

// The window and state a reservation is judged by: a series by its
// current occurrence when it carries one.
const Reservation *judged(const Reservation *r) {
    if (r->reservation_type == Reservation::RECURRING) {
        const Reservation *cur = r->firstOccurrence();
        if (cur != nullptr && cur != r) return cur;
    }
    return r;
}

// A Zorbane reservation meets another only through their partitions.
bool zorbane(const Reservation *r) { return r->zb_partition != nullptr; }

// A null on either side gives false, so a Zorbane reservation does not meet one that has no
// partition.
bool partitions_meet(const ZbPartition *a, const ZbPartition *b) {
    return a != nullptr && b != nullptr && a->overlapWith(b);
}

// Compares the reservations' own machines by name and ignores a series' alternates; shares_at is
// the variant that looks at one occurrence.
bool share_machine(const Reservation *a, const Reservation *b) {
    if (zorbane(a) || zorbane(b)) return partitions_meet(a->zb_partition, b->zb_partition);
    for (int i = 0; i < a->reserved_nodes.size(); i++)
        for (int j = 0; j < b->reserved_nodes.size(); j++)
            if (a->reserved_nodes[i] == b->reserved_nodes[j]) return true;
    return false;
}

// The windows come from the judged occurrences, the machines from r and x themselves. Ends are
// exclusive: a reservation ending at 1000 does not overlap one starting at 1000. The ends are
// summed in 64 bits so that a late start with a long duration does not wrap.
bool overlaps(const Reservation *r, const Reservation *x) {
    const Reservation *rj = judged(r), *xj = judged(x);
    const int64_t r_end = rj->start_time + int64_t(rj->duration);
    const int64_t x_end = xj->start_time + int64_t(xj->duration);
    if (x_end <= rj->start_time || r_end <= xj->start_time) return false;
    return share_machine(r, x);
}

// The machines r uses for its occurrence starting at t: a series'
// alternate for that time in place of its own.
std::vector<string> machines_at(const Reservation *r, int64_t t) {
    // alternate_times and alternate_machines are parallel, and the shorter one bounds the search.
    // With times 100 and 200 and machine lists {a} and {b}, t = 200 gives {b}, while t = 300
    // matches nothing and gives reserved_nodes.
    if (r->reservation_type == Reservation::RECURRING)
        for (size_t k = 0; k < r->alternate_times.size() && k < r->alternate_machines.size(); k++)
            if (r->alternate_times[k] == t) return r->alternate_machines[k];
    std::vector<string> out;
    for (int i = 0; i < r->reserved_nodes.size(); i++) out.push_back(r->reserved_nodes[i]);
    return out;
}

// The partition r uses for its occurrence starting at t: a series'
// alternate for that time in place of its own.
const ZbPartition *partition_at(const Reservation *r, int64_t t) {
    // Alternate partitions count only for a series without alternate machines. The result may be
    // null, which partitions_meet accepts.
    if (r->reservation_type == Reservation::RECURRING && r->alternate_machines.empty())
        for (size_t k = 0; k < r->alternate_times.size() && k < r->alternate_partitions.size(); k++)
            if (r->alternate_times[k] == t) return r->alternate_partitions[k];
    return r->zb_partition;
}

// Each side is looked up under its own start time, since the two occurrences may overlap without
// starting together and alternates are keyed by exact start.
bool shares_at(const Reservation *a, int64_t ta, const Reservation *b, int64_t tb) {
    if (zorbane(a) || zorbane(b)) return partitions_meet(partition_at(a, ta), partition_at(b, tb));
    const std::vector<string> ma = machines_at(a, ta), mb = machines_at(b, tb);
    for (const string &m : ma)
        for (const string &n : mb)
            if (m == n) return true;
    return false;
}

// Whether one of the occurrences of series s (with schedule S) that touch
// the one-time reservation o's window uses a machine of o. The current
// occurrence is judged by its own times, and occurrences before it are
// over.
bool series_meets_one_time(const Reservation *s, const CrontabSchedule &S, const Reservation *o) {
    // first and last are schedule indexes, but the current occurrence may have a start or duration
    // that differs from the schedule. The indexes next to it are therefore corrected from its real
    // times. If occurrence 4 runs from 1000 to 1600, a first of 4 or 5 becomes 4 for a one-time
    // start of 1500, and 5 for a start of 1600.
    const Reservation *cur = s->firstOccurrence();
    const int c = cur ? cur->occurrence_id : -1;
    const int64_t o_end = o->start_time + int64_t(o->duration);
    int first = S.getFirstIncludeInterruptID(o->start_time, s->expiration, s->duration);
    int last = S.getLastInterruptID(o_end, s->expiration, static_cast<int>(s->setup_lead));
    if (cur != nullptr && c >= 0) {
        if (first == c || first == c + 1)
            first = o->start_time < cur->start_time + int64_t(cur->duration) ? c : c + 1;
        // The upper end is corrected in the same way, by setup time: if occurrence 4 begins its
        // setup at 900 and the one-time window ends at 900, last becomes 3 and occurrence 4 is
        // left out.
        if (last == c || last == c - 1) last = cur->setupTime() < o_end ? c : c - 1;
        if (first >= 0 && first < c) first = c;
    }
    // A negative index means there is nothing to walk. This also covers last = c - 1 when the
    // current occurrence is number 0.
    if (first < 0 || last < 0 || last < first) return false;
    // A one-time window is finite; the walk is bounded all the same.
    for (int n = first; n <= last && n - first < 100000; n++) {
        // Cancelled occurrences use no machines. The current one is looked up by its actual start,
        // so that a changed start is also the key for its alternates.
        if (s->isCanceledOccurrence(n)) continue;
        const int64_t t = (cur != nullptr && n == c) ? cur->start_time : S.timeAtIndex(n);
        if (t <= 0) continue;
        if (shares_at(s, t, o, o->start_time)) return true;
    }
    return false;
}

// The window of an occurrence from its setup to its end.
bool windows_meet(int64_t a, int64_t a_lead, int a_dur, int64_t b, int64_t b_lead, int b_dur) {
    // The lead extends a window only backwards, and touching windows do not meet. With a at 1000,
    // lead 100 and duration 300, the window is 900 to 1300; b at 1400 with lead 100 begins at 1300
    // and misses it, with lead 101 it meets it.
    return b - b_lead < a + a_dur && a - a_lead < b + b_dur;
}

// Whether two series meet on a machine: their current occurrences and the
// ones after them first, then both schedules walked together up to a year
// past the later current occurrence (or the expirations); schedules that
// do not repeat together and share a machine count as meeting when the
// walk reaches that horizon. -1 when a current occurrence has no number.
int series_meet(const Reservation *R, const CrontabSchedule &RS, const Reservation *X,
                const CrontabSchedule &XS) {
    // Without numbered current occurrences the following ones cannot be found by index.
    // judgeCollision treats the -1 as a win for the existing reservation.
    const Reservation *rc = R->firstOccurrence(), *xc = X->firstOccurrence();
    if (rc == nullptr || xc == nullptr || rc->occurrence_id < 0 || xc->occurrence_id < 0) return -1;
    int64_t rt = rc->start_time, xt = xc->start_time;
    const int64_t r_lead = R->setup_lead, x_lead = X->setup_lead;
    // The current occurrences and the ones that follow them.
    const int64_t r_next = RS.timeAtIndex(rc->occurrence_id + 1);
    const int64_t x_next = XS.timeAtIndex(xc->occurrence_id + 1);
    // The current occurrence brings its own duration, the next one that of the series. A next
    // occurrence is skipped when the schedule has no time for it or it was cancelled; the
    // remaining pairs, at most four, are tested before the longer walk.
    const struct {
        int64_t t;
        int dur;
        bool skip;
    } rs[] = {{rt, rc->duration, false},
              {r_next, R->duration, r_next <= 0 || R->isCanceledOccurrence(rc->occurrence_id + 1)}},
      xs[] = {{xt, xc->duration, false},
              {x_next, X->duration, x_next <= 0 || X->isCanceledOccurrence(xc->occurrence_id + 1)}};
    for (const auto &a : rs)
        for (const auto &b : xs)
            if (!a.skip && !b.skip && windows_meet(a.t, r_lead, a.dur, b.t, x_lead, b.dur) &&
                shares_at(R, a.t, X, b.t))
                return 1;

    // 31622400 seconds are 366 days of 86400, counted from the later of the two current starts.
    int64_t horizon = std::max(rt, xt) + 31622400;
    bool cut = false;
    // An expiration of -1 means none. If an expiration shortens the horizon, cut is set, because
    // reaching an expiration says that the series is over and not that the two would meet later.
    if (R->expiration != -1 && R->expiration < horizon) horizon = R->expiration, cut = true;
    if (X->expiration != -1 && X->expiration < horizon) horizon = X->expiration, cut = true;
    for (int round = 0; round < 367 && rt > 0 && xt > 0 && rt < horizon; round++) {
        if (X->expiration != -1 && X->expiration < xt) {
            dprintfx(D_RESERVATION,
                     "RES_SYNC: Reservation %s cur_st has expand %s expiration time.\n",
                     X->id.data(), X->id.data());
            return 0;
        }
        // A cancelled occurrence is passed over by searching again from a minute later, which
        // moves the walk off the occurrence just handled. A result of 0 or less ends the loop.
        if (R->isCanceledOccurrence(RS.indexAtTime(rt))) {
            rt = RS.nextOccurrence(rt + 60);
            continue;
        }
        if (X->isCanceledOccurrence(XS.indexAtTime(xt))) {
            xt = XS.nextOccurrence(xt + 60);
            continue;
        }
        if (windows_meet(rt, r_lead, R->duration, xt, x_lead, X->duration)) {
            if (shares_at(R, rt, X, xt)) return 1;
            // The times meet but the machines of these two occurrences differ, for example through
            // an alternate. Only R moves on, since the same occurrence of X may still meet R's
            // next one.
            rt = RS.nextOccurrence(rt + 60);
        } else if (rt - r_lead < xt + X->duration) {
            // The windows are already known not to meet, so R beginning its setup before X ends
            // means that R lies wholly before X; R is the one that has to catch up.
            rt = RS.nextOccurrence(rt + 60);
        } else {
            // Here R begins its setup at or after the end of X, so X moves forward. Advancing the
            // earlier side each time keeps pairs that could meet from being stepped over.
            xt = XS.nextOccurrence(xt + 60);
        }
    }
    // Reached without a meeting in the walk. Only a walk that ran the full horizon, not cut by an
    // expiration, may count as a meeting here, and the series' own machines are compared because
    // no particular occurrence is at hand.
    if (rt >= horizon && !cut && checkMismatch(RS, XS) && share_machine(R, X)) return 1;
    return 0;
}

// A tie favours the existing reservation: if both were created at 500 it stays, and only a
// received one created at 499 or before would replace it.
bool by_age_existing_wins(const Reservation *r, const Reservation *x) {
    if (x->creation_time <= r->creation_time) {
        dprintfx(D_RESERVATION,
                 "RES_SYNC: Existing reservation %s created earlier than newly received "
                 "reservation; discarding newly received reservation.\n",
                 x->id.data());
        return true;
    }
    return false;
}

// A series is judged by its expiration alone, so one whose current occurrence has ended is still
// usable. A one-time reservation must end after now; an end equal to now is too late.
bool usable(const Reservation *r, int64_t now) {
    if (r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE) return false;
    if (r->reservation_type == Reservation::RECURRING)
        return r->expiration == -1 || r->expiration > now;
    dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s has start time %d, end time %d.\n",
             r->id.data(), int(r->start_time), int(r->start_time + r->duration));
    return r->start_time + int64_t(r->duration) > now;
}

// The reservations of the index, each with a reference for the caller.
std::vector<cmReservation *> snapshot(BTreeManager<Reservation, string> &index, const char *label) {
    std::vector<cmReservation *> out;
    BTreeManager<Reservation, string>::PathList list(0, 5);
    index.lock.pr();
    for (void *e = index.path.locate_first(list); e != nullptr; e = index.path.locate_next(list))
        if (cmReservation *r = dynamic_cast<cmReservation *>(static_cast<Reservation *>(e))) {
            // The reference is taken while the index is locked, so that the entry stays valid for
            // the caller after the unlock. The caller has to release each one.
            r->get_ref(label);
            out.push_back(r);
        }
    index.lock.v();
    return out;
}

// Takes r out of each of the queues, so the caller need not know which of them holds it. The timer
// queues may be absent; the active queue is cleared by id in either case.
void take_out_of_queues(const ReservationPlaces &p, cmReservation *r) {
    if (r == nullptr) return;
    if (ReservationQueues *q = p.queues) {
        q->setup.dequeueReservation(r);
        q->start.dequeueReservation(r);
        q->end.dequeueReservation(r);
        q->remove.dequeueReservation(r);
    }
    string id = r->id;
    p.active.dequeue(&id);
}

// Rebuilds R in the negotiator; the reservation to send back (with a
// reference) when its modes had to be reset, else null.
cmReservation *restore(Reservation *R) {
    // The holder owns the new copy and drops its reference on return unless it is detached. The
    // names are read from R because n's copied list is emptied before initializeCM, and
    // addMachines is then given them.
    RefHolder<cmReservation> n(new cmReservation(*R), SIG);
    std::vector<string> names;
    for (int i = 0; i < R->reserved_nodes.size(); i++) names.push_back(R->reserved_nodes[i]);
    n->reserved_nodes.clear();
    n->initializeCM(nullptr, nullptr);
    n->addMachines(names);
    const bool reset = enqueue_reservation(n.get(), true);
    // The actions of its state run again (machines reserved for SETUP and
    // ACTIVE, released for ACTIVE_SHARED).
    n->setReservationStatus(n->state);
    if (dprintf_flag_is_set(D_RESERVATION)) {
        string text;
        n->to_string(text);
        dprintfx(D_RESERVATION, "RES_SYNC: Adding reservation:\n%s", text.data());
    }
    if (!reset) return nullptr;
    // The higher count marks the schedd's copy as the older one: should this reply be lost, the
    // next exchange finds R's count below the one held here and sends the reservation again.
    n->incrementReservationUpdateCount();
    return n.detach();
}

// The caller keeps its reference to c. A series' current occurrence is queued as an object of its
// own, so it is taken out and handed to the remove queue too, unless it is the series itself.
void cancel_loser(const ReservationPlaces &p, cmReservation *c, const string &winner) {
    if (c->recurs()) {
        if (cmReservation *occ = c->currentOccurrence(); occ != nullptr && occ != c) {
            take_out_of_queues(p, occ);
            if (p.queues) p.queues->remove.enqueueRemoved(occ);
        }
    }
    // This has to come before enqueueRemoved below, because it also clears the remove queue and
    // would otherwise take c straight out again.
    take_out_of_queues(p, c);
    c->setReservationStatus(Reservation::CANCEL);
    c->incrementReservationUpdateCount();
    c->setActualReservationEndTime(static_cast<int64_t>(time(nullptr)));
    dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s is cancelled: it lost a collision.\n",
             c->id.data());
    if (p.queues) p.queues->remove.enqueueRemoved(c);
    // Its own schedd is told too, or its copy would come back at the next
    // exchange.
    sendReservationRemoveOrder(c);
    cmReservation::reservationRemoveMail(*c, winner);
}

}  // namespace

// R is the received reservation and X the existing one; neither is changed, the result only tells
// the caller which has to yield. A series whose schedule cannot be built is compared by its judged
// window in overlaps instead of by its occurrences.
CollisionOutcome judgeCollision(const Reservation *R, const Reservation *X) {
    const bool r_series = R->reservation_type == Reservation::RECURRING;
    const bool x_series = X->reservation_type == Reservation::RECURRING;
    std::unique_ptr<CrontabSchedule> RS, XS;
    if (r_series) RS = R->recurrenceSchedule();
    if (x_series) XS = X->recurrenceSchedule();
    const int r_state = judged(R)->state, x_state = judged(X)->state;
    bool existing_wins;
    if (r_series && x_series && RS && XS) {
        // Both series: who would yield is decided before the search.
        if (!checkHourOverlap(*RS, static_cast<int>(R->setup_lead), R->duration, *XS,
                              static_cast<int>(X->setup_lead), X->duration))
            return CollisionOutcome::NONE;
        // Between two series, an existing one that is past WAITING wins whatever R's state is.
        // Otherwise R must be past WAITING itself or older: with both WAITING, X created at 500
        // and R at 400, the received one wins.
        if (x_state != Reservation::WAITING) {
            dprintfx(D_RESERVATION, "RES_SYNC: Existing reservation %s is already active.\n",
                     X->id.data());
            existing_wins = true;
        } else if (r_state == Reservation::WAITING && X->creation_time <= R->creation_time) {
            dprintfx(D_RESERVATION,
                     "RES_SYNC: Existing reservation %s created earlier than newly received "
                     "reservation.\n",
                     X->id.data());
            existing_wins = true;
        } else {
            existing_wins = false;
        }
        const int met = series_meet(R, *RS, X, *XS);
        // The search could not be made, so the received series is refused rather than restored
        // next to one it might collide with.
        if (met < 0) return CollisionOutcome::EXISTING_WINS;
        if (met == 0) return CollisionOutcome::NONE;
        if (existing_wins)
            dprintfx(D_RESERVATION, "RES_SYNC: Discarding newly received reservation %s.\n",
                     R->id.data());
    } else {
        // series_meets_one_time takes the series first, so the arguments are swapped when X is the
        // series. The answer is symmetric; who wins is decided afterwards.
        bool met;
        if (r_series && RS && !x_series)
            met = series_meets_one_time(R, *RS, X);
        else if (x_series && XS && !r_series)
            met = series_meets_one_time(X, *XS, R);
        else
            met = overlaps(R, X);
        if (!met) return CollisionOutcome::NONE;
        dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n",
                 R->id.data(), X->id.data());
        // A one-time X that is active wins. Otherwise an active one-time R, or a series R in any
        // state but WAITING, takes precedence, and age decides the rest.
        if (!x_series) {
            if (active(x_state)) {
                dprintfx(D_RESERVATION,
                         "RES_SYNC: Existing reservation %s is already active; discarding newly "
                         "received reservation.\n",
                         X->id.data());
                existing_wins = true;
            } else if (!r_series) {
                existing_wins = active(r_state) ? false : by_age_existing_wins(R, X);
            } else {
                existing_wins =
                    r_state == Reservation::WAITING ? by_age_existing_wins(R, X) : false;
            }
        } else if (x_state != Reservation::WAITING) {
            dprintfx(D_RESERVATION,
                     "RES_SYNC: Existing reservation %s is already active; discarding newly "
                     "received reservation.\n",
                     X->id.data());
            existing_wins = true;
        } else {
            // X is a series that still waits: an active R displaces it, anything else, including
            // an R in SETUP, is decided by age.
            existing_wins = active(r_state) ? false : by_age_existing_wins(R, X);
        }
    }
    if (!existing_wins)
        dprintfx(D_RESERVATION,
                 "RES_SYNC: Removing existing reservation %s due to a conflict with reservation "
                 "%s received from Schedd.\n",
                 X->id.data(), R->id.data());
    return existing_wins ? CollisionOutcome::EXISTING_WINS : CollisionOutcome::RECEIVED_WINS;
}

// received goes in with one reference per entry and comes back as the reply, again with one
// reference per entry that the caller must release. The entries that went in are released here, so
// the caller must not use them afterwards without a reference of its own.
void process_reservations(std::vector<Reservation *> &received, const string &schedd_host,
                          const ReservationSyncPlaces &at) {
    const ReservationPlaces &p = at.places;
    std::vector<Reservation *> send_back;
    std::vector<cmReservation *> losers;
    std::vector<string> beaten_by;  // for each loser, the received reservation that won
    {
        std::unique_ptr<SemaphoreHolder> servers;
        // Taken before "Update Queues" and, being declared first, released after it. It is left
        // out when the caller passes no serverpath.
        if (at.serverpath)
            servers.reset(
                new SemaphoreHolder(*at.serverpath, SemaphoreHolder::READ, "serverpath", SIG));
        SemaphoreHolder queues(p.update_queues, SemaphoreHolder::WRITE, "Update Queues", SIG);
        const int64_t now = static_cast<int64_t>(time(nullptr));
        // Ids looked up by hash: a schedd may send a thousand reservations,
        // and each one is judged against every one held.
        std::unordered_set<std::string> received_ids, loser_ids;
        // Holds the ids of all entries, even of those refused below for their host name, so a
        // reservation held here under such an id is neither judged as a rival nor sent back as
        // missing.
        for (const Reservation *R : received) received_ids.insert(R->id.data());
        // What may collide: the reservations held before this exchange that
        // the schedd did not send. "Update Queues" is held throughout, so
        // the index changes only here, and what this loop adds to it was
        // received.
        std::vector<cmReservation *> held_before;
        for (cmReservation *X : snapshot(p.index, SIG)) {
            RefHolder<cmReservation> listed = RefHolder<cmReservation>::adopt(X, SIG);
            // held_before keeps the reference until the end of the exchange.
            if (received_ids.count(X->id.data()) == 0) held_before.push_back(listed.detach());
        }
        for (Reservation *R : received) {
            // A schedd may only bring its own reservations. The entry is skipped before any
            // lookup, so it causes no restore, no reply and no remove order.
            if (!PeerIdentity::sameHostName(R->schedd_host.data(), schedd_host.data())) {
                dprintfx(D_ALWAYS | D_SECURITY,
                         "RES_SYNC: Reservation %s names schedd host %s, not the sending schedd "
                         "%s; it is left alone.\n",
                         R->id.data(), R->schedd_host.data(), schedd_host.data());
                continue;
            }
            string id = R->id;
            // An id already in the index is not rebuilt. With a count of 3 here, a received 2
            // makes this copy go back to the schedd, while a received 3 or more sends nothing and
            // leaves this copy as it is.
            if (RefHolder<Reservation> E =
                    RefHolder<Reservation>::adopt(p.index.find_r(&id), SIG)) {
                // send_back keeps the reference: it becomes the list received.
                if (R->update_count < E->update_count) send_back.push_back(E.detach());
                continue;
            }
            // A copy of one removed here is not usable whatever it says.
            bool ok = !setAsideStaleCopy(R, now) && usable(R, now);
            string lost_to;  // the reservation R lost a collision to
            std::vector<cmReservation *> collisions;
            // Rivals that R beats are only collected during the scan, because a later one may
            // still beat R. They lose only once R has come through against all of them.
            if (ok) {
                for (cmReservation *X : held_before) {
                    // The break statements below leave only the switch, so this test is what ends
                    // the judging after a defeat. A rival already beaten by an earlier received
                    // reservation no longer stands in the way of a later one.
                    if (!ok || loser_ids.count(X->id.data()) != 0) continue;
                    switch (judgeCollision(R, X)) {
                        case CollisionOutcome::EXISTING_WINS:
                            ok = false;
                            lost_to = X->id;
                            break;
                        case CollisionOutcome::RECEIVED_WINS:
                            if (!PeerIdentity::sameHostName(X->schedd_host.data(),
                                                            schedd_host.data())) {
                                // Never another schedd's reservation.
                                dprintfx(D_ALWAYS | D_SECURITY,
                                         "RES_SYNC: Reservation %s of schedd %s is not "
                                         "cancelled for reservation %s of schedd %s; the "
                                         "received one is discarded.\n",
                                         X->id.data(), X->schedd_host.data(), R->id.data(),
                                         schedd_host.data());
                                ok = false;
                                lost_to = X->id;
                                break;
                            }
                            // The losers need a reference of their own, because the one of
                            // held_before is released before cancel_loser runs.
                            X->get_ref(SIG);
                            resetHistoryPending(X);
                            collisions.push_back(X);
                            break;
                        case CollisionOutcome::NONE:
                            break;
                    }
                }
                // R was refused, so the rivals it had beaten so far are let go and stay in place.
                if (!ok) {
                    for (cmReservation *X : collisions) X->rel_ref(SIG);
                    collisions.clear();
                }
            }
            if (ok) {
                // restore works on a copy, so R itself can be released at the end. Once the copy
                // is in the index, a second entry with the same id in this list is found by the
                // lookup above and not restored twice.
                if (cmReservation *n = restore(R)) send_back.push_back(n);
                losers.insert(losers.end(), collisions.begin(), collisions.end());
                for (const cmReservation *X : collisions) loser_ids.insert(X->id.data());
                // One entry for each collision keeps beaten_by in step with losers: if R beat two
                // reservations, its id is added twice.
                beaten_by.insert(beaten_by.end(), collisions.size(), R->id);
            } else {
                // Reached for a stale, finished or beaten reservation alike. Each is ordered off
                // the schedd, which would otherwise offer it again; only a beaten one has lost_to
                // set and leads to a mail.
                R->incrementReservationUpdateCount();
                R->setActualReservationEndTime(now);
                queueReservationRemoveOrder(R, schedd_host);
                dprintfx(D_RESERVATION, "RES_SYNC: Reservation %s is not restored.\n",
                         R->id.data());
                if (lost_to.length() > 0) cmReservation::reservationRemoveMail(*R, lost_to);
            }
        }
        // What this schedd did not send.
        std::vector<cmReservation *> held = snapshot(p.index, SIG);
        for (cmReservation *X : held) {
            RefHolder<cmReservation> listed = RefHolder<cmReservation>::adopt(X, SIG);
            if (PeerIdentity::sameHostName(X->schedd_host.data(), schedd_host.data()) &&
                received_ids.count(X->id.data()) == 0 && loser_ids.count(X->id.data()) == 0) {
                dprintfx(D_RESERVATION,
                         "RES_SYNC: Updating Schedd on %s with reservation %s, which was not "
                         "received from schedd.\n",
                         schedd_host.data(), X->id.data());
                // The holder gives up the snapshot's reference at the end of this pass, so the
                // reply list takes another.
                X->get_ref(SIG);
                send_back.push_back(X);
            }
        }
        for (cmReservation *X : held_before) X->rel_ref(SIG);
        for (size_t i = 0; i < losers.size(); i++) {
            cancel_loser(p, losers[i], beaten_by[i]);
            losers[i]->rel_ref(SIG);
        }
    }
    // Done after the locks are released. The assignment then hands the references of send_back to
    // the caller.
    for (Reservation *r : received) r->rel_ref(SIG);
    received = send_back;
}

namespace {

// The incoming list consists of reservations closed by an integer, so these two types are accepted
// and any other makes the decoding fail. keep passes the decoded element on unchanged.
bool accepts_list_item(int type) { return type == MZ_Reservation || type == MZ_IntegerElement; }
Element *keep(Element *e) { return e; }

void release(std::vector<Reservation *> &v, const char *label) {
    for (Reservation *r : v) r->rel_ref(label);
    v.clear();
}

}  // namespace

// Returns 1 when the whole exchange went through and 0 on any stream error. An error while the
// list is being read changes nothing in the index, since merging starts only after the end marker;
// a later error leaves the merge in force and costs only the reply.
int syncReservations(MzStream &s, const string &schedd_host, const ReservationSyncPlaces &at) {
    static const char *label = "syncReservations";
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from schedd on %s.\n",
             schedd_host.data());
    std::vector<Reservation *> list;
    s.decode();
    while (true) {
        Element *e = nullptr;
        // A failed decode may still leave an element behind, which is discarded here. The
        // reservations read so far are released without being merged.
        if (!Element::route_decode(s, e, &accepts_list_item, &keep) || e == nullptr) {
            if (e) Element::discard(e);
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n",
                     schedd_host.data());
            release(list, label);
            return 0;
        }
        // Only the type marks the end; the integer's value is not looked at.
        if (e->sub_type() == MZ_IntegerElement) {
            e->deallocate();
            dprintfx(D_RESERVATION, "RES_SYNC: Received end of reservations from schedd.\n");
            break;
        }
        // The cast holds because accepts_list_item admits only two types and the integer was dealt
        // with above.
        Reservation *r = static_cast<Reservation *>(e);
        r->get_ref(label);
        dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n", r->id.data());
        list.push_back(r);
    }
    // Counted now, because process_reservations replaces the list with the reply.
    const int received = static_cast<int>(list.size());
    process_reservations(list, schedd_host, at);
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n",
                 schedd_host.data());
        release(list, label);
        return 0;
    }
    s.encode();
    int sent = 0;
    bool ok = true;
    for (Reservation *r : list) {
        // After a failed send the loop goes on without sending, so that the remaining references
        // are still released.
        if (ok) {
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s to schedd.\n", r->id.data());
            sent++;
            ok = Element::route_encode(s, r) != 0;
        }
        r->rel_ref(label);
    }
    list.clear();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to schedd on %s.\n",
                 schedd_host.data());
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    // The closing integer mirrors the one that ended the incoming list. It is deallocated before
    // the result is tested, so both outcomes free it.
    Element *end = Element::allocate_int(-1);
    ok = Element::route_encode(s, end) != 0;
    end->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n",
                 schedd_host.data());
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n",
             received, schedd_host.data(), sent);
    return 1;
}
