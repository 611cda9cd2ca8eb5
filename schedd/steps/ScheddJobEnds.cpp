// The end of jobs, and the orders that end or move a step from outside
// its status flow (ScheddJobEnds.h).
#include "schedd/steps/ScheddJobEnds.h"

#include <poll.h>

#include <cstring>
#include <ctime>

#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/SpoolBatch.h"
#include "coremz/wire/MzStream.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepHost.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/fanout/ScheddStartdOrders.h"
#include "schedd/history/ScheddFairShareOrder.h"
#include "schedd/history/ScheddHistoryAccess.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/records/CountedJobRef.h"

namespace {

// Bits of the step record's flags this file sets.
const int NOT_RUN_MARK = 0x1;
const int REMOVAL_IN_PROGRESS = 0x8;

// ScheddJob::beingCompleted while completeJobCommand walks the job's
// steps, and when a step ended the job during that walk.
const int COMPLETING_STEPS = 2;
const int ENDED_WHILE_COMPLETING = 3;

string now_text() {
    char buf[64];
    time_t t = time(nullptr);
    buf[0] = '\0';
    ctime_r(&t, buf);
    return string(buf);
}

const char *terminate_name(int type) {
    switch (type) {
        case 0:
            return "REMOVE";
        case 1:
            return "VACATE";
        case 2:
            return "VACATE_AND_USER_HOLD";
        case 3:
            return "VACATE_AND_SYSTEM_HOLD";
        default:
            return "UNKNOWN";
    }
}

bool ended(int state) {
    return state == Step::COMPLETED || state == Step::REMOVED || state == Step::NOTRUN;
}

// The request of a step order of the central manager (removal,
// termination, not-run, preempt): the step id and one string more (the
// user, the messages, the preempting step), as it sends them. Each that
// cannot be read is logged with the order's own text (noMore may name the
// step id); the order's performance line is logged once the step id is
// read, or with perfAfterMore once both are.
struct StepOrderTexts {
    const char *noId;
    const char *noMore;
    const char *perf;
    bool perfAfterMore;
};

bool read_step_order(MzStream &s, const StepOrderTexts &texts, string &id, string &more) {
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s", texts.noId);
        return false;
    }
    if (!texts.perfAfterMore) dprintfx(D_PERF, texts.perf, id.data());
    if (!s.route(more)) {
        dprintfx(D_ALWAYS, texts.noMore, id.data());
        return false;
    }
    if (texts.perfAfterMore) dprintfx(D_PERF, texts.perf, id.data());
    return true;
}

const StepOrderTexts removal_texts = {"REMOVE_STEP: Error receiving step id from CM.\n",
                                      "REMOVE_STEP: Error receiving user name from CM.\n",
                                      "@@@ JobRemove stepid %s\n", false};
const StepOrderTexts terminate_texts = {"TERMINATE_STEP: Error receiving step id from CM.\n",
                                        "TERMINATE_STEP: Error receiving user name from CM.\n",
                                        "@@@ TERMINATE_JOB from CM stepid %s\n", false};
const StepOrderTexts not_run_texts = {"NOT_RUN: Cannot receive stepid from CM.\n",
                                      "NOT_RUN: Cannot receive messages from CM.\n",
                                      "@@@ JobNotRun stepid %s\n", false};
const StepOrderTexts preempt_texts = {
    "PREEMPT: Cannot receive stepid from CM.\n",
    "PREEMPT: Step %s cannot receive preempting step id from CM.\n", "@@@ JobPreempt stepid %s\n",
    true};

// The jobs whose ends a spool batch on this thread holds back, each with a
// reference; ended together on one thread once the batch is synced.
thread_local std::vector<ScheddJob *> *batch_ended_jobs = nullptr;

void end_job_thread(void *arg) { static_cast<ScheddJobEnds *>(arg)->runJobEnds(); }

}  // namespace

int job_end::reply(MzStream &s, int value) {
    s.encode();
    int v = value;
    int ok = s.route(v) && s.endofrecord(1);
    s.decode();
    return ok;
}

string job_end::time_text(int64_t when) {
    char buf[64];
    return string(NLS_Time_r(buf, static_cast<time_t>(when)));
}

using job_end::reply;
using job_end::time_text;

void ScheddJobEnds::reportRemoved(const string &stepId, const char *label) {
    JobStatusOutboundTransaction *t = new JobStatusOutboundTransaction(MZ_CMD_JOB_REMOVED, stepId);
    RefHolder<JobStatusOutboundTransaction> hold(t, label);
    _reports.queueStepReport(t);
}

