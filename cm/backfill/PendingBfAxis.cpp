// The reservations on the backfill time axis: a WAITING reservation, and
// each future occurrence of a series, is an allocation with a virtual space
// from its setup time to its end; a reservation in SETUP or ACTIVE holds its
// machines for real (their reserved status). Around the placement of a step
// that may use a reservation, the reservation's own allocations are lifted
// and its machines lent to the step, then everything is put back. The
// reservation pass itself is with the reservations' queues
// (cm/reservations/ReservationQueues.cpp).
#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/zorbane/cmZbMachine.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

SimpleVector<ResourceAllocation *> *allocation_list() {
    return BackfillContext::the() != nullptr ? &BackfillContext::the()->resource_list : nullptr;
}

// The last position before t: the one before the first whose time is not
// before t (0 for the first), or the last position.
int last_position_before(long t) {
    VirtualSpaces *vs = virtual_spaces();
    for (int p = 0; p < vs->count; p++)
        if (vs->time(p) >= t) return p == 0 ? 0 : p - 1;
    return vs->count - 1;
}

long window_end(const cmReservation *r) { return saturated_end(r->start_time, r->duration); }

// Sets the reserved-status amount over the current range (and for now).
void set_reserved_amount(cmMachine *m, int status) {
    VirtualSpaces *vs = virtual_spaces();
    m->reservation_use.setReal(status, -1);
    for (int p = vs->current_index; p <= vs->last_index && p < vs->count; p++) {
        int delta = status - m->reservation_use.getVirtual(p);
        if (delta != 0) m->reservation_use.increaseVirtual(delta, p, p);
    }
}

std::vector<cmMachine *> machines_of(cmReservation *r) {
    std::vector<cmMachine *> out;
    BTreeManager<cmMachine, cmMachine>::PathList list(0, 5);
    r->machines.lock.pr();
    for (void *e = r->machines.path.locate_first(list); e != nullptr;
         e = r->machines.path.locate_next(list))
        out.push_back(static_cast<cmMachine *>(e));
    r->machines.lock.v();
    return out;
}

// What is on the time axis already, by reservation id and start: one
// entry per reservation allocation of the list, sorted by the id's hash and
// the start. The pass asks this at every placement of a step, mostly of a
// list that has not changed since it last asked, so the index is kept (one
// per thread) with what it was built from: each position's allocation and
// its dynamic type, and for a reservation allocation its reservation, start
// and id. When all of these are as they were the index stands; else it is
// built again.
class PlacedIndex {
  public:
    // Whether r's allocation starting at start is in the list. The list
    // must not change between the first question of a caller and its last.
    bool holds(const cmReservation *r, long start) {
        const std::string_view id(r->id.data(), static_cast<size_t>(r->id.length()));
        const Entry key{std::hash<std::string_view>()(id), start, id};
        auto range = std::equal_range(entries.begin(), entries.end(), key, before);
        for (auto it = range.first; it != range.second; ++it)
            if (it->id == id) return true;
        return false;
    }

    // Makes the index stand for the list as it is now.
    void refresh() {
        SimpleVector<ResourceAllocation *> *l = allocation_list();
        if (!current(l)) build(l);
    }

  private:
    struct Entry {
        size_t hash;
        long start;
        std::string_view id;  // into the check of its allocation
    };
    struct Check {
        size_t position;
        const cmReservation *reservation;
        long start;
        std::string id;
    };
    static bool before(const Entry &a, const Entry &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.start < b.start;
    }
    static const std::type_info *type_of(ResourceAllocation *a) {
        return a != nullptr ? &typeid(*a) : nullptr;
    }
    static bool same_id(const cmReservation *r, const std::string &id) {
        return r != nullptr && static_cast<size_t>(r->id.length()) == id.size() &&
               id.compare(0, id.size(), r->id.data(), id.size()) == 0;
    }

    bool current(SimpleVector<ResourceAllocation *> *l) const {
        if (!built) return false;
        const size_t n = l != nullptr ? static_cast<size_t>(l->size()) : 0;
        if (n != list.size()) return false;
        for (size_t i = 0; i < n; i++) {
            ResourceAllocation *a = (*l)[static_cast<int>(i)];
            if (a != list[i] || type_of(a) != types[i]) return false;
        }
        for (const Check &c : checks) {
            auto *a = static_cast<ReservationAllocation *>(list[c.position]);
            if (a->reservation != c.reservation) return false;
            if (c.reservation == nullptr) continue;
            if (a->getStartTime() != c.start || !same_id(c.reservation, c.id)) return false;
        }
        return true;
    }

