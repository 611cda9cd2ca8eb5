// A change-reservation request (ChangeReservation.h), part: the request's checks: its kinds against
// the reservation's state, times and machines, and the owner's and the group's limits.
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
// The reservation the request names (or, for a single occurrence, its
// current occurrence), held in _res with a reference; not 0 when it does not
// exist or has ended.
int ChangeReservationRequest::findReservation() {
    // The index look-up hands over a reference. Until detach the holder owns it, so the early
    // return for an unknown reservation gives it back.
    const string &rid = _v.reservation_id;
    RefHolder<Reservation> found = RefHolder<Reservation>::adopt(
        _p.index->find_r(&rid), "ChangeReservationInboundTransaction");
    // The cast gives null both when nothing was found and when the entry is not a cmReservation;
    // both are answered with -17.
    _res = dynamic_cast<cmReservation *>(found.get());
    if (_res == nullptr) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", CHECK,
                 rid.data());
        return result = -17;
    }
    found.detach();  // _res holds it until the request ends
    auto ended = [](const cmReservation *r) {
        return r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE;
    };
    if (ended(_res)) {
        dprintfx(D_ALWAYS,
                 "%s%s: Reservation %s is in the %s state. Reservation can't be changed.\n", CHECK1,
                 rc_name(-21), rid.data(), reservation_state(_res->state));
        return result = -21;
    }
    const bool single = _v.single_occurrence != 0;
    if (single) {
        // A single-occurrence request needs a recurring reservation whose current occurrence is an
        // object of its own. For a one-time reservation occ stays null and the answer is -17.
        cmReservation *occ = _res->recurs() ? _res->currentOccurrence() : nullptr;
        if (occ == nullptr || occ == _res) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n",
                     CHECK, rid.data());
            return result = -17;
        }
        // The occurrence has its own state, so it can have ended while the series goes on. _parent
        // is still null at this point, and run has nothing to swap back.
        if (ended(occ)) {
            dprintfx(D_ALWAYS,
                     "%s%s: Reservation %s is in the %s state. Reservation can't be changed.\n",
                     CHECK1, rc_name(-21), occ->id.data(), reservation_state(occ->state));
            return result = -21;
        }
        occ->get_ref("ChangeReservationInboundTransaction");  // _res holds it from here
        // Both objects are now held by one reference each: the series in _parent and the
        // occurrence in _res. The later checks read _res, and a set _parent tells them that a
        // single occurrence is meant.
        _parent = _res;
        _res = occ;
    }
    return 0;
}

