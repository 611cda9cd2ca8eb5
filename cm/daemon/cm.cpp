#include "cm/daemon/cm.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbManager.h"
#include "cm/zorbane/cmZbPartitionManager.h"

#include <sys/time.h>

#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/outbound/JobNotRunCommand.h"
#include "cm/outbound/OutboundOrders.h"
#include "cm/outbound/RefetchJobsOutboundTx.h"
#include "cm/reservations/ReservationBinding.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/scheduler/SchedulingChecks.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmCpuManager.h"
#include "cm/state/cmMcmManager.h"
#include "cm/state/cmPCoreManager.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmFairShare.h"
#include "cm/state/StartCollectionHooks.h"
#include "cm/state/StepChargeHooks.h"
#include "cm/state/StepQueueHooks.h"
#include "coremz/model/FairShare.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/Expr.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"

cm *cm::thecm = nullptr;

namespace {
// The orders the records send, made by the outbound side; they hold no
// state, so every daemon object shares them.
OutboundOrders outbound_orders;

// The step queues' hooks into the reservations and the data staging.
class QueueHooks : public StepQueueHooks {
  public:
    void enterReservation(NegotiatorContext *n, cmStep *step) override {
        enqueue_step_reservation(n, step);
    }
    void leaveReservation(NegotiatorContext *n, cmStep *step) override {
        dequeue_step_reservation(n, step);
    }
    bool stagingStep(const cmStep *step) override {
        return DstgSchedHelper::isInbound(step) || DstgSchedHelper::isOutbound(step);
    }
    int evaluateStagingDependency(cmStep *step) override {
        return DstgSchedHelper::me()->evaluateDstgDependency(step);
    }
};
QueueHooks queue_hooks;

// The machine records' hooks into the backfill scheduler's start
// collection.
class CollectionHooks : public StartCollectionHooks {
  public:
    static_assert(int(NO_POSITION) == int(JobStartPreemptCollection::NO_POSITION));
    Semaphore &lock() override { return JobStartPreemptCollection::instance()->lock; }
    int stepTerminated(cmStep *step) override {
        return JobStartPreemptCollection::instance()->terminateSuccessEventHandler(step);
    }
    void afterStepTerminated(cmStep *step, int result) override {
        JobStartPreemptCollection::instance()->postTerminateSuccessEventHandler(step, result);
    }
};
CollectionHooks collection_hooks;

// The step counts' charge of a started step on the backfill scheduler's
// resource tracker.
class ChargeHooks : public StepChargeHooks {
  public:
    void chargeStartedStep(cmStep *step, bool real) override {
        typedef PreemptResourcesTracker PRT;
        PRT::lockMachinesOf(step, nullptr, false);
        PRT::initializeRequirementsOnResources(step, PRT::TERMINATE);
        PRT::increaseRequirementsOnResourcesBy(step, PRT::TERMINATE);
        if (real) PRT::decreaseRealResourcesBy(step, PRT::TERMINATE);
        PRT::unlockMachinesOf(step);
    }
};
ChargeHooks charge_hooks;
}  // namespace

// ------------------------------------------------------------ the object

cm::cm() : MzNetProcess(1) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    thecm = this;
    install(this);
    NegotiatorOrders::setCurrent(&outbound_orders);
    StepQueueHooks::setCurrent(&queue_hooks);
    StartCollectionHooks::setCurrent(&collection_hooks);
    StepChargeHooks::setCurrent(&charge_hooks);
    ClassicNegotiation::setCurrent(&classic);
    // Their places in the lock order, for the places that take them by hand.
    serverpath.lock.set_lock_name("serverpath");
    jobpath.lock.set_lock_name("jobpath");
    classpath.lock.set_lock_name("classpath");
    userpath.lock.set_lock_name("userpath");
    grouppath.lock.set_lock_name("grouppath");
    update_queues_lock.set_lock_name("Update Queues");
    machine_number_lock.set_lock_name("Update MachineNumber");
    new_jobs_list_lock.set_lock_name("new_jobs_list");
    globalMachineGroup_lock.set_lock_name("globalMachineGroup_lock");
    // The cycle keeps these two across the scale-across exchanges, whose
    // waits give up the process-wide control and take it back before the
    // locks are released: a transaction that has the control (a schedd's
    // reset or shut-down, a machine's cleaning, a job command) must not
    // wait for them with it.
    serverpath.lock.set_control_yield(true);
    update_queues_lock.set_control_yield(true);
    _scale_across_lock.set_lock_name("scale-across cycle lock");
    job_key_lock.set_lock_name("job key lock");
    start_time = now.tv_sec;
    start_usec = now.tv_usec;
    cycle_wanted = 0;
    sysprio_expr = scan("SYSPRIO = 0");
    machprio_expr = scan("MACHPRIO = 0 - (LoadAvg)");
    fair_share_table = new cmFairShareHashtable("globalCMFairShareHashtable");
    // From here on the core library makes the negotiator's own steps, jobs
    // and machines.
    Step::_allocFcn = cm::allocStep;
    Job::_allocFcn = cm::allocJob;
    Machine::_allocFcn = cm::alloccmMachine;
    // And the machines' CPU, MCM and processor-core managers.
    CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(cmPCoreManager::allocPCoreMgr);
    MzMcm::registerAlloc(cmMcm::allocMcm);
    MzPCore::registerAlloc(cmPCore::allocPCore);
    reservation_queues = new ReservationQueues;
}

