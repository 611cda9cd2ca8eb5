#include "schedd/history/TrackerProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

TrackerProcess::~TrackerProcess() {}

void TrackerProcess::identity_failure(int err) {
    char line[512];
    snprintf(line, sizeof line, "Error: cannot set user to %s. errno = %d\n", userName().data(),
             err);
    write_stderr(line);
}

void TrackerProcess::exec_failure() {
    int e = errno;
    char text[129];
    snprintf(text, sizeof text, "%s", strerror(e));
    char line[512];
    snprintf(line, sizeof line, "Error: exec of monitor process failed. errno = %d (%s)\n", e,
             text);
    write_stderr(line);
}

StateLogProcess::StateLogProcess(const char *owner, const string &path, const string &line)
    : MirozProcess(owner), _path(path), _line(line) {}

StateLogProcess::~StateLogProcess() {}

int StateLogProcess::run(int timeout_ms) {
    if (_path.empty()) return -1;
    char *argv[] = {const_cast<char *>(_path.data()), nullptr};
    // No descriptors are handed over: the child keeps none of the schedd's
    // open beyond the standard ones (everything else is close-on-exec or
    // closed by the manager's arrangement).
    if (spawnv(nullptr, 0, nullptr, _path.data(), argv) != 0) return -1;
    // The end is looked for here too, not only by the signal thread.
    int waited = 0;
    while (wait_for_exit(100) == 0 && (waited += 100) < timeout_ms) Process::handle(SIGCHLD);
    if (!has_exited()) {
        kill(SIGKILL);
        for (int i = 0; i < 50 && wait_for_exit(100) == 0; i++) Process::handle(SIGCHLD);
        return -1;
    }
    return exit_status();
}

void StateLogProcess::run_as_user() {
    int fd;
    do {
        fd = ::open(_path.data(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) _exit(1);
    const char *p = _line.data();
    size_t left = size_t(_line.length());
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(2);
        p += n;
        left -= size_t(n);
    }
    ::close(fd);
    _exit(0);
}
