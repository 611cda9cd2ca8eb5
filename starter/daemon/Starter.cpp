/*
 * Runs one job step for a parent daemon: it checks the protocol version on its command line,
 * listens on Unix sockets, gets a job and hands it to a job manager chosen by job type. The job
 * comes either at once, for a step named with -s, or later through assignJob after the process has
 * announced itself; both routes meet in processJob. Once a job manager exists, signals become
 * orders to it; before that, some of them end the process. Between events the process waits under
 * the administrator's effective ids and returns to root to act.
 */
#include "starter/daemon/Starter.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/SingleThread.h"
#include "coremz/model/Job.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/Listener.h"
#include "coremz/net/Mailer.h"
#include "coremz/net/StepLimitKind.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/UserEntry.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/Version.h"
#include "starter/managers/JobMgr.h"
#include "starter/managers/SerialMgr.h"
#include "starter/managers/StepRecovery.h"
#include "starter/managers/MpichMgr.h"
#include "starter/managers/StepOrders.h"
#include "starter/inbound/StarterInbound.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/status/StarterStep.h"
#include "starter/process/StepName.h"

namespace {

// What the core-dump handler needs, set up before any signal can come:
// the handler only calls async-signal-safe functions.
char core_dir[1024] = "";
// Stays -1 until setCoreDumpHandlers opens the log. write_text skips negative descriptors, so a
// crash without a log still dumps its core, only silently.
int core_log_fd = -1;
const int core_signals[] = {SIGSEGV, SIGABRT, SIGILL};

void write_text(int fd, const char *s) {
    if (fd < 0) return;
    // The result is taken only to be dropped: inside a signal handler there is nobody to report a
    // failed write to.
    ssize_t n = ::write(fd, s, strlen(s));
    (void)n;
}

void coredump_handler(int sig) {
    // The number is converted by hand because the printf family is not async-signal-safe. Digits
    // come out lowest first into rev and are turned round into num: for 11 (SIGSEGV on Linux) the
    // loop runs twice, n is 2 and num becomes "11". At most four digits and the terminator fit
    // easily in eight bytes.
    char num[8];
    int n = 0, v = sig;
    char rev[8];
    do {
        rev[n++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 4);
    for (int i = 0; i < n; i++) num[i] = rev[n - 1 - i];
    num[n] = '\0';
    write_text(core_log_fd, "SIGNAL ");
    write_text(core_log_fd, num);
    write_text(core_log_fd, " .. performing coredump to /tmp.\n");
    // The core can hold the owner's fetched credentials: only its owner
    // may read it.
    umask(077);
    // Lifts the size limit so the core is not cut short. If the hard limit may not be raised the
    // whole call fails, and the dump follows the limits already in force.
    struct rlimit rl;
    rl.rlim_cur = RLIM_INFINITY;
    rl.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_CORE, &rl);
    // /tmp comes first so that a failing change to core_dir further down leaves the process in a
    // usable directory.
    if (chdir("/tmp") != 0) write_text(core_log_fd, "Unable to chdir to /tmp.\n");
    signal(sig, SIG_DFL);
    if (core_dir[0] && chdir(core_dir) != 0)
        write_text(core_log_fd, "Unable to chdir to coredir, defaulting to /tmp.\n");
    // The signal is blocked while its own handler runs, so this one stays pending until the
    // handler returns. The default action then ends the process and writes the core into the
    // directory chosen above.
    raise(sig);
}

// Drops every step of the job but id; false when the job lacks it.
bool keep_only_step(Job *job, const string &id) {
    if (!job) return false;
    bool found = false;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s;) {
        // Only the first match stays: a later step with the same id fails the !found test and is
        // dropped as well. When nothing matches, the job has lost all its steps by the time false
        // is returned.
        if (!found && s->id() == id)
            found = true;
        else
            job->steps.delete_elem(s, cur);
        s = job->getNextStep(cur);
    }
    return found;
}

// A missing step counts as zero nodes, which processJob treats as incomplete job data.
int node_count(Step *s) { return s ? s->nodes._list.count() : 0; }

