/*
 * Keeps a list of checkpoint base names in the spool, one per line, and runs the configured
 * cleanup program over it. Recording appends a name. A cleanup renames the list to a snapshot,
 * passes that to the program and afterwards appends what the snapshot then holds to the list
 * again, while names recorded in between go to a new list. Appending, renaming and copying back
 * take the same lock, which is not held while the program runs. File work is done as the daemons'
 * user where the switch succeeds, and an interval below 1 turns off both recording and cleanup.
 */
#include "schedd/history/ScheddCkptList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/ArgList.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MirozProcess.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/history/ScheddTracker.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

const char *const LIST_LOCK = "ckpt_cleanup_lock";
// O_CREAT is needed because a cleanup renames the list away, and the next writer has to start a
// new one. O_APPEND keeps names already there when a snapshot is copied back.
const int LIST_FLAGS = O_WRONLY | O_CREAT | O_APPEND;

// Collapses repeated slashes and "." components, so that prefixes compare.
std::string normal_path(const std::string &p) {
    // Works on the text alone: "/a//b/./c/" becomes "/a/b/c", while ".." components stay and links
    // are not resolved.
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    std::string out = (!p.empty() && p[0] == '/') ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out += "/";
        out += parts[k];
    }
    return out;
}

bool is_under(const std::string &path, const std::string &dir) {
    // An unset directory and the root never match, as the root would contain every absolute path.
    // The test is repeated after normalizing, which catches forms such as "//". The path itself
    // must already be normalized by the caller.
    if (dir.empty() || dir == "/") return false;
    std::string d = normal_path(dir);
    if (d.empty() || d == "/") return false;
    // The character after the prefix has to be a slash, so "/var/spool2/x" does not count as lying
    // under "/var/spool".
    return path == d ||
           (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/');
}

std::string dir_of(const std::string &file) {
    // "/var/h/history" gives "/var/h". A name without a slash or directly under the root gives an
    // empty string, which is_under() takes as no directory.
    size_t slash = file.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : file.substr(0, slash);
}

int interval_setting() {
    // Without a configuration or a setting the result is 0, which callers treat as switched off.
    MzConfig *c = MzNetProcess::theConfig;
    return c ? c->param_int("CKPT_CLEANUP_INTERVAL", 0, INT_MIN, INT_MAX) : 0;
}

// The effective user switched to the daemons' user for the scope (when the
// name resolves and the switch works).
class DaemonEuid {
  public:
    // Remembers whether the switch took place, so that release() undoes only a switch made here.
    // With a negative uid or a failed switch the scope runs on as the current user.
    explicit DaemonEuid(int uid) : _on(uid >= 0 && NetProcess::setEuid(uid) == 0) {}
    ~DaemonEuid() { release(); }
    void release() {
        // The flag is cleared below, so an early release() followed by the destructor restores the
        // user only once.
        if (_on) NetProcess::unsetEuid();
        _on = false;
    }

  private:
    bool _on;
};

int daemon_uid(const string &user) {
    // Starts at -1, so a name for which no id is filled in makes DaemonEuid skip the switch.
    int uid = -1, gid = -1;
    mz_getUserID(user.data(), uid, gid);
    return uid;
}

}  // namespace

string ScheddCkptList::daemonUserName() {
    MzConfig *c = MzNetProcess::theConfig;
    string user = c ? c->param_string("MIROZ_USER") : string();
    if (user.empty()) user = _process.getProcessUidName();
    return user;
}

string ScheddCkptList::ckptListPath() {
    MzConfig *c = MzNetProcess::theConfig;
    string spool = c ? c->param_string("SPOOL") : string();
    return spool + "/ckpt_file_list";
}

