// mzspawn host [-l user] [-n] command... and mzspawn.stdio: start a task of
// the running MPICH step (MIROZ_STEP_ID) on host, another machine of the
// step, in a remote shell's argument convention. mzspawn.stdio asks for the
// task's output too and copies it to standard output until the task closes
// it. A failure to start prints its message on standard output and ends
// with status 1; argument errors end with 1, or 255 after a bad option or
// without MIROZ_STEP_ID. MZSPAWN_DEBUG (any value) adds debug lines on
// standard error.
#include <signal.h>
#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SpawnArgs.h"
#include "coremz/api/MzSpawn.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/VersionLine.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/string.h"

#ifndef MZSPAWN_STDIO
#define MZSPAWN_STDIO 0
#endif

namespace {

const char *const cmdName = MZSPAWN_STDIO ? "mzspawn.stdio" : "mzspawn";

void handler(int) { _exit(1); }

int argument_error(int status) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: Error processing arguments to %s.  Cannot continue!\n",
             cmdName, cmdName);
    return status;
}

void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool debug = getenv("MZSPAWN_DEBUG") != nullptr;
    signal(SIGXCPU, handler);
    signal(SIGXFSZ, handler);
    std::vector<std::string> args(argv + 1, argv + argc);
    SpawnArgs a = parseSpawnArgs(args);

    Printer *p = new Printer(a.outcome == SpawnArgs::VERSION
                                 ? static_cast<PrinterObj *>(new PrinterToStdout())
                                 : static_cast<PrinterObj *>(new PrinterToStderr()),
                             D_ALWAYS);
    p->catalog("miroz.cat", cmdName, 0);
    Printer::setDefPrinter(p);
    auto finish = [](int status) {
        dprintf_clear();
        fflush(nullptr);
        return status;
    };

    switch (a.outcome) {
        case SpawnArgs::VERSION:
            print_version_line(cmdName);
            return 0;
        case SpawnArgs::NOTHING:
            return finish(0);
        case SpawnArgs::MISSING:
        case SpawnArgs::TOO_LONG:
            return finish(argument_error(1));
        case SpawnArgs::BAD_OPTION:
        case SpawnArgs::RUN:
            break;
    }
    const char *step_id = getenv("MIROZ_STEP_ID");
    if (step_id == nullptr) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: MIROZ_STEP_ID is not set! Cannot continue!\n",
                 cmdName);
        return finish(255);
    }
    if (a.outcome == SpawnArgs::BAD_OPTION) return finish(argument_error(255));

    if (debug) {
        if (a.user_given)
            dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - username: %s\n", cmdName, a.user.c_str());
        dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - host: %s \n\tstep_id: %s\n", cmdName,
                 a.host.c_str(), step_id);
        dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - COMMAND: %s\n", cmdName, a.command.c_str());
    }
    int fd = mz_spawn_mpich_task(a.host.c_str(), step_id, a.command.c_str(), MZSPAWN_STDIO);
    string message;
    switch (fd) {
        case MZ_SPAWN_NO_CONNECTION:
            dprintfToBuf(message, 0x82, 19, 58,
                         "%1$s: 2512-942 A communication error occurred while trying to connect "
                         "to Miroz_startd on %2$s.\n",
                         cmdName, a.host.c_str());
            break;
        case MZ_SPAWN_ALL_STARTED:
            dprintfToBuf(message, 0x82, 19, 59,
                         "%1$s: 2512-943 All tasks have already started on %2$s.\n", cmdName,
                         a.host.c_str());
            break;
        case MZ_SPAWN_NOT_FOUND:
            dprintfToBuf(message, 0x82, 19, 60,
                         "%1$s: 2512-944 The step to start was not found on %2$s.\n", cmdName,
                         a.host.c_str());
            break;
        case MZ_SPAWN_TERMINATED:
            dprintfToBuf(message, 0x82, 19, 61,
                         "%1$s: 2512-945 The step running on %2$s has already terminated.\n",
                         cmdName, a.host.c_str());
            break;
        default:
            break;
    }
    if (!message.empty()) {
        write_all(1, message.data(), size_t(message.length()));
        mz_spawn_mpich_error(message.data());
    } else if (fd <= 0) {
        // A result without a message of its own still says what it was.
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: The task could not be started on %s (result %d).\n",
                 cmdName, a.host.c_str(), fd);
    }
    if (debug)
        dprintfx(D_ALWAYS | D_NOHEADER,
                 "%s - DEBUG - The Task is started. The file descriptor is = %d.\n", cmdName, fd);
    if (fd > 0) {
        char buf[1024];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            write_all(1, buf, size_t(n));
        }
        ::close(fd);
    }
    if (debug) dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - exiting!\n", cmdName);
    return finish(fd > 0 ? 0 : 1);
}
