/*
 * Chooses machines for a reservation by count, by host list, or by letting the Hard scheduler
 * place a step; separately, it lays the reservations of a time window into the virtual spaces.
 * Gathering rates the machines of serverpath and rebuilds RESserverpath, best first, under
 * RESserverpath_lock. The selection by count and candidatesForReservation read what the latest
 * gathering left, so one must have run before them. The host list selection gathers for itself
 * when given a lone "all" or "free", and otherwise rates the named machines directly. Selections
 * return plain pointers without a reference, while NamedMachines keeps one per entry until it is
 * destroyed.
 */
#include "cm/reservations/ReservationSelection.h"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "coremz/model/Machine.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

// Negative puts a first. The keys count strictly in turn: a machine with already_reserved 1 and
// RESprio 0 still comes before one with 0 and 50. A result of 0 has a consequence in the
// gathering, which leaves out a machine that ties with one already listed.
int RESmachine_prio_compare(const void *pa, const void *pb) {
    const cmMachine *a = static_cast<const cmMachine *>(pa),
                    *b = static_cast<const cmMachine *>(pb);
    if (a->already_reserved != b->already_reserved)
        return a->already_reserved > b->already_reserved ? -1 : 1;
    if (a->RESprio != b->RESprio) return a->RESprio > b->RESprio ? -1 : 1;
    // Here the smaller value wins, unlike the two keys above: the machine that is free of its
    // latest end sooner goes first.
    if (a->latest_end_time != b->latest_end_time)
        return a->latest_end_time < b->latest_end_time ? -1 : 1;
    return machine_prio_compare(a, b);
}

// Leaves current_index and last_index of the virtual spaces spanning the window from begin up to,
// but not including, end. Does nothing unless the context's scheduler is a Hard one.
void placeReservationsOfWindow(ReservationContext *n, long begin, long end, const string *leave_out,
                               bool counters_only) {
    Hard *hard = n != nullptr ? dynamic_cast<Hard *>(n->scheduler) : nullptr;
    if (hard == nullptr) return;
    VirtualSpaces *vs = virtual_spaces();
    // The window cannot open before the first space: with spaces starting at 100, a begin of 40
    // becomes 100. The count is tested first because an empty list has no time(0).
    if (vs->count > 0 && begin < vs->time(0)) begin = vs->time(0);
    string id = leave_out != nullptr ? *leave_out : string();
    int at;
    if (!counters_only) {
        hard->insert_reservation_virtual_space(begin, end, leave_out != nullptr ? &id : nullptr, -1,
                                               1);
        at = hard->addVirtualSpace(begin);
    } else {
        // The window's first space, whole, before the reservations' own
        // (each of which would otherwise set up every counter of every
        // machine). A space goes in behind every space of its time or
        // earlier, so only those placed before the window's start move the
        // first space on. Each reservation that holds a machine at the
        // window's start holds it in this space or in one of the window's
        // spaces after it, as when this space comes last.
        auto earlier = [vs, begin] {
            int k = 0;
            for (int i = 0; i < vs->count; i++) k += vs->time(i) < begin;
            return k;
        };
        const int before = earlier();
        at = hard->addVirtualSpace(begin);
        {
            // The object's lifetime is the switch, so the inner block confines the counters-only
            // mode to this one insertion; the window's first space was added before it and is
            // therefore set up whole.
            PreemptResourcesTracker::ReservationCountersOnly only;
            hard->insert_reservation_virtual_space(begin, end, leave_out != nullptr ? &id : nullptr,
                                                   -1, 1);
        }
        // Corrects the index for spaces that went in ahead of it. With spaces at 100 and 200 and
        // begin 200, before is 1 and the new space gets index 2; if the insertion adds one at 150,
        // earlier() gives 2 and the index becomes 3.
        if (at >= 0) at += earlier() - before;
    }
    if (at < 0) at = 0;
    int last = vs->count - 1;
    // Finds the last space that starts before end, relying on the spaces being in time order. With
    // times 100, 200 and 300 and an end of 300 the loop stops at i = 2 and last is 1; if no space
    // reaches end, the final one stays.
    for (int i = 0; i < vs->count; i++)
        if (vs->time(i) >= end) {
            last = i == 0 ? 0 : i - 1;
            break;
        }
    vs->current_index = at;
    // Keeps the range from running backwards: when no later space lies in the window, it is just
    // the space at the current index.
    vs->last_index = last < at ? at : last;
}

