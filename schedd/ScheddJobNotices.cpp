/*
 * Delivers new and recurring jobs to the central manager and holds a reference on the job record
 * for as long as a notice exists. Both do_command() methods follow one path: the whole job, the
 * ending integer through QdDaemon::sendEndingInteger(), then the stream is turned round and the
 * reply read. Any failure sets _result to 0, and reInit() lets give_up_or_retry() choose between
 * another send, a move to the current central manager's queue and giving up with a reset notice.
 */
#include "schedd/ScheddJobNotices.h"

#include "coremz/wire/Element.h"
#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "schedd/QdDaemon.h"
#include "schedd/QdJob.h"
#include "schedd/ScheddJob.h"

namespace {

// Takes the notice's reference on the job record.
Job *hold_record(ScheddJob *record, const char *who) {
    // A null record is allowed: the notice then has no job, and do_command() fails without sending
    // one.
    if (!record) return nullptr;
    int n = record->get_ref(who);
    Job *job = record->job();
    if (job && !job->schedd_host.empty())
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", who, job->id().data(),
                 n);
    return job;
}

// Undoes hold_record(). The id is copied first because dropping the last reference can delete the
// job, and the log line still needs it.
void release_record(ScheddJob *record, Job *job, const char *who) {
    if (!record) return;
    string id = job ? job->id() : string("(none)");
    int n = record->rel_ref(who);
    if (n > 0)
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", who, id.data(), n);
    else
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", who,
                 id.data(), n);
}

// Null when there is no job or the job has no steps, so callers test the result once.
Step *first_step(Job *job) {
    UiLink<Step> *cur = nullptr;
    return job ? job->getFirstStep(cur) : nullptr;
}

// Retries while the limit allows; then the reset notice. A notice on the
// queue of an earlier central manager moves to the current one's first.
int give_up_or_retry(OutboundTransAction *tx, int &retries, const char *prefix, Job *job) {
    QdDaemon *d = QdDaemon::theQdDaemon;
    // Moving to another queue returns 2 and leaves the count alone, so failures are counted only
    // while the notice stays where it is.
    if (d && d->followCentralManager(tx, QdDaemon::CM_UPDATE_QUEUE)) return 2;
    retries++;
    // With the limit of 5, failures one to five return 1. The sixth raises the count to 6, queues
    // the reset notice and returns 0.
    if (retries <= JobArrivedOutboundTransaction::RETRY_LIMIT) return 1;
    const char *who = "virtual int reInit(int)";
    string id = job ? job->id() : string("(none)");
    dprintfx(D_ALWAYS, "%s(%s): Job %s tried to send to central manager %d times. Giving up.\n",
             prefix, who, id.data(), retries);
    dprintfx(D_ALWAYS, "%s(%s): Queuing ResetCMOutboundTransaction to central manager.\n", prefix,
             who);
    if (QdDaemon::theQdDaemon) QdDaemon::theQdDaemon->resetCM();
    return 0;
}

}  // namespace

// Ends a job notice: the integer 9 as an element, then the end of the record. Returns non-zero
// only if both went out, and the element is released either way.
int QdDaemon::sendEndingInteger(MzStream &stream) {
    Element *e = Element::allocate_int(9);
    int rc = Element::route_encode(stream, e);
    if (!rc) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
    } else {
        rc = stream.endofrecord(1);
        if (!rc) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    }
    e->deallocate();
    return rc;
}

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int code, ScheddJob *record)
    : OutboundTransAction(code, MZ_SOCKET_STREAM), _record(record) {
    _job = hold_record(
        record, "JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)");
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    release_record(_record, _job,
                   "virtual JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()");
}

