// The child-process manager: starts the children of Process objects and
// reports their end. One manager serves the whole program; it is reached
// through ProcessQueuedInterrupt::process_manager, which the program's
// set-up fills before any process is started.
#ifndef COREMZ_PROCESSMGR_H
#define COREMZ_PROCESSMGR_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

class Process;

class ProcessMgr {
  public:
    ProcessMgr();
    virtual ~ProcessMgr();

    ProcessMgr(const ProcessMgr &) = delete;
    ProcessMgr &operator=(const ProcessMgr &) = delete;

    // Registers Process::handle for SIGCHLD, on the first call only.
    virtual void init();
    // Called before a child is started; makes sure init() has run.
    virtual void lock();
    virtual void unlock();
    virtual void ready();
    virtual int initial_code();
    // Starts the child of p's start request: fork, then in the child the
    // hooks and exec. Gives 0, or a negative errno value.
    virtual int spawn(Process *p);
    // Forks for p's fork-only request: 0 in the child, the pid in the
    // parent, a negative errno value on failure.
    virtual int fork(Process *p);
    // Reports the end of p's child (its status is recorded): runs
    // p->terminated(), then posts the request's event with the wait status.
    virtual void post(Process *p);

    // Reaps every child that has ended and reports those of a Process.
    // Runs in the SIGCHLD handler.
    void reap_children();

    // The registration init() uses; replaceable so that a program (or a
    // test) can observe or redirect it.
    static int (*register_handler)(int sig, void (*handler)(int));

    // Told of each child reaped that no Process started (a process handed
    // to this one as its subreaper), with its wait status; outside the
    // manager's lock.
    static std::atomic<void (*)(int pid, int status)> unowned_ended;

  protected:
    int initialized;

  private:
    friend class Process;

    int start_child(Process *p, bool fork_only);
    void forget(Process *p);
    int wait_reported(Process *p, int timeout_ms);
    int signal_child(Process *p, int sig, bool group = false);

    std::mutex _init_mutex;
    // Guards the children table, the status fields of every Process and
    // the delivery state below.
    std::mutex _mutex;
    std::condition_variable _delivered;
    std::map<int, Process *> _children;  // running children by pid
    // The process whose end is being reported, and whether its terminated()
    // has deleted it on the reporting thread.
    Process *_posting;
    bool _posting_deleted;
    std::thread::id _posting_thread;
};

class ProcessQueuedInterrupt {
  public:
    // The program's process manager.
    static ProcessMgr *process_manager;
    // The manager's initial_code(); the manager must exist.
    static int initial_code();
};

#endif