// Resolves the list all or nothing: all_known is set only after the last name has been found. An
// absent or empty list, or a lone "all" or "free", names no particular machines and returns early;
// among several names those words are looked up like any host.
NamedMachines::NamedMachines(const std::vector<string> *hosts) {
    if (hosts == nullptr || hosts->empty()) return;
    if (hosts->size() == 1 &&
        (strcasecmp((*hosts)[0].data(), "all") == 0 || strcasecmp((*hosts)[0].data(), "free") == 0))
        return;
    for (const string &name : *hosts) {
        RefHolder<Machine> found =
            RefHolder<Machine>::adopt(Machine::find_machine(name.data()), "NamedMachines");
        cmMachine *m = dynamic_cast<cmMachine *>(found.get());
        if (m == nullptr) {
            // One unknown name gives up the whole list. The references collected so far are
            // released here and the list is cleared, so that the destructor does not release them
            // a second time.
            for (cmMachine *k : machines) k->rel_ref("NamedMachines");
            machines.clear();
            return;
        }
        // The reference passes from the holder to the list; without the detach it would be
        // released at the end of this pass and again by the destructor. A name listed twice gets
        // two entries and two references.
        found.detach();
        machines.push_back(m);  // given back by the destructor
    }
    all_known = true;
}

NamedMachines::~NamedMachines() {
    for (cmMachine *m : machines) m->rel_ref("NamedMachines");
}

// Returns the number of machines listed, which can be lower than the number rated high enough,
// since ties are listed once. The result itself stays in RESserverpath until the next gathering
// replaces it.
int gatherMachinesAvailableForReservation(ReservationContext *n, int begin, int end,
                                          cmReservation *existing, int who_can_reserve) {
    dprintfx(D_RESERVATION,
             "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, "
             "end_time = %d\n",
             who_can_reserve, begin, end);
    std::vector<cmMachine *> rated;
    BTreeManager<cmMachine, cmMachine>::PathList list(0, 5);
    for (void *e = n->serverpath.path.locate_first(list); e != nullptr;
         e = n->serverpath.path.locate_next(list)) {
        cmMachine *m = static_cast<cmMachine *>(e);
        if (m->availableForReservation(begin, end, existing, who_can_reserve) >= who_can_reserve)
            rated.push_back(m);
    }
    // Rating is finished before the lock is taken, so readers of RESserverpath wait only for the
    // rebuild, and they never see a half-filled list.
    std::lock_guard<std::mutex> l(n->RESserverpath_lock);
    n->RESserverpath.clear();
    for (cmMachine *m : rated) {
        auto at = std::lower_bound(
            n->RESserverpath.begin(), n->RESserverpath.end(), m,
            [](cmMachine *x, cmMachine *y) { return RESmachine_prio_compare(x, y) < 0; });
        // lower_bound gives the first entry that does not sort before m, so a tie can only sit
        // right there. Then rc is 0 and m is not inserted, although the line below is logged for
        // it too.
        int rc = (at != n->RESserverpath.end() && RESmachine_prio_compare(*at, m) == 0) ? 0 : 1;
        if (rc == 1) n->RESserverpath.insert(at, m);
        dprintfx(D_RESERVATION,
                 "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been "
                 "enqueued to RESserverpath(count=%d). rc = %d.\n",
                 m->name().data(), m->machine_index, static_cast<int>(n->RESserverpath.size()), rc);
    }
    for (cmMachine *m : n->RESserverpath)
        dprintfx(D_RESERVATION,
                 "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, "
                 "latest_end_time=%d, machprio=%d\n",
                 m->name().data(), m->machine_index, m->already_reserved, m->RESprio,
                 static_cast<int>(m->latest_end_time), static_cast<int>(m->machprio));
    int count = static_cast<int>(n->RESserverpath.size());
    dprintfx(D_RESERVATION,
             "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n", count);
    return count;
}

// Hands out a copy made under the lock, so the caller can walk it while another gathering rebuilds
// the list.
std::vector<cmMachine *> candidatesForReservation(ReservationContext *n) {
    std::lock_guard<std::mutex> l(n->RESserverpath_lock);
    return n->RESserverpath;
}

// Takes the first count machines in priority order, or none at all: with 3 gathered, a count of 2
// gives the best two and a count of 4 gives an empty result, as does a count of 0 or less.
std::vector<cmMachine *> selectMachinesForReservation(ReservationContext *n, int count) {
    std::vector<cmMachine *> out;
    std::lock_guard<std::mutex> l(n->RESserverpath_lock);
    int have = static_cast<int>(n->RESserverpath.size());
    if (count <= 0 || have < count) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: %d machines are available for reservation "
                 "but %d have been requested.\n",
                 have, count);
        return out;
    }
    for (int i = 0; i < count; i++) {
        cmMachine *m = n->RESserverpath[static_cast<size_t>(i)];
        out.push_back(m);
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: %s has been selected as one of the %d "
                 "machines to reserve.\n",
                 m->name().data(), count);
    }
    return out;
}

