/*
 * Takes one change request through checks, preparation, selection and application, and answers it
 * once. run drives the steps as a chain in which the first non-zero result stops the rest; the
 * checks leave their findings in members such as new_start_time and change_time_period, which the
 * later steps read instead of working them out again. _res is the reservation being changed; for a
 * single occurrence it is that occurrence, with the series in _parent until the end of the run
 * puts the series back into _res. Machines released for the selection are remembered in _released
 * and marked again on both outcomes. A change by job step ends with its steps being requeued and
 * bound to the reservation.
 */
#include "cm/reservations/ChangeReservation.h"
#include "cm/reservations/ChangeReservationShared.h"

#include "cm/reservations/ReservationAlternates.h"
#include "cm/reservations/cmReservationZb.h"
#include "cm/zorbane/cmZbPartition.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/reservations/ReservationBinding.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/reservations/ReservationSelection.h"
#include "cm/state/cmReservation.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

using namespace change_reservation;
// The request's values are copied into the object, so the checks may drop or rewrite kinds in
// their own copy while the caller's parameters stay as they came.
ChangeReservationRequest::ChangeReservationRequest(const ChangeReservationPlaces &places,
                                                   const MzChangeReservationParms &parms,
                                                   const string &requester, bool administrator)
    : _p(places), _v(parms), _requester(requester), _admin(administrator) {
    _who = _admin ? cmMachine::RES_ADMIN_ONLY : cmMachine::RES_AVAILABLE;
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::"
             "receiveRequestfromAPI: Received request to change reservation %s\n",
             _v.reservation_id.data());
}

// Gives back the references the request still holds. Each pointer may be null, because a refusal
// can come before it was filled. _released needs no release here: run passes through
// restoreReleased whether the change is applied or refused.
ChangeReservationRequest::~ChangeReservationRequest() {
    if (_res != nullptr) _res->rel_ref("ChangeReservationInboundTransaction");
    if (_parent != nullptr) _parent->rel_ref("ChangeReservationInboundTransaction");
    if (_step != nullptr) _step->rel_ref("ChangeReservationInboundTransaction");
    if (_zb_selected != nullptr) _zb_selected->rel_ref("ChangeReservationInboundTransaction");
}

// The reference from each look-up ends with the loop's holder and the step itself is not handed
// out, so nodeRules looks the step up again under the locks.
int ChangeReservationRequest::waitForStep(BTreeManager<cmStep, string> &steps, const string &id,
                                          int tries, const std::function<void()> &pause) {
    for (int i = 1; i <= tries; i++) {
        // The pause comes before a repeated look-up, not after a failed one: with tries = 3 there
        // are at most two pauses, and a step that is already there costs none. With tries of 0 or
        // less nothing is looked up and the answer is 0.
        if (i > 1) pause();
        RefHolder<cmStep> s = RefHolder<cmStep>::adopt(
            steps.find_r(&id), "ChangeReservationInboundTransaction::receiveRequestfromAPI");
        if (s) {
            dprintfx(D_RESERVATION, "RES: %s: Step %s is found at count %d.\n",
                     "ChangeReservationInboundTransaction::receiveRequestfromAPI", id.data(), i);
            return i;
        }
    }
    return 0;
}

void ChangeReservationRequest::fail(int code) {
    dprintfx(D_ALWAYS,
             "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = "
             "%d(%s).\n",
             _v.reservation_id.data(), code, rc_name(code));
}