// --- the end of a job ---

void ScheddJobEnds::terminateJob(ScheddJob *jobRecord) {
    if (!jobRecord) return;
    jobRecord->get_ref("terminateJob");
    if (SpoolBatch::open()) {
        // The job leaves the queue only after the batch synced what its
        // steps' ends wrote (their history records above all); the jobs of
        // one batch end together.
        if (batch_ended_jobs == nullptr) {
            batch_ended_jobs = new std::vector<ScheddJob *>();
            SpoolBatch::afterCommit([this] {
                std::vector<ScheddJob *> *jobs = batch_ended_jobs;
                batch_ended_jobs = nullptr;
                endJobs(*jobs);
                delete jobs;
            });
        }
        batch_ended_jobs->push_back(jobRecord);
        return;
    }
    endJobs({jobRecord});
}

void ScheddJobEnds::endJobs(const std::vector<ScheddJob *> &jobRecords) {
    if (jobRecords.empty()) return;
    {
        std::lock_guard<std::mutex> l(_ending_mutex);
        _ending_jobs.insert(_ending_jobs.end(), jobRecords.begin(), jobRecords.end());
        // The running thread takes them in its next round.
        if (_ending_running) return;
        _ending_running = true;
    }
    if (_orders.startOrderThread(&end_job_thread, this, "stepsHaveTerminated") >= 0) return;
    std::vector<ScheddJob *> unstarted;
    {
        std::lock_guard<std::mutex> l(_ending_mutex);
        unstarted.swap(_ending_jobs);
        _ending_running = false;
    }
    for (ScheddJob *jobRecord : unstarted)
        dprintfx(D_ALWAYS,
                 "terminateJob: Cannot start thread to end job %s; it ends at the next timer "
                 "tick.\n",
                 jobRecord->jobId().data());
    // The references taken stay with the waiting list.
    std::lock_guard<std::mutex> l(_waiting_jobs_mutex);
    for (ScheddJob *jobRecord : unstarted) _waiting_jobs.push_back(jobRecord);
}

void ScheddJobEnds::runJobEnds() {
    for (;;) {
        std::vector<ScheddJob *> jobs;
        {
            std::lock_guard<std::mutex> l(_ending_mutex);
            jobs.swap(_ending_jobs);
            // Given up under the same lock that endJobs reads it under:
            // a job handed over after this starts a thread of its own.
            if (jobs.empty()) {
                _ending_running = false;
                return;
            }
        }
        // The round's removals from the queue synced together; a job whose
        // end ends another hands it over after the sync, to the next round.
        // Their spool files go once the queue no longer names their jobs.
        _spool.spoolRound([this, &jobs] {
            for (ScheddJob *r : jobs) _host.stepsHaveTerminated(r);
        });
        for (ScheddJob *r : jobs) r->rel_ref("terminateJob");
    }
}

void ScheddJobEnds::endWaitingJobs() {
    std::vector<ScheddJob *> jobs;
    {
        std::lock_guard<std::mutex> l(_waiting_jobs_mutex);
        jobs.swap(_waiting_jobs);
    }
    for (ScheddJob *jr : jobs) {
        dprintfx(D_SCHEDD, "endWaitingJobs: Ending job %s.\n", jr->jobId().data());
        _host.stepsHaveTerminated(jr);
        jr->rel_ref("terminateJob");
    }
}

void ScheddJobEnds::queueStartdOrder(ScheddStep *record, int code, int i) {
    QdStep *st = record ? record->step() : nullptr;
    MzMachine *m = st ? st->machineAt(i) : nullptr;
    if (!m) return;
    if (code == MZ_CMD_CKPT_ORDER) {
        _orders.startdQueue(m->name())->enQueue(new CkptAbortOrderOutboundTransaction(record, i),
                                                m);
        return;
    }
    _orders.startdQueue(m->name())->enQueue(new StartdStepOrderOutboundTransaction(code, record, i),
                                            m);
}

// --- removal (6) ---

namespace {

// Whether a ", "-separated list of names holds the name as a whole entry.
bool names_include(const string &list, const string &name) {
    const char *p = list.data();
    const size_t n = name.length();
    for (;;) {
        const char *end = strstr(p, ", ");
        const size_t len = end ? size_t(end - p) : strlen(p);
        if (len == n && strncmp(p, name.data(), n) == 0) return true;
        if (!end) return false;
        p = end + 2;
    }
}

}  // namespace

