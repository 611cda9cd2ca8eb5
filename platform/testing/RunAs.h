// Runs a command-line program as an ordinary account, the way that user
// would (the commands' identity is their process's MUNGE credential), and
// collects what it printed: for the end-to-end tests.
#ifndef TESTING_RUNAS_H
#define TESTING_RUNAS_H

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/RunCommand.h"

namespace mztest {

// Runs program with args as uid/gid from "/", with MIROZ_CONFIG=config, an
// empty MZ_CLUSTER_LIST and a plain PATH as its whole environment. before,
// when given, runs first in the forked child while it is still root (to
// join a host's namespaces, say); the program is not run when it fails.
inline Outcome run_as(uid_t uid, gid_t gid, const std::string &program,
                      const std::vector<std::string> &args, const std::string &config,
                      const std::function<bool()> &before = {}) {
    Outcome r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        if (before && !before()) _exit(125);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        if (chdir("/") != 0) _exit(126);
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string env_config = "MIROZ_CONFIG=" + config;
        char *envp[] = {env_config.data(), const_cast<char *>("MZ_CLUSTER_LIST="),
                        const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
        execve(program.c_str(), argv.data(), envp);
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace mztest

#endif
