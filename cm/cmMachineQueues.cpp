// A machine's pending and running queues: the steps whose first machine it
// is, under the machine's lock.
#include "cm/cmMachine.h"
#include "cm/cmStep.h"

int cmMachine::enqueue_pending(cmStep *step) {
    machine_lock.p();
    int r = pending_steps.enqueue(step, nullptr);
    machine_lock.v();
    return r;
}

int cmMachine::enqueue_running(cmStep *step) {
    machine_lock.p();
    int r = running_steps.enqueue(step, nullptr);
    machine_lock.v();
    return r;
}

int cmMachine::dequeue_pending(cmStep *step) {
    machine_lock.p();
    int r = pending_steps.dequeue(step);
    machine_lock.v();
    return r;
}

int cmMachine::dequeue_running(cmStep *step) {
    machine_lock.p();
    int r = running_steps.dequeue(step);
    machine_lock.v();
    return r;
}
