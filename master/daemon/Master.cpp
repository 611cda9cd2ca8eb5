// The master object: options, command table, configuration, signals,
// start-up and shut-down. The services the master owns are in their own
// files: the start-up checks (StartupChecks), the daemon table
// (DaemonTable), the orders to the local daemons (LocalOrders), the
// administrators' mail (AdminMail), the file-system monitors
// (FsMonitorService).
#include "master/daemon/Master.h"
#include "master/supervision/OrphanKeeper.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <mutex>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/UserEntry.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/Version.h"
#include "master/supervision/DaemonProcess.h"
#include "master/control/MasterCheckpoint.h"
#include "master/control/MasterControl.h"
#include "master/settings/MasterSettings.h"
#include "master/supervision/MirozrcProcess.h"
#include "master/daemon/StartupChecks.h"

// The code is the centre of the master process: it reads the options, registers commands, reads
// and checks the configuration, starts the daemons and ends or replaces the process. After
// initialize, config fills the settings, and init_printer and startThreads go on only if no check
// has refused them. A refusal does not end the process on the spot: it records a status in
// lifecycle, which the later steps ask before they start anything. Start-up, SIGINT and
// reconfiguration all end in moveDaemons, which brings the daemon table in line with the settings.
// init_params replaces the settings under a write hold on configLock during a reconfiguration, and
// moveDaemons reads them under a read hold.
extern char **environ;

// restart_master reads this: at zero it passes -f, so that the new master stays in the foreground
// as well.
int Master::background = 1;
pid_t Master::parentPid = 0;
int quietmode = 0;

namespace ms = master_settings;

