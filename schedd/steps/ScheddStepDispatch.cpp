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
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/fanout/ScheddJobCmd.h"
#include "schedd/records/ScheddStep.h"

namespace {

struct StepSearchPath {
    BT_Path::List list{0, 5};
};

// The counter of a state; -1 for a state without one.
int counter_of(int state) {
    switch (state) {
        case Step::RUNNING:
            return QdDaemon::RUNNING_COUNT;
        case Step::STARTING:
            return QdDaemon::STARTING_COUNT;
        case Step::PENDING:
            return QdDaemon::PENDING_COUNT;
        case Step::IDLE:
            return QdDaemon::IDLE_COUNT;
        case Step::UNEXPANDED:
            return QdDaemon::UNEXPANDED_COUNT;
        case Step::REMOVED:
            return QdDaemon::REMOVED_COUNT;
        case Step::REMOVE_PENDING:
            return QdDaemon::REMOVE_PENDING_COUNT;
        case Step::COMPLETED:
            return QdDaemon::COMPLETED_COUNT;
        case Step::NOTRUN:
            return QdDaemon::NOTRUN_COUNT;
        case Step::PREEMPT_PENDING:
            return QdDaemon::PREEMPT_PENDING_COUNT;
        case Step::PREEMPTED:
            return QdDaemon::PREEMPTED_COUNT;
        case Step::RESUME_PENDING:
            return QdDaemon::RESUME_PENDING_COUNT;
        default:
            return -1;
    }
}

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

void QdDaemon::setStepCounts(Step *step) {
    if (!step) return;
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", "QdDaemon::setStepCounts",
             count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", "QdDaemon::setStepCounts",
             count_lock.value());
    int c = counter_of(step->state_code);
    if (c >= 0) stepCounts[c]++;
    if (counts_as_held(step)) stepCounts[HELD_COUNT]++;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", "QdDaemon::setStepCounts",
             count_lock.value());
    count_lock.v();
}

void QdDaemon::dequeueStep(ScheddStep *record) {
    Step *step = record ? record->step() : nullptr;
    if (!step) return;
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", "QdDaemon::dequeueStep",
             count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", "QdDaemon::dequeueStep",
             count_lock.value());
    int c = counter_of(step->state_code);
    if (c >= 0) stepCounts[c]--;
    if (counts_as_held(step)) stepCounts[HELD_COUNT]--;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", "QdDaemon::dequeueStep",
             count_lock.value());
    count_lock.v();
}

// --- state changes ---

void QdDaemon::requeueAllSteps() {
    static const char *sig = "void QdDaemon::requeueAllSteps()";
    std::vector<ScheddStep *> records;
    dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", sig,
             globalScheddTreeLock.value());
    globalScheddTreeLock.pr();
    dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", sig,
             globalScheddTreeLock.value());
    StepSearchPath p;
    for (void *e = ScheddStepTreePath.locate_first(p.list); e;
         e = ScheddStepTreePath.locate_next(p.list)) {
        ScheddStep *r = static_cast<ScheddStep *>(e);
        r->get_stepRef("requeueAllSteps");
        records.push_back(r);
    }
    dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", sig,
             globalScheddTreeLock.value());
    globalScheddTreeLock.v();
    for (ScheddStep *r : records) {
        r->Lock("requeueAllSteps");
        r->flags &= ~ScheddStep::FROM_SPOOL;
        if (QdStep *st = r->step()) requeueStep(r, st->state_code);
        r->UnLock("requeueAllSteps");
        r->rel_stepRef("requeueAllSteps");
    }
}

// --- verification and job commands ---

void QdDaemon::verifyJobStatus(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n",
             record->stepId().data());
    switch (st->state_code) {
        case Step::COMPLETED:
            tellCM(record, Step::COMPLETED, st->completion_code, nullptr);
            break;
        case Step::IDLE:
            tellCM(record, Step::VACATED);
            break;
        case Step::REMOVED:
            tellCM(record, Step::REMOVED);
            break;
        case Step::NOTRUN:
            tellCM(record, Step::NOTRUN);
            break;
        default:
            sendCommands(record, st, 55);
            break;
    }
}

MachineQueue *QdDaemon::startdQueue(const string &machineName) {
    std::lock_guard<std::mutex> l(_startd_queue_mutex);
    for (auto &entry : _startd_queues)
        if (entry.first == machineName) return entry.second;
    MachineQueue *q = new MachineQueue(machineName.data(), startdPort(), MZ_SOCKET_STREAM);
    _startd_queues.emplace_back(machineName, q);
    return q;
}

void QdDaemon::storeStep(Step *step, const char *who) {
    if (!jobQueue || !step) return;
    if (storeStepChecked(step, who) < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot store updated step %s, errno = %d (%s)\n", who,
                 step->id().data(), e, strerror(e));
    }
}

int QdDaemon::storeStepChecked(Step *step, const char *who) {
    if (!step) return -1;
    if (!jobQueue) {
        errno = EIO;
        return -1;
    }
    string id = step->id();
    bool trace = dprintf_flag_is_set(D_SPOOL);
    int64_t data0 = 0, file0 = 0;
    if (trace) {
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", id.data());
        data0 = jobQueue->dataSize();
        file0 = jobQueue->fileSize();
    }
    int rc = jobQueue->update(*step);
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

void QdDaemon::stepsHaveTerminated(ScheddJob *jobRecord) {
    QdJob *job = jobRecord ? jobRecord->job() : nullptr;
    if (!job) return;
    string id = job->id();
    dprintfx(D_SCHEDD, "stepsHaveTerminated: Every step of job %s has ended.\n", id.data());
    // The steps not yet in the job history are written before the job goes.
    appendJobHistory(jobRecord);
    // A recurring job stays for its next occurrence.
    if (requeueRecurringJob(jobRecord)) return;
    // A job of another cluster goes once its output files are home.
    if (copyOutputFilesBack(jobRecord)) return;
    clearSpoolDirectory(job, 1);
    if (jobQueue && jobQueue->terminate(*job) < 0)
        dprintfx(D_ALWAYS,
                 "stepsHaveTerminated: Cannot remove job %s from the job queue (errno %d).\n",
                 id.data(), errno);
    deleteJob(job);
}