// The owner, the group, the shared and remove-on-idle modes and the user
// and group lists: each kind asked for counted in requested_changes, or
// refused.
int ChangeReservationRequest::ownershipRules(cmReservation *r, bool single) {
    // The plain returns of result in this method rely on checkRequest having set it to -18. With
    // result at 0 they would read as success to the caller.
    if (_v.owner_kind > 0) {
        if (single) {
            dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence owner.\n",
                     CHECK);
            return result;
        }
        if (_v.new_owner.length() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n",
                     CHECK);
            return result;
        }
        if (_v.new_owner == r->owner) {
            dprintfx(D_RESERVATION,
                     "%snew owner is the same as the original owner. Owner will not be changed.\n",
                     CHECK);
            // Turned into no change, so checkLimits does not count the reservation against its own
            // owner's limit and changeReservation leaves the owner alone. It is not counted as a
            // requested change either.
            _v.owner_kind = -1;
        } else if (!_admin) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_NO_PERMISSION: %s has no permission to change owner of "
                     "reservation %s. Only a MZ admin is allowed to do that.\n",
                     CHECK, _requester.data(), r->id.data());
            return result = -19;
        } else {
            requested_changes++;
        }
    }
    // A group change needs no administrator, unlike an owner change: the owner or administrator
    // test made earlier in checkRequest is enough.
    if (_v.group_kind > 0) {
        if (single) {
            dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence group.\n",
                     CHECK);
            return result;
        }
        if (_v.new_group.length() == 0) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n",
                     CHECK);
            return result;
        }
        if (_v.new_group == r->group) {
            dprintfx(D_RESERVATION,
                     "%snew group owner is the same as the original group owner. Group owner "
                     "will not be changed.\n",
                     CHECK);
            // As with the owner, the same group is dropped here, so the group limits for a new
            // group are not applied to it.
            _v.group_kind = -1;
        } else {
            requested_changes++;
        }
    }
    // Both 0 (off) and positive values (on) ask for a change. In ACTIVE_SHARED state the mode can
    // no longer be switched.
    if (_v.shared_mode >= 0) {
        if (r->state == Reservation::ACTIVE_SHARED) {
            dprintfx(D_ALWAYS,
                     "%s%s: Reservation %s is in the %s state. Can't change shared mode.\n", CHECK1,
                     rc_name(-21), r->id.data(), reservation_state(r->state));
            return result = -21;
        }
        requested_changes++;
    }
    if (_v.remove_on_idle_mode >= 0) requested_changes++;
    // An empty list is refused whatever the list kind is, so applySettings passes on lists with at
    // least one name.
    if (_v.user_list_kind > 0) {
        if (_v.user_list.size() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n",
                     CHECK, 0);
            return result;
        }
        requested_changes++;
    }
    if (_v.group_list_kind > 0) {
        if (_v.group_list.size() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n",
                     CHECK, 0);
            return result;
        }
        requested_changes++;
    }
    return 0;
}

