#include "cm/reservations/ChangeReservation.h"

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
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

const char *CHECK = "RES: ChangeReservationInboundTransaction::checkRequest: ";
const char *CHECK1 = "RES: ChangeReservationInboundTransaction:checkRequest: ";
const char *LIMITS = "RES: ChangeReservationInboundTransaction::checkLimits: ";
const char *SELECT = "RES: ChangeReservationCmd: selectMachines: ";
const char *ADDNUM = "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: ";
const char *APPLY = "RES:ChangeReservationInboundTransaction::checkRequest: ";

std::string ctime_text(int64_t t) {
    char buf[64] = "";
    time_t tt = static_cast<time_t>(t);
    if (ctime_r(&tt, buf) == nullptr) return "\n";
    return buf;
}

bool names(const Vector<string> &list, const string &name) { return list.find(name) != 0; }

bool has_machine(const std::vector<cmMachine *> &set, const cmMachine *m) {
    return std::find(set.begin(), set.end(), m) != set.end();
}

SimpleVector<cmMachine *> simple(const std::vector<cmMachine *> &set) {
    SimpleVector<cmMachine *> out(0, 5);
    for (cmMachine *m : set) out.insert(m);
    return out;
}

// The machine of a host name, or null; no reference is kept (the machine
// table holds one while the negotiator runs).
cmMachine *machine_of(const string &name) {
    Machine *found = Machine::find_machine(name.data());
    cmMachine *m = dynamic_cast<cmMachine *>(found);
    if (found != nullptr) found->rel_ref("ChangeReservationInboundTransaction");
    return m;
}

const char *rc_name(int rc) { return reservation_rc(rc); }

bool valid_node_kind(int k) { return (k >= 4 && k <= 9) || k == 21; }

}  // namespace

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

ChangeReservationRequest::~ChangeReservationRequest() {
    if (_res != nullptr) _res->rel_ref("ChangeReservationInboundTransaction");
    if (_parent != nullptr) _parent->rel_ref("ChangeReservationInboundTransaction");
    if (_step != nullptr) _step->rel_ref("ChangeReservationInboundTransaction");
    if (_zb_selected != nullptr) _zb_selected->rel_ref("ChangeReservationInboundTransaction");
}

