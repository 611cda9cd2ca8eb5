/*
 * Keeps two trees, one of job records and one of step records, each searched by id and both
 * guarded by globalScheddTreeLock. The methods starting with "do" expect that lock to be held; the
 * plain find and get methods take it around them. A tree owns one reference on each record it
 * indexes; a find adds one that its caller must release, while a get returns the record without
 * one for the caller. insertJob indexes the job before its steps, because a new step record looks
 * up its job's record, and deletion takes the steps out first.
 */
#include "schedd/records/ScheddJobRegistry.h"

#include <utility>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"

namespace {

// A search path of the caller's own, so that look-ups run side by side.
struct SearchPath {
    // A look-up leaves its position here, and insert_element and delete_element work at that
    // position. The same list must therefore go from the look-up to the change, with no other
    // change to that tree in between.
    BT_Path::List list{0, 5};
};

string job_id_of(const ScheddJob *r) { return r && r->job() ? r->jobId() : string(); }

bool locking() { return dprintf_flag_is_set(D_LOCKING); }

void trace_job_ref(const char *who, const string &id, int n, bool released) {
    // A release that frees the record is written under D_ALWAYS; the other count changes are
    // traced only when D_LOCKING is set.
    if (released && n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", who,
                 id.data(), n);
    else if (locking())
        dprintfx(D_LOCKING,
                 released ? "%s: Job %s, jobRef count decremented to %d.\n"
                          : "%s: Job %s, jobRef count incremented to %d.\n",
                 who, id.data(), n);
}

// Releases a job record's reference with its trace.
void release_job(ScheddJob *r, const char *who) {
    // Copied before the release, which may free the record that the trace still has to name.
    string id = job_id_of(r);
    int n = r->rel_ref(who);
    trace_job_ref(who, id, n, true);
}

}  // namespace

// enqueue must be callable, since insertStep calls it without a test and an empty std::function
// throws; withdraw may be empty.
ScheddJobRegistry::ScheddJobRegistry(std::function<void(ScheddStep *)> enqueue,
                                     std::function<void(ScheddStep *)> withdraw)
    : globalScheddTreeLock(1, 0, 0),
      ScheddStepTree(&ScheddJobRegistry::ss_compare),
      ScheddStepTreePath(&ScheddStepTree),
      ScheddJobTree(&ScheddJobRegistry::sj_compare),
      ScheddJobTreePath(&ScheddJobTree),
      _enqueue(std::move(enqueue)),
      _withdraw(std::move(withdraw)) {
    globalScheddTreeLock.set_lock_name("globalScheddTreeLock");
}

// Takes a snapshot of the job records that can be worked through without the tree lock. The
// reference taken on each one keeps it from being freed meanwhile, and the caller must release
// every one of them.
std::vector<ScheddJob *> ScheddJobRegistry::heldJobs(const char *label) {
    std::vector<ScheddJob *> out;
    treeShareLock(label);
    BT_Path::List path(0, 5);
    for (void *e = ScheddJobTreePath.locate_first(path); e;
         e = ScheddJobTreePath.locate_next(path)) {
        ScheddJob *r = static_cast<ScheddJob *>(e);
        r->get_ref(label);
        out.push_back(r);
    }
    treeUnLock(label);
    return out;
}

// The element is a record but the key is a bare id string, so a look-up needs no record to compare
// with. A record without a job compares as an empty id.
int ScheddJobRegistry::sj_compare(const void *element, const void *key) {
    const ScheddJob *r = static_cast<const ScheddJob *>(element);
    return strcmpx(r && r->job() ? r->jobId().data() : "",
                   static_cast<const string *>(key)->data());
}

// Unlike sj_compare this makes no test for null, so the step tree must hold no null element.
int ScheddJobRegistry::ss_compare(const void *element, const void *key) {
    const ScheddStep *r = static_cast<const ScheddStep *>(element);
    return strcmpx(r->stepId().data(), static_cast<const string *>(key)->data());
}

// The exclusive hold, needed wherever a tree may gain or lose a record.
void ScheddJobRegistry::treeLock(const char *who) {
    if (locking())
        dprintfx(D_LOCKING, "%s: Attempting to get globalScheddTreeLock, value = %d\n", who,
                 globalScheddTreeLock.value());
    globalScheddTreeLock.p();
    if (locking())
        dprintfx(D_LOCKING, "%s: Got globalScheddTreeLock lock, value = %d\n", who,
                 globalScheddTreeLock.value());
}

void ScheddJobRegistry::treeShareLock(const char *who) {
    if (locking())
        dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n",
                 who, globalScheddTreeLock.value());
    // Readers can share the lock because each walk or look-up keeps its position in a list of its
    // own, not in the tree.
    globalScheddTreeLock.pr();
    if (locking())
        dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", who,
                 globalScheddTreeLock.value());
}