void ScheddJobEnds::recordCanceller(ScheddStep *record, const string &user, const char *label) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    if (ScheddStepMachine::isInteractive(st)) {
        string line;
        dprintfToBuf(line, 2, 20, 47, "The job step was cancelled by %s at: %s\n", user.data(),
                     now_text().data());
        st->messages(line);
    } else if (user.length() > 0) {
        // The completion mail reads the messages as the cancellers' names:
        // each canceller is named once, a later one after ", ".
        string held;
        st->getMessages(held);
        if (held.length() == 0) {
            st->messages(user);
        } else if (!names_include(held, user)) {
            st->messages(string(", ") + user);
        }
    } else {
        dprintfx(D_SCHEDD, "%s: No user name stored for %s step %s.\n", label,
                 strcmp(label, "TERMINATE_STEP") == 0 ? "terminated" : "cancelled",
                 record->stepId().data());
    }
}

void ScheddJobEnds::jobRemoveCommand(MzStream &s) {
    static const char *sig = "void QdDaemon::jobRemoveCommand(MzStream&)";
    string id, user;
    if (!read_step_order(s, removal_texts, id, user)) {
        reply(s, -1);
        return;
    }
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        reply(s, -1);
        return;
    }
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove.\n", id.data());
    ScheddStep *record = _registry.findStep(id, "jobRemoveCommand->findStep");
    if (!record) {
        dprintfx(D_SCHEDD, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.data());
        dprintfx(D_SCHEDD, "REMOVE_STEP: Assuming step %s already removed.\n", id.data());
        reply(s, 1);
        reportRemoved(id, sig);
        return;
    }
    record->Lock(sig);
    _orders.recordCanceller(record, user, "REMOVE_STEP");
    _orders.doJobRemoveCommand(record);
    record->UnLock(sig);
    record->rel_stepRef(sig);
    reply(s, 1);
}

void ScheddJobEnds::doJobRemoveCommand(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s starting remove.\n", record->stepId().data());
    int state = st->state_code;
    if (ended(state) || state == Step::REMOVE_PENDING) {
        dprintfx(D_SCHEDD, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
                 record->stepId().data());
        return;
    }
    if (ScheddStepMachine::isInteractive(st) && (st->flags & Step::FLAG_NO_ALLOCATE))
        _reports.tellAPI(record);
    if (state != Step::RUNNING) record->flags |= REMOVAL_IN_PROGRESS;
    _orders.removeStep(record);
}

// --- termination (133) ---