// Works from the cheap refusals to the derived values: first the state and the requester's right,
// then the new start and duration, then what has to be selected again, and last the time and node
// rules that use those. Each refusal leaves its code in result, and 0 means that checkLimits may
// go on.
int ChangeReservationRequest::checkRequest() {
    // The default refusal. The returns below that give no code of their own answer -18, so result
    // must not be set to 0 before the end.
    result = -18;
    requested_changes = 0;
    normalizeKinds();
    // findReservation has already put its own code, -17 or -21, in result.
    if (findReservation() != 0) return result;
    const bool single = _v.single_occurrence != 0;
    cmReservation *r = _res;
    // True when the series as a whole is changed. For a single occurrence it is false, and the
    // rules of a one-time change apply.
    const bool recurring = r->recurs() && !single;
    const bool waiting = r->state == Reservation::WAITING;
    // Once the setup has begun the start is fixed. changeReservation relies on this when it takes
    // the reservation out of the setup queue without asking whether it is there.
    if (_v.start_kind >= 0 && !waiting) {
        dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. Can't change start_time.\n",
                 CHECK1, rc_name(-21), r->id.data(), reservation_state(r->state));
        return result = -21;
    }
    // Together with the refusal of start kind 1 further down, this leaves a new recurrence as the
    // one way to move the start of a series.
    if (recurring && _v.start_kind == 0) {
        dprintfx(D_ALWAYS,
                 "%s%s: Reservation %s is recurring reservation. Could not change time as one "
                 "time reservation.\n",
                 CHECK1, rc_name(-18), r->id.data());
        return result;
    }
    // A reservation past WAITING may have named hosts added or deleted and a number of nodes
    // added. Adding 2 nodes to an ACTIVE one goes on, while -2 is refused with -21, because the
    // nodes to give up would not be named.
    if (!waiting && _v.node_kind > 0 && _v.node_kind != RESERVATION_ADD_HOSTS &&
        _v.node_kind != RESERVATION_DEL_HOSTS &&
        !(_v.node_kind == RESERVATION_ADD_NUM_NODE && _v.number_of_nodes > 0)) {
        dprintfx(D_ALWAYS,
                 "%s%s: Reservation %s is in the %s state. Can't change reserved nodes except to "
                 "add/delete specified nodes or to add a number of nodes.\n",
                 CHECK1, rc_name(-21), r->id.data(), reservation_state(r->state));
        return result = -21;
    }
    dprintfx(D_RESERVATION, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", CHECK,
             r->id.data(), reservation_state(r->state), r->owner.data(),
             ctime_text(r->start_time).c_str());
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: requestor=%s, isMZadmin=%d\n",
             _requester.data(), _admin ? 1 : 0);
    // The requester must be the owner recorded in the reservation or an administrator. For a
    // single occurrence r is the occurrence, so its own owner field is compared.
    if (!_admin && !(_requester == r->owner)) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n",
                 CHECK, _requester.data(), r->id.data());
        return result = -19;
    }
    // Kinds that normalizeKinds dropped count as requested, so a request made up of nothing else
    // is not logged as one without changes.
    requested_changes = _ignored_kinds;
    if (ownershipRules(r, single) != 0) return result;
    if (recurring && _v.start_kind == 1) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Can not use +/-%d to change Recurring "
                 "reservation start time.\n",
                 CHECK, static_cast<int>(std::llabs(_v.start_time)));
        return result;
    }
    // A recurrence describes a series, so it cannot be given to one of its occurrences.
    if (single && _v.recurring != 0) {
        dprintfx(D_ALWAYS,
                 "%sCan NOT use crontab format to change recurring reservation's first "
                 "occurrence's start time.\n",
                 CHECK);
        return result;
    }
    // A one-time reservation has no recurrence to replace: refused, rather
    // than answered 0 with nothing changed.
    if (!r->recurs() && !single && _v.recurring != 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: reservation %s is a one-time reservation; "
                 "it cannot be given a recurrence.\n",
                 CHECK, r->id.data());
        return result;
    }
    // Kind 0 gives the new start itself, kind 1 a signed number of seconds from the present one: a
    // start of 1000000 with -600 becomes 999400. Without a start change the present start is kept,
    // so that the later checks can use new_start_time in each case.
    if (_v.start_kind == 0) {
        new_start_time = _v.start_time;
        requested_changes++;
    } else if (_v.start_kind == 1) {
        new_start_time = r->start_time + _v.start_time;
        requested_changes++;
    } else {
        new_start_time = r->start_time;
    }
    // A plain duration replaces the old one and an added one may be negative: 3600 with -1800
    // becomes 1800. With -3600 the result is 0, which the test below refuses.
    if (_v.duration_kind == RESERVATION_DURATION) {
        new_duration = _v.duration;
        requested_changes++;
    } else if (_v.duration_kind == RESERVATION_ADD_DURATION) {
        new_duration = r->duration + _v.duration;
        requested_changes++;
    } else {
        new_duration = r->duration;
    }
    if (_v.expiration != 0) requested_changes++;
    if (_v.binding_method > 0) requested_changes++;
    if (_v.recurring != 0) requested_changes++;
    // Catches results of the arithmetic above as well as bad input. A start or a duration below 1
    // is refused; an expiration of 0 passes, as it means that none was given.
    if (new_start_time < 1 || new_duration < 1 || _v.expiration < 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d, "
                 "expiration = %d\n",
                 CHECK, static_cast<int>(new_start_time), new_duration,
                 static_cast<int>(_v.expiration));
        return result;
    }
    if (single) {
        if (_v.expiration != 0) {
            dprintfx(D_ALWAYS,
                     "%sCan not change recurring reservation's first occurrence's expiration.\n",
                     CHECK);
            return result;
        }
        if (_v.binding_method > 0) {
            dprintfx(D_ALWAYS,
                     "%sCan not change recurring reservation's first occurrence's binding "
                     "method.\n",
                     CHECK);
            return result;
        }
    }
    // For a series a new recurrence or expiration also changes the time it covers, even when start
    // and duration stay. For a one-time reservation or a single occurrence just the start and the
    // duration count.
    if (recurring) {
        if (_v.start_kind < 0 && _v.duration_kind < 0 && _v.recurring == 0 && _v.expiration == 0)
            change_time_period = 0;
    } else if (_v.start_kind < 0 && _v.duration_kind < 0) {
        change_time_period = 0;
    }
    // Both flags begin at 1 and are cleared when there is nothing to do. With neither a new window
    // nor a node change, such as a change of the user list alone, no machines have to be chosen.
    if (change_time_period == 0 && _v.node_kind <= 0) change_machine_resources = 0;
    dprintfx(D_RESERVATION,
             "%schange_time_period=%d, change_machine_resources=%d, start_time = %d, duration = "
             "%d\n",
             CHECK, change_time_period, change_machine_resources, static_cast<int>(new_start_time),
             new_duration);
    // A change that leaves time and machines alone keeps the setup lead the reservation was made
    // with. Otherwise the setup time configured now applies. timeRules subtracts it from a new
    // start, so it has to be known before that call.
    setup_lead = change_machine_resources == 0 ? static_cast<int>(r->setup_lead)
                                               : cmReservation::currentSettings().setup_time;
    if (timeRules() != 0) return result;
    if (_v.node_kind > 0) {
        if (nodeRules() != 0) return result;
        // nodeRules sets zorbane_change for a Zorbane job step or a cnode count. The kind of
        // resources must match the reservation's, as a change cannot turn one kind into the other.
        if (zorbane_change) {
            if (!_p.zorbane) {
                dprintfx(D_ALWAYS, "%sZorbane is absent for a Zorbane reservation request.\n",
                         CHECK);
                return result = -13;
            }
            if (r->zb_partition == nullptr) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: A non-ZB reservation cannot be "
                         "changed to reserve ZB resources.\n",
                         CHECK);
                return result = -18;
            }
        } else if (r->zb_partition != nullptr) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: A ZB reservation cannot be changed to "
                     "reserve non-ZB resources.\n",
                     CHECK);
            return result = -18;
        }
    }
    // A new time window makes a Zorbane reservation need a partition for that window, even when
    // the request names no nodes.
    if (change_time_period != 0 && r->zb_partition != nullptr) zorbane_change = true;
    // Not a refusal: the request is logged and still ends with 0, for example when the new owner
    // is the present one and nothing else was asked.
    if (requested_changes == 0) dprintfx(D_ALWAYS, "%snumber_of_requested_changes == 0\n", CHECK);
    return result = 0;
}