void ScheddJobRegistry::treeUnLock(const char *who) {
    if (locking())
        dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", who,
                 globalScheddTreeLock.value());
    // Ends an exclusive or a shared hold alike.
    globalScheddTreeLock.v();
}

// --- operations without the lock ---

ScheddJob *ScheddJobRegistry::doFindJob(string &jobId) {
    SearchPath p;
    string key = jobId;
    ScheddJob *r = static_cast<ScheddJob *>(ScheddJobTreePath.locate_value(p.list, &key));
    if (r) {
        // Taken while the caller still holds the tree lock, so the record cannot be freed between
        // being found and being used.
        int n = r->get_ref("virtual ScheddJob* QdDaemon::doFindJob(string&)");
        // Without a job, or with an empty schedd_host, only the trace is left out; the reference
        // is taken all the same.
        if (r->job() && r->job()->schedd_host.length() > 0)
            trace_job_ref("virtual ScheddJob* QdDaemon::doFindJob(string&)", key, n, false);
    }
    return r;
}

ScheddJob *ScheddJobRegistry::doGetJob(QdJob *job) {
    static const char *sig = "virtual ScheddJob* QdDaemon::doGetJob(QdJob*)";
    SearchPath p;
    string key = job->id();
    ScheddJob *r = static_cast<ScheddJob *>(ScheddJobTreePath.locate_value(p.list, &key));
    // A record that is already indexed comes back with its count unchanged.
    if (r) return r;
    r = new ScheddJob(job);
    ScheddJobTreePath.insert_element(p.list, r);
    // This is the tree's own reference and brings the new record's count from 0 to 1. A caller
    // that keeps the record beyond the tree's hold needs another.
    int n = r->get_ref(sig);
    trace_job_ref(sig, key, n, false);
    return r;
}

ScheddStep *ScheddJobRegistry::doFindStep(const string &stepId, const char *) {
    SearchPath p;
    string key = stepId;
    ScheddStep *r = static_cast<ScheddStep *>(ScheddStepTreePath.locate_value(p.list, &key));
    if (r) r->get_stepRef("virtual ScheddStep* QdDaemon::doFindStep(const string&, const char*)");
    return r;
}

ScheddStep *ScheddJobRegistry::doFindStep(QdStep *step, const char *) {
    SearchPath p;
    // The look-up goes by id and not by address, so a record made for another QdStep object with
    // the same id is found too.
    string key = step->id();
    ScheddStep *r = static_cast<ScheddStep *>(ScheddStepTreePath.locate_value(p.list, &key));
    if (r) r->get_stepRef("virtual ScheddStep* QdDaemon::doFindStep(QdStep*, const char*)");
    return r;
}

ScheddStep *ScheddJobRegistry::doGetStep(QdStep *step, const char *) {
    static const char *sig = "virtual ScheddStep* QdDaemon::doGetStep(QdStep*, const char*)";
    SearchPath p;
    string key = step->id();
    string jobKey = step->job() ? step->job()->id() : string();
    ScheddStep *r = static_cast<ScheddStep *>(ScheddStepTreePath.locate_value(p.list, &key));
    if (r) return r;
    r = new ScheddStep(step);
    ScheddStepTreePath.insert_element(p.list, r);
    // The reference that doFindJob took is handed to the step record and so is not released here.
    // If the job is not indexed, the step record gets null.
    r->jobRecord(doFindJob(jobKey));
    // The tree's reference on the step record, as in doGetJob; none is added for the caller.
    r->get_stepRef(sig);
    return r;
}

void ScheddJobRegistry::doDeleteJob(Job *job) {
    static const char *sig = "virtual void QdDaemon::doDeleteJob(Job*)";
    SearchPath p;
    string key = job->id();
    // A job that is not indexed ends the call here, before any of its steps is looked up.
    if (ScheddJobTreePath.locate_value(p.list, &key) == nullptr) return;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        SearchPath sp;
        string stepKey = s->id();
        ScheddStep *sr =
            static_cast<ScheddStep *>(ScheddStepTreePath.locate_value(sp.list, &stepKey));
        if (sr) {
            // Taken out of the tree first, so that no later look-up can find the record. The
            // reference goes last because it may free the record, which must still be there to
            // leave its queues.
            ScheddStepTreePath.delete_element(sp.list);
            sr->leaveMachineQueues();
            sr->rel_stepRef(sig);
        }
    }
    // Releasing the step records left the tree's position stale.
    ScheddJob *r = static_cast<ScheddJob *>(ScheddJobTreePath.locate_value(p.list, &key));
    if (r) {
        ScheddJobTreePath.delete_element(p.list);
        // Drops the tree's reference; the record lives on if a look-up elsewhere still holds one.
        release_job(r, sig);
    }
}