// Takes one optional sign followed by at least one decimal digit: "12" and "+12" pass, while "",
// "-", "1.2" and "12a" do not. The size of the number is not checked.
bool numeric(const string &s) {
    const char *p = s.data();
    if (*p == '-' || *p == '+') ++p;
    if (!*p) return false;
    for (; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The startd: this process's parent, or the parent of the keeper the
// startd put between them (startd/StarterKeeper.h), which stays when the
// startd is gone.
pid_t startd_pid() {
    // Each failure below falls back to this direct parent, so the caller gets a pid even when
    // /proc cannot be read.
    pid_t parent = getppid();
    std::string at = "/proc/" + std::to_string(int(parent));
    FILE *f = fopen((at + "/comm").c_str(), "re");
    if (!f) return parent;
    char name[32] = {0};
    // The kernel keeps at most 15 characters in comm and adds a newline, so 32 bytes hold the line
    // and the 12 characters of "Miroz_keeper" are not cut.
    bool keeper = fgets(name, sizeof name, f) && strcmp(name, "Miroz_keeper\n") == 0;
    fclose(f);
    if (!keeper || !(f = fopen((at + "/stat").c_str(), "re"))) return parent;
    char buf[512] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name stands in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last ')'. For "812 (Miroz_keeper) S 640 ..." the scan reads state 'S' and parent
    // 640, and 640 is returned.
    const char *p = strrchr(buf, ')');
    long long ppid = 0;
    char state = 0;
    if (!p || sscanf(p + 1, " %c %lld", &state, &ppid) != 2) return parent;
    return pid_t(ppid);
}

// A name that can be one path component: not empty, no '/', not "." or
// "..", no leading '.'.
bool usable_component(const string &s) {
    return !s.empty() && s.data()[0] != '.' && strchr(s.data(), '/') == nullptr;
}

}  // namespace

// The startd's pid is noted at construction because check_orphan later compares a fresh
// startd_pid() with it.
Starter::Starter() : MzSingleNetProcess(2) { _parent = startd_pid(); }

Starter::~Starter() {
    // The manager was built on _job, so it goes before the job's reference is given back. The
    // timer is cancelled because its callback holds this object.
    delete _job_mgr;
    _job_mgr = nullptr;
    if (_job) _job->rel_ref("Starter");
    if (_orphan_timer) SingleThread::cancelTimer(_orphan_timer);
    delete _child_info;
    delete _base_info;
}

const char *Starter::myName() { return starterName; }

const char *Starter::myDCEName() { return starterName_DCE; }

MzConfig *Starter::allocateConfig() { return new MzConfigStart(); }

int Starter::commandTableDaemon() { return MZ_STARTER_TABLE; }

// --- command line ---

void Starter::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-p int] [-v] [-c <directory>]\n",
             _program_name.data());
    dprintf_clear();
    // _exit flushes no stdio buffers, so all open output streams are flushed by hand first.
    fflush(nullptr);
    ::_exit(EXIT_USAGE);
}

void Starter::printVersion() {
    // -v is handled while the command line is still being read, before config has called
    // init_printer, so a printer to standard output is set up just for this line.
    Printer *p = new Printer(new PrinterToStdout(), D_ALWAYS);
    Printer::setDefPrinter(p);
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n",
             _program_name.data(), MIROZ_RELEASE, MIROZ_BUILD_NAME, MIROZ_RELEASE_DATE,
             MIROZ_BUILD_OS, 194);
    dprintf_clear();
    fflush(nullptr);
    ::_exit(EXIT_VERSION);
}

int Starter::initialize(int argc, char **argv) {
    if (argc > 0 && argv && argv[0]) {
        _program_path = argv[0];
        const char *slash = strrchr(argv[0], '/');
        _program_name = slash ? slash + 1 : argv[0];
    }
    // A session of its own keeps terminal signals and signals to the parent's process group away.
    // The call fails when the process already leads a group, and the result is ignored.
    setsid();
    // Files and sockets get exactly the modes asked for at creation; coredump_handler tightens the
    // mask again before a core is written.
    umask(0);
    for (int i = 1; i < argc && argv[i]; ++i) {
        const char *w = argv[i];
        if (w[0] != '-') continue;
        // Options are one letter each and cannot be joined: "-rv" or a lone "-" ends in usage.
        // Words without a leading '-' were skipped above.
        if (strlen(w) != 2) usage();
        // The following word is taken as the value whatever it looks like, so "-p -r" makes "-r"
        // the protocol. An option at the very end has no value and leaves its field unchanged.
        const char *arg = (i + 1 < argc) ? argv[i + 1] : nullptr;
        switch (w[1]) {
            case 'C':
                if (arg) _core_dir = argv[++i];
                break;
            case 'c':
                if (arg) _comm_arg = argv[++i];
                break;
            case 'p':
                if (arg) _protocol = argv[++i];
                break;
            case 's':
                if (arg) _requested_step = argv[++i];
                break;
            case 'r':
                // Read by processJob, which then recovers a step instead of starting one.
                _recovery = 1;
                break;
            case 'v':
                printVersion();
                break;
            default:
                usage();
        }
    }
    init_userid();
    // The step's children are started and reaped through the core's
    // process manager.
    if (ProcessQueuedInterrupt::process_manager == nullptr)
        ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    ProcessQueuedInterrupt::process_manager->init();
    initCommandTable();
    registerStarterCommands(commandTable());
    return 0;
}

// --- configuration and log ---

