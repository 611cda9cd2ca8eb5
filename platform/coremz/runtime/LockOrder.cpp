#include "coremz/runtime/LockOrder.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The order of LOCKING.md. Groups: 1 the negotiator's trees, 2 the schedd's
// trees, 3 the master's state, 4 a group's class records before the
// not-queued queues, 5 a job before one of its steps and a step before its
// scale-across table (the negotiator step's "_scale_across_lock"), 6 the
// reservation index before the tables of machines and clusters.
const MzLockRank ranks[] = {
    {"process control", 1, 0, 0},
    {"interval timer synch", 2, 0, 0},
    {"Configuration", 3, 0, 0},

    {"serverpath", 4, 1, 1},
    {"Update Queues", 4, 1, 2},
    {"JobStartPreemptCollection", 4, 1, 3},
    {"global_steppath", 4, 1, 4},
    {"jobpath", 4, 1, 6},
    {"classpath", 4, 1, 7},
    // Taken last of the group, and not together.
    {"userpath", 4, 1, 8},
    {"grouppath", 4, 1, 8},
    {"globalScheddTreeLock", 4, 2, 1},
    {"globalScheddReservationTreeLock", 4, 2, 2},
    {"shutting_down_lock", 4, 3, 1},
    {"daemon_list_lock", 4, 3, 2},

    {"cm_machine", 5, 0, 0},
    {"Job", 5, 5, 1},
    {"JobLock", 5, 0, 0},
    {"Step", 5, 5, 2},
    {"_scale_across_lock", 5, 5, 3},

    // Indexes looked up or walked under a record's lock: no record lock is
    // taken under them, only the machine table, reference counts and
    // leaves.
    {"global_reservation_path", 6, 6, 1},
    {"global_reservation_path.lock", 6, 6, 1},
    {"MachineSync", 6, 6, 2},
    {"ClusterSync", 6, 6, 2},
    {"PeerScheddVersions", 6, 6, 2},
    {"ClassSync", 6, 6, 2},

    {"interval timer", 7, 0, 0},
    {"scale-across cycle lock", 7, 0, 0},
    {"JobQueue", 7, 0, 0},
    {"new_jobs_list", 7, 0, 0},
    {"pending_status_update_lock", 7, 0, 0},
    {"job key lock", 7, 0, 0},
    {"queue_dirty_flags", 7, 0, 0},
    {"Update MachineNumber", 7, 0, 0},
    {"globalMachineGroup_lock", 7, 0, 0},
    {"reconfig_lock", 7, 0, 0},
    {"waiting_queue", 7, 0, 0},
    {"class_records", 7, 4, 1},
    {"not_queued_queue", 7, 4, 2},
    {"count_lock", 7, 0, 0},
    {"spoolErrorLock", 7, 0, 0},
    {"send-ResetCM lock", 7, 0, 0},
    {"switchTableLock", 7, 0, 0},
    {"executable lock", 7, 0, 0},
    {"protocol lock", 7, 0, 0},
};

struct Held {
    const void *lock;
    const MzLockRank *rank;
    const char *caller;
    bool yields_control;
};

thread_local std::vector<Held> held;

#ifdef MIROZ_LOCK_ORDER_CHECK
constexpr MzLockOrderMode built_mode = MzLockOrderMode::ABORT;
#else
constexpr MzLockOrderMode built_mode = MzLockOrderMode::OFF;
#endif

MzLockOrderMode initial_mode() {
    const char *env = getenv("MIROZ_LOCK_ORDER");
    if (env == nullptr || *env == '\0') return built_mode;
    if (strcmp(env, "off") == 0 || strcmp(env, "0") == 0) return MzLockOrderMode::OFF;
    if (strcmp(env, "report") == 0) return MzLockOrderMode::REPORT;
    return MzLockOrderMode::ABORT;
}

constexpr int record_level = 5;

// Does the calling thread hold the process-wide control?
bool holds_control() {
    for (const Held &h : held)
        if (h.rank == &ranks[0]) return true;
    return false;
}

// May a thread holding h take r (after it)? Two records (job, step,
// machine, ...) may be held together in either order by the thread that
// holds the process-wide control: no other thread can then hold two of them,
// so no two threads wait for each other's record. A pair that a group
// orders (the schedd's job before its step) keeps that order.
bool in_order(const MzLockRank *h, const MzLockRank *r) {
    if (h->level != r->level) return h->level < r->level;
    if (h->group != 0 && h->group == r->group && h->step != r->step) return h->step < r->step;
    return h->level == record_level && holds_control();
}

