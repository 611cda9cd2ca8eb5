// The negotiator's process frame: names, ports and log settings, the
// command table, start-up of the listeners and the negotiate thread,
// signals and shut-down, and the check of daemon reports.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/cmMachine.h"
#include "cm/CmOrders.h"
#include "cm/InboundColTransAction.h"
#include "cm/InboundScheddTransAction.h"
#include "cm/JobStartPreemptCollection.h"
#include "cm/PeerRequests.h"
#include "cm/Scheduler.h"
#include "cm/UserCommand.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

// ------------------------------------------------------------ names, ports, log

const char *cm::myName() { return cmName; }

const char *cm::myDCEName() { return cmName_DCE; }

const char *cm::netprocessService() { return NegotiatorService; }

int cm::netprocessStreamPort() { return theConfig ? negotiatorPort() : 9614; }

const char *cm::netprocessUnixPath() {
    if (!unix_path.empty()) return unix_path.data();
    unix_path = commDirectory();
    unix_path += "/";
    unix_path += NegotiatorUnixStreamFileName;
    return unix_path.data();
}

MzConfig *cm::allocateConfig() { return new MzConfigCM(); }

void cm::form_logfilename(string &name) {
    name = theConfig ? theConfig->param_string("NEGOTIATOR_LOG", "") : string();
    if (name.empty() && theConfig) {
        name = theConfig->param_string("LOGDIR", "");
        if (!name.empty()) name += "/CMLog";
    }
}

const string &cm::get_debugflags() {
    _debug_flags = theConfig ? theConfig->param_string("NEGOTIATOR_DEBUG", "") : string();
    return _debug_flags;
}

int cm::get_max_log_size() {
    return theConfig ? theConfig->param_int("MAX_NEGOTIATOR_LOG", MzConfig::DEFAULT_MAX_LOG_SIZE, 0)
                     : MzConfig::DEFAULT_MAX_LOG_SIZE;
}

int cm::get_max_logbuffer_size() {
    return theConfig ? theConfig->param_int("NEGOTIATOR_LOG_BUFFER", 0, 0) : 0;
}

int cm::get_trunc_on_open() {
    return theConfig && theConfig->param_bool("TRUNC_NEGOTIATOR_LOG_ON_OPEN", false) ? 1 : 0;
}

void cm::init_printer(int flags) {
    if (_printer_ready.load()) return;
    MzNetProcess::init_printer(flags);
    _printer_ready = true;
}

// ------------------------------------------------------------ command table

