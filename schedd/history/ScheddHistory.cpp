/*
 * Writes ended steps and jobs and removed reservations to the history files, and collects the
 * machines' usage reports in the steps. An append tests its flag bit first, then takes
 * historyObjectsLock for read and tests the object pointer, since a reconfiguration may come
 * between the two. Steps go out one by one as they end, and the job's end picks up those whose
 * history mark is still 0. storeUsage touches neither the files nor that lock and relies on the
 * step's write lock, which its caller holds.
 */
#include "schedd/history/ScheddHistory.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/debug.h"
#include "schedd/history/HistoryFile.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

const char *const OBJECTS_LOCK = "historyObjectsLock";

// ACCT: blank-separated words; A_ON job accounting, A_RES reservation
// accounting, A_DETAIL and A_VALIDATE the other bits, A_OFF none.
int parse_acct(const string &text) {
    // Words are taken from left to right and A_OFF clears what came before it, so "A_ON A_OFF
    // A_RES" leaves just the reservation bit.
    int flags = 0;
    const char *p = text.data();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        if (p == b) continue;
        std::string w(b, size_t(p - b));
        if (strcasecmp(w.c_str(), "A_ON") == 0)
            flags |= ACCT_JOB_BIT;
        else if (strcasecmp(w.c_str(), "A_RES") == 0)
            flags |= ACCT_RESERVATION_BIT;
        else if (strcasecmp(w.c_str(), "A_DETAIL") == 0)
            flags |= ACCT_DETAIL_BIT;
        else if (strcasecmp(w.c_str(), "A_VALIDATE") == 0)
            flags |= ACCT_VALIDATE_BIT;
        else if (strcasecmp(w.c_str(), "A_OFF") == 0)
            flags = 0;
        else
            dprintfx(D_ALWAYS, "ACCT: unknown setting %s ignored.\n", w.c_str());
    }
    return flags;
}

// HISTORY_PERMISSION: octal permission bits; 0660 when unset or unusable.
unsigned history_mode(const string &text) {
    if (text.empty()) return 0660;
    char *end = nullptr;
    unsigned long v = strtoul(text.data(), &end, 8);
    // The whole text must be octal: "640" gives 0640, while "689" stops at the 8 and "1777"
    // exceeds 0777, so both fall back to 0660.
    if (end == text.data() || *end != '\0' || v > 0777) {
        dprintfx(D_ALWAYS, "HISTORY_PERMISSION %s is not an octal permission; 0660 is used.\n",
                 text.data());
        return 0660;
    }
    return unsigned(v);
}

int machine_count(ScheddStep *record) {
    QdStep *step = record ? record->step() : nullptr;
    int n = step ? step->machineCount() : 0;
    return n > 0 ? n : (record ? record->machineCount : 0);
}

}  // namespace

// The parameters are read before the lock is taken, so appends wait just for the exchange of the
// objects.
void ScheddHistory::configAccounting() {
    static const char *sig = "void QdDaemon::configAccounting()";
    MzConfig *c = MzNetProcess::theConfig;
    if (c == nullptr) return;
    int flags = parse_acct(c->param_string("ACCT"));
    string spool = c->param_string("SPOOL");
    string jobDefault = spool.empty() ? string() : spool + "/history";
    string resDefault = spool.empty() ? string() : spool + "/reservation_history";
    string jobPath = c->param_string("HISTORY", jobDefault.data());
    string resPath = c->param_string("RESERVATION_HISTORY", resDefault.data());
    unsigned mode = history_mode(c->param_string("HISTORY_PERMISSION"));

    // The write lock waits until the appends holding it for read are done, so no object is deleted
    // while one of them uses it.
    SemaphoreHolder objects(historyObjectsLock, SemaphoreHolder::WRITE, OBJECTS_LOCK, sig);
    delete jobHistory;
    jobHistory = nullptr;
    delete reservationHistory;
    reservationHistory = nullptr;
    accountingFlags.store(flags);
    // Each object gets the address of the shared flags, not a copy; a kind that is off keeps a
    // null pointer, which the appends test.
    if (flags & ACCT_JOB_BIT)
        jobHistory = new JobHistoryFile(jobPath.data(), &accountingFlags, mode);
    if (flags & ACCT_RESERVATION_BIT)
        reservationHistory = new ReservationHistoryFile(resPath.data(), &accountingFlags, mode);
    objects.release();
}

// The flags are left alone; an append that comes later finds a null pointer and writes nothing.
void ScheddHistory::closeHistoryFiles() {
    static const char *sig = "void QdDaemon::closeHistoryFiles()";
    SemaphoreHolder objects(historyObjectsLock, SemaphoreHolder::WRITE, OBJECTS_LOCK, sig);
    delete jobHistory;
    jobHistory = nullptr;
    delete reservationHistory;
    reservationHistory = nullptr;
    objects.release();
}

