/*
 * Turns one request's values into a reservation, or into a negative code that says why not. run()
 * chains the steps under its locks and stops at the first non-zero code, and each step leaves
 * facts for later ones: the checks find the step, the user and group records and whether the
 * request is Zorbane, the two selection steps fill the machine list or the partition, and the last
 * step copies it all into a new cmReservation and queues it. The steps share the member result, so
 * their order matters. References taken on the way are dropped in the destructor, not by the steps
 * that took them.
 */
#include "cm/reservations/MakeReservation.h"

#include "cm/reservations/cmReservationZb.h"
#include "cm/zorbane/cmZbPartition.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <ctime>
#include <mutex>
#include <vector>

#include "cm/state/GroupRec.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/reservations/ReservationRequests.h"
#include "cm/reservations/ReservationSelection.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/UserRec.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// These prefixes fill the leading %s of the messages below. They name a class other than
// MakeReservationRequest, so a search of the log has to use this text.
const char *CHECK = "RES: MakeReservationInboundTransaction::checkRequest: ";
const char *LIMITS = "RES: MakeReservationInboundTransaction::checkLimits: ";

// ctime_r ends its text with a newline, so messages that print this value last carry no newline of
// their own. The fallback is a bare newline for the same reason: the log line still ends.
std::string ctime_text(int64_t t) {
    char buf[64] = "";
    time_t tt = static_cast<time_t>(t);
    if (ctime_r(&tt, buf) == nullptr) return "\n";
    return buf;
}

}  // namespace

const char *reservation_rc_name(int rc) { return reservation_rc(rc); }

// A null negotiator is tolerated here and in the destructor, but run() dereferences it at once.
// _hard stays null when the scheduler is not a Hard.
MakeReservationRequest::MakeReservationRequest(ReservationContext *negotiator,
                                               const MakeReservationValues &values)
    : _n(negotiator), _v(values) {
    if (_n != nullptr) _hard = dynamic_cast<Hard *>(_n->scheduler);
    // The id joins host and number: schedd_host c1 with number 42 gives c1.42.r. The same host and
    // number therefore give the same id again, which is how checkRequest recognizes a repeated
    // request.
    _id = _v.schedd_host;
    _id += ".";
    _id += string(std::to_string(_v.number).c_str());
    _id += ".r";
    dprintfx(D_RESERVATION,
             "RES: MakeReservationCmd: MakeReservationInboundTransaction::"
             "receiveRequestfromSchedd: Received request to make reservation %s\n",
             _id.data());
}

// Drops the references the request still holds on the step, the new reservation and the partition,
// so pointers got from made or selectedPartition() must not be relied on after the request ends
// unless the caller took a reference. The negotiator thread is tapped whatever the outcome, even
// if run() was never called.
MakeReservationRequest::~MakeReservationRequest() {
    if (_step != nullptr) _step->rel_ref("MakeReservationRequest");
    if (made != nullptr) made->rel_ref("MakeReservationRequest");
    if (_zb_selected != nullptr) _zb_selected->rel_ref("MakeReservationRequest");
    if (_n != nullptr) _n->tapNegotiatorThread();
}

int MakeReservationRequest::run() {
    static const char *sig = "RES: MakeReservationInboundTransaction::do_command";
    // Refused here, the request answers -14 before a lock is taken or a check is made.
    if (!open_reservation_request(_n->schedulerType(), "MakeReservationCmd", "Schedd"))
        return result = -14;
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    {
        MZ_READ_HOLD(servers, _n->serverpath.lock, "serverpath");
        dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", sig);
        MZ_WRITE_HOLD(queues, _n->update_queues_lock, "Update Queues");
        dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", sig);
        MZ_WRITE_HOLD(start, coll->lock, "JobStartPreemptCollection");
        result = 0;
        // The && chain means a step runs only if those before it gave 0. Both selection steps are
        // in it for each request: the one that does not apply returns 0 at once, depending on
        // _zorbane, which checkRequest sets.
        if (checkRequest() == 0 && checkLimits() == 0 && selectMachines() == 0 &&
            selectZorbaneResources() == 0)
            makeReservation();
        // Runs after success and failure alike, while the locks are still held, so the space used
        // during selection is not left over for the next user of the scheduler.
        if (Hard *hard = dynamic_cast<Hard *>(_n->scheduler)) hard->clearReservationVirtualSpace();
        if (result != 0) {
            // A duplicate id made checkRequest return -18 to stop the chain; here it becomes 0, so
            // a schedd that repeats a request is told it succeeded. made stays null in that case,
            // so a caller must not take 0 to mean that made is set.
            if (already_made) {
                result = 0;
                dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is already created.\n",
                         _id.data());
            } else {
                dprintfx(D_ALWAYS,
                         "RES: MakeReservationCmd: failed to create reservation %s: reason code "
                         "= %d(%s).\n",
                         _id.data(), result, reservation_rc_name(result));
            }
        }
    }
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", sig);
    return result;
}

