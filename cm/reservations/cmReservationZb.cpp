/*
 * Finds Zorbane partitions for reservations and checks the ones they hold. A selection collects
 * the partitions other reservations hold in the time window, withholds them from the machine's
 * virtual resources, lets the placement look for room for a step, and then restores both machine
 * and step. A request given as a number of c-nodes goes the same way with a temporary step. For a
 * series, occurrences whose window is taken get a partition of their own. Partitions are passed
 * around with counted references, and where both are needed the machine's lock is taken before the
 * partition manager's.
 */
#include "cm/reservations/cmReservationZb.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmReservation.h"
#include "cm/state/ClassRec.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "cm/zorbane/cmZbSwitch.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/ZbManager.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

const char *const SELECT = "RES: selectZorbaneResourcesForReservation: ";
const char *const MACHINE_LOCK = "zb_machine.lock";
const char *const PART_LOCK = "zb_part_manager.lock";

template <class V>
V *lookup(Hashtable<string, V *> &table, const string &id) {
    // Null stands for an unknown id, so callers can test one pointer instead of an iterator.
    auto f = table.find(id);
    return f == table.end() ? nullptr : f->value;
}

// The partitions of the other Zorbane reservations whose reserved time
// (setup to end) meets begin to end, each with one reference. A series
// counts with its current occurrence.
std::vector<ZbPartition *> other_reserved_partitions(ReservationContext *n, int64_t begin,
                                                     int64_t end, cmReservation *existing) {
    static const char *sig = "selectZorbaneResourcesForReservation";
    std::vector<ZbPartition *> out;
    if (n == nullptr) return out;
    // The hold lasts until the list is complete, so a reservation cannot leave the path between
    // being found here and its partition getting a reference. That reference keeps the partition
    // alive after the hold ends.
    MZ_READ_HOLD(hold, n->global_reservation_path.lock, "global_reservation_path.lock");
    BT_Path::List list(0, 5);
    for (void *e = n->global_reservation_path.path.locate_first(list); e != nullptr;
         e = n->global_reservation_path.path.locate_next(list)) {
        cmReservation *c = dynamic_cast<cmReservation *>(static_cast<Reservation *>(e));
        if (c == nullptr) continue;
        // The reservation being changed must not block itself. The id is compared as well as the
        // pointer, because the caller may hold a different object with the same id. The test comes
        // before a series is replaced by its occurrence, while the ids can still match.
        if (existing != nullptr && (c == existing || c->id == existing->id)) continue;
        if (c->recurs() && !c->is_occurrence) {
            c = c->currentOccurrence();
            if (c == nullptr) continue;
        }
        if (c->zb_partition == nullptr || c->state == Reservation::CANCEL ||
            c->state == Reservation::COMPLETE)
            continue;
        // Windows that merely touch do not meet. For a window from 100 to 200, a reservation
        // ending at 100 or with its setup at 200 is passed over, while one from 150 to 250 counts.
        if (c->setupTime() >= end || c->endTime() <= begin) continue;
        // A partition shared by several reservations is listed once; otherwise its resources would
        // be withheld more than once and it would carry extra references.
        if (std::find(out.begin(), out.end(), c->zb_partition) != out.end()) continue;
        c->zb_partition->get_ref(sig);
        out.push_back(c->zb_partition);
        dprintfx(D_RESERVATION, "%sreservation %s holds its partition in the window.\n", SELECT,
                 c->id.data());
    }
    return out;
}

void log_partition(cmZbPartition *p) {
    dprintfx(D_ALWAYS, "%ssize = %d  shape = %dx%dx%d\n", SELECT, p->size, p->shape.x, p->shape.y,
             p->shape.z);
    dprintfx(D_ALWAYS, "%s%d ZB c-nodes have been selected - partition ID:%s.\n", SELECT, p->size,
             p->id.data());
    // Logs the number of names first and then one name per line, so an empty list still shows as
    // 0.
    auto names = [](const char *what, const Vector<string> &v) {
        dprintfx(D_ALWAYS, "RES: %s = %d\n", what, v.size());
        for (int i = 0; i < v.size(); i++) dprintfx(D_ALWAYS, "RES: %s\n", v[i].data());
    };
    names("BPCount", p->base_partitions);
    names("wireCount", p->wires);
    names("nodeCardCount", p->node_cards);
    names("ionodeCount", p->ionode_names);
    dprintfx(D_ALWAYS, "RES: switchCount = %d\n", p->switches.count());
}

