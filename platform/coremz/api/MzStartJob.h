// The external scheduler's start call: asks the central manager to start
// one step on the machines named for its tasks (code 84, a StartParms
// block, one integer answer). The central manager takes it only when it
// runs the external scheduler (SCHEDULER_TYPE API) and only from an
// administrator, by the connection's MUNGE identity.
#ifndef COREMZ_MZSTARTJOB_H
#define COREMZ_MZSTARTJOB_H

#include <cstdint>

class MzError;

// One adapter window of a task: the adapter's name on the machine, the
// protocol ("MPI", "VOLI", "MPI_VOLI", "PVM"), the subsystem ("US" or
// "IP"), the window number and its memory.
struct MzStartWindow {
    const char *device;
    const char *protocol;
    const char *subsystem;
    int window;
    uint64_t memory;
};

// Starts step_id ("host.job.step") on hosts, a null-terminated list with
// one entry per task. windows (null or window_count 0: none) gives each
// task's windows in task order. 0 when the step was started (or, for a
// preempted step, resumed); otherwise non-zero with the reason in *err
// (the caller deletes it): -1 no step id or no host list, -2 no
// configuration, -3 the central manager could not be reached, or the
// central manager's own negative answer (-5 no such step, -7 the
// requester is no administrator, -9 the step is not in a state to be
// started, -10 to -12 a machine cannot take it, -13 to -26 the machine or
// window list does not fit the step, -14 the central manager runs its own
// scheduler).
int mz_start_job(const char *step_id, char **hosts, const MzStartWindow *windows, int window_count,
                 MzError **err);

#endif
