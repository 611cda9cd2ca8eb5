// A machine's reservations: the tree of reservations that hold it, its
// rating for a new or changed reservation, its readiness for one that starts
// now, and the reservation that holds it at a point of the time axis.
#include <strings.h>

#include <typeinfo>
#include <vector>

#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

// Set from RESERVATION_PRIORITY by cmReservation::readSettings and shared by the machines.
// availableForReservation compares it with "high" without regard to case; another value leaves the
// administrator's exception switched off.
string cmMachine::reservation_priority;

namespace {

// Walks a tree in its own order and hands each element to f until f returns false. It takes no
// lock, so a caller whose tree other threads may change must hold the lock around the call. f must
// not add or remove entries, since the position of the walk is kept in list.
template <class T, class K, class F>
void each_in(BTreeManager<T, K> &tree, F f) {
    typename BTreeManager<T, K>::PathList list(0, 5);
    for (void *e = tree.path.locate_first(list); e != nullptr; e = tree.path.locate_next(list))
        if (!f(static_cast<T *>(e))) return;
}

// Runs change under the machine's lock; a missing reservation is logged
// under the method's name and changes nothing.
template <class F>
void on_reservation_path(cmMachine *m, cmReservation *res, const char *method, const char *sig,
                         F change) {
    // The test comes before the lock, so the change functions below may use res without testing it
    // again.
    if (res == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmMachine::%s: machine %s: cm_res==NULL\n", method,
                 m->name().data());
        return;
    }
    // A return inside change leaves just the lambda, so the early returns in addReservation and
    // removeReservation still reach the unlock.
    m->lockTraced(sig);
    change();
    m->unlockTraced(sig);
}

}  // namespace

// Puts res into reservation_path at most once: the lookup and the enqueue run under one hold of
// the machine's lock, so two threads adding the same reservation cannot both find it missing.
// cmReservation::addMachine calls this after it has linked the machine on its own side. A failed
// enqueue is told by the log alone, as nothing is returned.
void cmMachine::addReservation(cmReservation *res) {
    static const char *sig = "void cmMachine::addReservation(cmReservation*)";
    on_reservation_path(this, res, "addReservation", sig, [&] {
        // The lookup hands back a reference with the element, and adopt takes it over without
        // counting again.
        RefHolder<cmReservation> found =
            RefHolder<cmReservation>::adopt(reservation_path.find(res), sig);
        if (found) {
            dprintfx(D_RESERVATION | D_QUEUE,
                     "RES: ATTENTION: cmMachine::addReservation: reservation %s was already "
                     "enqueued to reservation_path of machine %s(%s).\n",
                     res->id.data(), name().data(), "OK");
            found.release();
            return;
        }
        int ok = reservation_path.do_enqueue(res, nullptr);
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmMachine::addReservation: reservation %s has been enqueued to "
                 "reservation_path of machine %s(%s).\n",
                 res->id.data(), name().data(), ok ? "OK" : "FAILED");
    });
}

// The reverse of addReservation, called by cmReservation::removeMachine once the reservation has
// dropped the machine. A reservation that is not in the tree is logged and otherwise ignored, so a
// repeated removal changes nothing.
void cmMachine::removeReservation(cmReservation *res) {
    static const char *sig = "void cmMachine::removeReservation(cmReservation*)";
    on_reservation_path(this, res, "removeReservation", sig, [&] {
        RefHolder<cmReservation> found =
            RefHolder<cmReservation>::adopt(reservation_path.find(res), sig);
        if (!found) {
            dprintfx(D_RESERVATION | D_QUEUE,
                     "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not "
                     "enqueued to reservation_path of machine %s.\n",
                     res->id.data(), name().data());
            return;
        }
        int ok = reservation_path.do_dequeue(res);
        found.release();
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmMachine::removeReservation: reservation %s has been dequeued from "
                 "reservation_path of machine %s(%s).\n",
                 res->id.data(), name().data(), ok ? "OK" : "FAILED");
    });
}