namespace {

// The answer an order is owed, kept back in the stream's buffer while more
// orders of the batch are carried out; the last answer sends them all.
int hold_reply(MzStream &s, int value) {
    s.encode();
    int v = value;
    int ok = s.route(v) && s.endofrecord(0);
    s.decode();
    return ok;
}

// Whether the peer's next request has arrived: in the stream's buffer, once
// the current record is read to its end, or on the connection.
bool request_waiting(MzStream &s) {
    if (!s.atEndOfInput()) return true;
    int fd = s.get_fd();
    if (fd < 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

int ScheddJobEnds::takeTerminateOrder(MzStream &s) {
    static const char *sig = "QdDaemon::TerminateCommand";
    string id, user;
    int type = -1;
    if (!read_step_order(s, terminate_texts, id, user)) return -1;
    if (!s.route(type)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        return -1;
    }
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        return -1;
    }
    dprintfx(D_SCHEDD, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.data(),
             terminate_name(type));
    ScheddStep *record = _registry.findStep(id, "jobTerminateCommand->findStep");
    if (!record) {
        dprintfx(D_SCHEDD, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.data());
        dprintfx(D_SCHEDD, "TERMINATE_STEP: Assuming step %s already removed.\n", id.data());
        string removed = id;
        SpoolBatch::afterCommit([this, removed] { reportRemoved(removed, sig); });
        return 1;
    }
    record->Lock(sig);
    terminateStep(record, user, type);
    record->UnLock(sig);
    record->rel_stepRef(sig);
    return 1;
}

void ScheddJobEnds::jobTerminateCommand(MzStream &s) {
    // The orders that follow on the connection without waiting for their
    // answers are carried out in one spool batch: their changes are synced
    // together, and only then are the answers sent and the central manager
    // told (the reports and the ends of jobs wait for the batch).
    SpoolBatch batch;
    // The owners' and groups' fair-share records the orders change are
    // written once each, just before the batch commits. The group reads
    // where they go at each write, from queue: it is the daemon's
    // fair-share queue as of each write (the queue may be replaced or
    // closed meanwhile), and outlives the group.
    FairShareQueue *queue = _history.fairShareSpool();
    FairShareSpoolGroup fairShareWrites(queue);
    int answer = takeTerminateOrder(s);
    for (int taken = 1;; taken++) {
        int next = 0;
        bool read_next = answer == 1 && taken < TERMINATE_ORDERS_PER_SYNC && request_waiting(s);
        if (read_next) {
            s.decode();
            if (!s.skiprecord() || !s.route(next)) read_next = false;
        }
        if (read_next && next == MZ_CMD_JOB_TERMINATE) {
            if (!hold_reply(s, answer)) break;
            answer = takeTerminateOrder(s);
            continue;
        }
        queue = _history.fairShareSpool();
        fairShareWrites.flush();
        batch.commit();
        if (taken > 1)
            dprintfx(D_SCHEDD, "TERMINATE_STEP: %d orders carried out and synced together.\n",
                     taken);
        reply(s, answer);
        // Another kind of request: the connection's loop serves it.
        if (read_next) Listener::handBackCode(next);
        queue = _history.fairShareSpool();
        return;
    }
    // The stream failed: what was done is synced; the peer sends again
    // what it was not answered.
    queue = _history.fairShareSpool();
    fairShareWrites.flush();
    batch.commit();
    queue = _history.fairShareSpool();
}

void ScheddJobEnds::terminateStep(ScheddStep *record, const string &user, int type) {
    QdStep *st = record ? record->step() : nullptr;
    if (st) {
        const string &id = record->stepId();
        _orders.recordCanceller(record, user, "TERMINATE_STEP");
        if (ScheddStepMachine::isInteractive(st) && type != 0) {
            dprintfx(D_ALWAYS,
                     "Interactive step %s can not be vacated, the step will be removed.\n",
                     id.data());
            type = 0;
        }
        int64_t now = static_cast<int64_t>(time(nullptr));
        switch (type) {
            case 0:
                if (ScheddStepMachine::isInteractive(st) &&
                    (st->stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT) && st->ckpt_in_progress) {
                    // The checkpoint is aborted first; the step is removed
                    // when the checkpoint handling sees it end or fail.
                    if (MzMachine *m = st->machineAt(0)) {
                        _host.queueStartdOrder(record, 94, 0);
                        st->ckptAbortFlag = 1;
                        dprintfx(D_SCHEDD,
                                 "%s Queuing checkpoint abort order to Startd on machine %s.\n",
                                 id.data(), m->name().data());
                    }
                    st->removeAfterCkpt = 1;
                } else {
                    _orders.doJobRemoveCommand(record);
                }
                break;
            case 1:
                _orders.vacateStep(record);
                break;
            case 2:
                st->flags |= Step::FLAG_USER_HOLD;
                st->user_hold_time = now;
                _orders.vacateStep(record);
                break;
            case 3:
                st->flags |= Step::FLAG_SYSTEM_HOLD;
                st->last_system_hold_time = now;
                _orders.vacateStep(record);
                break;
            default:
                break;
        }
    }
}

// --- not run (65) ---

void ScheddJobEnds::jobNotrunCommand(MzStream &s) {
    static const char *sig = "void QdDaemon::jobNotrunCommand(MzStream&)";
    string id, text;
    if (!read_step_order(s, not_run_texts, id, text)) {
        reply(s, -1);
        return;
    }
    dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s", text.data());
    dprintfx(D_SCHEDD, "NOT_RUN: Marking step %s \"not runnable\".\n", id.data());
    ScheddStep *record = _registry.findStep(id, "jobNotrunCommand->findStep");
    if (record) {
        record->Lock(sig);
        QdStep *st = record->step();
        if (st && !ended(st->state_code)) {
            st->completion_code = 1002;
            st->messages(text);
            record->flags |= NOT_RUN_MARK;
            if (ScheddStepMachine::isInteractive(st)) {
                dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
                if (st->state_code != Step::NOTRUN) {
                    _host.requeueStep(record, Step::NOTRUN);
                    st->start_time = 0;
                }
                _reports.tellAPI(record);
            } else {
                _host.steps().completeStep(record, Step::NOTRUN);
            }
        } else if (st) {
            // An ended step stays as it ended.
            dprintfx(D_SCHEDD, "NOT_RUN: Step %s has ended already (%s).\n", id.data(),
                     Step::stateName(st->state_code));
            if (ScheddStepMachine::isInteractive(st) && st->state_code == Step::NOTRUN)
                _reports.tellAPI(record);
        }
        record->UnLock(sig);
        record->rel_stepRef(sig);
    }
    reply(s, 1);
}

// --- job completion (89) and job check (72) ---

int ScheddJobEnds::completeJobCommand(string &jobId, time_t submitTime) {
    static const char *sig = "int QdDaemon::completeJobCommand(string&, time_t)";
    RefHolder<ScheddJob> jr = RefHolder<ScheddJob>::adopt(_registry.findJob(jobId), sig);
    if (!jr) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.data());
        return -1;
    }
    QdJob *job = jr->job();
    if (!job) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.data());
        return -1;
    }
    if (jr->beingCompleted) {
        dprintfx(D_SCHEDD, "CompleteJobCmd: Job %s is in the process of being completed.\n",
                 jobId.data());
        return -1;
    }
    if (submitTime != 0) {
        if (static_cast<int64_t>(submitTime) != job->submit_time) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n",
                     jobId.data(), time_text(job->submit_time).data());
            return -1;
        }
        dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n",
                 jobId.data(), time_text(job->submit_time).data());
    }
    // From here a step that ends the job leaves the termination to the end
    // of the walk below.
    __atomic_store_n(&jr->beingCompleted, COMPLETING_STEPS, __ATOMIC_SEQ_CST);
    // Stopped for good, keeping no lock (the record's deletion later, under
    // the tree lock, then takes none).
    if (IntervalTimer *hb = jr->heartbeatTimer()) hb->stop();
    bool interactive = job->isInteractive();
    bool jobEnded = false;
    int result = 0;
    std::vector<string> ids;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) ids.push_back(s->id());
    for (const string &stepId : ids) {
        ScheddStep *record = _registry.findStep(stepId, sig);
        if (!record) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n",
                     stepId.data());
            result = -1;
            break;
        }
        record->Lock(sig);
        QdStep *st = record->step();
        int state = st ? st->state_code : Step::REMOVED;
        if (!st) {
            // nothing to complete
        } else if (ended(state)) {
            // An ended step of an interactive job was not counted when it
            // ended (its client ends the job); it is counted now, once.
            if (interactive && (state == Step::NOTRUN || state == Step::REMOVED))
                _reports.tellAPI(record);
            if (interactive && !(record->flags & ScheddStep::COMPLETION_COUNTED)) {
                record->flags |= ScheddStep::COMPLETION_COUNTED;
                if (jr->incrementCompletedCount() == 0) jobEnded = true;
            }
        } else if (state == Step::REMOVE_PENDING) {
            // Its removal is under way and ends it.
        } else {
            _host.requeueStep(record, Step::COMPLETE_PENDING);
            int n = st->machineCount();
            dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", stepId.data(),
                     n);
            if (n == 0) _host.steps().completeStep(record, Step::REMOVED);
            for (int i = 0; i < n; i++) {
                MzMachine *m = st->machineAt(i);
                if (!m) {
                    dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                             "(none)");
                    continue;
                }
                _host.queueStartdOrder(record, MZ_CMD_COMPLETE_JOB, i);
                dprintfx(D_SCHEDD, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n",
                         m->name().data());
            }
        }
        record->UnLock(sig);
        record->rel_stepRef(sig);
    }
    int expected = COMPLETING_STEPS;
    if (!__atomic_compare_exchange_n(&jr->beingCompleted, &expected, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        // A step ended the job while the steps were walked.
        __atomic_store_n(&jr->beingCompleted, 1, __ATOMIC_SEQ_CST);
        jobEnded = true;
    }
    if (jobEnded) _host.terminateJob(jr.get());
    // The last reference is given back here, with its count in the log.
    releaseJobRef(jr.detach(), sig, jobId);
    return result;
}