int ChangeReservationRequest::waitForStep(BTreeManager<cmStep, string> &steps, const string &id,
                                          int tries, const std::function<void()> &pause) {
    for (int i = 1; i <= tries; i++) {
        if (i > 1) pause();
        if (cmStep *s = steps.find_r(&id)) {
            dprintfx(D_RESERVATION, "RES: %s: Step %s is found at count %d.\n",
                     "ChangeReservationInboundTransaction::receiveRequestfromAPI", id.data(), i);
            s->rel_ref("ChangeReservationInboundTransaction::receiveRequestfromAPI");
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

int ChangeReservationRequest::run(const std::function<void(int)> &reply) {
    static const char *sig = "RES: ChangeReservationInboundTransaction::do_command";
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    bool replied = false;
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
        if (checkRequest() == 0 && checkLimits() == 0 &&
            prepareResourceSpaceForSelectResources() == 0 && selectMachines() == 0 &&
            selectZorbaneResources() == 0)
            changeReservation(answer);
        if (_p.hard != nullptr) _p.hard->clearReservationVirtualSpace();
        if (result != 0) {
            // Nothing of the reservation was touched before the application;
            // what the preparation released is given back.
            restoreReleased();
            if (_p.restore_set_aside) _p.restore_set_aside();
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
    if (_v.binding_method != 0 && _v.binding_method != Reservation::BIND_FIRM &&
        _v.binding_method != Reservation::BIND_SOFT) {
        dprintfx(D_ALWAYS, "%sbinding method %d is not known; it is ignored.\n", CHECK,
                 _v.binding_method);
        _ignored_kinds++;
        _v.binding_method = 0;
    }
}

int ChangeReservationRequest::checkRequest() {
    result = -18;
    requested_changes = 0;
    normalizeKinds();
    const string &rid = _v.reservation_id;
    Reservation *found = _p.index->find_r(&rid);
    _res = dynamic_cast<cmReservation *>(found);
    if (_res == nullptr) {
        if (found != nullptr) found->rel_ref("ChangeReservationInboundTransaction");
        dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", CHECK,
                 rid.data());
        return result = -17;
    }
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
        cmReservation *occ = _res->recurs() ? _res->currentOccurrence() : nullptr;
        if (occ == nullptr || occ == _res) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n",
                     CHECK, rid.data());
            return result = -17;
        }
        if (ended(occ)) {
            dprintfx(D_ALWAYS,
                     "%s%s: Reservation %s is in the %s state. Reservation can't be changed.\n",
                     CHECK1, rc_name(-21), occ->id.data(), reservation_state(occ->state));
            return result = -21;
        }
        occ->get_ref("ChangeReservationInboundTransaction");
        _parent = _res;
        _res = occ;
    }
    cmReservation *r = _res;
    const bool recurring = r->recurs() && !single;
    const bool waiting = r->state == Reservation::WAITING;
    if (_v.start_kind >= 0 && !waiting) {
        dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. Can't change start_time.\n",
                 CHECK1, rc_name(-21), r->id.data(), reservation_state(r->state));
        return result = -21;
    }
    if (recurring && _v.start_kind == 0) {
        dprintfx(D_ALWAYS,
                 "%s%s: Reservation %s is recurring reservation. Could not change time as one "
                 "time reservation.\n",
                 CHECK1, rc_name(-18), r->id.data());
        return result;
    }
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
    if (!_admin && !(_requester == r->owner)) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n",
                 CHECK, _requester.data(), r->id.data());
        return result = -19;
    }
    requested_changes = _ignored_kinds;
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
            _v.group_kind = -1;
        } else {
            requested_changes++;
        }
    }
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
    if (recurring && _v.start_kind == 1) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Can not use +/-%d to change Recurring "
                 "reservation start time.\n",
                 CHECK, static_cast<int>(std::llabs(_v.start_time)));
        return result;
    }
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
    if (_v.start_kind == 0) {
        new_start_time = _v.start_time;
        requested_changes++;
    } else if (_v.start_kind == 1) {
        new_start_time = r->start_time + _v.start_time;
        requested_changes++;
    } else {
        new_start_time = r->start_time;
    }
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
    if (recurring) {
        if (_v.start_kind < 0 && _v.duration_kind < 0 && _v.recurring == 0 && _v.expiration == 0)
            change_time_period = 0;
    } else if (_v.start_kind < 0 && _v.duration_kind < 0) {
        change_time_period = 0;
    }
    if (change_time_period == 0 && _v.node_kind <= 0) change_machine_resources = 0;
    dprintfx(D_RESERVATION,
             "%schange_time_period=%d, change_machine_resources=%d, start_time = %d, duration = "
             "%d\n",
             CHECK, change_time_period, change_machine_resources, static_cast<int>(new_start_time),
             new_duration);
    setup_lead = change_machine_resources == 0 ? static_cast<int>(r->setup_lead)
                                               : cmReservation::currentSettings().setup_time;
    if (timeRules() != 0) return result;
    if (_v.node_kind > 0) {
        if (nodeRules() != 0) return result;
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
    if (change_time_period != 0 && r->zb_partition != nullptr) zorbane_change = true;
    if (requested_changes == 0) dprintfx(D_ALWAYS, "%snumber_of_requested_changes == 0\n", CHECK);
    return result = 0;
}

int ChangeReservationRequest::timeRules() {
    cmReservation *r = _res;
    const bool recurring = r->recurs() && _v.single_occurrence == 0;
    const ReservationSettings s = cmReservation::currentSettings();
    const int64_t advance = int64_t(s.min_advance_time) * 60;
    const int32_t now32 = static_cast<int32_t>(now);
    if (recurring) return recurringTimeRules();
    begin_time = _v.start_kind >= 0 ? new_start_time - setup_lead : r->setupTime();
    end_time = new_start_time + int64_t(new_duration);
    if (change_time_period != 0 && int64_t(now32) + advance > INT_MAX) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 CHECK, s.min_advance_time, now32, static_cast<int>(new_start_time));
        return result = -18;
    }
    if (new_start_time > INT_MAX || end_time > INT_MAX) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %d\n", CHECK,
                 static_cast<long long>(new_start_time), new_duration);
        return result = -18;
    }
    if (_v.start_kind >= 0 && begin_time < now32) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: "
                 "current_time = %d, begin_time = %d\n",
                 CHECK, now32, static_cast<int>(begin_time));
        return result = -2;
    }
    if (end_time < now32) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: "
                 "current_time = %d, end_time = %d\n",
                 CHECK, now32, static_cast<int>(end_time));
        return result = -2;
    }
    if (!_admin && new_start_time < now32 + advance && change_machine_resources != 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, "
                 "RESERVATION_SETUP_TIME = %d, current_time = %d, start_time = %d\n",
                 CHECK, static_cast<int>(advance), s.setup_time, now32,
                 static_cast<int>(new_start_time));
        return result = -2;
    }
    if (_v.single_occurrence != 0 && singleOccurrenceOverlap() != 0) return result;
    return 0;
}

