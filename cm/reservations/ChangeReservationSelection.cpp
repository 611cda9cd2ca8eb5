// A change-reservation request (ChangeReservation.h), part: the choice of the machines (or the
// Zorbane resources) a change adds or keeps.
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
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

using namespace change_reservation;
// Sets up the state that the machine selection works on, for the window from begin_time to
// end_time. It has to run before selectMachines, whose gathering calls work against the
// reservations placed here. The return value is 0 on all paths, so it tells the caller nothing
// about whether the preparation was skipped.
int ChangeReservationRequest::prepareResourceSpaceForSelectResources() {
    result = 0;
    if (change_machine_resources == 0 || _p.hard == nullptr) return 0;
    // The release and the initialization come before placeReservationsOfWindow, so the other
    // reservations are placed on freshly initialized resources and not on leftovers of an earlier
    // scheduling pass.
    releaseMachinesUnderWay();
    initializeResourcesForSelection();
    // The other reservations of the new window on the scheduler's time axis
    // (this one left out), so that a machine they hold is not free for it.
    VirtualSpaces *vs = virtual_spaces();
    // A window that begins before the first point of the time axis is moved up to that point. With
    // a first point of 1000 and a begin_time of 940, begin_time becomes 1000. This changes the
    // member itself, so the selection methods that read begin_time later use the moved value too.
    if (vs->count > 0 && begin_time < vs->time(0)) begin_time = vs->time(0);
    // An occurrence's own series is left out with it.
    string id = cut_occurrence_id(_res->id);
    placeReservationsOfWindow(_p.negotiator, static_cast<long>(begin_time),
                              static_cast<long>(end_time), &id);
    return 0;
}

// Checks a given list of hosts against the requested window. The member result is handed to the
// call, and callers look at both the returned set and result afterwards, since an empty set can
// come back while result is still 0. Callers pass the reservation as existing when the hosts are
// its own or make up its new set, and nullptr when the hosts are additions. A tolerance of 0 is
// used except when a count of nodes is being deleted.
std::vector<cmMachine *> ChangeReservationRequest::hostSelection(const std::vector<string> &hosts,
                                                                 cmReservation *existing,
                                                                 int tolerance) {
    return selectMachinesForReservation(_p.negotiator, hosts, result, static_cast<int>(begin_time),
                                        static_cast<int>(end_time), existing, _who, tolerance);
}