namespace {

struct CommandEntry {
    int code;
    const char *name;
    CommandDriverFn driver;
};

// The codes the negotiator serves. Codes that no program of the system
// sends (21, 23, 82, 132 and 147) are left out, so a peer that sends one is
// answered like any other unknown code.
const CommandEntry negotiator_commands[] = {
    {7, "JobNew", CommandDriver<JobNewCommand>::run},
    {8, "JobRemoved", CommandDriver<JobRemovedCommand>::run},
    {9, "JobStarted", CommandDriver<JobStartedCommand>::run},
    {10, "JobCompleted", CommandDriver<JobCompletedCommand>::run},
    {11, "JobRejected", CommandDriver<JobRejectedCommand>::run},
    {12, "JobVacated", CommandDriver<JobVacatedCommand>::run},
    {14, "GetActiveScheddsCmd", CommandDriver<GetActiveScheddsInboundTransaction>::run},
    {18, "QueryClusters", CommandDriver<QueryClusters>::run},
    {19, "ScheddInfo", CommandDriver<ScheddInfoInboundTransaction>::run},
    {20, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run},
    {22, "ScheddReset", CommandDriver<ScheddResetCommand>::run},
    {24, "ScheddShutdown", CommandDriver<ScheddShutdownCommand>::run},
    {27, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run},
    {31, "QueryJobs", CommandDriver<QueryJobs>::run},
    {32, "QueryMachines", CommandDriver<QueryMachines>::run},
    {35, "ModifyJob", CommandDriver<ModifyJobInboundTransaction>::run},
    {38, "Prio", CommandDriver<PrioCommand>::run},
    {39, "Remove", CommandDriver<RemoveCommand>::run},
    {40, "Hold", CommandDriver<HoldCommand>::run},
    {41, "OrderUser", CommandDriver<OrderUserCommand>::run},
    {42, "OrderJob", CommandDriver<OrderJobCommand>::run},
    {84, "Start", CommandDriver<StartCommand>::run},
    {90, "StepLimitCmd", CommandDriver<StepLimitInboundTransaction>::run},
    {93, "CkptUpdate", CommandDriver<CmCkptUpdateInboundTransaction>::run},
    {95, "PreemptJob", CommandDriver<PreemptJobInboundTransaction>::run},
    {98, "PreemptedJob", CommandDriver<JobPreemptedInboundTransaction>::run},
    {99, "ResumedJob", CommandDriver<JobResumedInboundTransaction>::run},
    {114, "StartingJob", CommandDriver<JobStartingInboundTransaction>::run},
    {119, "QueryClasses", CommandDriver<QueryClassesInboundTransaction>::run},
    {120, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run},
    {123, "MakeReservation", CommandDriver<MakeReservationInboundTransaction>::run},
    {124, "ChangeReservation", CommandDriver<ChangeReservationInboundTransaction>::run},
    {125, "RemoveReservation", CommandDriver<RemoveReservationInboundTransaction>::run},
    {126, "JobBind", CommandDriver<JobBindInboundTransaction>::run},
    {127, "QueryReservations", CommandDriver<QueryReservationsInboundTransaction>::run},
    {134, "RunScheduler", CommandDriver<RunSchedulerInboundTransaction>::run},
    {143, "MoveJob", CommandDriver<MoveJobInboundTransaction>::run},
    {150, "QueryZorbane", CommandDriver<QueryZorbane>::run},
    {153, "sendFairShareData", CommandDriver<SendFairShareDataInboundTransaction>::run},
    {154, "QueryFairShare", CommandDriver<QueryFairShareInboundTransaction>::run},
    {155, "FairShareOrder", CommandDriver<FairShareOrderInboundTransaction>::run},
    {156, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsInboundTransaction>::run},
    {169, "SendDaemonsRunsHere", CommandDriver<SendCMDaemonsRunsHereInboundTransaction>::run},
    {171, "RecurringJobArrived", CommandDriver<RecurringJobArrivedCommand>::run},
    {172, "MetaCmd", CommandDriver<MetaInboundTransaction>::run},
    {174, "RemoteJobRejected", CommandDriver<JobRejectedCommand>::run},
    {175, "RemoteJobStarted", CommandDriver<JobStartedCommand>::run},
    {176, "RemoteJobRemoved", CommandDriver<JobRemovedCommand>::run},
    {177, "RemoteJobVacated", CommandDriver<JobVacatedCommand>::run},
    {178, "RemoteJobCompleted", CommandDriver<JobCompletedCommand>::run},
    {179, "RemoteStartingJob", CommandDriver<JobStartingInboundTransaction>::run},
    {180, "RemoteScheddReset", CommandDriver<ScheddResetCommand>::run},
    {183, "DistributeFailCmd", CommandDriver<DistributeFailInboundTransaction>::run},
    {184, "PollingLocalCMCmd", CommandDriver<PollingLocalCMInboundTransaction>::run},
    {185, "LocalCMResetCmd", CommandDriver<LocalCMResetInboundTransaction>::run},
    {186, "LocalCMShutdownCmd", CommandDriver<LocalCMShutdownInboundTransaction>::run},
    {189, "PowerStatus", CommandDriver<PowerStatusInfoInboundTransaction>::run},
};

}  // namespace

int cm::initialize(int argc, char **argv) {
    // The handled signals are blocked before the first thread (the
    // configuration starts timer threads), so that only the signal thread
    // receives them.
    Thread::initialize();
    int rc = MzNetProcess::initialize(argc, argv);
    if (rc < 0) return rc;
    CommandTable *table = commandTable();
    for (const CommandEntry &e : negotiator_commands)
        table->registerCommand(e.code, e.name, e.driver);
    return 0;
}

// ------------------------------------------------------------ start-up

void cm::set_sigs() {
    {
        // The start-up goes on on this thread once signals can arrive.
        std::lock_guard<std::mutex> l(_startup_mutex);
        _starting = true;
        _startup_thread = std::this_thread::get_id();
    }
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    Thread::origin_thread->ignore_signal(SIGPIPE);
}

int cm::queueLocalMaster(OutboundTransAction *tx) {
    std::unique_lock<std::mutex> l(_master_mutex);
    if (_master_queue == nullptr) {
        if (masterPort() <= 0 || shuttingDown()) {
            l.unlock();
            tx->get_ref("int cm::queueLocalMaster(OutboundTransAction*)");
            tx->cancel();
            tx->rel_ref("int cm::queueLocalMaster(OutboundTransAction*)");
            return 0;
        }
        _master_queue =
            new MachineQueue(Listener::local_host().data(), masterPort(), MZ_SOCKET_STREAM);
    }
    MachineQueue *q = _master_queue;
    l.unlock();
    q->enQueue(tx, nullptr);
    return 1;
}

