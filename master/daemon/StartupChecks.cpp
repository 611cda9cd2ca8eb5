#include "master/daemon/StartupChecks.h"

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
#include "master/supervision/DaemonProcess.h"
#include "master/daemon/Master.h"

namespace {

// The first central manager of the configuration ("" without one).
string first_central_manager() {
    MzConfig *c = MzNetProcess::theConfig;
    if (!c) return string();
    string all = c->param_string("CENTRAL_MANAGERS");
    const char *p = all.data();
    while (*p == ' ' || *p == '\t') ++p;
    const char *e = p;
    while (*e && *e != ' ' && *e != '\t' && *e != ',') ++e;
    return string(p, int(e - p));
}

// Signals the parent that forked this master, and no other process: the
// pid recorded at the fork, never what getppid() names now.
void release_parent() {
    // Only while it is still this master's parent: once it has gone its
    // pid may be another process's.
    if (Master::background && Master::parentPid > 1 && getppid() == Master::parentPid) {
        kill(Master::parentPid, SIGKILL);
        Master::parentPid = 0;
    }
}

// Runs "<program> -v" from an argument vector, its output on ours; waits at
// most 10 s (then SIGKILL).
void run_version(const string &program) {
    if (program.empty()) return;
    fflush(stdout);
    Process p;
    ArgList args;
    args.add(program.data(), program.length());
    args.add("-v", 2);
    if (p.spawnv(nullptr, -1, nullptr, program.data(), args.argv()) < 0) {
        fprintf(stdout, "%s: cannot be run: %s\n", program.data(), strerror(errno));
        return;
    }
    if (p.wait_for_exit(10000) != 1) {
        p.kill(SIGKILL);
        p.wait_for_exit(5000);
    }
}

}  // namespace

int StartupChecks::daemonRunning(int port) {
    if (port <= 0 || port > 65535) return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    int rc = bind(fd, (struct sockaddr *)&a, sizeof a) != 0 && errno == EADDRINUSE ? 1 : 0;
    close(fd);
    return rc;
}

void StartupChecks::giveStartupErrors(const char *name, int port) {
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
        _m->exit(1);
    }
    fprintf(stderr, "\t%s, port %d\n", name, port);
}

void StartupChecks::run() {
    if (_m->restartMode) release_parent();
    if (_m->lifecycle.reconfigCount() || _m->restartMode || _m->noDaemons) return;

    string cm = first_central_manager();
    if (cm.empty()) {
        fprintf(stderr, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        _m->lifecycle.begin(1);
        return;
    }
    if (_m->versionListing) versionListing();

    int flags[Master::SLOTS];
    int v = _m->daemons.validateRunnableDaemons(flags);
    if (v < 0) {
        fprintf(stderr, "Mirozen will be terminated.\n");
        dprintfx(D_ALWAYS, "Mirozen will be terminated.\n");
        _m->lifecycle.begin(1);
        return;
    }
    if (v == 0) fprintf(stderr, "Mirozen will be not be terminated.\n");

    _m->set_daemon_port_numbers();
    _m->startupErrors = 0;
    struct {
        const char *name;
        int port;
    } ports[] = {{"Miroz_startd", _m->startdPort()},
                 {"Miroz_negotiator", _m->negotiatorPort()},
                 {"Miroz_schedd", _m->scheddPort()},
                 {"Miroz_master", _m->masterPort()}};
    for (const auto &p : ports) {
        if (daemonRunning(p.port)) {
            _m->startupErrors = 1;
            giveStartupErrors(p.name, p.port);
        }
    }
    if (_m->startupErrors) giveStartupErrors("final", 0);

    if (!quietmode) {
        string line = Master::versionLine(_m->programName().data());
        fputs(line.data(), stdout);
        fprintf(stdout, "CentralManager = %s\n", cm.data());
    }
    fflush(stdout);
    fflush(stderr);

    close(0);
    close(1);
    release_parent();
    if (open("/dev/null", O_RDONLY) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n",
                errno);
    if (open("/dev/null", O_RDWR) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n",
                errno);

    MzConfig *config = MzNetProcess::theConfig;
    if (config && !config->param_bool("START_DAEMONS", true)) {
        fprintf(stderr, "START_DAEMONS flag was set to False.  Exiting.\n");
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        _m->exit(1);
    }
}

void StartupChecks::versionListing() {
    fputs("***********************************************\n", stdout);
    fprintf(stdout, "%s\n", _m->hostName().data());
    fputs(Master::versionLine(_m->programName().data()).data(), stdout);

    // The daemons, as root.
    DaemonProcess *kinds[] = {new KbddProcess, new CMProcess, new ScheddProcess, new StartdProcess,
                              new StarterProcess};
    NetProcess::setEuid(0);
    for (DaemonProcess *d : kinds) {
        RefHolder<DaemonProcess> held(d, "Master::version_listing");
        d->configParms();
        run_version(d->program);
    }
    NetProcess::unsetEuid();

    MzConfig *config = MzNetProcess::theConfig;
    string &bin = _m->MirozBin;
    bin = config ? config->param_string("BIN") : string();
    if (bin.empty()) {
        fflush(stdout);
        fprintf(stderr, "BIN not specified in config file; version option cannot complete.\n");
        _m->exit(1);
    }
    const char *commands[] = {"mzacctmrg", "mzacctval",  "mzcancel",    "mzcheckpriv", "mzclass",
                              "mzctl",     "mzfavorjob", "mzfavoruser", "mzhold",      "mzmodify",
                              "mzpreempt", "mzprio",     "mzq",         "mzstatus",    "mzsubmit",
                              "mzsummary", "xmiroz"};
    for (const char *cmd : commands) {
        string path = bin + "/" + cmd;
        if (access(path.data(), X_OK) == 0)
            run_version(path);
        else
            fprintf(stdout, "%s: not installed\n", path.data());
    }
    fflush(stdout);
    _m->exit(0);
}