namespace {

void delete_aux(AuxClassRec *a, void *, void *) { delete a; }

void delete_user(UserRec *u, void *, void *) {
    u->class_records.do_scan(delete_aux, nullptr, nullptr);
    delete u;
}

void delete_group(GroupRec *g, void *, void *) {
    g->class_records.do_scan(delete_aux, nullptr, nullptr);
    delete g;
}

void delete_class(ClassRec *c, void *, void *) { delete c; }

void release_job(cmJob *j, void *, void *) { j->rel_ref("virtual cm::~cm()"); }

void leave_serverpath(cmMachine *m, void *, void *) { m->rel_ref("virtual cm::~cm()"); }

// Stops every machine's outbound queues and waits for their sending
// threads. A thread that ends lets its machine go, and the last release of
// a machine runs its destructor, which reaches this daemon's machine table:
// no such thread may outlive the daemon. The queues a machine made stay
// with it until its destructor has left the table, which the table's lock
// keeps out meanwhile.
void stop_machine_queues(NegotiatorContext *negotiator) {
    const char *label = "virtual cm::~cm()";
    std::vector<RefHolder<MachineQueue>> queues;
    PlainHold table(negotiator->machine_number_lock, PlainHold::WRITE);
    for (int i = 0; i < negotiator->machine_table.size(); i++) {
        cmMachine *m = negotiator->machine_table[i];
        if (m == nullptr) continue;
        MachineQueue *made[2];
        {
            std::lock_guard<std::mutex> l(m->queue_mutex);
            made[0] = m->schedd_queue;
            made[1] = m->startd_queue;
        }
        for (MachineQueue *q : made) {
            if (q != nullptr) queues.emplace_back(q, label);
        }
    }
    table.release();
    for (RefHolder<MachineQueue> &q : queues) {
        q->stop();
        q.release();
    }
}

}  // namespace

cm::~cm() {
    // No request may reach the records below any more.
    stopServing();
    // The timed queues act on the records below: they stop first, for good
    // (one after another, with no timer's lock kept).
    for (TimeDelayQueue *q : std::initializer_list<TimeDelayQueue *>{
             &inactive_queue, &reject_queue, &deferred_queue, &assigned_queue,
             &wallclock_soft_queue, &wallclock_hard_queue})
        q->stop();
    reservation_queues->stop();
    delete reservation_queues;
    reservation_queues = nullptr;
    // Then the machines' queues, whose threads may let a machine go.
    stop_machine_queues(this);
    // The records live as long as the daemon object.
    jobpath.do_scan(release_job, nullptr, nullptr);
    serverpath.do_scan(leave_serverpath, nullptr, nullptr);
    userpath.do_scan(delete_user, nullptr, nullptr);
    grouppath.do_scan(delete_group, nullptr, nullptr);
    classpath.do_scan(delete_class, nullptr, nullptr);
    while (DuplicateKey *d = duplicate_keys.delete_first()) delete d;
    delete scheduler;
    scheduler = nullptr;
    delete fair_share_table;
    fair_share_table = nullptr;
    // Stopped for good, keeping no lock: the other timers of the daemon
    // are stopped after it.
    clean_partitions_timer.stop();
    clean_partitions_timer.setManager(nullptr);
    delete zb_partition_manager;
    zb_partition_manager = nullptr;
    delete zb_query_machine;
    zb_query_machine = nullptr;
    delete zb_machine;
    zb_machine = nullptr;
    delete zb_manager;
    zb_manager = nullptr;
    free_expr(sysprio_expr);
    free_expr(machprio_expr);
    // The queues toward the master first: their threads may still run.
    releaseCmQueues();
    if (Step::_allocFcn == cm::allocStep) Step::_allocFcn = nullptr;
    if (Job::_allocFcn == cm::allocJob) Job::_allocFcn = nullptr;
    if (Machine::_allocFcn == cm::alloccmMachine) Machine::_allocFcn = nullptr;
    if (the() == this) {
        install(nullptr);
        NegotiatorOrders::setCurrent(nullptr);
        StepQueueHooks::setCurrent(nullptr);
        StartCollectionHooks::setCurrent(nullptr);
        StepChargeHooks::setCurrent(nullptr);
        ClassicNegotiation::setCurrent(nullptr);
    }
    if (thecm == this) thecm = nullptr;
}

