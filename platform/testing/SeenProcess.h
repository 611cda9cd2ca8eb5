// A process a test has seen, known by its pid and the time it started. On a
// busy machine pids come round again within a minute, so a pid alone soon
// names some other process: a test that asks whether the process it saw
// still runs, or kills it at its end, must make sure it is the same one.
#ifndef TESTING_SEENPROCESS_H
#define TESTING_SEENPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace mztest {

// Whether the process with this pid has ended with all its threads: there
// is none, or it is a zombie whose other threads have ended too. A killed
// process's first thread can be a zombie while the others are still
// ending, and until the last of them has, the process still holds its
// descriptors (a daemon's listening ports among them).
inline bool ended_whole(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) return true;
    std::istringstream in(std::string(buf, size_t(n)));
    std::string line;
    char state = 0;
    long threads = -1;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "State:") == 0) {
            std::istringstream f(line.substr(6));
            f >> state;
        } else if (line.compare(0, 8, "Threads:") == 0) {
            threads = std::strtol(line.c_str() + 8, nullptr, 10);
        }
    }
    return (state == 'Z' || state == 'X') && threads <= 1;
}

class SeenProcess {
  public:
    explicit SeenProcess(pid_t pid = 0) : _pid(pid), _started(pid > 0 ? started_of(pid) : 0) {}

    pid_t pid() const { return _pid; }

    // Whether this very process still runs (a zombie has ended; only its
    // parent has not looked yet).
    bool running() const {
        char state = 0;
        return _started != 0 && read_stat(_pid, state) == _started && state != 'Z' && state != 'X';
    }

    // Sends sig if the process still runs; a pid taken since is left alone.
    void signal(int sig) const {
        if (running()) ::kill(_pid, sig);
    }

    // When pid started (clock ticks after boot), 0 when there is no such
    // process.
    static unsigned long long started_of(pid_t pid) {
        char state = 0;
        return read_stat(pid, state);
    }

  private:
    // The start time and state fields of /proc/<pid>/stat (0 when unreadable).
    static unsigned long long read_stat(pid_t pid, char &state) {
        // Read with plain calls: a process that ends meanwhile fails the read
        // (ESRCH), which a stream would throw.
        std::string path = "/proc/" + std::to_string(pid) + "/stat";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n <= 0) return 0;
        std::string stat(buf, size_t(n));
        size_t end = stat.rfind(')');
        if (end == std::string::npos) return 0;
        std::istringstream fields(stat.substr(end + 1));
        std::string field;
        // After the command come the state (the third field) and, nineteen
        // fields on, the start time (the twenty-second).
        if (!(fields >> field) || field.size() != 1) return 0;
        state = field[0];
        for (int i = 0; i < 18; i++)
            if (!(fields >> field)) return 0;
        unsigned long long started = 0;
        if (!(fields >> started)) return 0;
        return started;
    }

    pid_t _pid;
    unsigned long long _started;
};

// The processes a test ends at its end if they still run.
class StrayProcesses {
  public:
    void push_back(pid_t pid) { _seen.emplace_back(pid); }
    void push_back(const SeenProcess &p) { _seen.push_back(p); }
    void kill_all() const {
        for (const SeenProcess &p : _seen) p.signal(SIGKILL);
    }

  private:
    std::vector<SeenProcess> _seen;
};

}  // namespace mztest

#endif
