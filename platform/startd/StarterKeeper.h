// The keeper of a starter: a small process between the startd and each
// starter it starts, which stays the subreaper of the starter's processes
// whatever dies above it.
//
// The startd dies with its master, and a starter may be killed; a task of
// the step that then ends is handed to the nearest subreaper above it. With
// no keeper that is init when the startd is gone, and the task's end is
// lost: the step's recovering starter would find it gone without a trace.
// The keeper
//
//     Miroz_keeper <EXECUTE>/<step>
//
// reads the starter's argument vector (NUL-separated) from descriptor 3,
// makes itself a subreaper, starts the starter with its own environment
// and every signal at its default, and writes to descriptor 4 the pair
// {1, starter pid} (or {0, errno} when the starter cannot be run, from the
// starter's child before its exec). It ignores the signals that end a
// process by default but SIGKILL: it is ended only with its processes.
//
// It reaps what is handed to it; each process of the step that ends while
// the startd still knows the step (<EXECUTE>/<step>.startd) has its wait
// status appended to <EXECUTE>/<step>.exit (TaskEnds), where the recovering
// starter reads how the main task ended. When the starter ends while the
// startd that started the keeper is still its parent, the keeper ends at
// once with the starter's own wait status (an exit code, or the same
// signal), so the startd sees the starter's end as its child's; what is
// left of the step then goes to the startd, the subreaper above. When that
// startd is gone, or ending (killed with its master, it is still the
// keeper's parent for a while), the keeper stays until the last process
// handed to it has ended.
#ifndef STARTD_STARTERKEEPER_H
#define STARTD_STARTERKEEPER_H

#include <sys/types.h>

#include <string>
#include <vector>

class StarterKeeper {
  public:
    // The keeper's program: Miroz_keeper beside this process's own
    // program; "" when there is none.
    static const std::string &program();

    // Starts keeper (its program) for the step whose files begin with
    // keptAt, and through it argv with env. The starter's pid, its
    // keeper's in keeperPid; -1 (errno set, nothing left running) when
    // either cannot be run. Called in a process that may have threads:
    // after the fork only async-signal-safe calls run.
    static pid_t spawn(const std::string &keeper, const std::string &keptAt,
                       const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       pid_t &keeperPid);

    // The keeper's own program, with its argument; its exit status.
    static int run(int argc, char **argv);
};

#endif
