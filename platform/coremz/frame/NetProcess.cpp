#include "coremz/frame/NetProcess.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <cstring>
#include <mutex>

#include "coremz/net/CommandTable.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/LeakCheck.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

namespace {
// Held from setEuid to unsetEuid.
std::recursive_mutex euid_mutex;
// The effective uids to go back to, innermost last.
uid_t saved_euid[16];
int saved_depth = 0;

// The malloc arenas a daemon's threads share. Each thread that allocates
// would otherwise get an arena of its own, up to eight per core, and each
// arena keeps what its threads freed: with a thread per connection a burst
// of connections left the daemon that much bigger. MALLOC_ARENA_MAX in the
// environment still decides.
constexpr int daemon_malloc_arenas = 2;

void bound_malloc_arenas() {
    if (getenv("MALLOC_ARENA_MAX")) return;
    mallopt(M_ARENA_MAX, daemon_malloc_arenas);
}
}  // namespace

NetProcess::NetProcess() {}

NetProcess::~NetProcess() {
    Listener *l;
    {
        std::lock_guard<std::mutex> g(_listener_mutex);
        l = _listener;
        _listener = nullptr;
    }
    if (_listener_stuck) {
        // Threads of the listener still run: it and its endpoints stay.
        return;
    }
    if (l) l->stop();
    delete l;
    for (InetListenInfo *info : _extra_infos) delete info;
    _extra_infos.clear();
    delete _stream_info;
    delete _unix_info;
    delete _dgram_info;
    delete _unix_dgram_info;
    delete _command_table;
}

int NetProcess::main(int argc, char **argv) {
    bound_malloc_arenas();
    // A hang-up (a request to read the configuration again) that comes
    // before set_sigs has set up its handler waits for it: the signal
    // thread would otherwise give it its default action, which ends the
    // daemon in the middle of its start-up.
    Thread::hold_until_handled(SIGHUP);
    {
        std::lock_guard<std::mutex> l(_startup_mutex);
        _starting = true;
        _startup_thread = std::this_thread::get_id();
    }
    if (initialize(argc, argv) < 0) {
        startupDone();
        return 1;
    }
    config();
    init_printer(1);
    set_sigs();
    startThreads();
    startupDone();
    serve();
    return _exit_status;
}

void NetProcess::startupDone() {
    std::lock_guard<std::mutex> l(_startup_mutex);
    _starting = false;
    _startup_cv.notify_all();
}

void NetProcess::serve() {
    {
        std::unique_lock<std::mutex> l(_stop_mutex);
        _stop_cv.wait(l, [this] { return _stopped; });
    }
    // exit() ends the process itself.
    while (_exiting.load()) pause();
    // The threads started through Thread::start, for a bounded time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(_shutdown_wait_ms);
    int self = 0;
    if (Thread *t = Thread::origin_thread->current()) self = t->number() > 0 ? 1 : 0;
    while (Thread::active_thread_list.count() > self) {
        if (std::chrono::steady_clock::now() >= end) {
            dprintfx(D_ALWAYS,
                     "%s: %d threads still run after the shut-down; not waiting for them.\n",
                     myName(), Thread::active_thread_list.count() - self);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Thread::synchronize();
}

void NetProcess::startThreads() {
    startListeners();
    listen();
}

int NetProcess::openListeners() {
    std::vector<InetListenInfo *> extras;
    {
        std::lock_guard<std::mutex> g(_listener_mutex);
        _listeners_started = true;
        extras = _extra_infos;
    }
    // The endpoint that could not be opened, for the message.
    auto failed = [this](ListenInfo *info, const char *kind) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on %s. This process will exit now.\n", myName(),
                 info ? info->identity().data() : kind);
        return -1;
    };
    if (startStreamConnectionThread() != 0) return failed(_stream_info, "its stream port");
    for (InetListenInfo *info : extras)
        if (startInet(info, true) != 0) return failed(info, "a stream port");
    if (startUnixConnectionThread() != 0) return failed(_unix_info, "its Unix-domain path");
    if (startDgramConnectionThread() != 0) return failed(_dgram_info, "its datagram port");
    if (startUnixDgramConnectionThread() != 0)
        return failed(_unix_dgram_info, "its Unix-domain datagram path");
    return 0;
}

void NetProcess::startListeners() {
    if (openListeners() != 0) exit(1);
}

InetListenInfo *NetProcess::addStreamPort(int port, const char *service) {
    InetListenInfo *info;
    bool start_now;
    {
        std::lock_guard<std::mutex> g(_listener_mutex);
        if (shuttingDown()) return nullptr;
        info = new InetListenInfo(port);
        if (service) info->service = service;
        _extra_infos.push_back(info);
        start_now = _listeners_started;
    }
    // Added after the start-up opened the others: opened now.
    if (start_now && startInet(info, true) != 0) return nullptr;
    return info;
}

CommandTable *NetProcess::commandTable() {
    if (!_command_table) _command_table = new CommandTable(commandTableDaemon());
    return _command_table;
}