void Starter::init_params() {
    MzNetProcess::init_params();
    MzConfig *c = theConfig;
    if (!c) return;
    string logdir = c->param_string("LOGDIR");
    // With LOGDIR set to /var/miroz the default is "/var/miroz/StarterLog". Without LOGDIR the
    // default is empty, and code that opens or unlinks the log tests for an empty name first.
    string deflt = logdir.empty() ? string() : logdir + "/StarterLog";
    // Once form_logfilename has added the pid the name is frozen. Reading it again on a
    // reconfiguration would lose the suffix and point this process at another file.
    if (!_log_formed) _log_file = c->param_string("STARTER_LOG", deflt.data());
    _debug_flags = c->param_string("STARTER_DEBUG");
    _max_log_size = c->param_int("MAX_STARTER_LOG", MzConfig::DEFAULT_MAX_LOG_SIZE, 0);
    _log_buffer_size = c->param_int("STARTER_LOG_BUFFER", 0, 0);
    _trunc_on_open = c->param_bool("TRUNC_STARTER_LOG_ON_OPEN", false) ? 1 : 0;
    _polling = c->param_int("POLLING_FEQUENCY", 5, 0, 86400);
}

void Starter::form_logfilename(string &name) {
    // The suffix is added on the first call only, so repeated calls give the same name, such as
    // "StarterLog.4711" for pid 4711, and starters sharing a configuration write to separate
    // files.
    if (!_log_formed) {
        _log_formed = true;
        if (!_log_file.empty()) _log_file = _log_file + "." + int(getpid());
    }
    name = _log_file;
}

void Starter::init_printer(int flags) {
    // Later calls do nothing, so standard error is redirected and the base printer set up just
    // once.
    static bool ready = false;
    if (ready) return;
    ready = true;
    // Nothing of the starter goes to its standard error: the startd does
    // not read it.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The copy made by dup2 does not carry close-on-exec, so programs started later still find
    // descriptor 2 open.
    if (fd >= 0 && fd != 2) {
        dup2(fd, 2);
        ::close(fd);
    }
    MzNetProcess::init_printer(flags);
}

