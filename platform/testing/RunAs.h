// Runs a command-line program as an ordinary account, the way that user
// would (the commands' identity is their process's MUNGE credential), and
// collects what it printed: for the end-to-end tests.
#ifndef TESTING_RUNAS_H
#define TESTING_RUNAS_H

#include <fcntl.h>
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
    // Made before the fork: the child of a process with other threads
    // should not allocate.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string env_config = "MIROZ_CONFIG=" + config;
    char *envp[] = {env_config.data(), const_cast<char *>("MZ_CLUSTER_LIST="),
                    const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        if (before && !before()) _exit(125);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        if (chdir("/") != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp);
        _exit(127);
    }
    close(p[1]);
    collect_child(pid, p[0], program, r);
    return r;
}

}  // namespace mztest

#endif