// The catalog text of set and number with the one argument "Mirozen".
string catalog_line(int set, int number, const char *def) {
    string fmt = Catalog::message(set, number, def);
    char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(buf, sizeof buf, fmt.data(), "Mirozen");
#pragma GCC diagnostic pop
    return string(buf);
}

}  // namespace

// Tells whether p overlaps none of the partitions other reservations hold in the window. Without a
// partition the answer is false, which makes selectZorbaneAlternates look for one.
bool zb_partition_free_in_window(ReservationContext *n, ZbPartition *p, int64_t begin, int64_t end,
                                 cmReservation *existing) {
    static const char *sig = "zb_partition_free_in_window";
    if (p == nullptr) return false;
    bool free = true;
    // The loop goes on after the first overlap, since each listed partition comes with a reference
    // that a holder has to take over. Just the overlap test is skipped from then on.
    for (ZbPartition *o : other_reserved_partitions(n, begin, end, existing)) {
        RefHolder<ZbPartition> listed = RefHolder<ZbPartition>::adopt(o, sig);
        if (free && p->overlapWith(o)) free = false;
    }
    return free;
}

// The entries own a reference to their partitions, so it is given back before the list is emptied.
void ZbAlternates::clear() {
    for (auto &e : entries)
        if (e.second != nullptr) e.second->rel_ref("ZbAlternates");
    entries.clear();
}

// Returns 0 when all starts are provided for and -13 when one is not. An occurrence that can use
// the kept partition gets no entry, so a start missing from alternates means the series' own
// partition. The result is all or nothing: on -13 the entries found so far are released too.
int selectZorbaneAlternates(ReservationContext *n, cmZbPartition *kept,
                            const std::vector<int64_t> &starts, int setup, int duration,
                            cmStep *step, int cnodes, const string &id, int who_can_reserve,
                            const RecurringSchedule *schedule, ZbAlternates &alternates,
                            cmReservation *existing) {
    const char *request = existing != nullptr ? "ChangeReservationCmd" : "MakeReservationCmd";
    alternates.clear();
    for (int64_t t : starts) {
        // The window includes the setup time before the start. A start of 10000 with setup 600 and
        // duration 3600 gives 9400 to 13600.
        const int64_t begin = t - setup, end = t + int64_t(duration);
        if (zb_partition_free_in_window(n, kept, begin, end, existing)) continue;
        dprintfx(D_RESERVATION,
                 "RES: %s: the series' partition is not free for the occurrence starting at "
                 "%lld: looking for another one.\n",
                 request, static_cast<long long>(t));
        // With a step the partition has to suit that step; without one the number of c-nodes
        // decides.
        cmZbPartition *p = step != nullptr ? selectZorbaneResourcesForReservation(
                                                 step, static_cast<int>(begin),
                                                 static_cast<int>(end), existing, who_can_reserve)
                                           : selectZorbaneResourcesForReservation(
                                                 cnodes, static_cast<int>(begin),
                                                 static_cast<int>(end), existing, who_can_reserve);
        if (p == nullptr) {
            dprintfx(D_ALWAYS,
                     "RES: %s: selectAltResourceForRecurringReservation: No enough resource for "
                     "%d occurrence.\n",
                     request, schedule != nullptr ? schedule->indexAtTime(t) : -1);
            alternates.clear();
            return -13;
        }
        // An id set by the selection is kept; the given one fills in just for an empty id.
        if (p->id.length() == 0) p->id = id;
        alternates.entries.emplace_back(t, p);  // the selection's reference
    }
    dprintfx(D_RESERVATION, "RES: %s: selectAltResourceForRecurringReservation: %d alternates.\n",
             request, static_cast<int>(alternates.entries.size()));
    return 0;
}

// The partition comes back with a reference the caller must give back. With no step, reservation
// or partition the result is null, set_aside is false and reservation_id keeps its earlier value.
ZbPartition *bound_zorbane_partition(cmStep *step, string &reservation_id, bool &set_aside) {
    static const char *sig = "cmZbPlacement::bound_partition";
    set_aside = false;
    if (step == nullptr) return nullptr;
    RefHolder<cmReservation> r = RefHolder<cmReservation>::adopt(
        step->getCurrentReservation(), "cmReservation* cmStep::getCurrentReservation()");
    if (!r) return nullptr;
    ZbPartition *p = r->zb_partition;
    if (p != nullptr) {
        // The holder of the reservation ends with this function, so the partition needs a
        // reference of its own.
        p->get_ref(sig);
        reservation_id = r->id;
        // The partition counts as set aside from setup on; in an earlier state the reservation is
        // bound to it but this flag stays false.
        set_aside = r->state == Reservation::SETUP || r->state == Reservation::ACTIVE;
    }
    return p;
}

