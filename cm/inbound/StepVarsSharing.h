// The settings records of the steps of a job just taken in: steps whose
// settings read the same hold one record (the steps of most jobs differ in
// a few settings at most, many in none).
#ifndef CM_STEPVARSSHARING_H
#define CM_STEPVARSSHARING_H

class Job;

// Lets the steps of job whose settings hold the same values hold one
// record of them; every step reads what it read before. Only while no
// other thread can see the job's steps (it is being taken in). A later
// change of one step's settings gives that step a record of its own.
void shareAlikeStepVars(Job &job);

#endif
