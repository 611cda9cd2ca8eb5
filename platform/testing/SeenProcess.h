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

#include <sstream>
#include <string>
#include <vector>

namespace mztest {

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
