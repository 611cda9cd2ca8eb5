/*
 * Keeps a job's run-time record alive by counting references without a lock, and passes lock
 * requests on to the semaphore of the job behind it. A new record has a count of 0 and holds one
 * reference on its job until it is destroyed, so its creator must take the first reference and the
 * last rel_ref deletes it. The count of completed steps has a semaphore of its own, separate from
 * the job's lock.
 */
#include "schedd/records/ScheddJob.h"

#include <cstdlib>

#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/HeartbeatTimer.h"
#include "schedd/records/QdJob.h"
#include "coremz/runtime/SemaphoreHolder.h"

// A null job is accepted: the record then has an empty id, no steps and no timer, and takes no
// reference.
ScheddJob::ScheddJob(QdJob *job)
    : _job(job),
      _job_id(job ? job->id() : string()),
      _step_count(job ? job->stepCount() : 0),
      completedStepCount_lock(1, 0, 0) {
    if (_job) _job->get_ref("ScheddJob::ScheddJob(QdJob*)");
    // The API client of an interactive job is watched for as long as the
    // record lives (or until the job is completed).
    if (_job && _job->isInteractive()) {
        HeartbeatTimer *t = new HeartbeatTimer(this);
        _heartbeat_timer = t;
        t->update_interval(HeartbeatTimer::firstInterval());
    }
}

ScheddJob::~ScheddJob() {
    // The timer was given this record, so it goes first, while the record still holds its job.
    if (_heartbeat_timer) {
        // Stopped for good (by the job's completion or removal before the
        // record goes, or here): its deletion then takes no lock.
        _heartbeat_timer->stop();
        delete _heartbeat_timer;
        _heartbeat_timer = nullptr;
    }
    if (_job) {
        QdJob *job = _job;
        // Cleared before the release, so that nothing running during it can reach the job through
        // this record.
        _job = nullptr;
        job->rel_ref("ScheddJob::~ScheddJob()");
    }
}

int ScheddJob::get_ref(const char *) {
    // fetch_add returns the count before the addition, so the first reference on a new record
    // gives 0 + 1 = 1.
    return _ref_count.fetch_add(1, std::memory_order_relaxed) + 1;
}

int ScheddJob::rel_ref(const char *) {
    // The release that brings the count to 0 sees every change made under
    // the references released before it.
    int n = _ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // A release with no reference left gives 0 - 1 = -1 and must not reach the deletion a second
    // time.
    if (n < 0) std::abort();
    if (n == 0) delete this;
    // n is a local, so returning it after the deletion reads nothing of the freed record; 0 tells
    // the caller that the record is gone.
    return n;
}

int ScheddJob::display_ref() { return _ref_count.load(std::memory_order_relaxed); }

void ScheddJob::Lock(const char *) {
    static const char *sig = "void ScheddJob::Lock(const char*)";
    // UnLock makes the same test, and _job changes only in the destructor, so a lock that was
    // skipped here is not released there.
    if (_job == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Job exclusive at line %d\n", sig, __LINE__);
        return;
    }
    Semaphore &l = _job->jobLock();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for write, value = %d\n", sig,
                 _job->id().data(), l.value());
    l.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got Job write lock, value = %d\n", sig, l.value());
}

void ScheddJob::ShareLock(const char *) {
    static const char *sig = "void ScheddJob::ShareLock(const char*)";
    if (_job == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Job shared at line %d\n", sig, __LINE__);
        return;
    }
    Semaphore &l = _job->jobLock();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for read, value = %d\n", sig,
                 _job->id().data(), l.value());
    l.pr();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got Job read lock, value = %d\n", sig, l.value());
}

void ScheddJob::UnLock(const char *) {
    static const char *sig = "void ScheddJob::UnLock(const char*)";
    if (_job == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Job at line %d\n", sig, __LINE__);
        return;
    }
    Semaphore &l = _job->jobLock();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing lock on Job %s , value = %d\n", sig, _job->id().data(),
                 l.value());
    // Gives back either kind of hold, the one from Lock or the one from ShareLock.
    l.v();
}

void ScheddJob::resetCompletedCount() {
    PlainHold count_hold(completedStepCount_lock, PlainHold::WRITE);
    _completed_step_count = 0;
    count_hold.release();
}

int ScheddJob::incrementCompletedCount() {
    static const char *sig = "int ScheddJob::incrementCompletedCount()";
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING,
                 "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n", sig,
                 completedStepCount_lock.value());
    PlainHold count_hold(completedStepCount_lock, PlainHold::WRITE);
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got completedStepCount_lock, value = %d\n", sig,
                 completedStepCount_lock.value());
    _completed_step_count++;
    // Worked out before the hold is released, so that concurrent callers get different numbers:
    // with three steps the calls return 2, 1 and 0, and just one caller sees the last step end.
    int outstanding = _step_count - _completed_step_count;
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing lock on completedStepCount_lock, value = %d\n", sig,
                 completedStepCount_lock.value());
    count_hold.release();
    return outstanding;
}