    void build(SimpleVector<ResourceAllocation *> *l) {
        built = true;
        list.clear();
        types.clear();
        checks.clear();
        entries.clear();
        const size_t n = l != nullptr ? static_cast<size_t>(l->size()) : 0;
        for (size_t i = 0; i < n; i++) {
            ResourceAllocation *e = (*l)[static_cast<int>(i)];
            list.push_back(e);
            types.push_back(type_of(e));
            ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(e);
            if (a == nullptr) continue;
            Check c{i, a->reservation, 0, std::string()};
            if (a->reservation != nullptr) {
                c.start = a->getStartTime();
                c.id.assign(a->reservation->id.data(),
                            static_cast<size_t>(a->reservation->id.length()));
            }
            checks.push_back(std::move(c));
        }
        // The checks stand still from here on: the entries point into them.
        for (const Check &c : checks)
            if (c.reservation != nullptr)
                entries.push_back(Entry{std::hash<std::string_view>()(c.id), c.start, c.id});
        std::sort(entries.begin(), entries.end(), before);
    }

    bool built = false;
    std::vector<ResourceAllocation *> list;
    std::vector<const std::type_info *> types;
    std::vector<Check> checks;
    std::vector<Entry> entries;
};

ReservationAllocation *new_allocation(cmReservation *r, long start) {
    ReservationAllocation *a = new ReservationAllocation(r, start);
    a->zb_partition = r->zb_partition;
    if (r->zb_partition == nullptr)
        for (cmMachine *m : machines_of(r)) a->addMachine(m);
    return a;
}

void remove_container(ReservationAllocation *a, const char *who) {
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr || n->availability_space == nullptr) return;
    int i = n->availability_space->findCMReservationContainer(a);
    if (i < 0) {
        dprintfx(D_ALWAYS, "ERROR: %s() did not find %s in CAS.\n", who, a->reservation->id.data());
        return;
    }
    n->availability_space->removeResourceContainer(i);
    dprintfx(D_NEGOTIATE, "BF PR: %s (s) removed from CAS\n", a->reservation->id.data());
}

}  // namespace

void Hard::addReservationVirtualSpace(std::vector<ReservationAllocation *> &list, bool delayed) {
    static const char *sig = "void Hard::addReservationVirtualSpace(...)";
    if (list.empty()) return;
    SimpleVector<ResourceAllocation *> *l = allocation_list();
    if (l == nullptr) {
        for (ReservationAllocation *a : list) delete a;
        return;
    }
    VirtualRangeKeeper keep;
    for (ReservationAllocation *a : list) {
        const long from = a->start_time - static_cast<long>(a->reservation->setup_lead);
        const long v0 = virtual_spaces()->time(0);
        if (delayed && from < v0) {
            a->virtual_space_index = addVirtualSpace(v0);
            dprintfx(D_RESERVATION,
                     "%s: Add new VirtualSpace vs(%d) with fake start time, orig start time:%d, "
                     "insert start time:%d, reservation id:%s\n",
                     sig, a->virtual_space_index, static_cast<int>(from), static_cast<int>(v0),
                     a->reservation->id.data());
        } else {
            a->virtual_space_index = addVirtualSpace(from < v0 ? v0 : from);
        }
        dprintfx(D_RESERVATION, "%s: Add new VS vs(%d) for reservation %s start time:%d\n", sig,
                 a->virtual_space_index, a->reservation->id.data(), static_cast<int>(from));
        ResourceUpdatingContainer *c = a->createResourceUpdatingContainer();
        c->decreaseVirtualResources();
        l->insert(a);
        if (BackfillContext::the()->availability_space != nullptr)
            BackfillContext::the()->availability_space->addResourceContainer(c);
        else
            delete c;
    }
}