namespace {

// Whether the Quiescor product is installed: its checkpoint tool, which
// the master runs for checkpoint orders, lies executable beside the
// starter's program.
bool quiescorInstalled(MzConfig &c) {
    std::string starter = c.param_string("STARTER").data();
    // The tool is looked for in the starter's own directory: /opt/bin/starter gives
    // /opt/bin/mz_qvrs-checkpoint. A STARTER that is empty or has no slash names no directory and
    // counts as not installed.
    size_t slash = starter.rfind('/');
    if (slash == std::string::npos) return false;
    std::string tool = starter.substr(0, slash) + "/mz_qvrs-checkpoint";
    return access(tool.c_str(), X_OK) == 0;
}

string local_host() {
    char buf[256] = "localhost";
    if (gethostname(buf, sizeof buf) != 0) strcpy(buf, "localhost");
    // gethostname may leave a name that was cut to the buffer without its ending zero, so the last
    // byte is set in either case.
    buf[sizeof buf - 1] = '\0';
    return string(buf);
}

// The words of a blank-separated list.
std::vector<std::string> words(const string &text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text.data(); p && *p; ++p) {
        // A comma separates as well as a blank or a tab, and runs of separators give no empty
        // words. For "ann, bob" the comma stores "ann", the blank finds cur empty and stores
        // nothing, and "bob" is stored after the loop because no separator follows it.
        if (*p == ' ' || *p == '\t' || *p == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

// The timer is stopped while the object is still whole, because IntervalAction reads _master.
RestartTimer::~RestartTimer() { stop(); }

// Each tick lowers the daemons' restart counts. The interval is derived from RESTARTS_PER_HOUR in
// init_params, so the two belong together.
void RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    if (_master) _master->daemons.decrementRestartCounts();
}

// The services receive a pointer to a master that is still being built. Their constructors may
// keep it, but must not rely on members that are built after them.
Master::Master()
    : MzNetProcess(1),
      mail(this),
      lifecycle(this),
      daemons(this),
      restartTimer(this),
      orders(this),
      scheddHostTimer(this),
      cmService(this),
      fsOrders(this),
      fsMonitor(this, &fsOrders),
      _host(local_host()) {}

Master::~Master() {
    // First of all: a transaction still queued or retried finds the master
    // gone from here on (it waits for one that is using it).
    unlink();
    // For good, one after the other, keeping no synchronisation lock.
    restartTimer.stop();
    cmService.cmrTimer.stop();
    scheddHostTimer.stop();
    // No request may reach this object any more.
    stopServing();
    fsMonitor.stop();
}

// ------------------------------------------------------------ context

void Master::mailAdmins(const char *subject, const string &text, int lines) {
    mail.mail_to_admin(subject, text, lines);
}

void Master::mailObituary(int status, const char *name, const char *program, const char *log) {
    mail.obituary(status, name, program, log);
}

void Master::mailRestartLimit(const char *name) { mail.mail_exceeded_restarts_per_hour(name); }

int Master::queueLocalDaemon(int slot, OutboundTransAction *tx) {
    return orders.queueLocalDaemon(slot, tx);
}

void Master::queueNegotiatorOnce(OutboundTransAction *tx) { orders.queueNegotiatorOnce(tx); }

bool Master::slotFilled(int slot) { return orders.slotFilled(slot); }

bool Master::centralManagerActing() { return cmService.acting(); }

// ------------------------------------------------------------ entry

int Master::main(int argc, char **argv) {
    // One root id is enough: a set-user-id binary started by user 1000 has effective id 0 and
    // passes, while 1000 for both ids returns 1 before anything has been set up.
    if (getuid() != 0 && geteuid() != 0) {
        dprintfx(D_ALWAYS,
                 "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 masterName);
        dprintfx(D_ALWAYS, "%s owner must be root, and set-user-id bit set. Exiting.\n",
                 argc > 0 && argv[0] ? argv[0] : masterName);
        return 1;
    }
    // The process manager must exist before MzNetProcess::main takes over; one that is already set
    // is kept.
    if (ProcessQueuedInterrupt::process_manager == nullptr)
        ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    return MzNetProcess::main(argc, argv);
}

string Master::versionLine(const char *name) {
    // The name is padded to 16 columns, so a name of 6 letters is followed by 10 blanks before the
    // separator; a longer name is not cut. snprintf ends the line within the buffer whatever the
    // lengths are.
    char buf[512];
    snprintf(buf, sizeof buf, "%-16s %s  %s  %s  %s  %d\n", name, MIROZ_RELEASE, MIROZ_BUILD_NAME,
             MIROZ_RELEASE_DATE, MIROZ_BUILD_OS, 194);
    return string(buf);
}

void Master::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n",
             _program_name.data());
    // Inside the class this is Master::exit, not the C library's function: it claims the shutdown
    // in lifecycle and does not return. The callers rely on that and have no return after usage().
    exit(1);
}

int Master::initialize(int argc, char **argv) {
    // The handled signals are blocked before the first thread.
    Thread::initialize();
    dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
    if (argc > 0 && argv[0]) {
        _program_path = argv[0];
        const char *slash = strrchr(argv[0], '/');
        _program_name = slash ? slash + 1 : argv[0];
    }
    // At most five arguments are accepted, since argc counts the program name too. A -C with its
    // directory uses two of them.
    if (argc > 6) usage();
    startdFlagD = 0;
    int foreground = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a == nullptr || a[0] != '-') usage();
        // Only the letter after the dash is looked at, so options cannot be joined: "-fn" counts
        // as -f alone. A single "-" has the ending zero there and falls to usage().
        switch (a[1]) {
            case 'f':
                foreground++;
                break;
            case 'n':
                noDaemons++;
                break;
            case 't':
                terminalMode++;
                break;
            case 'd':
                startdFlagD = 1;
                break;
            case 'q':
                quietmode = 1;
                break;
            case 'v': {
                string line = versionLine(_program_name.data());
                fputs(line.data(), stdout);
                // The flush comes before the exit because that path can end in _exit, which does
                // not write out stdio buffers.
                fflush(stdout);
                exit(0);
                break;
            }
            case 'V':
                // A non-zero count makes init_params skip the refusals for MALLOCTYPE and
                // LDR_CNTRL.
                versionListing++;
                break;
            case 'r':
                // restart_master passes this option to the master that takes its place.
                restartMode++;
                break;
            case 'C':
                // The directory is the next argument, and ++i steps over it so that the loop does
                // not read it as an option. A -C at the end of the line has no directory and ends
                // in usage().
                if (i + 1 >= argc || argv[i + 1] == nullptr) usage();
                _core_dir = argv[++i];
                break;
            default:
                usage();
        }
    }
    init_userid();
    _foreground = foreground;

    // These codes have no handler yet; each is answered as refused.
    CommandTable *table = commandTable();
    const int codes[] = {MZ_CMD_HIERARCHICAL_MESSAGE, MZ_CMD_HIERARCHICAL_FAILURE};
    for (int code : codes) table->registerCommand(code, notBuiltDriver<InboundTransAction>());
    registerMasterControlCommands(table);
    registerActiveScheddCommands(table);
    registerFailoverCommands(table);
    registerCheckpointCommands(table);
    dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
    return 0;
}