// Holds the locks from the first check to the last binding, so that what the checks found still
// stands when the change is applied.
int ChangeReservationRequest::run(const std::function<void(int)> &reply) {
    static const char *sig = "RES: ChangeReservationInboundTransaction::do_command";
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    bool replied = false;
    // changeReservation answers as soon as the change is in place, while a refusal is answered at
    // the end of this method. The flag keeps a second call from reaching the requester.
    auto answer = [&](int code) {
        if (replied) return;
        replied = true;
        reply(code);
    };
    {
        MZ_READ_HOLD(servers, *_p.servers, "serverpath");
        dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", sig);
        MZ_WRITE_HOLD(queues, *_p.update_queues, "Update Queues");
        dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", sig);
        MZ_WRITE_HOLD(start, coll->lock, "JobStartPreemptCollection");
        // The selection moves the time axis' current range; it is put back.
        VirtualRangeKeeper range;
        result = 0;
        // The order matters: the limits use the duration that checkRequest works out, the
        // preparation needs the time window, and the selections need the prepared resources. Each
        // step leaves its refusal code in result, which is what the code below tests.
        if (checkRequest() == 0 && checkLimits() == 0 &&
            prepareResourceSpaceForSelectResources() == 0 && selectMachines() == 0 &&
            selectZorbaneResources() == 0)
            changeReservation(answer);
        // The reservation space opened for the selection is cleared on both outcomes, before the
        // range keeper puts the time axis' range back at the end of the block.
        if (_p.hard != nullptr) _p.hard->clearReservationVirtualSpace();
        if (result != 0) {
            // Nothing of the reservation was touched before the application;
            // what the preparation released is given back.
            restoreReleased();
            if (_p.restore_set_aside) _p.restore_set_aside();
            // A refused single-occurrence change still has the occurrence in _res. Its reference
            // is given back and the series moves from _parent to _res, so that the destructor
            // releases the series once.
            if (_parent != nullptr) {
                _res->rel_ref("ChangeReservationInboundTransaction");
                _res = _parent;
                _parent = nullptr;
            }
            fail(result);
            answer(result);
        }
    }
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", sig);
    return result;
}

// Brings the kinds to one form: a negative kind means that nothing is asked. For the start kind 0
// is a real value (an absolute time), while for the other kinds 0 is turned into -1 first. A start
// kind of 7, for example, is logged, counted in _ignored_kinds and becomes -1, and the rest of the
// request goes on.
void ChangeReservationRequest::normalizeKinds() {
    auto drop = [&](int &kind, bool valid, const char *what) {
        if (kind <= 0 && kind != 0) return;  // -1 or below: none
        if (valid) return;
        dprintfx(D_ALWAYS, "%s%s kind %d is not known; it is ignored.\n", CHECK, what, kind);
        _ignored_kinds++;
        kind = -1;
    };
    if (_v.start_kind < -1) _v.start_kind = -1;
    drop(_v.start_kind, _v.start_kind == 0 || _v.start_kind == 1, "start");
    if (_v.duration_kind == 0) _v.duration_kind = -1;
    drop(_v.duration_kind, _v.duration_kind == 2 || _v.duration_kind == 3, "duration");
    if (_v.node_kind == 0) _v.node_kind = -1;
    drop(_v.node_kind, valid_node_kind(_v.node_kind), "node");
    if (_v.user_list_kind == 0) _v.user_list_kind = -1;
    drop(_v.user_list_kind, _v.user_list_kind >= 11 && _v.user_list_kind <= 13, "user list");
    if (_v.group_list_kind == 0) _v.group_list_kind = -1;
    drop(_v.group_list_kind, _v.group_list_kind >= 14 && _v.group_list_kind <= 16, "group list");
    // Here 0, not -1, stands for no binding change, so an unknown method is put back to 0.
    if (_v.binding_method != 0 && _v.binding_method != Reservation::BIND_FIRM &&
        _v.binding_method != Reservation::BIND_SOFT) {
        dprintfx(D_ALWAYS, "%sbinding method %d is not known; it is ignored.\n", CHECK,
                 _v.binding_method);
        _ignored_kinds++;
        _v.binding_method = 0;
    }
}