int cm::startCollectorConnectionThread() {
    collector_listener.port = theConfig ? collectorPort() : 9612;
    collector_listener.service = NegotiatorCollectorService;
    return startStreamConnectionThread(&collector_listener);
}

void cm::negotiateThread(void *self) { static_cast<cm *>(self)->startNegotiations(); }

void cm::startThreads() {
    // Reports are answered for the configured machines; connections from
    // the loopback address come from this host.
    listener()->setPeerMachineFcn(&cm::peerMachine);
    startStreamConnectionThread();
    startCollectorConnectionThread();
    startUnixConnectionThread();
    queueLocalMaster(new CMnotifyTxOut());
    Printer *p = Printer::defPrinter();
    if (p != nullptr && dprintf_flag_is_set(D_ACCOUNT)) thread_count_timer.update_interval(300000);
    // Scale-across contacts (main or local cluster) need a multicluster
    // configuration, which this cluster does not have.
    int rc = Thread::start(Thread::default_attrs, &cm::negotiateThread, this, 1, "negotiateThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
        // Without its negotiate thread the negotiator schedules nothing:
        // that is a failed start.
        shutdown(1);
    }
    startup_done();
}

void cm::startup_done() {
    std::lock_guard<std::mutex> l(_startup_mutex);
    _starting = false;
    _startup_cv.notify_all();
}

// ------------------------------------------------------------ signals

void cm::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void cm::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

namespace {
int configured_max_cycle_delay() {
    MzConfig *c = MzNetProcess::theConfig;
    return c ? c->param_int("Max_CM_cycle_delay", 60) : 60;
}
}  // namespace

void cm::handleSighup() {
    if (configured_max_cycle_delay() > 0)
        setReconfigFlag(true);
    else
        reconfig();
    if (configured_max_cycle_delay() > 0) {
        dprintfx(D_NEGOTIATE, "cm::handleSighup() requests NEGOTIATOR CYCLE\n");
        requestCycle();
    }
}

void cm::requestCycle() { dispatch_event.post(1); }