int ChangeReservationRequest::nodeRules() {
    cmReservation *r = _res;
    const bool recurring = r->recurs() && _v.single_occurrence == 0;
    requested_changes++;
    number_of_nodes = r->reserved_nodes.size();
    std::vector<string> listed;
    for (int i = 0; i < _v.node_list.size(); i++) listed.push_back(_v.node_list[i]);
    auto in_occurrences = [&](const string &host) {
        if (!recurring) return false;
        for (const auto &list : r->alternate_machines)
            if (std::find(list.begin(), list.end(), host) != list.end()) return true;
        return false;
    };
    switch (_v.node_kind) {
        case RESERVATION_CHANGE_BY_NODE:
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
                _v.node_kind = -1;
                requested_changes--;
                if (change_time_period == 0) change_machine_resources = 0;
                return 0;
            }
            number_of_nodes += _v.number_of_nodes;
            to_delete = -_v.number_of_nodes;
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
                if (static_cast<int>(listed.size()) >= reserved) {
                    dprintfx(D_ALWAYS,
                             "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, "
                             "number of nodes to be deleted is not less than the total number of "
                             "reserved nodes(%d)\n",
                             CHECK, static_cast<int>(listed.size()), reserved);
                    return result = -18;
                }
                for (const string &h : listed)
                    if (!names(r->reserved_nodes, h) || (recurring && !in_occurrences(h))) {
                        dprintfx(D_ALWAYS,
                                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) "
                                 "must be a reserved node of reservation %s already.\n",
                                 CHECK, h.data(), r->id.data());
                        return result = -18;
                    }
                for (int i = 0; i < reserved; i++)
                    if (std::find(listed.begin(), listed.end(), r->reserved_nodes[i]) ==
                        listed.end())
                        new_host_list.push_back(r->reserved_nodes[i]);
                to_delete = static_cast<int>(listed.size());
            } else if (_v.node_kind == RESERVATION_ADD_HOSTS) {
                for (const string &h : listed)
                    if (names(r->reserved_nodes, h) || in_occurrences(h)) {
                        dprintfx(D_ALWAYS,
                                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't "
                                 "be a reserved node already.\n",
                                 CHECK);
                        return result = -18;
                    }
                new_host_list = listed;
                for (int i = 0; i < reserved; i++) new_host_list.push_back(r->reserved_nodes[i]);
                to_add = static_cast<int>(listed.size());
            } else {
                new_host_list = listed;
                for (const string &h : listed)
                    if (!names(r->reserved_nodes, h)) {
                        dprintfx(D_RESERVATION,
                                 "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of "
                                 "reservation %s.\n",
                                 CHECK, h.data(), r->id.data());
                        to_add++;
                    }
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
            _step = _p.steps->find_r(&_v.job_step);
            if (_step == nullptr) return result = -15;
            MZ_WRITE_HOLD(hold, _step->stepLock(), _v.job_step.data());
            Job *job = _step->job();
            const bool owns = job != nullptr && job->credential() != nullptr &&
                              job->credential()->user_name == _requester;
            if (!_admin && !owns) return result = -19;
            if ((_step->vars.flags & StepVars::FLAG_COSCHEDULE) != 0) return result = -32;
            if (_step->isScaleAcross()) return result = -41;
            if (_step->recurring != 0 && (_v.binding_method & Reservation::BIND_SOFT) != 0)
                return result = -40;
            if (_step->job_type == 4) {
                zorbane_change = true;
                dprintfx(D_RESERVATION, "%s%s is a zorbane job step.\n", CHECK, _v.job_step.data());
            }
            break;
        }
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