// --- locked wrappers ---

ScheddJob *ScheddJobRegistry::findJob(string &jobId) {
    treeLock("QdDaemon::findJob");
    ScheddJob *r = doFindJob(jobId);
    treeUnLock("QdDaemon::findJob");
    return r;
}

ScheddStep *ScheddJobRegistry::findStep(QdStep *step, const char *label) {
    treeShareLock(label);
    ScheddStep *r = doFindStep(step, label);
    treeUnLock(label);
    return r;
}

ScheddStep *ScheddJobRegistry::findStep(const string &stepId, const char *label) {
    treeShareLock(label);
    ScheddStep *r = doFindStep(stepId, label);
    treeUnLock(label);
    return r;
}

ScheddJob *ScheddJobRegistry::getJob(QdJob *job) {
    treeLock("QdDaemon::getJob");
    ScheddJob *r = doGetJob(job);
    treeUnLock("QdDaemon::getJob");
    return r;
}

ScheddStep *ScheddJobRegistry::getStep(QdStep *step, const char *label) {
    // The exclusive lock covers both the look-up and the insertion, so two threads asking for the
    // same step cannot each make a record.
    treeLock(label);
    ScheddStep *r = doGetStep(step, label);
    treeUnLock(label);
    return r;
}

Job *ScheddJobRegistry::fetchJob(string &jobId) {
    ScheddJob *r = findJob(jobId);
    if (r == nullptr) {
        // findJob has already given the tree lock back, which matters because the display takes it
        // again.
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    Job *job = r->job();
    release_job(r, "Job* QdDaemon::fetchJob(string&)");
    return job;
}

void ScheddJobRegistry::deleteJob(Job *job) {
    if (job == nullptr) return;
    string key = job->id();
    // The reference from findJob keeps the record alive while its timer is stopped outside the
    // tree lock. It is released before doDeleteJob, so that the tree's reference can be the last.
    if (ScheddJob *r = findJob(key)) {
        // Stopped for good before the tree lock: the record's deletion
        // under it then waits for no action and takes no timer lock.
        if (IntervalTimer *t = r->heartbeatTimer()) t->stop();
        release_job(r, "void QdDaemon::deleteJob(Job*)");
    }
    treeLock("QdDaemon::deleteJob");
    doDeleteJob(job);
    treeUnLock("QdDaemon::deleteJob");
}

// Returns 0 when the job and all its steps are indexed, and 1 when the job is null or refused;
// after a refusal the steps and the job record that this call indexed are taken out again.
int ScheddJobRegistry::insertJob(QdJob *job, int fromSpool) {
    static const char *sig = "int QdDaemon::insertJob(QdJob*, int)";
    if (job == nullptr) return 1;
    string key = job->id();
    treeLock("QdDaemon::insertJob");
    // Even this test for a duplicate takes a reference, which has to be given back before the
    // return.
    if (ScheddJob *dup = doFindJob(key)) {
        dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", key.data());
        release_job(dup, sig);
        treeUnLock("QdDaemon::insertJob");
        return 1;
    }
    // A job whose steps cannot all be indexed is refused as a whole, before
    // anything of it is indexed: a step id that is already present or that
    // occurs twice in the job.
    std::vector<string> ids;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        string id = s->id();
        SearchPath p;
        bool clash = ScheddStepTreePath.locate_value(p.list, &id) != nullptr;
        // The tree cannot show a repeat within the job, since none of its steps is indexed yet.
        // For ids a, b, a the third one matches the first in this list.
        for (const string &seen : ids) clash = clash || seen == id;
        if (clash) {
            dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n",
                     id.data());
            dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is refused; it is not inserted.\n",
                     key.data());
            treeUnLock("QdDaemon::insertJob");
            return 1;
        }
        ids.push_back(id);
    }
    // Not seen by any other thread yet: the job takes the held credential
    // of its content before it is indexed.
    sharedCredentials.shareInto(*job);
    doGetJob(job);
    // Released before the steps are inserted, because insertStep takes the tree lock itself, and a
    // step's own lock after it.
    treeUnLock("QdDaemon::insertJob");

    std::vector<ScheddStep *> made;
    cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        QdStep *qs = dynamic_cast<QdStep *>(s);
        // A step that is not a QdStep gives a null cast and is treated like a failed insertion.
        ScheddStep *r = qs ? insertStep(qs, fromSpool) : nullptr;
        if (r == nullptr) {
            // Another thread indexed the same step id meanwhile, or the step
            // is not a schedd step: take back what this call indexed.
            string id = s->id();
            dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n",
                     id.data());
            dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is refused; it is not inserted.\n",
                     key.data());
            withdrawSteps(made.data(), static_cast<int>(made.size()));
            treeLock("QdDaemon::insertJob");
            SearchPath p;
            ScheddJob *jr = static_cast<ScheddJob *>(ScheddJobTreePath.locate_value(p.list, &key));
            // Compares the job itself and not just its id, so that a record belonging to another
            // job object under the same id stays indexed.
            if (jr && jr->job() == job) {
                ScheddJobTreePath.delete_element(p.list);
                release_job(jr, sig);
            }
            treeUnLock("QdDaemon::insertJob");
            return 1;
        }
        made.push_back(r);
    }
    return 0;
}