// Called from the step's entry into an end state when its count ends the
// job: 1 when the job's completion walk is running and ends it afterwards.
int scheddDeferJobEnd(ScheddJob *jr) {
    int expected = COMPLETING_STEPS;
    return __atomic_compare_exchange_n(&jr->beingCompleted, &expected, ENDED_WHILE_COMPLETING,
                                       false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

int ScheddJobEnds::jobCheckCommand(string &jobId, time_t submitTime) {
    static const char *sig = "int QdDaemon::jobCheckCommand(string&, time_t)";
    RefHolder<ScheddJob> jr = RefHolder<ScheddJob>::adopt(_registry.findJob(jobId), sig);
    if (!jr) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", jobId.data());
        return -1;
    }
    int result = -1;
    QdJob *job = jr->job();
    if (!job) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", jobId.data());
    } else if (job->submit_time == static_cast<int64_t>(submitTime)) {
        dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n",
                 jobId.data(), time_text(job->submit_time).data());
        result = 0;
    } else {
        dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n",
                 jobId.data(), time_text(job->submit_time).data());
    }
    releaseJobRef(jr.detach(), sig, jobId);
    return result;
}

// --- preempt (95) and resume (96) ---

namespace {

bool refuses_preempt_or_resume(int state) {
    switch (state) {
        case Step::IDLE:
        case Step::COMPLETE_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The preempt and resume orders of a step to its startds: direct orders to
// startds below version 140, one fan-out message otherwise.
void ScheddJobEnds::orderStartds(ScheddStep *record, int code, const char *label, const char *tag) {
    QdStep *st = record->step();
    int n = st->machineCount();
    int version = st->lowestDaemonVersion();
    if (version < 140) {
        for (int i = 0; i < n; i++) {
            MzMachine *m = st->machineAt(i);
            if (!m) continue;
            _host.queueStartdOrder(record, code, i);
        }
        return;
    }
    dprintfx(D_HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n", tag,
             label, record->stepId().data());
    Vector<string> nodes(0, 5);
    for (int i = 0; i < n; i++) {
        MzMachine *m = st->machineAt(i);
        if (!m) continue;
        nodes.insert(m->name());
        dprintfx(D_HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", tag, label,
                 m->name().data(), record->stepId().data());
    }
    string id = record->stepId();
    if (nodes.size() > 0) _orders.sendHierJobCmd(id, code, nodes, nullptr, 0);
}

void ScheddJobEnds::preemptOrResume(MzStream &s, const string &id, const char *what,
                                    const char *findLabel, const char *refusal, const char *sig,
                                    const std::function<void(ScheddStep *, QdStep *)> &apply) {
    ScheddStep *record = _registry.findStep(id, findLabel);
    if (!record) {
        dprintfx(D_ALWAYS, "%s: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", what,
                 id.data());
        reply(s, 1);
        reportRemoved(id, sig);
        return;
    }
    record->Lock(sig);
    QdStep *st = record->step();
    if (st && refuses_preempt_or_resume(st->state_code)) {
        dprintfx(D_SCHEDD, "%s: Step %s %s\n", what, id.data(), refusal);
        // The answer said yes: the central manager hears the real state.
        _host.steps().verifyJobStatus(record);
    } else if (st) {
        apply(record, st);
    }
    record->UnLock(sig);
    record->rel_stepRef(sig);
    // Answered once the order's state is on disk.
    if (!reply(s, 1))
        dprintfx(D_ALWAYS, "%s: Error sending ack to CM for step %s.\n", what, id.data());
}

void ScheddJobEnds::jobPreemptCommand(MzStream &s) {
    static const char *sig = "void QdDaemon::jobPreemptCommand(MzStream&)";
    dprintfx(D_SCHEDD, "PREEMPT command received.\n");
    string id, by;
    if (!read_step_order(s, preempt_texts, id, by)) return;
    dprintfx(D_SCHEDD, "Got PREEMPT command for step %s, preempting step %s.\n", id.data(),
             by.data());
    preemptOrResume(s, id, "PREEMPT", "jobPreemptCommand->findStep",
                    "not running.  Unable to preempt.", sig, [&](ScheddStep *record, QdStep *st) {
                        _host.requeueStep(record, Step::PREEMPT_PENDING);
                        orderStartds(record, 95, sig, "H_JOB_PREEMPT");
                        st->preempt_time = static_cast<int64_t>(time(nullptr));
                        st->preemptingStepId = by;
                        _spool.storeStep(st, sig);
                    });
}

void ScheddJobEnds::jobResumeCommand(MzStream &s) {
    static const char *sig = "void QdDaemon::jobResumeCommand(MzStream&)";
    dprintfx(D_SCHEDD, "RESUME command received.\n");
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_PERF, "@@@ JobResume stepid %s\n", id.data());
    dprintfx(D_SCHEDD, "Got RESUME command for step %s.\n", id.data());
    preemptOrResume(s, id, "RESUME", "jobResumeCommand->findStep",
                    "not running or preempted.  Unable to resume.", sig,
                    [&](ScheddStep *record, QdStep *st) {
                        _host.requeueStep(record, Step::RESUME_PENDING);
                        orderStartds(record, 96, sig, "H_JOB_RESUME");
                        st->preemptingStepId = "";
                        _spool.storeStep(st, sig);
                    });
}