int ChangeReservationRequest::checkLimits() {
    cmReservation *r = _res;
    cmReservation *owner_of = (_parent != nullptr && r->is_occurrence) ? _parent : r;
    const bool owner_change = _v.owner_kind > 0, group_change = _v.group_kind > 0;
    if (owner_change) {
        _user = _p.user(_v.new_owner.data());
        if (_user != nullptr && _user->max_reservations >= 0 &&
            _user->max_reservations <= _user->cur_total_reservations) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, "
                     "cur_total_reservations = %d\n",
                     LIMITS, _user->name, _user->max_reservations, _user->cur_total_reservations);
            return result = -7;
        }
    } else {
        _user =
            owner_of->user_rec != nullptr ? owner_of->user_rec : _p.user(owner_of->owner.data());
    }
    if (_user == nullptr) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: no user record for %s\n", LIMITS,
                 owner_change ? _v.new_owner.data() : owner_of->owner.data());
        return result = -19;
    }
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
    if ((group_change || _v.duration_kind > 0) && _group->max_reservation_duration >= 0 &&
        _group->max_reservation_duration < new_duration) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
                 "max_reservation_duration (%d seconds) allowed for group %s\n",
                 LIMITS, new_duration, _group->max_reservation_duration, _group->name);
        return result = -20;
    }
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
    if (r->recurs() && _v.single_occurrence == 0 && expiration > 0) {
        const int64_t first = r->start_time;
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

int ChangeReservationRequest::prepareResourceSpaceForSelectResources() {
    result = 0;
    if (change_machine_resources == 0 || _p.hard == nullptr) return 0;
    releaseMachinesUnderWay();
    initializeResourcesForSelection();
    // The other reservations of the new window on the scheduler's time axis
    // (this one left out), so that a machine they hold is not free for it.
    VirtualSpaces *vs = virtual_spaces();
    if (vs->count > 0 && begin_time < vs->time(0)) begin_time = vs->time(0);
    // An occurrence's own series is left out with it.
    string id = cut_occurrence_id(_res->id);
    placeReservationsOfWindow(_p.negotiator, static_cast<long>(begin_time),
                              static_cast<long>(end_time), &id);
    return 0;
}

std::vector<cmMachine *> ChangeReservationRequest::hostSelection(const std::vector<string> &hosts,
                                                                 cmReservation *existing,
                                                                 int tolerance) {
    return selectMachinesForReservation(_p.negotiator, hosts, result, static_cast<int>(begin_time),
                                        static_cast<int>(end_time), existing, _who, tolerance);
}

int ChangeReservationRequest::selectMachines() {
    cmReservation *r = _res;
    const string &rid = r->id;
    result = 0;
    if (change_machine_resources == 0) {
        dprintfx(D_RESERVATION,
                 "%sMachine resources are not requested to be changed for reservation %s: return "
                 "code = %d(%s).\n",
                 SELECT, rid.data(), result, rc_name(result));
        return 0;
    }
    if (zorbane_change) return 0;
    const int begin = static_cast<int>(begin_time), end = static_cast<int>(end_time);
    const int kind = _v.node_kind;
    std::vector<string> reserved;
    for (int i = 0; i < r->reserved_nodes.size(); i++) reserved.push_back(r->reserved_nodes[i]);
    std::vector<string> listed;
    for (int i = 0; i < _v.node_list.size(); i++) listed.push_back(_v.node_list[i]);

    const bool recheck =
        kind <= 0 ||
        (change_time_period != 0 && (kind == RESERVATION_ADD_HOSTS ||
                                     (kind == RESERVATION_ADD_NUM_NODE && _v.number_of_nodes > 0)));
    if (recheck) {
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: selectMachines: Check existing reserved nodes of "
                 "reservation %s with time period change.\n",
                 rid.data());
        _new_set = hostSelection(reserved, r, 0);
        _have_new_set = !_new_set.empty();
        if (!_have_new_set && result == 0) result = -13;
        if (result != 0) {
            dprintfx(D_ALWAYS,
                     "%sUnable to change time period of reservation %s: return code = %d(%s).\n",
                     SELECT, rid.data(), result, rc_name(result));
            return result;
        }
        if (kind <= 0) {
            dprintfx(D_RESERVATION,
                     "%sOkay to change time period of reservation %s: return code = %d(%s).\n",
                     SELECT, rid.data(), result, rc_name(result));
            return 0;
        }
        dprintfx(D_RESERVATION,
                 "%sChange time period of reservation %s and adding new nodes: Existing nodes are "
                 "still good.\n",
                 SELECT, rid.data());
    }
    switch (kind) {
        case RESERVATION_ADD_NUM_NODE:
            if (_v.number_of_nodes > 0) {
                int found =
                    gatherMachinesAvailableForReservation(_p.negotiator, begin, end, r, _who);
                dprintfx(D_RESERVATION,
                         "RES: ChangeReservationInboundTransaction::selectMachines: "
                         "RESERVATION_ADD_NUM_NODE: gatherMachinesAvailableForReservation returned "
                         "%d nodes, %d requested.\n",
                         found, _v.number_of_nodes);
                std::vector<cmMachine *> candidates = candidatesForReservation(_p.negotiator);
                for (cmMachine *m : candidates) {
                    if (static_cast<int>(_added.size()) >= _v.number_of_nodes) break;
                    if (!r->namesMachine(m->name())) _added.push_back(m);
                }
                if (static_cast<int>(_added.size()) < _v.number_of_nodes) {
                    _added.clear();
                    result = -13;
                    dprintfx(D_ALWAYS,
                             "%sFailed to select %d new reserved nodes to add to reservation %s: "
                             "return code = %d(%s).\n",
                             SELECT, _v.number_of_nodes, rid.data(), result, rc_name(result));
                }
                return result;
            }
            return selectByCountDecrease();
        case RESERVATION_CHANGE_BY_JOBSTEP: {
            if (_step == nullptr) return result = -15;
            {
                MZ_WRITE_HOLD(hold, _step->stepLock(), _v.job_step.data());
                if (!step_idle_like(_step)) {
                    result = -16;
                } else {
                    int found =
                        gatherMachinesAvailableForReservation(_p.negotiator, begin, end, r, _who);
                    dprintfx(D_RESERVATION,
                             "RES: ChangeReservationInboundTransaction::selectMachines: "
                             "gatherMachinesAvailableForReservation returned %d\n",
                             found);
                    std::vector<cmMachine *> placed =
                        found > 0 ? selectMachinesForReservation(_p.negotiator, _step)
                                  : std::vector<cmMachine *>();
                    std::vector<cmMachine *> free = candidatesForReservation(_p.negotiator);
                    for (cmMachine *m : placed)
                        if (!has_machine(free, m)) {
                            placed.clear();
                            break;
                        }
                    _new_set = placed;
                    _have_new_set = !_new_set.empty();
                    if (!_have_new_set) result = -13;
                }
            }
            dprintfx(D_RESERVATION,
                     "%sUse step %s to select new reserved nodes for reservation %s: return code "
                     "= %d(%s).\n",
                     SELECT, _v.job_step.data(), rid.data(), result, rc_name(result));
            return result;
        }
        case RESERVATION_CHANGE_BY_NODE: {
            int found = gatherMachinesAvailableForReservation(_p.negotiator, begin, end, r, _who);
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationInboundTransaction::selectMachines: "
                     "RESERVATION_BY_NODE: gatherMachinesAvailableForReservation returned %d "
                     "nodes, %d requested.\n",
                     found, number_of_nodes);
            _new_set = selectMachinesForReservation(_p.negotiator, number_of_nodes);
            _have_new_set = !_new_set.empty();
            if (!_have_new_set) result = -13;
            dprintfx(D_RESERVATION,
                     "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n",
                     SELECT, number_of_nodes, rid.data(), result, rc_name(result));
            return result;
        }
        case RESERVATION_CHANGE_BY_HOSTLIST:
            _new_set = hostSelection(new_host_list, r, 0);
            _have_new_set = !_new_set.empty();
            if (!_have_new_set && result == 0) result = -13;
            dprintfx(D_RESERVATION,
                     "%sSelect %d specified hosts as reserved nodes for reservation %s: return "
                     "code = %d(%s).\n",
                     SELECT, to_select, rid.data(), result, rc_name(result));
            return result;
        case RESERVATION_DEL_HOSTS:
            if (change_time_period != 0) {
                _new_set = hostSelection(new_host_list, r, 0);
                _have_new_set = !_new_set.empty();
                if (!_have_new_set && result == 0) result = -13;
                dprintfx(D_RESERVATION,
                         "%sDelete %d specified hosts from reserved nodes for reservation %s: "
                         "Check remaining nodes with new time period: return code = %d(%s).\n",
                         SELECT, to_delete, rid.data(), result, rc_name(result));
                if (result != 0) return result;
            }
            return selectHostRemoval();
        case RESERVATION_ADD_HOSTS:
            _added = hostSelection(listed, nullptr, 0);
            if (_added.empty() && result == 0) result = -13;
            dprintfx(D_RESERVATION,
                     "%sAdd %d specified hosts as reserved nodes for reservation %s: return code "
                     "= %d(%s).\n",
                     SELECT, to_add, rid.data(), result, rc_name(result));
            return result;
        default:
            return result;
    }
}