void ScheddJobRegistry::withdrawSteps(ScheddStep **records, int n) {
    static const char *sig = "int QdDaemon::insertJob(QdJob*, int)";
    std::vector<ScheddStep *> taken;
    treeLock("QdDaemon::insertJob");
    for (int i = 0; i < n; i++) {
        SearchPath p;
        string id = records[i]->stepId();
        // Only the very record that was passed in is removed; a different record now indexed under
        // the same id is left alone. Records that are no longer in the tree are skipped, since the
        // tree's reference on them is not there to take over.
        if (ScheddStepTreePath.locate_value(p.list, &id) == records[i]) {
            ScheddStepTreePath.delete_element(p.list);
            taken.push_back(records[i]);
        }
    }
    treeUnLock("QdDaemon::insertJob");
    // The tree's references are ours now. Each step leaves the counters
    // and the machine queues its insertion entered, under its own lock as
    // it entered them, before the reference goes.
    for (ScheddStep *r : taken) {
        r->Lock(sig);
        // Undoes what _enqueue did in insertStep, under the same step lock.
        if (_withdraw) _withdraw(r);
        r->leaveMachineQueues();
        r->UnLock(sig);
        // Comes after UnLock, since this release may free the record together with its lock.
        r->rel_stepRef(sig);
    }
}

// Returns null for a duplicate. Otherwise the record comes back on the tree's reference, with none
// added for the caller.
ScheddStep *ScheddJobRegistry::insertStep(QdStep *step, int fromSpool) {
    static const char *label = "ScheddStep* QdDaemon::insertStep(QdStep*, int)";
    if (ScheddStep *dup = findStep(step, label)) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", dup->stepId().data());
        // findStep took a reference just to report the duplicate, so it is returned here.
        dup->rel_stepRef(label);
        return nullptr;
    }
    ScheddStep *r = getStep(step, label);
    // The spool marks are set before _enqueue runs, so it already sees them.
    if (fromSpool) {
        r->flags |= ScheddStep::FROM_SPOOL;
        r->readAtStart = true;
    }
    r->Lock(label);
    // Runs with the step locked but the tree lock free, the same arrangement withdrawSteps uses to
    // undo it.
    _enqueue(r);
    r->UnLock(label);
    if (locking())
        dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n",
                 r->stepId().data(), r->display_ref());
    return r;
}

void ScheddJobRegistry::displayScheddJobTree(const char *label) {
    treeShareLock(label);
    // An empty tree writes nothing, not even the heading.
    if (ScheddJobTree.count() > 0) {
        dprintfx(D_JOB, "%s: Display ScheddJobTree: \n", label);
        SearchPath p;
        for (void *e = ScheddJobTreePath.locate_first(p.list); e;
             e = ScheddJobTreePath.locate_next(p.list))
            dprintfx(D_JOB, "Job id: %s \n", job_id_of(static_cast<ScheddJob *>(e)).data());
    }
    treeUnLock(label);
}

void ScheddJobRegistry::displayScheddStepTree(const char *label) {
    treeShareLock(label);
    if (ScheddStepTree.count() > 0) {
        dprintfx(D_JOB, "%s: Display ScheddStepTree: \n", label);
        SearchPath p;
        for (void *e = ScheddStepTreePath.locate_first(p.list); e;
             e = ScheddStepTreePath.locate_next(p.list)) {
            ScheddStep *r = static_cast<ScheddStep *>(e);
            // A record without a step is shown with the name that stateName gives for -1.
            dprintfx(D_JOB, "Step id: %s, State: %s \n", r->stepId().data(),
                     Step::stateName(r->step() ? r->step()->state_code : -1));
        }
    }
    treeUnLock(label);
}

// The number is exact only while the lock is held; another thread may add or remove a job before
// the caller uses it.
int ScheddJobRegistry::jobCount() {
    treeShareLock("int QdDaemon::jobCount()");
    int n = ScheddJobTree.count();
    treeUnLock("int QdDaemon::jobCount()");
    return n;
}

int ScheddJobRegistry::stepCount() {
    treeShareLock("int QdDaemon::stepCount()");
    int n = ScheddStepTree.count();
    treeUnLock("int QdDaemon::stepCount()");
    return n;
}
