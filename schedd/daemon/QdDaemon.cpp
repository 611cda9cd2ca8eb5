#include "schedd/daemon/QdDaemon.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "coremz/config/HostLookup.h"

#include "coremz/model/FairShareHashtable.h"
#include "coremz/spool/FairShareQueue.h"
#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/model/Reservation.h"
#include "coremz/spool/ReservationQueue.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/QdJob.h"
#include "coremz/model/ContextFactory.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/fanout/ScheddJobCmd.h"
#include "schedd/fanout/ScheddJobStartOrder.h"
#include "schedd/fanout/ScheddMasterPort.h"
#include "schedd/multicluster/RemoteJobSender.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/steps/ScheddRemoveWait.h"

QdDaemon *QdDaemon::theQdDaemon = nullptr;

namespace {

// A search path of the caller's own, so that look-ups run side by side.
struct SearchPath {
    BT_Path::List list{0, 5};
};

string job_id_of(const ScheddJob *r) { return r && r->job() ? r->jobId() : string(); }

bool locking() { return dprintf_flag_is_set(D_LOCKING); }

void trace_job_ref(const char *who, const string &id, int n, bool released) {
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
    string id = job_id_of(r);
    int n = r->rel_ref(who);
    trace_job_ref(who, id, n, true);
}

}  // namespace

QdDaemon::QdDaemon(int kind)
    : MzNetProcess(kind),
      globalScheddTreeLock(1, 0, 0),
      globalScheddReservationTreeLock(1, 0, 0),
      globalScheddReservationTree(&QdDaemon::reservation_id_compare),
      globalScheddReservationTreePath(&globalScheddReservationTree),
      globalScheddFairShareHashtable(nullptr),
      ScheddStepTree(&QdDaemon::ss_compare),
      ScheddStepTreePath(&ScheddStepTree),
      ScheddJobTree(&QdDaemon::sj_compare),
      ScheddJobTreePath(&ScheddJobTree),
      switchTableLock(1, 0, 0) {
    theQdDaemon = this;
    ScheddRegistry::setCurrent(this);
    ScheddStepOrders::setCurrent(this);
    ScheddCmReports::setCurrent(this);
    ScheddRemoteJobs::setCurrent(this);
    ScheddSpoolAccess::setCurrent(this);
    ScheddHistoryAccess::setCurrent(this);
    ScheddStepHost::setCurrent(this);
    ScheddIntakeHost::setCurrent(this);
    ScheddCmLink::setCurrent(&cmLink);
    ScheddDaemonControl::setCurrent(&control);
    ScheddJobEnds::setCurrent(&jobEnds);
    globalScheddTreeLock.set_lock_name("globalScheddTreeLock");
    globalScheddReservationTreeLock.set_lock_name("globalScheddReservationTreeLock");
    count_lock.set_lock_name("count_lock");
    switchTableLock.set_lock_name("switchTableLock");
    Machine::_allocFcn = &QdDaemon::allocateMachine;
    Job::_allocFcn = &QdJob::createQdJob;
    Step::_allocFcn = &QdStep::createQdStep;
    context_factory()->add_context_allocator(MZ_ClusterAttribute, &QdClusterAttribute::createNew);
    // Payloads of the startd fan-out tree rebuilt in the schedd are its own.
    JobStartOrder::_allocFcn = &ScheddJobStartOrder::allocScheddJobStartOrder;
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    HierMasterPort::_allocFcn = &ScheddMasterPort::allocScheddMasterPort;
    globalScheddFairShareHashtable = new FairShareHashtable("globalScheddFairShareHashtable");
}

