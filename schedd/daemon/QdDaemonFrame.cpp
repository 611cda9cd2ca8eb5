// The schedd daemon's frame: start-up, configuration, signals and shutdown.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <set>
#include <string>
#include <vector>

#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/model/FairShareData.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/spool/FairShareQueue.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/ConfigInt.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/model/Reservation.h"
#include "coremz/spool/ReservationQueue.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/history/HistoryFile.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/commands/ScheddCommands.h"
#include "schedd/daemon/ScheddCkptOrder.h"
#include "schedd/multicluster/RemoteCkptUpdate.h"
#include "schedd/multicluster/RemoteCmdForward.h"
#include "schedd/daemon/ScheddCkptUpdate.h"
#include "schedd/daemon/ScheddMoveSpool.h"
#include "schedd/daemon/ScheddReservationCopy.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/peers/ScheddNotices.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/steps/ScheddRemoveWait.h"
#include "schedd/multicluster/ScheddPeerContact.h"

namespace {

bool locking() { return dprintf_flag_is_set(D_LOCKING); }

// A search path of the caller's own.
struct SearchPath {
    BT_Path::List list{0, 5};
};

const char *const shutdown_sig = "void QdDaemon::shutdown()";

}  // namespace

// --- names, ports and log settings ---

const char *QdDaemon::myName() { return scheddName; }

const char *QdDaemon::myDCEName() { return scheddName_DCE; }

const char *QdDaemon::netprocessService() { return ScheddService; }

int QdDaemon::netprocessStreamPort() { return theConfig ? scheddPort() : 9605; }

MzConfig *QdDaemon::allocateConfig() { return new MzConfigSchedd(); }

void QdDaemon::form_logfilename(string &name) { name = _log_file; }

const string &QdDaemon::get_debugflags() { return _debug_flags; }

int QdDaemon::get_max_log_size() { return _max_log_size; }

int QdDaemon::get_max_logbuffer_size() { return _log_buffer_size; }

int QdDaemon::get_trunc_on_open() { return _trunc_on_open; }

void QdDaemon::init_printer(int flags) {
    if (_printer_ready) return;
    MzNetProcess::init_printer(flags);
    _printer_ready = true;
}

// --- command line and configuration ---

int QdDaemon::initialize(int argc, char **argv) {
    int rc = MzNetProcess::initialize(argc, argv);
    if (rc < 0) return rc;
    registerScheddCommands(commandTable());
    registerReservationCopyCommands(commandTable());
    // Checkpoint orders and the startds' checkpoint updates.
    registerCkptOrderCommands(commandTable());
    registerCkptUpdateCommands(commandTable());
    // Jobs taken over from another schedd's spool.
    registerMoveSpoolCommands(commandTable());
    // Commands of this cluster's users for other clusters (-X).
    registerRemoteCmdCommands(commandTable());
    registerRemoteCkptUpdateCommands(commandTable());
    // The schedd's children (monitor and clean-up programs, the mail
    // program) are reaped through the signal thread: the handled signals
    // are blocked, and the manager made, before any other thread exists.
    Thread::initialize();
    ensureProcessManager();
    return 0;
}

void QdDaemon::init_params() {
    // A reconfiguration makes new cluster objects: they take over the
    // contacts and up marks learned so far.
    std::set<std::string> up = ScheddPeerContact::upNow();
    MzNetProcess::init_params();
    ScheddPeerContact::restoreUp(up);
    // A reconfiguration asks the remote central managers for contact again
    // (start-up asks in startThreads).
    if (MzConfig::global_config_count() > 1) requestRemoteCMContacts();
    // At start-up once the log is open (config), so that a failure is seen.
    if (_printer_ready) takeClusterLinkSettings();
    MzConfig *c = theConfig;
    if (c) {
        string logdir = c->param_string("LOGDIR");
        string deflt = logdir.empty() ? string() : logdir + "/ScheddLog";
        _log_file = c->param_string("SCHEDD_LOG", deflt.data());
        _debug_flags = c->param_string("SCHEDD_DEBUG");
        _max_log_size = c->param_int("MAX_SCHEDD_LOG", MzConfig::DEFAULT_MAX_LOG_SIZE, 0);
        _log_buffer_size = c->param_int("SCHEDD_LOG_BUFFER", 0, 0);
        _trunc_on_open = c->param_bool("TRUNC_SCHEDD_LOG_ON_OPEN", false) ? 1 : 0;
        configAccounting();
    }
    dumps.configure(c);
}

void QdDaemon::init_queues() {
    MzNetProcess::init_queues();
    if (theConfig) openCentralManagerQueue(CM_UPDATE_QUEUE);
}

