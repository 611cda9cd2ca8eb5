/*
 * Keeps a reservation and its machines in step: the reservation's tree, its bit set by machine
 * index, and the machine's own tree of reservations.
 */
#include "cm/cmReservation.h"

#include "cm/cm.h"
#include "cm/cmMachine.h"

// Start times order entries with the same id, so occurrences stay distinct: starts 100 and 200
// give -1.
int reservation_compare(const void *a, const void *b) {
    const Reservation *x = static_cast<const Reservation *>(a);
    const Reservation *y = static_cast<const Reservation *>(b);
    int c = x->id.compare(y->id);
    if (c != 0) return c;
    if (x->start_time != y->start_time) return x->start_time < y->start_time ? -1 : 1;
    return 0;
}

cmReservation::cmReservation() : machines(machine_index_compare) {}

cmReservation::~cmReservation() {
    // The tree's references on the machines.
    std::vector<cmMachine *> held;
    BTreeManager<cmMachine, cmMachine>::PathList list(0, 5);
    // The machines are collected under the read lock and dequeued after it, because dequeuing
    // changes the tree being walked.
    machines.lock.pr();
    for (void *e = machines.path.locate_first(list); e != nullptr;
         e = machines.path.locate_next(list))
        held.push_back(static_cast<cmMachine *>(e));
    machines.lock.v();
    for (cmMachine *m : held) machines.dequeue(m);
}

void cmReservation::addMachine(cmMachine *m) {
    if (m == nullptr) return;
    // A machine the tree does not take leaves the bits and the machine unchanged.
    if (!machines.enqueue(m, nullptr)) return;
    if (m->machine_index >= 0) {
        // Index 70 needs 71 bits.
        if (machine_bits.size() <= m->machine_index) machine_bits.resize(m->machine_index + 1);
        machine_bits.set(m->machine_index);
    }
    m->addReservation(this);
}

void cmReservation::removeMachine(cmMachine *m) {
    if (m == nullptr) return;
    m->removeReservation(this);
    if (m->machine_index >= 0 && m->machine_index < machine_bits.size())
        machine_bits.clear(m->machine_index);
    // Last, since the tree's reference may be the one keeping the machine alive.
    machines.dequeue(m);
}

cmReservation *cmReservation::currentOccurrence() {
    if (is_occurrence) return this;
    return dynamic_cast<cmReservation *>(firstOccurrence());
}