void Hard::removeReservationAllocation(ReservationAllocation *a) {
    windows_left_axis();
    SimpleVector<ResourceAllocation *> *l = allocation_list();
    if (a == nullptr || l == nullptr) return;
    VirtualSpaces *vs = virtual_spaces();
    vs->current_index = a->virtual_space_index;
    vs->last_index = last_position_before(a->expectedEndTime());
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(a);
    for (int i = 0; i < l->size(); i++) {
        if ((*l)[i] != a) continue;
        l->remove(i);
        break;
    }
    remove_container(a, "removeReservationAllocation");
    removeVirtualSpace(a->virtual_space_index);
}

void Hard::removeReservationAllocationfromResourcesAllocationList(cmReservation *r) {
    SimpleVector<ResourceAllocation *> *l = allocation_list();
    if (r == nullptr || l == nullptr) return;
    std::vector<int> pending;
    for (int i = 0; i < r->history_pending_occurrences.size(); i++)
        pending.push_back(r->history_pending_occurrences[i]);
    VirtualRangeKeeper keep;
    for (int i = l->size(); i-- > 0;) {
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>((*l)[i]);
        if (a == nullptr || a->reservation == nullptr || a->reservation->id != r->id) continue;
        bool drop = !r->recurs() || pending.empty();
        if (!drop && r->schedule) {
            int n = r->schedule->indexAtTime(a->start_time);
            for (int p : pending) drop = drop || p == n;
        }
        if (!drop) continue;
        removeReservationAllocation(a);
        delete a;
        dprintfx(D_RESERVATION,
                 "Hard::cancel_reservation: Reservation %s has been canceled from VS and Resource "
                 "list.\n",
                 r->id.data());
    }
}

thread_local const std::vector<cmMachine *> *Hard::OnlyReservationsHolding::holding = nullptr;

bool Hard::OnlyReservationsHolding::admits(cmReservation *r) {
    if (holding == nullptr || r->zb_partition != nullptr) return true;
    for (cmMachine *m : machines_of(r))
        if (std::find(holding->begin(), holding->end(), m) != holding->end()) return true;
    return false;
}

void Hard::insert_reservation_virtual_space(long begin, long end, string *leave_out, int occurrence,
                                            int selection) {
    place_reservations_of(begin, end, leave_out, occurrence, selection, false);
}

namespace {

// Whether the last walk of the reservations asked what is on the time axis
// (then its answer hangs on the axis too, and is not kept).
thread_local bool axis_asked = false;

// What reservations_to_place answered, per window, on this thread. It
// reads the reservations (their state, windows, occurrences, machines)
// and, for a reservation it would place, the axis; an answer that did not
// ask the axis stands while the reservations' change count, the cycle and
// the number of reservations in the index are the ones it was given at (a
// walk limited to the reservations holding given machines is not kept).
struct ToPlaceMemo {
    const BackfillContext *context = nullptr;
    uint64_t changes = 0;
    int cycle = 0;
    int count = 0;  // reservations in the index
    struct WindowHash {
        size_t operator()(const std::pair<long, long> &w) const {
            return std::hash<long>()(w.first) * 31 + std::hash<long>()(w.second);
        }
    };
    std::unordered_map<std::pair<long, long>, bool, WindowHash> answers;

    // Empties the answers unless they were given under what stands now.
    void keepTo(const BackfillContext *n, uint64_t now_changes) {
        const int held = n->global_reservation_path.count();
        if (context == n && changes == now_changes && cycle == n->dispatch_cycle_count &&
            count == held)
            return;
        answers.clear();
        context = n;
        changes = now_changes;
        cycle = n->dispatch_cycle_count;
        count = held;
    }
};

}  // namespace

bool Hard::reservations_to_place(long begin, long end, bool kept) {
    BackfillContext *n = BackfillContext::the();
    // Each walk is logged when reservations are traced: then every one is
    // made; so is one limited to the reservations holding given machines.
    if (!kept || n == nullptr || dprintf_flag_is_set(D_RESERVATION) ||
        OnlyReservationsHolding::limits())
        return place_reservations_of(begin, end, nullptr, -1, 0, true);
    thread_local ToPlaceMemo memo;
    // The count is read before the walk: a change made during it moves the
    // count past what the answer is kept at.
    const uint64_t changes = cmReservation::changeCount();
    memo.keepTo(n, changes);
    const std::pair<long, long> window(begin, end);
    auto found = memo.answers.find(window);
    if (found != memo.answers.end()) return found->second;
    axis_asked = false;
    const bool any = place_reservations_of(begin, end, nullptr, -1, 0, true);
    if (!axis_asked) memo.answers.emplace(window, any);
    return any;
}