// Works out the window from begin_time to end_time and tests it in a fixed order: first that the
// values fit, then that they are not past, then that they are far enough ahead. The first failure
// decides the code.
int ChangeReservationRequest::timeRules() {
    cmReservation *r = _res;
    const bool recurring = r->recurs() && _v.single_occurrence == 0;
    const ReservationSettings s = cmReservation::currentSettings();
    const int32_t now32 = static_cast<int32_t>(now);
    if (recurring) return recurringTimeRules();
    // With a new start the window opens setup_lead seconds before it. Otherwise the reservation's
    // present setup time stands, so a setup already begun is not moved.
    begin_time = _v.start_kind >= 0 ? new_start_time - setup_lead : r->setupTime();
    // Added in 64 bits so that the sum cannot wrap before the range test: a start of 2147483000
    // with a duration of 3600 gives 2147486600, which is above INT_MAX and refused.
    end_time = new_start_time + int64_t(new_duration);
    if (advanceInRange(s, now32) != 0) return result;
    if (new_start_time > INT_MAX || end_time > INT_MAX) return refuseOutOfRange();
    // The setup must lie ahead too, not just the start. With now at 10000, a start of 10300 and a
    // lead of 600, the window would open at 9700 and the answer is -2, for an administrator as
    // well.
    if (_v.start_kind >= 0 && begin_time < now32) return refusePastBegin(now32);
    // Matters when just the duration is changed: a reservation that began at 5000 and is cut to
    // 3000 seconds would have ended at 8000, which is refused when now is 10000.
    if (end_time < now32) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: "
                 "current_time = %d, end_time = %d\n",
                 CHECK, now32, static_cast<int>(end_time));
        return result = -2;
    }
    if (farEnoughAhead(s, now32) != 0) return result;
    // A changed occurrence has to be held against the occurrence that follows it in the series, so
    // this comes last, when begin_time and end_time are settled.
    if (_v.single_occurrence != 0 && singleOccurrenceOverlap() != 0) return result;
    return 0;
}