// ------------------------------------------------------------ names and ports

const char *Master::myName() { return masterName; }
const char *Master::myDCEName() { return masterName_DCE; }
const char *Master::netprocessService() { return MasterService; }
// Before a configuration is loaded theConfig is null and the fixed number is the answer;
// masterPort is called only once there is one. The datagram port follows the same rule.
int Master::netprocessStreamPort() { return theConfig ? masterPort() : 9616; }
int Master::netprocessDgramPort() { return theConfig ? masterDgramPort() : 9617; }
int Master::commandTableDaemon() { return MZ_MASTER_TABLE; }
MzConfig *Master::allocateConfig() { return new MzConfigMaster(); }

void Master::form_logfilename(string &name) {
    // With -t the log stays on the terminal.
    name = terminalMode ? string() : Master_log;
}
const string &Master::get_debugflags() { return _debug_flags; }
int Master::get_max_log_size() { return _max_log_size; }
int Master::get_max_logbuffer_size() { return _log_buffer; }
int Master::get_trunc_on_open() { return _trunc_on_open; }

void Master::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
    // With SIGPIPE ignored, a write to a connection the peer has closed fails with an error in the
    // writing call instead of ending the master.
    Thread::origin_thread->ignore_signal(SIGPIPE);
}

// ------------------------------------------------------------ configuration

void Master::config() {
    dprintfx(D_FULLDEBUG, "Entering Master::config\n");
    // The environment is rebuilt first, because init_params reads variables through getenv and so
    // sees the array installed here.
    init_environ();
    init_params();
    Terse = 1;
    Silent = 1;
    dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
}

// Copies the environment into strings the master owns, adds a default PATH only if there is none,
// and then points environ at the copy.
void Master::init_environ() {
    dprintfx(D_FULLDEBUG, "Entering Master::init_environ\n");
    std::vector<string> store;
    bool havePath = false;
    for (char **e = environ; e && *e; ++e) {
        store.push_back(string(*e));
        if (ms::isPathEntry(*e)) havePath = true;
    }
    if (!havePath) store.push_back(string("PATH=") + DefaultPath);
    _env_store = std::move(store);
    _envp.clear();
    // The pointers are taken only after the last push_back, which could move the strings. From
    // here on _env_store must not change unless _envp and environ are built again, or environ
    // would point at freed text.
    for (string &s : _env_store) _envp.push_back(const_cast<char *>(s.data()));
    // The null ends the array; every reader of environ, such as the loop above, stops on it.
    _envp.push_back(nullptr);
    environ = _envp.data();
    dprintfx(D_FULLDEBUG, "Leaving Master::init_environ\n");
}

void Master::log_environment() {
    // The values may hold secrets: only the names go to the log.
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (const std::string &n : ms::environmentNames(environ))
        dprintfx(D_FULLDEBUG, "  %s\n", n.c_str());
}

// Logs the reason and begins a shutdown with status 1, then returns to the caller, which must
// itself stop its work; hence the "return refuse(...)" in init_params. A null reason means that
// the caller has already logged its own message. The text goes through "%s", so a percent sign in
// it is not taken as a format.
void Master::refuse(const char *why) {
    if (why && *why) dprintfx(D_ALWAYS, "%s", why);
    dprintfx(D_ALWAYS, "Mirozen will be terminated.\n");
    lifecycle.begin(1);
}

string Master::administrators() {
    string out;
    if (!theConfig) return out;
    // The list is written anew with one blank after each name, the last included: "ann,bob"
    // becomes "ann bob ". Without a configuration the result is empty.
    for (const std::string &w : words(theConfig->param_string("MIROZ_ADMIN"))) {
        out += w.c_str();
        out += " ";
    }
    return out;
}