bool Hard::place_reservations_of(long begin, long end, string *leave_out, int occurrence,
                                 int selection, bool dry) {
    static const char *sig = "void Hard::insert_reservation_virtual_space(...)";
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr) return false;
    // A plain walk (every reservation, none left out, no log of the walk)
    // within what the walks of this cycle left on the axis finds each
    // window it would place there already: it is not made. With the same
    // begin and the reservations as they were, it names no window the
    // noted walk did not: a one-time window that meets [begin, end] meets
    // [begin, w.end]; a series starts from the same occurrence, and its
    // last occurrence before end is no later than before w.end. Each of
    // those is still in the list (looked for there by reservation and
    // start), since every removal of a window moves windows_left. One
    // that goes further is made and noted, when every window it names is
    // then in the list (it placed them, or a dry walk found none to place)
    // and none left the list meanwhile.
    const bool plain = leave_out == nullptr && occurrence == -1 && selection == 0 &&
                       !OnlyReservationsHolding::limits() && !dprintf_flag_is_set(D_RESERVATION);
    const uint64_t changes = cmReservation::changeCount();
    const uint64_t left = windows_left;
    const int held = n->global_reservation_path.count();
    const WindowsOnAxis &w = windows_on_axis;
    const bool noted = plain && w.context == n && w.cycle == n->dispatch_cycle_count &&
                       w.changes == changes && w.count == held && w.left == left;
    // A dry walk (reservations_to_place) is still made: asked afresh, it
    // reads the reservations as they are now.
    if (!dry && noted && w.begin == begin && end <= w.end) return false;
    auto note = [&] {
        if (!plain || windows_left != left) return;
        const long to = noted && w.begin == begin && w.end > end ? w.end : end;
        windows_on_axis = WindowsOnAxis{n, n->dispatch_cycle_count, changes, held, left, begin, to};
    };
    dprintfx(D_RESERVATION, "%s: start_time:%d, end_time:%d\n", sig, static_cast<int>(begin),
             static_cast<int>(end));
    std::vector<ReservationAllocation *> fresh;
    bool delayed = false;
    // What is on the axis already, looked at first when first asked: the
    // list does not change before the new allocations go in below.
    thread_local PlacedIndex placed;
    bool looked = false;
    auto on_axis = [&looked](const cmReservation *r, long t) {
        if (!looked) {
            looked = true;
            axis_asked = true;
            placed.refresh();
        }
        return placed.holds(r, t);
    };
    BTreeManager<Reservation, string>::PathList list(0, 5);
    mz_read_lock(n->global_reservation_path.lock, "global_reservation_path.lock", sig);
    for (void *e = n->global_reservation_path.path.locate_first(list); e != nullptr;
         e = n->global_reservation_path.path.locate_next(list)) {
        cmReservation *r = dynamic_cast<cmReservation *>(static_cast<Reservation *>(e));
        if (r == nullptr) continue;
        const bool left_out = leave_out != nullptr && r->id == *leave_out;
        if (left_out && occurrence == -1) continue;
        if (!r->recurs()) {
            if (r->state != Reservation::WAITING) continue;
            if (!(r->setupTime() < end && begin < window_end(r))) continue;
            if (r->setupTime() < begin) {
                dprintfx(D_RESERVATION,
                         "%s: reservation:%s setp up delay start time:%d, current dispatching "
                         "time:%d\n",
                         sig, r->id.data(), static_cast<int>(r->setupTime()),
                         static_cast<int>(begin));
                delayed = true;
            }
            if (!OnlyReservationsHolding::admits(r)) continue;
            if (on_axis(r, r->start_time)) continue;
            dprintfx(D_RESERVATION,
                     "%s: insert new ReservationAllocation for one time reservation:%s, start "
                     "time:%d\n",
                     sig, r->id.data(), static_cast<int>(r->start_time));
            fresh.push_back(new_allocation(r, r->start_time));
            continue;
        }
        dprintfx(D_RESERVATION, "%s: Recurring reservation:%s\n", sig, r->id.data());
        if (r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE ||
            r->schedule == nullptr)
            continue;
        const int lead = static_cast<int>(r->setup_lead);
        int s = r->schedule->getFirstInterruptID(begin, r->schedule_value, lead);
        cmReservation *cur = r->currentOccurrence();
        const int c = cur != nullptr ? cur->occurrence_id : -1;
        if (selection == 0) {
            dprintfx(D_RESERVATION, "%s: startid:%d, current_id:%d\n", sig, s, c);
            if (c != -1 && s == c) {
                if (cur->state == Reservation::WAITING) {
                    if (cur->setupTime() <= begin && begin < window_end(cur)) delayed = true;
                } else {
                    s = c + 1;
                }
            }
        } else if (s != -1) {
            if (s == c && cur->state != Reservation::WAITING)
                s = c + 1;
            else if (cur != nullptr && c == s - 1 && cur->state == Reservation::WAITING &&
                     begin < window_end(cur))
                s = c;
        }
        int last = r->schedule->getLastInterruptID(end, r->schedule_value, lead);
        dprintfx(D_RESERVATION, "%s: recurring reservation:%s overlap startid:%d, endid:%d\n", sig,
                 r->id.data(), s, last);
        if (s == -1 || last == -1) continue;
        for (int i = s; i <= last; i++) {
            if (left_out && i >= occurrence) continue;
            if (r->isCanceledOccurrence(i)) continue;
            int64_t t = r->schedule->timeAtIndex(i);
            if (cur != nullptr && i == c) t = cur->start_time;
            dprintfx(D_RESERVATION, "%s: current Id:%d\n", sig, i);
            if (on_axis(r, t)) continue;
            dprintfx(D_RESERVATION,
                     "%s: insert new ReservationAllocation for recurring reservation:%s.%d, start "
                     "time:%d\n",
                     sig, r->id.data(), i, static_cast<int>(t));
            ReservationAllocation *a = new_allocation(r, t);
            for (size_t k = 0; k < r->alternate_times.size(); k++) {
                if (r->alternate_times[k] != t) continue;
                // A Zorbane series' alternate holds a partition of its own.
                if (r->alternate_machines.empty() && k < r->alternate_partitions.size()) {
                    a->zb_partition = r->alternate_partitions[k];
                    break;
                }
                if (k >= r->alternate_machines.size()) continue;
                // The allocation's list holds these references.
                for (cmMachine *m : a->machines) m->rel_ref("ReservationAllocation");
                a->machines.clear();
                for (const string &host : r->alternate_machines[k]) {
                    // The lookup's reference is given back; the allocation
                    // takes its own.
                    RefHolder<Machine> found =
                        RefHolder<Machine>::adopt(Machine::find_machine(host.data()), sig);
                    a->addMachine(dynamic_cast<cmMachine *>(found.get()));
                }
                break;
            }
            fresh.push_back(a);
        }
    }
    mz_unlock(n->global_reservation_path.lock, "global_reservation_path.lock", sig);
    const bool any = !fresh.empty();
    if (dry) {
        for (ReservationAllocation *a : fresh) delete a;
        if (!any) note();
        return any;
    }
    addReservationVirtualSpace(fresh, delayed);
    note();
    return any;
}