bool zorbane_reservations_possible(ReservationContext *n) {
    // The context is tested before its members are read, so a null n gives false.
    return ZbManager::zbSupported() && ZbManager::zbActive() && n != nullptr &&
           n->zb_machine != nullptr && n->zb_partition_manager != nullptr;
}

// Builds a job and a step that exist just for one selection. Both carry a reference under sig, and
// the step owns a class record outside the class table, so the result must go to
// destroyZorbaneReservationStep and not simply be released.
cmStep *allocateZorbaneReservationStep(const string &name, int duration) {
    static const char *sig = "allocateZorbaneReservationStep";
    cmJob *job = new cmJob;
    job->get_ref(sig);
    job->schedd_host = name;
    job->name = name;
    job->number = 0;
    cmStep *step = new cmStep;
    step->get_ref(sig);
    // This link is how destroyZorbaneReservationStep later finds the job, as only the step is
    // returned.
    job->addStep(step);
    step->name = name;
    // These two marks let the step pass the Zorbane check at the beginning of the selection.
    step->job_type = 4;
    step->JobIsZorbane = 1;
    step->requested_reservation_id = name;
    step->editStepVars().wall_clock_limit._hard = duration;
    step->editStepVars().wall_clock_limit._soft = duration;
    // A class of its own that may use every base partition: the class of
    // the steps that will run in the reservation is not known here.
    ClassRec *c = new ClassRec(name.data());
    c->leave_table();
    c->setZbBasePartitions(nullptr);
    step->_class_rec = c;
    return step;
}

void destroyZorbaneReservationStep(cmStep *step) {
    // The same text as in allocateZorbaneReservationStep, because the references being given back
    // were taken under it.
    static const char *sig = "allocateZorbaneReservationStep";
    if (step == nullptr) return;
    ClassRec *c = step->_class_rec;
    // The step lets go of the class record before it is deleted, so that it never points to freed
    // memory.
    step->_class_rec = nullptr;
    delete c;
    // The job first: it lets go of its steps, then the step goes.
    if (Job *job = step->job()) job->rel_ref(sig);
    step->rel_ref(sig);
}