void Starter::setCoreDumpHandlers() {
    // Copied into a plain array so that the handler need not touch a string object. The longest
    // directory taken has 1023 characters, leaving room for the terminator; a longer one is
    // ignored and cores go to /tmp.
    if (!_core_dir.empty() && size_t(_core_dir.length()) < sizeof core_dir) {
        memcpy(core_dir, _core_dir.data(), size_t(_core_dir.length()));
        core_dir[_core_dir.length()] = '\0';
    }
    if (!_log_file.empty()) {
        if (core_log_fd >= 0) ::close(core_log_fd);
        // A descriptor opened in advance lets the handler write without going through the printer.
        // O_APPEND puts its lines after whatever the log already holds. There is no O_CREAT, so
        // this gives -1 when the log file does not exist yet.
        core_log_fd = ::open(_log_file.data(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    for (int sig : core_signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = coredump_handler;
        sigemptyset(&sa.sa_mask);
        // The handler is used once: a second fault of the same kind while it runs ends the process
        // instead of entering it again.
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
}

void Starter::config() {
    // Must be set before any job is received: steps are then made by createStarterStep, and
    // processJob reports a rejected step only when it is a StarterStep.
    Step::_allocFcn = StarterStep::createStarterStep;
    // These three calls depend on their order: init_params fills _log_file, and
    // setCoreDumpHandlers opens the file of that name.
    init_params();
    init_printer(1);
    setCoreDumpHandlers();
    if (_protocol.empty()) {
        dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
        exit(EXIT_NO_PROTOCOL);
    }
    dprintfx(D_STARTER, "Startd protocol version \"%s\" passed.\n", _protocol.data());
    if (!numeric(_protocol)) {
        dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n",
                 _protocol.data());
        exit(EXIT_PROTOCOL_NOT_NUMERIC);
    }
    // The comparison is by value and not by text, so a sign or leading zeros make no difference:
    // "07" and "+7" both count as 7.
    if (atol(_protocol.data()) != STARTD_PROTOCOL_VERSION) {
        dprintfx(D_ALWAYS,
                 "Startd protocol version \"%s\" does not match starter protocol version "
                 "\"%d\". Exiting\n",
                 _protocol.data(), int(STARTD_PROTOCOL_VERSION));
        exit(EXIT_PROTOCOL_MISMATCH);
    }
    if (!theConfig) {
        dprintfx(D_ALWAYS, "%s: Cannot start without a configuration.\n", myName());
        exit(1);
    }
    if (!_comm_arg.empty()) {
        dprintfx(D_STARTER, "Startd communication directory \"%s\" passed.\n", _comm_arg.data());
        // The socket paths are built from commDirectory(), so if the two sides disagree about the
        // directory they would look for each other's sockets in different places.
        if (_comm_arg != commDirectory()) {
            reportCommDirError();
            dprintfx(D_ALWAYS, "Starter exiting\n");
            exit(EXIT_COMM_MISMATCH);
        }
    }
    // A starter given its step on the command line keeps no watch on the startd; only an idle one
    // waiting for work does.
    if (_requested_step.empty()) enableOrphanTimer();
    dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", sid());
    // The call in initialize came before the configuration; this one can look up the administrator
    // and install the wait hooks.
    init_userid();
}

// --- identities ---

int Starter::init_userid() {
    // Before the configuration only the name of the current user is known.
    if (!theConfig) return MzNetProcess::init_userid();
    string user = theConfig->param_string("MIROZ_USER", "miroz");
    UserEntry pw = lookup_user(user.data());
    // An administrator with uid 0 is treated like a missing one, since changing to it would give
    // up nothing. This branch returns before any wait hooks are installed.
    if (!pw.found || pw.uid == 0) {
        dprintfx(D_ALWAYS, "%s: the administrator \"%s\" %s; the starter stays root.\n", myName(),
                 user.data(), pw.found ? "is root" : "has no password entry");
        return MzNetProcess::init_userid();
    }
    _admin_name = pw.name.c_str();
    _admin_uid = int(pw.uid);
    _admin_gid = int(pw.gid);
    _admin_home = pw.dir.empty() ? "/" : pw.dir.c_str();
    _admin_group = group_name(pw.gid).c_str();
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When 64 entries are too few, getgrouplist returns -1 and stores the number needed. With 80
    // groups count becomes 80, the vector grows and the second call fills it. If that fails too,
    // count is 0 and only the primary group is kept.
    if (getgrouplist(pw.name.c_str(), pw.gid, groups.data(), &count) < 0 && count > 64) {
        groups.resize(size_t(count));
        if (getgrouplist(pw.name.c_str(), pw.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(size_t(count > 0 ? count : 0));
    if (groups.empty()) groups.push_back(pw.gid);
    // Worked out here, ahead of time, because setMirozUid runs in a forked child, where a group
    // lookup could block on a lock held at the fork.
    _admin_groups = groups;

    // From here on the starter waits for its events as the administrator
    // and acts on each as root.
    restAsAdministrator();
    SingleThread::setWaitHooks([this] { restAsAdministrator(); }, [this] { actAsRoot(); });
    MzNetProcess::init_userid();
    return 0;
}

void Starter::restAsAdministrator() {
    if (_admin_uid <= 0) return;
    // The group changes before the user: once the effective uid is no longer root, the process may
    // not take an arbitrary group. Only effective ids change, so the real and saved ones still
    // allow actAsRoot to go back.
    if (getegid() != gid_t(_admin_gid) && setegid(gid_t(_admin_gid)) != 0)
        dprintfx(D_ALWAYS | D_NLS, 28, 68,
                 "%1$s: 2539-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to "
                 "continue...\n",
                 myName(), _admin_gid, _admin_group.data());
    if (geteuid() != uid_t(_admin_uid) && seteuid(uid_t(_admin_uid)) != 0)
        dprintfx(D_ALWAYS | D_NLS, 28, 67,
                 "%1$s: 2539-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to "
                 "continue...\n",
                 myName(), _admin_uid, _admin_name.data());
}

void Starter::actAsRoot() {
    // The reverse order of restAsAdministrator: root comes back first because it gives the right
    // to change the group. The real gid was left untouched there, so it is the value to return to.
    if (geteuid() != 0 && seteuid(0) != 0)
        dprintfx(D_ALWAYS, "%s: cannot become root again: %s\n", myName(), strerror(errno));
    if (getegid() != getgid() && setegid(getgid()) != 0)
        dprintfx(D_ALWAYS, "%s: cannot take group %d again: %s\n", myName(), int(getgid()),
                 strerror(errno));
}

int Starter::setMirozUid() {
    // Runs in a forked child: no lock is taken and nothing is logged here
    // (another thread of the parent may have held the log's lock at the
    // fork); the caller ends the child on failure.
    if (geteuid() != 0) {
        int rc = seteuid(0);
        if (rc != 0) return rc;
    }
    // Without a known administrator this fails, so that the child is ended by its caller and does
    // not carry on as root.
    if (_admin_uid <= 0) return -1;
    // Each call needs root, so the uid must change last. Setting real, effective and saved ids
    // together makes the change permanent, unlike the effective-only change in
    // restAsAdministrator.
    if (setgroups(_admin_groups.size(), _admin_groups.data()) != 0 ||
        setresgid(gid_t(_admin_gid), gid_t(_admin_gid), gid_t(_admin_gid)) != 0 ||
        setresuid(uid_t(_admin_uid), uid_t(_admin_uid), uid_t(_admin_uid)) != 0)
        return -1;
    // No way back to root.
    if (setuid(0) == 0) return -1;
    return 0;
}

void Starter::reportCommDirError() {
    dprintfx(D_STARTER, "Reporting communication directory inconsistency to administrators.\n");
    string host = Listener::local_host();
    string admins = theConfig ? theConfig->param_string("MIROZ_ADMIN") : string("root");
    LocalMailer m;
    // If the mail cannot be set up, the report is dropped and config still goes on to exit.
    if (m.initialize(admins.data(), nullptr, "Mirozen Problem\n") != 0) return;
    m.append_line(
        "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent with "
        "the communication directory, \"%s\", specified by the \"COMM\" keyword in the "
        "configuration file.",
        _comm_arg.data(), host.data(), commDirectory().data());
    m.append_line("Starter processes cannot run on %s with this inconsistency.", host.data());
    m.append_line(
        "Either the \"COMM\" keyword in the configuration file must be changed, or Mirozen must "
        "be recycled on %s",
        host.data());
    m.send();
}

// --- signals ---

void Starter::set_sigs() {
    for (int sig : {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2})
        registerSignal(sig);
    MzNetProcess::set_sigs();
}

void Starter::handleSigterm() {
    if (_job_mgr) {
        _job_mgr->orders().vacate();
        return;
    }
    // With no job manager there is no step to vacate, so the process ends and takes its own log
    // file with it.
    if (!_log_file.empty()) ::unlink(_log_file.data());
    exit(EXIT_OK);
}

void Starter::handleSigtstp() {
    if (_job_mgr) _job_mgr->orders().vacate();
}

// Shared by SIGINT and SIGQUIT, which differ only in the order given. Unlike handleSigterm, the
// early exit leaves the log file in place.
void Starter::orderOrExit(void (StepOrders::*order)(), const char *signal) {
    if (_job_mgr) {
        (_job_mgr->orders().*order)();
        return;
    }
    dprintfx(D_ALWAYS, "STARTER received %s before Job Manager is created.Exiting\n", signal);
    exit(EXIT_OK);
}

void Starter::handleSigint() { orderOrExit(&StepOrders::remove, "SIGINT"); }

void Starter::handleSigquit() { orderOrExit(&StepOrders::kill, "SIGQUIT"); }

void Starter::handleSigusr1() {
    if (_job_mgr) _job_mgr->orders().suspend();
}

void Starter::handleSigusr2() {
    if (_job_mgr) _job_mgr->orders().flush();
}

void Starter::handleSigcont() {
    if (_job_mgr) _job_mgr->orders().resume();
}

void Starter::handleSighup() {
    // Held for the whole method, so the configuration is not read by others while init_params
    // changes it.
    MZ_CONFIG_WRITE_HOLD(hold, configLock());
    // A step named on the command line blocks the reconfiguration even before its job has come.
    // The refusal is passed on only when a job manager exists to take it.
    if (_job || !_requested_step.empty()) {
        if (_job_mgr)
            _job_mgr->orders().reject("Starter::handleSighup: Job is assigned to starter.");
    } else {
        init_params();
        // Restarted because the polling interval may have just changed.
        enableOrphanTimer();
        dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", sid());
    }
}

// --- orphan timer ---

void Starter::enableOrphanTimer() {
    // At most one timer is pending: the old one is cancelled before a new one is added.
    if (_orphan_timer) SingleThread::cancelTimer(_orphan_timer);
    _orphan_timer = 0;
    // Seconds become milliseconds: the largest bound given to param_int, 86400, makes 86,400,000,
    // which still fits in an int.
    int ms = _polling * 1000;
    if (ms <= 0) {
        dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n",
                 "POLLING_FEQUENCY", _polling, 5000);
        ms = 5000;
    }
    _orphan_timer = SingleThread::addTimer(ms, [this] {
        // The timer fires once and its id is now spent. It is cleared before check_orphan, which
        // may call enableOrphanTimer and would otherwise cancel an id that no longer stands for
        // this timer.
        _orphan_timer = 0;
        check_orphan();
    });
}

void Starter::check_orphan() {
    // If _parent is 640 and this now gives 1, the startd has ended. The comparison with _parent
    // also covers systems where orphans go to a process other than pid 1.
    pid_t parent = startd_pid();
    // The startd is gone: the starter (or its keeper) was handed to
    // another process.
    bool orphaned = parent == 1 || parent != _parent;
    if (orphaned) {
        if (!_job) {
            dprintfx(D_ALWAYS | D_NLS, 28, 78, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n",
                     myName(), _program_name.data());
            if (!_log_file.empty()) ::unlink(_log_file.data());
            exit(EXIT_OK);
        }
        return;  // with a job the step goes on; the timer stays off
    }
    // With a job the timer is not started again, so the watch ends here.
    if (_job) return;
    // The idle poll also notices changed configuration files, so a waiting starter picks them up
    // without a SIGHUP.
    if (theConfig && !theConfig->isUptoDate()) {
        init_params();
        dprintfx(D_ALWAYS, "%s ***STARTER reconfig due to config files modification****\n", sid());
    }
    enableOrphanTimer();
}

// --- start-up ---

void Starter::startThreads() {
    // The start-up acts (listens, announces itself, may take its step):
    // as root; the dispatcher's first wait gives the administrator back.
    actAsRoot();
    // The pid keeps starters apart in the shared directory: pid 4711 listens on
    // ".4711_startd_sun".
    _startd_path = commDirectory() + "/." + int(getpid()) + "_startd_sun";
    if (enableUnixConnection() != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on path %s. This process will exit now.\n", myName(),
                 _startd_path.data());
        exit(1);
    }
    if (!_requested_step.empty()) {
        _job = new Job();
        _job->get_ref("Starter");  // given back by releaseJob or the destructor
        OutboundTransAction *tx =
            new SendJobStepOutboundTransaction(_job, _requested_step, PEER_STARTD);
        // The job must be filled in by the time this returns, because keep_only_step reads its
        // steps right away.
        if (enqueueToStartd(tx) != 0) {
            dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
            exit(EXIT_NO_JOB);
        }
        // The step named on the command line is the one run, whatever else
        // the job holds.
        if (!keep_only_step(_job, _requested_step)) {
            dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
            exit(EXIT_BAD_STEP_ID);
        }
        processJob();
    } else {
        // Only the pid is sent. The process then waits in the dispatcher, and the job arrives
        // through assignJob.
        OutboundTransAction *tx = new AvailableStarterOutboundTransaction(int(getpid()));
        if (enqueueToStartd(tx) != 0) {
            dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
            exit(EXIT_NOT_ANNOUNCED);
        }
    }
    startupDone();
    SingleThread::dispatcher();
}

void Starter::closeListenSockets() {
    for (UnixListenInfo *info : {_child_info, _base_info}) {
        if (!info || !info->fileDesc()) continue;
        // The input is removed before the descriptor is closed, since the number could be given to
        // a new file while still registered. Closing a Unix socket leaves its file behind, so the
        // path is unlinked as well.
        SingleThread::removeInput(info->fileDesc()->fd());
        disableConnection(info);
        info->close();
        ::unlink(info->path.data());
    }
    if (!_startd_path.empty()) ::unlink(_startd_path.data());
}

// A plain exit(...) inside this class means this method and not the C library's, so those paths
// remove the socket files. usage and printVersion go round it with ::_exit, before any socket
// exists.
void Starter::exit(int status) {
    closeListenSockets();
    dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", sid());
    MzSingleNetProcess::exit(status);
}

int Starter::enqueueToStartd(OutboundTransAction *tx) {
    if (!tx) return 1;
    // return_code is a member that code run under queueLocalStartd can change. 1 means failure; 2
    // asks for one more try after the local queue has been disabled.
    return_code = 0;
    // Keeps the transaction alive through both tries and the log lines, even if the queue gives up
    // its own reference.
    RefHolder<OutboundTransAction> held(tx, __PRETTY_FUNCTION__);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", __PRETTY_FUNCTION__,
             tx->display_ref());
    if (queueLocalStartd(tx) != 0) return_code = 1;
    if (return_code == 2) {
        disableLocalStartdQueue();
        return_code = 0;
        if (queueLocalStartd(tx) != 0) return_code = 1;
    }
    int rc = return_code == 1 ? 1 : 0;
    // The lower count is worked out and logged before the release, because the transaction may be
    // gone afterwards.
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
             tx->display_ref() - 1);
    held.release();
    return rc;
}

// --- step intake ---

void Starter::releaseJob() {
    // The manager was built on _job, so it must go first. Clearing both pointers keeps the
    // destructor from releasing them a second time.
    delete _job_mgr;
    _job_mgr = nullptr;
    if (_job) _job->rel_ref("Starter");
    _job = nullptr;
}

void Starter::assignJob(Job *job) {
    if (!job) {
        dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
        exit(EXIT_NO_JOB);
    }
    // The new reference is taken before the old one is given back, so assigning the job already
    // held cannot bring its count to zero in between.
    job->get_ref("Starter");  // given back by releaseJob or the destructor
    if (_job) _job->rel_ref("Starter");
    _job = job;
    JobStep *step = JobMgr::firstJobStep(job);
    // putenv keeps the pointer it is given, so the text must outlive the call; a string literal
    // does.
    if (step && step->stepVars().checkpoint == 2) putenv(const_cast<char *>("CHECKPOINT="));
    _requested_step = step ? step->id() : string();
    if (_requested_step.empty() || !step) {
        dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
        exit(EXIT_BAD_STEP_ID);
    }
    if (theConfig && !theConfig->isUptoDate()) {
        init_params();
        dprintfx(D_ALWAYS, "%s ***STARTER reconfig due to config files modification****\n", sid());
    }
    // From here the starter belongs to a step and must not end itself when the startd goes away.
    if (_orphan_timer) SingleThread::cancelTimer(_orphan_timer);
    _orphan_timer = 0;
    processJob();
}

void Starter::processJob() {
    JobStep *step = JobMgr::firstJobStep(_job);
    // The step name is the job id up to its first dot, then the job and step numbers. For id
    // "node7.site.42", job number 42 and step number 0, the dot is at index 5 and the name is
    // "node7.42.0". An id without a dot is used whole.
    string id = _job ? _job->id() : string();
    const char *dot = strchr(id.data(), '.');
    string text = dot ? string(id.data(), int(dot - id.data())) : id;
    text = text + "." + (_job ? _job->number : 0) + "." + (step ? step->number : 0);
    setStepName(text);

    // Recovery uses the MPICH manager whatever the job type, and it skips both the node check and
    // runJob below.
    if (_recovery == 1) {
        dprintfx(D_ALWAYS, "Launching MPICH job manager during recovery.\n");
        _job_mgr = new MpichMgr(_job, this);
        StepRecovery(*_job_mgr).run();
        return;
    }
    if (!step || node_count(step) == 0) {
        dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
        exit(EXIT_NO_JOB);
    }
    switch (step->job_type) {
        case 0:
        case 4:
            _job_mgr = new SerialMgr(_job, this);
            break;
        case 1:
            if (step->stepVars().flags & StepVars::FLAG_MPICH) {
                dprintfx(D_ALWAYS, "Launching MPICH job manager\n");
                _job_mgr = new MpichMgr(_job, this);
            } else {
                dprintfx(D_ALWAYS, "Launching PARALLEL job manager\n");
                _job_mgr = new ParallelMgr(_job, this);
            }
            break;
        default:
            // Nothing would ever run the step: the startd is told that it
            // is rejected, and the starter ends.
            dprintfx(D_ALWAYS,
                     "%s Job type %d of the step is not supported on this machine. Exiting\n",
                     sid(), step->job_type);
            // Only a StarterStep has the status record needed to tell the startd of the rejection;
            // for another kind of step the log line is the only trace.
            if (StarterStep *ss = dynamic_cast<StarterStep *>(step)) {
                Status *st = ss->statusRecord();
                st->setMessage(string("Job type ") + step->job_type +
                                   " of the step is not supported on this machine.",
                               Status::MESSAGE_ERROR);
                st->state(Status::REJECTED);
                enqueueToStartd(new StarterStatusOutboundTransaction(step, st));
            }
            exit(EXIT_NO_JOB);
    }
    // Every case that gets here has set _job_mgr, as the default case leaves through exit.
    _job_mgr->runJob();
}

void Starter::jobLimitExceeded(int kind) {
    if (!_job_mgr) return;
    // Six kinds of limit come down to two orders, so the kind is passed along to tell them apart.
    // Other values are ignored.
    switch (kind) {
        case MZ_LIMIT_CPU_HARD:
        case MZ_LIMIT_WALL_CLOCK_HARD:
        case MZ_LIMIT_CKPT_HARD:
            _job_mgr->orders().hardLimitExceeded(kind);
            break;
        case MZ_LIMIT_CPU_SOFT:
        case MZ_LIMIT_WALL_CLOCK_SOFT:
        case MZ_LIMIT_CKPT_SOFT:
            _job_mgr->orders().softLimitExceeded(kind);
            break;
        default:
            break;
    }
}

int Starter::enableMasterListenSocket(InetListenInfo *info) {
    return info ? enableStreamConnection(info) : -1;
}

// --- the step's sockets ---

void Starter::jobOwner(uid_t &uid, gid_t &gid) {
    // -1 stands for an owner that is not known; startBaseUnixConnection then accepts root only.
    uid = uid_t(-1);
    gid = gid_t(-1);
    if (!_job || !_job->credential()) return;
    Credential *c = _job->credential();
    uid = uid_t(c->uid);
    gid = gid_t(c->gid);
}

int Starter::childListenSocket(Step *step, string &error) {
    string id = step ? step->id() : string();
    // Built before the check so that the error text can name the path. Step id "node7.42.0" gives
    // ".node7.42.0_child_sun" in the communication directory.
    string path = commDirectory() + "/." + id + "_child_sun";
    // The id becomes part of a file name, so one containing '/' could place the socket in another
    // directory.
    if (!usable_component(id)) {
        error = string(myName()) + ": Cannot establish unix domain listen socket for path, " +
                path + ". errno=" + EINVAL + " [" + strerror(EINVAL) + "]\n";
        return 1;
    }
    uid_t uid;
    gid_t gid;
    jobOwner(uid, gid);
    delete _child_info;
    _child_info = new UnixListenInfo(path.data(), uid, gid);
    if (enableUnixConnection(_child_info) != 0) {
        // errno is saved at once, because building the message may allocate memory and change it.
        int e = errno;
        error = string(myName()) + ": Cannot establish unix domain listen socket for path, " +
                path + ". errno=" + e + " [" + strerror(e) + "]\n";
        return 1;
    }
    // Recorded only after the socket is listening, so a failed call leaves the earlier value.
    _child_path = path;
    return 0;
}

int Starter::enableBaseUnixSocket(string &error) {
    string path = commDirectory() + "/." + int(getpid()) + "_pos_sun";
    uid_t uid;
    gid_t gid;
    jobOwner(uid, gid);
    // The object is kept when startBaseUnixConnection reopens a failed socket, so the path and
    // owner stay those of the first call.
    if (!_base_info) _base_info = new UnixListenInfo(path.data(), uid, gid);
    if (openUnixSocket(_base_info) == 0 && _base_info->fileDesc()) {
        // Connections here go to startBaseUnixConnection, which expects a passed descriptor rather
        // than the usual transactions.
        SingleThread::registerInput(_base_info->fileDesc()->fd(),
                                    [this](int) { startBaseUnixConnection(); });
        return 0;
    }
    int e = errno;
    error = string(myName()) + ": Cannot establish unix domain listen socket for path, " + path +
            ". errno=" + e + " [" + strerror(e) + "]\n";
    return 1;
}

void Starter::startBaseUnixConnection() {
    if (!_base_info || !_base_info->fileDesc()) return;
    int lfd = _base_info->fileDesc()->fd();
    // Close-on-exec keeps the connection out of programs the step starts.
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        // Nothing is lost by returning: the listening socket stays registered, and a waiting
        // connection triggers the callback again.
        if (errno == EINTR || errno == EAGAIN) return;
        dprintfx(D_ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n",
                 sid(), _base_info->path.data(), errno, strerror(errno));
        // Other errors are taken as a broken listening socket: it is unregistered, closed and
        // opened again on the same path.
        SingleThread::removeInput(lfd);
        _base_info->close();
        string error;
        if (enableBaseUnixSocket(error) != 0)
            dprintfx(D_ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n",
                     sid(), _base_info->path.data());
        return;
    }
    // Only the job owner and root pass descriptors to the step.
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's uid, so the sender cannot choose it. Testing owner_uid
    // against -1 first keeps an unknown owner from matching any peer.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !(cred.uid == 0 ||
          (_base_info->owner_uid != uid_t(-1) && cred.uid == _base_info->owner_uid))) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s Connection from uid %d on unix domain socket for path, %s, refused.\n", sid(),
                 len == sizeof cred ? int(cred.uid) : -1, _base_info->path.data());
        ::close(c);
        return;
    }
    // The process has a single thread, so a silent peer would hold up everything else. Each
    // receive gives up after five seconds, including the recvmsg in receiveOpenSocket on this same
    // connection.
    struct timeval tv = {5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int command = 0;
    ssize_t n;
    do {
        n = ::recv(c, &command, sizeof command, MSG_WAITALL);
    } while (n < 0 && errno == EINTR);
    // Covers a closed connection, a timeout and a partly sent command alike.
    if (n != ssize_t(sizeof command)) {
        dprintfx(D_ALWAYS, "%s Unable to read command from unix domain socket for path, %s.\n",
                 sid(), _base_info->path.data());
    } else if (command == PASS_OPEN_SOCKET || command == SPAWN_PARALLEL_TASK_MANAGER ||
               command == PASS_OPEN_SOCKET_MPICH) {
        receiveOpenSocket(c, command);
    } else {
        dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n",
                 sid(), command, _base_info->path.data());
    }
    ::close(c);
}