QdDaemon::~QdDaemon() {
    // A shut-down's hold on the configuration goes before the timers stop:
    // their actions read the configuration.
    _shutdown_config_hold.reset();
    // So does its hold on the trees: the timers' actions reach them.
    _shutdown_tree_hold.reset();
    // The removals' waits reach this object: they end without acting.
    ScheddRemoveWait::cancelAll();
    // Timers first: their actions reach this object.
    // For good, one after the other: an action already running (a wakeup)
    // ends before what it uses goes, and no synchronisation lock is kept.
    cmUpdateTimer.stop();
    ckptCleanupTimer.stop();
    // No request may reach this object any more.
    stopServing();
    // The queues toward the central manager and the master: their threads
    // may still call back into this object.
    releaseCmQueues();
    cmLink.releaseOwnMachine("virtual QdDaemon::~QdDaemon()");
    // The startd queues of job commands: their sending threads stop here.
    stepMachine.releaseStartdQueues("virtual QdDaemon::~QdDaemon()");
    spoolQueues.closeSpoolQueues(jobQueueTimer);
    closeHistoryFiles();
    delete globalScheddFairShareHashtable;
    // The tree structure only; the records are not released here.
    if (Machine::_allocFcn == &QdDaemon::allocateMachine) Machine::_allocFcn = nullptr;
    if (theQdDaemon == this) theQdDaemon = nullptr;
    if (ScheddRegistry::current() == this) ScheddRegistry::setCurrent(nullptr);
    if (ScheddStepOrders::current() == this) ScheddStepOrders::setCurrent(nullptr);
    if (ScheddCmReports::current() == this) ScheddCmReports::setCurrent(nullptr);
    if (ScheddRemoteJobs::current() == this) ScheddRemoteJobs::setCurrent(nullptr);
    if (ScheddSpoolAccess::current() == this) ScheddSpoolAccess::setCurrent(nullptr);
    if (ScheddHistoryAccess::current() == this) ScheddHistoryAccess::setCurrent(nullptr);
    if (ScheddStepHost::current() == this) ScheddStepHost::setCurrent(nullptr);
    if (ScheddIntakeHost::current() == this) ScheddIntakeHost::setCurrent(nullptr);
    if (ScheddCmLink::current() == &cmLink) ScheddCmLink::setCurrent(nullptr);
    if (ScheddDaemonControl::current() == &control) ScheddDaemonControl::setCurrent(nullptr);
    if (ScheddJobEnds::current() == &jobEnds) ScheddJobEnds::setCurrent(nullptr);
}

Machine *QdDaemon::allocateMachine() { return new ScheddMachine(); }

string QdDaemon::ownMachineName() {
    MzMachine *m = ownMachine();
    return m ? m->name() : string();
}

std::vector<ScheddJob *> QdDaemon::heldJobs(const char *label) {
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

int QdDaemon::createCluster(bool yield) {
    if (!jobQueue) return -1;
    // On disk before it goes out; the sync is shared with the other
    // submissions under way, which go on meanwhile when the caller yields.
    return jobQueue->getCluster(yield ? JobQueue::SYNCED_YIELDING : JobQueue::SYNCED);
}

string QdDaemon::scheddHostName() {
    if (OfficialHostname && *OfficialHostname) return string(OfficialHostname);
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return string("localhost");
    string name(buf);
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    if (mz_getaddrinfo(buf, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
        mz_freeaddrinfo(res);
    }
    return name;
}

int QdDaemon::queueJobUpdateToNegotiator(OutboundTransAction *tx, bool joinable) {
    if (!tx) return 0;
    if (!joinable) closeReportGroup();
    if (currentCentralManager().empty()) {
        dprintfx(D_ALWAYS | D_NLS, 28, 62,
                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) "
                 "to central manager.\n",
                 myName(), tx->command());
        dprintfx(D_ALWAYS | D_NLS, 28, 20,
                 "%1$s: Verify configuration files and reconfigure this daemon.\n", myName());
        return 0;
    }
    if (queueCentralManager(CM_UPDATE_QUEUE, tx, false)) return 1;
    return queueNegotiator(tx);
}

// A job for another cluster: the outbound schedd's part
// (schedd/multicluster/RemoteJobSender.h).
bool QdDaemon::admitRemoteJob(Job *job, string &why, int *refusal) {
    return RemoteJobSender(*this, *this, *this, *this).admit(job, why, refusal);
}

int QdDaemon::sendRemoteJob(ClusterInfo *clusterInfo, ScheddJob *record, string &commandName) {
    return RemoteJobSender(*this, *this, *this, *this).send(clusterInfo, record, commandName);
}

bool QdDaemon::isOutboundRemoteJob(Job *job) {
    return RemoteJobSender(*this, *this, *this, *this).isOutbound(job);
}

void QdDaemon::resendRemoteJob(Job *job) {
    RemoteJobSender(*this, *this, *this, *this).resend(job);
}

int QdDaemon::startMetricThread(ScheddJob *record) {
    return RemoteJobSender(*this, *this, *this, *this).startMetricThread(record);
}

void QdDaemon::metricProcess(ScheddJob *record) {
    RemoteJobSender(*this, *this, *this, *this).metricProcess(record);
}

int QdDaemon::createRid() {
    if (reservationQueue == nullptr) return -1;
    globalScheddReservationTreeLock.p();
    int n = reservationQueue->getCluster();
    globalScheddReservationTreeLock.v();
    return n;
}

int QdDaemon::sj_compare(const void *element, const void *key) {
    const ScheddJob *r = static_cast<const ScheddJob *>(element);
    return strcmpx(r && r->job() ? r->jobId().data() : "",
                   static_cast<const string *>(key)->data());
}

int QdDaemon::reservation_id_compare(const void *element, const void *key) {
    return strcmpx(static_cast<const Reservation *>(element)->id.data(),
                   static_cast<const string *>(key)->data());
}

int QdDaemon::ss_compare(const void *element, const void *key) {
    const ScheddStep *r = static_cast<const ScheddStep *>(element);
    return strcmpx(r->stepId().data(), static_cast<const string *>(key)->data());
}

void QdDaemon::treeLock(const char *who) {
    if (locking())
        dprintfx(D_LOCKING, "%s: Attempting to get globalScheddTreeLock, value = %d\n", who,
                 globalScheddTreeLock.value());
    globalScheddTreeLock.p();
    if (locking())
        dprintfx(D_LOCKING, "%s: Got globalScheddTreeLock lock, value = %d\n", who,
                 globalScheddTreeLock.value());
}

void QdDaemon::treeShareLock(const char *who) {
    if (locking())
        dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n",
                 who, globalScheddTreeLock.value());
    globalScheddTreeLock.pr();
    if (locking())
        dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", who,
                 globalScheddTreeLock.value());
}

