// The negotiator's process frame: names, ports and log settings, the
// command table, start-up of the listeners and the negotiate thread,
// signals and shut-down, and the check of daemon reports.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "cm/state/MetaData.h"
#include "cm/inbound/MetaTransaction.h"
#include "cm/inbound/NegotiatorCommands.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/inbound/CleanMachCommand.h"
#include "cm/outbound/CmOrders.h"
#include "cm/inbound/CollectorReports.h"
#include "cm/inbound/StepDaemonReports.h"
#include "cm/inbound/DistributeFailInboundTransaction.h"
#include "cm/outbound/DistributeJobOutboundTransaction.h"
#include "cm/inbound/FairShareTransactions.h"
#include "cm/inbound/InboundColTransAction.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/inbound/MakeReservationCommand.h"
#include "cm/daemon/ChangeReservationCommand.h"
#include "cm/daemon/LocalCMTransactions.h"
#include "cm/daemon/QueryZorbane.h"
#include "cm/inbound/ModifyJobInboundTransaction.h"
#include "cm/inbound/PeerRequests.h"
#include "cm/inbound/PreemptJobInboundTransaction.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/inbound/UserCommand.h"
#include "cm/inbound/JobControlCommands.h"
#include "cm/inbound/DaemonInfoInboundTransaction.h"
#include "cm/inbound/GetActiveScheddsInboundTransaction.h"
#include "cm/inbound/QueryClassesInboundTransaction.h"
#include "cm/inbound/QueryMachines.h"
#include "cm/inbound/ReservationBindCommand.h"
#include "cm/inbound/ReservationQuery.h"
#include "cm/inbound/StartCommand.h"
#include "cm/daemon/RemoveReservationCommand.h"
#include "cm/daemon/ReservationSyncCommand.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "coremz/net/AllCommands.h"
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

// Before a configuration has been read there is no port setting to ask for, so the fixed number is
// returned. startThreads() makes the same choice for the collector port.
int cm::netprocessStreamPort() { return theConfig ? negotiatorPort() : 9614; }

// The path is put together on the first call and kept in unix_path; later calls return the kept
// text, even if commDirectory() would by then give another directory. The pointer leads into that
// member, so it must not be used after unix_path changes or the negotiator is gone.
const char *cm::netprocessUnixPath() {
    if (!unix_path.empty()) return unix_path.data();
    unix_path = commDirectory();
    unix_path += "/";
    unix_path += NegotiatorUnixStreamFileName;
    return unix_path.data();
}

MzConfig *cm::allocateConfig() { return new MzConfigCM(); }

// NEGOTIATOR_LOG wins if it is set; otherwise the name is built from LOGDIR, so LOGDIR = /tmp/x
// gives /tmp/x/CMLog. With neither setting, or without a configuration, the name comes back empty,
// and whatever the caller had in it is lost.
void cm::form_logfilename(string &name) {
    name = theConfig ? theConfig->param_string("NEGOTIATOR_LOG", "") : string();
    if (name.empty() && theConfig) {
        name = theConfig->param_string("LOGDIR", "");
        if (!name.empty()) name += "/CMLog";
    }
}

// The setting is looked up again on each call, so a reread configuration takes effect. The result
// refers to the member _debug_flags, which the next call overwrites: a caller that needs the old
// flags for a comparison must copy them first.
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

// Repeated calls do nothing once the printer is set up. The flag is raised after the base class
// has returned, so a set-up that throws leaves it down and the next call tries again.
void cm::init_printer(int flags) {
    if (_printer_ready.load()) return;
    MzNetProcess::init_printer(flags);
    _printer_ready = true;
}

// ------------------------------------------------------------ command table

