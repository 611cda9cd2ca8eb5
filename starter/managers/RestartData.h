// The checkpoint variables of a step's environment and the restart data
// handed to the system's restart of its master task, shared by the job
// managers.
#ifndef STARTER_RESTARTDATA_H
#define STARTER_RESTARTDATA_H

class Environment;
class Job;
class Step;

// The serial step's restart data ("MIROZENVC <count> " and the
// environment); a new NUL-ended text the caller frees with delete[].
char *serialRestartData(Step *step, Environment &env);
// The checkpoint state and file of a parallel step (nothing when the step
// is not checkpointed).
void parallelCkptVars(Step *step, Environment &env);
// The parallel step's restart data ("ENVC <count> ", the environment, the
// restart sleeps and "BATCH 1" for batch steps); freed as above.
char *parallelRestartData(Step *step, Job *job, Environment &env);

#endif