// The minimum advance time is configured in minutes and turned into seconds in 64 bits. The test
// guards the sum of now and the advance, and is skipped when the time window stays as it is.
int ChangeReservationRequest::advanceInRange(const ReservationSettings &s, int32_t now32) {
    const int64_t advance = int64_t(s.min_advance_time) * 60;
    if (change_time_period == 0 || int64_t(now32) + advance <= INT_MAX) return 0;
    dprintfx(D_ALWAYS,
             "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %d, "
             "current_time = %d, start_time = %d\n",
             CHECK, s.min_advance_time, now32, static_cast<int>(new_start_time));
    return result = -18;
}

int ChangeReservationRequest::farEnoughAhead(const ReservationSettings &s, int32_t now32) {
    const int64_t advance = int64_t(s.min_advance_time) * 60;
    // An administrator is exempt, and so is a change that selects no machines. With an advance of
    // 10 minutes and now at 10000, another requester needs a start of at least 10600; exactly
    // 10600 passes. Without a start change new_start_time is the present start, and that is what
    // is compared.
    if (_admin || new_start_time >= now32 + advance || change_machine_resources == 0) return 0;
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, "
             "RESERVATION_SETUP_TIME = %d, current_time = %d, start_time = %d\n",
             CHECK, static_cast<int>(advance), s.setup_time, now32,
             static_cast<int>(new_start_time));
    return result = -2;
}

// Shared by the one-time and the series rules, so both answer a start or end beyond the 32-bit
// range with the same line and with -18.
int ChangeReservationRequest::refuseOutOfRange() {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %d\n",
             CHECK, static_cast<long long>(new_start_time), new_duration);
    return result = -18;
}

// Expects begin_time to be set already, as the line logs it.
int ChangeReservationRequest::refusePastBegin(int32_t now32) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: "
             "current_time = %d, begin_time = %d\n",
             CHECK, now32, static_cast<int>(begin_time));
    return result = -2;
}

