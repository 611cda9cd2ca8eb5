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

#include "coremz/runtime/string.h"

class CommandTable;
class InetListenInfo;
class Listener;
class UnixListenInfo;

class NetProcess {
  public:
    NetProcess();
    virtual ~NetProcess();
    NetProcess(const NetProcess &) = delete;
    NetProcess &operator=(const NetProcess &) = delete;

    // Life cycle.
    virtual int main(int argc, char **argv);
    // Starts the listeners the process has ports and paths for: the stream
    // port, the Unix-domain stream path, the datagram port and the
    // Unix-domain datagram path; then listen().
    virtual void startThreads();
    virtual void listen() {}
    // Ends the process with status after the shut-down (main does not
    // return then). The log and the standard streams are flushed; static
    // destructors do not run, as other threads may still be at work.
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

    // Listeners. Each serves its endpoint on a thread of its own and runs
    // every connection's batch through the command table; the drivers get
    // the process object as their argument. The stream and datagram ports
    // listen on every address of the machine. 0 when the listener runs or
    // the process has no such port or path, -1 when it cannot be started
    // (logged).
    int startStreamConnectionThread();
    // On an endpoint of the daemon's own (it must live until shut-down).
    int startStreamConnectionThread(InetListenInfo *info);
    int startUnixConnectionThread();
    int startDgramConnectionThread();
    int startUnixDgramConnectionThread();
    // The endpoints the calls above opened (null before).
    InetListenInfo *streamListenInfo() const { return _stream_info; }
    UnixListenInfo *unixListenInfo() const { return _unix_info; }
    InetListenInfo *dgramListenInfo() const { return _dgram_info; }
    UnixListenInfo *unixDgramListenInfo() const { return _unix_dgram_info; }

    // The command table of the process (made on first use).
    CommandTable *commandTable();

    // Longest wait, at shut-down, for the listeners' threads and then for
    // the other started threads, in milliseconds.
    void setShutdownWait(int ms) { _shutdown_wait_ms = ms; }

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
    // Done by the first shutdown() caller: stops the listeners.
    virtual void do_shutdown();
    Listener *listener();
    // The port of the stream listener: netprocessStreamPort(), or for 0 the
    // port of netprocessService(); 0 when there is none.
    int streamPort();

    string _program_path;
    string _program_name;
    string _core_dir;
    int _foreground = 0;
    int _exit_status = 0;
    CommandTable *_command_table = nullptr;

  private:
    int startInet(InetListenInfo *info, bool stream);
    int startUnix(UnixListenInfo *info, bool stream);

    std::mutex _listener_mutex;
    Listener *_listener = nullptr;
    bool _listener_stuck = false;  // its stop did not end in time
    InetListenInfo *_stream_info = nullptr;
    UnixListenInfo *_unix_info = nullptr;
    InetListenInfo *_dgram_info = nullptr;
    UnixListenInfo *_unix_dgram_info = nullptr;
    int _shutdown_wait_ms = 10000;

    std::atomic<bool> _shutting_down{false};
    std::atomic<bool> _exiting{false};
    std::mutex _stop_mutex;
    std::condition_variable _stop_cv;
    bool _stopped = false;
    std::thread::id _stopper;  // the thread doing the shut-down
};

#endif