// Once the ending integer has closed the record, the central manager's acknowledgement is awaited.
// A job that was sent but not acknowledged counts as failed and is sent again.
void JobArrivedOutboundTransaction::do_command() {
    string id = _job ? _job->id() : string("(none)");
    dprintfx(D_SCHEDD | D_PERF, "JOB_NEW: Job %s queued to CM.\n", id.data());
    _stream->setRouteFlag(routeFlag());
    Element *e = _job;
    if (!_job || !Element::route_encode(*_stream, e)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id.data());
        _result = 0;
        return;
    }
    if (!QdDaemon::theQdDaemon || !QdDaemon::theQdDaemon->sendEndingInteger(*_stream)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id.data());
        _result = 0;
        return;
    }
    _stream->decode();
    // Only the arrival of an integer matters; its value is not examined.
    int ack = -1;
    if (!_stream->skiprecord() || !_stream->route(ack)) {
        dprintfx(D_ALWAYS,
                 "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will "
                 "retry.\n",
                 id.data());
        _result = 0;
        return;
    }
    // Consumes the rest of the reply record, so that the next exchange on this stream starts at a
    // record boundary.
    _stream->skiprecord();
    _result = 1;
    Step *s = first_step(_job);
    // Spool data is cleared only after the acknowledgement, since until then the job may have to
    // be sent again. The option is compared without regard to case.
    if (s && s->stepVars().cluster_option.caseCompare("scale_across") == 0) {
        dprintfx(D_FULLDEBUG, "SA: Clean spool data for distributing SA job %s .\n", id.data());
        if (QdDaemon::theQdDaemon) QdDaemon::theQdDaemon->clearSpoolDirectory(_job, 1);
    }
}

int JobArrivedOutboundTransaction::reInit(int) {
    return give_up_or_retry(this, _retries, "JOB_NEW", _job);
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
    // Finds the last "r" by scanning the whole id. For "host.12.r.3" loc is 8, the prefix is
    // "host.12." and occurrence 4 gives "host.12.r.4". With no "r", or one only at position 0, the
    // result is just "r.4".
    int loc = -1;
    for (int i = 0; i < current.length(); i++)
        if (current[i] == 'r') loc = i;
    dprintfx(D_RESERVATION, "stepsHaveTerminated: loc = %d.\n", loc);
    string prefix = loc > 0 ? current.substr(0, loc) : string();
    return prefix + string::format("r.%d", occurrence);
}

// The reply holds two integers in one record: the occurrence number and then the acknowledgement.
// The steps are renamed between the two reads, so a missing acknowledgement repeats the send with
// the new ids already in place.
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
    if (!QdDaemon::theQdDaemon || !QdDaemon::theQdDaemon->sendEndingInteger(*_stream)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n",
                 id.data());
        _result = 0;
        return;
    }
    _stream->decode();
    int oid = 0;
    // rc is non-zero when the number arrived, so errorCode = 1 in the log means success.
    int rc = _stream->skiprecord() && _stream->route(oid);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", oid, rc);
    if (!rc) {
        dprintfx(D_ALWAYS,
                 "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n",
                 id.data());
        _result = 0;
        return;
    }
    // Built from the first step's id and given to every step. A resend starts from the id set
    // here, which is harmless: the text before the last "r" is the same, so only the number is
    // replaced.
    string newId = occurrenceReservationId(first ? first->reservation_id : string(), oid);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: new_reservation_id = %s.\n", newId.data());
    JobQueue *q = QdDaemon::theQdDaemon ? QdDaemon::theQdDaemon->jobQueue : nullptr;
    UiLink<Step> *cur = nullptr;
    for (Step *s = _job->getFirstStep(cur); s; s = _job->getNextStep(cur)) {
        s->reservation_id = newId;
        // A step that cannot be written to the job queue, or a missing queue, is logged and does
        // not stop the exchange; the step in memory keeps its new id.
        if (!q || q->update(*s) < 0)
            dprintfx(D_ALWAYS,
                     "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step "
                     "%s.\n",
                     s->id().data());
    }
    int ack = -1;
    // Follows the number in the same record, so no skiprecord() comes before it.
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
    return give_up_or_retry(this, _retries, "stepsHaveTerminated", _job);
}
