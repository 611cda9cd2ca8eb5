// A recurring job's return: once every step of a job that runs in each
// occurrence of a recurring reservation has ended, the job stays in the
// queue for the next occurrence. Its history for the occurrence just over
// is written first (once per occurrence: the history marks are cleared
// afterwards), its spool files other than those it needs again go, its
// steps become Idle, and the central manager gets it back as a recurring
// arrival (171), whose answer binds the steps to that occurrence.
#include "coremz/model/Reservation.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/intake/ScheddJobNotices.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/RefHolder.h"

bool QdDaemon::requeueRecurringJob(ScheddJob *jobRecord) {
    static const char *sig = "bool QdDaemon::requeueRecurringJob(ScheddJob*)";
    QdJob *job = jobRecord ? jobRecord->job() : nullptr;
    if (job == nullptr) return false;
    UiLink<Step> *cur = nullptr;
    Step *first = job->getFirstStep(cur);
    if (first == nullptr) return false;
    const string rid = first->reservation_id.str();
    if (rid.length() == 0) return false;
    // A job bound to one named occurrence runs in that one alone; a job
    // bound to the series, or brought back before, recurs.
    int occurrence = -1;
    cut_occurrence_id(rid, occurrence);
    if (first->recurring == 0 && occurrence >= 0) return false;
    const int next = nextRecurringOccurrence(rid);
    if (next < 0) {
        dprintfx(D_RESERVATION,
                 "stepsHaveTerminated: Job %s: reservation %s has no occurrence left; the job "
                 "ends.\n",
                 job->id().data(), rid.data());
        return false;
    }
    dprintfx(D_SCHEDD, "stepsHaveTerminated: Job %s stays for occurrence %d of reservation %s.\n",
             job->id().data(), next, rid.data());
    clearSpoolDirectory(job, 0);
    cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        QdStep *qs = dynamic_cast<QdStep *>(s);
        ScheddStep *record = qs ? findStep(qs, sig) : nullptr;
        if (record) record->Lock(sig);
        s->history_mark = 0;
        s->recurring = 1;
        if (record) {
            record->flags &= ~ScheddStep::COMPLETION_COUNTED;
            requeueStep(record, Step::IDLE);
        }
        storeStep(s, "stepsHaveTerminated");
        if (record) {
            record->UnLock(sig);
            record->rel_stepRef(sig);
        }
    }
    jobRecord->resetCompletedCount();
    RefHolder<RecurringJobArrivedOutboundTransaction> t(
        new RecurringJobArrivedOutboundTransaction(MZ_CMD_RECURRING_JOB_ARRIVED, jobRecord), sig);
    queueJobUpdateToNegotiator(t.get());
    t.release();
    return true;
}
