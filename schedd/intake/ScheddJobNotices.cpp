#include "schedd/intake/ScheddJobNotices.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/wire/Element.h"
#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "util/BTree.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/peers/ScheddNotices.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/peers/ScheddInbound.h"
#include "schedd/records/CountedJobRef.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

// Removes the staged executables of job's steps from the spool.
void drop_executables(ScheddSpoolAccess *access, Job *job) {
    // The lock's trace names the caller as it always has.
    static const char *caller = "void {anonymous}::drop_executables(QdDaemon*, Job*)";
    string spool =
        MzNetProcess::theConfig ? MzNetProcess::theConfig->param_string("SPOOL") : string();
    if (spool.empty()) return;
    string id = job->id();
    UiLink<Step> *cur = nullptr;
    int i = 0;
    SemaphoreHolder executables(access->stagedExecutablesLock(), SemaphoreHolder::WRITE,
                                "executable lock", caller);
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur), i++) {
        char name[64];
        snprintf(name, sizeof name, "/job%06d.ickpt.%d", job->queue_key, i);
        string exe = spool + name;
        if (unlink(exe.data()) == 0)
            dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", id.data(), i,
                     exe.data());
    }
    executables.release();
}

}  // namespace

namespace {

// Takes the notice's reference on the job record.
Job *hold_record(ScheddJob *record, const char *who) {
    if (!record) return nullptr;
    int n = record->get_ref(who);
    Job *job = record->job();
    if (job && !job->schedd_host.empty())
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", who, job->id().data(),
                 n);
    return job;
}

void release_record(ScheddJob *record, Job *job, const char *who) {
    if (!record) return;
    string id = job ? job->id() : string("(none)");
    releaseJobRef(record, who, id);
}

Step *first_step(Job *job) {
    UiLink<Step> *cur = nullptr;
    return job ? job->getFirstStep(cur) : nullptr;
}

// A notice on the queue of an earlier central manager moves to the
// current one's; any other failed notice is sent again, and the link
// counts as broken until the central manager answers.
int retry_or_follow(OutboundTransAction *tx, int &retries, const char *prefix, Job *job) {
    MzNetProcess *d = ScheddCmReports::current() ? MzNetProcess::theMzNetProcess : nullptr;
    if (d && d->followCentralManager(tx, MzNetProcess::CM_UPDATE_QUEUE)) return 2;
    retries++;
    JobNoticeLink::failed();
    string id = job ? job->id() : string("(none)");
    // Said at the first failure and then now and again, not every second.
    if (retries == 1 || retries % 60 == 0)
        dprintfx(D_ALWAYS,
                 "%s: Job %s could not be sent to the central manager (%d attempts); it is sent "
                 "again until the central manager answers.\n",
                 prefix, id.data(), retries);
    return 1;
}

// Link state and the notice that new jobs join. Both locks are leaves:
// nothing else is locked while one of them is held, except a notice's own
// lock under open_m.
std::mutex link_m;
bool link_broken = false;
// The count of the negotiator's asks for every job at the link's last
// failure.
int64_t asked_at_failure = 0;
std::mutex open_m;
// Holds one reference while set.
JobArrivedOutboundTransaction *open_notice = nullptr;

const char *const open_label = "open job notice";

}  // namespace

void JobNoticeLink::failed() {
    std::lock_guard<std::mutex> l(link_m);
    link_broken = true;
    asked_at_failure = AllJobsAsks::count();
}

void JobNoticeLink::allJobsAsked() { AllJobsAsks::counted(); }

int64_t JobNoticeLink::jobsAsked() { return AllJobsAsks::count(); }

bool JobNoticeLink::broken() {
    std::lock_guard<std::mutex> l(link_m);
    return link_broken;
}

void JobNoticeLink::answered() {
    int64_t mark;
    {
        std::lock_guard<std::mutex> l(link_m);
        if (!link_broken) return;
        link_broken = false;
        mark = asked_at_failure;
    }
    int n = resendAll(mark);
    dprintfx(D_ALWAYS,
             "JOB_NEW: The central manager answers again; the reset notice is sent to it, which "
             "asks for the %d held jobs.\n",
             n);
}

