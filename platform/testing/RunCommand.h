// Runs a command-line program the way a user would and collects what it
// printed: for the tests of the commands.
#ifndef TESTING_RUNCOMMAND_H
#define TESTING_RUNCOMMAND_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace mztest {

struct Outcome {
    int status = -1;  // the exit status; -1 when it did not exit
    std::string out;  // standard output and standard error together
};

// How long a command may run before it is killed: a command that hangs
// fails its test with what it printed instead of keeping the test until
// the runner's time-out ends it without a word.
constexpr int command_time_limit_ms = 240000;

// Collects what the child pid writes to fd (the read end of its output
// pipe, closed here) into r.out and its exit status into r.status. Every
// wait is bounded: the child gets limit_ms; past that it is killed (it is
// still this process's unreaped child, so the id is its own) and r.out
// says so. Once the child has ended, what it left in the pipe is read; a
// helper of its own that keeps the pipe open is not waited for.
void collect_child(pid_t pid, int fd, const std::string &program, Outcome &r,
                   int limit_ms = command_time_limit_ms);

// Runs program with args, MIROZ_CONFIG=config and an empty MZ_CLUSTER_LIST
// as its whole environment.
Outcome run_command(const std::string &program, const std::vector<std::string> &args,
                    const std::string &config);

}  // namespace mztest

#endif