// Takes res out and puts it back, which gives it a new position among the machine's reservations.
// Unlike addReservation it enqueues res also when the lookup finds nothing, so a reservation that
// was not in the tree is put there. Both steps share one hold of the machine's lock, so another
// holder of that lock does not see the gap between them.
void cmMachine::requeueReservation(cmReservation *res) {
    static const char *sig = "void cmMachine::requeueReservation(cmReservation*)";
    on_reservation_path(this, res, "requeueReservation", sig, [&] {
        // The reference of the lookup keeps res alive while it is out.
        RefHolder<cmReservation> found =
            RefHolder<cmReservation>::adopt(reservation_path.do_find(res), sig);
        if (found) {
            reservation_path.do_dequeue(res);
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::requeueReservation: reservation %s has been dequeued from "
                     "reservation_path of machine %s.\n",
                     res->id.data(), name().data());
        }
        reservation_path.do_enqueue(res, nullptr);
        found.release();
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::requeueReservation: reservation %s has been enqueued to "
                 "reservation_path of machine %s.\n",
                 res->id.data(), name().data());
    });
}

// Called from the startd update with the process-wide control, after the
// update's read hold of the server path: a dispatching cycle holds the server
// path for write from its start to its end, so no cycle's walk runs while
// the reservations' machine sets change here (their own lock is enough).
void cmMachine::linkNamedReservations() {
    // Links this machine to reservations that carry its name but not yet the machine itself, as
    // cmReservation::addMachines leaves them when a host is unknown. It collects them under the
    // read lock of the global tree and links them with that lock released, because addMachine
    // takes the reservation's lock and, through addReservation, this machine's.
    static const char *sig = "void cmMachine::linkNamedReservations()";
    ReservationContext *n = ReservationContext::the();
    if (n == nullptr) return;
    const string host = name();
    // The holders keep the collected reservations alive between the unlock and addMachine, when
    // the tree's lock no longer guards them.
    std::vector<RefHolder<cmReservation>> naming;
    mz_read_lock(n->global_reservation_path.lock, "global_reservation_path.lock", sig);
    // namesMachine takes the reservation's own lock, so the order here is tree first, reservation
    // second. A reservation that already holds this machine's index is passed over, so a repeated
    // update finds nothing to link.
    each_in(n->global_reservation_path, [&](Reservation *r) {
        cmReservation *c = dynamic_cast<cmReservation *>(r);
        if (c != nullptr && c->namesMachine(host) && !c->holdsMachineIndex(machine_index))
            naming.emplace_back(c, sig);
        return true;
    });
    mz_unlock(n->global_reservation_path.lock, "global_reservation_path.lock", sig);
    for (RefHolder<cmReservation> &r : naming) {
        // addMachine looks the machine up again under the reservation's lock, so a link that
        // another thread made since the walk is not made twice.
        r->addMachine(this);
        r.release();
    }
}

// Rebuilds the list of ids from reservation_path. Clearing it first drops the ids of reservations
// that have left since the last build, and an empty tree gives an empty list. No lock is taken
// here.
void cmMachine::build_reservation_list() {
    reservation_list.clear();
    each_in(reservation_path, [this](cmReservation *r) {
        reservation_list.insert(r->id);
        return true;
    });
}

// Tells whether the machine can serve a reservation that starts now. The startd is tested first
// and the first match decides, so running steps are looked at just when none of the refused states
// applies. cmReservation::setupReservation calls this with machine_lock held and counts a nonzero
// result as not ready.
int cmMachine::prepareForReservationUse() {
    static const char *label = "int cmMachine::prepareForReservationUse()";
    const char *mn = name().data();
    if (!startd_configured) {
        dprintfx(D_RESERVATION, "RES: %s: Startd is not configured to run on machine %s.\n", label,
                 mn);
        return RES_STARTD_DOWN;
    }
    if (startd_state == "Down") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is down on machine %s.\n", label, mn);
        return RES_STARTD_DOWN;
    }
    if (startd_state == "Suspend") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is in suspend state on machine %s.\n", label, mn);
        return RES_STARTD_SUSPENDED;
    }
    if (startd_state == "Flush") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is flushed on machine %s.\n", label, mn);
        return RES_STARTD_FLUSHED;
    }
    if (startd_state == "Drain") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is draining or drained on machine %s.\n", label,
                 mn);
        return RES_STARTD_DRAINING;
    }
    int result = RES_USABLE;
    // A step that belongs to a reservation, whichever it is, does not stand in the way, and
    // neither does a preemptable one. The walk goes on after a nonpreemptable step is found, so
    // the log names each of them.
    each_in(running_steps, [&](cmStep *s) {
        RefHolder<cmReservation> r = RefHolder<cmReservation>::adopt(s->getReservation(), label);
        if (r) return true;
        if (!s->preemptable) {
            dprintfx(D_RESERVATION, "RES: %s: Machine %s is running nonpreemptable step %s.\n",
                     label, mn, s->id().data());
            result = RES_NONPREEMPTABLE_STEP;
        }
        return true;
    });
    if (result == RES_USABLE)
        dprintfx(D_RESERVATION, "RES: %s: Machine %s is available for use by a reservation.\n",
                 label, mn);
    return result;
}

