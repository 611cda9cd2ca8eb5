// The master's daemon table: which daemons run here, starting and stopping
// them, forgiving restarts, and the mail to the administrators.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterSettings.h"

namespace ms = master_settings;

namespace {

const char *const SUBJECT = "Mirozen Problem";

const char *truth(bool b) { return b ? "true" : "false"; }

// Appends the lines of the file's end to the mail, or "Can't open".
void append_tail(LocalMailer &m, const char *file, int lines) {
    std::vector<std::string> tail;
    if (ms::readLogTail(file, lines, tail) != 0) {
        dprintfx(D_ALWAYS, "Can't open %s\n", file);
        m.append_line("Can't open %s", file);
        return;
    }
    for (const std::string &l : tail) m.append_line("%s", l.c_str());
}

}  // namespace

void Master::runnableDaemons(int flags[SLOTS]) {
    for (int i = 0; i < SLOTS; ++i) flags[i] = 0;
    MzConfig *c = theConfig;
    if (!c) return;
    string cms = c->param_string("CENTRAL_MANAGERS");
    std::string first;
    for (const char *p = cms.data(); *p && *p != ' ' && *p != '\t' && *p != ','; ++p) first += *p;
    // An alternate that has taken over runs the negotiator as well.
    bool acting = cmRole && cmRole->state() == CmFailover::ACTING;
    if (ms::sameHost(first, hostName().data()) || acting) {
        flags[NEGOTIATOR] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", __PRETTY_FUNCTION__);
    }
    flags[STARTD] = c->param_bool("Startd_runs_here", true) ? 1 : 0;
    flags[SCHEDD] = c->param_bool("Schedd_runs_here", true) ? 1 : 0;
    flags[KBDD] = c->param_bool("Kbdd_runs_here", false) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", __PRETTY_FUNCTION__,
             truth(flags[STARTD]));
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", __PRETTY_FUNCTION__,
             truth(flags[SCHEDD]));
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", __PRETTY_FUNCTION__, truth(flags[KBDD]));
}

int Master::validateRunnableDaemons(int flags[SLOTS]) {
    runnableDaemons(flags);
    int result = 1;
    for (int i = 0; i < SLOTS; ++i) {
        if (!flags[i]) continue;
        DaemonProcess *d = DaemonProcess::allocateDaemonProcess(i);
        if (!d) continue;
        d->get_ref(__PRETTY_FUNCTION__);
        int v = d->validate();
        d->rel_ref(__PRETTY_FUNCTION__);
        if (v < result) result = v;
    }
    return result;
}

int Master::startStopReconfig(int flags[SLOTS], std::vector<DaemonProcess *> &stopped) {
    int result = 1;
    // The entries change here: the write side of the table's lock.
    MZ_WRITE_LOCK(daemon_list_lock, "daemon_list_lock");
    for (int i = 0; i < SLOTS; ++i) {
        DaemonProcess *d = daemonList[i];
        int v = 1;
        if (d && flags[i]) {
            // The settings are refreshed under the daemon's lock, which its
            // supervising thread holds while it reads them.
            MZ_WRITE_LOCK(d->processLock, d->name.data());
            v = d->validate();
            MZ_UNLOCK(d->processLock, d->name.data());
            if (v > 0) d->reconfigDaemon();
        } else if (d) {
            d->terminateDaemon();
            stopped.push_back(d);
            daemonList[i] = nullptr;
        } else if (flags[i]) {
            d = DaemonProcess::allocateDaemonProcess(i);
            if (!d) continue;
            d->get_ref(__PRETTY_FUNCTION__);
            v = d->validate();
            if (v < 1) {
                d->rel_ref(__PRETTY_FUNCTION__);
            } else {
                daemonList[i] = d;
                int failed = 0;
                d->startDaemonThread(&failed);
                if (failed) {
                    // Not started: out of the table, and the master stops the
                    // daemons started so far.
                    daemonList[i] = nullptr;
                    d->rel_ref(__PRETTY_FUNCTION__);
                    v = -1;
                }
            }
        }
        if (v < result) result = v;
    }
    MZ_UNLOCK(daemon_list_lock, "daemon_list_lock");
    return result;
}

