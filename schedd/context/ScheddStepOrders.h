// What the folders below the step state machine ask it to do with a step:
// a machine's new status, the step's start, the forced transitions of a
// machine's failed order, the removal, hold, vacate and completion of
// steps and jobs, a JobFlags change, and the job commands, fan-out
// messages and startd queues the orders about a step go on. The daemon
// object implements it (schedd/daemon/QdDaemon.h describes each operation
// and the locks its caller holds).
#ifndef SCHEDD_SCHEDDSTEPORDERS_H
#define SCHEDD_SCHEDDSTEPORDERS_H

#include <cstdint>
#include <ctime>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "schedd/context/ScheddCurrent.h"

class HierarchicalCommunique;
class MachineQueue;
class MzMachine;
class QdStep;
class ScheddStep;

// current(): the step orders of the schedd's daemon while it lives, else
// null.
class ScheddStepOrders : public ScheddCurrent<ScheddStepOrders> {
  public:
    virtual ~ScheddStepOrders() = default;

    // The forced transitions of a step on one of its machines (by the
    // machine or by its index among the step's machines).
    virtual void forceReject(ScheddStep *record, MzMachine *machine, const string &reason) = 0;
    virtual void forceReject(ScheddStep *record, int i, const string &reason) = 0;
    virtual void forceRemove(ScheddStep *record, int i) = 0;
    virtual void forceIdle(ScheddStep *record, int i) = 0;
    virtual void forceRemoveByMachine(ScheddStep *record, MzMachine *machine) = 0;
    // Verifying the step on machine index i failed: by the step's state the
    // step is rejected, vacated or removed on that machine.
    virtual void noVerification(ScheddStep *record, int i) = 0;
    // A job command could not be delivered to machine.
    virtual void jobCommandFailed(const string &stepId, int command, int64_t dispatchTime,
                                  const string &machine, int errorCode) = 0;
    // A machine's new status (statusState) meets the step's state in the
    // state machine (the step's write lock held).
    virtual void updateJobStatus(ScheddStep *record, int statusState, int machineIndex) = 0;
    // Applies the stored status of machine: clears its pending flag and
    // hands it to updateJobStatus.
    virtual void jobStatusCommand(MzMachine *machine, ScheddStep *record) = 0;
    virtual void vacateStep(ScheddStep *record) = 0;
    // The step's start on its machines: 1 when it became Pending, -1 when
    // the start is refused (the reason in refusal when one is given).
    virtual int initiateStepStart(ScheddStep *record, QdStep *step, string *refusal = nullptr) = 0;
    // The JobFlags order's change: uncount, the flags and hold times
    // replaced, count again.
    virtual void requeueStepFlags(ScheddStep *record, int flags, long userHoldTime,
                                  long lastHoldTime, long lastSystemHoldTime) = 0;
    virtual void removeStep(ScheddStep *record) = 0;
    virtual void doJobRemoveCommand(ScheddStep *record) = 0;
    virtual void recordCanceller(ScheddStep *record, const string &user, const char *label) = 0;
    // Every step of the job by its id: the hold (0 user, 1 system).
    virtual void holdJob(const string &jobId, int holdType) = 0;
    // Every step of the job not ended completes; 0, or -1.
    virtual int completeJobCommand(string &jobId, time_t submitTime) = 0;
    // Vacates each step of the list ids (a std::vector<string> *, deleted
    // here), found by its id: the body of a thread of its own.
    static void forceVacatesThread(void *ids);
    virtual void forceVacates(void *ids) = 0;
    // Starts routine(arg) on a worker thread named name that the shut-down
    // waits for; the thread start's result (negative: not started).
    virtual int startOrderThread(void (*routine)(void *), void *arg, const char *name) = 0;
    // Sends a job command for a step to each listed startd (nodes, with
    // the secondary list). A startd that cannot be reached is handled by
    // jobCommandFailed.
    virtual void sendHierJobCmd(string &stepId, int command, Vector<string> &nodes,
                                Vector<string> *second, long dispatchTime) = 0;
    // Sends a fan-out message to its destinations, each on its startd
    // queue; the caller's reference goes with it.
    virtual void sendCommunique(HierarchicalCommunique *message) = 0;
    // The startd queue of a machine (made on first use).
    virtual MachineQueue *startdQueue(const string &machineName) = 0;
    // Drops the orders waiting on the startd queue of the machine of that
    // name (cancelled unsent); the number dropped, -1 when there is no
    // such queue.
    virtual int cancelStartdOrders(const string &host) = 0;
};

#endif
