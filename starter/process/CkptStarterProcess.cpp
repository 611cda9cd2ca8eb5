#include "starter/process/CkptStarterProcess.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/frame/SingleThread.h"
#include "coremz/runtime/debug.h"
#include "starter/process/ProcessOwner.h"
#include "starter/process/StepName.h"

void CkptStarterProcess::take(const char *data, int n) {
    if (_pipe_finished) return;
    if (n <= 0) {
        if (n < 0) {
            int e = errno;
            dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", sid(), e, strerror(e));
        }
        endOfPipe();
        return;
    }
    while (n > 0 && _header_bytes < HEADER_SIZE) {
        _header[_header_bytes++] = static_cast<unsigned char>(*data++);
        --n;
    }
    // The message is bounded: what goes beyond it is read and dropped.
    if (n > 0 && message.length() < MESSAGE_SIZE) {
        int room = MESSAGE_SIZE - int(message.length());
        message = message + string(data, n < room ? n : room);
    }
}

void CkptStarterProcess::endOfPipe() {
    _pipe_finished = true;
    int v[4] = {0, 0, 0, 0};
    memcpy(v, _header, sizeof v);
    return_code = -1;
    primary_error = secondary_error = secondary_error2 = 0;
    if (_header_bytes >= 4) {
        return_code = v[0];
        if (return_code != 0) {
            if (_header_bytes >= 8) primary_error = v[1];
            if (_header_bytes >= 12) secondary_error = v[2];
            if (_header_bytes >= 16) secondary_error2 = v[3];
        }
    }
    if (_pipe[0] >= 0) {
        SingleThread::removeInput(_pipe[0]);
        closePipe(0);
    }
}

void CkptStarterProcess::readPipe() {
    if (_pipe[0] < 0) return;
    char buf[MESSAGE_SIZE];
    // The header is read with its bound, the message in pieces that fit.
    int want = _header_bytes < HEADER_SIZE ? HEADER_SIZE - _header_bytes : MESSAGE_SIZE - 1;
    ssize_t n = ::read(_pipe[0], buf, size_t(want));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    take(buf, int(n));
    if (_pipe_finished && _terminated) {
        // Not from inside the pipe's own callback.
        ProcessOwner *mgr = _mgr;
        SingleThread::post([mgr, this] {
            if (mgr) mgr->processEnded(*this);
        });
    }
}

void CkptStarterProcess::dispatchEnd() {
    _terminated = true;
    // The later of the child's end and the pipe's end runs the exit
    // handler.
    if (_pipe_finished && _mgr) _mgr->processEnded(*this);
}
