/*
 * Wraps one descriptor and puts a time limit on its waits for readiness. The transfer calls go
 * through wait_ready, which polls for the shorter of the time-out and what is left of the
 * deadline, then make the system call and go round again if it was interrupted or would block. The
 * time-out starts afresh with each wait, so only the deadline bounds a whole call. The constructor
 * finds out whether the descriptor is a socket or a pipe, and write chooses its method by that.
 */
#include "coremz/runtime/FileDesc.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

FileDesc::FileDesc(int fd)
    : _fd(fd), _timeout_ms(DEFAULT_TIMEOUT_MS), _is_socket(false), _is_fifo(false) {
    struct stat st;
    if (_fd >= 0 && fstat(_fd, &st) == 0) {
        _is_socket = S_ISSOCK(st.st_mode);
        _is_fifo = S_ISFIFO(st.st_mode);
    }
    if (_is_socket) setNoDelay(_fd);
}

int FileDesc::setNoDelay(int fd) {
    int protocol = 0;
    socklen_t len = sizeof protocol;
    // A descriptor that is no socket fails the query, and a local socket reports another protocol;
    // both give 0 and are left unchanged.
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP)
        return 0;
    // A record goes out whole at once: the answer it asks for never waits
    // for the peer's delayed acknowledgement of an earlier piece.
    int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 1 : -1;
}

FileDesc::~FileDesc() { close(); }

long long FileDesc::nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

FileDesc *FileDesc::open(const char *path, int flags, unsigned mode) {
    int fd;
    do {
        // O_CLOEXEC, here and in the pair and pipe calls, keeps the descriptor from passing to a
        // program started by exec.
        fd = ::open(path, flags | O_CLOEXEC, (mode_t)mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return new FileDesc(fd);
}

int FileDesc::socketpair(FileDesc *&first, FileDesc *&second, int type) {
    first = second = nullptr;
    int sv[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) < 0) return -1;
    first = new FileDesc(sv[0]);
    second = new FileDesc(sv[1]);
    return 0;
}

int FileDesc::pipe(FileDesc *&readEnd, FileDesc *&writeEnd) {
    readEnd = writeEnd = nullptr;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return -1;
    readEnd = new FileDesc(p[0]);
    writeEnd = new FileDesc(p[1]);
    return 0;
}

int FileDesc::wait_ready(short events) {
    // poll skips a negative descriptor, so without this test a closed object would sleep out its
    // whole limit, or for ever when it has none.
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd pfd;
    pfd.fd = _fd;
    pfd.events = events;
    long long start = nowMs();
    for (;;) {
        // What is left of the time-out (this wait) and of the deadline
        // (the whole request), whichever ends first.
        long long now = nowMs();
        bool limited = false;
        long long wait = 0;
        if (_timeout_ms > 0) {
            limited = true;
            // With a time-out of 300000, a start at 1000 and now at 2000, 299000 is left; a
            // deadline of 5000 then cuts the wait to 3000.
            wait = _timeout_ms - (now - start);
        }
        if (_deadline_ms > 0) {
            long long left = _deadline_ms - now;
            if (!limited || left < wait) wait = left;
            limited = true;
        }
        // A deadline already past ends the call without a poll, even if data is there to read.
        if (limited && wait <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        pfd.revents = 0;
        int rc = ::poll(&pfd, 1, !limited ? -1 : wait > INT_MAX ? INT_MAX : int(wait));
        if (rc > 0) return 1;  // ready, or an error/hang-up that the next call reports
        if (rc == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        // An interrupted poll goes round with the time left worked out anew from start, so signals
        // cannot stretch the wait.
        if (errno != EINTR) return -1;
    }
}

ssize_t FileDesc::read(void *buf, size_t len) {
    for (;;) {
        if (wait_ready(POLLIN) <= 0) return -1;
        ssize_t n = ::read(_fd, buf, len);
        if (n >= 0) return n;
        // Another reader may have taken the data between the poll and the read of a non-blocking
        // descriptor; that means waiting again, not an error.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

// After a failure part of the data may already be out, and the -1 does not tell how much. A len of
// 0 returns 0 without a system call.
ssize_t FileDesc::write(const void *buf, size_t len) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        size_t chunk = len - done;
        ssize_t n;
        if (_is_socket) {
            // Never blocks inside the call: a full socket is waited for below,
            // within the time-out.
            n = ::send(_fd, p + done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            if (_is_fifo) {
                // A pipe that polls writable takes PIPE_BUF bytes without blocking.
                if (wait_ready(POLLOUT) <= 0) return -1;
                // A larger blocking write could stall in the kernel beyond the time-out. With a
                // PIPE_BUF of 4096, 10000 bytes go as 4096, 4096 and 1808, each after its own
                // wait.
                if (chunk > PIPE_BUF) chunk = PIPE_BUF;
            }
            n = ::write(_fd, p + done, chunk);
        }
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_ready(POLLOUT) <= 0) return -1;
            continue;
        }
        // A write that returns 0 sets no errno, so one is supplied; trying again could loop
        // without progress.
        if (n == 0) errno = EIO;
        return -1;
    }
    return (ssize_t)len;
}

ssize_t FileDesc::send(const void *buf, size_t len, int flags) {
    for (;;) {
        if (wait_ready(POLLOUT) <= 0) return -1;
        ssize_t n = ::send(_fd, buf, len, flags | MSG_NOSIGNAL);
        // One successful call ends the loop even if it took fewer than len bytes; unlike write,
        // the caller must send the rest.
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    }
}

ssize_t FileDesc::recv(void *buf, size_t len, int flags) {
    for (;;) {
        if (wait_ready(POLLIN) <= 0) return -1;
        ssize_t n = ::recv(_fd, buf, len, flags);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    }
}

ssize_t FileDesc::recvfrom(void *buf, size_t len, int flags, struct sockaddr *from,
                           socklen_t *fromlen) {
    for (;;) {
        if (wait_ready(POLLIN) <= 0) return -1;
        ssize_t n = ::recvfrom(_fd, buf, len, flags, from, fromlen);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    }
}

ssize_t FileDesc::sendto(const void *buf, size_t len, int flags, const struct sockaddr *to,
                         socklen_t tolen) {
    for (;;) {
        if (wait_ready(POLLOUT) <= 0) return -1;
        ssize_t n = ::sendto(_fd, buf, len, flags | MSG_NOSIGNAL, to, tolen);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    }
}

int FileDesc::close() {
    if (_fd < 0) return 0;
    int fd = _fd;
    // Cleared before the system call, so a second close, or the destructor after an explicit one,
    // finds nothing to do.
    _fd = -1;
    // The descriptor is released even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    return ::close(fd);
}

int FileDesc::endConnection() {
    if (_fd < 0 || !_is_socket) return -1;
    // ENOTCONN counts as done, since there is no connection left to end.
    return ::shutdown(_fd, SHUT_RDWR) == 0 || errno == ENOTCONN ? 0 : -1;
}

int FileDesc::sync() {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fsync(_fd);
}

off_t FileDesc::lseek(off_t offset, int whence) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::lseek(_fd, offset, whence);
}