// The connection stays with the caller, which closes it afterwards; this method only deals with
// the descriptor received over it.
void Starter::receiveOpenSocket(int fd, int command) {
    if (command == SPAWN_PARALLEL_TASK_MANAGER)
        dprintfx(D_ALWAYS, "%s Received SpawnParallelTaskManagerCmd command.\n", sid());
    else
        dprintfx(D_ALWAYS, "%s Received PassOpenSocket command.\n", sid());
    char data[32];
    // The check below wants two zero bytes at the front. Filling with 'a' means those zeros can
    // only have come from the sender.
    memset(data, 'a', sizeof data);
    struct iovec iov = {data, sizeof data};
    // The cmsghdr member is there for alignment, since a plain char array might not be aligned for
    // the headers read from it.
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    ssize_t n;
    do {
        // Close-on-exec is set as the descriptor arrives, leaving no moment in which a fork and
        // exec could leak it.
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s]\n", sid(),
                 errno, strerror(errno));
        return;
    }
    int passed = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // Padding can make room for more than one descriptor. On 64-bit Linux the buffer is 24
        // bytes and the header takes 16, so a sender passing two gives (24 - 16) / 4 = 2, and the
        // extra one must be closed below.
        int count = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        int *fds = reinterpret_cast<int *>(CMSG_DATA(c));
        for (int i = 0; i < count; i++) {
            if (passed < 0)
                memcpy(&passed, &fds[i], sizeof passed);
            else
                ::close(fds[i]);  // one descriptor is all a request passes
        }
    }
    if (n < 2 || data[0] != 0 || data[1] != 0 || passed < 0) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n",
                 sid());
        // A descriptor that came with bad check bytes is already open in this process and would
        // leak without this.
        if (passed >= 0) ::close(passed);
        return;
    }
    dprintfx(D_STARTER, "%s receiveOpenSocket: Received fd %d\n", sid(), passed);
    // The manager takes the descriptor over and it is not closed here afterwards; without a
    // manager nobody would use it, so it is closed at once.
    if (_job_mgr)
        _job_mgr->runSlaveTask(passed, command);
    else
        ::close(passed);
}