void Master::moveDaemons() {
    int flags[SLOTS];
    std::vector<DaemonProcess *> stopped;
    int result = 1;
    {
        // The settings stay as they are while the table follows them; the
        // stopped daemons are waited for after.
        MZ_CONFIG_READ_HOLD(config, configLock());
        MZ_READ_HOLD(hold, shutting_down_lock, "shutting_down_lock");
        if (!shuttingDown_) {
            runnableDaemons(flags);
            result = startStopReconfig(flags, stopped);
        }
    }
    for (DaemonProcess *d : stopped) waitStopped(d);
    if (result < 0) {
        dprintfx(D_ALWAYS, "Mirozen will be terminated.\n");
        beginShutdown(1);
    } else if (result == 0) {
        dprintfx(D_ALWAYS, "Mirozen will be not be terminated.\n");
    }
}

void Master::decrementRestartCounts() {
    MZ_READ_HOLD(hold, daemon_list_lock, "daemon_list_lock");
    for (DaemonProcess *d : daemonList)
        if (d) d->decrementRestartCount();
}

void Master::terminateDaemons() {
    std::vector<DaemonProcess *> stopped;
    MZ_WRITE_LOCK(daemon_list_lock, "daemon_list_lock");
    for (DaemonProcess *&d : daemonList) {
        if (!d) continue;
        d->terminateDaemon();
        stopped.push_back(d);
        d = nullptr;
    }
    MZ_UNLOCK(daemon_list_lock, "daemon_list_lock");
    for (DaemonProcess *d : stopped) waitStopped(d);
}

void Master::waitStopped(DaemonProcess *d) {
    // A daemon that ignores SIGTERM is killed after the bounded wait.
    if (d->wait_for_exit(stopWait) == 0) {
        dprintfx(D_ALWAYS, "%s (pid %d) did not end %d seconds after SIGTERM; sending SIGKILL.\n",
                 d->name.data(), d->pid(), stopWait / 1000);
        d->killDaemon();
        d->wait_for_exit(stopWait);
    }
    d->exitEvent.wait();
    string nm = d->name;
    int n = d->rel_ref(__PRETTY_FUNCTION__);
    dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
             nm.data(), n);
}

// ------------------------------------------------------------ mail

void Master::obituary(int status, const char *name, const char *program, const char *log) {
    dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
    // The settings stay as they are while the mail is made.
    {
        MZ_CONFIG_READ_HOLD(hold, configLock());
        obituaryMail(status, name, program, log);
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

void Master::obituaryMail(int status, const char *name, const char *program, const char *log) {
    string admins = administrators();
    if (!PublishObituaries || admins.empty()) return;
    dprintfx(D_ALWAYS, "Sending obituary to %s\n", admins.data());
    LocalMailer m;
    if (m.initialize(admins.data(), nullptr, SUBJECT) != 0) return;
    if (WIFSIGNALED(status))
        m.append_line("\"%s\" on \"%s\" died due to signal %d\n", name, hostName().data(),
                      WTERMSIG(status));
    else
        m.append_line("\"%s (configured as %s)\" on \"%s\" exited with status %d.\n", name, program,
                      hostName().data(), WEXITSTATUS(status));
    m.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n", Lines, name);
    append_tail(m, log, Lines);
    m.append_line("\n ***** End of the last %d lines of the \"%s\" logfile *****\n", Lines, name);
    m.send();
}

void Master::mail_exceeded_restarts_per_hour(const char *name) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
    bool gs = strcmp(name, gsmonitorName) == 0;
    string admins;
    int limit;
    {
        MZ_CONFIG_READ_HOLD(hold, configLock());
        admins = administrators();
        limit = RestartsPerHour;
    }
    if (!admins.empty()) {
        dprintfx(D_ALWAYS, "Sending mail to %s\n", admins.data());
        LocalMailer m;
        if (m.initialize(admins.data(), nullptr, SUBJECT) == 0) {
            m.append_line("HELP!\n");
            m.append_line("The Miroz_master Daemon on [%s] has exceeded %d restarts/hour for [%s]",
                          hostName().data(), limit, name);
            if (!gs) m.append_line("Mirozen will be terminated.");
            m.send();
        }
    }
    dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
    if (!gs) dprintfx(D_ALWAYS, "Mirozen will be terminated.\n");
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

void Master::mail_to_admin(const char *subject, const string &text, int lines) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
    string admins = administrators();
    if (admins.empty()) return;
    dprintfx(D_ALWAYS, "Sending mail to %s\n", admins.data());
    LocalMailer m;
    if (m.initialize(admins.data(), nullptr, subject) != 0) return;
    m.append_line("%s\n", text.data());
    if (lines > 0) {
        m.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n", lines,
                      Master_log.data());
        append_tail(m, Master_log.data(), lines);
        m.append_line("\n ***** End of the last %d lines of the \"%s\"  *****\n", lines,
                      Master_log.data());
    }
    m.send();
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}
