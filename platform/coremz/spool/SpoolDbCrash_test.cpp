// The job queue's store killed at every one of its writes in turn: a child
// process makes a fixed run of changes through SpoolDb (new records, so that
// the data file's buckets split, replaced and removed ones, syncs between
// them, the journal written into the pair several times), and is stopped as
// it is about to make its N-th write to the files (write, truncate, rename,
// unlink...), for every N of the run; the files as they are there are what
// a kill at that point leaves, and at every tenth point a child is killed
// for real. After each point the queue is opened for writing, as the
// schedd's next start does, and must hold exactly the records of some point
// of the run not before the last change the child saw synced: nothing
// acknowledged lost, no record half written, nothing brought back; and it
// must take more changes and read them back after another open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/spool/SpoolDb.h"

namespace {

typedef std::map<std::string, std::string> State;

// One change of the run; sync: the child syncs after it and reports it.
struct Change {
    std::string key;
    bool remove;
    std::string value;
    bool sync;
};

std::string value_for(int seed, size_t size) {
    std::string v(size, ' ');
    for (size_t i = 0; i < size; i++) v[i] = char('a' + (seed * 7 + int(i)) % 26);
    // Each value names its seed at both ends: a record cut or mixed with
    // another does not read as a whole one.
    std::string tag = "<" + std::to_string(seed) + ">";
    return tag + v + tag;
}

const int kOld = 150;
const int kChanges = 100;

// The queue before the run: kOld records, synced, closed cleanly.
State initial_state() {
    State s;
    for (int i = 0; i < kOld; i++)
        s["old." + std::to_string(i)] = value_for(i, 20 + size_t(i * 37 % 200));
    return s;
}

// New records enough for the data file's buckets to split during the run, replacements of other
// sizes (the free space of the file is taken and given back), removals; a sync after every change
// at first, then after every third (several changes synced at once, as in a batch).
std::vector<Change> the_run() {
    std::vector<Change> run;
    for (int i = 0; i < kChanges; i++) {
        Change c;
        c.remove = false;
        if (i % 7 == 3) {
            c.key = "old." + std::to_string(i * 11 % kOld);
            c.remove = true;
        } else if (i % 5 == 1) {
            c.key = "old." + std::to_string(i * 13 % kOld);
            c.value = value_for(1000 + i, 5 + size_t(i * 53 % 500));
        } else {
            c.key = "new." + std::to_string(i);
            c.value = value_for(2000 + i, 10 + size_t(i * 29 % 300));
        }
        c.sync = i < 20 || i % 3 == 2 || i == kChanges - 1;
        run.push_back(c);
    }
    return run;
}

SpoolDb::Bytes bytes(const std::string &s) { return SpoolDb::Bytes(s.begin(), s.end()); }

// The child: the run, each synced change reported by its index on fd.
// Exits 0 when all of it worked.
[[noreturn]] void run_child(const std::string &base, const std::vector<Change> &run, int fd) {
    SpoolDb db;
    if (db.open(base.c_str(), O_RDWR, 0600) != 0) _exit(3);
    // The journal written into the pair several times during the run.
    db.setCheckpointBytes(6000);
    for (size_t i = 0; i < run.size(); i++) {
        const Change &c = run[i];
        int rc = c.remove ? db.remove(c.key.c_str()) : db.store(c.key.c_str(), bytes(c.value));
        if (rc != 0 && !(c.remove && rc == ENOENT)) _exit(4);
        if (c.sync) {
            if (db.sync() != 0) _exit(6);
            int done = int(i);
            if (::write(fd, &done, sizeof done) != sizeof done) _exit(7);
        }
    }
    db.close();
    _exit(0);
}

#if defined(__x86_64__)
const uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
const uint32_t kArch = 0;
#endif

// The calls that change a file or a name; the tracer stops the child at each.
const std::vector<int> &changing_calls() {
    static const std::vector<int> calls = {
        SYS_write,     SYS_pwrite64, SYS_writev, SYS_pwritev,   SYS_ftruncate,       SYS_truncate,
        SYS_renameat2, SYS_unlinkat, SYS_linkat, SYS_fallocate, SYS_copy_file_range,
#ifdef SYS_rename
        SYS_rename,    SYS_renameat, SYS_unlink, SYS_link,      SYS_sendfile,
#endif
#ifdef SYS_pwritev2
        SYS_pwritev2,
#endif
    };
    return calls;
}

void install_filter() {
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (int nr : changing_calls()) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(8);
}

struct Outcome {
    bool killed = false;
    int exit_status = -1;
    int writes = 0;        // changing calls made
    int last_synced = -1;  // index of the last change reported synced
    std::string failure;   // the tracer's own trouble
};

// Runs the child on base and kills it as it enters its kill_at-th changing
// call on a descriptor other than the report pipe and the standard ones (0:
// never). at_write, when given, is called at each such call before it is
// made, with the child stopped there: its number, and the last change the
// child had reported synced by then.
Outcome traced_run(const std::string &base, const std::vector<Change> &run, int kill_at,
                   const std::function<void(int, int)> &at_write = nullptr) {
    Outcome out;
    int p[2];
    if (pipe(p) != 0) {
        out.failure = "pipe";
        return out;
    }
    pid_t pid = fork();
    if (pid == 0) {
        ::close(p[0]);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(9);
        raise(SIGSTOP);
        install_filter();
        run_child(base, run, p[1]);
    }
    ::close(p[1]);
    // The reports are read as they come when at_write needs them: a
    // report's write has ended before the child makes its next call.
    if (at_write) ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    auto read_reports = [&] {
        int done;
        while (::read(p[0], &done, sizeof done) == sizeof done) out.last_synced = done;
    };
    int status = 0;
    bool first = true;
    while (waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        int sig = 0;
        if (first) {
            first = false;
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
            __ptrace_syscall_info info;
            std::memset(&info, 0, sizeof info);
            long n = ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
            long long fd = n > 0 ? (long long)info.seccomp.args[0] : -1;
            bool counted =
                !(fd == p[1] || (fd >= 0 && fd <= 2 &&
                                 (info.seccomp.nr == SYS_write || info.seccomp.nr == SYS_writev)));
            if (counted && ++out.writes == kill_at) {
                kill(pid, SIGKILL);
                out.killed = true;
            } else if (counted && at_write) {
                read_reports();
                at_write(out.writes, out.last_synced);
            }
        } else if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP) {
            sig = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(long(sig)));
    }
    if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
    read_reports();
    ::close(p[0]);
    return out;
}

