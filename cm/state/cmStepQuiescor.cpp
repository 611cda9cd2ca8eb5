// The adapter information a checkpointable parallel step carries in its
// start order: the machine of its Tarn process with that machine's primary
// adapter, and the step's physical network, which the schedd takes the
// step's virtual addresses on.
#include "coremz/model/Job.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Machine.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

const char *const label = "int cmStep::quiescorAddTarnZpxAdapterInfo(const string&)";

// The primary adapter of m (its name, address and physical network) read
// under the machine's lock; -1 when it has none.
int primary_adapter(cmMachine *m, string &adapter, string &address, string &physnet) {
    MZ_READ_HOLD(hold, m->machine_lock, "cm_machine");
    return m->getPrimaryAdapterInfo(adapter, address, &physnet);
}

}  // namespace

int cmStep::quiescorAddTarnZpxAdapterInfo(const string &default_physnet) {
    if (job_type != 1 || !(stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT) ||
        (stepVars().flags & StepVars::FLAG_MPICH))
        return 0;

    // The Tarn process runs on the submitting machine for an interactive
    // job, else on the step's first machine.
    RefHolder<Machine> found;
    cmMachine *tarn = nullptr;
    Job *j = job();
    if (j != nullptr && j->isInteractive()) {
        found = RefHolder<Machine>::adopt(Machine::find_machine(j->submit_host.data()), label);
        tarn = dynamic_cast<cmMachine *>(found.get());
        if (tarn == nullptr) {
            dprintfx(D_ALWAYS, "Cannot find machine %s.\n", j->submit_host.data());
            return -1;
        }
    } else {
        tarn = _machine_list.empty() ? nullptr : _machine_list.front();
        if (tarn == nullptr) return -1;
    }
    string adapter, address, net;
    if (primary_adapter(tarn, adapter, address, net) != 0) return -1;
    tarn_machine = tarn->name();
    tarn_adapter = adapter;
    tarn_address = address;
    physnet = !net.empty() ? net : default_physnet;

    // Every machine of the step needs a primary adapter for its partition
    // manager.
    for (cmMachine *m : _machine_list) {
        string a, addr, n;
        if (m == nullptr || primary_adapter(m, a, addr, n) != 0) return -1;
    }
    return 0;
}
