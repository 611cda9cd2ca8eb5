/*
 * Counts a job's steps as they enter, finish and leave the negotiator, and moves the job between
 * the negotiator's queues when a count runs out. When active_steps reaches zero the job goes to
 * the inactive queue; when steps_in_cm does, the job leaves that queue and the job path, and the
 * references its steps hold on it are given back. Both counts change under job_lock, while the
 * queues are handled outside it. Apart from the counting, the code walks the live coscheduled
 * steps and encodes the job into a memory buffer.
 */
#include "cm/state/cmJob.h"

#include <sys/time.h>
#include <cstdio>
#include <cstdlib>

#include <cstdint>
#include <string>

#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmStep.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/PairHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/MzStream.h"

namespace {

void lock_job(cmJob *job, Semaphore &lock, const char *where) {
    string id = job->id();
    dprintfx(D_LOCKING, " LOCK: Requested lock for cmJob for job %s in %s\n", id.data(), where);
    lock.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cmJob for job %s in %s\n", id.data(), where);
}

void unlock_job(cmJob *job, Semaphore &lock, const char *where) {
    // Written while the lock is still held, so the job's id is read before another thread can get
    // in.
    dprintfx(D_LOCKING, " LOCK: Released lock for cmJob for job %s in %s\n", job->id().data(),
             where);
    lock.v();
}

// The job's lock through lock_job / unlock_job, given back with the scope.
struct JobLock {
    static void take(cmJob *job, const char *where) { lock_job(job, job->job_lock, where); }
    static void give(cmJob *job, const char *where) { unlock_job(job, job->job_lock, where); }
};
using JobLockHold = PairHold<cmJob, JobLock>;

}  // namespace

void cmJob::job_new() {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // Done before job_lock is taken; the other two events release the lock before they touch a
    // queue, so no queue call here runs under the job's lock.
    if (negotiator != nullptr) negotiator->inactive_queue.dequeue(this);
    JobLockHold held(this, "cmJob::job_new");
    steps_in_cm++;
    active_steps++;
    // Both figures serve the log line below and stay 0 when the job has no step yet or its first
    // step has no node.
    int min_instances = 0, tasks = 0;
    UiLink<Step> *cur = nullptr;
    if (Step *first = getFirstStep(cur)) {
        UiLink<Node> *nc = nullptr;
        if (Node *n = first->nodes._list.next(nc)) {
            min_instances = n->min_instances;
            tasks = n->initiatorCount(0);
        }
    }
    dprintfx(D_FULLDEBUG, "Job %s has %d active steps, min_instance %d, tasks # is %d\n",
             id().data(), active_steps, min_instances, tasks);
}

int cmJob::job_completed() {
    JobLockHold held(this, "cmJob::job_completed");
    active_steps--;
    // The count is copied under the lock, because another step may change it after the release;
    // the rest of the method decides on this copy. With two active steps the first call gets 1 and
    // queues nothing, the second gets 0 and queues the job.
    int left = active_steps;
    dprintfx(D_FULLDEBUG, "Job %s has %d active steps\n", id().data(), left);
    if (left < 0) {
        std::string text =
            "Invalid active job count of " + std::to_string(left) + " for Job " + id().data() + ".";
        mzexcept(text.c_str(), "cm/cmJob", __LINE__);
    }
    held.release();
    if (left == 0) {
        NegotiatorContext *negotiator = NegotiatorContext::the();
        if (negotiator != nullptr) {
            if (!negotiator->inactive_queue.enqueue(this, nullptr)) {
                std::string text =
                    std::string("Job ") + id().data() + " already in inactive queue.";
                mzexcept(text.c_str(), "cm/cmJob", __LINE__);
            }
        }
        dprintfx(D_FULLDEBUG, "Job %s enqueued inactive\n", id().data());
    }
    return left;
}

