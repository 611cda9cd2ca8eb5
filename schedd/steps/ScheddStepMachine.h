// The schedd's step state machine: the step counters and the daemon state
// they decide, the one place a step's state changes (requeueStep), the
// handlers where a machine's new status meets the step's state, the
// transitions to the end (complete, remove, reject, vacate, hold, resume),
// the verification of steps in flight, the startd queues its orders go on
// and the end of a job whose steps have all ended. The daemon owns one
// and keeps its former methods as one-line forwards; what the machine
// asks of the daemon goes through the interfaces of schedd/context, and
// its own entries that the daemon has as virtual ones (requeueStep,
// removeStep, updateJobStatus, ...) are called back through the daemon.
// Callers hold the step's write lock unless noted otherwise.
#ifndef SCHEDD_SCHEDDSTEPMACHINE_H
#define SCHEDD_SCHEDDSTEPMACHINE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "schedd/context/ScheddStepHost.h"
#include "schedd/history/ScheddJobMail.h"

class Job;
class MachineQueue;
class MzMachine;
class MzStream;
class QdStep;
class ScheddCmReports;
class ScheddJob;
class ScheddRegistry;
class ScheddSpoolAccess;
class ScheddStep;
class ScheddStepOrders;
class Step;

class ScheddStepMachine {
  public:
    ScheddStepMachine(ScheddStepHost &daemon, ScheddStepOrders &orders, ScheddCmReports &reports,
                      ScheddSpoolAccess &spool, ScheddRegistry &registry)
        : _d(daemon), _orders(orders), _reports(reports), _spool(spool), _registry(registry) {}
    ScheddStepMachine(const ScheddStepMachine &) = delete;
    ScheddStepMachine &operator=(const ScheddStepMachine &) = delete;

    using enum ScheddStepHost::DaemonState;
    using enum ScheddJobMail::MailId;
    enum { STEP_REMOVED_WHILE_IDLE = ScheddJobMail::STEP_REMOVED_WHILE_IDLE };

    // The step counters, by state.
    enum StepCounter {
        RUNNING_COUNT,
        STARTING_COUNT,
        PENDING_COUNT,
        IDLE_COUNT,
        UNEXPANDED_COUNT,
        HELD_COUNT,
        REMOVED_COUNT,
        REMOVE_PENDING_COUNT,
        COMPLETED_COUNT,
        NOTRUN_COUNT,
        PREEMPT_PENDING_COUNT,
        PREEMPTED_COUNT,
        RESUME_PENDING_COUNT
    };
    // Guards stepCounts and performanceCounts.
    Semaphore count_lock{1, 0, 0};
    // Under count_lock: Running, Starting, Pending, Idle, state 15, held,
    // Removed, Remove Pending, Completed, Not Run, Preempt Pending,
    // Preempted, Resume Pending.
    int stepCounts[13] = {};
    // Under count_lock: submitted steps, and steps reported Completed,
    // Removed, Vacated and Rejected.
    int performanceCounts[5] = {};
    // The daemon state (ScheddStepHost::DaemonState); a drain ends here
    // once no step is in flight. Atomic: the central manager's update
    // timer reads it while the commands change it.
    std::atomic<int> scheddState{NORMAL};

    // No step running, starting, pending or remove pending.
    bool idle();

    // --- counting and the state changes (ScheddStepDispatch.cpp,
    // ScheddStepState.cpp) ---
    // Counts the step under its current state (count_lock held exclusively).
    void setStepCounts(Step *step);
    void dequeueStep(ScheddStep *record);
    void requeueStep(ScheddStep *record, int state);
    void enqueueStep(ScheddStep *record);
    void requeueStepFlags(ScheddStep *record, int flags, long userHoldTime, long lastHoldTime,
                          long lastSystemHoldTime);
    void tryToEnqueue(ScheddStep *record);
    // Appends the messages of status entry machineIndex to the step's.
    void setStepMessages(ScheddStep *record, int machineIndex);
    // A cancelled start or vacate order as a status of its machine
    // (15 vacated, 12 rejected); updateJobStatus's result.
    int purgeIdle(ScheddStep *record, int machineIndex);
    int purgeReject(ScheddStep *record, int machineIndex);
    void storeCompleteStepStatus(Step *step, int s);
    void verifyJobStatus(ScheddStep *record);
    MachineQueue *startdQueue(const string &machineName);
    void storeStep(Step *step, const char *who);
    int storeStepChecked(Step *step, const char *who);
    void stepsHaveTerminated(ScheddJob *jobRecord);
    // The startd queue of the machine of that host name (ScheddPeer's
    // comparison), or null when there is none yet.
    MachineQueue *knownStartdQueue(const string &host);
    // Releases every startd queue (their sending threads stop).
    void releaseStartdQueues(const char *label);

