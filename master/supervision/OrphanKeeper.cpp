/*
 * Takes in the ends of processes the process manager reaped but did not own, and keeps those that
 * were a step's main task. install hooks told into the process manager, told passes each end to
 * ended, and ended searches the directory last given to setExecute.
 */
#include "master/supervision/OrphanKeeper.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/TaskEnds.h"
#include "coremz/runtime/debug.h"

std::mutex OrphanKeeper::_m;
std::string OrphanKeeper::_execute;

namespace {

void told(int pid, int waitStatus) { OrphanKeeper::ended(pid, waitStatus); }

}  // namespace

bool OrphanKeeper::install() {
    // Set before the prctl call, so the callback is in place when the first orphan can arrive.
    ProcessMgr::unowned_ended = told;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        dprintfx(D_ALWAYS, "The master cannot become the subreaper of its daemons' processes: %s\n",
                 strerror(errno));
        return false;
    }
    return true;
}

void OrphanKeeper::setExecute(const std::string &dir) {
    std::lock_guard<std::mutex> l(_m);
    _execute = dir;
}

std::string OrphanKeeper::ended(int pid, int waitStatus) {
    std::string dir;
    {
        // The lock covers only the copy; the file lookups below run without it.
        std::lock_guard<std::mutex> l(_m);
        dir = _execute;
    }
    std::string step = TaskEnds::stepOfTask(dir, pid);
    if (step.empty()) {
        dprintfx(D_FULLDEBUG, "Process %d, handed to the master, ended (wait status %d).\n", pid,
                 waitStatus);
        return step;
    }
    if (!TaskEnds::keep(dir, step, pid, waitStatus)) {
        // Saved at once, because later calls may change errno.
        int err = errno;
        dprintfx(D_ALWAYS,
                 "Step %s: the end of its main task %d cannot be kept in %s/%s.exit: %s\n",
                 step.c_str(), pid, dir.c_str(), step.c_str(), strerror(err));
        return std::string();
    }
    // A wait status of 768 is logged as "status 3", one of 9 as "signal 9".
    dprintfx(D_ALWAYS,
             "Step %s: its main task %d ended after its starter (%s %d); the end is kept for the "
             "step's recovery.\n",
             step.c_str(), pid, WIFEXITED(waitStatus) ? "status" : "signal",
             WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : WTERMSIG(waitStatus));
    return step;
}
