// The schedd's accounting: the flags and history objects of every
// configuration pass, the appends of ended steps and jobs, and the usage
// reports of the execute machines stored into the steps. The daemon owns
// one and forwards its accounting calls here.
#ifndef SCHEDD_SCHEDDHISTORY_H
#define SCHEDD_SCHEDDHISTORY_H

#include <atomic>

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

class DispatchUsage;
class HistoryFile;
class JobHistoryFile;
class Reservation;
class ReservationHistoryFile;
class ScheddJob;
class ScheddRegistry;
class ScheddSpoolAccess;
class ScheddStep;
class Status;

class ScheddHistory {
  public:
    // registry: where a job's step records are found; spool: where a step
    // written to the history is stored with its mark.
    ScheddHistory(ScheddRegistry &registry, ScheddSpoolAccess &spool)
        : _registry(registry), _spool(spool) {}
    ScheddHistory(const ScheddHistory &) = delete;
    ScheddHistory &operator=(const ScheddHistory &) = delete;

    // At start-up and at every reconfiguration: the flags from ACCT, and a
    // new history object for each kind that is on (the old ones go), on
    // HISTORY and RESERVATION_HISTORY (default: "history" and
    // "reservation_history" in the spool) with HISTORY_PERMISSION (octal;
    // 0660 when unset).
    void configAccounting();
    // Destroys both history objects (shut-down).
    void closeHistoryFiles();
    // A step entered Completed, Removed or Not Run: its record is appended
    // when job accounting is on, the job history object exists and the
    // step's history mark is 0. The caller holds the step's write lock.
    // 1 written, 0 the write failed, -1 nothing to write. With store, a
    // written step is stored with its mark; without, the caller stores it.
    int appendStepHistory(ScheddStep *record, bool store = true);
    // The job has ended: every step whose history mark is 0 is appended,
    // each under its write lock. The number written.
    int appendJobHistory(ScheddJob *jobRecord);
    // The central manager removed occurrences of r: their texts go to the
    // reservation history file when reservation accounting is on. As above.
    int appendReservationHistory(Reservation *r);
    // Under historyObjectsLock (read): the job (kind 0) or reservation
    // history object, or null.
    HistoryFile *historyFile(int kind);
    // A machine's usage report for a step (its write lock held): the
    // figures go into the machine status's current dispatch usage, which
    // the step's usage entry for that machine lists; the step's totals are
    // recomputed when as many reports as the step has machines have come
    // in since the last time.
    void storeUsage(ScheddStep *record, const string &machine, Status *status,
                    DispatchUsage &received);

    // Accounting flag bits (ACCT_JOB_BIT 1, ACCT_RESERVATION_BIT 8 of
    // HistoryFile.h): from ACCT at every configuration pass, switched by
    // codes 113 and 145, cleared by a failed history write.
    std::atomic<int> accountingFlags{0};
    JobHistoryFile *jobHistory = nullptr;
    ReservationHistoryFile *reservationHistory = nullptr;
    // Held for read while an object is used, for write while they change.
    Semaphore historyObjectsLock{1, 0, 0};

  private:
    ScheddRegistry &_registry;
    ScheddSpoolAccess &_spool;
};

#endif
