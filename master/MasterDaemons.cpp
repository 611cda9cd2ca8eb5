// The master's daemon table: which daemons run here, starting and stopping
// them and forgiving restarts.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterSettings.h"

namespace ms = master_settings;

namespace {

const char *truth(bool b) { return b ? "true" : "false"; }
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
        RefHolder<DaemonProcess> held(d, __PRETTY_FUNCTION__);
        int v = d->validate();
        held.release();
        if (v < result) result = v;
    }
    return result;
}

int Master::startStopReconfig(int flags[SLOTS], std::vector<DaemonProcess *> &stopped) {
    int result = 1;
    // The entries change here: the write side of the table's lock.
    MZ_WRITE_HOLD(table, daemon_list_lock, "daemon_list_lock");
    for (int i = 0; i < SLOTS; ++i) {
        DaemonProcess *d = daemonList[i];
        int v = 1;
        if (d && flags[i]) {
            // The settings are refreshed under the daemon's lock, which its
            // supervising thread holds while it reads them.
            {
                MZ_WRITE_HOLD(hold, d->processLock, d->name.data());
                v = d->validate();
            }
            if (v > 0) d->reconfigDaemon();
        } else if (d) {
            d->terminateDaemon();
            stopped.push_back(d);
            daemonList[i] = nullptr;
        } else if (flags[i]) {
            d = DaemonProcess::allocateDaemonProcess(i);
            if (!d) continue;
            RefHolder<DaemonProcess> held(d, __PRETTY_FUNCTION__);
            v = d->validate();
            if (v >= 1) {
                // The table keeps the reference.
                daemonList[i] = held.detach();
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
    {
        MZ_WRITE_HOLD(table, daemon_list_lock, "daemon_list_lock");
        for (DaemonProcess *&d : daemonList) {
            if (!d) continue;
            d->terminateDaemon();
            stopped.push_back(d);
            d = nullptr;
        }
    }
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
