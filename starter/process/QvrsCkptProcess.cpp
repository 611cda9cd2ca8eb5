#include "starter/process/QvrsCkptProcess.h"

#include <unistd.h>

#include <cerrno>

#include "coremz/frame/SingleThread.h"

void QvrsCkptProcess::readPipe() {
    if (_pipe[0] < 0) return;
    char buf[4096];
    ssize_t n = ::read(_pipe[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) {
        // The message is bounded: what goes beyond it is read and dropped.
        int room = MESSAGE_SIZE - int(_message.length());
        if (room > 0) _message = _message + string(buf, int(n) < room ? int(n) : room);
        return;
    }
    _pipe_finished = true;
    SingleThread::removeInput(_pipe[0]);
    closePipe(0);
    // Not from inside the pipe's own callback.
    if (_terminated) SingleThread::post([this] { StarterProcess::dispatchEnd(); });
}

void QvrsCkptProcess::dispatchEnd() {
    _terminated = true;
    if (_pipe_finished) StarterProcess::dispatchEnd();
}