// Returns a partition with one reference for the caller, or null for bad input, an inactive system
// or no room. The step is changed during the search and has its limits and reservation id back
// afterwards, so a real step can be passed as well as a temporary one.
cmZbPartition *selectZorbaneResourcesForReservation(cmStep *step, int begin, int end,
                                                    cmReservation *existing, int who_can_reserve) {
    static const char *sig = "selectZorbaneResourcesForReservation";
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%sInvalid input: cm_step == NULL\n", SELECT);
        return nullptr;
    }
    const string sid = step->id();
    // Either mark is enough; a step is turned away when both are missing.
    if (step->job_type != 4 && step->JobIsZorbane == 0) {
        dprintfx(D_ALWAYS, "%sInvalid input: %s is not a zorbane step.\n", SELECT, sid.data());
        return nullptr;
    }
    dprintfx(D_ALWAYS, "%sLook for resources to run %s\n", SELECT, sid.data());
    dprintfx(D_ALWAYS, "%swho_can_reserve = %d, begin_time = %d, end_time = %d\n", SELECT,
             who_can_reserve, begin, end);
    if (existing != nullptr)
        dprintfx(D_ALWAYS, "%sexisting_res->reservation_id = %s\n", SELECT, existing->id.data());
    ReservationContext *n = ReservationContext::the();
    if (!zorbane_reservations_possible(n)) {
        dprintfx(D_ALWAYS, "%sthe Zorbane system is not active.\n", SELECT);
        return nullptr;
    }
    cmZbMachine *machine = n->zb_machine;
    cmZbPartitionManager *partitions = n->zb_partition_manager;

    // The re-check of an existing reservation: its partition entered under
    // the reservation's id, so that the step can ask for it by name.
    const bool recheck = existing != nullptr && existing->zb_partition != nullptr &&
                         step->stepVars().zb_partition.str() == existing->id;
    if (recheck) {
        // Machine before partition manager; the removal after the placement takes the two locks in
        // the same order.
        MZ_WRITE_HOLD(mhold, machine->zb_machine_lock, MACHINE_LOCK);
        MZ_WRITE_HOLD(phold, partitions->lock, PART_LOCK);
        cmZbPartition *p = partitions->getPartition(existing->id);
        if (!p->initializeFromZbPartition(existing->zb_partition)) {
            dprintfx(D_ALWAYS, "%sunable to initialize partition from existing reservation\n",
                     SELECT);
            // The entry was made just for this check, so it must not stay behind when it cannot be
            // filled.
            partitions->removePartition(existing->id);
            return nullptr;
        }
        p->id = existing->id;
        p->made_by_negotiator = false;
    }

    // Collected before the step is locked, so the reservation path's lock is not requested while
    // the step's lock is held.
    std::vector<ZbPartition *> others = other_reserved_partitions(n, begin, end, existing);
    cmZbPartition *chosen = nullptr;
    {
        MZ_WRITE_HOLD(shold, step->stepLock(), sid.data());
        dprintfx(D_NEGOTIATE, "Computing resources for reservation.\n");
        // The placement has to fit the window and not the step's own limit. A step with limit 3600
        // and a window from 9400 to 13600 is placed for 4200 and then gets its 3600 back.
        const int64_t saved_hard = step->stepVars().wall_clock_limit._hard;
        const int64_t saved_soft = step->stepVars().wall_clock_limit._soft;
        const string saved_id = step->requested_reservation_id.str();
        step->editStepVars().wall_clock_limit._hard = end - begin;
        step->editStepVars().wall_clock_limit._soft = end - begin;
        if (existing != nullptr) step->requested_reservation_id = existing->id;

        // The window is one virtual space here; the other reservations of
        // the window hold their partitions in it while the placement runs.
        VirtualRangeKeeper range;
        VirtualSpaces *vs = virtual_spaces();
        vs->current_index = 0;
        vs->last_index = 0;
        {
            // The hold covers just this loop, but the resources stay withheld until the matching
            // loop after the placement.
            MZ_WRITE_HOLD(mhold, machine->zb_machine_lock, MACHINE_LOCK);
            for (ZbPartition *o : others) machine->decreaseVirtualResourcesByReservedPartition(o);
        }
        cmZbPartition *slot = nullptr;
        // The placement delivers its partition through slot, which therefore has to outlive it and
        // starts as null.
        cmZbPlacement place(machine, partitions, slot);
        const int rc = place.schedule(step, 1);
        {
            MZ_WRITE_HOLD(mhold, machine->zb_machine_lock, MACHINE_LOCK);
            // Must run over the same list whatever the placement returned, or the partitions would
            // stay withheld for later selections.
            for (ZbPartition *o : others) machine->increaseVirtualResourcesByReservedPartition(o);
        }
        // Success needs both a return code other than -1 and a partition. A partition that comes
        // with a failure is released here, since nobody else will receive it.
        if (rc == -1 || slot == nullptr) {
            dprintfx(D_ALWAYS, "%sstep %s can not be scheduled - not enough zorbane resources.\n",
                     SELECT, sid.data());
            if (slot != nullptr) slot->rel_ref(sig);
        } else {
            chosen = slot;  // the slot's reference goes to the caller
            // For a partition below 32 c-nodes the first I/O node name is replaced by the id of
            // its first ion. Both lists are tested for content before their first element is used.
            if (chosen->id.length() > 0 && chosen->size < 32 && !chosen->ions.empty() &&
                chosen->ionode_names.size() > 0)
                chosen->ionode_names[0] = chosen->ions[0]->id;
        }
        // The temporary entry goes after success and failure alike, so the reservation's id is
        // free for the next check.
        if (recheck) {
            MZ_WRITE_HOLD(mhold, machine->zb_machine_lock, MACHINE_LOCK);
            MZ_WRITE_HOLD(phold, partitions->lock, PART_LOCK);
            partitions->removePartition(existing->id);
        }
        step->editStepVars().wall_clock_limit._hard = saved_hard;
        step->editStepVars().wall_clock_limit._soft = saved_soft;
        step->requested_reservation_id = saved_id;
    }
    // The references are given back after the restoring loop, which still uses the partitions.
    for (ZbPartition *o : others) o->rel_ref(sig);
    if (chosen != nullptr) log_partition(chosen);
    return chosen;
}