// Applies what needs no new machines or times. A negative mode leaves the present one as it is, 0
// turns it off and a positive value turns it on.
void ChangeReservationRequest::applySettings(cmReservation *r) {
    if (_v.user_list_kind > 0) r->changeUsers(_v.user_list_kind, _v.user_list);
    if (_v.group_list_kind > 0) r->changeGroups(_v.group_list_kind, _v.group_list);
    if (_v.shared_mode == 0) {
        dprintfx(D_RESERVATION, "%sTurn off shared mode of reservation %s.\n", APPLY, r->id.data());
        r->setModeShared(0);
    } else if (_v.shared_mode > 0) {
        dprintfx(D_RESERVATION, "%sTurn on shared mode of reservation %s.\n", APPLY, r->id.data());
        r->setModeShared(1);
    }
    if (_v.remove_on_idle_mode == 0) {
        dprintfx(D_RESERVATION, "%sTurn off remove on idle mode of reservation %s.\n", APPLY,
                 r->id.data());
        r->setModeRemoveOnIdle(0);
    } else if (_v.remove_on_idle_mode > 0) {
        dprintfx(D_RESERVATION, "%sTurn on remove on idle mode of reservation %s.\n", APPLY,
                 r->id.data());
        r->setModeRemoveOnIdle(1);
    }
    // A single occurrence is left out, as checkRequest refuses a binding method for it.
    if (_v.binding_method > 0 && _v.single_occurrence == 0) {
        const int b = _v.binding_method;
        int m = r->mode;
        // Firm and soft binding exclude each other, so the old bit is cleared when the other is
        // set. A firm reservation asked to be soft loses BIND_FIRM and gains BIND_SOFT; one that
        // already has the wanted binding matches neither branch and its mode is not written again.
        if ((m & Reservation::BIND_FIRM) != 0 && (b & Reservation::BIND_FIRM) == 0)
            m = (m & ~Reservation::BIND_FIRM) | b;
        else if ((m & Reservation::BIND_FIRM) == 0 && (b & Reservation::BIND_SOFT) == 0)
            m = (m & ~Reservation::BIND_SOFT) | b;
        if (m != r->mode) r->setReservationMode(m);
    }
}

// Carries the selection's result over to the reservation, by the node kind and by whether the time
// window changed too. It runs after the start change in changeReservation, which may already have
// emptied the machine list.
void ChangeReservationRequest::applyMachines(cmReservation *r) {
    const int kind = _v.node_kind;
    SimpleVector<cmMachine *> set = simple(_new_set);
    if (kind == RESERVATION_ADD_HOSTS ||
        (kind == RESERVATION_ADD_NUM_NODE && _v.number_of_nodes > 0)) {
        // With a new time window the set chosen for that window goes in first, then the additional
        // machines. Without one the present machines stay and just the additions are made.
        if (_have_new_set && change_time_period != 0) r->addMachines(&set);
        SimpleVector<cmMachine *> added = simple(_added);
        r->addMachines(&added);
    } else if (change_time_period == 0) {
        // RESERVATION_ADD_NUM_NODE gets here with a negative number: a positive one took the
        // branch above, and nodeRules turns 0 into no node change. For 5 nodes and -2, two are
        // taken away.
        if (kind == RESERVATION_DEL_HOSTS || kind == RESERVATION_ADD_NUM_NODE) {
            SimpleVector<cmMachine *> remove = simple(_remove);
            if (!_remove.empty()) r->removeMachines(&remove);
            if (!_remove_names.empty()) r->removeReservedNodes(_remove_names);
        } else if (valid_node_kind(kind) && _have_new_set) {
            r->replaceMachines(&set);
        }
    } else if (valid_node_kind(kind) && _have_new_set) {
        // A time change with a new set: 4, 5 down, 6, 8 or 9.
        if (kind == RESERVATION_DEL_HOSTS) {
            std::vector<cmMachine *> kept;
            // The set chosen for the new window may still hold machines that are to be deleted, so
            // they are left out before it replaces the old one.
            for (cmMachine *m : _new_set)
                if (!has_machine(_remove, m)) kept.push_back(m);
            set = simple(kept);
        }
        r->replaceMachines(&set);
    }
    // Any other kind (none a selection exists for) leaves the machines.
}