// Runs at start-up from config and again from reconfigure. The first check that fails leaves
// through refuse, and the settings assigned further down then keep their earlier values. Problems
// logged as warnings do not stop it.
void Master::init_params() {
    if (!versionListing) {
        const char *mt = getenv("MALLOCTYPE");
        if (ms::mallocTypeRefused(mt, getenv("MZ_MALLOCTYPE"))) {
            dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
            return refuse(
                "Mirozen daemons cannot be run with environment variable MALLOCTYPE set. Mirozen "
                "has NOT been started.\n");
        }
        const char *ldr = getenv("LDR_CNTRL");
        if (ms::ldrCntrlRefused(ldr)) {
            dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
            return refuse(
                "Mirozen daemons cannot be run with large pages enabled.\n You must disable large "
                "pages in your environment before starting Mirozen.  Mirozen has NOT been "
                "started.\n");
        }
    }

    // The base class loads the configuration and may replace the object, so theConfig is read only
    // after this call; a pointer taken before it could be stale.
    MzNetProcess::init_params();
    MzConfig *c = theConfig;
    if (!c) return refuse("The configuration could not be read.\n");

    {
        bool dce = false, wardex = false;
        {
            // The reference to the cluster is held only in this inner block. What the check needs
            // is copied to dce and wardex, so the cluster is released before anything is logged or
            // refused.
            RefHolder<MzCluster> cl =
                RefHolder<MzCluster>::adopt(c->this_cluster(), "Master::init_params");
            string mech = cl ? cl->security_mechanism : string();
            dce = cl && (cl->dce_enabled == 1 || mech.caseCompare("DCE") == 0);
            wardex = mech.caseCompare("WARDEX") == 0;
        }
        // A null entry stands for a mechanism that is not in use. The return ends the loop at the
        // first hit: with dce_enabled at 1 and the mechanism WARDEX, only DCE is reported.
        for (const char *what : {dce ? "DCE" : nullptr, wardex ? "WARDEX" : nullptr}) {
            if (!what) continue;
            dprintfx(D_ALWAYS, 1, 82,
                     "%1$s: 2512-047 Version %2$s of Mirozen for Linux does not support %3$s "
                     "security.\n",
                     masterName, MIROZ_RELEASE, what);
            return refuse(nullptr);
        }
    }

    // run_mirozrc looks up the same keyword with the same default; the two must stay equal, or the
    // user checked here is not the one the script runs as.
    string user = c->param_string("MIROZ_USER", "miroz");
    if (!lookup_user(user.data()).found) {
        dprintfx(D_ALWAYS, 1, 156,
                 "%1$s: 2512-712 Mirozen daemons cannot be run while MirozUserid \"%2$s\" is not "
                 "in /etc/passwd file.\n",
                 masterName, user.data());
        return refuse(nullptr);
    }

    // The tool is looked for only when the keyword is true, so a system without it starts normally
    // as long as the keyword is off.
    if (c->param_bool("QUIESCOR_ENABLEMENT", false) && !quiescorInstalled(*c)) {
        dprintfx(D_ALWAYS, 26, 173,
                 "%1$s: 2512-621 The value of the QUIESCOR_ENABLEMENT configuration keyword is "
                 "TRUE. However, Quiescor software is not installed on this system.\n",
                 masterName);
        return refuse(nullptr);
    }

    if (!c->param_string("pvm_root").empty()) {
        dprintfx(D_ALWAYS, 1, 84,
                 "%1$s: 2512-049 Version %2$s of Mirozen for Linux does not support %3$s.\n",
                 masterName, MIROZ_RELEASE, "PVM");
        dprintfx(D_ALWAYS, "The %s keyword can not be used in this version of Mirozen.\n",
                 "pvm_root");
        return refuse(nullptr);
    }

    // restart_master later runs this path with execv, which is why it must be present and
    // executable before the start goes on.
    Master_executable = c->param_string("MASTER");
    if (Master_executable.empty()) return refuse("MASTER not specified in config file.\n");
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n",
             Master_executable.data());
    if (access(Master_executable.data(), X_OK) != 0) {
        // errno is saved first, because the logging call may change it.
        int e = errno;
        dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n",
                 Master_executable.data(), -1, e);
        return refuse(nullptr);
    }

    Master_log = c->param_string("MASTER_LOG");
    if (Master_log.empty()) return refuse("MASTER_LOG not specified in config file.\n");
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", Master_log.data());
    _debug_flags = c->param_string("MASTER_DEBUG");
    _max_log_size = c->param_int("MAX_MASTER_LOG", MzConfig::DEFAULT_MAX_LOG_SIZE, 0);
    _log_buffer = c->param_int("MASTER_LOG_BUFFER", 0, 0);
    _trunc_on_open = c->param_bool("TRUNC_MASTER_LOG_ON_OPEN", false) ? 1 : 0;

    Machine_Authenticate = c->param_bool("Machine_Authenticate", false) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n",
             Machine_Authenticate);
    bool listed = false;
    {
        StanzaSet machines = c->select_tree(STANZA_MACHINE);
        for (int i = 0; i < machines.count() && !listed; ++i) {
            ConfigStanza *s = machines[i];
            if (s && ms::sameHost(s->name().data(), _host.data())) {
                dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", s->name().data());
                listed = true;
            }
        }
    }
    // A host that is not on the list is refused only while Machine_Authenticate is on; with it
    // off, the search has no effect beyond its log line.
    if (!listed && Machine_Authenticate)
        return refuse("Mirozen cannot continue; this host not in machine list\n");

    std::vector<std::string> admins = words(c->param_string("MIROZ_ADMIN"));
    // A value made only of blanks and commas gives no words and is refused like a missing one.
    if (admins.empty()) return refuse("MIROZ_ADMIN not specified in config file\n");
    for (const std::string &a : admins)
        dprintfx(D_FULLDEBUG, "%s is a Mirozen administrator \n", a.c_str());

    MirozBin = c->param_string("BIN");
    // Unlike MASTER and MASTER_LOG, a missing BIN is only logged and the start goes on.
    if (MirozBin.empty())
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - MirozBin = %s\n", MirozBin.data());

    PublishObituaries = c->param_bool("PublishObituaries", true) ? 1 : 0;
    Lines = c->param_int("Lines", 20, 0, 100000);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n",
             PublishObituaries);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", Lines);

    int rph = c->param_int("RESTARTS_PER_HOUR", 12, 0);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", rph);
    // The interval is computed from the capped number, not from the configured one, so that the
    // limit and the rate at which the timer lowers the counts agree.
    RestartsPerHour = ms::cappedRestartsPerHour(rph);
    if (RestartsPerHour != rph)
        dprintfx(D_FULLDEBUG, "Reduced RESTARTS_PER_HOUR to %d\n", RestartsPerHour);
    restartInterval = ms::restartInterval(RestartsPerHour);
    restartTimer.update_interval(restartInterval);

    if (c->is_configured("JOB_LIMIT_POLICY")) {
        // The value is read only for the warning and is not stored. A keyword that is not
        // configured is not looked at.
        int v = c->param_int("JOB_LIMIT_POLICY", 1);
        if (v < 1)
            dprintfx(D_ALWAYS,
                     "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n%8s Default "
                     "value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n%8s will be used\n\n",
                     v, " ", " ");
    }
    if (c->is_configured("JOB_ACCT_Q_POLICY")) {
        int v = c->param_int("JOB_ACCT_Q_POLICY", 300);
        if (v < 1)
            dprintfx(D_ALWAYS,
                     "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n%8s Default "
                     "value (%d) will be used\n\n",
                     v, " ", 300);
    }

    int hb = c->param_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300);
    // CM_heartbeat must be set before CM_timeout, which is computed from it below. The log line
    // shows the configured number: a configured 0 is logged as 0, and the warning then names 300.
    CM_heartbeat = ms::heartbeatSeconds(hb);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_heartbeat = %d\n", hb);
    if (hb < 1)
        dprintfx(D_ALWAYS,
                 "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n%8s (%d) is "
                 "invalid. Default value (%d) will be used.\n\n",
                 " ", hb, 300);
    int to = c->param_int("CENTRAL_MANAGER_TIMEOUT", 6);
    CM_timeout = ms::timeoutSeconds(to, CM_heartbeat);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_timeout = %d\n", to);
    if (to < 1)
        dprintfx(D_ALWAYS,
                 "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n%8s is invalid. "
                 "Default value (%d) will be used.\n\n",
                 to, " ", CM_timeout);

    // The value is kept multiplied by 1000, so the default of 30 is stored as 30000; code that
    // uses stopWait must not scale it again.
    stopWait = c->param_int("DAEMON_STOP_TIMEOUT", 30, 1, 3600) * 1000;

    // The central-manager role, its list and timers.
    cmService.init();

    // The communication directory is checked (and made) before any daemon
    // needs it; a directory that is not accessible to all users ends here.
    commDirectory();

    // Where a step's notes are, for the ends of main tasks handed to the
    // master (OrphanKeeper).
    OrphanKeeper::setExecute(c->param_string("EXECUTE").data());

    // reconfigure pauses the monitor before it calls this method, so this is also where it starts
    // again. After a refusal further up it is not started.
    fsMonitor.start();

    // A script that fails is only logged; it does not keep the daemons from starting.
    int rc = run_mirozrc();
    if (rc != 0) dprintfx(D_ALWAYS, "The .mzrc script ended with status %d.\n", rc);

    // Both keywords default to true, so both must be set to false for the message to be queued:
    // with Startd_runs_here false and the other one missing, nothing is sent.
    if (!c->param_bool("Startd_runs_here", true) && !c->param_bool("Schedd_runs_here", true)) {
        dprintfx(D_FULLDEBUG,
                 "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
        orders.queueNegotiatorOnce(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
}

// Returns the directory once it has passed the check, and ends the process if it does not pass.
// The first success is kept in _comm_checked, so later calls skip the disk and a COMM value
// changed by a reconfiguration is not taken up by the running master. The method writes the member
// only once, so the returned reference stays good after the lock is released.
const string &Master::commDirectory() {
    static std::mutex m;
    std::lock_guard<std::mutex> l(m);
    if (!_comm_checked.empty()) return _comm_checked;
    string dir = theConfig ? theConfig->param_string("COMM") : string();
    struct stat st;
    int err = 0;
    if (dir.empty()) {
        // No system call has failed here to set errno, so a missing keyword is given a code of its
        // own for the message.
        err = ENOENT;
    } else if (stat(dir.data(), &st) != 0 && errno == ENOENT) {
        // Made sticky and owned by root: every user may make a socket in it
        // and none may remove another's.
        std::string path(dir.data());
        // Makes each level in turn, since mkdir makes only one. For /var/mz/comm the calls are for
        // /var, /var/mz and the whole path; starting at 1 skips the leading slash. A level that
        // exists is accepted, and after any other failure the chown below finds no directory and
        // sets err.
        for (size_t i = 1; i <= path.size(); ++i) {
            if (i < path.size() && path[i] != '/') continue;
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) break;
        }
        // The mode is set by chmod because the umask can take bits away from the one given to
        // mkdir. Only the last directory is opened to all users; parents made here get at most
        // 0755.
        if (chown(dir.data(), 0, 0) != 0 || chmod(dir.data(), 01777) != 0) err = errno;
        // st is filled again, since the first stat failed and the test below needs the new
        // directory's mode.
        if (!err && stat(dir.data(), &st) != 0) err = errno;
    } else if (stat(dir.data(), &st) != 0) {
        // Here stat failed for a reason other than a missing name, for example a parent that may
        // not be searched.
        err = errno;
    }
    // st holds values only when err is zero, so err must be tested first. All nine permission bits
    // are required: 01777 passes and 0755 gives EACCES. The sticky bit is not tested on a
    // directory that already existed.
    if (!err && (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0777)) err = EACCES;
    if (err) {
        string host = _host;
        char l1[1024], l2[512], l3[512];
        snprintf(l1, sizeof l1,
                 "Access is not permitted for all users to the communication directory %s "
                 "specified by the COMM configuration keyword. errno=%d [%s]\n",
                 dir.data(), err, strerror(err));
        snprintf(l2, sizeof l2,
                 "Mirozen daemons cannot run on %s with this communication directory access "
                 "problem.\n",
                 host.data());
        snprintf(l3, sizeof l3,
                 "The \"COMM\" keyword in the configuration file must be changed on %s\n",
                 host.data());
        dprintfx(D_ALWAYS, "%s", l1);
        dprintfx(D_ALWAYS, "%s", l2);
        dprintfx(D_ALWAYS, "%s", l3);
        string body = string(l1) + "\n" + l2 + "\n" + l3;
        dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
        // The mail goes out before exit(1), which does not return.
        mail.mail_to_admin("Mirozen Problem", body, 0);
        exit(1);
    }
    _comm_checked = dir;
    return _comm_checked;
}

// Returns 0 when there is nothing to run (no configuration, user, home directory or script), -1
// when the user is root, and otherwise what MirozrcProcess::run reports. The script is given the
// product user's ids, not the master's.
int Master::run_mirozrc() {
    MzConfig *c = theConfig;
    if (!c) return 0;
    string user = c->param_string("MIROZ_USER", "miroz");
    UserEntry pw = lookup_user(user.data());
    if (!pw.found || pw.dir.empty()) return 0;
    std::string path = pw.dir + "/.mzrc";
    if (access(path.c_str(), F_OK) != 0) return 0;
    if (pw.uid == 0) {
        // Never as root.
        dprintfx(D_ALWAYS, "%s is not run: the product user %s is root.\n", path.c_str(),
                 user.data());
        return -1;
    }
    return MirozrcProcess::run(path.c_str(), pw.uid, pw.gid, pw.name.c_str(), 60000);
}

// ------------------------------------------------------------ signals

void Master::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    // On a thread of its own: the reconfiguration waits for the daemons it
    // stops, and their ends are reaped on the signal thread.
    lifecycle.reconfigureAsync();
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    // The restart waits for daemons to end, and their ends are reaped on the signal thread, so it
    // cannot run there. If no thread can be started, the master shuts down with status 1.
    int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, 1,
                           "sigintShutdownRestart");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        lifecycle.begin(1);
    }
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    lifecycle.begin(0);
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    lifecycle.begin(0);
}

