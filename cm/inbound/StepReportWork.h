// What the receiving and the applying halves of the schedds' step reports
// share.
#ifndef CM_STEPREPORTWORK_H
#define CM_STEPREPORTWORK_H

class cmMachine;
class cmStep;

// True when a vacate may concern an Idle step: a local copy of a
// scale-across step on a local cluster of a scale-across set, or a
// scale-across step on its main cluster.
bool step_report_scale_across(cmStep *step);

// Keeps machine away from step for a while: an entry of the reject queue
// and the first of the step's rejecting machines. 1 when added, 0 when the
// queue already holds the same entry. The caller holds the step's lock.
int reject_step_machine(cmStep *step, cmMachine *machine);

// The states of a step out on its machines, which a vacate or a
// rejection concerns: Pending, Starting, Running, Vacate Pending,
// Preempted, Preempt Pending, Resume Pending.
bool step_report_dispatched(int state);

#endif
