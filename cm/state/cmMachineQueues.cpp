// A machine's pending and running queues: the steps whose first machine it
// is, under the machine's lock.
#include <algorithm>
#include <vector>

#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

// Every machine the step uses lists it among its assigned steps (and in the
// step list that machine queries show) once. Each machine is locked alone.
void list_on_machines(cmStep *step) {
    // The machines the step's nodes were placed on, in node and machine
    // order: the same the step's release takes it off again.
    std::vector<cmMachine *> machines;
    for (const auto &node : step->_node_usages)
        for (const NodeMachineUsage &u : node)
            if (u.machine != nullptr &&
                std::find(machines.begin(), machines.end(), u.machine) == machines.end())
                machines.push_back(u.machine);
    for (cmMachine *m : machines) {
        PlainHold hold(m->machine_lock, PlainHold::WRITE);
        if (m->assigned_steps.do_enqueue(step, nullptr)) m->append_step(step->id());
    }
}

// Into one of the machine's queues under its lock; then listed on every
// machine it uses.
int enqueue_listed(cmMachine &m, BTreeManager<cmStep, cmStep> &queue, cmStep *step) {
    int r;
    {
        PlainHold hold(m.machine_lock, PlainHold::WRITE);
        r = queue.enqueue(step, nullptr);
    }
    list_on_machines(step);
    return r;
}

}  // namespace

int cmMachine::enqueue_pending(cmStep *step) { return enqueue_listed(*this, pending_steps, step); }

int cmMachine::enqueue_running(cmStep *step) { return enqueue_listed(*this, running_steps, step); }

int cmMachine::dequeue_pending(cmStep *step) {
    PlainHold hold(machine_lock, PlainHold::WRITE);
    return pending_steps.dequeue(step);
}

int cmMachine::dequeue_running(cmStep *step) {
    PlainHold hold(machine_lock, PlainHold::WRITE);
    return running_steps.dequeue(step);
}