HistoryFile *ScheddHistory::historyFile(int kind) {
    return kind == 0 ? static_cast<HistoryFile *>(jobHistory)
                     : static_cast<HistoryFile *>(reservationHistory);
}

int ScheddHistory::appendStepHistory(ScheddStep *record, bool store) {
    static const char *sig = "int QdDaemon::appendStepHistory(ScheddStep*)";
    QdStep *step = record ? record->step() : nullptr;
    if (step == nullptr) return -1;
    int state = step->state_code;
    if (state != Step::COMPLETED && state != Step::REMOVED && state != Step::NOTRUN) return -1;
    if (!(accountingFlags.load() & ACCT_JOB_BIT) || step->history_mark != 0) return -1;
    // Stays -1 when the flag is on but the object is gone, so the caller can tell "nothing to
    // write" from a failed write, which is 0.
    int rc = -1;
    SemaphoreHolder objects(historyObjectsLock, SemaphoreHolder::READ, OBJECTS_LOCK, sig);
    if (jobHistory)
        rc = record->readAtStart ? jobHistory->appendOnce(step) : jobHistory->append(step);
    objects.release();
    // The mark goes to the spool with the step, so that a restarted schedd
    // does not write the step again when its job ends.
    if (rc == 1 && store && _spool.spoolJobQueue()) _spool.storeStep(step, sig);
    return rc;
}

// Unlike appendStepHistory this does not look at the step's state, so a vacated step is written
// too, and it stores nothing in the spool. Failed writes are not counted in the result.
int ScheddHistory::appendJobHistory(ScheddJob *jobRecord) {
    static const char *sig = "int QdDaemon::appendJobHistory(ScheddJob*)";
    QdJob *job = jobRecord ? jobRecord->job() : nullptr;
    if (job == nullptr) return 0;
    int written = 0;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        QdStep *qs = dynamic_cast<QdStep *>(s);
        ScheddStep *record = qs ? _registry.findStep(qs, sig) : nullptr;
        if (record) record->Lock(sig);
        // The flag is read anew for each step, because a failed write clears it and the steps
        // after it must then be skipped.
        if ((accountingFlags.load() & ACCT_JOB_BIT) && s->history_mark == 0) {
            SemaphoreHolder objects(historyObjectsLock, SemaphoreHolder::READ, OBJECTS_LOCK, sig);
            // A step without a record in the registry is treated like one read at start-up and
            // goes through appendOnce, without a step lock.
            bool once = record == nullptr || record->readAtStart;
            if (jobHistory && (once ? jobHistory->appendOnce(s) : jobHistory->append(s)) == 1)
                written++;
            objects.release();
        }
        if (record) {
            record->UnLock(sig);
            record->rel_stepRef(sig);
        }
    }
    return written;
}

int ScheddHistory::appendReservationHistory(Reservation *r) {
    static const char *sig = "int QdDaemon::appendReservationHistory(Reservation*)";
    if (r == nullptr || !(accountingFlags.load() & ACCT_RESERVATION_BIT)) return -1;
    int rc = -1;
    SemaphoreHolder objects(historyObjectsLock, SemaphoreHolder::READ, OBJECTS_LOCK, sig);
    if (reservationHistory) rc = reservationHistory->append(r);
    objects.release();
    return rc;
}

void ScheddHistory::storeUsage(ScheddStep *record, const string &machine, Status *status,
                               DispatchUsage &received) {
    QdStep *step = record ? record->step() : nullptr;
    if (step == nullptr || status == nullptr) return;
    DispatchUsage *current = status->dispatchUsage();
    if (current == nullptr) {
        current = new DispatchUsage();
        status->dispatchUsage(current);
    }
    received.assign(*current);
    // The machine's usage entry lists each dispatch once.
    MachineUsage *mu = step->machineUsage(machine);
    // The search goes by address: the status keeps one usage object across reports, so a second
    // report from the same machine adds no second entry.
    bool listed = false;
    UiLink<DispatchUsage> *cur = nullptr;
    for (int i = 0, n = mu->dispatches.count(); i < n && !listed; i++)
        listed = mu->dispatches._list.next(cur) == current;
    if (!listed) mu->addDispatchUsage(current);
    record->usageReports++;
    // With 3 machines the first two reports leave the totals alone and the third recomputes them
    // and restarts the count. Reports are counted, not distinct machines, and a machine count of 0
    // recomputes at each report.
    if (record->usageReports >= machine_count(record)) {
        step->recalcUsageTotal();
        record->usageReports = 0;
    }
}
