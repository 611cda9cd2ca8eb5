// The base of every program's process object: the start-up sequence that
// main drives, the names and ports the process listens under, the effective
// user switch and the core-dump directory.
//
// main(argc, argv) calls, in this order: initialize(argc, argv), config(),
// init_printer(1), set_sigs(), startThreads(), then serve() keeps the
// process alive until shutdown() has run and waits for the started threads.
// It returns the exit status. An override of any of these calls its base
// first.
#ifndef COREMZ_NETPROCESS_H
#define COREMZ_NETPROCESS_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "coremz/string.h"

class NetProcess {
public:
    NetProcess();
    virtual ~NetProcess();
    NetProcess(const NetProcess &) = delete;
    NetProcess &operator=(const NetProcess &) = delete;

    // Life cycle.
    virtual int main(int argc, char **argv);
    virtual void startThreads();
    virtual void listen() {}
    // Ends the process with status after the shut-down (main does not
    // return then).
    virtual void exit(int status);
    // Command-line processing. Negative: the options are not usable (the
    // usage has been printed) and main returns 1.
    virtual int initialize(int argc, char **argv);
    virtual void config() {}
    virtual void set_sigs() {}
    virtual void usage();
    virtual int validate() { return 0; }
    virtual void protocol_recovery() {}

    // Names and ports.
    virtual const char *myName();
    virtual const char *myDebugName();
    // Service name of the stream port (null: none).
    virtual const char *netprocessService() { return nullptr; }
    // The stream port; 0 takes the service's port, -1 means no port.
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual const char *netprocessUnixPath() { return nullptr; }
    virtual const char *netprocessUnixDgramPath() { return nullptr; }
    virtual void handleOpenReturn(int) {}

    // The daemon's log (see MzNetProcess); nothing here.
    virtual void init_printer(int) {}

    // Stops what the frame started (listeners, the dispatcher) and lets
    // main return. Safe to call from any thread, more than once; only the
    // first call does the work, later ones return once it is done.
    virtual void shutdown();
    bool shuttingDown() const { return _shutting_down.load(); }
    int exitStatus() const { return _exit_status; }
    void setExitStatus(int status) { _exit_status = status; }

    // Switches the effective user id of the process to uid (0: root) and
    // back. The switch is process-wide: setEuid holds a lock until the
    // matching unsetEuid, so other threads do not switch in between. 0, or
    // -1 with errno set (the lock is then not held).
    static int setEuid(int uid);
    static int unsetEuid();

    // Changes to the core-dump directory given with -C, else /tmp. 0, or -1
    // when neither can be entered.
    int setCoreDir();
    const string &coreDir() const { return _core_dir; }
    // The program as started, and its base name.
    const string &programPath() const { return _program_path; }
    const string &programName() const { return _program_name; }
    // How often -f was given.
    int foreground() const { return _foreground; }

protected:
    // Keeps main alive after startThreads: waits until shutdown() has run,
    // then for the threads started through Thread::start.
    virtual void serve();
    // Done by the first shutdown() caller.
    virtual void do_shutdown() {}

    string _program_path;
    string _program_name;
    string _core_dir;
    int _foreground = 0;
    int _exit_status = 0;

private:
    std::atomic<bool> _shutting_down{false};
    std::atomic<bool> _exiting{false};
    std::mutex _stop_mutex;
    std::condition_variable _stop_cv;
    bool _stopped = false;
    std::thread::id _stopper;  // the thread doing the shut-down
};

#endif