// Chooses machines according to node_kind and leaves the outcome in members. _new_set is a set of
// machines for the reservation under the new window, _added holds additions, and _remove and
// _remove_names hold what goes away. The return value equals result: 0 on success, a negative code
// otherwise. Nothing is changed in the reservation here.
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
    // Changes to Zorbane resources are chosen by selectZorbaneResources, which in turn returns at
    // once when zorbane_change is not set. The two methods therefore never both select for one
    // request.
    if (zorbane_change) return 0;
    const int begin = static_cast<int>(begin_time), end = static_cast<int>(end_time);
    const int kind = _v.node_kind;
    std::vector<string> reserved;
    for (int i = 0; i < r->reserved_nodes.size(); i++) reserved.push_back(r->reserved_nodes[i]);
    std::vector<string> listed;
    for (int i = 0; i < _v.node_list.size(); i++) listed.push_back(_v.node_list[i]);

    // The nodes already reserved must be checked first when they are all the reservation will
    // have, or when nodes are added while the window moves. Adding 3 nodes with a new window takes
    // this path. A count of -2 does not, because selectByCountDecrease checks the window itself
    // and can accept that some nodes are unavailable. The kinds that replace the set select for
    // the new window anyway.
    const bool recheck =
        kind <= 0 ||
        (change_time_period != 0 && (kind == RESERVATION_ADD_HOSTS ||
                                     (kind == RESERVATION_ADD_NUM_NODE && _v.number_of_nodes > 0)));
    if (recheck) {
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: selectMachines: Check existing reserved nodes of "
                 "reservation %s with time period change.\n",
                 rid.data());
        // Tolerance 0, since the reservation is to keep its present nodes under the new window.
        _new_set = hostSelection(reserved, r, 0);
        _have_new_set = !_new_set.empty();
        // An empty set without an error code still counts as a failure. A code already set by the
        // selection is kept, because it is more specific than -13.
        if (!_have_new_set && result == 0) result = -13;
        if (result != 0) {
            dprintfx(D_ALWAYS,
                     "%sUnable to change time period of reservation %s: return code = %d(%s).\n",
                     SELECT, rid.data(), result, rc_name(result));
            return result;
        }
        // Without a node change, the existing nodes passing the check is the whole answer, and
        // they stay in _new_set. For the two adding kinds the code goes on to the switch with
        // result at 0.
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
                // Gathering has to come before candidatesForReservation, which hands out the
                // machines found. The count returned is used only for the trace; the decision
                // below rests on how many machines end up in _added.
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
                    // Machines the reservation already names can be among the candidates. They are
                    // skipped, as they would count towards the request without enlarging the
                    // reservation.
                    if (!r->namesMachine(m->name())) _added.push_back(m);
                }
                // The addition is all or nothing. With 3 nodes requested and 2 new ones found,
                // _added is emptied and result becomes -13, so no partial addition is left for
                // later steps.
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
            // Zero or a negative count arrives here. The number of nodes to give up is read from
            // to_delete, not from number_of_nodes in the request.
            return selectByCountDecrease();
        case RESERVATION_CHANGE_BY_JOBSTEP: {
            if (_step == nullptr) return result = -15;
            {
                // The step's write lock is held from the idle test to the end of the placement, so
                // the step cannot leave its idle-like state between the two. The inner block ends
                // the hold before the final trace is written.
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
                    // The step is placed only if gathering found something; otherwise the empty
                    // vector leads to -13 below.
                    std::vector<cmMachine *> placed =
                        found > 0 ? selectMachinesForReservation(_p.negotiator, _step)
                                  : std::vector<cmMachine *>();
                    std::vector<cmMachine *> free = candidatesForReservation(_p.negotiator);
                    // A placement is usable only as a whole. If one machine chosen for the step is
                    // not among the candidates for this reservation, the complete placement is
                    // dropped, since the step could not run on the rest.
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
            // The count is the request's own number_of_nodes member, not the field of the same
            // name in _v. The selection draws on what the gathering call just above prepared.
            _new_set = selectMachinesForReservation(_p.negotiator, number_of_nodes);
            _have_new_set = !_new_set.empty();
            if (!_have_new_set) result = -13;
            dprintfx(D_RESERVATION,
                     "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n",
                     SELECT, number_of_nodes, rid.data(), result, rc_name(result));
            return result;
        }
        case RESERVATION_CHANGE_BY_HOSTLIST:
            // new_host_list replaces the present nodes, so the outcome goes to _new_set and not to
            // _added.
            _new_set = hostSelection(new_host_list, r, 0);
            _have_new_set = !_new_set.empty();
            if (!_have_new_set && result == 0) result = -13;
            dprintfx(D_RESERVATION,
                     "%sSelect %d specified hosts as reserved nodes for reservation %s: return "
                     "code = %d(%s).\n",
                     SELECT, to_select, rid.data(), result, rc_name(result));
            return result;
        case RESERVATION_DEL_HOSTS:
            // With a new window, the hosts in new_host_list, those that remain after the deletion,
            // must be available in it before any removal is considered. With an unchanged window
            // this check is not needed and _new_set stays as it was.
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
            // These hosts are new to the reservation, so no existing reservation is passed. If the
            // window changes as well, the present nodes have already passed the recheck above, and
            // _new_set holds them beside _added.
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

// Gives up to_delete nodes without touching one that runs steps bound to the reservation. With an
// unchanged window the nodes to drop are collected in _remove and _remove_names. With a new window
// the nodes still available go to _new_set, which is then cut down. If too few nodes can be given
// up, result is -19.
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
        // The search runs from the end of the list, so the nodes listed last go first. With 5
        // nodes, 2 to delete and bound steps running on index 4, indexes 3 and 2 are chosen if
        // they are free of bound steps.
        for (int i = reserved - 1; i >= 0 && remain > 0; i--) {
            const string name = r->reserved_nodes[i];
            cmMachine *m = machine_of(name);
            // A node without a machine object cannot be asked for running steps and cannot be put
            // in _remove, so it is recorded by name and counts as deleted.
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
        // Up to to_delete nodes may be unavailable in the new window, because that many are
        // leaving the reservation anyway.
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
        // Nodes that dropped out for the new window already count as deleted. With a target of 4
        // nodes and 5 still available, only 1 remains to be deleted. At 0 or below, the loop
        // removes nothing and the request succeeds.
        remain = static_cast<int>(_new_set.size()) - number_of_nodes;
        dprintfx(D_RESERVATION,
                 "%s%d reserved nodes of reservation %s are still available, %d remain to be "
                 "deleted.\n",
                 ADDNUM, static_cast<int>(_new_set.size()), rid.data(), remain);
        // Going downwards keeps the erase safe: it shifts only entries behind index i, which have
        // been visited already.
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
        // The nodes collected so far are dropped, so a failed request leaves no partial removal
        // behind.
        _remove.clear();
        _remove_names.clear();
    } else {
        dprintfx(D_RESERVATION,
                 "%sOk to delete %d reserved nodes from reservation %s: return code = %d(%s).\n",
                 ADDNUM, to_delete, rid.data(), result, rc_name(result));
    }
    return result;
}