void QdDaemon::treeUnLock(const char *who) {
    if (locking())
        dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", who,
                 globalScheddTreeLock.value());
    globalScheddTreeLock.v();
}

// --- operations without the lock ---

ScheddJob *QdDaemon::doFindJob(string &jobId) {
    SearchPath p;
    string key = jobId;
    ScheddJob *r = static_cast<ScheddJob *>(ScheddJobTreePath.locate_value(p.list, &key));
    if (r) {
        int n = r->get_ref("virtual ScheddJob* QdDaemon::doFindJob(string&)");
        if (r->job() && r->job()->schedd_host.length() > 0)
            trace_job_ref("virtual ScheddJob* QdDaemon::doFindJob(string&)", key, n, false);
    }
    return r;
}

ScheddJob *QdDaemon::doGetJob(QdJob *job) {
    static const char *sig = "virtual ScheddJob* QdDaemon::doGetJob(QdJob*)";
    SearchPath p;
    string key = job->id();
    ScheddJob *r = static_cast<ScheddJob *>(ScheddJobTreePath.locate_value(p.list, &key));
    if (r) return r;
    r = new ScheddJob(job);
    ScheddJobTreePath.insert_element(p.list, r);
    int n = r->get_ref(sig);
    trace_job_ref(sig, key, n, false);
    return r;
}

ScheddStep *QdDaemon::doFindStep(const string &stepId, const char *) {
    SearchPath p;
    string key = stepId;
    ScheddStep *r = static_cast<ScheddStep *>(ScheddStepTreePath.locate_value(p.list, &key));
    if (r) r->get_stepRef("virtual ScheddStep* QdDaemon::doFindStep(const string&, const char*)");
    return r;
}

ScheddStep *QdDaemon::doFindStep(QdStep *step, const char *) {
    SearchPath p;
    string key = step->id();
    ScheddStep *r = static_cast<ScheddStep *>(ScheddStepTreePath.locate_value(p.list, &key));
    if (r) r->get_stepRef("virtual ScheddStep* QdDaemon::doFindStep(QdStep*, const char*)");
    return r;
}

ScheddStep *QdDaemon::doGetStep(QdStep *step, const char *) {
    static const char *sig = "virtual ScheddStep* QdDaemon::doGetStep(QdStep*, const char*)";
    SearchPath p;
    string key = step->id();
    string jobKey = step->job() ? step->job()->id() : string();
    ScheddStep *r = static_cast<ScheddStep *>(ScheddStepTreePath.locate_value(p.list, &key));
    if (r) return r;
    r = new ScheddStep(step);
    ScheddStepTreePath.insert_element(p.list, r);
    r->jobRecord(doFindJob(jobKey));
    r->get_stepRef(sig);
    return r;
}

void QdDaemon::doDeleteJob(Job *job) {
    static const char *sig = "virtual void QdDaemon::doDeleteJob(Job*)";
    SearchPath p;
    string key = job->id();
    if (ScheddJobTreePath.locate_value(p.list, &key) == nullptr) return;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        SearchPath sp;
        string stepKey = s->id();
        ScheddStep *sr =
            static_cast<ScheddStep *>(ScheddStepTreePath.locate_value(sp.list, &stepKey));
        if (sr) {
            ScheddStepTreePath.delete_element(sp.list);
            sr->leaveMachineQueues();
            sr->rel_stepRef(sig);
        }
    }
    // Releasing the step records left the tree's position stale.
    ScheddJob *r = static_cast<ScheddJob *>(ScheddJobTreePath.locate_value(p.list, &key));
    if (r) {
        ScheddJobTreePath.delete_element(p.list);
        release_job(r, sig);
    }
}

// --- locked wrappers ---

