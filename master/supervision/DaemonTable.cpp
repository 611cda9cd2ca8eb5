/*
 * Works out from the configuration which daemon slots should run on this host and moves the table
 * to that state. runnableDaemons fills the flags, validateRunnableDaemons tries the wanted daemons
 * without touching the table, and startStopReconfig applies the flags to the entries under the
 * table's write lock. Daemons taken out of the table are told to end first and waited for in a
 * separate step, waitStopped, which also drops the reference the table held.
 */
#include "master/supervision/DaemonTable.h"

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
#include "coremz/frame/MzNetProcess.h"
#include "master/supervision/DaemonProcess.h"
#include "master/settings/MasterContext.h"
#include "master/settings/MasterSettings.h"

namespace ms = master_settings;

namespace {

const char *truth(bool b) { return b ? "true" : "false"; }
}  // namespace

void DaemonTable::runnableDaemons(int flags[SLOTS]) {
    for (int i = 0; i < SLOTS; ++i) flags[i] = 0;
    MzConfig *c = MzNetProcess::theConfig;
    // Without a configuration the flags stay all zero, which startStopReconfig takes as an order
    // to stop each daemon in the table.
    if (!c) return;
    string cms = c->param_string("CENTRAL_MANAGERS");
    std::string first;
    // Only the first host of the list counts: the copy stops at a blank, tab or comma, so "cm1,
    // cm2" gives "cm1".
    for (const char *p = cms.data(); *p && *p != ' ' && *p != '\t' && *p != ','; ++p) first += *p;
    // An alternate that has taken over runs the negotiator as well.
    bool acting = _m->centralManagerActing();
    if (ms::sameHost(first, _m->hostName().data()) || acting) {
        flags[MasterContext::NEGOTIATOR] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", __PRETTY_FUNCTION__);
    }
    flags[MasterContext::STARTD] = c->param_bool("Startd_runs_here", true) ? 1 : 0;
    flags[MasterContext::SCHEDD] = c->param_bool("Schedd_runs_here", true) ? 1 : 0;
    flags[MasterContext::KBDD] = c->param_bool("Kbdd_runs_here", false) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", __PRETTY_FUNCTION__,
             truth(flags[MasterContext::STARTD]));
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", __PRETTY_FUNCTION__,
             truth(flags[MasterContext::SCHEDD]));
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", __PRETTY_FUNCTION__,
             truth(flags[MasterContext::KBDD]));
}

int DaemonTable::validateRunnableDaemons(int flags[SLOTS]) {
    runnableDaemons(flags);
    int result = 1;
    for (int i = 0; i < SLOTS; ++i) {
        if (!flags[i]) continue;
        DaemonProcess *d = DaemonProcess::allocateDaemonProcess(i, _m);
        if (!d) continue;
        RefHolder<DaemonProcess> held(d, __PRETTY_FUNCTION__);
        int v = d->validate();
        held.release();
        if (v < result) result = v;
    }
    return result;
}

// Compares entry and flag slot by slot: both set reconfigures, an entry alone stops, a flag alone
// starts. The result is the lowest value met, so slots giving 1, 0 and 1 return 0.
int DaemonTable::startStopReconfig(int flags[SLOTS], std::vector<DaemonProcess *> &stopped) {
    int result = 1;
    // The entries change here: the write side of the table's lock.
    MZ_WRITE_HOLD(table, lock, "daemon_list_lock");
    for (int i = 0; i < SLOTS; ++i) {
        DaemonProcess *d = list[i];
        int v = 1;
        if (d && flags[i]) {
            // The settings are refreshed under the daemon's lock, which its
            // supervising thread holds while it reads them.
            {
                MZ_WRITE_HOLD(hold, d->processLock, d->name.data());
                v = d->validate();
            }
            // A running daemon whose validation gives 0 or less stays in the table without being
            // reconfigured; only the result tells the caller.
            if (v > 0) d->reconfigDaemon();
        } else if (d) {
            d->terminateDaemon();
            // The table's reference travels with the pointer and is not released here.
            stopped.push_back(d);
            list[i] = nullptr;
        } else if (flags[i]) {
            d = DaemonProcess::allocateDaemonProcess(i, _m);
            if (!d) continue;
            RefHolder<DaemonProcess> held(d, __PRETTY_FUNCTION__);
            v = d->validate();
            if (v >= 1) {
                // The table keeps the reference.
                list[i] = held.detach();
                int failed = 0;
                d->startDaemonThread(&failed);
                if (failed) {
                    // Not started: out of the table, and the master stops the
                    // daemons started so far.
                    list[i] = nullptr;
                    d->rel_ref(__PRETTY_FUNCTION__);  // the table's, taken back from it
                    v = -1;
                }
            }
        }
        if (v < result) result = v;
    }
    return result;
}

void DaemonTable::decrementRestartCounts() {
    MZ_READ_HOLD(hold, lock, "daemon_list_lock");
    for (DaemonProcess *d : list)
        if (d) d->decrementRestartCount();
}

void DaemonTable::terminateDaemons() {
    std::vector<DaemonProcess *> stopped;
    {
        // The daemons are all told to end before the first wait, so they shut down side by side.
        // The block ends the write hold, which leaves the lock free during the waits.
        MZ_WRITE_HOLD(table, lock, "daemon_list_lock");
        for (DaemonProcess *&d : list) {
            if (!d) continue;
            d->terminateDaemon();
            stopped.push_back(d);
            d = nullptr;
        }
    }
    for (DaemonProcess *d : stopped) waitStopped(d);
}

void DaemonTable::waitStopped(DaemonProcess *d) {
    // A daemon that ignores SIGTERM is killed after the bounded wait.
    if (d->wait_for_exit(_m->stopWaitMs()) == 0) {
        dprintfx(D_ALWAYS, "%s (pid %d) did not end %d seconds after SIGTERM; sending SIGKILL.\n",
                 d->name.data(), d->pid(), _m->stopWaitMs() / 1000);
        d->killDaemon();
        d->wait_for_exit(_m->stopWaitMs());
    }
    // This wait has no time limit. It comes before the release because the daemon object must
    // still exist while its event is used.
    d->exitEvent.wait();
    // The table's reference, handed over by terminateDaemons.
    string nm = d->name;
    // The release may drop the last reference, so d is not used after it and the log line takes
    // the name from the copy.
    int n = d->rel_ref(__PRETTY_FUNCTION__);
    dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
             nm.data(), n);
}