int ChangeReservationRequest::selectByCountDecrease() {
    cmReservation *r = _res;
    const string &rid = r->id;
    int remain = to_delete;
    dprintfx(D_RESERVATION, "%sDelete %d nodes from reserved nodes of reservation %s\n", ADDNUM,
             to_delete, rid.data());
    if (change_time_period == 0) {
        const int reserved = r->reserved_nodes.size();
        dprintfx(D_RESERVATION,
                 "%sThere are %d reserved nodes in reservation %s, %d need to be deleted.\n",
                 ADDNUM, reserved, rid.data(), to_delete);
        for (int i = reserved - 1; i >= 0 && remain > 0; i--) {
            const string name = r->reserved_nodes[i];
            cmMachine *m = machine_of(name);
            if (m == nullptr) {
                _remove_names.push_back(name);
                remain--;
                dprintfx(D_RESERVATION,
                         "%sNo cmMachine object: \"%s\" can be deleted, %d remain to be deleted.\n",
                         ADDNUM, name.data(), remain);
            } else if (!m->runningBoundSteps(rid)) {
                _remove.push_back(m);
                remain--;
                dprintfx(D_RESERVATION,
                         "%sNo bound steps running: %s can be deleted, %d remain to be deleted.\n",
                         ADDNUM, name.data(), remain);
            }
        }
    } else {
        std::vector<string> reserved;
        for (int i = 0; i < r->reserved_nodes.size(); i++) reserved.push_back(r->reserved_nodes[i]);
        _new_set = hostSelection(reserved, r, to_delete);
        if (_new_set.empty()) {
            if (result == 0) result = -13;
            dprintfx(D_ALWAYS,
                     "%sNot enough existing nodes of reservation %s are available during the "
                     "requested time period: return code = %d(%s).\n",
                     ADDNUM, rid.data(), result, rc_name(result));
            return result;
        }
        _have_new_set = true;
        remain = static_cast<int>(_new_set.size()) - number_of_nodes;
        dprintfx(D_RESERVATION,
                 "%s%d reserved nodes of reservation %s are still available, %d remain to be "
                 "deleted.\n",
                 ADDNUM, static_cast<int>(_new_set.size()), rid.data(), remain);
        for (size_t i = _new_set.size(); i-- > 1 && remain > 0;) {
            cmMachine *m = _new_set[i];
            if (!m->runningBoundSteps(rid)) {
                remain--;
                dprintfx(D_RESERVATION,
                         "%sNo bound steps running: %s can be deleted, %d remain to be deleted.\n",
                         ADDNUM, m->name().data(), remain);
                _new_set.erase(_new_set.begin() + static_cast<long>(i));
            }
        }
    }
    if (remain > 0) {
        result = -19;
        dprintfx(D_ALWAYS,
                 "%sDelete %d nodes from reserved nodes for reservation %s: Can't find enough "
                 "nodes with no bound steps running: return code = %d(%s).\n",
                 ADDNUM, to_delete, rid.data(), result, rc_name(result));
        _remove.clear();
        _remove_names.clear();
    } else {
        dprintfx(D_RESERVATION,
                 "%sOk to delete %d reserved nodes from reservation %s: return code = %d(%s).\n",
                 ADDNUM, to_delete, rid.data(), result, rc_name(result));
    }
    return result;
}