// Answers whether a step bound to reservation resId, or to another occurrence of the same series,
// runs here. Both ids are cut to the series' id before they are compared: with the ids that
// createFirstOccurrence builds, a step bound to S.4 matches a question about S.5 as well as one
// about S.
bool cmMachine::runningBoundSteps(const string &resId) {
    static const char *sig = "bool cmMachine::runningBoundSteps(string)";
    lockTraced(sig);
    bool found = false;
    if (running_steps.count() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on "
                 "this machine.\n",
                 name().data());
        unlockTraced(sig);
        return false;
    }
    const string base = cut_occurrence_id(resId);
    each_in(running_steps, [&](cmStep *s) {
        // An unbound step has an empty reservation_id and is passed over before the comparison.
        // The first match ends the walk, so at most one bound step is logged.
        if (s->reservation_id.length() > 0 && cut_occurrence_id(s->reservation_id) == base) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on "
                     "machine %s.\n",
                     s->id().data(), resId.data(), name().data());
            found = true;
            return false;
        }
        return true;
    });
    if (!found)
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine "
                 "%s.\n",
                 resId.data(), name().data());
    unlockTraced(sig);
    return found;
}

// Gives the latest expected end among the running steps that count, or 0 when there are none. The
// maximum is built in the member latest_end_time, so each call overwrites the last result; no lock
// is taken here, and availableForReservation calls it under the machine's lock. Steps ending at
// 1000, 1500 and 1200 give 1500.
int64_t cmMachine::runningStepsEndtime(int subset, cmReservation *res) {
    latest_end_time = 0;
    const string base = res != nullptr ? cut_occurrence_id(res->id) : string();
    if (running_steps.count() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on "
                 "this machine.\n",
                 name().data());
        return 0;
    }
    if (res != nullptr)
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to "
                 "reservation %s\n",
                 res->id.data());
    each_in(running_steps, [&](cmStep *s) {
        // A reservation is not in conflict with its own steps, so when an existing one is being
        // changed, the steps bound to it or to another occurrence of its series are left out.
        if (res != nullptr && s->reservation_id.length() > 0 &&
            cut_occurrence_id(s->reservation_id) == base) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound "
                     "to this reservation %s.\n",
                     s->id().data(), res->id.data());
            return true;
        }
        // Preemptable steps are left out when no reservation is given or it is still WAITING. For
        // one that has gone past WAITING they count like the others, so NONPREEMPTABLE_STEPS then
        // gives the same result as ALL_STEPS.
        if (subset == NONPREEMPTABLE_STEPS && s->preemptable &&
            !(res != nullptr && res->state != Reservation::WAITING)) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is "
                     "preemptable.\n",
                     s->id().data());
            return true;
        }
        if (s->_expected_end_time > latest_end_time) latest_end_time = s->_expected_end_time;
        return true;
    });
    dprintfx(D_RESERVATION,
             "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             name().data(), subset, static_cast<int>(latest_end_time));
    return latest_end_time;
}

