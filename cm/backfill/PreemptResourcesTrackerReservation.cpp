// The resource tracker's updates by an active reservation: it counts 1 on
// the reservation counter of each of its machines, in real while it is
// active, and over the current range of spaces.
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

// The reserved machines in tree order.
std::vector<cmMachine *> machines_of(cmReservation *r) {
    std::vector<cmMachine *> out;
    r->machines.do_scan([](cmMachine *m, void *v,
                           void *) { static_cast<std::vector<cmMachine *> *>(v)->push_back(m); },
                        &out, nullptr);
    return out;
}

void real_by(cmReservation *r, bool increase) {
    const int last = virtual_spaces()->last_index;
    if (r == nullptr || last < 0) return;
    std::vector<cmMachine *> machines = machines_of(r);
    dprintfx(D_NEGOTIATE, increase ? "BF PR: VR +R..V%d(%s)\n" : "BF PR: VR -R..V%d(%s)\n", last,
             r->id.data());
    PRT::lockMachinesOf(machines);
    // A partition reservation moves the Zorbane machine's partitions, which
    // this negotiator does not keep; its machines are locked all the same.
    if (r->zb_partition == nullptr)
        for (cmMachine *m : machines) {
            m->reservation_use.resetRequirement();
            m->reservation_use.increaseRequirement(1);
            if (increase)
                m->reservation_use.increaseRealResourcesByRequirements();
            else
                m->reservation_use.decreaseRealResourcesByRequirements();
        }
    PRT::unlockMachinesOf(machines);
}

}  // namespace

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation *r) {
    real_by(r, false);
}

void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation *r) {
    real_by(r, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmReservation *r) {
    if (r == nullptr) return;
    VirtualSpaces *vs = virtual_spaces();
    dprintfx(D_NEGOTIATE, "BF PR: VR -V%d..%d(%s)\n", vs->current_index, vs->last_index,
             r->id.data());
    std::vector<cmMachine *> machines = machines_of(r);
    lockMachinesOf(machines);
    if (r->zb_partition == nullptr) decreaseVirtualResourcesBy(machines);
    unlockMachinesOf(machines);
}
