// The job manager: owns the run-time state of the one step this starter
// runs (its status manager and status file) and carries out the orders the
// starter's handlers and signal hooks pass on. SerialMgr runs serial and
// Zorbane steps, ParallelMgr and MpichMgr parallel ones.
//
// The set-up chain (prologs, credentials, the user's program), the orders'
// work, the epilogs and the parallel task starts are not built yet: their
// operations are here so that the starter's handlers call them, and each
// logs once that it is not built (MZ_NOT_BUILT).
#ifndef STARTER_JOBMGR_H
#define STARTER_JOBMGR_H

#include "coremz/runtime/string.h"

class Job;
class JobStep;
class StatusFile;
class StatusMgr;

class JobMgr {
  public:
    // The status file is made in the execute directory, named by the step
    // id; the status manager works on the job's first step.
    explicit JobMgr(Job *job);
    virtual ~JobMgr();
    JobMgr(const JobMgr &) = delete;
    JobMgr &operator=(const JobMgr &) = delete;

    Job *job() const { return _job; }
    // The full job of the step: the job itself for serial steps.
    Job *fullJob() const { return _full_job; }
    JobStep *step() const { return _step; }
    StatusMgr *statusMgr() const { return _status_mgr; }
    StatusFile *statusFile() const { return _status_file; }

    virtual const char *jobType() = 0;

    // The set-up chain of a new step, and the take-over of a step after a
    // starter ended.
    virtual void runJob();
    virtual void jobRecovery();

    // Orders (startd orders and the starter's signals).
    virtual void vacateOrder();
    virtual void removeOrder();
    virtual void killOrder();
    virtual void suspendOrder();
    virtual void resumeOrder();
    virtual void flushOrder();
    virtual void rejectOrder(const string &message);
    virtual void completeOrder();
    virtual void initiateExecOrder();

    // Limit notices of the startd (kinds 0 to 5).
    virtual void hardLimitExceeded(int kind);
    virtual void softLimitExceeded(int kind);

    // Checkpoint: what a checkpoint update asks the job manager to do once
    // the checkpoint has ended.
    virtual void enforceActionAfterCkpt(int return_code, int terminating);

    // Requests of processes of the step and of other starters.
    virtual void runSlaveTask(int fd, int command);
    virtual void updateTaskPids(int *pids, int count);
    virtual void processTaskStatus(unsigned task_id, unsigned status, string host, int limit);
    virtual void setMasterHostPort(string host, int port);
    virtual void childStartupFailure(int pid, const string &message);
    virtual void removeStep(string message);

    // In a forked child that could not become its program: reports message
    // to the parent starter on its socket at path (StarterFailure, three
    // tries at most) and ends the child with exit status -1.
    [[noreturn]] void startupFailure(const string &message, const char *path);

    // Number of task instances of the step on this machine.
    int taskInstanceCount() const;

  protected:
    Job *_job;
    Job *_full_job;
    JobStep *_step;
    StatusFile *_status_file;
    StatusMgr *_status_mgr;
};

class SerialMgr : public JobMgr {
  public:
    using JobMgr::JobMgr;
    const char *jobType() override { return "SERIAL"; }
};

class ParallelMgr : public JobMgr {
  public:
    using JobMgr::JobMgr;
    const char *jobType() override { return "PARALLEL"; }
    void runSlaveTask(int fd, int command) override;
};

class MpichMgr : public JobMgr {
  public:
    using JobMgr::JobMgr;
    const char *jobType() override { return "MPICH PARALLEL"; }
    void runSlaveTask(int fd, int command) override;
    void setMasterHostPort(string host, int port) override;
};

#endif