// Wraps the request in a temporary step and uses the selection above. With cnodes of 1 or more it
// asks for that size; with less it re-checks the partition the existing reservation already has.
cmZbPartition *selectZorbaneResourcesForReservation(int cnodes, int begin, int end,
                                                    cmReservation *existing, int who_can_reserve) {
    if (cnodes < 1 && existing == nullptr) {
        dprintfx(D_ALWAYS, "%sInvalid input: number_of_cnodes = %d and existing_res == NULL\n",
                 SELECT, cnodes);
        return nullptr;
    }
    // An existing reservation must have a partition here, even when a new size is requested.
    if (existing != nullptr && existing->zb_partition == nullptr) {
        dprintfx(D_ALWAYS, "%sInvalid input: existing_res->getReservationZbPartition() == NULL\n",
                 SELECT);
        return nullptr;
    }
    if (cnodes >= 1) dprintfx(D_ALWAYS, "%sLook to reserve at least %d c-nodes.\n", SELECT, cnodes);
    dprintfx(D_ALWAYS, "%swho_can_reserve = %d\n", SELECT, who_can_reserve);
    cmStep *step = allocateZorbaneReservationStep(string("fake_res_step"), end - begin);
    if (existing != nullptr) {
        dprintfx(D_ALWAYS, "%sexisting_res->reservation_id = %s\n", SELECT, existing->id.data());
        step->requested_reservation_id = existing->id;
    }
    // Naming the partition after the reservation is what makes the selection treat the request as
    // a re-check: cnodes 0 with reservation "r1" asks for partition "r1", which is entered from
    // the reservation's own data.
    if (cnodes < 1)
        step->editStepVars().zb_partition = existing->id;
    else
        step->editStepVars().zb_size = cnodes;
    cmZbPartition *p =
        selectZorbaneResourcesForReservation(step, begin, end, existing, who_can_reserve);
    // The temporary step can go at once, as the partition found has its own reference.
    destroyZorbaneReservationStep(step);
    return p;
}

// Returns a text for people to read, or an empty string when there is nothing to report. Empty
// also covers a reservation without a partition and a missing machine object, so it does not prove
// that the components were looked at.
string cmReservation::checkZbResources() {
    if (zb_partition == nullptr) return string();
    if (!ZbManager::zbSupported())
        return catalog_line(15, 155, "%1$s: 2512-305 Support for Zorbane is not enabled.\n");
    if (!ZbManager::zbActive())
        return catalog_line(15, 156, "%1$s: 2512-306 The Zorbane system is not active.\n");
    ReservationContext *n = ReservationContext::the();
    cmZbMachine *machine = n != nullptr ? n->zb_machine : nullptr;
    if (machine == nullptr) {
        dprintfx(D_ALWAYS, "ZB: %s: zb_mach or _reservation_zb_partition == NULL\n",
                 "cmReservation::checkZbResources");
        return string();
    }
    string bps, switches;
    {
        // Held over both searches, so that base partitions and switches are judged from one state
        // of the machine.
        MZ_READ_HOLD(mhold, machine->zb_machine_lock, MACHINE_LOCK);
        for (int i = 0; i < zb_partition->base_partitions.size(); i++) {
            const string &id = zb_partition->base_partitions[i];
            cmZbBP *bp = lookup(machine->bpHash, id);
            // A component the machine no longer knows is reported like one that is not up. With
            // "R00" down and "R01" unknown the line becomes "BP       : R00 R01 ".
            if (bp == nullptr || bp->state != ZB_BP_UP) bps += id + " ";
        }
        // The cursor starts as null, which makes the first call of next begin at the head of the
        // list; the count ends the loop.
        UiLink<ZbSwitch> *cur = nullptr;
        for (int i = 0, k = zb_partition->switches.count(); i < k; i++) {
            ZbSwitch *s = zb_partition->switches._list.next(cur);
            if (s == nullptr) continue;
            cmZbSwitch *found = lookup(machine->switchHash, s->id);
            if (found == nullptr || found->state != ZB_SWITCH_UP) switches += s->id + " ";
        }
    }
    string text;
    if (bps.length() > 0) text += string("BP       : ") + bps + "\n";
    if (switches.length() > 0) text += string("Switch   : ") + switches + "\n";
    // The heading is added just when a component was found, so callers can test the result for
    // being empty.
    if (text.length() == 0) return text;
    string head = Catalog::message(
        53, 13, "2544-812 The following Zorbane components are not in the UP state:\n\n");
    return head + text;
}
