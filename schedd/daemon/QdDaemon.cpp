#include "schedd/daemon/QdDaemon.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "coremz/config/HostLookup.h"

#include "coremz/model/FairShareHashtable.h"
#include "coremz/spool/FairShareQueue.h"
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

QdDaemon::QdDaemon(int kind)
    : MzNetProcess(kind),
      globalScheddReservationTreeLock(1, 0, 0),
      globalScheddReservationTree(&QdDaemon::reservation_id_compare),
      globalScheddReservationTreePath(&globalScheddReservationTree),
      globalScheddFairShareHashtable(nullptr),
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
    PlainHold hold(globalScheddReservationTreeLock, PlainHold::WRITE);
    int n = reservationQueue->getCluster();
    hold.release();
    return n;
}

int QdDaemon::reservation_id_compare(const void *element, const void *key) {
    return strcmpx(static_cast<const Reservation *>(element)->id.data(),
                   static_cast<const string *>(key)->data());
}