void cmJob::job_terminated() {
    static const char *sig = "void cmJob::job_terminated()";
    JobLockHold held(this, "cmJob::job_terminated");
    // With three steps in the negotiator the first two calls return at the check below, and the
    // third goes on to take the job apart.
    int left = --steps_in_cm;
    held.release();
    if (left > 0) return;
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) return;
    // Held until the steps have let go of the job.
    RefHolder<cmJob> self(this, sig);
    negotiator->inactive_queue.dequeue(this);
    string jobid = id();
    if (!negotiator->jobpath.dequeue(&jobid)) {
        // The job table is broken: the daemon ends like on every other
        // broken invariant.
        char text[256];
        snprintf(text, sizeof text, "Job %s, at location %lx, not in jobpath queue.", jobid.data(),
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
        dprintfx(D_ALWAYS, "%s", text);
        mzexcept(text, "cm/cmJob", __LINE__);
    } else {
        dprintfx(D_FULLDEBUG, "Job %s terminated\n", jobid.data());
    }
    // The steps hold the job and the job holds its steps: the steps let go
    // of the job here, so that the job and then its steps are freed once
    // the last other holder releases the job.
    UiLink<Step> *cur = nullptr;
    for (Step *s = getFirstStep(cur); s != nullptr; s = getNextStep(cur)) {
        cmStep *step = dynamic_cast<cmStep *>(s);
        // One reference is given back per link cleared. Without the test, a step that does not
        // point here would cost the job a reference that step does not hold. The job outlives the
        // loop because of self, even if these were the last other references.
        if (step != nullptr && step->_cm_job == this) {
            step->_cm_job = nullptr;
            rel_ref(sig);
        }
    }
    // The job may be freed here, so no member may be touched after this.
    self.release();
}

namespace {
cmStep *active_coscheduled(Step *s) {
    if (s == nullptr || !(s->stepVars().flags & StepVars::FLAG_COSCHEDULE)) return nullptr;
    switch (s->state_code) {
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            return nullptr;
        default:
            // A step that is not a cmStep gives null as well, so the walk skips it like a finished
            // one.
            return dynamic_cast<cmStep *>(s);
    }
}
}  // namespace

cmStep *cmJob::getFirstCoscheduleStep(UiLink<Step> *&cursor) {
    cursor = nullptr;
    return getNextCoscheduleStep(cursor);
}

cmStep *cmJob::getNextCoscheduleStep(UiLink<Step> *&cursor) {
    // The cursor also moves past rejected steps, so the next call resumes behind the step returned
    // last. If three coscheduled steps are running, completed and running, successive calls give
    // the first, the third and then null.
    for (Step *s = steps._list.next(cursor); s != nullptr; s = steps._list.next(cursor))
        if (cmStep *c = active_coscheduled(s)) return c;
    return nullptr;
}

datum *cmJob::prepareMap(uint32_t flag) {
    static const char *sig = "datum* cmJob::prepareMap(RouteFlag_t)";
    // The low 24 bits of the flag choose the name used in the messages, so 0x5000012 is looked up
    // as 0x12. The stream below gets the whole flag.
    const char *what = transaction_name(static_cast<int>(flag & 0xffffff));
    // Zeroed so that the data pointer starts as null, and taken from calloc because the descriptor
    // is given back with free.
    datum *d = static_cast<datum *>(calloc(1, sizeof(datum)));
    if (d == nullptr) {
        dprintfx(D_ALWAYS, "%s: SA: Unable to allocate a buffer to route %s data to for job %s.\n",
                 sig, what, id().data());
        return nullptr;
    }
    int ok;
    {
        // The inner scope ends the stream before its descriptor is returned or freed.
        MzStream s(d, 0);
        s.setRouteFlag(flag);
        s.setRemoteVersion(194);
        ContextHold hold(this, ContextHold::READ, &s);
        // The record is closed only after a successful encode; a failure of either leaves ok at 0
        // and leads to the cleanup below.
        ok = Element::route_encode(s, this) && s.endofrecord(1);
        hold.release();
        if (!ok) s.xfree();
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: SA: Routing of %s data to buffer failed for job %s.\n", sig, what,
                 id().data());
        free(d->dptr);
        free(d);
        return nullptr;
    }
    return d;
}
