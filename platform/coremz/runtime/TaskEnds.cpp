/*
 * Links a reaped pid to its step through files in the execute directory, which is the only state
 * the calls share. stepOfTask scans the task notes and accepts a match only if stepKnown confirms
 * it; keep then records the end under that step's name.
 */
#include "coremz/runtime/TaskEnds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool ends_with(const std::string &s, const char *suffix) {
    // The suffix alone does not match, so a file named just ".task" never yields an empty step
    // name.
    size_t n = strlen(suffix);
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

}  // namespace

bool TaskEnds::stepKnown(const std::string &execute, const std::string &step) {
    if (execute.empty() || step.empty()) return false;
    struct stat st;
    // lstat does not follow a link, so a symbolic link does not count as a record.
    return lstat((execute + "/" + step + ".startd").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string TaskEnds::stepOfTask(const std::string &execute, int pid) {
    if (pid <= 1 || execute.empty()) return std::string();
    std::vector<std::string> notes;
    if (DIR *d = opendir(execute.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n[0] != '.' && ends_with(n, ".task")) notes.push_back(n);
        }
        closedir(d);
    }
    for (const std::string &n : notes) {
        std::string id = n.substr(0, n.size() - strlen(".task"));
        if (noted_pid(execute + "/" + n) == pid && stepKnown(execute, id)) return id;
    }
    return std::string();
}

bool TaskEnds::keep(const std::string &execute, const std::string &step, int pid, int waitStatus) {
    if (execute.empty() || step.empty()) {
        errno = EINVAL;
        return false;
    }
    std::string path = execute + "/" + step + ".exit";
    // The raw wait status is written: pid 4242 exiting with code 3 gives "4242 768".
    std::string line = std::to_string(pid) + " " + std::to_string(waitStatus) + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
    // Saved because close may overwrite errno.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok;
}