// Checks the request's own values and the job step it names, before any limit is looked at. The
// order decides which code is answered when several things are wrong.
int MakeReservationRequest::checkRequest() {
    // Starting at -18 lets a check for bad data simply return result; checks with a more specific
    // reason assign their own code first.
    result = -18;
    RefHolder<Reservation> r = RefHolder<Reservation>::adopt(
        _n->global_reservation_path.find_r(&_id), "MakeReservationRequest::checkRequest");
    if (r) {
        dprintfx(D_ALWAYS,
                 "%sThe requested reservation ID is duplicate of existing reservation %s: "
                 "owner=%s, start_time=%s",
                 CHECK, r->id.data(), r->owner.data(), ctime_text(r->start_time).c_str());
        r.release();
        already_made = true;
        return result;
    }
    r.release();
    // Has to come before the start_time test: a series may arrive without a start time, and its
    // first occurrence then becomes the start.
    if (_v.recurring != 0 && checkRecurringRequest() != 0) return result;
    if (_v.start_time <= 0 || _v.duration <= 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d\n",
                 CHECK, static_cast<int>(_v.start_time), _v.duration);
        return result;
    }
    if (_v.mode < 0 || _v.mode > 15) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", CHECK, _v.mode);
        return result;
    }
    if (_v.owner.length() == 0 || _v.group.length() == 0 || _v.schedd_host.length() == 0 ||
        _v.submit_host.length() == 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: owner:%s mz_group:%s schedd_host:%s "
                 "submit_host:%s\n",
                 CHECK, _v.owner.data(), _v.group.data(), _v.schedd_host.data(),
                 _v.submit_host.data());
        return result;
    }
    bool zorbane = false;
    switch (_v.data_type) {
        case RESERVATION_BY_NODE:
            if (_v.number_of_nodes <= 0) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n",
                         CHECK, _v.number_of_nodes);
                return result;
            }
            break;
        case RESERVATION_BY_HOSTLIST:
            if (_v.node_list.empty()) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n",
                         CHECK, 0);
                return result;
            }
            break;
        case RESERVATION_BY_JOBSTEP: {
            if (_v.job_step.length() == 0) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n",
                         CHECK, 0);
                return result;
            }
            // The reference found here is kept in _step for the selection steps and dropped in the
            // destructor, so the early returns below need no cleanup.
            _step = _n->global_steppath.find_r(&_v.job_step);
            if (_step == nullptr) return result = -15;
            // The step's lock is held to the end of this case, as its job, flags and type are read
            // together.
            MZ_WRITE_HOLD(hold, _step->stepLock(), _v.job_step.data());
            Job *job = _step->job();
            // A step without a job or credential counts as not owned, so only an administrator can
            // reserve by it.
            bool owns = job != nullptr && job->credential() != nullptr &&
                        job->credential()->user_name == _v.owner;
            if (_v.administrator == 0 && !owns) return result = -19;
            if ((_step->stepVars().flags & StepVars::FLAG_COSCHEDULE) != 0) return result = -32;
            if (_step->isScaleAcross()) return result = -41;
            // Tests the mode as requested; makeReservation adds BIND_FIRM later, and only when
            // neither binding bit was given.
            if (_step->recurring != 0 && (_v.mode & Reservation::BIND_SOFT) != 0)
                return result = -40;
            if (_step->job_type == 4 || _step->JobIsZorbane != 0) zorbane = true;
            break;
        }
        case RESERVATION_BY_ZB_CNODE:
            if (_v.number_of_zb_cnodes <= 0) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_zb_cnodes = %d\n", CHECK,
                         _v.number_of_zb_cnodes);
                return result;
            }
            zorbane = true;
            break;
        // Other data types pass this check. selectMachines has no case for them either, so their
        // selection stays empty and the answer is -13.
        default:
            break;
    }
    // Decides which selection step does the work: selectMachines returns at once when this is
    // true, selectZorbaneResources when it is false.
    _zorbane = zorbane;
    if (zorbane && !zorbane_reservations_possible(_n)) {
        dprintfx(D_ALWAYS,
                 "%sThe Zorbane system is not active for a Zorbane reservation request.\n", CHECK);
        return result = -13;
    }
    ReservationSettings s = cmReservation::currentSettings();
    const int advance = s.min_advance_time;  // minutes
    // Widened before multiplying, because minutes times 60 can exceed an int: 40000000 minutes is
    // 2400000000 seconds, above INT_MAX at 2147483647. The test below refuses such a setting, and
    // any start time that would not survive the casts to int in the selection steps.
    const int64_t advance_s = int64_t(advance) * 60;
    if (advance_s > INT_MAX || now + advance_s > INT_MAX || _v.start_time > INT_MAX) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 CHECK, advance, static_cast<int>(now), static_cast<int>(_v.start_time));
        return result;
    }
    // Both conditions are needed, since the setup time can be longer than the minimum advance.
    // With now 1000000, an advance of 5 minutes and a setup of 600 seconds, a start at 1000400 is
    // past 1000300, but setup would have to begin at 999800, already gone, so the answer is -2.
    if (_v.start_time < now + advance_s || _v.start_time - s.setup_time < now) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, "
                 "RESERVATION_SETUP_TIME = %d, current_time = %d, start_time = %d\n",
                 CHECK, static_cast<int>(advance_s), s.setup_time, static_cast<int>(now),
                 static_cast<int>(_v.start_time));
        return result = -2;
    }
    return result = 0;
}

