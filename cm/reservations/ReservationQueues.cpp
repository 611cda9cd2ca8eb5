/*
 * Carries a reservation through its life by timer: four queues ordered by time wake it for setup,
 * start, end and removal, and a pass sets its new state and hands it to the next queue.
 * enqueue_reservation is the way in, and picks the queue that fits the state the reservation
 * already has. For a recurring reservation the series stays in the global path, while its current
 * occurrence travels through the queues and is followed by the next one in the schedule. A queue
 * owns a reference to what it holds, and timer passes run under the "Update Queues" lock. The
 * dispatch pass at the end places waiting steps inside active reservations, and may open a
 * reservation to other steps or cancel it before its end time.
 */
#include "cm/reservations/ReservationQueues.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "cm/reservations/DroppedReservations.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

cmReservation *as_res(Context *c) { return dynamic_cast<cmReservation *>(c); }
// The pointer must have been a Context* when it became void*: the static_cast restores exactly
// that type before the dynamic_cast looks for the reservation.
cmReservation *as_res(void *c) { return as_res(static_cast<Context *>(c)); }

const char *ok(int rc) { return rc ? "OK" : "FAILED"; }

// Orders by setup time and leaves ties to the start-time comparison, so that equal setup times do
// not by themselves make two reservations the same entry.
int by_setup_time(void *pa, void *pb) {
    cmReservation *a = as_res(pa);
    cmReservation *b = as_res(pb);
    if (a->setupTime() != b->setupTime()) return a->setupTime() < b->setupTime() ? -1 : 1;
    return reservation_start_time_compare(pa, pb);
}

// The remove queue wakes at the actual end plus the delay; the delay is one
// for all, so the actual end orders it.
int by_actual_end(void *pa, void *pb) {
    cmReservation *a = as_res(pa);
    cmReservation *b = as_res(pb);
    if (a->actual_end_time != b->actual_end_time)
        return a->actual_end_time < b->actual_end_time ? -1 : 1;
    // Equal end times are ordered by id and then by address, so two different objects never
    // compare as equal and one cannot be mistaken for the other in the queue.
    int c = a->id.compare(b->id);
    if (c != 0) return c < 0 ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
}

long clamp_stamp(int64_t t) { return static_cast<long>(t); }

// Logs the request and the acquisition separately, so a log that ends with the request shows who
// is waiting for the lock.
void lock_queues(ReservationContext *n, const char *who) {
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", who);
    n->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", who);
}

void unlock_queues(ReservationContext *n, const char *who) {
    n->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", who);
}

bool final_state(int s) { return s == Reservation::CANCEL || s == Reservation::COMPLETE; }

// Null while there is no context; callers test for it before they touch a queue.
ReservationQueues *queues() {
    return ReservationContext::the() != nullptr ? ReservationContext::the()->reservation_queues
                                                : nullptr;
}

// The reservation of that id, with a reference for the caller, or null.
cmReservation *find_reservation(const string &id, const char *sig) {
    ReservationContext *n = ReservationContext::the();
    if (n == nullptr) return nullptr;
    BTreeManager<Reservation, string>::PathList list(0, 5);
    mz_read_lock(n->global_reservation_path.lock, "global_reservation_path.lock", sig);
    // The search hands over a reference, which the holder adopts while the path is still locked;
    // the object therefore outlives the unlock.
    RefHolder<Reservation> r =
        RefHolder<Reservation>::adopt(n->global_reservation_path.do_find(list, &id), sig);
    mz_unlock(n->global_reservation_path.lock, "global_reservation_path.lock", sig);
    cmReservation *c = dynamic_cast<cmReservation *>(r.get());
    // Passes the reference on to the caller, who must give it back. If the cast failed, the holder
    // keeps it and releases it on return.
    if (c != nullptr) r.detach();
    return c;
}

// The occurrence's resources: the alternate chosen for its start time, else
// the series' own.
void give_resources(cmReservation *series, cmReservation *occ, int64_t t, bool restoring) {
    cmReservation::ChangeNote noted;
    if (restoring) {
        // The alternate lists run parallel to alternate_times: index k in each belongs to the same
        // start time. With times {100, 200} and t = 200, the entries at index 1 are taken. A
        // matching time ends the search here, whichever of the two lists reaches that index.
        for (size_t k = 0; k < series->alternate_times.size(); k++) {
            if (series->alternate_times[k] != t) continue;
            if (k < series->alternate_machines.size())
                occ->addMachines(series->alternate_machines[k]);
            if (k < series->alternate_partitions.size())
                occ->setReservationZbPartition(series->alternate_partitions[k]);
            return;
        }
    } else {
        Hard *hard = ReservationContext::the()
                         ? dynamic_cast<Hard *>(ReservationContext::the()->scheduler)
                         : nullptr;
        // The scheduler's own allocation for this start time takes precedence over the alternates
        // stored in the series; a partition in it takes precedence over its machines.
        ReservationAllocation *a = hard ? hard->reservation_in_resource_list(series, t) : nullptr;
        if (a != nullptr) {
            if (a->zb_partition != nullptr) {
                occ->setReservationZbPartition(a->zb_partition);
            } else {
                std::vector<string> names;
                for (cmMachine *m : a->machines) names.push_back(m->name());
                occ->addMachines(names);
            }
            return;
        }
        // Alternates chosen when the series was made or changed, before the
        // scheduler has its allocation.
        for (size_t k = 0; k < series->alternate_times.size(); k++) {
            // Unlike the restoring branch, one kind of resource is given, machines first. If
            // neither list reaches index k, the search goes on and may end at the series' own
            // resources.
            if (series->alternate_times[k] != t) continue;
            if (k < series->alternate_machines.size()) {
                occ->addMachines(series->alternate_machines[k]);
                return;
            }
            if (k < series->alternate_partitions.size()) {
                occ->setReservationZbPartition(series->alternate_partitions[k]);
                return;
            }
        }
    }
    // A series that has a partition gives that and not its node list.
    if (series->zb_partition != nullptr) {
        occ->setReservationZbPartition(series->zb_partition);
        return;
    }
    std::vector<string> names;
    for (int i = 0; i < series->reserved_nodes.size(); i++)
        names.push_back(series->reserved_nodes[i]);
    occ->addMachines(names);
}

