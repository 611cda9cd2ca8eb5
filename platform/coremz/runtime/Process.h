// A child process: started from an argument vector with fork and exec (never
// through a shell), reaped by the process manager when SIGCHLD arrives.
//
// Life of a child:
//   spawnv/spawnve/spawnl store a start request and hand the process to the
//   process manager (ProcessQueuedInterrupt::process_manager), which forks.
//   In the child: own process group, signals back to their default action
//   and unblocked, initialize(), the descriptors of the request
//   (set_up_fds), execIt(). When the descriptors cannot be set up,
//   init_failure() runs and the child exits with 126; when exec fails,
//   exec_failure() runs and the child exits with 127.
//   In the parent, once the child has ended: its wait status is recorded,
//   terminated() runs on the thread that reaped it, then the start request's
//   event (if any) is posted with the wait status as its value.
//
// terminated() may delete the process object; the event is not owned by the
// process and must outlive the child's end. A process object may be deleted
// while its child runs: the child is then reaped without notice.
#ifndef COREMZ_PROCESS_H
#define COREMZ_PROCESS_H

#include "coremz/runtime/Rusage64.h"
#include "coremz/runtime/string.h"

#include <atomic>
#include <mutex>
#include <vector>

class FileDesc;
class SynchronizationEvent;
class ProcessMgr;

class Process {
  public:
    Process();
    virtual ~Process();

    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Child-side hooks and the parent-side end hook.
    // execIt: in the child, executes the stored program (execve with the
    // stored environment, or this process's environment when none was
    // given); returns only when exec failed.
    virtual void execIt();
    // In the child, when the descriptors could not be set up.
    virtual void init_failure();
    // In the child, after fork, before the descriptors are set up.
    virtual void initialize();
    // In the child, when exec failed (errno tells why).
    virtual void exec_failure();
    // In the parent, after the child has been reaped.
    virtual void terminated();

    // Start path with argv (argv[0] first, null-terminated), directly.
    // fds: nfds descriptors; the child's descriptor i becomes fds[i], and
    // fds[i] == -1 leaves descriptor i as inherited. nfds <= 0 or a null fds
    // leaves all descriptors as inherited. Event (may be null) is posted at
    // the child's end. Gives 0 when the program was started, else a
    // negative errno value (errno is set too); a program that cannot be
    // executed is reported here as well as by the child's exit status 127.
    int spawnv(SynchronizationEvent *event, int nfds, int *fds, const char *path,
               char *const argv[]);
    // As spawnv with the environment envp (null-terminated).
    int spawnve(SynchronizationEvent *event, int nfds, int *fds, const char *path,
                char *const argv[], char *const envp[]);
    // As spawnv with the arguments listed, ending with a null pointer.
    int spawnl(SynchronizationEvent *event, int nfds, int *fds, const char *path, const char *arg0,
               ...);

    // Start path with argv with pipes to the child's standard streams:
    // fds[0] becomes the write end of its standard input, fds[1] the read
    // end of its standard output and fds[2] the read end of its standard
    // error. With MERGE_OUTPUT both output streams go into the one pipe of
    // fds[2] (in the order the child writes them) and fds[1] is null. The
    // caller owns the three objects; this side's ends are close-on-exec, so
    // no other child holds them open. Gives 0 when the program was started,
    // else a negative errno value and the three are null.
    enum { MERGE_OUTPUT = 1 };
    int open(SynchronizationEvent *event, FileDesc *fds[3], const char *path, char *const argv[],
             int flags = 0);

    // Fork only: the child returns 0 from this call with its signals reset
    // as for spawnv and nothing else done (the caller sets up the child, calls
    // set_up_fds() and execs); the parent gets the child's pid, or a
    // negative errno value. The child's end is reported as for spawnv.
    int fork(SynchronizationEvent *event, int nfds, int *fds);

    // In the child: arranges the descriptors of the start request. Gives 0,
    // or -1 with errno set.
    int set_up_fds();

    // Sends sig to the child while it has not been reaped (never to a pid
    // that may have been reused). Gives 0, or -1 with errno set (ESRCH when
    // there is no such child).
    int kill(int sig);
    // The same to the process group the child leads (first SIGCONT, so
    // that a stopped group sees sig), when it leads one; to the child alone
    // otherwise.
    int kill_group(int sig);

    // The SIGCHLD handler: reaps every ended child (waitpid(-1, WNOHANG))
    // and reports the ones that belong to a process object.
    static void handle(int sig);

    // Waits at most timeout_ms for the child's end to have been reported
    // (terminated() run and the event posted). Gives 1 when it has, 0 on
    // time-out, -1 when no child was started. Not for processes whose
    // terminated() deletes them.
    int wait_for_exit(int timeout_ms);

    // -1 before the first start.
    int pid() const { return _pid; }
    // Raw wait status of the ended child; 0 before.
    int wait_status() const { return _wait_status; }
    // Exit byte of a child that exited normally; -1 otherwise.
    int exit_code() const { return _exit_code; }
    // The child has ended and been reaped.
    bool has_exited() const { return _reaped; }
    // The resource usage of the ended child (with the children it waited
    // for); all zero before it has been reaped.
    rusage64 usage() const;
    bool exited_normally() const;
    int exit_status() const;  // -1 unless it exited normally
    bool killed_by_signal() const;
    int term_signal() const;  // -1 unless ended by a signal
    bool dumped_core() const;

  private:
    friend class ProcessMgr;

    // The pending start request, with copies of what the caller passed.
    struct StartRequest {
        bool fork_only = false;
        SynchronizationEvent *event = nullptr;
        std::vector<int> fds;
        string path;
        std::vector<string> args;
        std::vector<string> env;
        bool has_env = false;
        // Built before fork: the child must not allocate.
        std::vector<char *> argv;
        std::vector<char *> envp;
        std::vector<int> scratch;
        void build();
    };

    int start(StartRequest *req);

    // Written by the reaping thread under the manager's lock.
    std::atomic<int> _pid;
    std::atomic<int> _wait_status;
    std::atomic<int> _exit_code;
    std::atomic<bool> _reaped;
    mutable std::mutex _usage_mutex;
    rusage64 _usage;
    bool _reported;  // terminated() run and event posted
    unsigned _run;   // counts the children started
    StartRequest *_request;
};

#endif