// Compares the request with the limits of the cluster, then the user, then the group. It also sets
// _user and _group, which makeReservation passes to initializeCM, so it cannot be skipped. A
// negative limit means that the single test does not apply.
int MakeReservationRequest::checkLimits() {
    ReservationSettings s = cmReservation::currentSettings();
    int total = cmReservation::cur_total_reservations;
    // The total counts reservations that already exist, so reaching the limit refuses: with a
    // maximum of 10, a total of 9 passes and 10 gives -1. A maximum of 0 admits none.
    if (s.max_reservations >= 0 && s.max_reservations <= total) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, cur_total_reservations = "
                 "%d\n",
                 LIMITS, s.max_reservations, total);
        return result = -1;
    }
    _user = _n->do_get_user(_v.owner.data());
    _group = _n->do_get_group(_v.group.data());
    if (_user == nullptr || _group == nullptr) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: no user or group record for %s, %s\n",
                 LIMITS, _v.owner.data(), _v.group.data());
        return result = -19;
    }
    if (_user->max_reservations >= 0 && _user->max_reservations <= _user->cur_total_reservations) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, "
                 "cur_total_reservations = %d\n",
                 LIMITS, _user->name, _user->max_reservations, _user->cur_total_reservations);
        return result = -7;
    }
    if (_group->max_reservations >= 0 &&
        _group->max_reservations <= _group->cur_total_reservations) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, "
                 "cur_total_reservations = %d\n",
                 LIMITS, _group->name, _group->max_reservations, _group->cur_total_reservations);
        return result = -6;
    }
    // The limit itself is allowed: with 3600, a duration of 3600 passes and 3601 gives -20.
    if (_user->max_reservation_duration >= 0 && _user->max_reservation_duration < _v.duration) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
                 "max_reservation_duration (%d seconds) allowed for user %s\n",
                 LIMITS, _v.duration, _user->max_reservation_duration, _user->name);
        return result = -20;
    }
    if (_group->max_reservation_duration >= 0 && _group->max_reservation_duration < _v.duration) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
                 "max_reservation_duration (%d seconds) allowed for group %s\n",
                 LIMITS, _v.duration, _group->max_reservation_duration, _group->name);
        return result = -20;
    }
    // Placed after the lookups above, so the user and group records with their expiration limits
    // are known to exist.
    if (_v.recurring != 0 && checkRecurringLimits() != 0) return result;
    // A negative maximum skips the count test for one record, but negative in both means nobody
    // granted reservations: user -1 with group 5 passes, -1 with -1 gives -19. Being last, it is
    // reached only when the other limits were met, so a duration that is too long answers -20
    // first.
    if (_user->max_reservations < 0 && _group->max_reservations < 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec %s, "
                 "max_reservations = %d\n",
                 LIMITS, _user->name, _user->max_reservations, _group->name,
                 _group->max_reservations);
        return result = -19;
    }
    return result = 0;
}