[[noreturn]] void no_first_occurrence(const cmReservation *r) {
    string text = "Reservation " + r->id + " no first occurrence.";
    dprintfx(D_ALWAYS, "%s\n", text.data());
    MZ_EXCEPT(text.data());
}

// The series ends: no occurrence is left.
void complete_series(cmReservation *series) {
    series->setReservationStatus(Reservation::COMPLETE);
    series->incrementReservationUpdateCount();
    // Reset before the enqueue, because enqueueRemoved reads this list to decide whether the steps
    // are unbound and the machines taken off, and the remove pass reads it to decide whether the
    // series leaves the global path.
    resetHistoryPending(series);
    if (ReservationQueues *q = queues()) q->remove.enqueueRemoved(series);
}

// A freshly made occurrence waits for its start time; its series waits with it.
void start_occurrence(cmReservation *series, cmReservation *occ, int64_t t) {
    series->setReservationStatus(Reservation::WAITING);
    series->incrementReservationUpdateCount();
    occ->setReservationStatus(Reservation::WAITING);
    occ->incrementReservationUpdateCount();
    occ->setReservationStartTime(t);
    // The series records when its current occurrence starts; its own start_time is left as it was.
    series->occurrence_start_time = t;
    cmReservation::noteChange();
}

// One timer pass over a reservation: "Update Queues" and a reference are
// held from the dequeue to the end of the pass.
class QueuePass {
  public:
    // reached: what the timer says the reservation reached; show_rc: whether
    // the dequeue's outcome is logged.
    QueuePass(ReservationTimedQueue &q, ReservationContext *n, cmReservation *r, const char *who,
              const char *reached, bool show_rc)
        : _n(n), _r(r), _who(who) {
        dprintfx(D_RESERVATION, "RES: %s: Reservation %s has reached its %s\n", who, r->id.data(),
                 reached);
        // The order matters: the lock comes first, then the pass's own reference, then the
        // dequeue. The dequeue gives back the queue's reference, which could be the last one, and
        // the reservation is still read afterwards.
        lock_queues(n, who);
        _hold = RefHolder<cmReservation>(r, who);
        int rc = q.dequeueReservation(r);
        if (show_rc)
            dprintfx(D_RESERVATION, "RES: %s: Reservation %s has been removed from the queue(%s)\n",
                     who, r->id.data(), ok(rc));
        else
            dprintfx(D_RESERVATION, "RES: %s: Reservation %s has been removed from the queue.\n",
                     who, r->id.data());
    }
    ~QueuePass() {
        // Released by hand so that the reference goes while the lock is still held; left to the
        // member's destructor, it would go after the unlock.
        _hold.release();
        unlock_queues(_n, _who);
    }
    QueuePass(const QueuePass &) = delete;
    QueuePass &operator=(const QueuePass &) = delete;

    // True (and logged) when the reservation already ended: the pass stops.
    bool ended(const char *what_stops) const {
        // A reservation may have been cancelled while it was queued. It is already off this queue
        // by now, so a caller that stops here leaves it in its final state and does not queue it
        // again.
        if (!final_state(_r->state)) return false;
        dprintfx(D_RESERVATION, "RES: %s: Reservation %s is in %s state. %s\n", _who, _r->id.data(),
                 reservation_state(_r->state), what_stops);
        return true;
    }
    void changed(const char *to) const {
        dprintfx(D_RESERVATION, "RES: %s: the state of Reservation %s has been changed to %s\n",
                 _who, _r->id.data(), to);
    }
    // rest follows the closing parenthesis of "<where>(OK|FAILED)".
    void noted(const char *how, const char *where, int rc, const char *rest) const {
        dprintfx(D_RESERVATION, "RES: %s: Reservation %s has been %s %s(%s)%s\n", _who,
                 _r->id.data(), how, where, ok(rc), rest);
    }

  private:
    ReservationContext *_n;
    cmReservation *_r;
    // Kept as a bare pointer and used until the destructor, so the text must outlive the pass; the
    // callers pass string literals.
    const char *_who;
    RefHolder<cmReservation> _hold;
};