namespace {

// One row of the table below: a command code and the driver instantiated for its handler class.
// Several codes may share a driver, as the local and the remote forms of a job report do.
struct CommandEntry {
    int code;
    CommandDriverFn driver;
};

// The codes the negotiator serves (their names come from the core's command
// table). Codes that no program of the system sends (23 and 132) are left
// out, so a peer that sends one is answered like any other unknown code;
// the machine clean-up request (21) is served to administrators and the
// cluster's daemons only, the daemon information (82) to administrators. The codes whose handlers
// are not built are answered by the core's not-built driver, through the filter of their senders.
const CommandEntry negotiator_commands[] = {
    {MZ_CMD_JOB_NEW, CommandDriver<JobNewCommand>::run},
    {MZ_CMD_JOB_REMOVED, CommandDriver<JobRemovedCommand>::run},
    {MZ_CMD_JOB_STARTED, CommandDriver<JobStartedCommand>::run},
    {MZ_CMD_JOB_COMPLETED, CommandDriver<JobCompletedCommand>::run},
    {MZ_CMD_JOB_REJECTED, CommandDriver<JobRejectedCommand>::run},
    {MZ_CMD_JOB_VACATED, CommandDriver<JobVacatedCommand>::run},
    {MZ_CMD_GET_ACTIVE_SCHEDDS, CommandDriver<GetActiveScheddsInboundTransaction>::run},
    {MZ_CMD_QUERY_CLUSTERS, CommandDriver<QueryClusters>::run},
    {MZ_CMD_SCHEDD_INFO, CommandDriver<ScheddInfoInboundTransaction>::run},
    {MZ_CMD_STARTD_INFO, CommandDriver<StartdInfoInboundTransaction>::run},
    {MZ_CMD_CLEAN_MACH, CommandDriver<CleanMachCommand>::run},
    {MZ_CMD_SCHEDD_RESET, CommandDriver<ScheddResetCommand>::run},
    {MZ_CMD_SCHEDD_SHUTDOWN, CommandDriver<ScheddShutdownCommand>::run},
    {MZ_CMD_STARTD_SHUTDOWN, CommandDriver<StartdShutdownCommand>::run},
    {MZ_CMD_QUERY_JOBS, CommandDriver<QueryJobs>::run},
    {MZ_CMD_QUERY_MACHINES, CommandDriver<QueryMachines>::run},
    {MZ_CMD_MODIFY_JOB, CommandDriver<ModifyJobInboundTransaction>::run},
    {MZ_CMD_PRIO, CommandDriver<PrioCommand>::run},
    {MZ_CMD_REMOVE, CommandDriver<RemoveCommand>::run},
    {MZ_CMD_HOLD, CommandDriver<HoldCommand>::run},
    {MZ_CMD_ORDER_USER, CommandDriver<OrderUserCommand>::run},
    {MZ_CMD_ORDER_JOB, CommandDriver<OrderJobCommand>::run},
    {MZ_CMD_DAEMON_INFO, CommandDriver<DaemonInfoInboundTransaction>::run},
    {MZ_CMD_START, CommandDriver<StartCommand>::run},
    {MZ_CMD_STEP_LIMIT, CommandDriver<StepLimitInboundTransaction>::run},
    {MZ_CMD_CKPT_UPDATE, CommandDriver<CmCkptUpdateInboundTransaction>::run},
    {MZ_CMD_PREEMPT_JOB, CommandDriver<PreemptJobInboundTransaction>::run},
    {MZ_CMD_PREEMPTED_JOB, CommandDriver<JobPreemptedInboundTransaction>::run},
    {MZ_CMD_RESUMED_JOB, CommandDriver<JobResumedInboundTransaction>::run},
    {MZ_CMD_STARTING_JOB, CommandDriver<JobStartingInboundTransaction>::run},
    {MZ_CMD_QUERY_CLASSES, CommandDriver<QueryClassesInboundTransaction>::run},
    {MZ_CMD_SEND_ALL_ADAPTERS, CommandDriver<SendAllAdaptersInboundTransaction>::run},
    {MZ_CMD_MAKE_RESERVATION, CommandDriver<MakeReservationInboundTransaction>::run},
    {MZ_CMD_CHANGE_RESERVATION, CommandDriver<ChangeReservationInboundTransaction>::run},
    {MZ_CMD_REMOVE_RESERVATION, CommandDriver<RemoveReservationInboundTransaction>::run},
    {MZ_CMD_JOB_BIND, CommandDriver<JobBindInboundTransaction>::run},
    {MZ_CMD_QUERY_RESERVATIONS, CommandDriver<QueryReservationsInboundTransaction>::run},
    {MZ_CMD_RESERVATION_SYNC, CommandDriver<ReservationSyncInboundTransaction>::run},
    {MZ_CMD_RUN_SCHEDULER, CommandDriver<RunSchedulerInboundTransaction>::run},
    {MZ_CMD_MOVE_JOB, CommandDriver<MoveJobInboundTransaction>::run},
    {MZ_CMD_QUERY_JOB_SCHEDD, CommandDriver<QueryJobs>::run},
    {MZ_CMD_QUERY_ZORBANE, CommandDriver<QueryZorbane>::run},
    {MZ_CMD_SEND_FAIR_SHARE_DATA, CommandDriver<SendFairShareDataInboundTransaction>::run},
    {MZ_CMD_QUERY_FAIR_SHARE, CommandDriver<QueryFairShareInboundTransaction>::run},
    {MZ_CMD_FAIR_SHARE_ORDER, CommandDriver<FairShareOrderInboundTransaction>::run},
    {MZ_CMD_MOVE_SPOOL_JOBS, CommandDriver<MoveSpoolJobsInboundTransaction>::run},
    {MZ_CMD_SEND_DAEMONS_RUNS_HERE, CommandDriver<SendCMDaemonsRunsHereInboundTransaction>::run},
    {MZ_CMD_RECURRING_JOB_ARRIVED, CommandDriver<RecurringJobArrivedCommand>::run},
    {MZ_CMD_META, CommandDriver<MetaInboundTransaction>::run},
    {MZ_CMD_REMOTE_JOB_REJECTED, CommandDriver<JobRejectedCommand>::run},
    {MZ_CMD_REMOTE_JOB_STARTED, CommandDriver<JobStartedCommand>::run},
    {MZ_CMD_REMOTE_JOB_REMOVED, CommandDriver<JobRemovedCommand>::run},
    {MZ_CMD_REMOTE_JOB_VACATED, CommandDriver<JobVacatedCommand>::run},
    {MZ_CMD_REMOTE_JOB_COMPLETED, CommandDriver<JobCompletedCommand>::run},
    {MZ_CMD_REMOTE_STARTING_JOB, CommandDriver<JobStartingInboundTransaction>::run},
    {MZ_CMD_REMOTE_SCHEDD_RESET, CommandDriver<ScheddResetCommand>::run},
    {MZ_CMD_DISTRIBUTE_FAIL, CommandDriver<DistributeFailInboundTransaction>::run},
    {MZ_CMD_POLLING_LOCAL_CM, CommandDriver<PollingLocalCMInboundTransaction>::run},
    {MZ_CMD_LOCAL_CM_RESET, CommandDriver<LocalCMResetInboundTransaction>::run},
    {MZ_CMD_LOCAL_CM_SHUTDOWN, CommandDriver<LocalCMShutdownInboundTransaction>::run},
    {MZ_CMD_POWER_STATUS, CommandDriver<PowerStatusInfoInboundTransaction>::run},
};

}  // namespace

