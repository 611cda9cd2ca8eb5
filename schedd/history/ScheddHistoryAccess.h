// The job and reservation history and the usage records as the history
// folder's requests reach them: the history objects and their lock, the
// accounting switches, a machine's usage report for a step. The daemon
// object implements it (schedd/daemon/QdDaemon.h owns the history objects
// and describes each operation).
#ifndef SCHEDD_SCHEDDHISTORYACCESS_H
#define SCHEDD_SCHEDDHISTORYACCESS_H

#include <atomic>

#include "coremz/runtime/string.h"
#include "schedd/context/ScheddCurrent.h"

class DispatchUsage;
class FairShareHashtable;
class FairShareQueue;
class HistoryFile;
class ScheddStep;
class Semaphore;
class Status;

// current(): the history of the schedd's daemon while it lives, else null.
class ScheddHistoryAccess : public ScheddCurrent<ScheddHistoryAccess> {
  public:
    virtual ~ScheddHistoryAccess() = default;

    // Held for read while a history object is used, for write while they
    // change.
    virtual Semaphore &historyLock() = 0;
    // Under the lock (read): the job (kind 0) or reservation history
    // object, or null.
    virtual HistoryFile *historyFile(int kind) = 0;
    // The accounting flag bits (ACCT_JOB_BIT, ACCT_RESERVATION_BIT).
    virtual std::atomic<int> &accountingBits() = 0;
    // A machine's usage report for a step (its write lock held).
    virtual void storeUsage(ScheddStep *record, const string &machine, Status *status,
                            DispatchUsage &received) = 0;
    // The fair-share table, and the fair-share spool queue (null while it
    // is not open).
    virtual FairShareHashtable *fairShareTable() = 0;
    virtual FairShareQueue *fairShareSpool() = 0;
};

#endif