int ChangeReservationRequest::selectHostRemoval() {
    const string &rid = _res->id;
    for (int i = 0; i < _v.node_list.size(); i++) {
        const string host = _v.node_list[i];
        cmMachine *m = machine_of(host);
        if (m == nullptr) {
            _remove_names.push_back(host);
            dprintfx(D_RESERVATION,
                     "%sDelete %d specified hosts from reserved nodes for reservation %s: %s has "
                     "no cmMachine object in the CM.\n",
                     SELECT, to_delete, rid.data(), host.data());
        } else if (m->runningBoundSteps(rid)) {
            result = -19;
            dprintfx(D_ALWAYS,
                     "%sDelete %d specified hosts from reserved nodes for reservation %s: %s is "
                     "running bound steps: return code = %d(%s).\n",
                     SELECT, to_delete, rid.data(), host.data(), result, rc_name(result));
            _remove.clear();
            _remove_names.clear();
            return result;
        } else {
            _remove.push_back(m);
        }
    }
    dprintfx(D_RESERVATION,
             "%sDelete %d specified hosts from reserved nodes for reservation %s: return code = "
             "%d(%s).\n",
             SELECT, to_delete, rid.data(), result, rc_name(result));
    return result;
}

int ChangeReservationRequest::selectZorbaneResources() {
    result = 0;
    if (!zorbane_change) return 0;
    if (change_machine_resources == 0) {
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: selectZorbaneResources: ZB resources are not "
                 "requested to be changed for reservation %s: return code = %d(%s).\n",
                 _res->id.data(), result, rc_name(result));
        return 0;
    }
    cmReservation *r = _res;
    const int begin = static_cast<int>(begin_time), end = static_cast<int>(end_time);
    if (_zb_selected != nullptr) _zb_selected->rel_ref("ChangeReservationInboundTransaction");
    _zb_selected = nullptr;
    if (!_p.zorbane) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationCmd: selectZorbaneResources: the Zorbane system "
                 "is not active.\n");
    } else if (_v.node_kind == RESERVATION_CHANGE_BY_ZB_CNODE) {
        _zb_selected =
            selectZorbaneResourcesForReservation(_v.number_of_zb_cnodes, begin, end, r, _who);
    } else if (_v.node_kind > 0 && _step != nullptr) {
        _zb_selected = selectZorbaneResourcesForReservation(_step, begin, end, r, _who);
    } else {
        // A new window alone: the reservation's own partition again.
        _zb_selected = selectZorbaneResourcesForReservation(0, begin, end, r, _who);
    }
    if (_zb_selected != nullptr && r->recurs() && r->schedule && _v.single_occurrence == 0) {
        // Where the partition is not free, an occurrence gets its own.
        AlternateSearch s;
        s.hard = _p.hard;
        s.schedule = r->schedule.get();
        s.first = new_start_time;
        s.duration = new_duration;
        s.setup = setup_lead;
        s.horizon = cmReservation::latestWindowEnd(&r->id);
        s.expiration = r->expiration;
        const int cnodes = _v.node_kind == RESERVATION_CHANGE_BY_ZB_CNODE ? _v.number_of_zb_cnodes
                                                                          : _zb_selected->size;
        _zb_alternates_chosen =
            selectZorbaneAlternates(_p.negotiator, _zb_selected, laterOccurrenceStarts(s),
                                    setup_lead, new_duration,
                                    _v.node_kind > 0 && _step != nullptr ? _step : nullptr, cnodes,
                                    r->id, _who, r->schedule.get(), _zb_alternates, r) == 0;
        if (!_zb_alternates_chosen) {
            _zb_selected->rel_ref("ChangeReservationInboundTransaction");
            _zb_selected = nullptr;
        }
    }
    result = _zb_selected != nullptr ? 0 : -13;
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: selectZorbaneResources: return code = %d(%s).\n",
             result, rc_name(result));
    return result;
}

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
    if (_v.binding_method > 0 && _v.single_occurrence == 0) {
        const int b = _v.binding_method;
        int m = r->mode;
        if ((m & Reservation::BIND_FIRM) != 0 && (b & Reservation::BIND_FIRM) == 0)
            m = (m & ~Reservation::BIND_FIRM) | b;
        else if ((m & Reservation::BIND_FIRM) == 0 && (b & Reservation::BIND_SOFT) == 0)
            m = (m & ~Reservation::BIND_SOFT) | b;
        if (m != r->mode) r->setReservationMode(m);
    }
}

