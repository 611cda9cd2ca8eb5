/*
 * Turns the configuration into a program path, a log and an argument list for a daemon, then keeps
 * that program running and restarts it when it dies. The settings must be read, as validate does
 * through configParms, before startDaemonThread is called, because spawn uses them as they stand.
 * The thread runs runDaemon, which spawns the child, waits on exitEvent and chooses between
 * another round and the end; endDaemon then decides whether the result shuts the master down.
 * Other threads steer this loop through shouldRun, restartCount and signals, under processLock.
 */
#include "master/supervision/DaemonProcess.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "master/settings/MasterContext.h"
#include "master/supervision/MasterLifecycle.h"

namespace {

// 0 when path may be executed by root (a regular file with an execute bit).
int executable(const string &path, int *err) {
    if (access(path.data(), X_OK) != 0) {
        *err = errno;
        return -1;
    }
    // Execute permission alone is not enough: access also succeeds for a directory that may be
    // searched. A failing stat is reported as EACCES as well, not with its own errno.
    struct stat st;
    if (stat(path.data(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        *err = EACCES;
        return -1;
    }
    return 0;
}

// A new object of the slot's kind; null for another index.
DaemonProcess *new_daemon(int index) {
    switch (index) {
        case MasterContext::NEGOTIATOR:
            return new CMProcess;
        case MasterContext::SCHEDD:
            return new ScheddProcess;
        case MasterContext::STARTD:
            return new StartdProcess;
        case MasterContext::KBDD:
            return new KbddProcess;
        case MasterContext::GSMONITOR:
            return new GSmonitorProcess;
        default:
            return nullptr;
    }
}

}  // namespace

DaemonProcess::DaemonProcess() : processLock(1, 0, 0) {
    // Nothing runs yet: a waiter for the end of the daemon returns at once.
    exitEvent.post(0);
}

DaemonProcess::~DaemonProcess() {}

// The new object starts with a count of 0, so the caller takes a reference before handing it on;
// the first release that reaches 0 deletes it.
DaemonProcess *DaemonProcess::allocateDaemonProcess(int index, MasterContext *master) {
    DaemonProcess *d = new_daemon(index);
    if (d) d->_master = master;
    return d;
}

int DaemonProcess::get_ref(const char *) {
    std::lock_guard<std::mutex> l(_ref_mutex);
    return ++_refCount;
}

// The mutex is a member, so it has to be unlocked before the object is deleted; hence the inner
// block and the local copy of the count. A caller whose release returns 0 must not touch the
// object again.
int DaemonProcess::rel_ref(const char *) {
    int n;
    {
        std::lock_guard<std::mutex> l(_ref_mutex);
        if (_refCount <= 0) MZ_EXCEPT("DaemonProcess reference count below zero");
        n = --_refCount;
    }
    if (n == 0) delete this;
    return n;
}

int DaemonProcess::display_ref() {
    std::lock_guard<std::mutex> l(_ref_mutex);
    return _refCount;
}

// The name is set even without a configuration; program and log then keep their old values, which
// are empty in a new object, and validate refuses it. With BIN = /x and no entry under programKey,
// the program is /x/ followed by the daemon's name.
void DaemonProcess::readSettings(const char *daemonName, const char *programKey, const char *logKey,
                                 const char *coreKey) {
    name = daemonName;
    MzConfig *c = MzNetProcess::theConfig;
    if (!c) return;
    string bin = c->param_string("BIN");
    string defProgram = bin.empty() ? string() : bin + "/" + daemonName;
    program = c->param_string(programKey, defProgram.data());
    string logdir = c->param_string("LOGDIR");
    string defLog;
    // Without LOGDIR there is no default, and a log that is not configured either stays empty,
    // which validate reports. A name that matches none of the comparisons gets the last file name.
    if (!logdir.empty()) {
        // The daemons' own default log files.
        const char *file = strcmp(daemonName, cmName) == 0        ? "CMLog"
                           : strcmp(daemonName, scheddName) == 0  ? "ScheddLog"
                           : strcmp(daemonName, startdName) == 0  ? "StartLog"
                           : strcmp(daemonName, starterName) == 0 ? "StarterLog"
                           : strcmp(daemonName, kbddName) == 0    ? "KbdLog"
                                                                  : "GSmonitorLog";
        defLog = logdir + "/" + file;
    }
    log = c->param_string(logKey, defLog.data());
    coreDir = c->param_string(coreKey);
}

// Without a master, commDir and RestartsPerHour keep their values; the kinds' own settings still
// come from the global configuration, so validation works on such an object.
void DaemonProcess::configParms() {
    if (MasterContext *m = _master) {
        commDir = m->process().commDirectory();
        RestartsPerHour = m->restartsPerHour();
    }
}

void CMProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(cmName, "NEGOTIATOR", "NEGOTIATOR_LOG", "NEGOTIATOR_COREDUMP_DIR");
}

void ScheddProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(scheddName, "SCHEDD", "SCHEDD_LOG", "SCHEDD_COREDUMP_DIR");
}

void StartdProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(startdName, "STARTD", "STARTD_LOG", "STARTD_COREDUMP_DIR");
    debugFlagD = master() ? master()->startdFlag() : 0;
}

void KbddProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(kbddName, "KBDD", "KBDD_LOG", "KBDD_COREDUMP_DIR");
}

void GSmonitorProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(gsmonitorName, "GSMONITOR", "GSMONITOR_LOG", "GSMONITOR_COREDUMP_DIR");
}

void StarterProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(starterName, "STARTER", "STARTER_LOG", "STARTER_COREDUMP_DIR");
}

// configParms is virtual, so the checks apply to the settings of the object's own kind, read
// afresh at each call. Success is 1, not 0.
int DaemonProcess::validate() {
    configParms();
    if (program.empty()) {
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", name.data());
        return -1;
    }
    int err = 0;
    if (executable(program, &err) != 0) {
        dprintfx(D_ALWAYS, "%s=%s: cannot execute. accessx rc = %d, errno = %d\n", name.data(),
                 program.data(), -1, err);
        return -1;
    }
    if (log.empty()) {
        dprintfx(D_ALWAYS, "%s log not specified in config file.\n", name.data());
        return -1;
    }
    return 1;
}

int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    // The startd is usable only with a usable starter.
    RefHolder<StarterProcess> starter(new StarterProcess, "StartdProcess::validate");
    // This starter has no master, which is enough here because its program and log come from the
    // configuration. Its result becomes the startd's.
    return starter->validate();
}

// An unusable monitor yields 0, so a caller can tell it from the -1 of a daemon that cannot be
// used.
int GSmonitorProcess::validate() {
    int rc = DaemonProcess::validate();
    return rc == -1 ? 0 : rc;
}

void DaemonProcess::commandLine(ArgList &args) {
    args.clear();
    args.add(name.data(), name.length());
    args.add("-f", 2);
    args.add("-c", 2);
    args.add(commDir.data(), commDir.length());
    if (!coreDir.empty()) {
        args.add("-C", 2);
        args.add(coreDir.data(), coreDir.length());
    }
}

// Here -C comes before -c, the reverse of the base class, and -d is added only for a non-zero
// debugFlagD.
void StartdProcess::commandLine(ArgList &args) {
    args.clear();
    args.add(name.data(), name.length());
    args.add("-f", 2);
    if (debugFlagD) args.add("-d", 2);
    if (!coreDir.empty()) {
        args.add("-C", 2);
        args.add(coreDir.data(), coreDir.length());
    }
    args.add("-c", 2);
    args.add(commDir.data(), commDir.length());
}

// The signal is requested first and the parent checked second: a master that dies before the
// request shows up as a changed parent, and one that dies later triggers the signal. In the other
// order a death between the two steps would go unnoticed.
void DaemonProcess::initialize() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The master may have died before the request was made.
    if (getppid() != _master_pid) _exit(1);
}

int DaemonProcess::spawn() {
    // Stored before the child exists, so that the child's copy of the object holds the parent's id
    // for the check in initialize.
    _master_pid = getpid();
    ArgList args;
    commandLine(args);
    return spawnv(&exitEvent, -1, nullptr, program.data(), args.argv());
}

void DaemonProcess::exec_failure() {
    // In the child: no allocation, the text goes straight to standard error.
    char buf[256];
    // errno is read as an argument here, before another call can change it.
    int n = snprintf(buf, sizeof buf, "Error: exec of %s process failed, errno = %d.\n",
                     name.data(), errno);
    if (n > 0) {
        // snprintf returns the length the full text would have had. For a text of 300 characters
        // the buffer holds 255 and a null byte, so 255 bytes are written.
        ssize_t w = write(2, buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
        (void)w;
    }
}

void DaemonProcess::endDaemon(int rc) {
    // A spawn that failed or a daemon over its restart limit ends the master
    // with status 1.
    if (rc != STOPPED && _master) _master->lifecycleService().begin(1);
}

// Too many restarts do not end the master for this kind; the daemon just stays down. Only a failed
// spawn does.
void GSmonitorProcess::endDaemon(int rc) {
    if (rc == SPAWN_FAILED && master()) master()->lifecycleService().begin(1);
}

// *failed is written only on failure, so the caller sets it to 0 beforehand. With the -n option
// nothing is started and no failure is reported.
void DaemonProcess::startDaemonThread(int *failed) {
    if (_master && _master->noDaemonsFlag()) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n",
                 program.data());
        return;
    }
    // Given back by startDaemon when the thread ends, or below.
    int n = get_ref("DaemonProcess::startDaemonThread");
    dprintfx(D_LOCKING, "%s : %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
             name.data(), n);
    int rc =
        Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, 1, name.data());
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", name.data(), rc);
        // The name is still read after this release, so the caller needs a reference of its own
        // during the call.
        n = rel_ref("DaemonProcess::startDaemonThread");
        dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 name.data(), n);
        // The caller stops the daemons already started and ends the master.
        if (failed) *failed = 1;
    }
}

