#include "startd/StartdStarterEnd.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "coremz/runtime/ProcStat.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"

namespace {

bool read_stat(pid_t pid, ProcStat &p) { return readProcStat(pid, p); }

std::vector<ProcStat> all_processes() {
    std::vector<ProcStat> all;
    DIR *d = opendir("/proc");
    if (!d) return all;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long n = strtol(e->d_name, &end, 10);
        if (n <= 0 || !end || *end != '\0') continue;
        ProcStat p;
        if (read_stat(pid_t(n), p)) all.push_back(p);
    }
    closedir(d);
    return all;
}

}  // namespace

int StarterEnd::waitSeconds() {
    MzConfig *c = MzNetProcess::theConfig ? MzNetProcess::theConfig : MzConfig::installed();
    int wait = c ? c->param_int("STARTER_TERMINATE_WAIT", 120) : 120;
    if (wait < 1) wait = 1;
    if (wait > 24 * 3600) wait = 24 * 3600;
    return 2 * wait;
}

int64_t StarterEnd::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<pid_t> StarterEnd::treeOf(pid_t starter, std::set<pid_t> &leaders) {
    std::vector<pid_t> tree;
    if (starter <= 1) return tree;
    const pid_t self = getpid();
    std::vector<ProcStat> all = all_processes();
    std::set<pid_t> members;
    leaders.insert(starter);
    // Grow the tree until nothing joins: a child of a member, or a process
    // in a session or group that a member (or a former one) leads.
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcStat &p : all) {
            if (p.pid == self || p.pid <= 1 || members.count(p.pid)) continue;
            bool in = p.pid == starter || members.count(p.ppid) || leaders.count(p.session) ||
                      leaders.count(p.pgrp);
            if (!in) continue;
            members.insert(p.pid);
            leaders.insert(p.pid);
            grew = true;
        }
    }
    for (const ProcStat &p : all)
        if (members.count(p.pid) && !p.ended()) {
            if (p.pid == starter)
                tree.insert(tree.begin(), p.pid);
            else
                tree.push_back(p.pid);
        }
    return tree;
}

unsigned long long StarterEnd::nowTicks() {
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    // Rounded up: a process started before now never counts as later.
    return (unsigned long long)ts.tv_sec * (unsigned long long)hz +
           (unsigned long long)ts.tv_nsec / (1000000000ULL / (unsigned long long)hz) + 1;
}

bool StarterEnd::pidTaken(pid_t pid, unsigned long long startTicks) {
    ProcStat p;
    if (pid <= 1 || !read_stat(pid, p)) return false;
    return startTicks == 0 || p.starttime != startTicks;
}

int StarterEnd::endTree(pid_t starter, unsigned long long startTicks) {
    // A starter that has ended lets its pid go only once nothing of its
    // session or groups is left; a process that has the pid now with
    // another start time is another's, and so is its tree.
    if (startTicks != 0 && pidTaken(starter, startTicks)) return 0;
    std::set<pid_t> leaders, killed;
    for (int round = 0; round < 10; round++) {
        std::vector<pid_t> tree = treeOf(starter, leaders);
        bool fresh = false;
        for (pid_t p : tree) {
            if (kill(p, SIGKILL) == 0 && killed.insert(p).second) fresh = true;
        }
        if (!fresh) break;
    }
    return int(killed.size());
}

int StarterEnd::endLeftovers(pid_t endedStarter, unsigned long long startTicks,
                             unsigned long long endedTicks) {
    if (endedStarter <= 1) return 0;
    // The pid of a reaped starter can be given to a new process once its
    // session and groups are empty: a process that has it now (other than
    // the starter itself, still a zombie somewhere) leads a session or
    // group of its own, and nothing in them is the step's.
    if (pidTaken(endedStarter, startTicks)) return 0;
    const pid_t self = getpid();
    std::set<pid_t> killed;
    for (int round = 0; round < 10; round++) {
        bool fresh = false;
        for (const ProcStat &p : all_processes()) {
            if (p.ended() || p.pid == self || p.pid <= 1 || p.pid == endedStarter) continue;
            if (p.session != endedStarter && p.pgrp != endedStarter) continue;
            // Started after the starter was seen to end: not the step's.
            if (endedTicks != 0 && p.starttime > endedTicks) continue;
            if (kill(p.pid, SIGKILL) == 0 && killed.insert(p.pid).second) fresh = true;
        }
        if (!fresh) break;
    }
    return int(killed.size());
}
