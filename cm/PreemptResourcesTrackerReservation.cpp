// The resource tracker's updates by reservation: a reservation counts 1 on
// the reservation counter of each of its machines, in real while it is
// active and in the virtual spaces its window covers.
#include "cm/PreemptResourcesTracker.h"
#include "cm/ReservationHold.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

// The counter's requirement becomes exactly 1.
void require_one(cmMachine *m) {
    m->reservation_use.resetRequirement();
    if (m->reservation_use.getAmountRequirement() <= 0) m->reservation_use.increaseRequirement(1);
}

void machines_virtually(std::vector<cmMachine *> &machines, bool increase) {
    VirtualSpaces *vs = virtual_spaces();
    if (vs->current_index > vs->last_index) return;
    for (cmMachine *m : machines) {
        require_one(m);
        if (increase)
            m->increaseVirtualResourcesByRequirements(cmMachine::RESERVED);
        else
            m->decreaseVirtualResourcesByRequirements(cmMachine::RESERVED);
    }
}

void real_by(cmReservation *r, bool increase) {
    const int last = virtual_spaces()->last_index;
    if (last < 0) return;
    ReservationHold h = reservation_hold(r);
    dprintfx(D_NEGOTIATE, increase ? "BF PR: VR +R..V%d(%s)\n" : "BF PR: VR -R..V%d(%s)\n", last,
             h.id.data());
    PRT::lockMachinesOf(h.machines);
    // A partition reservation moves the Zorbane machine's partitions, which
    // this negotiator does not keep; its machines are locked all the same.
    if (!h.partition)
        for (cmMachine *m : h.machines) {
            require_one(m);
            if (increase)
                m->reservation_use.increaseRealResourcesByRequirements();
            else
                m->reservation_use.decreaseRealResourcesByRequirements();
        }
    PRT::unlockMachinesOf(h.machines);
}

void virtual_by(ReservationHold h, bool increase) {
    VirtualSpaces *vs = virtual_spaces();
    dprintfx(D_NEGOTIATE, increase ? "BF PR: VR +V%d..%d(%s)\n" : "BF PR: VR -V%d..%d(%s)\n",
             vs->current_index, vs->last_index, h.id.data());
    PRT::lockMachinesOf(h.machines);
    if (!h.partition) machines_virtually(h.machines, increase);
    PRT::unlockMachinesOf(h.machines);
}

}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesBy(std::vector<cmMachine *> &machines) {
    machines_virtually(machines, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(std::vector<cmMachine *> &machines) {
    machines_virtually(machines, true);
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation *r) {
    real_by(r, false);
}

void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation *r) {
    real_by(r, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmReservation *r) {
    if (r == nullptr) return;
    virtual_by(reservation_hold(r), false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation *a) {
    if (a == nullptr) return;
    virtual_by(reservation_hold(a), false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation *a) {
    if (a == nullptr) return;
    virtual_by(reservation_hold(a), true);
}
