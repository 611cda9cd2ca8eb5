// The schedd's run-time record of a job: what only the running schedd
// needs and never goes to the spool or the wire. The registry indexes the
// records by job id; a record lives as long as someone holds a reference
// on it (the job tree, each of the job's step records, lookups).
#ifndef SCHEDD_SCHEDDJOB_H
#define SCHEDD_SCHEDDJOB_H

#include <atomic>

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

class QdJob;
class IntervalTimer;

class ScheddJob final {
  public:
    // Takes a reference on the job; the step count is the length of the
    // job's step list now.
    explicit ScheddJob(QdJob *job);
    ScheddJob(const ScheddJob &) = delete;
    ScheddJob &operator=(const ScheddJob &) = delete;

    // The new count. The record is freed when a release brings the count
    // to 0; a release below 0 ends the process at once.
    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);
    // The count now (for traces).
    virtual int display_ref();

    // The job's own lock: write, read, release. A record without a job only
    // writes the null-job trace and takes no lock.
    void Lock(const char *label);
    void ShareLock(const char *label);
    void UnLock(const char *label);

    // One more step of the job has ended; the number still outstanding.
    int incrementCompletedCount();
    // No step counted as ended (a recurring job's next occurrence).
    void resetCompletedCount();

    QdJob *job() const { return _job; }
    // The job's id, kept from the start: the registry compares it at every
    // lookup, and a job's id never changes.
    const string &jobId() const { return _job_id; }
    int stepCount() const { return _step_count; }
    int completedStepCount() const { return _completed_step_count; }

    // The heartbeat timer of an interactive job (owned; stopped and freed
    // with the record): made with the record of an interactive job.
    IntervalTimer *heartbeatTimer() const { return _heartbeat_timer; }
    void heartbeatTimer(IntervalTimer *t) { _heartbeat_timer = t; }

    // Set while the job is being completed (its interface client no
    // longer ends it itself); 0 at creation.
    int beingCompleted = 0;

  private:
    // Records go at their last release, never directly.
    ~ScheddJob();

    QdJob *_job;
    string _job_id;
    int _step_count;
    int _completed_step_count = 0;
    IntervalTimer *_heartbeat_timer = nullptr;
    // Counted without a lock: a lock of its own for each record (made at
    // the first reference) cost more than the rest of the record.
    std::atomic<int> _ref_count{0};
    Semaphore completedStepCount_lock;
};

#endif