// Applies a change that has passed the checks and the selection; nothing in here refuses. The
// caller holds the locks of run.
int ChangeReservationRequest::changeReservation(const std::function<void(int)> &reply) {
    cmReservation *r = _res;
    // Taken once at the beginning, so the recorded modification time is that of the application
    // and not of the end of the work.
    const int64_t at = time(nullptr);
    if (_v.owner_kind > 0 || _v.group_kind > 0)
        r->changeReservationOwnerGroup(_v.owner_kind > 0 ? _v.new_owner : string(), _user,
                                       _v.group_kind > 0 ? _v.new_group : string(), _group);
    if (_v.start_kind >= 0) {
        // The reservation is out of the setup queue while its start time changes, and goes back
        // with the new time. No test for membership is made, as checkRequest lets a start change
        // through for a WAITING reservation alone.
        _p.queues->setup.dequeueReservation(r);
        r->removeAllMachines();
        SimpleVector<cmMachine *> none(0, 5);
        r->replaceMachines(&none);
        r->setReservationStartTime(new_start_time);
        cmReservation::noteChange();
        // When the request also changes nodes, applyMachines below fills the emptied list;
        // otherwise the machines chosen for the new time go in here.
        if (_v.node_kind <= 0 && _have_new_set) {
            SimpleVector<cmMachine *> set = simple(_new_set);
            r->addMachines(&set);
        }
        _p.queues->setup.enqueueReservation(r);
    }
    if (_v.duration_kind > 0) {
        // Unlike the setup queue, the end queue may not hold this reservation. It goes back just
        // when it was found there, so a duration change does not queue it early.
        const bool queued = _p.queues->end.dequeueReservation(r) != 0;
        r->setReservationDuration(new_duration);
        cmReservation::noteChange();
        if (queued) _p.queues->end.enqueueReservation(r);
    }
    applySettings(r);
    if (_v.node_kind > 0) applyMachines(r);
    if (_zb_selected != nullptr) {
        // A partition without an id takes the reservation's id; one that carries a different id
        // keeps it.
        if (_zb_selected->id.length() == 0 || _zb_selected->id == r->id) _zb_selected->id = r->id;
        r->setReservationZbPartition(_zb_selected);
    }
    // Has to come after the machine changes, so that the reservation's new machines are the ones
    // marked as reserved, and before applySeriesChange.
    restoreReleased();
    if (_p.restore_set_aside) _p.restore_set_aside();
    if (r->recurs() && _v.single_occurrence == 0) applySeriesChange(r);
    // The settings, the partition and the series' alternates are changed.
    cmReservation::noteChange();
    if (_parent != nullptr) {
        // From here on the series stands for the reservation: the occurrence's reference is given
        // back, and the modifier, the modification time, the data sent and the step binding below
        // go to the series.
        _res = _parent;
        _parent = nullptr;
        r->rel_ref("ChangeReservationInboundTransaction");
        r = _res;
    }
    dprintfx(D_RESERVATION, "RES: reservation %s last modified by %s.\n", r->id.data(),
             _requester.data());
    r->reservationLastModifiedBy(_requester);
    r->setReservationModificationTime(at);
    result = 0;
    reply(0);
    sendReservationData(r);
    if (_p.cycle_wanted != nullptr) *_p.cycle_wanted = 1;
    if (_step != nullptr) bindJobStep(r);
    string text;
    r->to_string(text);
    dprintfx(D_RESERVATION, "%s\n", text.data());
    return 0;
}

// Binds one step while the requeue callback has it out of its queues, since the binding fields are
// changed there. The caller holds the step's lock.
void ChangeReservationRequest::bindOne(cmStep *step, cmReservation *r, bool clear_requested,
                                       const char *line) {
    dprintfx(D_RESERVATION, line, step->id().data(), r->id.data());
    const bool recurring_job = step->recurring != 0;
    if (!_p.requeue) return;
    _p.requeue(step, [&] {
        // An old binding is undone first, except for a non-recurring step that asked for a
        // reservation to be made. clear_requested is set when several steps of a job are bound,
        // and then the request mark is cleared as well.
        if (!clear_requested || recurring_job) unbind_step(_p.negotiator, step);
        if (clear_requested) step->requested_reservation_id = string();
        step->reservation_id = r->id;
        step->reservation_binding = (r->mode & Reservation::BIND_FIRM) != 0
                                        ? Reservation::BIND_FIRM
                                        : Reservation::BIND_SOFT;
    });
    sendJobBindInfo(step);
}