int JobNoticeLink::resendAll(int64_t held_jobs_mark) {
    ScheddCmReports *d = ScheddCmReports::current();
    ScheddRegistry *registry = ScheddRegistry::current();
    if (!d || !registry) return 0;
    // The reset notice makes the central manager ask for every job this
    // schedd holds (SendAllJobs, one answer with all of them): copies sent
    // here as well would only be read and dropped there as duplicates,
    // beside the answer that carries the same jobs. A notice that failed
    // is sent again by itself until it is answered.
    static const char *sig = "int JobNoticeLink::resendAll()";
    if (!d->resetCM(held_jobs_mark)) return 0;
    std::vector<ScheddJob *> held = registry->heldJobs(sig);
    for (ScheddJob *r : held) r->rel_ref(sig);
    return int(held.size());
}

int queueJobNotice(MzNetProcess &process, ScheddCmReports &reports, ScheddJob *record,
                   bool reservation) {
    static const char *sig = "int QdDaemon::queueJobNotice(ScheddJob*, bool)";
    JobArrivedOutboundTransaction *old = nullptr;
    if (!reservation) {
        std::lock_guard<std::mutex> l(open_m);
        if (open_notice && open_notice->add(record)) return 1;
        old = open_notice;
        open_notice = nullptr;
    }
    if (old) old->rel_ref(open_label);
    RefHolder<JobArrivedOutboundTransaction> tx(
        new JobArrivedOutboundTransaction(MZ_CMD_JOB_NEW, record), sig);
    if (reservation) {
        // A reservation's job goes alone, on the negotiator queue.
        tx->close();
    } else {
        std::lock_guard<std::mutex> l(open_m);
        if (!open_notice) {
            tx->get_ref(open_label);
            open_notice = tx.get();
        }
    }
    int queued = reservation ? process.queueNegotiator(tx.get())
                             : reports.queueJobUpdateToNegotiator(tx.get());
    if (!queued) {
        // Not on a queue: nothing may join it.
        tx->close();
        JobArrivedOutboundTransaction *drop = nullptr;
        {
            std::lock_guard<std::mutex> l(open_m);
            if (open_notice == tx.get()) {
                drop = open_notice;
                open_notice = nullptr;
            }
        }
        if (drop) drop->rel_ref(open_label);
    }
    tx.release();
    return queued;
}

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int code, ScheddJob *record)
    : OutboundTransAction(code, MZ_SOCKET_STREAM) {
    if (record) add(record);
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    for (Held &h : _jobs)
        release_record(h.record, h.job,
                       "virtual JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()");
}

bool JobArrivedOutboundTransaction::add(ScheddJob *record) {
    if (!record) return false;
    std::lock_guard<std::mutex> l(_m);
    if (!_open || int(_jobs.size()) >= BATCH_LIMIT) return false;
    Job *job = hold_record(
        record, "JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)");
    _jobs.push_back(Held{record, job});
    return true;
}

void JobArrivedOutboundTransaction::close() {
    std::lock_guard<std::mutex> l(_m);
    _open = false;
}

void JobArrivedOutboundTransaction::dequeued() {
    close();
    OutboundTransAction::dequeued();
}

Job *JobArrivedOutboundTransaction::job() const {
    std::lock_guard<std::mutex> l(_m);
    return _jobs.empty() ? nullptr : _jobs.front().job;
}

int JobArrivedOutboundTransaction::jobCount() const {
    std::lock_guard<std::mutex> l(_m);
    return int(_jobs.size());
}

