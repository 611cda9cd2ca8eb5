// The bodies of testing/RunCommand.h's helpers, compiled once into the test-helper
// library instead of into every test that includes the header.
#include "testing/RunCommand.h"

namespace mztest {

void collect_child(pid_t pid, int fd, const std::string &program, Outcome &r, int limit_ms) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(limit_ms);
    bool open = true, reaped = false;
    int st = 0;
    char buf[4096];
    for (;;) {
        if (!reaped) {
            pid_t w = waitpid(pid, &st, WNOHANG);
            if (w == pid) reaped = true;
            if (w < 0 && errno == ECHILD) {
                // Reaped by someone else: its id may already be another's.
                reaped = true;
                st = -1;
            }
        }
        if (reaped && !open) break;
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count());
        if (left <= 0) break;
        struct pollfd pf = {fd, POLLIN, 0};
        // Woken by output or its end; the child's own end is looked for
        // between (no event tells it here).
        int n = open ? poll(&pf, 1, reaped ? 0 : std::min(left, 50)) : poll(nullptr, 0, 50);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, size_t(k));
            else if (k == 0 || errno != EINTR)
                open = false;
        } else if (reaped) {
            open = false;  // the child is gone and nothing more is there
        }
    }
    close(fd);
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        r.out += "\n[" + program + " did not end within " + std::to_string(limit_ms / 1000) +
                 " s and was killed]\n";
        r.status = -1;
        return;
    }
    r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Outcome run_command(const std::string &program, const std::vector<std::string> &args,
                    const std::string &config) {
    Outcome r;
    // Made before the fork: the child of a process with other threads
    // should not allocate.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string env_config = "MIROZ_CONFIG=" + config;
    char *envp[] = {env_config.data(), const_cast<char *>("MZ_CLUSTER_LIST="), nullptr};
    int p[2];
    // Close-on-exec: a program another thread starts meanwhile must not
    // keep the pipe open (the copies made for the child's output are not).
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        execve(program.c_str(), argv.data(), envp);
        _exit(127);
    }
    close(p[1]);
    collect_child(pid, p[0], program, r);
    return r;
}

}  // namespace mztest