// Returns the sum of what registerCommand() gave for the rows. The reservation sync is set up
// first, before its command can be looked up in the table. initialize() does not look at the sum.
int registerNegotiatorCommands(CommandTable *table) {
    setUpReservationSync();
    int n = 0;
    for (const CommandEntry &e : negotiator_commands) n += table->registerCommand(e.code, e.driver);
    return n;
}

int cm::initialize(int argc, char **argv) {
    // The handled signals are blocked before the first thread (the
    // configuration starts timer threads), so that only the signal thread
    // receives them.
    Thread::initialize();
    // The base class may refuse the start with a negative result, which is passed on before a
    // command is registered. A positive result counts as success and is not handed on: the caller
    // then sees 0.
    int rc = MzNetProcess::initialize(argc, argv);
    if (rc < 0) return rc;
    registerNegotiatorCommands(commandTable());
    // The meta messages between clusters are made by type when decoded.
    register_meta_classes();
    return 0;
}

// ------------------------------------------------------------ start-up

void cm::startThreads() {
    // Reports are answered for the configured machines; connections from
    // the loopback address come from this host.
    listener()->setPeerMachineFcn(&cm::peerMachine);
    // The collector port beside the stream port; a port that cannot be
    // opened ends the start-up.
    addStreamPort(theConfig ? collectorPort() : 9612, NegotiatorCollectorService);
    // From here on connections can come in, so the peer lookup and the collector port have to be
    // in place before this call. A listener started earlier would resolve its first peers without
    // peerMachine().
    startListeners();
    queueLocalMaster(new CMnotifyTxOut());
    Printer *p = Printer::defPrinter();
    // The statistics timer gets its interval here if accounting is among the debug flags at this
    // moment. Its report writes nothing without that flag, so there is no reason to run it
    // otherwise.
    if (p != nullptr && dprintf_flag_is_set(D_ACCOUNT)) thread_count_timer.update_interval(300000);
    peers.startLinks();
    // Started last, when the listeners are open and the peer links have been started. The thread
    // works on the member cycle through a plain pointer, so this object has to outlive it.
    int rc = Thread::start(Thread::default_attrs, &NegotiateCycle::negotiateThread, &cycle, 1,
                           "negotiateThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
        // Without its negotiate thread the negotiator schedules nothing:
        // that is a failed start.
        exit(1);
    }
}

