// Test helper: runs a piece of a test (typically a daemon's main) in a forked
// child, so that its signals and its exit cannot end the test runner. The
// child reports through a pipe (note()); the parent waits for texts and for
// the exit with bounded waits, and kills a child that is still running when
// the helper goes.
#ifndef COREMZ_NETPROCESS_TESTUTIL_H
#define COREMZ_NETPROCESS_TESTUTIL_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

class ForkedChild {
  public:
    ForkedChild() = default;
    ~ForkedChild() {
        if (_pid > 0 && !_reaped) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_read_fd >= 0) close(_read_fd);
    }
    ForkedChild(const ForkedChild &) = delete;
    ForkedChild &operator=(const ForkedChild &) = delete;

    // Forks; the child runs body(write end of the pipe) and _exits with its
    // result. False when the fork failed.
    bool start(const std::function<int(int)> &body) {
        int p[2];
        if (pipe(p) != 0) return false;
        _pid = fork();
        if (_pid < 0) return false;
        if (_pid == 0) {
            close(p[0]);
            int rc = body(p[1]);
            _exit(rc);
        }
        close(p[1]);
        _read_fd = p[0];
        fcntl(_read_fd, F_SETFL, O_NONBLOCK);
        return true;
    }

    // Child side: writes text to the pipe.
    static void note(int fd, const std::string &text) {
        std::string line = text + "\n";
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
    }

    // Waits at most timeout_ms until the child's output holds text.
    bool wait_for_text(const std::string &text, int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (_output.find(text) == std::string::npos) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) return false;
            struct pollfd pfd = {_read_fd, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0) continue;
            if (!drain()) return _output.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits at most timeout_ms for the child's end; its wait status goes to
    // *status. False on time-out (the child is then killed).
    bool wait_exit(int timeout_ms, int *status) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            drain();
            pid_t r = waitpid(_pid, status, WNOHANG);
            if (r == _pid) {
                _reaped = true;
                drain();
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) {
                kill(_pid, SIGKILL);
                waitpid(_pid, nullptr, 0);
                _reaped = true;
                return false;
            }
            usleep(5000);
        }
    }

    pid_t pid() const { return _pid; }
    const std::string &output() const { return _output; }

  private:
    // False at the end of the pipe.
    bool drain() {
        char buf[512];
        for (;;) {
            ssize_t n = read(_read_fd, buf, sizeof buf);
            if (n > 0) {
                _output.append(buf, n);
                continue;
            }
            return n < 0;
        }
    }

    pid_t _pid = -1;
    bool _reaped = false;
    int _read_fd = -1;
    std::string _output;
};

#endif