void ChangeReservationRequest::applyMachines(cmReservation *r) {
    const int kind = _v.node_kind;
    SimpleVector<cmMachine *> set = simple(_new_set);
    if (kind == RESERVATION_ADD_HOSTS ||
        (kind == RESERVATION_ADD_NUM_NODE && _v.number_of_nodes > 0)) {
        if (_have_new_set && change_time_period != 0) r->addMachines(&set);
        SimpleVector<cmMachine *> added = simple(_added);
        r->addMachines(&added);
    } else if (change_time_period == 0) {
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
            for (cmMachine *m : _new_set)
                if (!has_machine(_remove, m)) kept.push_back(m);
            set = simple(kept);
        }
        r->replaceMachines(&set);
    }
    // Any other kind (none a selection exists for) leaves the machines.
}

int ChangeReservationRequest::changeReservation(const std::function<void(int)> &reply) {
    cmReservation *r = _res;
    const int64_t at = time(nullptr);
    if (_v.owner_kind > 0 || _v.group_kind > 0)
        r->changeReservationOwnerGroup(_v.owner_kind > 0 ? _v.new_owner : string(), _user,
                                       _v.group_kind > 0 ? _v.new_group : string(), _group);
    if (_v.start_kind >= 0) {
        _p.queues->setup.dequeueReservation(r);
        r->removeAllMachines();
        SimpleVector<cmMachine *> none(0, 5);
        r->replaceMachines(&none);
        r->setReservationStartTime(new_start_time);
        if (_v.node_kind <= 0 && _have_new_set) {
            SimpleVector<cmMachine *> set = simple(_new_set);
            r->addMachines(&set);
        }
        _p.queues->setup.enqueueReservation(r);
    }
    if (_v.duration_kind > 0) {
        const bool queued = _p.queues->end.dequeueReservation(r) != 0;
        r->setReservationDuration(new_duration);
        if (queued) _p.queues->end.enqueueReservation(r);
    }
    applySettings(r);
    if (_v.node_kind > 0) applyMachines(r);
    if (_zb_selected != nullptr) {
        if (_zb_selected->id.length() == 0 || _zb_selected->id == r->id) _zb_selected->id = r->id;
        r->setReservationZbPartition(_zb_selected);
    }
    restoreReleased();
    if (_p.restore_set_aside) _p.restore_set_aside();
    if (r->recurs() && _v.single_occurrence == 0) applySeriesChange(r);
    if (_parent != nullptr) {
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

void ChangeReservationRequest::bindOne(cmStep *step, cmReservation *r, bool clear_requested,
                                       const char *line) {
    dprintfx(D_RESERVATION, line, step->id().data(), r->id.data());
    const bool recurring_job = step->recurring != 0;
    if (!_p.requeue) return;
    _p.requeue(step, [&] {
        if (!clear_requested || recurring_job) unbind_step(_p.negotiator, step);
        if (clear_requested) step->requested_reservation_id = string();
        step->reservation_id = r->id;
        step->reservation_binding = (r->mode & Reservation::BIND_FIRM) != 0
                                        ? Reservation::BIND_FIRM
                                        : Reservation::BIND_SOFT;
    });
    sendJobBindInfo(step);
}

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
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->steps._list.next(cur); s != nullptr; s = job->steps._list.next(cur))
        ids.push_back(s->id());
    for (const string &sid : ids) {
        cmStep *s = _p.steps->find_r(&sid);
        if (s == nullptr) continue;
        {
            MZ_WRITE_HOLD(hold, s->stepLock(), sid.data());
            const bool makeres = s->requested_reservation_id == string("MAKERES");
            if (makeres || s->recurring != 0) {
                const bool zb_step = s->job_type == 4;
                const bool zb_res = r->zb_partition != nullptr;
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
        s->rel_ref("ChangeReservationInboundTransaction");
    }
}

void ChangeReservationRequest::releaseMachinesUnderWay() {
    cmReservation *r = _res->recurs() && _parent == nullptr ? _res->currentOccurrence() : _res;
    if (r == nullptr || (r->state != Reservation::SETUP && r->state != Reservation::ACTIVE)) return;
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: prepareResourceSpaceForSelectResources: the machines of "
             "reservation %s are released for the selection.\n",
             r->id.data());
    r->get_ref("ChangeReservationInboundTransaction::released");
    _released = r;
    _p.hard->change_reserved_machine_status(r, 0);
    setIncludeFirstOccurrence(r->id, false);
}

void ChangeReservationRequest::initializeResourcesForSelection() {
    static const char *sig =
        "ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources";
    // The scheduler's preparation takes the start collection's lock
    // itself; it is given up around it and taken back.
    Semaphore &lock = JobStartPreemptCollection::instance()->lock;
    mz_unlock(lock, "JobStartPreemptCollection", sig);
    time_t at = static_cast<time_t>(now);
    string id = _res->id;
    Hard *h = _p.hard;
    h->initializeResources(at, h->machines_with_free_initiators,
                           h->machines_with_free_dstg_initiators, h->number_of_domains, true, &id);
    mz_write_lock(lock, "JobStartPreemptCollection", sig);
}

void ChangeReservationRequest::restoreReleased() {
    if (_released == nullptr) return;
    cmReservation *r = _released;
    _released = nullptr;
    _p.hard->change_reserved_machine_status(r, 1);
    setIncludeFirstOccurrence(r->id, true);
    r->rel_ref("ChangeReservationInboundTransaction::released");
}
