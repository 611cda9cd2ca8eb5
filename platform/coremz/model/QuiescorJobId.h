// The id the Quiescor checkpoint tools know a step checkpointed with them
// by (StepVars::FLAG_QUIESCOR_CKPT): the job's number times 1000 plus the
// step's number, in decimal. Every daemon derives the same id, and a step
// keeps it at every restart, so a restart finds its checkpoint under it.
// Empty for any other step, or a step without its job.
#ifndef COREMZ_QUIESCORJOBID_H
#define COREMZ_QUIESCORJOBID_H

#include "coremz/runtime/string.h"

class Step;

string quiescorJobId(Step *step);

#endif