// Whether an entry was put on a queue or a path, or was there already.
void note_queued(const char *sig, const cmReservation *r, bool added, const char *where) {
    if (added)
        dprintfx(D_RESERVATION, "RES:%s: Reservation %s has been added to %s.\n", sig, r->id.data(),
                 where);
    else
        dprintfx(D_RESERVATION, "RES:%s: Reservation %s is already on %s.\n", sig, r->id.data(),
                 where);
}

}  // namespace

// ------------------------------------------------------------ queue frame

ReservationTimedQueue::ReservationTimedQueue(Compare cmp, const char *name)
    : NegotiatorTimedQueue(cmp), _name(name) {}

// Returns 1 when the queue took the reservation. On null or a refused entry it returns 0, and the
// holder gives the new reference back, so the count is unchanged.
int ReservationTimedQueue::enqueueReservation(cmReservation *r) {
    if (r == nullptr) return 0;
    // The queue's reference is taken first: the timer may act at once.
    RefHolder<cmReservation> held(r, _name);
    if (!enqueue(r)) return 0;
    held.detach();  // the queue's now, given back by dequeueReservation
    return 1;
}

// The reference is given back only when the queue really held the entry. A repeated call returns 0
// and releases nothing, which lets pass_remove_idle ask the end queue twice.
int ReservationTimedQueue::dequeueReservation(cmReservation *r) {
    if (r == nullptr || !dequeue(r)) return 0;
    r->rel_ref(_name);
    return 1;
}

namespace {
void find_one(Context *c, void *arg) {
    auto *p = static_cast<std::pair<Context *, bool> *>(arg);
    if (c == p->first) p->second = true;
}
}  // namespace

// Walks the queue and compares addresses, so another object with the same id or the same time does
// not count as a match.
bool ReservationTimedQueue::holds(cmReservation *r) {
    std::pair<Context *, bool> p(r, false);
    scan(find_one, &p);
    return p.second;
}

ReservationSetupQueue::ReservationSetupQueue()
    : ReservationTimedQueue(by_setup_time, "reservationsetupqueue") {}

// The time at which the timer wakes for this entry, and the same value the queue is ordered by.
long ReservationSetupQueue::get_timestamp(Context *c) {
    cmReservation *r = as_res(c);
    return r ? clamp_stamp(r->setupTime()) : 0;
}

// First of the four passes. With a setup time of 700 and a start time of 1000, the reservation is
// woken at 700, becomes SETUP and then waits on the start queue until 1000. The return value is 0
// on every path.
int ReservationSetupQueue::process(Context *c) {
    cmReservation *r = as_res(c);
    ReservationContext *n = ReservationContext::the();
    if (r == nullptr || n == nullptr) return 0;
    QueuePass pass(*this, n, r, "ReservationSetupQueue::process", "setup begin time.", false);
    if (pass.ended("The SETUP process will not continue.")) return 0;
    r->setReservationStatus(Reservation::SETUP);
    pass.changed("SETUP.");
    int rc = n->reservation_queues->start.enqueueReservation(r);
    pass.noted("enqueued to", "reservationstartqueue", rc, ".");
    return 0;
}

ReservationStartQueue::ReservationStartQueue()
    : ReservationTimedQueue(reservation_start_time_compare, "reservationstartqueue") {}

long ReservationStartQueue::get_timestamp(Context *c) {
    cmReservation *r = as_res(c);
    return r ? clamp_stamp(r->start_time) : 0;
}