// Fills _selected with machines free over the window, first marking what other reservations hold
// and then choosing by data type. An empty choice becomes -13 at the end, so the cases can just
// break when they find nothing.
int MakeReservationRequest::selectMachines() {
    if (_zorbane) return result = 0;
    const int who = _v.administrator ? cmMachine::RES_ADMIN_ONLY : cmMachine::RES_AVAILABLE;
    const int setup = cmReservation::currentSettings().setup_time;
    // The window opens at the setup, not at the start: a start of 10000 with 60 seconds of setup
    // and a duration of 1800 gives 9940 to 11800.
    const int begin = static_cast<int>(_v.start_time - setup);
    const int end = static_cast<int>(_v.start_time + int64_t(_v.duration));
    result = 0;
    _selected.clear();
    // The other reservations of the window hold their machines.
    VirtualRangeKeeper range;
    // A selection by count or host list reads only the reservation
    // counters; one by job step places the step. One by named hosts reads
    // only theirs, so only the reservations holding one of them go on.
    {
        NamedMachines named(_v.data_type == RESERVATION_BY_HOSTLIST ? &_v.node_list : nullptr);
        std::unique_ptr<Hard::OnlyReservationsHolding> only;
        // The filter applies while this object lives, so it must span the placing call and end
        // with the block. It is declared after named, whose machines it is given, and so is
        // destroyed first. If all_known is false no filter is set, and the reservations are placed
        // without it.
        if (named.all_known) only = std::make_unique<Hard::OnlyReservationsHolding>(named.machines);
        placeReservationsOfWindow(
            _n, begin, end, nullptr,
            _v.data_type == RESERVATION_BY_HOSTLIST || _v.data_type == RESERVATION_BY_NODE);
    }
    switch (_v.data_type) {
        case RESERVATION_BY_HOSTLIST:
            _selected =
                selectMachinesForReservation(_n, _v.node_list, result, begin, end, nullptr, who, 0);
            break;
        case RESERVATION_BY_NODE: {
            // Must come before the selection below, which is given only a count: the window and
            // who may reserve are taken into account here.
            int found = gatherMachinesAvailableForReservation(_n, begin, end, nullptr, who);
            dprintfx(D_RESERVATION,
                     "RES: MakeReservationInboundTransaction::selectMachines: "
                     "gatherMachinesAvailableForReservation returned %d\n",
                     found);
            _selected = selectMachinesForReservation(_n, _v.number_of_nodes);
            break;
        }
        case RESERVATION_BY_JOBSTEP: {
            // Where the step would run, when every one of those machines is
            // free for the window.
            int found = gatherMachinesAvailableForReservation(_n, begin, end, nullptr, who);
            if (found <= 0 || _step == nullptr) break;
            std::vector<cmMachine *> placed;
            {
                MZ_WRITE_HOLD(hold, _step->stepLock(), _v.job_step.data());
                placed = selectMachinesForReservation(_n, _step);
            }
            std::vector<cmMachine *> free;
            {
                // Copies the list left by the gathering, so the lock is not held during the search
                // and the logging.
                std::lock_guard<std::mutex> l(_n->RESserverpath_lock);
                free = _n->RESserverpath;
            }
            // One machine that is not free rejects the whole placement, because the step would not
            // run on a part of it: placed on a, b and c with only a and c free, the list is
            // cleared and the answer is -13.
            for (cmMachine *m : placed)
                if (std::find(free.begin(), free.end(), m) == free.end()) {
                    dprintfx(D_RESERVATION,
                             "RES: MakeReservationCmd: %s, where step %s would run, is not free "
                             "for the reservation.\n",
                             m->name().data(), _v.job_step.data());
                    placed.clear();
                    break;
                }
            _selected = placed;
            break;
        }
        default:
            break;
    }
    // For a series, _selected so far covers the first occurrence only; this call may replace it.
    // If m0 is free at first but held at occurrence 2, a request for one machine ends with m1. It
    // needs a first selection to work from, hence the test for empty.
    if (_v.recurring != 0 && result == 0 && !_selected.empty()) selectRecurringMachines(who);
    // Only fills in a code when none was set, so a more specific one from the host list or the
    // series search is kept.
    if (_selected.empty() && result == 0) result = -13;
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", result,
             reservation_rc_name(result));
    return result;
}

