// A machine's pending and running queues: the steps whose first machine it
// is, under the machine's lock.
#include <algorithm>
#include <vector>

#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"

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
        m->machine_lock.p();
        if (m->assigned_steps.do_enqueue(step, nullptr)) m->append_step(step->id());
        m->machine_lock.v();
    }
}

}  // namespace

int cmMachine::enqueue_pending(cmStep *step) {
    machine_lock.p();
    int r = pending_steps.enqueue(step, nullptr);
    machine_lock.v();
    list_on_machines(step);
    return r;
}

int cmMachine::enqueue_running(cmStep *step) {
    machine_lock.p();
    int r = running_steps.enqueue(step, nullptr);
    machine_lock.v();
    list_on_machines(step);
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
