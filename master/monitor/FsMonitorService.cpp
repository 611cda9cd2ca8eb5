/*
 * Builds the set of file-system and inode monitors from the configuration and swaps it for the one
 * before. start() reads the interval and the six threshold pairs, stops the old timer, gathers the
 * directories to watch and hands the old timer to the new one, so that thresholds carry over. The
 * mutex guards the timer pointer, which is null while nothing is monitored. pause() leaves the
 * stopped timer in place for the next start(), while stop() and the destructor delete it.
 */
#include "master/monitor/FsMonitorService.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "master/monitor/FileSystemMonitor.h"
#include "master/settings/MasterContext.h"
#include "master/settings/MasterPeer.h"

namespace {

// A number with an optional K, M, G or T; false when it is not one.
bool parse_amount(const std::string &w, int64_t &out) {
    if (w.empty()) return false;
    char *end = nullptr;
    long long v = strtoll(w.c_str(), &end, 10);
    // No digits were read, so a bare "M" is refused rather than taken as 0.
    if (end == w.c_str()) return false;
    int64_t scale = 1;
    std::string rest = end;
    if (!rest.empty()) {
        char c = char(toupper(static_cast<unsigned char>(rest[0])));
        if (c == 'K')
            scale = 1LL << 10;
        else if (c == 'M')
            scale = 1LL << 20;
        else if (c == 'G')
            scale = 1LL << 30;
        else if (c == 'T')
            scale = 1LL << 40;
        else
            return false;
        rest = rest.substr(1);
        // After the scale letter only a B, in either case, may follow: "3584K" and "3584kb" both
        // give 3584 * 1024 = 3670016, while "3KiB" is refused.
        if (!rest.empty() && strcasecmp(rest.c_str(), "B") != 0) return false;
    }
    out = int64_t(v) * scale;
    return true;
}

void read_pair(MzConfig *c, const char *key, int64_t pair[2]) {
    // -1 in both places marks the pair as unset, and it stays so on each early return; a pair is
    // stored whole or not at all.
    pair[0] = pair[1] = -1;
    string text = c->param_string(key);
    if (text.empty()) return;
    std::vector<std::string> w = master_peer::words(text.data());
    int64_t lo = 0, hi = 0;
    // Equal bounds pass, but "3M, 2M" is refused because 3145728 > 2097152.
    if (w.size() != 2 || !parse_amount(w[0], lo) || !parse_amount(w[1], hi) || lo > hi) {
        dprintfx(D_ALWAYS, "%s = %s is not \"lower, upper\"; it is not used.\n", key, text.data());
        return;
    }
    pair[0] = lo;
    pair[1] = hi;
}

// Matches whole words without regard to case: "a_on" counts as A_ON, "A_ONLY" does not.
bool acct_has(const string &acct, const char *word) {
    for (const std::string &w : master_peer::words(acct.data()))
        if (strcasecmp(w.c_str(), word) == 0) return true;
    return false;
}

}  // namespace