// Rates the machine for a window that starts at begin, and leaves the rating in RESprio as well as
// returning it. Permission is tested first, then other reservations, then running steps. end
// appears just in the log: the overlap is judged by reservation_use as it stands, so that must
// reflect the window before the call. existing is null when no reservation holds machines yet.
int cmMachine::availableForReservation(int begin, int end, cmReservation *existing,
                                       int who_can_reserve) {
    static const char *sig =
        "int cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
    if (existing != nullptr)
        dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: existing_res=%s\n",
                 existing->id.data());
    lockTraced(sig);
    RESprio = RES_NOT_PERMITTED;
    // Set afresh for the reservation asked about.
    already_reserved = 0;
    int result;
    if (!reservation_permitted) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::availableForReservation: machine %s: "
                 "reservation_permitted=False\n",
                 name().data());
        result = RES_NOT_PERMITTED;
    } else {
        if (existing != nullptr && existing->holdsMachineIndex(machine_index)) {
            dprintfx(D_RESERVATION, "RES: %s: machine %s is already reserved by reservation %s.\n",
                     "cmMachine::availableForReservation", name().data(), existing->id.data());
            already_reserved = 1;
        }
        if (!reservation_use.testVirtual(1, 1)) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::availableForReservation: machine %s: Resource status: %s\n",
                     name().data(), static_cast<string>(reservation_use).data());
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::availableForReservation: machine %s has overlap reservation "
                     "in begin_time=%d end_time=%d\n",
                     name().data(), begin, end);
            result = RES_OTHER_RESERVATION;
        } else if (runningStepsEndtime(ALL_STEPS, existing) > begin) {
            // Take begin 5000, a new reservation, a preemptable step ending at 6000 and a
            // nonpreemptable one ending at 4000. The first walk gives 6000 and the second 4000, so
            // a request with RES_ADMIN_ONLY under "high" gets RES_ADMIN_ONLY and others get
            // RES_RUNNING_STEPS. A step that ends exactly at begin does not overlap. The second
            // walk comes last in the condition, so it replaces latest_end_time just when the first
            // two tests hold.
            if (who_can_reserve == RES_ADMIN_ONLY &&
                strcasecmp(reservation_priority.data(), "high") == 0 &&
                runningStepsEndtime(NONPREEMPTABLE_STEPS, existing) <= begin) {
                dprintfx(D_RESERVATION,
                         "RES: cmMachine::availableForReservation: machine %s: machine can be "
                         "reserved by MZ admin only.\n",
                         name().data());
                result = RES_ADMIN_ONLY;
            } else {
                dprintfx(D_RESERVATION,
                         "RES: cmMachine::availableForReservation: machine %s: the time period "
                         "overlaps with running steps.\n",
                         name().data());
                result = RES_RUNNING_STEPS;
            }
        } else {
            result = RES_AVAILABLE;
        }
    }
    RESprio = result;
    unlockTraced(sig);
    return result;
}

// Finds the id of a reservation that holds this machine at space vspace of the time axis. The
// result is empty when there is none, when vspace is negative or not below the axis's count, and
// when there is no context. Space 0 is answered from the active reservations by machine name, a
// later space from the windows in resource_list by machine pointer.
string cmMachine::getOverlapReservationID(int vspace) {
    static const char *sig = "string cmMachine::getOverlapReservationID(int)";
    string found;
    ReservationContext *n = ReservationContext::the();
    if (vspace < 0 || n == nullptr) return found;
    if (vspace == 0) {
        mz_read_lock(n->active_reservation_path.lock, "active_reservation_path.lock", sig);
        each_in(n->active_reservation_path, [&](Reservation *r) {
            for (int i = 0; i < r->reserved_nodes.size(); i++)
                if (r->reserved_nodes[i] == name()) {
                    found = r->id;
                    return false;
                }
            return true;
        });
        mz_unlock(n->active_reservation_path.lock, "active_reservation_path.lock", sig);
        return found;
    }
    // A later space: the window on the axis that holds this machine there.
    // A window holds its machines from its own space (its start less the
    // setup lead) to its end, so it may have begun at an earlier space;
    // several windows may begin at one space.
    SimpleVector<ResourceAllocation *> &list = n->resource_list;
    const VirtualSpaces *vs = virtual_spaces();
    if (vspace >= vs->count) return found;
    const long at = vs->time(vspace);
    for (int i = 0; i < list.size(); i++) {
        ResourceAllocation *a = list[i];
        // The spaces first, then the type (exact: the class is final, so
        // no cast is needed), and the end only of a reservation's window:
        // a top dog's end asks its step.
        if (a == nullptr || a->virtual_space_index < 0 || a->virtual_space_index > vspace ||
            typeid(*a) != typeid(ReservationAllocation))
            continue;
        ReservationAllocation *ra = static_cast<ReservationAllocation *>(a);
        // The end is exclusive: a window that ends at 900 still holds its machines at a space
        // whose time is 899, but no longer at one whose time is 900.
        if (ra->reservation == nullptr || ra->expectedEndTime() <= at) continue;
        for (const cmMachine *m : ra->machines)
            if (m == this) {
                found = ra->reservation->id;
                return found;
            }
    }
    return found;
}