// Checks the node kind and works out the counts and host names the selection starts from:
// number_of_nodes for the kinds that give a number, and new_host_list with to_add, to_delete and
// to_select for the kinds that name hosts. It runs after timeRules, when change_time_period is
// settled.
int ChangeReservationRequest::nodeRules() {
    cmReservation *r = _res;
    const bool recurring = r->recurs() && _v.single_occurrence == 0;
    // Counted in advance for each node kind. The one case that turns out to change nothing, adding
    // 0 nodes, takes it back.
    requested_changes++;
    number_of_nodes = r->reserved_nodes.size();
    std::vector<string> listed;
    for (int i = 0; i < _v.node_list.size(); i++) listed.push_back(_v.node_list[i]);
    // A series keeps a list of hosts for each of its alternates, and a host may be in one of those
    // without being in reserved_nodes. For a one-time change the answer is false.
    auto in_occurrences = [&](const string &host) {
        if (!recurring) return false;
        for (const auto &list : r->alternate_machines)
            if (std::find(list.begin(), list.end(), host) != list.end()) return true;
        return false;
    };
    switch (_v.node_kind) {
        case RESERVATION_CHANGE_BY_NODE:
            // The number given is the new total, not a difference from the present one.
            number_of_nodes = _v.number_of_nodes;
            if (number_of_nodes < 1) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: "
                         "number_of_nodes = %d\n",
                         CHECK, number_of_nodes);
                return result = -18;
            }
            break;
        case RESERVATION_ADD_NUM_NODE:
            if (_v.number_of_nodes == 0) {
                dprintfx(D_RESERVATION,
                         "%snumber of nodes to add/delete is 0. Reserved nodes will not be "
                         "changed.\n",
                         CHECK);
                // Adding 0 nodes becomes no node change. If the time stays too, nothing is left to
                // select, so that flag is cleared as well; with a new window the machines still
                // have to be chosen.
                _v.node_kind = -1;
                requested_changes--;
                if (change_time_period == 0) change_machine_resources = 0;
                return 0;
            }
            // The number is signed. With 5 reserved nodes, -2 gives a total of 3 and a to_delete
            // of 2, while +2 gives 7 and a to_delete of -2, so a positive to_delete marks a
            // decrease.
            number_of_nodes += _v.number_of_nodes;
            to_delete = -_v.number_of_nodes;
            // At least one node must remain: 5 nodes with -5 give 0 and are refused.
            if (number_of_nodes < 1) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: "
                         "number_of_nodes = %d, number changed = %d\n",
                         CHECK, number_of_nodes, _v.number_of_nodes);
                return result = -18;
            }
            break;
        case RESERVATION_CHANGE_BY_HOSTLIST:
        case RESERVATION_ADD_HOSTS:
        case RESERVATION_DEL_HOSTS: {
            if (listed.empty()) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n",
                         CHECK, 0);
                return result = -18;
            }
            const int reserved = r->reserved_nodes.size();
            new_host_list.clear();
            if (_v.node_kind == RESERVATION_DEL_HOSTS) {
                // A deletion may not empty the reservation: of 3 reserved nodes at most 2 can be
                // named. Giving up all of them is refused before the names are looked at.
                if (static_cast<int>(listed.size()) >= reserved) {
                    dprintfx(D_ALWAYS,
                             "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, "
                             "number of nodes to be deleted is not less than the total number of "
                             "reserved nodes(%d)\n",
                             CHECK, static_cast<int>(listed.size()), reserved);
                    return result = -18;
                }
                // One name that does not fit refuses the whole request. For a series the host must
                // be in reserved_nodes and also in at least one of the alternates.
                for (const string &h : listed)
                    if (!names(r->reserved_nodes, h) || (recurring && !in_occurrences(h))) {
                        dprintfx(D_ALWAYS,
                                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) "
                                 "must be a reserved node of reservation %s already.\n",
                                 CHECK, h.data(), r->id.data());
                        return result = -18;
                    }
                // The hosts that stay, in their present order, become the new list. From a, b and
                // c with b deleted it holds a and c.
                for (int i = 0; i < reserved; i++)
                    if (std::find(listed.begin(), listed.end(), r->reserved_nodes[i]) ==
                        listed.end())
                        new_host_list.push_back(r->reserved_nodes[i]);
                to_delete = static_cast<int>(listed.size());
            } else if (_v.node_kind == RESERVATION_ADD_HOSTS) {
                // For a series a host used by one of the alternates counts as reserved already,
                // even when it is not in reserved_nodes now.
                for (const string &h : listed)
                    if (names(r->reserved_nodes, h) || in_occurrences(h)) {
                        dprintfx(D_ALWAYS,
                                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't "
                                 "be a reserved node already.\n",
                                 CHECK);
                        return result = -18;
                    }
                // The new list holds the added hosts first and the present ones after them: c
                // added to a and b gives c, a, b, with to_add at 1 and to_select at 3.
                new_host_list = listed;
                for (int i = 0; i < reserved; i++) new_host_list.push_back(r->reserved_nodes[i]);
                to_add = static_cast<int>(listed.size());
            } else {
                // The given list replaces the old one, and hosts that are already reserved may be
                // in it. They are kept and not counted as added.
                new_host_list = listed;
                for (const string &h : listed)
                    if (!names(r->reserved_nodes, h)) {
                        dprintfx(D_RESERVATION,
                                 "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of "
                                 "reservation %s.\n",
                                 CHECK, h.data(), r->id.data());
                        to_add++;
                    }
                // The hosts kept are the listed ones less the added ones, and the rest of the
                // reserved ones go. With a, b and c reserved and b and d listed, to_add is 1 and
                // to_delete is 3 - 2 + 1 = 2, for a and c.
                to_delete = reserved - static_cast<int>(listed.size()) + to_add;
            }
            to_select = static_cast<int>(new_host_list.size());
            dprintfx(D_RESERVATION,
                     "%sChange reservation %s: %d to be added; %d to be deleted; %d to be "
                     "selected.\n",
                     CHECK, r->id.data(), to_add, to_delete, to_select);
            break;
        }
        case RESERVATION_CHANGE_BY_JOBSTEP: {
            if (_v.job_step.length() == 0) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: "
                         "job_step.length() = %d\n",
                         CHECK, 0);
                return result = -18;
            }
            // The reference from this look-up is kept in _step until the request ends, because
            // bindJobStep needs the step after the change. There is no waiting here: a step
            // submitted moments ago must have been waited for before the locks were taken.
            _step = _p.steps->find_r(&_v.job_step);
            if (_step == nullptr) return result = -15;
            // Held while the step's fields are read and given up at the end of this case.
            // bindJobStep takes the step's lock again for itself.
            MZ_WRITE_HOLD(hold, _step->stepLock(), _v.job_step.data());
            Job *job = _step->job();
            // A step without a job or a credential counts as not owned by the requester, which
            // leaves it to an administrator. Owning the reservation is not enough; the step must
            // be the requester's too.
            const bool owns = job != nullptr && job->credential() != nullptr &&
                              job->credential()->user_name == _requester;
            if (!_admin && !owns) return result = -19;
            // Kinds of steps that cannot be the base of a reservation change, each with a code of
            // its own: coscheduled steps, scale-across steps, and recurring steps when soft
            // binding is asked for.
            if ((_step->stepVars().flags & StepVars::FLAG_COSCHEDULE) != 0) return result = -32;
            if (_step->isScaleAcross()) return result = -41;
            if (_step->recurring != 0 && (_v.binding_method & Reservation::BIND_SOFT) != 0)
                return result = -40;
            // The step decides whether Zorbane resources are wanted. checkRequest then compares
            // that with the reservation.
            if (_step->job_type == 4) {
                zorbane_change = true;
                dprintfx(D_RESERVATION, "%s%s is a zorbane job step.\n", CHECK, _v.job_step.data());
            }
            break;
        }
        // The count must be at least 1. Asking for cnodes makes this a Zorbane change whatever the
        // reservation is, and checkRequest refuses it if the reservation has no partition.
        case RESERVATION_CHANGE_BY_ZB_CNODE:
            if (_v.number_of_zb_cnodes < 1) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_ZB_CNODE: "
                         "number_of_zb_cnodes = %d\n",
                         CHECK, _v.number_of_zb_cnodes);
                return result = -18;
            }
            zorbane_change = true;
            break;
        default:
            break;
    }
    return 0;
}