void cm::tapNegotiatorThread() {
    if (cycle_wanted.exchange(0) == 0) return;
    dprintfx(D_NEGOTIATE, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (Max_CM_cycle_delay < 1) {
        processPendingWork();
        return;
    }
    requestCycle();
}

// ------------------------------------------------------------ shut-down

void cm::shutdown() { shutdown(0); }

void cm::shutdown(int status) {
    if (_exit_started.exchange(true)) {
        // Called again: from NetProcess::exit below (the frame's own stop
        // then runs), or by another thread while the process ends.
        MzNetProcess::shutdown();
        // The collector listener is one of the frame's endpoints, stopped
        // with the others; its socket is closed here.
        int expected = 0;
        __atomic_compare_exchange_n(&collector_listener.state, &expected, 2, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        collector_listener.close();
        thread_count_timer.update_interval(0);
        monitor_machines_timer.update_interval(0);
        rebalance_timer.update_interval(0);
        if (Printer *p = Printer::defPrinter()) p->disablePrint();
        return;
    }
    {
        // A signal that comes while the start-up still runs on the main
        // thread waits for it: otherwise listeners would be opened while
        // the frame stops them, and the start-up would go on using the
        // process while exit tears it down.
        std::unique_lock<std::mutex> l(_startup_mutex);
        if (_starting && _startup_thread != std::this_thread::get_id())
            _startup_cv.wait(l, [this] { return !_starting; });
    }
    NetProcess::exit(status);
    // exit does not return.
    for (;;) pause();
}

// ------------------------------------------------------------ peers

namespace {
bool is_loopback_name(const char *host) {
    if (host == nullptr) return false;
    return strcmp(host, "localhost") == 0 || strcmp(host, "localhost.localdomain") == 0 ||
           strcmp(host, "ip6-localhost") == 0 || strcmp(host, "ip6-loopback") == 0 ||
           strcmp(host, "::1") == 0 || strncmp(host, "127.", 4) == 0;
}
}  // namespace

Machine *cm::peerMachine(const char *host) {
    string name = is_loopback_name(host) ? Listener::local_host() : string(host ? host : "");
    Machine *m = Machine::find_machine(name.data());
    if (m != nullptr) return m;
    return Listener::default_peer_machine(name.data());
}

bool cm::machineIsConfigured(const string &name) {
    MzConfig *c = cm_config ? cm_config : theConfig;
    if (c == nullptr || name.empty()) return false;
    ConfigStanza *s = c->get_stanza(name.data(), STANZA_MACHINE);
    if (s == nullptr) return false;
    s->rel_ref("bool cm::machineIsConfigured(const string&)");
    return true;
}

const char *cm::daemonReportRefusal(MzStream &stream, Machine *peer) {
    if (!stream.isAuthenticated()) return "the connection is not authenticated";
    if (stream.peerUid() != 0 && stream.peerUid() != static_cast<int>(geteuid()))
        return "the sender is neither root nor the daemons' user";
    if (peer == nullptr || dynamic_cast<cmMachine *>(peer) == nullptr ||
        !machineIsConfigured(peer->name()))
        return "the sending machine is not a machine of the cluster";
    return nullptr;
}

// ------------------------------------------------------------ negotiate loop

void cm::startNegotiations() {
    static const char *sig = "void cm::startNegotiations()";
    Timer dispatch_timer;
    int last_orphan_check = 0;
    auto reset_event = [this] { dispatch_event.reset(); };
    // Waits at most rest seconds for a request: 1 when one came, 0 when
    // the time ran out, -1 when the timer could not be armed.
    auto timed_wait = [&](int rest) {
        dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n", rest);
        if (rest <= 0 || dispatch_timer.enable(rest * 1000, &dispatch_event) != 1) return -1;
        int v = dispatch_event.wait();
        dispatch_timer.cancel();
        reset_event();
        dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n",
                 v != 0 ? "was interrupted" : "timed out");
        return v != 0 ? 1 : 0;
    };
    for (;;) {
        if (shuttingDown()) return;
        // 1. Top. A negative maximum delay counts as 0 here as everywhere
        // else: cycles only on request (a timed mode with a negative delay
        // would run cycles back to back).
        if (Max_CM_cycle_delay > 0) {
            performPendingReconfig();
        } else {
            int v = dispatch_event.wait();
            reset_event();
            if (v < 0) return;  // the daemon object is going away
        }
        // 2. One cycle, holding the configuration lock for read. The lock
        // is not held while the thread waits, so a reconfiguration on
        // another thread is never kept waiting for a request.
        time_t start = time(nullptr);
        configLock().read_lock(sig);
        dprintfx(D_NEGOTIATE, "Dispatching.\n");
        if (static_cast<int>(start) - last_orphan_check >= Max_CM_cycle_delay) {
            check_orphan();
            last_orphan_check = static_cast<int>(start);
        }
        processPendingWork();
        if (scheduler) scheduler->do_dispatching();
        configLock().unlock(sig);
        time_t end = time(nullptr);
        // 3. On-request mode.
        if (Max_CM_cycle_delay <= 0) continue;
        // 4. Until the maximum delay has passed since the start.
        int rest = Max_CM_cycle_delay - static_cast<int>(end - start);
        if (rest > Min_CM_cycle_delay) {
            if (timed_wait(rest) <= 0) continue;
        }
        // 5. to 7. Early requests.
        for (;;) {
            processPendingWork();
            performPendingReconfig();
            if (immediate_steps.size() > 0) break;
            if (fastpath_step_arrived.exchange(false)) break;
            int r = Min_CM_cycle_delay + static_cast<int>(end - time(nullptr));
            if (timed_wait(r) <= 0) break;
        }
    }
}

void cm::processPendingWork() {
    static const char *sig = "void cm::processPendingWork()";
    static const char *op = "cm::processPendingWork";
    mz_read_lock(new_jobs_list_lock, "new_jobs_list", sig);
    int new_jobs = new_jobs_list.size();
    mz_unlock(new_jobs_list_lock, "new_jobs_list", sig);
    int updates = pendingStatusUpdates();
    if (new_jobs <= 0 && updates <= 0) return;

    auto lock_queues = [&] {
        dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", op);
        update_queues_lock.p();
        dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", op);
    };
    auto unlock_queues = [&] {
        update_queues_lock.v();
        dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", op);
    };
    if (updates > 0) {
        mz_write_lock(serverpath.lock, "serverpath", sig);
        lock_queues();
        if (scheduler != nullptr && scheduler->scheduler_type == Scheduler::BACKFILL) {
            JobStartPreemptCollection *c = JobStartPreemptCollection::instance();
            mz_write_lock(c->lock, "JobStartPreemptCollection", sig);
            processPendingStatusUpdates();
            mz_unlock(c->lock, "JobStartPreemptCollection", sig);
        } else {
            processPendingStatusUpdates();
        }
        mz_unlock(serverpath.lock, "serverpath", sig);
        if (new_jobs > 0 && scheduler != nullptr) scheduler->processNewJobs(nullptr);
        unlock_queues();
        return;
    }
    lock_queues();
    if (scheduler != nullptr) scheduler->processNewJobs(nullptr);
    unlock_queues();
}
