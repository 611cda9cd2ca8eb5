// The preemption marks of machines (cmMachine::preempt_mark), set or
// cleared on every machine a step's nodes use, so that another step's
// machines can be tested against them. No lock is taken; the caller keeps
// the steps and their machines from changing.
#ifndef CM_PREEMPTMARKS_H
#define CM_PREEMPTMARKS_H

class cmStep;

void set_preempt_marks(cmStep *step, int mark);

#endif