ReservationAllocation *Hard::reservation_in_change_resource_list(cmReservation *r, long start) {
    if (r == nullptr || BackfillContext::the() == nullptr) return nullptr;
    SimpleVector<ResourceAllocation *> &l = BackfillContext::the()->change_resource_list;
    for (int i = 0; i < l.size(); i++) {
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(l[i]);
        if (a != nullptr && a->reservation != nullptr && a->reservation->id == r->id &&
            a->start_time == start)
            return a;
    }
    return nullptr;
}

void Hard::removeReservationVirtualSpace(cmReservation *r, int occurrence,
                                         std::vector<ReservationAllocation *> &removed,
                                         cmReservation *&holder) {
    holder = nullptr;
    SimpleVector<ResourceAllocation *> *l = allocation_list();
    if (r == nullptr || l == nullptr) return;
    const bool series = r->recurs() && !r->is_occurrence;
    cmReservation *cur = r->currentOccurrence();
    int64_t cut = 0;
    if (r->recurs() && occurrence != -1) {
        if (cur != nullptr && cur->occurrence_id == occurrence)
            cut = cur->start_time;
        else
            cut = r->schedule ? r->schedule->timeAtIndex(occurrence) : -1;
        if (cut == -1) return;
    }
    // The object that holds real resources now, if any.
    cmReservation *real = series ? cur : r;
    if (series && cur != nullptr && occurrence > cur->occurrence_id) real = nullptr;
    if (real != nullptr && real->state != Reservation::ACTIVE && real->state != Reservation::SETUP)
        real = nullptr;
    holder = real;
    VirtualRangeKeeper keep;
    for (int i = l->size(); i-- > 0;) {
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>((*l)[i]);
        if (a == nullptr || a->reservation == nullptr || a->reservation->id != r->id) continue;
        if (a->start_time < cut) continue;
        removeReservationAllocation(a);
        removed.push_back(a);
    }
    if (holder == nullptr) return;
    VirtualSpaces *vs = virtual_spaces();
    vs->current_index = 0;
    vs->last_index = last_position_before(window_end(holder));
    PreemptResourcesTracker::increaseRealResourcesWithLockingBy(holder);
    BackfillContext *n = BackfillContext::the();
    if (n->availability_space != nullptr) {
        int i = n->availability_space->findCMReservationContainer(holder);
        if (i < 0) {
            dprintfx(D_ALWAYS, "ERROR: removeReservationVirtualSpace() did not find %s in CAS.\n",
                     holder->id.data());
        } else {
            n->availability_space->removeResourceContainer(i);
            dprintfx(D_NEGOTIATE, "BF PR: %s (s) removed from CAS.\n", holder->id.data());
        }
    }
    holder->include_first_occurrence = 0;
    if (holder != r) r->include_first_occurrence = 0;
}