// Chooses one partition for the window, then, for a series, looks at the later occurrences too. On
// success _zb_selected holds a reference that the destructor drops.
int MakeReservationRequest::selectZorbaneResources() {
    static const char *sig = "MakeReservationRequest";
    if (!_zorbane) return result = 0;
    const int who = _v.administrator ? cmMachine::RES_ADMIN_ONLY : cmMachine::RES_AVAILABLE;
    const int setup = cmReservation::currentSettings().setup_time;
    const int begin = static_cast<int>(_v.start_time - setup);
    const int end = static_cast<int>(_v.start_time + int64_t(_v.duration));
    result = 0;
    // Lets the step be called again on the same request without leaking the partition of an
    // earlier call.
    if (_zb_selected != nullptr) _zb_selected->rel_ref(sig);
    _zb_selected = nullptr;
    if (_v.data_type == RESERVATION_BY_JOBSTEP)
        _zb_selected = selectZorbaneResourcesForReservation(_step, begin, end, nullptr, who);
    else
        _zb_selected =
            selectZorbaneResourcesForReservation(_v.number_of_zb_cnodes, begin, end, nullptr, who);
    if (_zb_selected != nullptr && _schedule) {
        // A series holds its partition for every occurrence looked at.
        AlternateSearch s;
        s.hard = _hard;
        s.schedule = _schedule.get();
        s.first = _v.start_time;
        s.duration = _v.duration;
        s.setup = setup;
        s.horizon = cmReservation::latestWindowEnd();
        s.expiration = _v.expiration;
        // The windows are checked before alternates are searched for, and a failure skips that
        // search.
        result = checkOccurrenceWindows(s);
        if (result == 0) {
            // Where its partition is not free, an occurrence gets its own.
            result = selectZorbaneAlternates(
                _n, _zb_selected, laterOccurrenceStarts(s), setup, _v.duration,
                _v.data_type == RESERVATION_BY_JOBSTEP ? _step : nullptr, _v.number_of_zb_cnodes,
                _id, who, _schedule.get(), zb_alternates);
        }
        // The specific code appears only in this log line. The partition is given up and result
        // reset to 0, so that the test below turns every failure of a series into -13.
        if (result != 0) {
            dprintfx(D_ALWAYS,
                     "RES: MakeReservationCmd: selectZorbaneResources: return code = "
                     "%d(%s).\n",
                     result, reservation_rc_name(result));
            // Whatever failed, the request has no partition: -13 below.
            _zb_selected->rel_ref(sig);
            _zb_selected = nullptr;
            result = 0;
        }
    }
    if (_zb_selected == nullptr && result == 0) result = -13;
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectZorbaneResources: return code = %d(%s).\n",
             result, reservation_rc_name(result));
    return result;
}

// Builds the reservation from the request and the earlier steps' choices; it makes no checks and
// always gives 0, so it must run only after the others succeeded.
int MakeReservationRequest::makeReservation() {
    cmReservation *r = new cmReservation;
    r->get_ref("MakeReservationRequest");  // made holds it until the request ends
    int mode = _v.mode;
    // A reservation needs a binding: with neither bit given it becomes firm, while a request for
    // soft is left as it is.
    if ((mode & (Reservation::BIND_FIRM | Reservation::BIND_SOFT)) == 0)
        mode |= Reservation::BIND_FIRM;
    r->id = _id;
    r->schedd_host = _v.schedd_host;
    r->number = _v.number;
    r->submit_host = _v.submit_host;
    r->owner = _v.owner;
    r->group = _v.group;
    r->start_time = _v.start_time;
    r->setup_lead = cmReservation::currentSettings().setup_time;
    r->duration = _v.duration;
    r->mode = mode;
    for (const string &u : _v.users) r->users.insert(u);
    for (const string &g : _v.groups) r->groups.insert(g);
    r->state = Reservation::WAITING;
    // Set before applyRecurrence, which turns a series into RECURRING; in the other order the
    // series would end up as one-time.
    r->reservation_type = Reservation::ONE_TIME;
    if (_v.recurring != 0) applyRecurrence(r);
    r->creation_time = now;
    r->reservationLastModifiedBy(_v.owner);
    SimpleVector<cmMachine *> list(0, 5);
    for (cmMachine *m : _selected) list.insert(m);
    r->addMachines(&list);
    if (_zb_selected != nullptr) {
        // A partition that has no id yet takes the reservation's; one that already has an id keeps
        // it.
        if (_zb_selected->id.length() == 0) _zb_selected->id = _id;
        r->setReservationZbPartition(_zb_selected);
    }
    r->initializeCM(_user, _group);
    made = r;
    // Queued only now that the times, machines, partition and owner records are filled in, since
    // from here on others can find the reservation through the queues.
    enqueue_reservation(r, false);
    // Asks for a scheduling cycle, as the new reservation changes which machines are free; the
    // destructor taps the negotiator thread afterwards.
    _n->cycle_wanted = 1;
    string text;
    r->to_string(text);
    dprintfx(D_RESERVATION, "%s\n", text.data());
    sendReservationData(r);
    return result = 0;
}
