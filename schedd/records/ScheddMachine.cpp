/*
 * Keeps a machine's queue of step records under stepListLock, with one step reference for each
 * entry. References are given back only with the lock free, because the last release destroys the
 * step record and its destructor does further work. For the same reason the scan works on a copy
 * of the queue. Cancelling orders does not touch the queue; it goes to the current
 * ScheddStepOrders, if there is one, by machine name.
 */
#include "schedd/records/ScheddMachine.h"

#include <vector>

#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/ScheddStep.h"

namespace {

bool locking() { return dprintf_flag_is_set(D_LOCKING); }

void machine_lock(ScheddMachine *m, const char *who) {
    if (locking())
        dprintfx(D_LOCKING, "%s: Attempting to get lock on machine %s, value = %d\n", who,
                 m->name().data(), m->stepListLock.value());
    m->stepListLock.p();
}

void machine_unlock(ScheddMachine *m, const char *who) {
    if (locking())
        dprintfx(D_LOCKING, "%s: Releasing lock on machine %s, value = %d\n", who, m->name().data(),
                 m->stepListLock.value());
    m->stepListLock.v();
}

}  // namespace

ScheddMachine::~ScheddMachine() { stepList.destroy(); }

void ScheddMachine::cancelTransactions() {
    if (ScheddStepOrders *d = ScheddStepOrders::current()) d->cancelStartdOrders(name());
}

void ScheddMachine::enqueueStep(ScheddStep *step) {
    static const char *sig = "virtual void ScheddMachine::enqueueStep(ScheddStep*)";
    if (!step) return;
    // Taken before the insertion, so no entry is ever in the list without its reference.
    // Duplicates are not refused: a step queued twice has two entries and two references, and
    // needs two dequeueStep calls.
    step->get_stepRef(sig);
    machine_lock(this, sig);
    stepList.insert_last(step);
    machine_unlock(this, sig);
}

void ScheddMachine::dequeueStep(ScheddStep *step) {
    static const char *sig = "virtual void ScheddMachine::dequeueStep(ScheddStep*)";
    if (!step) return;
    machine_lock(this, sig);
    UiLink<ScheddStep> *cur = nullptr;
    ScheddStep *found = stepList.delete_elem(step, cur);
    machine_unlock(this, sig);
    if (found) found->rel_stepRef(sig);
}

void ScheddMachine::scanQueuedSteps(void (*f)(ScheddStep *)) {
    static const char *sig = "virtual void ScheddMachine::scanQueuedSteps(void (*)(ScheddStep*))";
    std::vector<ScheddStep *> steps;
    machine_lock(this, sig);
    UiLink<ScheddStep> *cur = nullptr;
    for (ScheddStep *s = stepList.next(cur); s; s = stepList.next(cur)) {
        s->get_stepRef(sig);
        steps.push_back(s);
    }
    machine_unlock(this, sig);
    // The copied references keep each step alive even if f dequeues it. With A and B queued, B is
    // still visited when f(A) removes B.
    for (ScheddStep *s : steps) {
        if (f) f(s);
        s->rel_stepRef(sig);
    }
}

int ScheddMachine::queuedCount(const ScheddStep *step) {
    static const char *sig = "int ScheddMachine::queuedCount(const ScheddStep*)";
    int n = 0;
    machine_lock(this, sig);
    UiLink<ScheddStep> *cur = nullptr;
    for (ScheddStep *s = stepList.next(cur); s; s = stepList.next(cur))
        if (s == step) n++;
    machine_unlock(this, sig);
    return n;
}
