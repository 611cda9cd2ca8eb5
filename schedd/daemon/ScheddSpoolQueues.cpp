/*
 * Opens the schedd's spool queues, routes their access errors and closes them. Each create call
 * builds a path below SPOOL and hands the queue a static callback with this object as its
 * argument; when an access fails, the callback passes that queue's path on to the spool failure
 * service. The fair-share records are scanned into the daemon's table once their queue is open.
 * Closing needs the compaction timer stopped first, as it holds pointers to the same queues.
 */
#include "schedd/daemon/ScheddSpoolQueues.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "coremz/model/FairShareData.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/spool/FairShareQueue.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/ReservationQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/daemon/ScheddSpoolFailure.h"
#include "schedd/daemon/ScheddSpoolTimer.h"

namespace {

// Opens one queue; its path is stored in path. Null (logged) on failure.
template <class Q>
Q *open_queue(const char *suffix, string &path, JobQueue::ErrorCallback cb, void *arg,
              const char *what, const char *prefix) {
    // No configuration at all is treated like an empty SPOOL: the reason is logged and path stays
    // as it was.
    string spool =
        MzNetProcess::theConfig ? MzNetProcess::theConfig->param_string("SPOOL") : string();
    if (spool.empty()) {
        dprintfx(D_ALWAYS, "%s%s: Cannot create %s: no spool directory is configured.\n", prefix,
                 dprintf_command(), what);
        return nullptr;
    }
    // Set before the queue is built, because the error callback reads the path from this object
    // and could be called from then on.
    path = spool + suffix;
    // With the mask at 0 the files get exactly mode 0660, so the group can write. The mask belongs
    // to the whole process; a failed open falls through the catch and restores it too.
    mode_t old = umask(0);
    Q *q = nullptr;
    try {
        q = new Q(path.data(), O_RDWR | O_CREAT, 0660, cb, arg);
    } catch (const JobQueueOpenError &e) {
        dprintfx(D_ALWAYS, "%s%s: Cannot create %s. %s\n", prefix, dprintf_command(), what,
                 e.what());
    }
    umask(old);
    return q;
}

}  // namespace

int ScheddSpoolQueues::createReservationQueue() {
    reservationQueue = open_queue<ReservationQueue>("/reservation_queue", reservationQueuePath,
                                                    &setReservationQueueSpoolError, this,
                                                    "reservation queue", "RES: ");
    return reservationQueue ? 0 : -1;
}

int ScheddSpoolQueues::createJobQueue() {
    jobQueue = open_queue<JobQueue>("/job_queue", jobQueuePath, &setJobQueueSpoolError, this,
                                    "job queue", "");
    return jobQueue ? 0 : -1;
}

int ScheddSpoolQueues::createFairShareQueue() {
    fairShareQueue =
        open_queue<FairShareQueue>("/fair_share_queue", fairShareQueuePath,
                                   &setFairshareQueueSpoolError, this, "Fair Share queue", "");
    return fairShareQueue ? 0 : -1;
}

// The order changes here: failed() takes the function first.
void ScheddSpoolQueues::spoolFailed(const char *queue, const char *function) {
    _failure.failed(function, queue);
}

// The pointer must be the one the create call passed as this, and the object must outlive its
// queues.
void ScheddSpoolQueues::setJobQueueSpoolError(void *q, const char *function) {
    ScheddSpoolQueues *self = static_cast<ScheddSpoolQueues *>(q);
    self->spoolFailed(self->jobQueuePath.data(), function);
}

void ScheddSpoolQueues::setReservationQueueSpoolError(void *q, const char *function) {
    ScheddSpoolQueues *self = static_cast<ScheddSpoolQueues *>(q);
    self->spoolFailed(self->reservationQueuePath.data(), function);
}

void ScheddSpoolQueues::setFairshareQueueSpoolError(void *q, const char *function) {
    ScheddSpoolQueues *self = static_cast<ScheddSpoolQueues *>(q);
    self->spoolFailed(self->fairShareQueuePath.data(), function);
}

// Called by scan() for the records of the queue. A missing daemon or record is skipped; the result
// is 0 either way.
int ScheddSpoolQueues::fairShareFromSpool(FairShareData *record) {
    QdDaemon *d = QdDaemon::theQdDaemon;
    if (!d || !record) return 0;
    string key = FairShareData::formKey(record->type, record->name());
    d->globalScheddFairShareHashtable->insert(
        key, record, "static int QdDaemon::fairShareFromSpool(FairShareData*)");
    return 0;
}

void ScheddSpoolQueues::closeSpoolQueues(JobQueueTimer &timer) {
    // The compaction timer looks at the queues: it stops, and no pass runs
    // while they go.
    timer.stop();
    timer.queues.clear();
    JobQueue *job;
    ReservationQueue *reservation;
    FairShareQueue *fairShare;
    {
        // The pointers are taken and set to null in one step under the mutex, so two callers
        // cannot delete the same queue. A later call gets nulls, and deleting null does nothing.
        std::lock_guard<std::mutex> l(_mutex);
        job = jobQueue;
        reservation = reservationQueue;
        fairShare = fairShareQueue;
        jobQueue = nullptr;
        reservationQueue = nullptr;
        fairShareQueue = nullptr;
    }
    delete job;
    delete reservation;
    delete fairShare;
}

// A queue that was not opened counts as nothing to read, not as an error.
int ScheddSpoolQueues::readFairShareQueue() {
    if (!fairShareQueue) return 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: fairShareQueue = %p, &fairShareQueue = %p\n",
             (void *)fairShareQueue, (void *)&fairShareQueue);
    return fairShareQueue->scan(&fairShareFromSpool) < 0 ? -1 : 0;
}