// Thread entry; arg is the master that handleSigint passed. Everything is stopped before
// moveDaemons starts what the settings call for. The configuration is not read again, unlike on
// SIGHUP.
void Master::sigintShutdownRestart(void *arg) {
    Master *m = static_cast<Master *>(arg);
    m->daemons.terminateDaemons();
    m->terminateUserProcesses();
    m->moveDaemons();
}

void Master::reconfigure(int count) {
    savelogsAllowed = 1;
    // An alternate acting as central manager hands the role back first;
    // the configuration then builds it again.
    cmService.handBack();
    // The file-system monitor's timer reads the configuration in its
    // action, and init_params replaces it: it stops before the
    // configuration lock is taken.
    fsMonitor.pause();
    {
        MZ_CONFIG_WRITE_HOLD(hold, configLock());
        init_params();
    }
    // The write hold must have ended by now, because moveDaemons takes a read hold on the same
    // lock. If init_params refused, moveDaemons finds the lifecycle no longer running and leaves
    // the table alone.
    moveDaemons();
    dprintfx(D_ALWAYS, "The configuration has been read again (%d).\n", count);
}

// ------------------------------------------------------------ shut-down

void Master::moveDaemons() {
    int flags[SLOTS];
    std::vector<DaemonProcess *> stopped;
    // The 1 stands when the lifecycle is no longer running, so neither branch at the end is taken.
    // A negative result from the table begins the shutdown, and 0 is only logged.
    int result = 1;
    {
        // The settings stay as they are while the table follows them; the
        // stopped daemons are waited for after.
        MZ_CONFIG_READ_HOLD(config, configLock());
        LifecycleRunningHold running(lifecycle);
        if (running.running()) {
            daemons.runnableDaemons(flags);
            result = daemons.startStopReconfig(flags, stopped);
        }
    }
    // Both holds are released before this wait, so a daemon that is slow to stop does not keep a
    // reconfiguration from its write hold.
    for (DaemonProcess *d : stopped) daemons.waitStopped(d);
    if (result < 0) {
        dprintfx(D_ALWAYS, "Mirozen will be terminated.\n");
        lifecycle.begin(1);
    } else if (result == 0) {
        dprintfx(D_ALWAYS, "Mirozen will be not be terminated.\n");
    }
}

