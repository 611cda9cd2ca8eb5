// Step state bookkeeping and the step checks that start-up recovery
// drives: the step counters, requeueing, verification of steps in flight,
// job commands to the startds of a step's machines, and the end of a job
// whose steps have all ended.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "util/BTree.h"
#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/model/Machine.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/fanout/ScheddDestinations.h"
#include "schedd/fanout/ScheddJobCmd.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

// The counter of a state; -1 for a state without one.
int counter_of(int state) {
    // Both setStepCounts and dequeueStep find their counter through this mapping, so a step is
    // taken out of the counter it was put in as long as its state has not changed in between.
    switch (state) {
        case Step::RUNNING:
            return ScheddStepMachine::RUNNING_COUNT;
        case Step::STARTING:
            return ScheddStepMachine::STARTING_COUNT;
        case Step::PENDING:
            return ScheddStepMachine::PENDING_COUNT;
        case Step::IDLE:
            return ScheddStepMachine::IDLE_COUNT;
        case Step::UNEXPANDED:
            return ScheddStepMachine::UNEXPANDED_COUNT;
        case Step::REMOVED:
            return ScheddStepMachine::REMOVED_COUNT;
        case Step::REMOVE_PENDING:
            return ScheddStepMachine::REMOVE_PENDING_COUNT;
        case Step::COMPLETED:
            return ScheddStepMachine::COMPLETED_COUNT;
        case Step::NOTRUN:
            return ScheddStepMachine::NOTRUN_COUNT;
        case Step::PREEMPT_PENDING:
            return ScheddStepMachine::PREEMPT_PENDING_COUNT;
        case Step::PREEMPTED:
            return ScheddStepMachine::PREEMPTED_COUNT;
        case Step::RESUME_PENDING:
            return ScheddStepMachine::RESUME_PENDING_COUNT;
        default:
            // Callers test for a negative value before indexing stepCounts; a step in such a state
            // is simply not counted by state.
            return -1;
    }
}

// Held steps are counted on top of their state: an IDLE step with hold 1 raises both IDLE_COUNT
// and HELD_COUNT. In the states not listed, such as COMPLETED or PREEMPTED, the hold is ignored.
bool counts_as_held(Step *s) {
    switch (s->state_code) {
        case Step::IDLE:
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::UNEXPANDED: {
            int hold = s->stepVars().hold;
            return hold == 1 || hold == 2;
        }
        default:
            return false;
    }
}

}  // namespace

// --- counters ---

void ScheddStepMachine::setStepCounts(Step *step) {
    if (!step) return;
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", "QdDaemon::setStepCounts",
             count_lock.value());
    // The state counter and HELD_COUNT change under one write hold, so a reader never sees one
    // without the other.
    PlainHold count_hold(count_lock, PlainHold::WRITE);
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", "QdDaemon::setStepCounts",
             count_lock.value());
    // Call this once the step has its new state and hold. For a change from IDLE to STARTING,
    // dequeueStep first lowers IDLE_COUNT, the state is set, and this then raises STARTING_COUNT.
    int c = counter_of(step->state_code);
    if (c >= 0) stepCounts[c]++;
    if (counts_as_held(step)) stepCounts[HELD_COUNT]++;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", "QdDaemon::setStepCounts",
             count_lock.value());
    count_hold.release();
}

// The exact reverse of setStepCounts. It works from the step's present state and hold, so it must
// run before either is changed; otherwise it lowers a counter that the step never raised.
void ScheddStepMachine::dequeueStep(ScheddStep *record) {
    Step *step = record ? record->step() : nullptr;
    if (!step) return;
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", "QdDaemon::dequeueStep",
             count_lock.value());
    PlainHold count_hold(count_lock, PlainHold::WRITE);
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", "QdDaemon::dequeueStep",
             count_lock.value());
    int c = counter_of(step->state_code);
    if (c >= 0) stepCounts[c]--;
    if (counts_as_held(step)) stepCounts[HELD_COUNT]--;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", "QdDaemon::dequeueStep",
             count_lock.value());
    count_hold.release();
}

// --- state changes ---

// --- verification and job commands ---

void ScheddStepMachine::verifyJobStatus(ScheddStep *record) {
    // For a step whose state is settled the CM is simply told again. For one that may still be in
    // flight, the startds of its machines are asked instead.
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n",
             record->stepId().data());
    switch (st->state_code) {
        case Step::COMPLETED:
            _reports.tellCM(record, Step::COMPLETED, st->completion_code, nullptr);
            break;
        case Step::IDLE:
            // The one case where the state told differs from the step's own: IDLE is reported as
            // VACATED.
            _reports.tellCM(record, Step::VACATED);
            break;
        case Step::REMOVED:
            _reports.tellCM(record, Step::REMOVED);
            break;
        case Step::NOTRUN:
            _reports.tellCM(record, Step::NOTRUN);
            break;
        default:
            // Covers every state not named above, among them PENDING, STARTING, RUNNING and
            // REMOVE_PENDING.
            sendCommands(_orders, record, st, 55);
            break;
    }
}

// Finds the machine's queue or makes it. The search and the insertion share one hold of the mutex,
// so two threads asking for the same new name get the same queue. The name must match exactly
// here.
MachineQueue *ScheddStepMachine::startdQueue(const string &machineName) {
    std::lock_guard<std::mutex> l(_startd_queue_mutex);
    for (auto &entry : _startd_queues)
        if (entry.first == machineName) return entry.second;
    MachineQueue *q = new MachineQueue(machineName.data(), _d.startdPortNumber(), MZ_SOCKET_STREAM);
    _startd_queues.emplace_back(machineName, q);
    // No reference is added for the caller; the queue is kept by _startd_queues until
    // releaseStartdQueues.
    return q;
}

