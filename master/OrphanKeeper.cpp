/*
 * Records how a step's main task ended when the master, as subreaper, is the one to collect it.
 * install() hooks told() into ProcessMgr, so the end of an unowned process reaches ended(), which
 * searches the .task notes of the execute directory and appends the pid and wait status to the
 * step's .exit file. The directory comes from setExecute() and is shared under _m; while it is
 * empty, ended() only logs.
 */
#include "master/OrphanKeeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/debug.h"

std::mutex OrphanKeeper::_m;
std::string OrphanKeeper::_execute;

namespace {

void told(int pid, int waitStatus) { OrphanKeeper::ended(pid, waitStatus); }

bool ends_with(const std::string &s, const char *suffix) {
    size_t n = strlen(suffix);
    // The name must be longer than the suffix, so the step id cut from it is never empty; ended()
    // uses an empty id to mean no match.
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// The pid a main-task note names first (0 when it names none).
int noted_pid(const std::string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return 0;
    int pid = 0;
    if (fscanf(f, "%d", &pid) != 1) pid = 0;
    fclose(f);
    return pid > 1 ? pid : 0;
}

// One line, appended in one write: a startd collecting other processes of
// the same step appends its own lines the same way.
bool append_line(const std::string &path, const std::string &line) {
    // O_NOFOLLOW makes the open fail if the path is a symbolic link. A short write or a failed
    // close also counts as not kept.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
    if (close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

bool OrphanKeeper::install() {
    // Set before the master becomes subreaper, so that no orphan can arrive without a receiver.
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
        std::lock_guard<std::mutex> l(_m);
        // Copied so that the directory scan and file writes run without the mutex.
        dir = _execute;
    }
    std::string step;
    if (pid > 1 && !dir.empty()) {
        std::vector<std::string> notes;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n[0] != '.' && ends_with(n, ".task")) notes.push_back(n);
            }
            closedir(d);
        }
        for (const std::string &n : notes) {
            std::string id = n.substr(0, n.size() - strlen(".task"));
            struct stat st;
            // Both must hold: the note names this pid, and a regular .startd file exists for the
            // same id. With pid 4711, a note s7.task beginning with 4711 and a file s7.startd give
            // step s7.
            if (noted_pid(dir + "/" + n) != pid ||
                lstat((dir + "/" + id + ".startd").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            step = id;
            break;
        }
    }
    if (step.empty()) {
        dprintfx(D_FULLDEBUG, "Process %d, handed to the master, ended (wait status %d).\n", pid,
                 waitStatus);
        return step;
    }
    std::string path = dir + "/" + step + ".exit";
    // The raw wait status is written, so a reader can still tell an exit from a signal: exit
    // status 1 is stored as 256, signal 9 as 9.
    if (!append_line(path, std::to_string(pid) + " " + std::to_string(waitStatus) + "\n")) {
        dprintfx(D_ALWAYS, "Step %s: the end of its main task %d cannot be kept in %s: %s\n",
                 step.c_str(), pid, path.c_str(), strerror(errno));
        return std::string();
    }
    dprintfx(D_ALWAYS,
             "Step %s: its main task %d ended after its starter (%s %d); the end is kept for the "
             "step's recovery.\n",
             step.c_str(), pid, WIFEXITED(waitStatus) ? "status" : "signal",
             WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : WTERMSIG(waitStatus));
    return step;
}