void Hard::clearReservationVirtualSpace() {
    windows_left_axis();
    SimpleVector<ResourceAllocation *> *l = allocation_list();
    if (l == nullptr) return;
    VirtualRangeKeeper keep;
    // The availability space goes with them, its containers too: it is
    // set aside first, so that no allocation's container is looked for in
    // it one by one.
    ClusterAvailabilityVSpace *space = BackfillContext::the()->availability_space;
    BackfillContext::the()->availability_space = nullptr;
    for (int i = l->size(); i-- > 0;) {
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>((*l)[i]);
        if (a == nullptr || a->keep) continue;
        removeReservationAllocation(a);
        delete a;
    }
    delete space;
}

void Hard::change_reserved_machine_status(cmReservation *r, int status) {
    static const char *sig = "void Hard::change_reserved_machine_status(cmReservation*, int)";
    if (r == nullptr || (status != 0 && status != 1)) return;
    if (r->recurs() && !r->is_occurrence) return;
    VirtualRangeKeeper keep;
    VirtualSpaces *vs = virtual_spaces();
    // An occurrence's allocation is kept under its series.
    ReservationAllocation *a = reservation_in_resource_list(r, r->start_time);
    RefHolder<cmReservation> series;
    if (a == nullptr && r->is_occurrence && BackfillContext::the() != nullptr) {
        string base = cut_occurrence_id(r->id);
        series = RefHolder<cmReservation>::adopt(
            dynamic_cast<cmReservation *>(
                BackfillContext::the()->global_reservation_path.find_r(&base)),
            sig);
        if (series) a = reservation_in_resource_list(series.get(), r->start_time);
    }
    std::vector<cmMachine *> list;
    if (a == nullptr) {
        vs->current_index = 0;
        vs->last_index = last_position_before(window_end(r));
        list = machines_of(r);
    } else {
        // It holds them from now on, not only from its planned space.
        vs->current_index = 0;
        vs->last_index = last_position_before(a->expectedEndTime());
        list = a->machines;
    }
    if (r->zb_partition == nullptr) {
        for (cmMachine *m : list) {
            m->lockTraced(sig);
            if (m->reserved_flag && status == 0) {
                m->reserved_flag = 0;
            } else if (m->reservation_use.getReal() < 1 || status != 1 ||
                       m->reservation_id == r->id) {
                m->reservation_id = status == 0 ? string() : r->id;
                set_reserved_amount(m, status);
            } else {
                // Still held by another reservation: this one takes it over
                // when that one lets go.
                m->reserved_flag = 1;
                m->reservation_id = r->id;
            }
            m->unlockTraced(sig);
        }
    } else if (BackfillContext::the() != nullptr && BackfillContext::the()->zb_machine != nullptr) {
        BackfillContext::the()->zb_machine->changeReservedPartitionStatus(r->zb_partition, status);
    }
    if (a != nullptr) {
        windows_left_axis();
        SimpleVector<ResourceAllocation *> *l = allocation_list();
        remove_container(a, "change_reserved_machine_status");
        for (int i = 0; l != nullptr && i < l->size(); i++) {
            if ((*l)[i] != a) continue;
            l->remove(i);
            break;
        }
        const int space = a->virtual_space_index;
        if (space > 0 && isEmptyVirtualSpace(space)) removeVirtualSpace(space);
        delete a;
    }
}