void QdDaemon::config() {
    init_params();
    // The log first, so that what follows (the banner above all) is in it.
    init_printer(1);
    if (!theConfig) {
        dprintfx(D_ALWAYS, "%s: Cannot start without a configuration.\n", myName());
        exit(1);
    }
    takeClusterLinkSettings();
    init_spool();
    init_queues();
    if (createReservationQueue() != 0) exit(1);
    if (createJobQueue() != 0) exit(1);
    if (createFairShareQueue() != 0) exit(1);
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          MIROZ_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
}

// --- start-up ---

void QdDaemon::startThreads() {
    readReservationQueue();
    readJobQueue();
    if (spoolQueues.readFairShareQueue() != 0) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read fairshare data from spool due to spool error. This "
                 "process "
                 "will exit now.\n");
        exit(28);
    }
    // The status port beside the stream port; a port that cannot be opened
    // ends the start-up with status 1.
    addStreamPort(theConfig ? scheddStatusPort() : 9606, ScheddStatusService);
    startListeners();
    startClusterPort();
    init_wakeup_timers();
    requestRemoteCMContacts();
    workers.synchronize();
    resetCM();
    // The central manager hears of this schedd at once, not only at the
    // first tick: a master's change notice that came before this schedd
    // listened is lost, and until the update's answer says that fair share
    // is on there, the usage of the steps that end stays here unsent (and
    // an administrator's reset of the central manager's shares does not
    // reach this schedd). The machine record it sends is the one the
    // central manager's notices change under the control, so it is made
    // under the control too.
    const int had = Thread::gainControl();
    updateCentralManager(true);
    if (!had) Thread::loseControl();
}

void QdDaemon::init_wakeup_timers() {
    // Both intervals are bounded when read, so that their milliseconds fit.
    // A value that cannot be used is reported and 120 is taken for it.
    int interval =
        theConfig && theConfig->is_configured("SCHEDD_INTERVAL")
            ? theConfig->param_int("SCHEDD_INTERVAL", 120, 0, MAX_CONFIG_INTERVAL_SECONDS)
            : 0;
    if (interval > 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
        cmUpdateTimer.update_interval(interval * 1000);
    } else {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", 120);
        cmUpdateTimer.update_interval(120000);
    }
    int ckpt = theConfig ? theConfig->param_int("CKPT_CLEANUP_INTERVAL", 0, INT_MIN,
                                                MAX_CONFIG_INTERVAL_SECONDS)
                         : 0;
    if (ckpt > 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
        ckptCleanupTimer.update_interval(ckpt * 1000);
        ckptCleanupTimer.wakeup();
    } else {
        ckptCleanupTimer.update_interval(0);
    }
    initJobQueueTimer();
}

void QdDaemon::centralManagerTick() {
    check_orphan();
    updateCentralManager();
    spoolFailure.check();
    endWaitingJobs();
}

int QdDaemon::resetCM(int64_t held_jobs_mark) {
    RefHolder<ResetCMOutboundTransaction> tx(
        new ResetCMOutboundTransaction(MZ_CMD_SCHEDD_RESET, held_jobs_mark),
        "int QdDaemon::resetCM()");
    int rc = queueNegotiator(tx.get());
    if (rc == 0)
        dprintfx(D_ALWAYS, "%s: Cannot queue the reset notice: no central manager is known.\n",
                 myName());
    tx.release();
    return rc;
}

int QdDaemon::switchTableIndex() {
    static const char *sig = "virtual int QdDaemon::switchTableIndex()";
    if (locking())
        dprintfx(
            D_LOCKING,
            "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
            sig, sig, switchTableLock.state(), switchTableLock.reader_count());
    PlainHold hold(switchTableLock, PlainHold::WRITE);
    if (locking())
        dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", sig, sig,
                 switchTableLock.state(), switchTableLock.reader_count());
    int index = switchTableIndexValue++;
    if (locking())
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", sig,
                 sig, switchTableLock.state(), switchTableLock.reader_count());
    hold.release();
    return index;
}

// --- signals ---

void QdDaemon::set_sigs() {
    registerSignal(SIGQUIT);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    Thread::origin_thread->ignore_signal(SIGPIPE);
}

void QdDaemon::handleSigterm() {
    dprintfx(D_SCHEDD, "SIGTERM occurred, exiting.\n");
    shutdown();
}

void QdDaemon::handleSigquit() {
    dprintfx(D_SCHEDD, "SIGQUIT occurred, exiting.\n");
    shutdown();
}