void Master::stopAndExit() {
    // The timers go first, so that none of them fires while the daemons are being stopped.
    // shutdown() comes last, as it does not return.
    stopTimers();
    daemons.terminateDaemons();
    terminateUserProcesses();
    orders.releaseQueues();
    cmService.releaseMasterQueues();
    shutdown();
}

void Master::stopTimers() {
    // The timers are set to interval 0 here; the final stop() calls are in the destructor.
    restartTimer.update_interval(0);
    scheddHostTimer.update_interval(0);
    cmService.cmrTimer.update_interval(0);
    fsMonitor.stop();
}

void Master::terminateUserProcesses() {
    // The checkpoint tools still running as job owners.
    killCheckpointProcesses();
}

void Master::shutdown() {
    // The status must already be in lifecycle, put there by begin or claim. The printer's logs are
    // dumped to a file only for a non-zero status.
    int status = lifecycle.status();
    if (Printer *p = Printer::defPrinter()) {
        if (status != 0) p->dumpLogsToFile();
    }
    NetProcess::exit(status);
    ::_exit(status);
}

void Master::exit(int status) {
    // The first caller claims the shutdown with its status. A call that arrives while one is under
    // way ends the process at once with 1, whatever its argument, instead of entering shutdown() a
    // second time; buffers are flushed by hand because _exit does not do it.
    if (!lifecycle.claim(status)) {
        dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
        dprintf_clear();
        fflush(nullptr);
        ::_exit(1);
    }
    shutdown();
}

