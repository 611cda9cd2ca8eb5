/*
 * Drives a process from start-up to exit status and switches its effective user. main runs the
 * start-up steps in order and then sits in serve, which sleeps on _stop_cv until some thread has
 * finished shutdown; _stop_mutex guards _stopped and _stopper. The user switch is separate, static
 * state: setEuid pushes the old uid and keeps euid_mutex, unsetEuid pops it and lets go, so the
 * two must be paired on one thread.
 */
#include "coremz/NetProcess.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "coremz/Printer.h"
#include "coremz/Thread.h"
#include "coremz/debug.h"

namespace {
// Held from setEuid to unsetEuid.
std::recursive_mutex euid_mutex;
// The effective uids to go back to, innermost last.
uid_t saved_euid[16];
// Guarded by euid_mutex. Going from uid 1000 to 0 and then to 500 stores 1000, 0; two unsetEuid
// calls return to 0 and then to 1000.
int saved_depth = 0;
}  // namespace

NetProcess::NetProcess() {}

NetProcess::~NetProcess() {}

int NetProcess::main(int argc, char **argv) {
    if (initialize(argc, argv) < 0)
        return 1;
    config();
    init_printer(1);
    set_sigs();
    startThreads();
    serve();
    return _exit_status;
}

void NetProcess::serve() {
    {
        std::unique_lock<std::mutex> l(_stop_mutex);
        // The predicate covers spurious wake-ups and a shutdown that finished before main got
        // here.
        _stop_cv.wait(l, [this] { return _stopped; });
    }
    // exit() ends the process itself.
    while (_exiting.load())
        pause();
    Thread::synchronize();
}

void NetProcess::startThreads() {}

void NetProcess::shutdown() {
    {
        std::unique_lock<std::mutex> l(_stop_mutex);
        // Flag and _stopper change under one hold of the mutex, so a second caller that sees the
        // flag also sees whose shut-down it is. Without that test, a call made from inside
        // do_shutdown would wait for itself forever.
        if (_shutting_down.exchange(true)) {
            // Called again from within the shut-down: nothing more to do.
            if (_stopper == std::this_thread::get_id())
                return;
            // Someone else is stopping the process: wait until that is done.
            _stop_cv.wait(l, [this] { return _stopped; });
            return;
        }
        _stopper = std::this_thread::get_id();
    }
    // Runs without the mutex, because a nested shutdown() locks it again and std::mutex is not
    // recursive.
    do_shutdown();
    std::lock_guard<std::mutex> l(_stop_mutex);
    _stopped = true;
    _stop_cv.notify_all();
}

void NetProcess::exit(int status) {
    // Must be set before shutdown() wakes serve: main then stays in pause() instead of returning
    // while this thread is still on its way to ::exit.
    _exiting.store(true);
    _exit_status = status;
    shutdown();
    dprintf_clear();
    ::exit(status);
}

int NetProcess::initialize(int argc, char **argv) {
    if (argc > 0 && argv && argv[0]) {
        _program_path = argv[0];
        const char *slash = strrchr(argv[0], '/');
        _program_name = slash ? slash + 1 : argv[0];
    }
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (strcmp(argv[i], "-f") == 0) {
            // Counted rather than set, so "-f -f" gives 2.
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
    euid_mutex.lock();
    // Read after taking the lock, since another thread's switch would otherwise be recorded as the
    // uid to go back to.
    uid_t current = geteuid();
    if (saved_depth >= (int)(sizeof saved_euid / sizeof saved_euid[0])) {
        euid_mutex.unlock();
        errno = EOVERFLOW;
        return -1;
    }
    if (current != (uid_t)uid) {
        // Changing to another non-root user goes through root.
        if (current != 0 && uid != 0 && seteuid(0) != 0) {
            int e = errno;
            euid_mutex.unlock();
            errno = e;
            return -1;
        }
        if (seteuid((uid_t)uid) != 0) {
            // Kept because the way back and its message can overwrite errno, and the caller needs
            // the reason the switch itself failed.
            int e = errno;
            // The step through root may have worked before the switch failed, which would leave
            // the process running as root.
            if (geteuid() != current && seteuid(current) != 0)
                dprintfx(D_ALWAYS, "setEuid: cannot go back to effective uid %d: %s\n", (int)current,
                         strerror(errno));
            euid_mutex.unlock();
            errno = e;
            return -1;
        }
    }
    // Success returns with the mutex still held; the matching unsetEuid releases it.
    saved_euid[saved_depth++] = current;
    return 0;
}

int NetProcess::unsetEuid() {
    // Succeeds for the thread that holds the switch, the mutex being recursive, and also when
    // nobody does; the depth test below sorts out the second case.
    if (!euid_mutex.try_lock()) {
        // Another thread holds the switch; this thread has nothing to undo.
        errno = EPERM;
        return -1;
    }
    if (saved_depth == 0) {
        euid_mutex.unlock();
        errno = EINVAL;
        return -1;
    }
    uid_t back = saved_euid[--saved_depth];
    int rc = 0;
    if (geteuid() != back) {
        if (geteuid() != 0 && back != 0 && seteuid(0) != 0)
            rc = -1;
        if (rc == 0 && seteuid(back) != 0)
            rc = -1;
    }
    int e = errno;
    // Once for the try_lock above, once for the matching setEuid.
    euid_mutex.unlock();
    euid_mutex.unlock();
    errno = e;
    return rc;
}

int NetProcess::setCoreDir() {
    if (!_core_dir.empty() && chdir(_core_dir.data()) == 0)
        return 0;
    if (!_core_dir.empty())
        dprintfx(D_ALWAYS, "Cannot change to the core directory %s: %s. Using /tmp.\n", _core_dir.data(),
                 strerror(errno));
    return chdir("/tmp") == 0 ? 0 : -1;
}