// Looks up only and never makes a queue. Names are compared as host names, so spellings that
// startdQueue keeps apart may match. The loop does not stop at a match: the last one wins, and
// null means none.
MachineQueue *ScheddStepMachine::knownStartdQueue(const string &host) {
    MachineQueue *queue = nullptr;
    std::lock_guard<std::mutex> l(_startd_queue_mutex);
    for (auto &entry : _startd_queues)
        if (ScheddPeer::sameHostName(entry.first.data(), host.data())) queue = entry.second;
    return queue;
}

void ScheddStepMachine::releaseStartdQueues(const char *label) {
    std::lock_guard<std::mutex> l(_startd_queue_mutex);
    // One reference is given back per entry, and the table is cleared under the same hold, so no
    // lookup can return a queue already released.
    for (auto &entry : _startd_queues) entry.second->rel_ref(label);
    _startd_queues.clear();
}

bool ScheddStepMachine::idle() {
    static const char *who = "ScheddDaemonControl::idle";
    dprintfx(D_LOCKING, "%s: Attempting to get share of _d.count_lock, value = %d\n", who,
             count_lock.value());
    PlainHold count_hold(count_lock, PlainHold::READ);
    dprintfx(D_LOCKING, "%s: Got share of _d.count_lock, value = %d\n", who, count_lock.value());
    // Only these four counters decide. Five steps in IDLE_COUNT and none in the four give true; a
    // single PENDING step gives false. The read hold covers all four, so they belong to the same
    // moment.
    bool idle = stepCounts[RUNNING_COUNT] == 0 && stepCounts[STARTING_COUNT] == 0 &&
                stepCounts[PENDING_COUNT] == 0 && stepCounts[REMOVE_PENDING_COUNT] == 0;
    dprintfx(D_LOCKING, "%s: Releasing _d.count_lock, value = %d\n", who, count_lock.value());
    count_hold.release();
    return idle;
}

int ScheddStepMachine::machineIndex(ScheddStep *record, MzMachine *machine) {
    QdStep *st = record ? record->step() : nullptr;
    // -1 also stands for a record without a step, so callers need a single test.
    return st ? st->machineIndex(machine) : -1;
}

void ScheddStepMachine::storeStep(Step *step, const char *who) {
    // For callers that go on regardless: with no job queue nothing happens, and a failed write is
    // only logged.
    if (!_spool.spoolJobQueue() || !step) return;
    if (_spool.storeStepChecked(step, who) < 0) {
        // Saved at once, because the calls made for the log message may change errno.
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot store updated step %s, errno = %d (%s)\n", who,
                 step->id().data(), e, strerror(e));
    }
}

// Negative on failure, with the reason left to the caller. Without a job queue errno is set to
// EIO, so that a caller who logs it has a meaningful value.
int ScheddStepMachine::storeStepChecked(Step *step, const char *who) {
    if (!step) return -1;
    JobQueue *jobQueue = _spool.spoolJobQueue();
    if (!jobQueue) {
        errno = EIO;
        return -1;
    }
    string id = step->id();
    bool trace = dprintf_flag_is_set(D_SPOOL);
    int64_t data0 = 0, file0 = 0;
    // The sizes are fetched only when the spool trace is on, as they serve nothing else. Growth
    // from 1000 to 1040 is logged as +40(1040).
    if (trace) {
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", id.data());
        data0 = jobQueue->dataSize();
        file0 = jobQueue->fileSize();
    }
    int rc = jobQueue->update(*step);
    // After a failed update no further queue call is made here, which leaves errno as the update
    // set it.
    if (rc >= 0 && trace) {
        int64_t data1 = jobQueue->dataSize(), file1 = jobQueue->fileSize();
        dprintfx(D_SPOOL,
                 "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size "
                 "changed by +%lld(%lld)\n",
                 who, id.data(), (long long)(data1 - data0), (long long)data1,
                 (long long)(file1 - file0), (long long)file1);
    }
    return rc;
}

// --- end of a job ---

void ScheddStepMachine::stepsHaveTerminated(ScheddJob *jobRecord) {
    // The order counts: the history is written while the job is still whole, and either of the two
    // early returns leaves the job, its spool files and its queue entry in place.
    QdJob *job = jobRecord ? jobRecord->job() : nullptr;
    if (!job) return;
    string id = job->id();
    dprintfx(D_SCHEDD, "stepsHaveTerminated: Every step of job %s has ended.\n", id.data());
    // The steps not yet in the job history are written before the job goes.
    _d.appendJobHistory(jobRecord);
    // A recurring job stays for its next occurrence.
    if (_d.requeueRecurringJob(jobRecord)) return;
    // A job of another cluster goes once its output files are home.
    if (_d.copyOutputFilesBack(jobRecord)) return;
    // Reached only by a job that neither recurs nor waits for its output files.
    _d.clearSpoolDirectory(job, 1);
    // A missing queue or a failed removal does not keep the job: the failure is logged and
    // deleteJob still follows.
    JobQueue *jobQueue = _spool.spoolJobQueue();
    if (jobQueue && jobQueue->terminate(*job) < 0)
        dprintfx(D_ALWAYS,
                 "stepsHaveTerminated: Cannot remove job %s from the job queue (errno %d).\n",
                 id.data(), errno);
    // Comes last because the steps above still use job; neither pointer is touched after it.
    _d.deleteJob(job);
}