// ------------------------------------------------------------ signals

void cm::handleSigterm() {
    // Logging and exit() are not allowed in an asynchronous signal handler. They can be used here
    // because initialize() has the handled signals blocked in the other threads, and the signal
    // thread takes them. The same holds for handleSigint() and handleSighup().
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void cm::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

namespace {
// Reads the setting from the configuration in force at the moment of the call, not from the
// negotiator's stored copy. Without a configuration the answer is 60, which handleSighup() takes
// as timed mode.
int configured_max_cycle_delay() {
    MzConfig *c = MzNetProcess::theConfig;
    return c ? c->param_int("Max_CM_cycle_delay", 60) : 60;
}
}  // namespace

// A delay above 0 means the negotiate thread runs timed cycles: the hang-up then just leaves a
// mark, and that thread rereads the files between its own work. With 0 the files are reread here,
// before the handler returns.
void cm::handleSighup() {
    if (configured_max_cycle_delay() > 0)
        cycle.setReconfigFlag(true);
    else
        reconfig();
    // The delay is asked for again, not remembered, because reconfig() may have changed it. If the
    // file went from 0 to 30, the first test chose the immediate reread and this one now asks for
    // a cycle. In timed mode the mark is already set when the request wakes the negotiate thread;
    // the other order could let it wake and find nothing to do.
    if (configured_max_cycle_delay() > 0) {
        dprintfx(D_NEGOTIATE, "cm::handleSighup() requests NEGOTIATOR CYCLE\n");
        requestCycle();
    }
}

// ------------------------------------------------------------ shut-down

void cm::shutdown() { exit(exitStatus()); }

// The links to the peers are stopped before the base class takes down the rest of the process
// frame. Printing is disabled last, so that messages from the earlier steps still reach the log.
void cm::do_shutdown() {
    peers.stopLinks();
    MzNetProcess::do_shutdown();
    thread_count_timer.update_interval(0);
    monitor_machines_timer.update_interval(0);
    rebalance_timer.update_interval(0);
    if (Printer *p = Printer::defPrinter()) p->disablePrint();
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
    // A machine in the table is returned with the reference find_machine() took, which the user of
    // the result has to give back. A host without a record is left to the core's default choice.
    if (m != nullptr) return m;
    return Listener::default_peer_machine(name.data());
}

// Asks the administration file, not the machine table: a machine that was entered in the table but
// has no machine stanza is not configured. The negotiator's own cm_config is preferred, with the
// process-wide configuration used until that exists. An empty name is never configured.
bool cm::machineIsConfigured(const string &name) {
    MzConfig *c = cm_config ? cm_config : theConfig;
    if (c == nullptr || name.empty()) return false;
    ConfigStanza *s = c->get_stanza(name.data(), STANZA_MACHINE);
    if (s == nullptr) return false;
    // The stanza is needed just as proof that it exists. get_stanza() hands it out with a
    // reference, which would keep it alive for good if it were not given back here.
    s->rel_ref("bool cm::machineIsConfigured(const string&)");
    return true;
}