// Sorts the hosts named in the request into _remove, or into _remove_names where there is no
// machine object. It does not reset result, so it relies on being entered with 0, as
// selectMachines ensures.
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
            // One host with running bound steps refuses the whole request. Hosts accepted earlier
            // in the loop are taken out again, so the outcome does not depend on the order of the
            // list.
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

// Chooses a partition for the requested window and, for a recurring reservation, alternates for
// later occurrences. The outcome is kept in _zb_selected, on which this object holds a reference,
// and in _zb_alternates. A null _zb_selected at the end means failure, whatever the reason.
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
    // A partition kept from an earlier call must have its reference released before the pointer is
    // cleared, or the reference would be lost.
    if (_zb_selected != nullptr) _zb_selected->rel_ref("ChangeReservationInboundTransaction");
    _zb_selected = nullptr;
    if (!_p.zorbane) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationCmd: selectZorbaneResources: the Zorbane system "
                 "is not active.\n");
    } else if (_v.node_kind == RESERVATION_CHANGE_BY_ZB_CNODE) {
        // The size comes straight from the request here. In the next branch the step determines
        // it, which needs both a node change and a step that was found.
        _zb_selected =
            selectZorbaneResourcesForReservation(_v.number_of_zb_cnodes, begin, end, r, _who);
    } else if (_v.node_kind > 0 && _step != nullptr) {
        _zb_selected = selectZorbaneResourcesForReservation(_step, begin, end, r, _who);
    } else {
        // A new window alone: the reservation's own partition again.
        _zb_selected = selectZorbaneResourcesForReservation(0, begin, end, r, _who);
    }
    // Later occurrences matter only if the change applies to the series. A change to a single
    // occurrence, or to a reservation that does not recur, is done with the one partition.
    if (_zb_selected != nullptr && r->recurs() && r->schedule && _v.single_occurrence == 0) {
        // Where the partition is not free, an occurrence gets its own.
        AlternateSearch s;
        s.hard = _p.hard;
        // The search borrows the schedule; the reservation keeps ownership, so it must outlive the
        // search.
        s.schedule = r->schedule.get();
        s.first = new_start_time;
        s.duration = new_duration;
        s.setup = setup_lead;
        s.horizon = cmReservation::latestWindowEnd(&r->id);
        s.expiration = r->expiration;
        // Alternates are sized by the requested count if there is one, otherwise by the partition
        // just selected. If a step or a new window alone led to a partition of size 512, the
        // alternates are sought with 512 as well.
        const int cnodes = _v.node_kind == RESERVATION_CHANGE_BY_ZB_CNODE ? _v.number_of_zb_cnodes
                                                                          : _zb_selected->size;
        // A return of 0 from the search means that the later occurrences are provided for.
        _zb_alternates_chosen =
            selectZorbaneAlternates(_p.negotiator, _zb_selected, laterOccurrenceStarts(s),
                                    setup_lead, new_duration,
                                    _v.node_kind > 0 && _step != nullptr ? _step : nullptr, cnodes,
                                    r->id, _who, r->schedule.get(), _zb_alternates, r) == 0;
        // Without the alternates the series could not be kept, so the partition chosen for the
        // first window is released too and the request fails with -13.
        if (!_zb_alternates_chosen) {
            _zb_selected->rel_ref("ChangeReservationInboundTransaction");
            _zb_selected = nullptr;
        }
    }
    // An inactive Zorbane system, no suitable partition and missing alternates all end in the same
    // code, -13; only the trace tells the first of them apart.
    result = _zb_selected != nullptr ? 0 : -13;
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: selectZorbaneResources: return code = %d(%s).\n",
             result, rc_name(result));
    return result;
}
