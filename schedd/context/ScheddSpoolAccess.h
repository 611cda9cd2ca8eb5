// The schedd's spool as the folders below the daemon reach it: the job
// queue, the steps written to it, the keys of its records, and the lock of
// the staged executables. The daemon object implements it (schedd/daemon/
// QdDaemon.h owns the spool queues).
#ifndef SCHEDD_SCHEDDSPOOLACCESS_H
#define SCHEDD_SCHEDDSPOOLACCESS_H

#include <functional>

#include "schedd/context/ScheddCurrent.h"

class JobQueue;
class Semaphore;
class Step;

// current(): the spool of the schedd's daemon while it lives, else null.
class ScheddSpoolAccess : public ScheddCurrent<ScheddSpoolAccess> {
  public:
    virtual ~ScheddSpoolAccess() = default;

    // The job queue; null before it is opened and after it is closed.
    virtual JobQueue *spoolJobQueue() = 0;
    // Runs round in one spool batch, the spool files that the final
    // clean-ups of jobs in it remove (clearSpoolDirectory) collected; they
    // are removed side by side once the batch has synced the jobs out of
    // the job queue.
    virtual void spoolRound(const std::function<void()> &round) = 0;
    // Writes the step to the job queue: the store's result (negative when
    // it failed, errno set).
    virtual int storeStepChecked(Step *step, const char *who) = 0;
    // The same, with a failure logged (who names the caller).
    virtual void storeStep(Step *step, const char *who) = 0;
    virtual void clearJobQueueKey(int key) = 0;
    // The next reservation number, drawn from the reservation queue; -1
    // without a reservation queue.
    virtual int createRid() = 0;
    // Held shared while a staged executable is sent, exclusively while a
    // step's spool files are removed.
    virtual Semaphore &stagedExecutablesLock() = 0;
    // Whether the schedd was drained by an administrator before a spool
    // failure (its recovery then leaves it drained).
    virtual void setDrainedBeforeSpoolError(bool drained) = 0;
};

#endif