void Master::restart_master() {
    // Only one ending can win: if a shutdown or another restart has the claim, nothing is done.
    if (!lifecycle.claimRestart()) return;
    daemons.terminateDaemons();
    terminateUserProcesses();
    // The new program repeats the root check in main, so the effective id is raised for execv and
    // lowered again if that fails.
    NetProcess::setEuid(0);
    // The new master skips the start-up checks (-r); one started in the
    // foreground stays there (-f), so it does not fork and signal a parent.
    const char *base = _program_name.data();
    std::vector<char *> argv;
    // The pointer goes into _program_name, which must stay unchanged until execv. Apart from -f
    // and -r, no option of this master is passed on.
    argv.push_back(const_cast<char *>(base));
    if (!background) argv.push_back(const_cast<char *>("-f"));
    argv.push_back(const_cast<char *>("-r"));
    argv.push_back(nullptr);
    // execv discards the memory of this program, so text still in a buffer would be lost.
    dprintf_clear();
    fflush(nullptr);
    execv(Master_executable.data(), argv.data());
    // Reached only if execv failed. errno is saved before unsetEuid can change it; the daemons are
    // already stopped, so the master cannot simply carry on.
    int e = errno;
    NetProcess::unsetEuid();
    dprintfx(D_ALWAYS,
             "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Mirozen will be terminated.\n",
             masterName, _host.data(), e);
    lifecycle.restartFailed();
}

// ------------------------------------------------------------ start-up

void Master::init_printer(int) {
    // The checks are skipped once init_params has refused. They can themselves begin a shutdown,
    // which startThreads looks for.
    if (!lifecycle.shuttingDown()) StartupChecks(this).run();
    MzNetProcess::init_printer(4);
    // A count of 1 means the first configuration, so a later reading neither logs the environment
    // nor redirects the error output again.
    if (MzConfig::global_config_count() == 1) log_environment();
    if (!terminalMode && MzConfig::global_config_count() == 1) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            // Error output goes to /dev/null unless -t keeps the terminal. If descriptor 2 was
            // closed, open may return 2 itself, and it must then not be closed.
            dup2(fd, 2);
            if (fd != 2) close(fd);
        }
    }
}

void Master::startThreads() {
    // A refusal during the configuration or the checks: nothing is started,
    // the shutdown thread ends the process.
    if (lifecycle.shuttingDown()) return;
    // Before any daemon runs: what outlives the startd comes here, not to
    // init, and the end of a step's task is kept.
    OrphanKeeper::install();
    startListeners();
    // The first start takes the same path as a reconfiguration, with no daemon running yet.
    moveDaemons();
}