void JobArrivedOutboundTransaction::do_command() {
    // From the first attempt on, the notice carries the jobs it has.
    close();
    JobArrivedOutboundTransaction *was_open = nullptr;
    {
        std::lock_guard<std::mutex> l(open_m);
        if (open_notice == this) {
            was_open = open_notice;
            open_notice = nullptr;
        }
    }
    // Not the last reference: the queue holds one while it sends.
    if (was_open) was_open->rel_ref(open_label);

    _stream->setRouteFlag(routeFlag());
    for (Held &h : _jobs) {
        string id = h.job ? h.job->id() : string("(none)");
        dprintfx(D_SCHEDD | D_PERF, "JOB_NEW: Job %s queued to CM.\n", id.data());
        Element *e = h.job;
        if (!h.job || !Element::route_encode(*_stream, e)) {
            dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id.data());
            _result = 0;
            return;
        }
    }
    string first = _jobs.empty() || !_jobs.front().job ? string("(none)") : _jobs.front().job->id();
    if (!ScheddCmReports::current() || !scheddSendEndingInteger(*_stream)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n",
                 first.data());
        _result = 0;
        return;
    }
    // The queue's connection waits for the answer without the process-wide
    // control.
    _stream->decode();
    int ack = -1;
    bool got = _stream->skiprecord() && _stream->route(ack);
    if (!got) {
        dprintfx(D_ALWAYS,
                 "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will "
                 "retry.\n",
                 first.data());
        _result = 0;
        return;
    }
    _stream->skiprecord();
    _result = 1;
    for (Held &h : _jobs) {
        Step *s = first_step(h.job);
        // Only a copy the main cluster distributed here: the main's own
        // job keeps its executables, which the starters of every cluster
        // the step runs on fetch from this schedd.
        if (s && (s->stepVars().sv_flags & StepVars::SV_DISTRIBUTED)) {
            dprintfx(D_FULLDEBUG, "SA: Clean spool data for distributing SA job %s .\n",
                     h.job->id().data());
            // The job command file stays (the rest of the spool goes when
            // the job ends).
            if (ScheddSpoolAccess *spool = ScheddSpoolAccess::current())
                drop_executables(spool, h.job);
        }
    }
    JobNoticeLink::answered();
}

int JobArrivedOutboundTransaction::reInit(int) {
    return retry_or_follow(this, _retries, "JOB_NEW", job());
}

RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int code,
                                                                               ScheddJob *record)
    : OutboundTransAction(code, MZ_SOCKET_STREAM), _record(record) {
    _job = hold_record(
        record,
        "RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int, "
        "ScheddJob*)");
}

RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction() {
    release_record(
        _record, _job,
        "virtual "
        "RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction()");
}

string RecurringJobArrivedOutboundTransaction::occurrenceReservationId(const string &current,
                                                                       int occurrence) {
    int loc = -1;
    for (int i = 0; i < current.length(); i++)
        if (current[i] == 'r') loc = i;
    dprintfx(D_RESERVATION, "stepsHaveTerminated: loc = %d.\n", loc);
    string prefix = loc > 0 ? current.substr(0, loc) : string();
    return prefix + string::format("r.%d", occurrence);
}

void RecurringJobArrivedOutboundTransaction::do_command() {
    string id = _job ? _job->id() : string("(none)");
    dprintfx(D_SCHEDD, "stepsHaveTerminated: Job %s requeued to CM.\n", id.data());
    _stream->setRouteFlag(routeFlag());
    Step *first = first_step(_job);
    dprintfx(D_RESERVATION,
             "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
             first ? first->reservation_id.data() : "");
    Element *e = _job;
    if (!_job || !Element::route_encode(*_stream, e)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error requeue job %s to CM.\n", id.data());
        _result = 0;
        return;
    }
    if (!ScheddCmReports::current() || !scheddSendEndingInteger(*_stream)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n",
                 id.data());
        _result = 0;
        return;
    }
    _stream->decode();
    int oid = 0;
    int rc = _stream->skiprecord() && _stream->route(oid);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", oid, rc);
    if (!rc) {
        dprintfx(D_ALWAYS,
                 "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n",
                 id.data());
        _result = 0;
        return;
    }
    // No occurrence (-1: the reservation is gone): the steps are bound to
    // none, as the central manager has left them.
    string newId =
        oid < 0 ? string()
                : occurrenceReservationId(first ? first->reservation_id.str() : string(), oid);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: new_reservation_id = %s.\n", newId.data());
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    JobQueue *q = spool ? spool->spoolJobQueue() : nullptr;
    UiLink<Step> *cur = nullptr;
    for (Step *s = _job->getFirstStep(cur); s; s = _job->getNextStep(cur)) {
        s->reservation_id = newId;
        if (!q || q->update(*s) < 0)
            dprintfx(D_ALWAYS,
                     "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step "
                     "%s.\n",
                     s->id().data());
    }
    int ack = -1;
    if (!_stream->route(ack)) {
        dprintfx(
            D_ALWAYS,
            "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will retry.\n",
            id.data());
        _result = 0;
        return;
    }
    _stream->skiprecord();
    _result = 1;
}

int RecurringJobArrivedOutboundTransaction::reInit(int) {
    return retry_or_follow(this, _retries, "stepsHaveTerminated", _job);
}
