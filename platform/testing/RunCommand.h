// Runs a command-line program the way a user would and collects what it
// printed: for the tests of the commands.
#ifndef TESTING_RUNCOMMAND_H
#define TESTING_RUNCOMMAND_H

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace mztest {

struct Outcome {
    int status = -1;  // the exit status; -1 when it did not exit
    std::string out;  // standard output and standard error together
};

// Runs program with args, MIROZ_CONFIG=config and an empty MZ_CLUSTER_LIST
// as its whole environment.
inline Outcome run_command(const std::string &program, const std::vector<std::string> &args,
                           const std::string &config) {
    Outcome r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string env_config = "MIROZ_CONFIG=" + config;
        char *envp[] = {env_config.data(), const_cast<char *>("MZ_CLUSTER_LIST="), nullptr};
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
