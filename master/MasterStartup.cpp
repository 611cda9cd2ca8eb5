// The master's start-up: the checks before anything starts, the banner, the
// detaching from the terminal, the version listing, the log and the start
// of listeners and daemons.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/ArgList.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/Process.h"
#include "coremz/runtime/debug.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"

namespace {

// The first central manager of the configuration ("" without one).
string first_central_manager() {
    // The result is an empty string both when there is no configuration and when CENTRAL_MANAGERS
    // names nobody, so callers need only the one test for empty.
    MzConfig *c = MzNetProcess::theConfig;
    if (!c) return string();
    string all = c->param_string("CENTRAL_MANAGERS");
    const char *p = all.data();
    while (*p == ' ' || *p == '\t') ++p;
    const char *e = p;
    while (*e && *e != ' ' && *e != '\t' && *e != ',') ++e;
    // For " cm1, cm2" the first loop skips the blank and the second stops at the comma, leaving
    // the three characters cm1. A value that is blank or begins with a comma gives length 0.
    return string(p, int(e - p));
}

// Signals the parent that forked this master, and no other process: the
// pid recorded at the fork, never what getppid() names now.
void release_parent() {
    // The test for a pid above 1 matters because kill() with 0 would signal the master's own
    // process group, and 1 is init. Setting parentPid to 0 afterwards turns a second call into a
    // no-op.
    if (Master::background && Master::parentPid > 1) {
        kill(Master::parentPid, SIGKILL);
        Master::parentPid = 0;
    }
}

// Runs "<program> -v" from an argument vector, its output on ours; waits at
// most 10 s (then SIGKILL).
void run_version(const string &program) {
    if (program.empty()) return;
    // Text still in stdio's buffer must go out before the child writes to the same output, or the
    // listing would come out of order.
    fflush(stdout);
    Process p;
    ArgList args;
    args.add(program.data(), program.length());
    args.add("-v", 2);
    if (p.spawnv(nullptr, -1, nullptr, program.data(), args.argv()) < 0) {
        fprintf(stdout, "%s: cannot be run: %s\n", program.data(), strerror(errno));
        return;
    }
    // Any result but 1 is treated as not ended. After the SIGKILL a second wait, of up to 5000 ms,
    // gives the child time to go before the next program is run.
    if (p.wait_for_exit(10000) != 1) {
        p.kill(SIGKILL);
        p.wait_for_exit(5000);
    }
}

}  // namespace

// The checks in write_to_stderr() come first, while descriptor 2 still leads to where the master
// was started. Only with a configuration count of 1 is the environment logged and stderr turned to
// /dev/null, and terminalMode keeps stderr as it is. The argument is ignored.
void Master::init_printer(int) {
    if (!shuttingDownNow()) write_to_stderr();
    MzNetProcess::init_printer(4);
    if (MzConfig::global_config_count() == 1) log_environment();
    if (!terminalMode && MzConfig::global_config_count() == 1) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            dup2(fd, 2);
            // If descriptor 2 was closed before, open() may have returned 2 itself; closing it
            // then would undo the redirection.
            if (fd != 2) close(fd);
        }
    }
}

// Probes a port by trying to bind it. Only EADDRINUSE counts as running; a port outside 1 to
// 65535, a failed socket() or another bind error gives 0, so a daemon without a port never blocks
// the start.
int Master::daemon_running(int port) {
    if (port <= 0 || port > 65535) return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    // Lets the bind succeed over connections left in TIME_WAIT, so a daemon that has just ended is
    // not reported; a listening socket still makes it fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    // errno has to be read before close(), which may overwrite it.
    int rc = bind(fd, (struct sockaddr *)&a, sizeof a) != 0 && errno == EADDRINUSE ? 1 : 0;
    close(fd);
    return rc;
}

// Prints the heading on the first call only, then one line for each daemon. The name "final" is a
// marker, not a daemon: with it the port is ignored and the call ends the process with status 1.
void Master::give_startup_errors(const char *name, int port) {
    static bool first = true;
    if (first) {
        fprintf(stderr,
                "Mirozen daemons are already running on this machine or the ports they require "
                "are already in use.\n");
        fprintf(stderr,
                "The following daemons must be killed, or the corresponding ports made "
                "available, before startup can continue:\n");
        first = false;
    }
    if (strcmp(name, "final") == 0) {
        fprintf(stderr, "Mirozen not started.\n");
        fflush(stderr);
        exit(1);
    }
    fprintf(stderr, "\t%s, port %d\n", name, port);
}

