// The base of every program's process object: the start-up sequence that
// main drives, the names and ports the process listens under, the effective
// user switch and the core-dump directory.
//
// main(argc, argv) calls, in this order: initialize(argc, argv), config(),
// init_printer(1), set_sigs(), startThreads(), then serve() keeps the
// process alive until shutdown() has run and waits for the started threads.
// It returns the exit status. An override of any of these calls its base
// first.
//
// The start-up gate: from the start of main to the end of startThreads the
// start-up runs on main's thread. A shut-down asked for on another thread
// meanwhile (a signal) waits until the start-up is done, so that the
// start-up never goes on using what the shut-down tears down.
//
// The shut-down gate: shutdown() and exit() stop the process once. The
// first caller runs do_shutdown(); a caller on another thread waits until
// that is done; a call from within the shut-down returns at once.
//
// Listeners: the stream port, the extra stream ports (addStreamPort), the
// Unix-domain stream path, the datagram port and the Unix-domain datagram
// path. startThreads opens them all; when one cannot be opened the start-up
// ends with a message and exit status 1. The shut-down stops and closes
// them.
#ifndef COREMZ_NETPROCESS_H
#define COREMZ_NETPROCESS_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
    // startListeners(), then listen().
    virtual void startThreads();
    virtual void listen() {}
    // Ends the process with status after the shut-down (main does not
    // return then). The log and the standard streams are flushed; static
    // destructors do not run, as other threads may still be at work. While
    // one exit ends the process, an exit on another thread waits for it
    // (the first status stands); from within the shut-down it ends the
    // process at once with its own status.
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
    // The stream port; 0 takes the service's port (no port without a
    // service). Any other value is a port to open: one that is not a port
    // number (negative, above 65535) fails the start-up like a port in use.
    virtual int netprocessStreamPort() { return 0; }
    // The datagram port; 0: none, otherwise as the stream port.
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
    //
    // Opens every endpoint of the process, in the order above; on the
    // first that cannot be opened logs "<name>: Cannot listen on
    // <endpoint>. This process will exit now." and ends the process with
    // exit status 1.
    void startListeners();
    // The same without ending the process: 0, or -1 (logged) at the first
    // endpoint that cannot be opened.
    int openListeners();
    // One more stream port beside the stream port (a collector or status
    // port): startListeners opens it after the stream port; the shut-down
    // closes it. The endpoint belongs to the frame. Added once the
    // listeners run, it is opened at once; null when that fails (logged)
    // or the shut-down has begun.
    InetListenInfo *addStreamPort(int port, const char *service = nullptr);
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

    // The command table of the process (made on first use), named from the
    // core's command table column commandTableDaemon() (an MzCommandDaemon;
    // -1: none).
    CommandTable *commandTable();
    virtual int commandTableDaemon() { return -1; }

    // Longest wait, at shut-down, for the listeners' threads and then for
    // the other started threads, in milliseconds.
    void setShutdownWait(int ms) { _shutdown_wait_ms = ms; }

    // Stops what the frame started (listeners, the dispatcher) and lets
    // main return. Safe to call from any thread, more than once; only the
    // first call does the work, later ones return once it is done. A daemon
    // whose shut-down ends the process overrides it with exit.
    virtual void shutdown();
    // True from the first shutdown() or exit() on.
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
    // Done by the first shutdown() or exit() caller: stops the listeners
    // and closes their endpoints.
    virtual void do_shutdown();
    // Stops the listeners and joins their threads (for the bounded
    // shut-down wait), whether or not the shut-down ran. A daemon's
    // destructor calls it before it takes anything apart, so that no
    // connection thread reaches a daemon object that is going.
    void stopServing() { NetProcess::do_shutdown(); }
    // The shut-down gate that shutdown() and exit() pass.
    void stopOnce();
    // Ends the start-up gate (main does it after startThreads; a process
    // whose startThreads does not return calls it before it settles).
    void startupDone();
    // On another thread than the start-up's: waits until the start-up is
    // done (the process-wide control given up meanwhile). At once on the
    // start-up's own thread and after the start-up.
    void waitForStartup();
    Listener *listener();
    // The port of the stream listener: netprocessStreamPort(), or for 0 the
    // port of netprocessService(); 0 when there is none. Any other value
    // is passed on as it is (opening a port that is not one fails).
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
    void closeEndpoints();

    std::mutex _listener_mutex;
    Listener *_listener = nullptr;
    bool _listener_stuck = false;  // its stop did not end in time
    InetListenInfo *_stream_info = nullptr;
    UnixListenInfo *_unix_info = nullptr;
    InetListenInfo *_dgram_info = nullptr;
    UnixListenInfo *_unix_dgram_info = nullptr;
    std::vector<InetListenInfo *> _extra_infos;  // under _listener_mutex
    bool _listeners_started = false;
    int _shutdown_wait_ms = 10000;

    // The start-up gate.
    std::mutex _startup_mutex;
    std::condition_variable _startup_cv;
    bool _starting = false;
    std::thread::id _startup_thread;

    std::atomic<bool> _shutting_down{false};
    std::atomic<bool> _exiting{false};
    std::mutex _stop_mutex;
    std::condition_variable _stop_cv;
    bool _stopped = false;
    std::thread::id _stopper;  // the thread doing the shut-down
};

#endif