// Picks between binding the named step alone and going through the whole job. The job is gone
// through when the step requested MAKERES or is recurring.
void ChangeReservationRequest::bindJobStep(cmReservation *r) {
    const string requested = _step->requested_reservation_id.data();
    if (!(requested == string("MAKERES")) && _step->recurring == 0) {
        MZ_WRITE_HOLD(hold, _step->stepLock(), _v.job_step.data());
        bindOne(_step, r, false,
                "RES: ChangeReservationCmd: Bind step %s only to reservation %s\n");
        return;
    }
    Job *job = _step->job();
    if (job == nullptr) return;
    std::vector<string> ids;
    // The ids are gathered before any step is locked or requeued, and each step is then looked up
    // afresh. A step that is no longer in the index is skipped.
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->steps._list.next(cur); s != nullptr; s = job->steps._list.next(cur))
        ids.push_back(s->id());
    for (const string &sid : ids) {
        cmStep *s = _p.steps->find_r(&sid);
        if (s == nullptr) continue;
        RefHolder<cmStep> found =
            RefHolder<cmStep>::adopt(s, "ChangeReservationInboundTransaction");
        {
            MZ_WRITE_HOLD(hold, s->stepLock(), sid.data());
            const bool makeres = s->requested_reservation_id == string("MAKERES");
            if (makeres || s->recurring != 0) {
                const bool zb_step = s->job_type == 4;
                const bool zb_res = r->zb_partition != nullptr;
                // Both must be Zorbane or both must not be. A step that does not match stays
                // unbound and gets a message, and the loop goes on with the job's next step.
                if (zb_step == zb_res) {
                    bindOne(s, r, true,
                            "RES: ChangeReservationCmd: Bind step %s to reservation %s\n");
                } else {
                    string text;
                    if (makeres)
                        text = string::format(
                            zb_step ? "The requested reservation ID of this job step is %1$s. This "
                                      "Zorbane step cannot be bound to non-ZB reservation %2$s.\n"
                                    : "The requested reservation ID of this job step is %1$s. This "
                                      "non-ZB step cannot be bound to Zorbane reservation %2$s.\n",
                            "MAKERES", r->id.data());
                    s->setMessages(text);
                    s->considered_at = time(nullptr);
                    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Step %s: %s\n", sid.data(),
                             text.data());
                }
            } else {
                dprintfx(D_RESERVATION,
                         "RES: ChangeReservationCmd: Not binding step %s to reservation %s; "
                         "requested_reservation_id is not MAKERES\n",
                         sid.data(), r->id.data());
            }
        }
    }
}

void ChangeReservationRequest::releaseMachinesUnderWay() {
    // For a change to a whole series the machines in use belong to its current occurrence. With
    // _parent set, _res is that occurrence already.
    cmReservation *r = _res->recurs() && _parent == nullptr ? _res->currentOccurrence() : _res;
    if (r == nullptr || (r->state != Reservation::SETUP && r->state != Reservation::ACTIVE)) return;
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: prepareResourceSpaceForSelectResources: the machines of "
             "reservation %s are released for the selection.\n",
             r->id.data());
    r->get_ref("ChangeReservationInboundTransaction::released");
    _released = r;  // given back by restoreReleased
    _p.hard->change_reserved_machine_status(r, 0);
    setIncludeFirstOccurrence(r->id, false);
}

void ChangeReservationRequest::initializeResourcesForSelection() {
    static const char *sig =
        "ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources";
    // The scheduler's preparation takes the start collection's lock
    // itself; it is given up around it and taken back.
    Semaphore &lock = JobStartPreemptCollection::instance()->lock;
    // Just this one lock is given up. The "serverpath" and "Update Queues" locks stay held, so the
    // reservation cannot be changed by a holder of those meanwhile.
    mz_unlock(lock, "JobStartPreemptCollection", sig);
    time_t at = static_cast<time_t>(now);
    string id = _res->id;
    Hard *h = _p.hard;
    h->initializeResources(at, h->machines_with_free_initiators,
                           h->machines_with_free_dstg_initiators, h->number_of_domains, true, &id);
    mz_write_lock(lock, "JobStartPreemptCollection", sig);
}

// Does nothing unless releaseMachinesUnderWay released something. The pointer is cleared first, so
// a second call finds nothing to do and the reference is given back once.
void ChangeReservationRequest::restoreReleased() {
    if (_released == nullptr) return;
    cmReservation *r = _released;
    _released = nullptr;
    _p.hard->change_reserved_machine_status(r, 1);
    setIncludeFirstOccurrence(r->id, true);
    r->rel_ref("ChangeReservationInboundTransaction::released");
}