void Hard::cancel_reservation(cmReservation *r) {
    static const char *sig = "void Hard::cancel_reservation(cmReservation*)";
    if (r == nullptr) return;
    std::vector<int> pending;
    for (int i = 0; i < r->history_pending_occurrences.size(); i++)
        pending.push_back(r->history_pending_occurrences[i]);
    removeReservationAllocationfromResourcesAllocationList(r);
    cmReservation *target = r;
    if (r->recurs() && !r->is_occurrence) {
        target = r->currentOccurrence();
        if (target == nullptr) {
            string text = "Reservation " + r->id + " no first occurrence.";
            MZ_EXCEPT(text.data());
        }
        bool named = pending.empty();
        for (int p : pending) named = named || p == target->occurrence_id;
        if (!named) return;
    }
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (!(target->setupTime() <= now && now < target->endTime())) return;
    VirtualRangeKeeper keep;
    VirtualSpaces *vs = virtual_spaces();
    vs->current_index = 0;
    vs->last_index = last_position_before(window_end(target));
    dprintfx(D_RESERVATION,
             "Hard::cancel_reservation: Reservation %s has been canceled from active status.\n",
             target->id.data());
    if (target->zb_partition != nullptr) {
        if (BackfillContext::the() != nullptr && BackfillContext::the()->zb_machine != nullptr)
            BackfillContext::the()->zb_machine->changeReservedPartitionStatus(target->zb_partition,
                                                                              0);
        return;
    }
    for (cmMachine *m : machines_of(target)) {
        dprintfx(D_RESERVATION, "Hard::cancel_reservation: Change machine:%s status to free.\n",
                 m->name().data());
        m->lockTraced(sig);
        if (m->reservation_id == target->id) {
            m->reservation_id = string();
            m->reserved_flag = 0;
        }
        set_reserved_amount(m, 0);
        m->unlockTraced(sig);
    }
}

void Hard::recover_alt_resource_reservation_occurrence(string *id) {
    windows_left_axis();
    SimpleVector<ResourceAllocation *> *l = allocation_list();
    if (l == nullptr || BackfillContext::the() == nullptr) return;
    std::vector<ReservationAllocation *> again;
    for (int i = 0; i < l->size(); i++) {
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>((*l)[i]);
        if (a == nullptr || !a->keep) continue;
        if (id != nullptr && a->reservation != nullptr && a->reservation->id == *id)
            BackfillContext::the()->change_resource_list.insert(a);
        else
            again.push_back(a);
    }
    for (int i = l->size(); i-- > 0;) {
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>((*l)[i]);
        if (a == nullptr) continue;
        l->remove(i);
        // One that is not kept across cycles belongs to no other list.
        if (!a->keep) delete a;
    }
    addReservationVirtualSpace(again, false);
}

int Hard::arrivedOccurrenceDispatchingTime(cmStep *step, cmReservation *res) {
    if (step == nullptr || res == nullptr || !res->recurs()) return 1;
    const int c = res->occurrence_id;
    int w = -1;
    cut_occurrence_id(step->reservation_id, w);
    if (w == -1 || c == -1 || c >= w) return 1;
    if (step->recurring) {
        dprintfx(D_RESERVATION,
                 "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d "
                 "and follow, but now is %d.\n",
                 res->id.data(), w, c);
        return 0;
    }
    if (step->reservation_binding == Reservation::BIND_FIRM) {
        dprintfx(D_RESERVATION,
                 "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d, "
                 "but now is %d.\n",
                 res->id.data(), w, c);
        return 0;
    }
    return 1;
}