// Fills rc with -11 for an unknown host, -12 for one that is not permitted and -13 for one
// otherwise unavailable; a later reason overwrites an earlier one. An empty host list gives no
// machines while rc stays 0, so the returned list has to be looked at as well.
std::vector<cmMachine *> selectMachinesForReservation(ReservationContext *n,
                                                      const std::vector<string> &hosts, int &rc,
                                                      int begin, int end, cmReservation *existing,
                                                      int who_can_reserve, int tolerance) {
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, "
             "end_time = %d\n",
             who_can_reserve, begin, end);
    if (existing != nullptr)
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
                 existing->id.data());
    rc = 0;
    std::vector<cmMachine *> out;
    if (hosts.size() == 1 &&
        (strcasecmp(hosts[0].data(), "all") == 0 || strcasecmp(hosts[0].data(), "free") == 0)) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: All free machines are requested: %d machines "
                 "are on the serverpath.\n",
                 n->serverpath.count());
        int found = gatherMachinesAvailableForReservation(n, begin, end, existing, who_can_reserve);
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: %d machines are currently available.\n",
                 found);
        // Taken only after the gathering has returned, because that call locks the same
        // std::mutex, which is not recursive.
        std::lock_guard<std::mutex> l(n->RESserverpath_lock);
        out = n->RESserverpath;
        return out;
    }
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: %d machine name(s) are in the specified "
             "hostlist.\n",
             static_cast<int>(hosts.size()));
    int taken = 0;  // names selected (a name listed twice counts twice)
    for (const string &name : hosts) {
        RefHolder<Machine> found = RefHolder<Machine>::adopt(Machine::find_machine(name.data()),
                                                             "selectMachinesForReservation");
        cmMachine *m = dynamic_cast<cmMachine *>(found.get());
        if (m == nullptr) {
            found.release();
            rc = -11;
            dprintfx(D_ALWAYS,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not found "
                     "in the Mirozen cluster.\n",
                     name.data());
            // With a tolerance the scan goes on past an unknown name, which is counted below
            // because it never raised taken.
            if (tolerance == 0) break;
            continue;
        }
        int rating = m->availableForReservation(begin, end, existing, who_can_reserve);
        // A known machine rated too low ends the scan whatever the tolerance, and the names behind
        // it count as unavailable too. Of 5 hosts with a tolerance of 2, a refusal at the third
        // leaves taken at 2 and 3 unavailable, so the request fails.
        if (rating < who_can_reserve) {
            rc = rating == cmMachine::RES_NOT_PERMITTED ? -12 : -13;
            dprintfx(D_ALWAYS,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not "
                     "available for reservation.\n",
                     name.data());
            found.release();
            break;
        }
        taken++;
        // A repeated host is reserved once but satisfies both of its names: for the same host
        // given twice, taken is 2, unavailable is 0 and one machine is returned.
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected.\n",
                 name.data());
        found.release();
    }
    int unavailable = static_cast<int>(hosts.size()) - taken;
    if (unavailable <= tolerance && !out.empty()) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: Enough machines are available: %d "
                 "machine(s) from the specified hostlist have been selected. %d not available (%d "
                 "allowed).\n",
                 static_cast<int>(out.size()), unavailable, tolerance);
        // Clears the -11 that a tolerated unknown name may have left behind.
        rc = 0;
        return out;
    }
    dprintfx(D_ALWAYS,
             "RES: selectMachinesForReservation: Not enough machines are available: %d machines "
             "in the specified hostlist are not available (%d allowed).\n",
             unavailable, tolerance);
    out.clear();
    return out;
}

// Lets the Hard scheduler place the step and returns the machines it chose, each once, in
// machine_index order. The result is empty without a step or a Hard scheduler, for job_type 4, and
// when the step cannot be scheduled.
std::vector<cmMachine *> selectMachinesForReservation(ReservationContext *n, cmStep *step) {
    std::vector<cmMachine *> out;
    Hard *hard = n != nullptr ? dynamic_cast<Hard *>(n->scheduler) : nullptr;
    if (step == nullptr || hard == nullptr || step->job_type == 4) return out;
    const string id = step->id();
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: call create_vector_map for step %s\n", id.data());
    hard->create_vector_map(step);
    Accumulator *acc = hard->schedule_step(step, 1);
    if (acc == nullptr) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: step %s can not be scheduled.\n", id.data());
        return out;
    }
    for (Accumulator *a = acc; a != nullptr; a = a->next_accumulator)
        for (int i = 0; i < a->max_nodes; i++) {
            // A null cursor makes next begin at the head of this node's run list; each call then
            // moves it on.
            UiLink<Machine_Allocation> *cur = nullptr;
            for (Machine_Allocation *m = a->runlist[i].next(cur); m != nullptr;
                 m = a->runlist[i].next(cur)) {
                if (m->machine == nullptr) continue;
                dprintfx(D_RESERVATION,
                         "RES: selectMachinesForReservation: %s has been selected for Node %d.\n",
                         m->machine->name().data(), i);
                out.push_back(m->machine);
            }
        }
    // A machine can turn up under several nodes. Sorting brings its equal pointers together, which
    // unique needs, as it drops only adjacent repeats.
    std::sort(out.begin(), out.end(), [](const cmMachine *a, const cmMachine *b) {
        return a->machine_index < b->machine_index;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: %d nodes have been selected to run step %s.\n",
             static_cast<int>(out.size()), id.data());
    // The accumulator is given up only now, after the machine pointers have been copied out of its
    // run lists.
    delete acc;
    return out;
}