Listener *NetProcess::listener() {
    std::lock_guard<std::mutex> g(_listener_mutex);
    if (!_listener) _listener = new Listener(commandTable(), this);
    return _listener;
}

int NetProcess::streamPort() {
    int port = netprocessStreamPort();
    if (port == 0) port = service_port(netprocessService(), true);
    return port;
}

int NetProcess::startInet(InetListenInfo *info, bool stream) {
    int rc;
    {
        // Checked and started under the listener lock, which the shut-down
        // takes once it has begun: an endpoint started here is either
        // stopped with the others or not started at all.
        std::lock_guard<std::mutex> g(_listener_mutex);
        if (shuttingDown()) return -1;
        if (!_listener) _listener = new Listener(commandTable(), this);
        rc = stream ? _listener->startStream(info, 1) : _listener->startDgram(info, 1);
    }
    if (rc == 0)
        dprintfx(D_DAEMON, "%s: listening on %s%s.\n", myName(), stream ? "" : "datagram ",
                 info->identity().data());
    return rc;
}

int NetProcess::startUnix(UnixListenInfo *info, bool stream) {
    int rc;
    {
        // As in startInet.
        std::lock_guard<std::mutex> g(_listener_mutex);
        if (shuttingDown()) return -1;
        if (!_listener) _listener = new Listener(commandTable(), this);
        rc = stream ? _listener->startUnixStream(info) : _listener->startUnixDgram(info);
    }
    if (rc == 0)
        dprintfx(D_DAEMON, "%s: listening on %s%s.\n", myName(), stream ? "" : "datagram ",
                 info->identity().data());
    return rc;
}

int NetProcess::startStreamConnectionThread() {
    int port = streamPort();
    if (port == 0 || _stream_info) return 0;
    _stream_info = new InetListenInfo(port);
    if (netprocessService()) _stream_info->service = netprocessService();
    return startInet(_stream_info, true);
}

int NetProcess::startStreamConnectionThread(InetListenInfo *info) {
    if (!info) return -1;
    return startInet(info, true);
}

int NetProcess::startUnixConnectionThread() {
    const char *path = netprocessUnixPath();
    if (!path || !*path || _unix_info) return 0;
    _unix_info = new UnixListenInfo(path);
    return startUnix(_unix_info, true);
}

int NetProcess::startDgramConnectionThread() {
    int port = netprocessDgramPort();
    if (port == 0 || _dgram_info) return 0;
    _dgram_info = new InetListenInfo(port);
    return startInet(_dgram_info, false);
}

int NetProcess::startUnixDgramConnectionThread() {
    const char *path = netprocessUnixDgramPath();
    if (!path || !*path || _unix_dgram_info) return 0;
    _unix_dgram_info = new UnixListenInfo(path);
    return startUnix(_unix_dgram_info, false);
}