void Hard::reservation_prepare_schedule_step(cmStep *step, cmReservation *res,
                                             SimpleVector<ResourceAllocation *> &removed,
                                             cmReservation *&held) {
    static const char *sig = "void Hard::reservation_prepare_schedule_step(...)";
    held = nullptr;
    std::vector<ReservationAllocation *> taken;
    int occurrence = -1;
    // The occurrence is read only where a reservation is taken off the
    // axis (most steps have none).
    if (step != nullptr && (res != nullptr || step->reservation_binding == Reservation::BIND_SOFT))
        cut_occurrence_id(step->reservation_id, occurrence);
    if (res != nullptr) {
        if (occurrence == -1) occurrence = res->occurrence_id;
        removeReservationVirtualSpace(res, occurrence, taken, held);
    } else if (step != nullptr && step->reservation_binding == Reservation::BIND_SOFT) {
        // A soft-bound step is scheduled like any other, yet its own
        // reservation does not stand in its way.
        RefHolder<cmReservation> own = RefHolder<cmReservation>::adopt(
            step->getReservation(), "cmReservation* cmStep::getReservation()");
        if (own) removeReservationVirtualSpace(own.get(), occurrence, taken, held);
    }
    for (ReservationAllocation *a : taken) removed.insert(a);
    dprintfx(D_RESERVATION, "reservation_prepare_schedule_step: Exiting(%d)\n",
             static_cast<int>(taken.size()));
    (void)sig;
}

void Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &removed,
                                          cmReservation *&held) {
    static const char *sig = "void Hard::reservation_post_schedule_step(...)";
    BackfillContext *n = BackfillContext::the();
    if (held != nullptr) {
        {
            VirtualRangeKeeper keep;
            VirtualSpaces *vs = virtual_spaces();
            vs->current_index = 0;
            vs->last_index = last_position_before(window_end(held));
            PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(held);
        }
        if (n != nullptr && n->availability_space != nullptr) {
            ReservationAllocation *a = new_allocation(held, static_cast<long>(held->start_time));
            a->virtual_space_index = 0;
            auto *c = new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), 1);
            c->owns_allocation = 1;
            n->availability_space->addResourceContainer(c);
        }
        held->include_first_occurrence = 1;
        if (held->is_occurrence && n != nullptr) {
            const string base = cut_occurrence_id(held->id);
            RefHolder<cmReservation> series = RefHolder<cmReservation>::adopt(
                dynamic_cast<cmReservation *>(n->global_reservation_path.find_r(&base)), sig);
            if (series) series->include_first_occurrence = 1;
        }
        held = nullptr;
    }
    std::vector<ReservationAllocation *> back;
    for (int i = 0; i < removed.size(); i++)
        if (ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(removed[i]))
            back.push_back(a);
    removed.clear();
    addReservationVirtualSpace(back, false);
    dprintfx(D_RESERVATION, "reservation_post_schedule_step: Exiting(%d)\n",
             static_cast<int>(back.size()));
}

bool Hard::stepWCLLessThanReservationDuration(cmStep *step, int skip) {
    if (skip == 1 || step == nullptr) return true;
    RefHolder<cmReservation> res = RefHolder<cmReservation>::adopt(
        step->getCurrentReservation(), "cmReservation* cmStep::getCurrentReservation()");
    if (!res) return true;
    bool fits = true;
    if (!cmReservation::currentSettings().steps_may_outlast &&
        (step->reservation_binding & Reservation::BIND_FIRM) &&
        !step->willEndBy(window_end(res.get()))) {
        const string text = "Step end time is beyond its reservation's end time.\n";
        dprintfx(D_RESERVATION, "RES: Step %s: %s", step->id().data(), text.data());
        // add keeps one of each text (looked up by its hash, not by a
        // walk of every reason as has() makes).
        SchedulingReasons::add(text);
        fits = false;
    }
    return fits;
}