bool ScheddCkptList::ckptBaseNameAllowed(const string &name, string &why) {
    std::string n(name.data());
    if (n.empty()) {
        why = "it is empty";
        return false;
    }
    // The list holds one name per line, so a line break inside a name would turn it into two
    // entries.
    if (n.find('\n') != std::string::npos || n.find('\r') != std::string::npos) {
        why = "it holds a line break";
        return false;
    }
    std::string norm = normal_path(n);
    // The added slashes let one search find ".." at the start, in the middle or at the end: "a/.."
    // is searched as "/a/../". A name such as "a..b" passes.
    std::string probe = "/" + norm + "/";
    if (probe.find("/../") != std::string::npos) {
        why = "it has a \"..\" component";
        return false;
    }
    MzConfig *c = MzNetProcess::theConfig;
    if (c) {
        std::string spool = c->param_string("SPOOL").data();
        std::string logdir = c->param_string("LOGDIR").data();
        // The two history settings name files, so their directories are compared. The spool and
        // log settings are directories already.
        std::string history = dir_of(c->param_string("HISTORY").data());
        std::string resHistory = dir_of(c->param_string("RESERVATION_HISTORY").data());
        for (const std::string &dir : {spool, logdir, history, resHistory}) {
            if (is_under(norm, dir)) {
                why = string("it lies under ") + dir.c_str();
                return false;
            }
        }
    }
    return true;
}

void ScheddCkptList::recordCkptFileName(Step *step) {
    static const char *sig = "void QdDaemon::recordCkptFileName(Step*)";
    if (step == nullptr || step->stepVars().checkpoint == StepVars::CHECKPOINT_NO) return;
    // With such an interval ckptCleanup() returns early too, so a recorded name would never be
    // processed and the list would only grow.
    if (interval_setting() < 1) return;
    const StepVars &v = step->stepVars();
    // An absolute file name stands alone. Otherwise the directory goes in front: "/ckpt" and
    // "run1" give "/ckpt/run1".
    string base = (v.ckpt_file.length() > 0 && v.ckpt_file.data()[0] == '/')
                      ? v.ckpt_file.str()
                      : v.ckpt_dir + "/" + v.ckpt_file;
    string id = step->id();
    string why;
    if (!ckptBaseNameAllowed(base, why)) {
        dprintfx(D_ALWAYS, "%s: checkpoint basename of step %s not recorded: %s.\n", sig, id.data(),
                 why.data());
        return;
    }
    string list = ckptListPath();
    DaemonEuid euid(daemon_uid(daemonUserName()));
    // The lock is taken before the file is opened. Otherwise a cleanup could rename the list in
    // between, and the name would end up in the snapshot while the program works on it.
    SemaphoreHolder list_lock(_lock, SemaphoreHolder::WRITE, LIST_LOCK, sig);
    FileDesc *fd = FileDesc::open(list.data(), LIST_FLAGS, 0644);
    if (fd == nullptr) {
        // Saved at once, since the logging call may change errno before its arguments are printed.
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", id.data(),
                 list.data(), LIST_FLAGS, e, strerror(e));
    } else {
        // Name and newline go out in one write, and a short write is reported as a failure.
        string line = base + "\n";
        if (fd->write(line.data(), size_t(line.length())) == ssize_t(line.length())) {
            dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", id.data(),
                     base.data(), list.data());
        } else {
            int e = errno;
            dprintfx(D_ALWAYS,
                     "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n",
                     id.data(), base.data(), list.data(), e, strerror(e));
        }
        delete fd;
    }
    list_lock.release();
}

int ScheddCkptList::copyCkptList(const string &list, const string &snapshot) {
    static const char *sig = "int QdDaemon::copyCkptList(const String&, const String&)";
    int rc = 0;
    // Held for the whole copy, so no newly recorded name can land in the middle of the copied
    // lines.
    SemaphoreHolder list_lock(_lock, SemaphoreHolder::WRITE, LIST_LOCK, sig);
    FileDesc *in = FileDesc::open(snapshot.data(), O_RDONLY);
    if (in == nullptr) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 snapshot.data(), 0, e, strerror(e));
        rc = -1;
    }
    // Opened only when the snapshot could be read, so a failed open of the snapshot does not
    // create an empty list.
    FileDesc *out = in ? FileDesc::open(list.data(), LIST_FLAGS, 0644) : nullptr;
    if (in && out == nullptr) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 list.data(), LIST_FLAGS, e, strerror(e));
        rc = -1;
    }
    if (in && out) {
        // A block of 256 bytes may end in the middle of a name. The next block continues it,
        // because no other writer gets in before the lock is released.
        char buf[256];
        for (;;) {
            ssize_t n = in->read(buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) {
                int e = errno;
                dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n",
                         snapshot.data(), e, strerror(e));
                rc = -1;
                break;
            }
            if (out->write(buf, size_t(n)) != n) {
                int e = errno;
                dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.data(), e,
                         strerror(e));
                rc = -1;
                break;
            }
        }
    }
    delete out;
    delete in;
    list_lock.release();
    return rc;
}