void NetProcess::do_shutdown() {
    Listener *l;
    {
        // Waits for a listener start under way on another thread (the
        // start-up may still run when a signal stops the process); later
        // starts see shuttingDown().
        std::lock_guard<std::mutex> g(_listener_mutex);
        l = _listener;
    }
    if (!l) return;
    // A driver that does not give up its connection would keep stop()
    // waiting: wait for a bounded time only.
    struct Stop {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto st = std::make_shared<Stop>();
    std::thread t;
    int rc = Thread::startJoinable(
        t,
        [l, st] {
            l->stop();
            std::lock_guard<std::mutex> g(st->m);
            st->done = true;
            st->cv.notify_all();
        },
        "listener stop");
    if (rc < 0) {
        // No thread to bound the wait with (logged): the listeners are
        // stopped here, for as long as that takes, rather than left running
        // while the process goes on to end.
        dprintfx(D_ALWAYS, "%s: stopping the listeners without a bound on the wait.\n", myName());
        l->stop();
        closeEndpoints();
        return;
    }
    bool done;
    {
        std::unique_lock<std::mutex> g(st->m);
        done = st->cv.wait_for(g, std::chrono::milliseconds(_shutdown_wait_ms),
                               [&] { return st->done; });
    }
    if (done) {
        t.join();
        closeEndpoints();
    } else {
        dprintfx(D_ALWAYS, "%s: the listeners did not stop within %d ms.\n", myName(),
                 _shutdown_wait_ms);
        _listener_stuck = true;
        t.detach();
    }
}

void NetProcess::closeEndpoints() {
    // The listener's threads have ended: nothing uses the sockets any more.
    std::lock_guard<std::mutex> g(_listener_mutex);
    for (InetListenInfo *info : _extra_infos) info->close();
    if (_stream_info) _stream_info->close();
    if (_unix_info) _unix_info->close();
    if (_dgram_info) _dgram_info->close();
    if (_unix_dgram_info) _unix_dgram_info->close();
}

void NetProcess::shutdown() { stopOnce(); }

void NetProcess::waitForStartup() {
    std::unique_lock<std::mutex> l(_startup_mutex);
    if (_starting && _startup_thread != std::this_thread::get_id()) {
        // The start-up may need the process-wide control meanwhile.
        int had = Thread::loseControl();
        _startup_cv.wait(l, [this] { return !_starting; });
        l.unlock();
        if (had) Thread::gainControl();
    }
}

void NetProcess::stopOnce() {
    // A stop asked for on another thread while the start-up still runs
    // waits for it: otherwise listeners would be opened while the frame
    // stops them, and the start-up would go on using the process while
    // the shut-down tears it down.
    waitForStartup();
    {
        std::unique_lock<std::mutex> l(_stop_mutex);
        if (_shutting_down.exchange(true)) {
            // Called again from within the shut-down: nothing more to do.
            if (_stopper == std::this_thread::get_id()) return;
            // Someone else is stopping the process: wait until that is done.
            _stop_cv.wait(l, [this] { return _stopped; });
            return;
        }
        _stopper = std::this_thread::get_id();
    }
    do_shutdown();
    std::lock_guard<std::mutex> l(_stop_mutex);
    _stopped = true;
    _stop_cv.notify_all();
}

void NetProcess::exit(int status) {
    if (_exiting.exchange(true)) {
        bool inside;
        {
            std::lock_guard<std::mutex> l(_stop_mutex);
            inside = _stopper == std::this_thread::get_id();
        }
        if (!inside) {
            // Another thread ends the process.
            for (;;) pause();
        }
        dprintf_clear();
        fflush(nullptr);
        ::_exit(status);
    }
    _exit_status = status;
    stopOnce();
    dprintf_clear();
    fflush(nullptr);
    // Threads of the daemon (a negotiate loop, timers, outbound queues) may
    // still run: end without running the static destructors under them,
    // after the leak check a normal exit would run.
    run_leak_check();
    ::_exit(status);
}

int NetProcess::initialize(int argc, char **argv) {
    if (argc > 0 && argv && argv[0]) {
        _program_path = argv[0];
        const char *slash = strrchr(argv[0], '/');
        _program_name = slash ? slash + 1 : argv[0];
    }
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (strcmp(argv[i], "-f") == 0) {
            ++_foreground;
        } else if (strcmp(argv[i], "-C") == 0) {
            if (i + 1 >= argc || !argv[i + 1]) {
                dprintfx(D_ALWAYS, "%s: option -C needs a directory.\n", _program_name.data());
                usage();
                return -1;
            }
            _core_dir = argv[++i];
        }
        // Other options belong to the daemon.
    }
    return 0;
}

void NetProcess::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-f] [-C core_directory]\n", _program_name.data());
}

const char *NetProcess::myName() { return _program_name.data(); }

const char *NetProcess::myDebugName() { return "netprocess_debug"; }

int NetProcess::setEuid(int uid) {
    std::unique_lock<std::recursive_mutex> hold(euid_mutex);
    uid_t current = geteuid();
    if (saved_depth >= (int)(sizeof saved_euid / sizeof saved_euid[0])) {
        hold.unlock();
        errno = EOVERFLOW;
        return -1;
    }
    if (current != (uid_t)uid) {
        // Changing to another non-root user goes through root.
        if (current != 0 && uid != 0 && seteuid(0) != 0) {
            int e = errno;
            hold.unlock();
            errno = e;
            return -1;
        }
        if (seteuid((uid_t)uid) != 0) {
            int e = errno;
            if (geteuid() != current && seteuid(current) != 0)
                dprintfx(D_ALWAYS, "setEuid: cannot go back to effective uid %d: %s\n",
                         (int)current, strerror(errno));
            hold.unlock();
            errno = e;
            return -1;
        }
    }
    saved_euid[saved_depth++] = current;
    hold.release();  // kept until the matching unsetEuid
    return 0;
}

int NetProcess::unsetEuid() {
    std::unique_lock<std::recursive_mutex> hold(euid_mutex, std::try_to_lock);
    if (!hold.owns_lock()) {
        // Another thread holds the switch; this thread has nothing to undo.
        errno = EPERM;
        return -1;
    }
    if (saved_depth == 0) {
        hold.unlock();
        errno = EINVAL;
        return -1;
    }
    uid_t back = saved_euid[--saved_depth];
    int rc = 0;
    if (geteuid() != back) {
        if (geteuid() != 0 && back != 0 && seteuid(0) != 0) rc = -1;
        if (rc == 0 && seteuid(back) != 0) rc = -1;
    }
    int e = errno;
    // The hold above, and the one the matching setEuid kept.
    hold.unlock();
    euid_mutex.unlock();
    errno = e;
    return rc;
}

int NetProcess::setCoreDir() {
    if (!_core_dir.empty() && chdir(_core_dir.data()) == 0) return 0;
    if (!_core_dir.empty())
        dprintfx(D_ALWAYS, "Cannot change to the core directory %s: %s. Using /tmp.\n",
                 _core_dir.data(), strerror(errno));
    return chdir("/tmp") == 0 ? 0 : -1;
}