int cm::check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when, int) {
    return classic_adapter_usage(step, node, alloc, when);
}

Step *cm::allocStep() { return new cmStep(); }

Job *cm::allocJob() { return new cmJob(); }

Machine *cm::alloccmMachine() { return new cmMachine(); }

int cm::schedulerType() const {
    return scheduler ? scheduler->scheduler_type : Scheduler::HOLD_AND_DEFER;
}

SchedulerHooks *cm::runningScheduler() { return scheduler; }

int cm::set_sysprio_expression(const MzConfig *c) {
    string text = c ? c->param_string("SYSPRIO", "") : string();
    text.strip();
    EXPR *e = nullptr;
    if (!text.empty()) {
        // The configured text is parsed as the right-hand side on its own;
        // it is never pasted into a statement.
        e = scan_rhs("SYSPRIO", text.data());
        if (e == nullptr)
            dprintfx(D_ALWAYS,
                     "SYSPRIO expression \"%s\" cannot be parsed; using \"SYSPRIO = 0\".\n",
                     text.data());
    }
    int configured = e != nullptr;
    if (e == nullptr) e = scan("SYSPRIO = 0");
    free_expr(sysprio_expr);
    sysprio_expr = e;
    return configured;
}

int cm::set_machprio_expression(const MzConfig *c) {
    string text = c ? c->param_string("MACHPRIO", "") : string();
    text.strip();
    EXPR *e = nullptr;
    if (text.empty()) {
        dprintfx(D_ALWAYS, "\"MACHPRIO\" expression not specified in config file\n");
    } else {
        e = scan_rhs("MACHPRIO", text.data());
        if (e == nullptr)
            dprintfx(D_ALWAYS,
                     "MACHPRIO expression \"%s\" cannot be parsed; using \"MACHPRIO = 0 - "
                     "(LoadAvg)\".\n",
                     text.data());
    }
    int configured = e != nullptr;
    if (e == nullptr) e = scan("MACHPRIO = 0 - (LoadAvg)");
    free_expr(machprio_expr);
    machprio_expr = e;
    return configured;
}

void cm::incMachineIndex(cmMachine *m) {
    if (scheduler != nullptr && m != nullptr) scheduler->addMachine(m->machine_index, *m);
}

// ------------------------------------------------------------ status walks

void cm::send_job_not_run(cmStep *step) {
    if (step == nullptr) return;
    cmMachine *m = step->_schedd_machine;
    JobNotRunCommand *order = new JobNotRunCommand(step);
    if (m == nullptr) {
        RefHolder<JobNotRunCommand> held(order, "void cm::send_job_not_run(cmStep*)");
        order->cancel();
        return;
    }
    m->queueSchedd(order);
}

void cm::send_cluster_status(int (*callback)(cm *, void *), void *argument) {
    if (callback != nullptr) callback(this, argument);
}

int cm::sendRefetchTx(cmMachine *machine, void *cluster) {
    MzMCluster *peer = static_cast<MzMCluster *>(cluster);
    if (machine == nullptr || peer == nullptr) return 1;
    if (machine->schedd_state != MzMachine::SCHEDD_AVAIL) return 1;
    Vector<string> names(0, 5);
    names.insert(peer->name());
    machine->queueSchedd(new RefetchJobsOutboundTx(names));
    return 1;
}