int ReservationStartQueue::process(Context *c) {
    cmReservation *r = as_res(c);
    ReservationContext *n = ReservationContext::the();
    if (r == nullptr || n == nullptr) return 0;
    {
        // The inner block ends the pass, and with it the "Update Queues" lock, before the dispatch
        // cycle is requested below.
        QueuePass pass(*this, n, r, "ReservationStartQueue::process", "start time", true);
        if (!pass.ended("The reservation will not become active.")) {
            r->setReservationStatus(Reservation::ACTIVE);
            r->incrementReservationUpdateCount();
            // The moment of the pass, not the planned start_time: a timer that wakes late gives a
            // later actual start.
            r->setActualReservationStartTime(static_cast<int64_t>(time(nullptr)));
            sendReservationData(r);
            pass.changed("ACTIVE");
            int rc = n->reservation_queues->end.enqueueReservation(r);
            pass.noted("enqueued to", "reservationendqueue", rc, "");
            // From here on the dispatch pass finds the reservation, since it walks this path for
            // reservations to place steps in.
            rc = n->active_reservation_path.enqueue(r, &r->id);
            char rest[64];
            snprintf(rest, sizeof rest, ". Actual start time=%d.",
                     static_cast<int>(r->actual_start_time));
            pass.noted("enqueued to", "active_reservation_path", rc, rest);
        }
    }
    dprintfx(D_NEGOTIATE | D_RESERVATION,
             "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
    // Reached even when the pass stopped early on a reservation that had already ended. A cycle
    // delay below 1 means no cycle is requested from here.
    if (n->Max_CM_cycle_delay >= 1) n->requestCycle();
    return 0;
}

ReservationEndQueue::ReservationEndQueue()
    : ReservationTimedQueue(reservation_end_time_compare, "reservationendqueue") {}

long ReservationEndQueue::get_timestamp(Context *c) {
    cmReservation *r = as_res(c);
    return r ? clamp_stamp(r->endTime()) : 0;
}

int ReservationEndQueue::process(Context *c) {
    cmReservation *r = as_res(c);
    ReservationContext *n = ReservationContext::the();
    if (r == nullptr || n == nullptr) return 0;
    QueuePass pass(*this, n, r, "ReservationEndQueue::process", "end time", true);
    if (pass.ended("The END process will not continue.")) return 0;
    r->setReservationStatus(Reservation::COMPLETE);
    r->incrementReservationUpdateCount();
    pass.changed("COMPLETE");
    // Taken off the active path before the remove order goes out and before a next occurrence is
    // made, so a later dispatch walk no longer meets the ended one.
    int rc = n->active_reservation_path.dequeue(&r->id);
    pass.noted("removed from", "active_reservation_path", rc, "");
    sendReservationRemoveOrder(r);
    if (r->is_occurrence) {
        // The occurrence's own pending list is cut down to its own number; -1 stands for a
        // reservation without one.
        if (r->occurrence_id != -1) resetHistoryPending(r, r->occurrence_id);
        // The full id is passed because the number at its end tells which occurrence just ended:
        // "s1.1.r.5" leads to occurrence 6 of "s1.1.r".
        processRecurringReservation(r->id, false);
    }
    rc = n->reservation_queues->remove.enqueueRemoved(r);
    pass.noted("enqueued to", "reservationremovequeue", rc, "");
    return 0;
}

ReservationRemoveQueue::ReservationRemoveQueue()
    : ReservationTimedQueue(by_actual_end, "reservationremovequeue") {}

long ReservationRemoveQueue::get_timestamp(Context *c) {
    cmReservation *r = as_res(c);
    if (r == nullptr) return 0;
    // The delay is read from the settings at each call. An actual end of 5000 with a delay of 300
    // gives 5300.
    return clamp_stamp(r->actual_end_time + int64_t(cmReservation::currentSettings().remove_delay));
}

// Stamps the actual end time, frees what the reservation holds and queues it for removal. The
// stamp must be set before the enqueue, because the queue is ordered by it.
int ReservationRemoveQueue::enqueueRemoved(cmReservation *r) {
    static const char *sig = "virtual void ReservationRemoveQueue::set_timestamp(Context*)";
    if (r == nullptr) return 0;
    RefHolder<cmReservation> hold(r, sig);
    // True for a series that still has pending occurrences: it is queued without a new end time
    // and keeps its steps and machines, since the remove pass will not drop it from the global
    // path.
    const bool series_part =
        r->recurs() && !r->is_occurrence && r->history_pending_occurrences.size() > 0;
    // An entry already on the queue keeps its end time. Changing it there would change the sort
    // key under the queue and put the removal off.
    if (!series_part && !holds(r)) {
        r->setActualReservationEndTime(static_cast<int64_t>(time(nullptr)));
        dprintfx(D_RESERVATION,
                 "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to "
                 "reservationremovequeue. Actual end time = %d.\n",
                 r->id.data(), static_cast<int>(r->actual_end_time));
        r->unbind_all_steps();
        r->removeAllMachines();
    }
    // The callers hold "Update Queues", which the tap's own work takes: the
    // cycle is only asked for here.
    if (ReservationContext *n = ReservationContext::the()) {
        n->cycle_wanted = 1;
        if (n->Max_CM_cycle_delay >= 1) n->requestCycle();
    }
    return enqueueReservation(r);
}

int ReservationRemoveQueue::process(Context *c) {
    cmReservation *r = as_res(c);
    ReservationContext *n = ReservationContext::the();
    if (r == nullptr || n == nullptr) return 0;
    QueuePass pass(*this, n, r, "ReservationRemoveQueue::process", "remove time", true);
    // Still under the pass's reference, which keeps the reservation alive while the global path
    // lets go of it.
    removeReservationFromQueue(r);
    return 0;
}

namespace {
void collect(Context *c, void *arg) { static_cast<std::vector<Context *> *>(arg)->push_back(c); }
}  // namespace

void ReservationQueues::stop() {
    for (ReservationTimedQueue *q :
         {static_cast<ReservationTimedQueue *>(&setup),
          static_cast<ReservationTimedQueue *>(&start), static_cast<ReservationTimedQueue *>(&end),
          static_cast<ReservationTimedQueue *>(&remove)}) {
        // The timer is stopped before the queue is emptied, so that no pass is started on entries
        // that are being taken off.
        q->stop();
        // What is still queued lets go of the queue's reference.
        std::vector<Context *> left;
        // Entries are collected first and dequeued afterwards, since dequeuing during the scan
        // would change the queue while it is being walked.
        q->scan(collect, &left);
        for (Context *c : left) q->dequeueReservation(as_res(c));
    }
}

// ------------------------------------------------------------ occurrence lists

bool cancelOccurrence(Reservation *r, int n, bool history) {
    // Test and inserts share one write hold, so of two callers cancelling the same occurrence one
    // gets true. The other gets false and leaves both lists untouched, even if it asked for the
    // history entry.
    Reservation::WriteHold hold(*r, "bool cancelOccurrence(Reservation*, int, bool)");
    if (r->isCanceledOccurrence(n)) return false;
    if (history) r->history_pending_occurrences.insert(n);
    r->canceled_occurrences.insert(n);
    return true;
}

// Replaces the whole list rather than adding to it: {3, 4} becomes {5} for n = 5, and becomes
// empty for n = -1.
void resetHistoryPending(Reservation *r, int n) {
    Reservation::WriteHold hold(*r, "void resetHistoryPending(Reservation*, int)");
    r->history_pending_occurrences.clear();
    if (n != -1) r->history_pending_occurrences.insert(n);
}

// ------------------------------------------------------------ index by id

void removeReservationFromQueue(Reservation *res) {
    static const char *sig = "void removeReservationFromQueue(Reservation*)";
    cmReservation *r = dynamic_cast<cmReservation *>(res);
    ReservationContext *n = ReservationContext::the();
    // An occurrence has nothing to do here: the global path holds its series, under the id without
    // the occurrence number.
    if (r == nullptr || r->is_occurrence || n == nullptr) return;
    // An empty pending list means the whole reservation leaves. Otherwise just occurrences were
    // removed, so the list is reset below and the series stays findable.
    if (r->history_pending_occurrences.size() == 0) {
        // It leaves for good: what it counted goes back (once).
        r->releaseCounts();
        // The key is a copy, so neither the dequeue nor the log line depends on the object's own
        // string. The object is read again after the dequeue, so the caller must hold a reference.
        string id = r->id;
        n->global_reservation_path.dequeue(&id);
        cmReservation::noteChange();
        // Its schedd may still send its copy before it takes the remove order.
        DroppedReservations::negotiators().remember(*r, static_cast<int64_t>(time(nullptr)));
        dprintfx(D_RESERVATION,
                 "RES: %s: Reservation %s has been removed from global_reservation_path. "
                 "ref_count=%d\n",
                 sig, id.data(), r->display_ref());
        return;
    }
    resetHistoryPending(r);
    dprintfx(D_RESERVATION, "RES: %s: Reservation %s has removed some occurrence.\n", sig,
             r->id.data());
}

// Indexes the reservation, queues its current occurrence according to state, and binds the steps
// that were waiting for it. Returns true when a restored reservation lost one of its modes; false
// means either no such change or a failure, which is logged.
bool enqueue_reservation(cmReservation *r, bool restoring) {
    static const char *sig = "bool enqueue_reservation(cmReservation*, bool)";
    ReservationContext *n = ReservationContext::the();
    ReservationQueues *qs = queues();
    if (r == nullptr || n == nullptr || qs == nullptr) return false;
    // Done before anything is indexed, so a failure leaves no trace in the global path. For a
    // one-time reservation q is r itself; for a series r goes into the global path and q onto the
    // timer queues.
    cmReservation *q = create_first_occurrence(r, restoring);
    if (q == nullptr) {
        dprintfx(D_ALWAYS, "RES:%s: Error in create Reservation %s first occurrence.\n", sig,
                 r->id.data());
        return false;
    }
    const bool added = n->global_reservation_path.enqueue(r, &r->id);
    cmReservation::noteChange();
    note_queued(sig, r, added, "global_reservation_path");
    const int old_mode = q->mode;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const int both = Reservation::SHARED | Reservation::REMOVE_ON_IDLE;
    bool reset = false;
    switch (q->state) {
        case Reservation::WAITING:
            note_queued(sig, q, qs->setup.enqueueReservation(q), "reservationsetupqueue");
            // A restored reservation keeps its modes if its setup is still to come. With a setup
            // time of 700, a restore at 600 changes nothing, while one at 900 clears SHARED and
            // REMOVE_ON_IDLE.
            if (restoring && q->setupTime() <= now && (q->mode & both) != 0) {
                dprintfx(
                    D_RESERVATION,
                    "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state "
                    "whose setup time has already passed.\n",
                    sig, q->id.data(), reservation_state(q->state));
                q->setModeShared(0);
                q->setModeRemoveOnIdle(0);
                reset = true;
            }
            break;
        case Reservation::SETUP:
            // Setup has already begun, so the setup queue is skipped and the start time is the
            // next event.
            note_queued(sig, q, qs->start.enqueueReservation(q), "reservationstartqueue");
            if (restoring && (q->mode & both) != 0) {
                dprintfx(D_RESERVATION,
                         "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s "
                         "state.\n",
                         sig, q->id.data(), reservation_state(q->state));
                q->setModeShared(0);
                q->setModeRemoveOnIdle(0);
                reset = true;
            }
            break;
        case Reservation::ACTIVE:
        case Reservation::ACTIVE_SHARED:
            q->preemptInvadingSteps();
            note_queued(sig, q, n->active_reservation_path.enqueue(q, &q->id),
                        "active_reservation_path");
            note_queued(sig, q, qs->end.enqueueReservation(q), "reservationendqueue");
            // Cleared before the parked steps are bound below. With the mode left on, a dispatch
            // pass that found no waiting or running step would cancel the reservation.
            if (restoring && (q->mode & Reservation::REMOVE_ON_IDLE) != 0) {
                dprintfx(D_RESERVATION,
                         "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n",
                         sig, q->id.data(), reservation_state(q->state));
                q->setModeRemoveOnIdle(0);
                reset = true;
            }
            // An ACTIVE_SHARED reservation keeps the mode, as it is already open to other steps.
            // One still ACTIVE would be opened by the first dispatch pass that finds no step
            // waiting.
            if (restoring && q->state == Reservation::ACTIVE &&
                (q->mode & Reservation::SHARED) != 0) {
                dprintfx(D_RESERVATION,
                         "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n", sig,
                         q->id.data(), reservation_state(q->state));
                q->setModeShared(0);
                reset = true;
            }
            break;
        default:
            break;
    }
    // old_mode was saved before the switch, so the mail can tell what the mode was; no mail goes
    // out when nothing was cleared.
    if (q->mode != old_mode) q->modeResetMail(old_mode);

    // Steps parked because this reservation was missing are bound now.
    std::vector<RefHolder<cmStep>> parked;
    {
        BTreeManager<cmStep, cmStep>::PathList list(0, 5);
        // Under the read lock the matching steps are just collected, each with a reference. They
        // are taken off the path after the lock is gone, because that changes the tree being
        // walked.
        MZ_READ_HOLD(hold, n->orphanpath.lock, "orphanpath");
        for (void *e = n->orphanpath.path.locate_first(list); e != nullptr;
             e = n->orphanpath.path.locate_next(list)) {
            cmStep *s = static_cast<cmStep *>(e);
            // A step that only asks for the reservation (its schedd resent
            // it before the reservation came back) is parked by that id.
            string rid = s->reservation_id.length() > 0 ? s->reservation_id.data()
                                                        : s->requested_reservation_id.data();
            // The occurrence number is cut off first, so a step asking for "s1.1.r.5" matches the
            // series "s1.1.r".
            if (cut_occurrence_id(rid) != r->id) continue;
            parked.emplace_back(s, sig);
        }
    }
    for (RefHolder<cmStep> &held : parked) {
        cmStep *s = held.get();
        const string sid = s->id();
        // The step stays locked from leaving the orphan path until it is queued again, so the
        // steps in between appear as one change to others who take this lock.
        s->contextLock(nullptr);
        if (n->orphanpath.dequeue(s))
            dprintfx(D_RESERVATION, "RES:%s: Step %s has been removed from the orphanpath.\n", sig,
                     sid.data());
        dprintfx(D_RESERVATION, "RES:%s: Binding step %s to reservation %s.\n", sig, sid.data(),
                 r->id.data());
        n->dequeue_step(s);
        // An idle step is also taken off its user's and group's class queues before add_to_user
        // files it again. The second queue of a pair is tried only when the first did not hold the
        // step.
        if (s->state_code == Step::IDLE) {
            bool in_user = s->_user_class_rec && (s->_user_class_rec->queued_queue.dequeue(s) ||
                                                  s->_user_class_rec->not_queued_queue.dequeue(s));
            bool in_group =
                s->_group_class_rec && (s->_group_class_rec->queued_queue.dequeue(s) ||
                                        s->_group_class_rec->not_queued_queue.dequeue(s));
            // The mark goes once the step has left one of these queues, so that it is filed afresh
            // below.
            if (in_user || in_group) s->flags &= ~cmStep::HELD_BACK;
            if (s->_user_rec && s->_group_rec && s->_user_class_rec && s->_group_class_rec)
                n->add_to_user(s);
        }
        n->enqueue_step(s);
        s->contextUnLock(nullptr);
        held.release();
    }
    return reset;
}

// ------------------------------------------------------------ recurrence

cmReservation *create_first_occurrence(cmReservation *r, bool restoring) {
    if (r == nullptr) return nullptr;
    if (!r->recurs() || r->is_occurrence) return r;
    int n = 0;
    int64_t t = r->start_time;
    bool made = false;
    if (!restoring) {
        // A new series begins with occurrence 0 at its own start time; a nonzero result means
        // failure.
        if (r->createFirstOccurrence(0) != 0) return nullptr;
        made = true;
    } else {
        cmReservation *cur = r->currentOccurrence();
        // A restored series goes on from the occurrence it had. If that is number 4 and both 4 and
        // 5 are cancelled, n becomes 6 and a new occurrence is made; if 4 stands, it is used as it
        // is.
        n = cur != nullptr ? cur->occurrence_id : 0;
        if (n < 0) n = 0;
        const int first = n;
        while (r->isCanceledOccurrence(n)) n++;
        t = r->schedule ? r->schedule->timeAtIndex(n) : 0;
        // An expiration of -1 means none. An occurrence starting exactly at the expiration is
        // still allowed.
        if (r->expiration != -1 && t > r->expiration) return nullptr;
        if (n != first || cur == nullptr) {
            if (r->createFirstOccurrence(n) != 0) return nullptr;
            made = true;
        }
    }
    cmReservation *occ = r->currentOccurrence();
    if (occ == nullptr) no_first_occurrence(r);
    // A kept occurrence returns with its state and resources untouched. Going on would set it back
    // to WAITING, even if it had been active.
    if (!made) return occ;
    start_occurrence(r, occ, t);
    give_resources(r, occ, t, restoring);
    return occ;
}

// Makes and queues the occurrence after the one named in the id, or makes that same number again
// when same is true. An id without an occurrence number leaves c at -1, and nothing is done.
void processRecurringReservation(const string &id, bool same) {
    static const char *sig = "void processRecurringReservation(String, bool)";
    int c = -1;
    string base = cut_occurrence_id(id, c);
    RefHolder<cmReservation> r = RefHolder<cmReservation>::adopt(find_reservation(base, sig), sig);
    if (!r) return;
    if (!r->recurs() || r->is_occurrence || c == -1 || r->schedule == nullptr) return;
    int n = same ? c : c + 1;
    int64_t t = r->schedule->timeAtIndex(n);
    // Past the schedule's last occurrence: the series ends.
    bool ended = t == 0;
    // Cancelled occurrences are passed over. No occurrence after a cancelled
    // one: the series ends (it would otherwise hold its counts for ever).
    while (!ended && r->isCanceledOccurrence(n)) {
        // After occurrence 4 with 5 cancelled, n goes from 5 to 6. The time is looked up again at
        // each step, so the loop also stops where the schedule ends.
        n++;
        t = r->schedule->timeAtIndex(n);
        if (t == 0) ended = true;
    }
    if (ended || (r->expiration != -1 && t > r->expiration)) {
        complete_series(r.get());
        return;
    }
    if (r->createFirstOccurrence(n) != 0) return;
    cmReservation *occ = r->currentOccurrence();
    if (occ == nullptr) no_first_occurrence(r.get());
    start_occurrence(r.get(), occ, t);
    dprintfx(D_RESERVATION, "RES: processRecurringReservation: Create a new occurrence %s .\n",
             occ->id.data());
    give_resources(r.get(), occ, t, false);
    ReservationQueues *qs = queues();
    // Queued last: if its setup time has already passed, the timer may act at once, and by then
    // the occurrence must have its start time and resources.
    if (qs != nullptr && qs->setup.enqueueReservation(occ))
        dprintfx(D_RESERVATION,
                 "RES: processRecurringReservation: New occurrence %s enqueue to "
                 "cm::thecm->reservationsetupqueue Successful.\n",
                 occ->id.data());
    else
        dprintfx(D_RESERVATION,
                 "RES: processRecurringReservation: New occurrence %s enqueue to "
                 "cm::thecm->reservationsetupqueu Failed!\n",
                 occ->id.data());
}

void setIncludeFirstOccurrence(const string &id, bool include) {
    static const char *sig = "void setIncludeFirstOccurrence(String, bool)";
    // An id that is not found is passed over silently.
    RefHolder<cmReservation> r = RefHolder<cmReservation>::adopt(find_reservation(id, sig), sig);
    if (r) r->include_first_occurrence = include ? 1 : 0;
}

// ------------------------------------------------------------ the reservation pass
//
// The reservation pass of the backfill dispatch cycle: every active
// reservation's waiting steps are placed inside it (on its machines only),
// then its modes are applied: SHARED opens an active reservation whose
// steps are all placed to other steps, REMOVE_ON_IDLE cancels one that has
// no step left (for an occurrence of a series, that occurrence, and the
// next one is prepared).

namespace {

// The object holding the step indexes of an active entry, with a
// reference: the entry itself, or the series of an occurrence.
cmReservation *pass_step_owner(ReservationContext *n, cmReservation *r, const char *sig) {
    // Both ways out give a reference, so the caller can adopt the result without knowing which it
    // got. Null means that the series is no longer in the global path.
    if (!r->recurs() && !r->is_occurrence) {
        r->get_ref(sig);
        return r;
    }
    const string base = cut_occurrence_id(r->id);
    return dynamic_cast<cmReservation *>(n->global_reservation_path.find_r(&base));
}

void pass_add_canceled(cmReservation *r, int occurrence) {
    // The change is noted only when the number was newly added, so cancelling the same occurrence
    // twice counts as one change.
    if (occurrence != -1 && cancelOccurrence(r, occurrence, false)) cmReservation::noteChange();
}

// Cancels an idle REMOVE_ON_IDLE reservation (or occurrence) and sends it
// on to the remove queue.
void pass_remove_idle(ReservationContext *n, cmReservation *r, const char *sig) {
    // Needed because the dequeues below give back references that may be the last ones besides
    // this.
    RefHolder<cmReservation> hold(r, sig);
    ReservationQueues *qs = n->reservation_queues;
    if (qs != nullptr) qs->end.dequeueReservation(r);
    n->active_reservation_path.dequeue(&r->id);
    dprintfx(D_RESERVATION,
             "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue "
             "and active_reservation_path.\n",
             r->id.data());
    if (r->occurrence_id != -1) {
        resetHistoryPending(r, r->occurrence_id);
        pass_add_canceled(r, r->occurrence_id);
    }
    // CANCEL is a final state, so a timer pass that still meets the reservation stops at its
    // ended() test.
    r->setReservationStatus(Reservation::CANCEL);
    r->incrementReservationUpdateCount();
    dprintfx(D_RESERVATION,
             "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
             r->id.data());
    if (qs != nullptr) {
        qs->start.dequeueReservation(r);
        qs->end.dequeueReservation(r);
        qs->remove.enqueueRemoved(r);
    }
    // Comes after the cancellation, and goes by the number in the id: cancelling "s1.1.r.5"
    // prepares occurrence 6 if the schedule has one.
    if (r->is_occurrence) processRecurringReservation(r->id, false);
}

// The entries of a reservation path that pass the filter, each with a
// reference, taken under the path's read lock.
template <class Filter>
std::vector<RefHolder<cmReservation>> held_entries(BTreeManager<Reservation, string> &path,
                                                   const char *lock_name, const char *sig,
                                                   Filter wanted) {
    // Declared before the lock holder, so that if an exception ends the walk, the lock is released
    // before the references are.
    std::vector<RefHolder<cmReservation>> out;
    SemaphoreHolder hold(path.lock, SemaphoreHolder::READ, lock_name, sig);
    BTreeManager<Reservation, string>::PathList list(0, 5);
    // The path stores its entries as Reservation pointers, so the void pointer must be turned back
    // into that type before the dynamic_cast.
    for (void *e = path.path.locate_first(list); e != nullptr; e = path.path.locate_next(list))
        if (cmReservation *r = dynamic_cast<cmReservation *>(static_cast<Reservation *>(e)))
            if (wanted(r)) out.emplace_back(r, sig);
    return out;
}

// The steps waiting in any reservation by now may be placed from the next
// cycle on (a step that arrives is left alone in the cycle it arrives in).
void steps_arrived_before(ReservationContext *n, const char *sig) {
    std::vector<RefHolder<cmReservation>> all =
        held_entries(n->global_reservation_path, "global_reservation_path.lock", sig,
                     [](const cmReservation *r) { return r->reswaitpath.count() != 0; });
    for (RefHolder<cmReservation> &r : all) {
        for (cmStep *found : Hard::queue_steps(r->reswaitpath, sig)) {
            RefHolder<cmStep> s = RefHolder<cmStep>::adopt(found, sig);
            // Clearing one bit reads and writes the whole flag word; without the lock, a flag set
            // by another thread in between could be lost.
            s->stepLock().p();
            s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
            s->stepLock().v();
        }
        r.release();
    }
}

}  // namespace

// Returns true when a mode shared or cancelled a reservation; steps placed without such a change
// do not make it true. Cancelling is put off until the walk is over.
bool Hard::do_dispatching_reservation(time_t &deadline) {
    static const char *sig = "bool Hard::do_dispatching_reservation(time_t&)";
    dprintfx(D_RESERVATION, "do_dispatching_reservation: Entered\n");
    ReservationContext *n = ReservationContext::the();
    bool changed = false;
    if (n == nullptr) return false;

    // The walk takes its own references: a queue pass may let the
    // negotiator's other threads in between two entries.
    std::vector<RefHolder<cmReservation>> active =
        held_entries(n->active_reservation_path, "active_reservation_path.lock", sig,
                     [](const cmReservation *) { return true; });

    std::vector<RefHolder<cmReservation>> idle;
    for (const RefHolder<cmReservation> &held : active) {
        cmReservation *r = held.get();
        // Running out of time ends the walk but not the function: the arrival marks are still
        // cleared and the idle reservations found so far are still cancelled.
        if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
        RefHolder<cmReservation> owner =
            RefHolder<cmReservation>::adopt(pass_step_owner(n, r, sig), sig);
        // An occurrence whose series is gone has no step lists to work from, so it is skipped.
        if (!owner) continue;
        const int waiting = owner->reswaitpath.count();
        if (waiting > 0) {
            dprintfx(D_RESERVATION,
                     "RES: Calling do_dispatching for reservation %s with %d steps\n",
                     owner->id.data(), waiting);
            // Steps come from the owner's list, but r is passed as the place to run them: for a
            // series the steps wait at the series and run in the active occurrence.
            do_dispatching(owner->reswaitpath, deadline, r);
        }
        // Counted again, since the dispatch above may have moved steps out of the waiting list.
        const bool none_waiting = owner->reswaitpath.count() == 0;
        const bool none_running = owner->resrunningstepspath.count() == 0;
        // Tested before SHARED, so an idle reservation with both modes is cancelled rather than
        // opened. With none waiting and two running it is not idle, and SHARED alone applies.
        if ((r->mode & Reservation::REMOVE_ON_IDLE) && none_waiting && none_running) {
            dprintfx(D_RESERVATION,
                     "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be "
                     "removed.\n",
                     r->id.data());
            idle.emplace_back(r, sig);
            changed = true;
            // The series must know of the cancelled number too, as it is the series that is asked
            // which occurrences to pass over; pass_remove_idle adds it to the occurrence's own
            // list.
            if (owner.get() != r) pass_add_canceled(owner.get(), r->occurrence_id);
        } else if ((r->mode & Reservation::SHARED) && r->state == Reservation::ACTIVE &&
                   none_waiting) {
            dprintfx(D_RESERVATION,
                     "RES: Reservation %s with SHARED mode set has no more schedulable steps and "
                     "will be shared.\n",
                     r->id.data());
            // The new state also keeps the next cycle from sharing it again, because the test
            // above asks for ACTIVE.
            r->setReservationStatus(Reservation::ACTIVE_SHARED);
            r->incrementReservationUpdateCount();
            sendReservationData(r);
            changed = true;
        }
    }
    for (RefHolder<cmReservation> &r : active) r.release();
    // Comes after the walk, so a step that arrived during this cycle keeps its mark for the whole
    // of it.
    steps_arrived_before(n, sig);

    for (RefHolder<cmReservation> &r : idle) {
        pass_remove_idle(n, r.get(), sig);
        r.release();
    }
    dprintfx(D_RESERVATION, "do_dispatching_reservation: Exiting(%d)\n", changed ? 1 : 0);
    return changed;
}