// Finds the user and group records the reservation will have after the change, keeps them in _user
// and _group for changeReservation, and holds the change against their limits. It uses
// new_duration and must therefore follow checkRequest. Limits on things the request leaves alone
// are mostly not tested again.
int ChangeReservationRequest::checkLimits() {
    cmReservation *r = _res;
    // For a single occurrence the owner's and the group's records are taken from the series it
    // belongs to.
    cmReservation *owner_of = (_parent != nullptr && r->is_occurrence) ? _parent : r;
    const bool owner_change = _v.owner_kind > 0, group_change = _v.group_kind > 0;
    if (owner_change) {
        _user = _p.user(_v.new_owner.data());
        // The reservation would be one more for the new owner, so being at the limit is already
        // too much: with a limit of 3 and 3 held the answer is -7. A limit of 0 refuses outright,
        // and a negative one is passed over here and looked at again below.
        if (_user != nullptr && _user->max_reservations >= 0 &&
            _user->max_reservations <= _user->cur_total_reservations) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, "
                     "cur_total_reservations = %d\n",
                     LIMITS, _user->name, _user->max_reservations, _user->cur_total_reservations);
            return result = -7;
        }
    } else {
        // An unchanged owner already holds this reservation, so the number limit is not tested.
        // The record kept with the reservation is preferred, and the look-up by name is used when
        // there is none.
        _user =
            owner_of->user_rec != nullptr ? owner_of->user_rec : _p.user(owner_of->owner.data());
    }
    // Covers both branches above, so the lines below can use _user without a test of their own.
    if (_user == nullptr) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: no user record for %s\n", LIMITS,
                 owner_change ? _v.new_owner.data() : owner_of->owner.data());
        return result = -19;
    }
    // Tested when the owner or the duration changes, so a limit lowered later does not block other
    // changes. A negative limit means none, and a duration equal to the limit passes: with 3600
    // allowed, 3601 is refused with -20.
    if ((owner_change || _v.duration_kind > 0) && _user->max_reservation_duration >= 0 &&
        _user->max_reservation_duration < new_duration) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
                 "max_reservation_duration (%d seconds) allowed for user %s\n",
                 LIMITS, new_duration, _user->max_reservation_duration, _user->name);
        return result = -20;
    }
    if (group_change) {
        _group = _p.group(_v.new_group.data());
        // The same rule as for a new owner, with -6 as its code: a new group that already has its
        // full number of reservations cannot take another.
        if (_group != nullptr && _group->max_reservations >= 0 &&
            _group->max_reservations <= _group->cur_total_reservations) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, "
                     "cur_total_reservations = %d\n",
                     LIMITS, _group->name, _group->max_reservations,
                     _group->cur_total_reservations);
            return result = -6;
        }
    } else {
        _group =
            owner_of->group_rec != nullptr ? owner_of->group_rec : _p.group(owner_of->group.data());
    }
    if (_group == nullptr) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: no group record for %s\n", LIMITS,
                 group_change ? _v.new_group.data() : owner_of->group.data());
        return result = -19;
    }
    // The group's duration limit applies beside the user's, so the smaller of the two decides. As
    // the user's is tested first, it is the one named in the log when both are exceeded.
    if ((group_change || _v.duration_kind > 0) && _group->max_reservation_duration >= 0 &&
        _group->max_reservation_duration < new_duration) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
                 "max_reservation_duration (%d seconds) allowed for group %s\n",
                 LIMITS, new_duration, _group->max_reservation_duration, _group->name);
        return result = -20;
    }
    // A negative number limit gives no right to own reservations by itself. One of the two records
    // must have a limit of 0 or more: -1 for the user and 5 for the group pass, while -1 for both
    // is refused.
    if ((owner_change || group_change) && _user->max_reservations < 0 &&
        _group->max_reservations < 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: The new user/group combination can not own a "
                 "reservation: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations "
                 "= %d\n",
                 LIMITS, _user->name, _user->max_reservations, _group->name,
                 _group->max_reservations);
        return result = -19;
    }
    // As a make checks it: every expiration limit that is set holds.
    const int64_t expiration = _v.expiration > 0 ? _v.expiration : r->expiration;
    // Applies to a change of a whole series that has an expiration. The present expiration is used
    // when the request gives none, so the limits are held even when something else is changed.
    if (r->recurs() && _v.single_occurrence == 0 && expiration > 0) {
        // The span is measured from the present start of the series, not from new_start_time.
        const int64_t first = r->start_time;
        // -1 stands for no limit. With a limit of 864000 seconds, an expiration 950400 seconds
        // after the start is refused with -37 and the log names 10 days. Both limits are tested,
        // so the stricter one decides.
        for (int64_t limit :
             {_user->max_reservation_expiration, _group->max_reservation_expiration})
            if (limit != -1 && expiration - first > limit) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                         "max_reservation_expiration (%d days) allowed\n",
                         LIMITS, static_cast<int>(limit / 86400));
                return result = -37;
            }
    }
    return result = 0;
}
