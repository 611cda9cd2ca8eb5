// What the step state machine (schedd/steps/ScheddStepMachine.h) asks of
// the daemon object beyond its registry, step orders, reports and spool:
// the hooks a transition runs (the start-executable order, the startd
// orders, the hold, the job mail, the history, the job's end) and the
// daemon states. The daemon object implements it (schedd/daemon/QdDaemon.h
// describes each operation and the locks its caller holds); the ones the
// machine itself carries out come back to it through the daemon, so that
// what is overridden on the daemon still runs.
#ifndef SCHEDD_SCHEDDSTEPHOST_H
#define SCHEDD_SCHEDDSTEPHOST_H

#include <cstdint>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "schedd/context/ScheddCurrent.h"

class HierarchicalCommunique;
class Job;
class MzStream;
class QdStep;
class ScheddJob;
class ScheddStep;
class ScheddStepMachine;
class Step;

// current(): the schedd's daemon while it lives, else null.
class ScheddStepHost : public ScheddCurrent<ScheddStepHost> {
  public:
    virtual ~ScheddStepHost() = default;

    // The daemon states (its scheddState).
    enum DaemonState { NORMAL = 0, DRAINED = 1, DRAINING = 2, FLUSHED = 3, FLUSHING = 4 };

    // The state machine's own entries as the daemon has them.
    virtual void enqueueStep(ScheddStep *record) = 0;
    virtual void requeueStep(ScheddStep *record, int state) = 0;
    virtual void holdStep(ScheddStep *record, int holdType) = 0;
    virtual void stepsHaveTerminated(ScheddJob *jobRecord) = 0;

    // The orders a transition sends: InitiateExecutable to machine index
    // i, a direct order to the startd of machine index i, the hold
    // request to the central manager, a fan-out message with a job
    // command (the message is the send's from then on).
    virtual void sendInitiateExec(ScheddStep *record, int i) = 0;
    virtual void queueStartdOrder(ScheddStep *record, int code, int i) = 0;
    virtual void sendHoldCmd(ScheddStep *record, int holdType) = 0;
    virtual void sendHierJobCmd(HierarchicalCommunique *message, string &stepId, int command,
                                Vector<string> *second, long dispatchTime) = 0;
    // The answer to an API client that waits for the step's checkpoint.
    virtual void tellCkptAPI(ScheddStep *record) = 0;
    // The machine update to the central manager, now.
    virtual void wakeCentralManagerUpdate() = 0;
    // The port the startds listen on.
    virtual int startdPortNumber() = 0;

    // The job mail, the job's state log, the history and the usage.
    virtual void notifyUser(ScheddStep *record, int mailId, int state) = 0;
    virtual void writeGlobusLogFile(ScheddStep *record, int state) = 0;
    virtual int appendStepHistory(ScheddStep *record, bool store = true) = 0;
    virtual int appendJobHistory(ScheddJob *jobRecord) = 0;
    virtual void mergeStepUsage(Step *step, bool send) = 0;
    virtual void recordCkptFileName(Step *step) = 0;

    // A job's end: its spool files, its cluster output files home, its
    // next occurrence, its records out of the registry, the job-end
    // thread.
    virtual void clearSpoolDirectory(Job *job, int final) = 0;
    virtual bool copyOutputFilesBack(ScheddJob *record) = 0;
    virtual bool requeueRecurringJob(ScheddJob *jobRecord) = 0;
    virtual void deleteJob(Job *job) = 0;
    virtual void terminateJob(ScheddJob *jobRecord) = 0;
    // The start of a Pending step: its start orders down the fan-out
    // tree; a scale-across step's dispatch to its clusters.
    virtual void sendStartOrders(ScheddStep *record, QdStep *step) = 0;
    virtual int dispatchScaleAcross(MzStream &stream, ScheddStep *record, QdStep *step,
                                    Vector<string> &clusters) = 0;

    // The daemon's step state machine, and its daemon state
    // (DaemonState) for the folders below the machine.
    virtual ScheddStepMachine &steps() = 0;
    virtual int daemonState() = 0;
    // Steps received, in the performance counts (under count_lock).
    virtual void countSubmittedSteps(int steps) = 0;

  protected:
    ScheddStepHost() = default;
};

#endif