const char *text(const char *s) { return s ? s : "(no caller given)"; }

void report(const char *what, const void *lock, const MzLockRank *rank, const char *how,
            const char *caller, const Held &h) {
    char line[2048];
    snprintf(line, sizeof line,
             "LOCK ORDER: %s: taking \"%s\" (level %d) for %s at %s [%p] while holding \"%s\" "
             "(level %d) taken at %s [%p]\n",
             what, rank->name, rank->level, how, text(caller), lock, h.rank->name, h.rank->level,
             text(h.caller), h.lock);
    const bool aborting = MzLockOrder::mode() == MzLockOrderMode::ABORT;
    // Daemons' standard error may go nowhere: a file gathers the reports of
    // every process of a run. A report that lets the process go on goes to
    // that file alone when there is one, so that the output a test reads
    // stays the program's own; the line that ends the process always goes
    // to standard error too.
    bool logged = false;
    const char *log = getenv("MIROZ_LOCK_ORDER_LOG");
    if (log != nullptr && *log != '\0') {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t n = write(fd, line, strlen(line));
            logged = n == static_cast<ssize_t>(strlen(line));
            // Where the lock was taken: the callers seldom name themselves,
            // and the file is read after the run, when the process is gone.
            void *frames[32];
            int depth = backtrace(frames, 32);
            if (depth > 2) backtrace_symbols_fd(frames + 2, depth - 2, fd);
            close(fd);
        }
    }
    if (aborting || !logged) {
        fputs(line, stderr);
        fflush(stderr);
    }
    if (aborting) abort();
}

}  // namespace

std::atomic<int> MzLockOrder::_mode{-1};
std::atomic<long> MzLockOrder::_held_entries{0};

const MzLockRank *MzLockOrder::rank_of(const char *name) {
    if (name == nullptr) return nullptr;
    // Records made by the thousand name their locks alike (every machine
    // record read from a machine query names its protocol lock, the last
    // of the list): the name found last on this thread is compared first.
    thread_local const MzLockRank *last = nullptr;
    if (last != nullptr && strcmp(last->name, name) == 0) return last;
    for (const MzLockRank &r : ranks)
        if (strcmp(r.name, name) == 0) return last = &r;
    return nullptr;
}

const MzLockRank *MzLockOrder::process_control() { return &ranks[0]; }

MzLockOrderMode MzLockOrder::mode() {
    int m = _mode.load(std::memory_order_relaxed);
    if (m < 0) {
        m = static_cast<int>(initial_mode());
        int expected = -1;
        if (!_mode.compare_exchange_strong(expected, m)) m = expected;
    }
    return static_cast<MzLockOrderMode>(m);
}

void MzLockOrder::set_mode(MzLockOrderMode m) {
    _mode.store(static_cast<int>(m));
    if (m == MzLockOrderMode::OFF && !held.empty()) {
        _held_entries.fetch_sub(static_cast<long>(held.size()));
        held.clear();
    }
}

void MzLockOrder::check(const void *lock, const MzLockRank *rank, const char *how,
                        const char *caller) {
    if (rank == nullptr || mode() == MzLockOrderMode::OFF) return;
    for (const Held &h : held) {
        if (h.lock == lock) {
            report("taken again", lock, rank, how, caller, h);
            return;
        }
        // The control taken back under a lock that yields it: whoever has
        // the control and wants that lock gives the control up meanwhile.
        if (rank == &ranks[0] && h.yields_control) continue;
        if (!in_order(h.rank, rank)) {
            report("out of order", lock, rank, how, caller, h);
            return;
        }
    }
}

void MzLockOrder::acquired(const void *lock, const MzLockRank *rank, const char *caller,
                           bool yields_control) {
    if (rank == nullptr || mode() == MzLockOrderMode::OFF) return;
    held.push_back(Held{lock, rank, caller, yields_control});
    _held_entries.fetch_add(1);
}

void MzLockOrder::released(const void *lock) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->lock == lock) {
            held.erase(std::next(it).base());
            _held_entries.fetch_sub(1);
            return;
        }
    }
}

void MzLockOrder::check_promote(const void *lock, const MzLockRank *rank, const char *caller) {
    if (rank == nullptr || mode() == MzLockOrderMode::OFF) return;
    for (const Held &h : held)
        if (h.lock != lock && !in_order(h.rank, rank)) {
            report("out of order", lock, rank, "promotion to write", caller, h);
            return;
        }
}

int MzLockOrder::held_count() { return static_cast<int>(held.size()); }