void QdDaemon::handleSigint() {
    dprintfx(D_SCHEDD, "SIGINT occurred, exiting.\n");
    shutdown();
}

void QdDaemon::handleSighup() {
    dprintfx(D_SCHEDD, "SIGHUP occurred. Rereading configuration files.\n");
    SemaphoreHolder hold(configLock(), SemaphoreHolder::WRITE,
                         "virtual void QdDaemon::handleSighup()");
    init_params();
    dumps.reservations("SCHEDD.MzReservation");
    dumps.steps("SCHEDD.MzStep");
    init_wakeup_timers();
}

// --- shutdown ---

void QdDaemon::shutdown() { exit(exitStatus()); }

void QdDaemon::do_shutdown() {
    int status = exitStatus();
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    // The notices are sent by the queues' threads, which need the control.
    Thread::loseControl();

    // The threads that recovery and the job commands' answers started work
    // on the records, the spool queues and the job files released below:
    // they end first, and no new one starts.
    workers.close(shutdown_sig);
    // The removals' waits end without acting.
    ScheddRemoveWait::cancelAll();

    // Tell the central manager, and wait until the notice has been written
    // or given up.
    Semaphore sent(0, 0, 0);
    ScheddShutdownOutboundTransaction *tx = new ScheddShutdownOutboundTransaction(&sent);
    RefHolder<ScheddShutdownOutboundTransaction> hold(tx, shutdown_sig);
    int queued = queueCollector(tx);
    hold.release();
    if (queued) sent.p();

    // The heartbeat timers stop before the locks below are taken: a timer's
    // action reads the configuration, and releasing a job record under the
    // configuration lock would wait for a running action.
    std::vector<ScheddJob *> watched;
    {
        PlainHold tree(registry.globalScheddTreeLock, PlainHold::WRITE);
        SearchPath p;
        for (void *e = registry.ScheddJobTreePath.locate_first(p.list); e != nullptr;
             e = registry.ScheddJobTreePath.locate_next(p.list)) {
            ScheddJob *r = static_cast<ScheddJob *>(e);
            if (r->heartbeatTimer() == nullptr) continue;
            r->get_ref(shutdown_sig);  // given back below, once its timer is stopped
            watched.push_back(r);
        }
    }
    for (ScheddJob *r : watched) {
        // For good: the records are deleted below under the configuration
        // and tree locks, and a stopped timer's deletion takes no lock.
        r->heartbeatTimer()->stop();
        r->rel_ref(shutdown_sig);
    }

    // The compaction timer too: its action reads the configuration, and
    // the spool queues close under the configuration lock below.
    jobQueueTimer.stop();

    // Held until the process ends: no reconfiguration from here on.
    _shutdown_config_hold =
        std::make_unique<SemaphoreHolder>(configLock(), SemaphoreHolder::WRITE, shutdown_sig);
    // The listeners (the status port with them) and the queues.
    stopClusterPort();
    MzNetProcess::do_shutdown();

    // The trees too, so that no timer or worker still running reaches a
    // record or a queue released below; held until the process ends.
    _shutdown_tree_hold =
        std::make_unique<PlainHold>(registry.globalScheddTreeLock, PlainHold::WRITE);
    dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", shutdown_sig,
             registry.ScheddJobTree.count());
    while (registry.ScheddJobTree.count() > 0) {
        SearchPath p;
        ScheddJob *r = static_cast<ScheddJob *>(registry.ScheddJobTreePath.locate_last(p.list));
        if (r == nullptr) break;
        if (Job *job = r->job()) {
            registry.doDeleteJob(job);
        } else {
            registry.ScheddJobTreePath.delete_element(p.list);
            r->rel_ref(shutdown_sig);
        }
    }

    PlainHold reservations(globalScheddReservationTreeLock, PlainHold::WRITE);
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n",
             shutdown_sig, globalScheddReservationTree.count());
    while (globalScheddReservationTree.count() > 0) {
        SearchPath p;
        Reservation *r =
            static_cast<Reservation *>(globalScheddReservationTreePath.locate_last(p.list));
        if (r == nullptr) break;
        globalScheddReservationTreePath.delete_element(p.list);
        r->rel_ref(shutdown_sig);
    }
    reservations.release();
    spoolQueues.closeSpoolQueues(jobQueueTimer);
    HistoryFile::shuttingDown = true;
    closeHistoryFiles();

    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    if (Printer *pr = Printer::defPrinter()) {
        if (status != 0) pr->dumpLogsToFile();
        pr->flush();
        pr->disablePrint();
    }
    // The frame's exit ends the process.
}