    // --- a machine's new status meets the step's state
    // (ScheddStepStates.cpp, ScheddStatusUpdate.cpp) ---
    void updateJobStatus(ScheddStep *record, int statusState, int machineIndex);
    // The handler of the step's state acts, then coscheduled steps and a
    // drain follow.
    void handleIdle(ScheddStep *record, int s, int i);
    void handlePending(ScheddStep *record, int s, int i);
    void handleStarting(ScheddStep *record, int s, int i);
    void handleRunning(ScheddStep *record, int s, int i);
    void handleCompletePending(ScheddStep *record, int s, int i);
    void handleRejectPending(ScheddStep *record, int s, int i);
    void handleRemovePending(ScheddStep *record, int s, int i);
    void handleVacatePending(ScheddStep *record, int s, int i);
    void handlePreempted(ScheddStep *record, int s, int i);
    void handlePreemptPending(ScheddStep *record, int s, int i);
    void handleResumePending(ScheddStep *record, int s, int i);
    // The termination rule shared by the handlers (s from 11 to 16).
    void handleTermination(ScheddStep *record, int s, int i);
    void switchToStarting(ScheddStep *record, int s, int i);
    void switchToPreempted(ScheddStep *record);
    static bool isInteractive(QdStep *step);
    void jobStatusCommand(MzMachine *machine, ScheddStep *record);
    static void startJobStatusCommand(void *record, void *machine);
    static int machineIndex(ScheddStep *record, MzMachine *machine);

    // --- the negotiator's start order and the start
    // (JobStartInboundTransaction.cpp) ---
    // The negotiator's start order (3, 110): read, match, decide, answer.
    void jobStartCommand(MzStream &stream);
    int initiateStepStart(ScheddStep *record, QdStep *step, string *refusal = nullptr);
    // The virtual addresses of a parallel Quiescor-checkpoint step before
    // its start (QdStep::addQuiescorVirtualInfo and the file, or at a
    // restart from its checkpoint the file's addresses again); a failure
    // rejects the step with its line among the step's messages: 0 or -1
    // (the refusal in why).
    int addVirtualAddresses(ScheddStep *record, QdStep *step, string &why);
    int markStepPending(ScheddStep *record);
    void markStepRunning(ScheddStep *record);

    // --- the transitions to the end (ScheddStepEnd.cpp) ---
    void completeStep(ScheddStep *record, int state);
    void handleCompletion(ScheddStep *record);
    void removeStep(ScheddStep *record);
    void rejectStep(ScheddStep *record, int i);
    void scheddRejectStep(ScheddStep *record, const string &machine = string());
    void vacateStep(ScheddStep *record);
    void completeNonRestartableJob(ScheddStep *record, int mail);
    void holdStep(ScheddStep *record, int holdType);
    void resumeStep(ScheddStep *record);
    // Sends RmStartdFiles (17) to the step's startds, for dispatchTime.
    void removeStartdFiles(ScheddStep *record, int64_t dispatchTime);
    // The reject limit: MAX_JOB_REJECT (negative: none, the default),
    // ACTION_ON_MAX_REJECT (CANCEL, the default, or HOLD) and
    // REJECT_HOLD_TYPE (USER, the default, or SYSTEM).
    int maxRejects();
    int rejectAction();
    int rejectHoldType();
    // Applies the reject limit: 1 when the step was cancelled (nothing more
    // to do), 0 otherwise (held and its count reset, or below the limit).
    int applyRejectLimit(ScheddStep *record);

  private:
    // An interactive step whose machine i reported the end s is removed
    // (its messages kept; the machine's status Removed unless the machine
    // failed); false, with nothing done, for a step that is not
    // interactive.
    bool removeInteractive(ScheddStep *record, int s, int i);

    ScheddStepHost &_d;
    ScheddStepOrders &_orders;
    ScheddCmReports &_reports;
    ScheddSpoolAccess &_spool;
    ScheddRegistry &_registry;
    // Startd queues of the machines job commands go to (host, startd
    // port), made on first use and kept for the life of the daemon.
    std::mutex _startd_queue_mutex;
    std::vector<std::pair<string, MachineQueue *> > _startd_queues;
};

#endif