// Does its work on a first start only: a reconfiguration, a restart or noDaemons returns early. A
// restart has to release the parent before that return, since the later release_parent() is not
// reached. Some refusals call beginShutdown(1) and return, which startThreads() notices; the
// others exit directly.
void Master::write_to_stderr() {
    if (restartMode) release_parent();
    if (reconfigCount || restartMode || noDaemons) return;

    string cm = first_central_manager();
    if (cm.empty()) {
        fprintf(stderr, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        beginShutdown(1);
        return;
    }
    if (versionListing) version_listing();

    int flags[SLOTS];
    // The lowest result of the daemons decides: 1 goes on silently, 0 goes on with a message, and
    // a negative value begins the shutdown.
    int v = daemons.validateRunnableDaemons(flags);
    if (v < 0) {
        fprintf(stderr, "Mirozen will be terminated.\n");
        dprintfx(D_ALWAYS, "Mirozen will be terminated.\n");
        beginShutdown(1);
        return;
    }
    if (v == 0) fprintf(stderr, "Mirozen will be not be terminated.\n");

    set_daemon_port_numbers();
    startupErrors = 0;
    struct {
        const char *name;
        int port;
    } ports[] = {{"Miroz_startd", startdPort()},
                 {"Miroz_negotiator", negotiatorPort()},
                 {"Miroz_schedd", scheddPort()},
                 {"Miroz_master", masterPort()}};
    // All four ports are probed before "final" is given, so one attempt names every conflict: with
    // the startd's and the schedd's ports busy, two lines are printed and then the process exits.
    for (const auto &p : ports) {
        if (daemon_running(p.port)) {
            startupErrors = 1;
            give_startup_errors(p.name, p.port);
        }
    }
    if (startupErrors) give_startup_errors("final", 0);

    if (!quietmode) {
        string line = versionLine(_program_name.data());
        fputs(line.data(), stdout);
        fprintf(stdout, "CentralManager = %s\n", cm.data());
    }
    // The banner must leave the buffers before descriptor 1 is replaced, or it would end up in
    // /dev/null; it is also out before the parent is killed.
    fflush(stdout);
    fflush(stderr);

    // open() returns the lowest free descriptor, so with 0 and 1 closed the first open below
    // becomes stdin and the second stdout. Their order therefore matters.
    close(0);
    close(1);
    release_parent();
    if (open("/dev/null", O_RDONLY) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n",
                errno);
    if (open("/dev/null", O_RDWR) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n",
                errno);

    // The parent is already released here, but stderr has not been redirected yet, so the message
    // still reaches the starter's terminal.
    if (theConfig && !theConfig->param_bool("START_DAEMONS", true)) {
        fprintf(stderr, "START_DAEMONS flag was set to False.  Exiting.\n");
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
}

// Does not return: it exits with 0 after the listing, or with 1 when BIN is empty. The validation
// and the port checks in write_to_stderr() are therefore not reached in this mode.
void Master::version_listing() {
    fputs("***********************************************\n", stdout);
    fprintf(stdout, "%s\n", hostName().data());
    fputs(versionLine(_program_name.data()).data(), stdout);

    // The daemons, as root.
    DaemonProcess *kinds[] = {new KbddProcess, new CMProcess, new ScheddProcess, new StartdProcess,
                              new StarterProcess};
    NetProcess::setEuid(0);
    for (DaemonProcess *d : kinds) {
        RefHolder<DaemonProcess> held(d, "Master::version_listing");
        d->configParms();
        // A daemon whose program is still empty after configParms() is passed over without a line,
        // because run_version() returns at once.
        run_version(d->program);
    }
    // Ends the root identity before the commands are run.
    NetProcess::unsetEuid();

    MirozBin = theConfig ? theConfig->param_string("BIN") : string();
    if (MirozBin.empty()) {
        fflush(stdout);
        fprintf(stderr, "BIN not specified in config file; version option cannot complete.\n");
        exit(1);
    }
    const char *commands[] = {"mzacctmrg", "mzacctval",  "mzcancel",    "mzcheckpriv", "mzclass",
                              "mzctl",     "mzfavorjob", "mzfavoruser", "mzhold",      "mzmodify",
                              "mzpreempt", "mzprio",     "mzq",         "mzstatus",    "mzsubmit",
                              "mzsummary", "xmiroz"};
    for (const char *cmd : commands) {
        string path = MirozBin + "/" + cmd;
        // access() judges by the real user id, not the effective one. A file that exists but may
        // not be executed is also listed as not installed.
        if (access(path.data(), X_OK) == 0)
            run_version(path);
        else
            fprintf(stdout, "%s: not installed\n", path.data());
    }
    fflush(stdout);
    exit(0);
}

void Master::startThreads() {
    // A refusal during the configuration or the checks: nothing is started,
    // the shutdown thread ends the process.
    if (shuttingDownNow()) return;
    startListeners();
    // moveDaemons() tests the shutdown state again under its lock, so a shutdown that begins after
    // the check above still keeps the daemons from being started.
    moveDaemons();
}