// Removes a directory and what it holds (no shell: the test forks no
// process but its children).
bool remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

// Copies every file of one directory into a new one.
bool copy_dir(const std::string &from, const std::string &to) {
    if (::mkdir(to.c_str(), 0700) != 0) return false;
    DIR *d = ::opendir(from.c_str());
    if (d == nullptr) return false;
    bool ok = true;
    while (struct dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        int in = ::open((from + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
        int out =
            ::open((to + "/" + e->d_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        char buf[65536];
        ssize_t n = 0;
        while (in >= 0 && out >= 0 && (n = ::read(in, buf, sizeof buf)) > 0)
            if (::write(out, buf, size_t(n)) != n) n = -1;
        ok = ok && in >= 0 && out >= 0 && n == 0;
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
    }
    ::closedir(d);
    return ok;
}

// Everything the queue holds, or a description of what does not read.
bool read_state(SpoolDb &db, State &out, std::string &why) {
    std::vector<string> keys;
    if (int rc = db.keys(keys)) {
        why = "keys: errno " + std::to_string(rc);
        return false;
    }
    out.clear();
    for (const string &k : keys) {
        SpoolDb::Bytes v;
        if (int rc = db.fetch(k, v)) {
            why = std::string("fetch ") + k.data() + ": errno " + std::to_string(rc);
            return false;
        }
        out[std::string(k.data())] = std::string(v.begin(), v.end());
    }
    return true;
}

std::string difference(const State &want, const State &got) {
    std::ostringstream o;
    int shown = 0;
    for (auto &w : want) {
        auto g = got.find(w.first);
        if (g == got.end())
            o << " lost " << w.first;
        else if (g->second != w.second)
            o << " changed " << w.first;
        else
            continue;
        if (++shown == 8) return o.str() + " ...";
    }
    for (auto &g : got)
        if (!want.count(g.first)) {
            o << " extra " << g.first;
            if (++shown == 8) break;
        }
    return o.str();
}

class SpoolDbCrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (kArch == 0) GTEST_SKIP() << "no system call filter for this architecture";
        // A memory file system when there is one: the kills end the
        // process, not the machine, so the syncs need not reach a disk.
        std::string root = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = root + "/spooldb_crash.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(nullptr, mkdtemp(buf.data()));
        dir = buf.data();
        ASSERT_EQ(0, ::mkdir((dir + "/template").c_str(), 0700));
        SpoolDb db;
        ASSERT_EQ(0, db.open((dir + "/template/job_queue").c_str(), O_RDWR | O_CREAT, 0600));
        for (auto &r : initial_state()) ASSERT_EQ(0, db.store(r.first.c_str(), bytes(r.second)));
        ASSERT_EQ(0, db.sync());
        db.close();
    }
    void TearDown() override {
        if (!dir.empty()) {
            EXPECT_TRUE(remove_tree(dir)) << dir;
        }
    }
    // A fresh copy of the queue before the run.
    std::string fresh(int n) {
        std::string d = dir + "/run" + std::to_string(n);
        EXPECT_TRUE(copy_dir(dir + "/template", d)) << d;
        return d + "/job_queue";
    }
    std::string dir;
};

// What is wrong with the queue at base, left by a child that had reported
// the change last_synced synced ("" when nothing): it must open and hold
// some point of the run at or after that change, and take more changes and
// read them back after another open.
std::string check_left(const std::string &base, const std::vector<State> &states, int last_synced) {
    std::string problem;
    SpoolDb db;
    State got;
    int rc = db.open(base.c_str(), O_RDWR, 0600);
    if (rc != 0) return "the open fails, errno " + std::to_string(rc);
    if (!read_state(db, got, problem)) return problem;
    // Some point of the run at or after the last synced change.
    size_t m = size_t(last_synced + 1);
    while (m < states.size() && states[m] != got) m++;
    if (m == states.size())
        return "matches no point of the run after change " + std::to_string(last_synced) + ":" +
               difference(states[size_t(last_synced + 1)], got);
    // More changes, then another open: nothing of the file that the open
    // left in use is given out again.
    for (int i = 0; i < 20; i++) {
        std::string k = "after." + std::to_string(i);
        got[k] = value_for(5000 + i, size_t(30 + i * 17 % 400));
        if (db.store(k.c_str(), bytes(got[k])) != 0) problem = "a store fails";
    }
    if (db.sync() != 0) problem = "a sync fails";
    db.close();
    State again;
    if (problem.empty() && (rc = db.open(base.c_str(), O_RDWR, 0600)) != 0)
        problem = "the second open fails, errno " + std::to_string(rc);
    else if (problem.empty() && read_state(db, again, problem) && again != got)
        problem = "after more changes:" + difference(got, again);
    return problem;
}

// Every point is checked on the files as they are with the child stopped
// at the write, not yet made: what a kill there leaves, since the files
// live in a memory file system and the child writes no buffer of its own
// past a kill. One run gives them all; a child killed for real, at every
// tenth point, checks that a kill leaves the same kind of queue.
TEST_F(SpoolDbCrashTest, AKillAtAnyWriteLosesNoSyncedChangeAndLeavesNoRecordDamaged) {
    const std::vector<Change> run = the_run();
    // The queue after each prefix of the run: states[m] after m changes.
    std::vector<State> states{initial_state()};
    for (const Change &c : run) {
        State s = states.back();
        if (c.remove)
            s.erase(c.key);
        else
            s[c.key] = c.value;
        states.push_back(s);
    }

    int bad = 0;
    std::ostringstream report;
    const std::string whole_base = fresh(0);
    const std::string whole_dir = whole_base.substr(0, whole_base.rfind('/'));
    std::string copy_failure;
    int highest_seen = -1;  // the last synced change known at a stop
    Outcome whole = traced_run(whole_base, run, 0, [&](int n, int last_synced) {
        highest_seen = std::max(highest_seen, last_synced);
        const std::string at = dir + "/at" + std::to_string(n);
        if (!copy_dir(whole_dir, at)) {
            copy_failure = "the files cannot be copied at write " + std::to_string(n);
        } else if (bad < 5) {
            std::string problem = check_left(at + "/job_queue", states, last_synced);
            if (!problem.empty()) {
                bad++;
                report << "\n  stopped at write " << n << " (last synced change " << last_synced
                       << "): " << problem;
            }
        }
        remove_tree(at);
    });
    ASSERT_EQ("", whole.failure);
    ASSERT_EQ("", copy_failure);
    ASSERT_EQ(0, whole.exit_status) << "the run does not work without a kill";
    ASSERT_EQ(int(run.size()) - 1, whole.last_synced);
    ASSERT_GT(whole.writes, 100);
    // The reports were read as they came, not only once the child ended.
    EXPECT_GE(highest_seen, int(run.size()) / 2);
    std::cout << "crash points: " << whole.writes << "\n";

    for (int n = 1; n <= whole.writes && bad < 5; n += 10) {
        std::string base = fresh(n);
        Outcome o = traced_run(base, run, n);
        ASSERT_EQ("", o.failure);
        // A run can make a write or two fewer than the first one (gdbm's
        // writes of its free lists vary); it ended before this point.
        if (!o.killed && o.exit_status == 0) break;
        ASSERT_TRUE(o.killed) << "write " << n << ": exit " << o.exit_status;
        std::string problem = check_left(base, states, o.last_synced);
        if (!problem.empty()) {
            bad++;
            report << "\n  killed at write " << n << " of " << whole.writes
                   << " (last synced change " << o.last_synced << "): " << problem;
        }
        remove_tree(base.substr(0, base.rfind('/')));
    }
    EXPECT_EQ(0, bad) << report.str();
}

}  // namespace