void FsMonitorService::start() {
    MzConfig *c = MzNetProcess::theConfig;
    if (!c) {
        dprintfx(D_ALWAYS,
                 "%s: Filesystem monitor cannot be started because cluster does not exist\n",
                 __PRETTY_FUNCTION__);
        return;
    }
    FsSettings s;
    s.minutes = c->param_int("FS_INTERVAL", 5);
    read_pair(c, "FS_NOTIFY", s.size[0]);
    read_pair(c, "FS_SUSPEND", s.size[1]);
    read_pair(c, "FS_TERMINATE", s.size[2]);
    read_pair(c, "INODE_NOTIFY", s.inode[0]);
    read_pair(c, "INODE_SUSPEND", s.inode[1]);
    read_pair(c, "INODE_TERMINATE", s.inode[2]);

    // Held to the end, so a pause() or stop() on another thread waits until the swap is complete.
    std::lock_guard<std::mutex> l(_mutex);
    // The old set stops before the new one continues from its thresholds.
    FileSystemIntervalTimer *old = _timer;
    _timer = nullptr;
    // Stopped for good (a reconfiguration stopped it before it took the
    // configuration lock: nothing to wait for then).
    if (old) old->stop();
    if (s.minutes < 1) {
        dprintfx(D_FULLDEBUG,
                 "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
                 __PRETTY_FUNCTION__, s.minutes);
        // What the old set stopped is resumed.
        if (old) {
            // The temporary set takes over from old and is deleted before it. _timer stays null,
            // so a later start() has no thresholds to continue from.
            FsSettings none;
            FileSystemIntervalTimer *empty =
                new FileSystemIntervalTimer(none, _actions, old, false);
            delete empty;
            delete old;
        }
        return;
    }
    s.logDir = c->param_string("LOGDIR").data();
    bool schedd = c->param_bool("Schedd_runs_here", true);
    bool startd = c->param_bool("Startd_runs_here", true);
    string savelogs = c->param_string("SAVELOGS");
    if (!savelogs.empty() && _m->logSavingAllowed()) s.savelogDir = savelogs.data();
    if (schedd) s.spoolDir = c->param_string("SPOOL").data();
    if (startd) s.executeDir = c->param_string("EXECUTE").data();
    string acct = c->param_string("ACCT");
    string spool = c->param_string("SPOOL");
    if (schedd && acct_has(acct, "A_ON")) {
        // With SPOOL set to /var/spool the default is /var/spool/history; without SPOOL the
        // default is empty too, rather than a path at the root.
        string def = spool.empty() ? string() : spool + "/history";
        s.historyDir = directoryPart(c->param_string("HISTORY", def.data()).data());
    }
    if (schedd && acct_has(acct, "A_RES")) {
        string def = spool.empty() ? string() : spool + "/reservation_history";
        s.reservationDir = directoryPart(c->param_string("RESERVATION_HISTORY", def.data()).data());
    }
    dprintfx(D_FULLDEBUG,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s to "
             "%s\n\tFilesystem Size Suspend range = %s to %s \n\tFilesystem Size Terminate range "
             "= %s to %s \n\tInode Notify range = %s to %s\n\tInode Suspend range = %s to %s "
             "\n\tInode Terminate range = %s to %s \n",
             __PRETTY_FUNCTION__, s.minutes, s.minutes == 1 ? "" : "s",
             Threshhold::scaled(s.size[0][0], "B").c_str(),
             Threshhold::scaled(s.size[0][1], "B").c_str(),
             Threshhold::scaled(s.size[1][0], "B").c_str(),
             Threshhold::scaled(s.size[1][1], "B").c_str(),
             Threshhold::scaled(s.size[2][0], "B").c_str(),
             Threshhold::scaled(s.size[2][1], "B").c_str(),
             Threshhold::scaled(s.inode[0][0], "").c_str(),
             Threshhold::scaled(s.inode[0][1], "").c_str(),
             Threshhold::scaled(s.inode[1][0], "").c_str(),
             Threshhold::scaled(s.inode[1][1], "").c_str(),
             Threshhold::scaled(s.inode[2][0], "").c_str(),
             Threshhold::scaled(s.inode[2][1], "").c_str());
    _timer = new FileSystemIntervalTimer(s, _actions, old);
    // The old timer has to live until here, because the constructor above continues from it.
    delete old;
}

void FsMonitorService::pause() {
    std::lock_guard<std::mutex> l(_mutex);
    if (_timer) _timer->stop();
}

void FsMonitorService::stop() {
    FileSystemIntervalTimer *t = nullptr;
    {
        // The pointer is taken under the lock and deleted outside it, so the mutex is not held
        // while the timer is torn down. A second call finds null and deletes nothing.
        std::lock_guard<std::mutex> l(_mutex);
        t = _timer;
        _timer = nullptr;
    }
    delete t;
}

FsMonitorService::~FsMonitorService() { stop(); }