void DaemonProcess::startDaemon(void *arg) {
    DaemonProcess *d = static_cast<DaemonProcess *>(arg);
    int rc = d->runDaemon();
    if (rc == TOO_MANY_RESTARTS && d->_master) d->_master->mailRestartLimit(d->name.data());
    d->endDaemon(rc);
    // The release below may delete the object, so the name is copied for the last message.
    string nm = d->name;
    int n = d->rel_ref("DaemonProcess::startDaemon");
    dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
             nm.data(), n);
}

int DaemonProcess::runDaemon() {
    dprintfx(D_FULLDEBUG, "Entering %s\n", __PRETTY_FUNCTION__);
    MasterContext *m = _master;
    const char *host = m ? m->hostName().data() : "";
    int rc = STOPPED;
    MZ_WRITE_HOLD(hold, processLock, name.data());
    for (;;) {
        // Tested under the lock before each spawn, so a stop requested before the first start or
        // between two rounds prevents a new child.
        if (!shouldRun) {
            exitEvent.post(0);
            rc = STOPPED;
            break;
        }
        // The event is still posted from the constructor or the previous child. Resetting it after
        // the spawn instead could wipe out the end of a child that exits at once.
        exitEvent.reset();
        int started;
        if (NetProcess::setEuid(0) == 0) {
            started = spawn();
            NetProcess::unsetEuid();
        } else {
            started = spawn();
        }
        if (started < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", name.data());
            // The event was reset above and no child will post it, so waiters are released here.
            exitEvent.post(-1);
            rc = SPAWN_FAILED;
            break;
        }
        int child = pid();
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", name.data(), child);
        // Signalling the child needs this lock; holding it during the wait would block
        // terminateDaemon, killDaemon and reconfigDaemon for as long as the child lives.
        hold.release();

        exitEvent.wait();
        int status = wait_status();

        hold.reacquire();
        bool bySignal = WIFSIGNALED(status);
        int sig = bySignal ? WTERMSIG(status) : 0;
        // Mail goes out for the first death only, and again once decrementRestartCount has brought
        // the count back to 0. A death by SIGKILL or during a requested stop sends none.
        if (shouldRun && !(bySignal && sig == SIGKILL) && restartCount == 0 && m) {
            // The obituary reads files and sends mail: not under the lock.
            string nm = name, prog = program, lg = log;
            hold.release();
            m->mailObituary(status, nm.data(), prog.data(), lg.data());
            hold.reacquire();
        }
        // Tested again because a stop may have arrived while the lock was free; such an end is
        // neither counted nor followed by a restart.
        if (!shouldRun) {
            rc = STOPPED;
            break;
        }
        if (bySignal)
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n",
                     name.data(), host, sig);
        else
            dprintfx(D_ALWAYS,
                     "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to "
                     "restart.\n",
                     name.data(), program.data(), host, WEXITSTATUS(status));
        dprintfx(D_ALWAYS, "The %s (process %d) died.\n", name.data(), child);
        restartCount += 1;
        // With a limit of 2, the first and second deaths lead to a restart and the third makes the
        // count 3 and ends the supervision. With 0 the first death ends it. An exit with status 0
        // counts too.
        if (restartCount > RestartsPerHour) {
            rc = TOO_MANY_RESTARTS;
            break;
        }
    }
    hold.release();
    dprintfx(D_FULLDEBUG, "Leaving %s\n", __PRETTY_FUNCTION__);
    return rc;
}

// Clearing shouldRun under the lock before signalling makes runDaemon take the coming exit as a
// stop. No method here sets it back to 1.
void DaemonProcess::terminateDaemon() {
    MZ_WRITE_HOLD(hold, processLock, name.data());
    shouldRun = 0;
    if (pid() >= 0 && !has_exited()) kill(SIGTERM);
}

// shouldRun is left alone, so without an earlier terminateDaemon the supervising thread would
// start the daemon again.
void DaemonProcess::killDaemon() {
    MZ_WRITE_HOLD(hold, processLock, name.data());
    if (pid() >= 0 && !has_exited()) kill(SIGKILL);
}

void DaemonProcess::reconfigDaemon() {
    MZ_WRITE_HOLD(hold, processLock, name.data());
    if (pid() >= 0 && !has_exited()) kill(SIGHUP);
}

// Stopping at 0 keeps quiet hours from saving up extra restarts beyond RestartsPerHour.
void DaemonProcess::decrementRestartCount() {
    MZ_WRITE_HOLD(hold, processLock, name.data());
    if (restartCount > 0) restartCount -= 1;
}
