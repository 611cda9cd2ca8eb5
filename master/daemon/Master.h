// The master: the daemon that runs as root on every machine of the cluster,
// starts the negotiator (on the central manager), the schedd and the startd,
// watches them, restarts one that dies and mails the administrators about it.
//
// Start-up (through the frame's main): initialize (options, command table) ->
// config (environment, settings, refusals) -> init_printer (start-up checks,
// banner, detaching, then the log) -> set_sigs -> startThreads (listeners,
// then the daemons, each in a supervising thread of its own).
//
// Shut-down: lifecycle.begin(status) starts the shutdown thread once
// (supervision/MasterLifecycle.h); it stops the timers and every daemon
// (SIGTERM, SIGKILL after a bounded wait) and ends the process with the
// status. A requested shut-down (SIGTERM, SIGQUIT)
// ends with 0; a refused configuration, a daemon that cannot be started or
// one over its restart limit end with 1.
#ifndef MASTER_MASTER_H
#define MASTER_MASTER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/string.h"
#include "master/failover/ActiveSchedds.h"
#include "master/failover/CmRoleService.h"
#include "master/control/AdminMail.h"
#include "master/supervision/DaemonTable.h"
#include "master/supervision/MasterLifecycle.h"
#include "master/monitor/FileSystemMonitor.h"
#include "master/monitor/FsMonitorService.h"
#include "master/control/FsOrders.h"
#include "master/control/LocalOrders.h"
#include "master/settings/MasterContext.h"

class CtlParms;
class DaemonProcess;
class MachineQueue;
class Master;
class OutboundTransAction;

// Forgives one counted restart of every daemon each interval.
class RestartTimer : public IntervalTimer {
  public:
    explicit RestartTimer(Master *master) : _master(master) {}
    ~RestartTimer() override;
    void IntervalAction() override;

  private:
    Master *_master;
};

// The master is the context of its services (MasterContext): it hands
// itself to each as it builds them.
class Master : public MzNetProcess, public MasterContext, private LifecycleActions {
  public:
    Master();
    ~Master() override;

    int main(int argc, char **argv) override;
    int initialize(int argc, char **argv) override;
    void config() override;
    void init_printer(int level) override;
    void set_sigs() override;
    void startThreads() override;
    void exit(int status) override;
    void usage() override;

    const char *myName() override;
    const char *myDCEName() override;
    const char *netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    int commandTableDaemon() override;
    int transactionOrigin() override { return 9; }
    MzConfig *allocateConfig() override;
    void form_logfilename(string &name) override;
    const string &get_debugflags() override;
    int get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_params() override;
    // The checked communication directory (made 1777 and root-owned when
    // missing); ends the master with status 1 when it is not accessible to
    // all users.
    const string &commDirectory() override;

    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;

    // The start-up checks and the version listing are StartupChecks'.
    // The version line of a program name.
    static string versionLine(const char *name);

    // The environment of the daemons: the current one, with DefaultPath
    // added when no entry begins with "PATH". Only the names are logged.
    void init_environ();
    // Logs the names of the environment's entries (once the log is set up).
    void log_environment();
    // Runs the product user's ".mzrc" as that user (never as root). The
    // status of the script, 0 when there is none, -1 when it cannot be run.
    static int run_mirozrc();

    // Daemons: the table follows the settings (stopped daemons are waited
    // for after the table's lock); a start that failed begins the
    // shut-down with 1.
    void moveDaemons();
    void terminateUserProcesses();
    void stopTimers();

    // Mail to the administrators.
    AdminMail mail;

    // Shut-down and reconfiguration: the state is the lifecycle's; what
    // they do to the process is the master's (LifecycleActions).
    MasterLifecycle lifecycle;
    [[noreturn]] void shutdown() override;
    static void sigintShutdownRestart(void *master);
    void restart_master();

    // Settings read by init_params (and the daemon classes).
    string administrators() override;
    int restartsPerHour() const override { return RestartsPerHour; }
    int startdFlag() const override { return startdFlagD; }
    int noDaemonsFlag() const override { return noDaemons; }
    int stopWaitMs() const override { return stopWait; }
    const string &hostName() const override { return _host; }
    int publishObituaries() const override { return PublishObituaries; }
    int obituaryLines() const override { return Lines; }
    const string &masterLog() const override { return Master_log; }
    int cmHeartbeat() const override { return CM_heartbeat; }
    int cmTimeout() const override { return CM_timeout; }
    void setPrimaryCM(bool primary) override { isPrimaryCM = primary ? 1 : 0; }
    int logSavingAllowed() const override { return savelogsAllowed; }
    void setLogSavingAllowed(int allowed) override { savelogsAllowed = allowed; }

    // The context's services and what the folders below ask of those above
    // them (MasterContext).
    MzNetProcess &process() override { return *this; }
    DaemonTable &daemonTable() override { return daemons; }
    MasterLifecycle &lifecycleService() override { return lifecycle; }
    CmRoleService &cmRole() override { return cmService; }
    ActiveScheddList &activeScheddList() override { return activeSchedds; }
    ScheddHostTimer &scheddHosts() override { return scheddHostTimer; }
    AdminMail &adminMail() override { return mail; }
    LocalOrders &localOrders() override { return orders; }
    void mailAdmins(const char *subject, const string &text, int lines) override;
    void mailObituary(int status, const char *name, const char *program, const char *log) override;
    void mailRestartLimit(const char *name) override;
    int queueLocalDaemon(int slot, OutboundTransAction *tx) override;
    void queueNegotiatorOnce(OutboundTransAction *tx) override;
    bool slotFilled(int slot) override;
    bool centralManagerActing() override;
    void restartMaster() override { restart_master(); }

    // 0 when the first argument is -f: no fork and no parent to signal.
    static int background;
    // The pid of the parent that forked this master (0: none).
    static pid_t parentPid;

    // Members (the settings copied from the configuration).
    int CM_timeout = 0;
    int CM_heartbeat = 0;
    // The daemon table.
    DaemonTable daemons;
    RestartTimer restartTimer;
    string Master_executable;
    string Master_log;
    string MirozBin;
    int restartInterval = 0;
    int Machine_Authenticate = 0;
    int versionListing = 0;
    int terminalMode = 0;
    int noDaemons = 0;
    int isPrimaryCM = 0;
    int PublishObituaries = 0;
    int RestartsPerHour = 0;
    int startdFlagD = 0;
    int Lines = 0;
    int startupErrors = 0;
    int restartMode = 0;
    int savelogsAllowed = 1;
    int stopWait = 30000;

    // The orders to the daemons of this machine.
    LocalOrders orders;

    // The active schedd list (ActiveSchedds.cpp); its timer runs only while
    // this machine is the acting central manager.
    ActiveScheddList activeSchedds;
    ScheddHostTimer scheddHostTimer;

    // The central-manager role (failover/CmRoleService.h); its timer runs
    // while the role has heartbeats to send or to watch for.
    CmRoleService cmService;

    // File-system monitors: rebuilt by init_params, which runs their
    // first pass; their thresholds act through the orders and the mail.
    FsOrders fsOrders;
    FsMonitorService fsMonitor;

  private:
    // What a shut-down and a reconfiguration do (LifecycleActions).
    void stopAndExit() override;
    void reconfigure(int count) override;

    // A refusal of init_params: logs the lines, begins the shut-down with 1.
    void refuse(const char *why);

    string _host;
    string _debug_flags;
    int _max_log_size = 0;
    int _log_buffer = 0;
    int _trunc_on_open = 0;
    string _comm_checked;
    std::vector<string> _env_store;
    std::vector<char *> _envp;
};

extern int quietmode;

#endif