void ScheddCkptList::ckptCleanup() {
    static const char *sig = "virtual void CkptCleanupTimer::IntervalAction()";
    MzConfig *c = MzNetProcess::theConfig;
    string program = c ? c->param_string("CKPT_CLEANUP_PROGRAM") : string();
    if (program.empty()) return;
    int interval = interval_setting();
    if (interval < 1) return;
    ScheddTracker::ensureProcessManager();
    string user = daemonUserName();
    MirozProcess proc(user.data());
    if (!proc.resolved()) {
        dprintfx(D_ALWAYS,
                 "CkptFileCleanup: the daemons' user %s has no user id; the checkpoint cleanup "
                 "program is not run.\n",
                 user.data());
        return;
    }
    string list = ckptListPath();
    // The snapshot lies next to the list, because rename() works only within one file system.
    std::string tmpl = std::string(list.data()) + "_XXXXXX";
    // mkstemp() writes the final name over the X characters, so it needs a writable buffer ending
    // in a null byte.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    DaemonEuid euid(proc.uid());
    int tfd = mkstemp(name.data());
    if (tfd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: cannot create a snapshot %s, errno = %d [%s].\n",
                 name.data(), e, strerror(e));
        return;
    }
    ::close(tfd);
    string snapshot(name.data());

    // The lock covers only the rename. From then on the snapshot belongs to this cleanup, and
    // recording goes on in a new list while the program runs.
    SemaphoreHolder list_lock(_lock, SemaphoreHolder::WRITE, LIST_LOCK, sig);
    // Replaces the empty file made by mkstemp(), which served to reserve a unique name.
    int renamed = rename(list.data(), snapshot.data());
    int rename_errno = errno;
    list_lock.release();
    // Also reached when nothing has been recorded since the list was last renamed away: there is
    // no list then, and only the empty snapshot has to be removed.
    if (renamed != 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n",
                 list.data(), snapshot.data(), rename_errno, strerror(rename_errno));
        unlink(snapshot.data());
        return;
    }

    ArgList args;
    string intervalText(interval);
    // The program gets its own path as the first argument, then the snapshot and the interval as
    // text.
    if (args.add(program.data(), program.length()) != 0 ||
        args.add(snapshot.data(), snapshot.length()) != 0 ||
        args.add(intervalText.data(), intervalText.length()) != 0) {
        dprintfx(D_ALWAYS,
                 "CkptFileCleanup: Error preparing arguments for checkpoint cleanup program\n");
        // The program has not run, so the names go back to the list before the snapshot is
        // removed. The failed start below does the same.
        copyCkptList(list, snapshot);
        unlink(snapshot.data());
        return;
    }
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    int rc = proc.open(nullptr, fds, program.data(), args.argv(), Process::MERGE_OUTPUT);
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                 program.data(), -rc, strerror(-rc));
        // A child that could not exec is still reported: proc must not go
        // before its report has.
        while (proc.wait_for_exit(200) == 0) Process::handle(SIGCHLD);
        copyCkptList(list, snapshot);
        unlink(snapshot.data());
        return;
    }
    // The switched user was needed for the snapshot and the start. It is given up here, so the
    // wait for the program's output does not run under it.
    euid.release();
    dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.data());
    ScheddTracker::copyChildOutput(proc, fds, D_CKPT, "Output from checkpoint cleanup program:");
    int status = proc.wait_status();
    // Takes the wait status apart: 0x0300 gives signal 0 and return code 3, while 0x8b gives
    // signal 11 with a core dump.
    dprintfx(D_CKPT,
             "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = "
             "%d, retcode = %d\n",
             program.data(), status & 0x7f, (status & 0x80) ? 1 : 0, (status >> 8) & 0xff);
    // The first switch has ended, so the user is switched again for opening the list and removing
    // the snapshot.
    DaemonEuid again(proc.uid());
    // Done whatever the program's status was, so names left in the snapshot are offered again at
    // the next cleanup.
    copyCkptList(list, snapshot);
    unlink(snapshot.data());
}