ScheddJob *QdDaemon::findJob(string &jobId) {
    treeLock("QdDaemon::findJob");
    ScheddJob *r = doFindJob(jobId);
    treeUnLock("QdDaemon::findJob");
    return r;
}

ScheddStep *QdDaemon::findStep(QdStep *step, const char *label) {
    treeShareLock(label);
    ScheddStep *r = doFindStep(step, label);
    treeUnLock(label);
    return r;
}

ScheddStep *QdDaemon::findStep(const string &stepId, const char *label) {
    treeShareLock(label);
    ScheddStep *r = doFindStep(stepId, label);
    treeUnLock(label);
    return r;
}

ScheddJob *QdDaemon::getJob(QdJob *job) {
    treeLock("QdDaemon::getJob");
    ScheddJob *r = doGetJob(job);
    treeUnLock("QdDaemon::getJob");
    return r;
}

ScheddStep *QdDaemon::getStep(QdStep *step, const char *label) {
    treeLock(label);
    ScheddStep *r = doGetStep(step, label);
    treeUnLock(label);
    return r;
}

Job *QdDaemon::fetchJob(string &jobId) {
    ScheddJob *r = findJob(jobId);
    if (r == nullptr) {
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    Job *job = r->job();
    release_job(r, "Job* QdDaemon::fetchJob(string&)");
    return job;
}

void QdDaemon::deleteJob(Job *job) {
    if (job == nullptr) return;
    string key = job->id();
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

int QdDaemon::insertJob(QdJob *job, int fromSpool) {
    static const char *sig = "int QdDaemon::insertJob(QdJob*, int)";
    if (job == nullptr) return 1;
    string key = job->id();
    treeLock("QdDaemon::insertJob");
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
    treeUnLock("QdDaemon::insertJob");

    std::vector<ScheddStep *> made;
    cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        QdStep *qs = dynamic_cast<QdStep *>(s);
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

void QdDaemon::withdrawSteps(ScheddStep **records, int n) {
    static const char *sig = "int QdDaemon::insertJob(QdJob*, int)";
    treeLock("QdDaemon::insertJob");
    for (int i = 0; i < n; i++) {
        SearchPath p;
        string id = records[i]->stepId();
        if (ScheddStepTreePath.locate_value(p.list, &id) == records[i]) {
            ScheddStepTreePath.delete_element(p.list);
            records[i]->rel_stepRef(sig);
        }
    }
    treeUnLock("QdDaemon::insertJob");
}

ScheddStep *QdDaemon::insertStep(QdStep *step, int fromSpool) {
    static const char *label = "ScheddStep* QdDaemon::insertStep(QdStep*, int)";
    if (ScheddStep *dup = findStep(step, label)) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", dup->stepId().data());
        dup->rel_stepRef(label);
        return nullptr;
    }
    ScheddStep *r = getStep(step, label);
    if (fromSpool) {
        r->flags |= ScheddStep::FROM_SPOOL;
        r->readAtStart = true;
    }
    r->Lock(label);
    enqueueStep(r);
    r->UnLock(label);
    if (locking())
        dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n",
                 r->stepId().data(), r->display_ref());
    return r;
}

void QdDaemon::displayScheddJobTree(const char *label) {
    treeShareLock(label);
    if (ScheddJobTree.count() > 0) {
        dprintfx(D_JOB, "%s: Display ScheddJobTree: \n", label);
        SearchPath p;
        for (void *e = ScheddJobTreePath.locate_first(p.list); e;
             e = ScheddJobTreePath.locate_next(p.list))
            dprintfx(D_JOB, "Job id: %s \n", job_id_of(static_cast<ScheddJob *>(e)).data());
    }
    treeUnLock(label);
}

void QdDaemon::displayScheddStepTree(const char *label) {
    treeShareLock(label);
    if (ScheddStepTree.count() > 0) {
        dprintfx(D_JOB, "%s: Display ScheddStepTree: \n", label);
        SearchPath p;
        for (void *e = ScheddStepTreePath.locate_first(p.list); e;
             e = ScheddStepTreePath.locate_next(p.list)) {
            ScheddStep *r = static_cast<ScheddStep *>(e);
            dprintfx(D_JOB, "Step id: %s, State: %s \n", r->stepId().data(),
                     Step::stateName(r->step() ? r->step()->state_code : -1));
        }
    }
    treeUnLock(label);
}

int QdDaemon::jobCount() {
    treeShareLock("int QdDaemon::jobCount()");
    int n = ScheddJobTree.count();
    treeUnLock("int QdDaemon::jobCount()");
    return n;
}

int QdDaemon::stepCount() {
    treeShareLock("int QdDaemon::stepCount()");
    int n = ScheddStepTree.count();
    treeUnLock("int QdDaemon::stepCount()");
    return n;
}
