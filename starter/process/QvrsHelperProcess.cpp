/*
 * Runs a helper tool as a child, takes the first line of its output as the insert and gathers its
 * standard error for the log. run() makes two pipes and spawns the tool; getQvrsInsert() then
 * blocks in readPipe() until the output ends. The output pipe is not registered with the
 * dispatcher, so it is this call that brings it to its end. The end of the output and
 * dispatchEnd() may come in either order, and finish() passes the end on after both.
 */
#include "starter/process/QvrsHelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/frame/SingleThread.h"
#include "coremz/runtime/debug.h"

namespace {

// Leaves -1 behind, so a second close of the same descriptor does nothing and the destructor need
// not know what is still open.
void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

QvrsHelperProcess::~QvrsHelperProcess() {
    close_fd(_err[0]);
    close_fd(_err[1]);
}

int QvrsHelperProcess::run(const char *prog, const string &tool_dir, char **env, string &error) {
    string tool = name();
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        int e = errno;
        error = string::format("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", prog,
                               "/dev/null", 0, e, strerror(e));
        return -1;
    }
    int fds[2];
    // If initPipe() fails, pipe2() is not tried and errno still holds the cause. If only pipe2()
    // fails, the first pipe stays in _pipe for the base destructor to close.
    if (initPipe(false) < 0 || pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(devnull);
        error = string::format("%s: Cannot create pipe for %s. errno=%d [%s]\n", prog, tool.data(),
                               e, strerror(e));
        return -1;
    }
    _err[0] = fds[0];
    _err[1] = fds[1];
    program = tool_dir + "/" + tool;
    dprintfx(D_CKPT, "%s CKPT: Starting %s process.\n", stepId(), tool.data());
    char *argv[] = {const_cast<char *>(tool.data()), nullptr};
    int child_fds[3] = {devnull, processPipe(1), _err[1]};
    int rc = spawnve(nullptr, 3, child_fds, program.data(), argv, env);
    int e = errno;
    ::close(devnull);
    // The starter gives up its copies of both write ends: while it held one, read() would never
    // return 0 and readPipe() would not end.
    closePipe(1);
    close_fd(_err[1]);
    if (rc != 0) {
        error = string::format("%s: Cannot fork process for %s. errno=%d [%s]\n", prog, tool.data(),
                               e, strerror(e));
        return -1;
    }
    return 0;
}

void QvrsHelperProcess::takeOutput(const char *data, int n) {
    if (_have_insert || n <= 0) return;
    // One byte is kept for the terminator: with _fill at 8000, room is 191, so a chunk of 500
    // bytes adds 191 and the rest is dropped.
    int room = BUFFER_SIZE - 1 - _fill;
    int take = n < room ? n : room;
    memcpy(_buf + _fill, data, size_t(take));
    _fill += take;
    _buf[_fill] = '\0';
    if (const char *nl = static_cast<const char *>(memchr(_buf, '\n', size_t(_fill)))) {
        _insert = string(_buf, int(nl - _buf));
        _have_insert = true;
    }
    // A first line longer than the buffer gives no insert; what follows is
    // read and dropped.
    if (_fill >= BUFFER_SIZE - 1) _have_insert = true;
}

// With to_end false a single successful read is made, since poll() vouches for one and a second
// could block. With to_end true it reads on to the end of file, or to EAGAIN on the descriptor
// reportStdErr() made non-blocking.
void QvrsHelperProcess::takeStdErr(bool to_end) {
    if (_err[0] < 0) return;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(_err[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(_err[0]);
            return;
        }
        int room = STDERR_LIMIT - int(_stderr_text.length());
        if (room > 0) _stderr_text = _stderr_text + string(chunk, int(n) < room ? int(n) : room);
        if (!to_end) return;
    }
}

void QvrsHelperProcess::readPipe() {
    if (_eof) return;
    char chunk[BUFFER_SIZE];
    while (!_eof) {
        struct pollfd p[2] = {{_pipe[0], POLLIN, 0}, {_err[0], POLLIN, 0}};
        int n = poll(p, _err[0] >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (_err[0] >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) takeStdErr(false);
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        dprintfx(D_STREAM, "%s: about to read from pipe.\n", stepId());
        ssize_t r = ::read(_pipe[0], chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        dprintfx(D_STREAM, "%s: read returns %d.\n", stepId(), int(r));
        if (r < 1) break;
        takeOutput(chunk, int(r));
        dprintfx(D_STREAM, "%s: buffer_offset is now %d; buffer is \"%s\".\n", stepId(), _fill,
                 _buf);
    }
    _eof = true;
    closePipe(0);
    if (_terminated) {
        dprintfx(D_CKPT, "CKPT: QvrsHelperProcess terminated and EOF read on pipe.\n");
        // Not from inside the caller that asked for the insert.
        SingleThread::post([this] { finish(); });
    }
}

const string &QvrsHelperProcess::getQvrsInsert() {
    if (!_eof) {
        dprintfx(D_STREAM, "%s: about to call readPipe().\n", stepId());
        readPipe();
        dprintfx(D_STREAM, "%s: returned from readPipe().\n", stepId());
    }
    dprintfx(D_CKPT, "%s: CKPT: qvrsInsert is %s.\n", stepId(), _insert.data());
    return _insert;
}

void QvrsHelperProcess::reportStdErr() {
    if (_err[0] >= 0) {
        // The tool has ended: what it wrote is in the pipe.
        fcntl(_err[0], F_SETFL, fcntl(_err[0], F_GETFL) | O_NONBLOCK);
        takeStdErr(true);
        // Still open here if a process the tool left behind holds the write end: the read stopped
        // at EAGAIN instead of waiting for it.
        close_fd(_err[0]);
    }
    if (_stderr_reported) return;
    _stderr_reported = true;
    if (!_stderr_text.empty())
        dprintfx(D_ALWAYS, "%s %s: %s\n", stepId(), name().data(), _stderr_text.data());
}

void QvrsHelperProcess::finish() {
    // Both dispatchEnd() and the call posted by readPipe() lead here; the flag lets the first one
    // through.
    if (_finished || !_mgr) return;
    _finished = true;
    reportStdErr();
    StarterProcess::dispatchEnd();
}

void QvrsHelperProcess::dispatchEnd() {
    _terminated = true;
    if (_eof) finish();
}
