// A descriptor object: one open file, pipe end or socket. Every wait for the
// descriptor to become readable or writable is bounded by the object's
// time-out, so a peer that goes silent cannot hold a thread for ever. A TCP
// connection it takes over sends without delay (TCP_NODELAY): its writers
// hand it whole records, and nothing is held back for the peer's
// acknowledgement.
#ifndef COREMZ_FILEDESC_H
#define COREMZ_FILEDESC_H

#include <sys/types.h>
#include <sys/socket.h>

class FileDesc {
  public:
    // Takes over fd; the destructor closes it.
    explicit FileDesc(int fd);
    virtual ~FileDesc();
    FileDesc(const FileDesc &) = delete;
    FileDesc &operator=(const FileDesc &) = delete;

    // Opens a file; null on failure (errno set).
    static FileDesc *open(const char *path, int flags, unsigned mode = 0);
    // A connected pair of sockets (type SOCK_STREAM or SOCK_DGRAM) and a pipe
    // (read end, write end). 0 on success, -1 on failure (errno set; the
    // pointers are left null).
    static int socketpair(FileDesc *&first, FileDesc *&second, int type = SOCK_STREAM);
    static int pipe(FileDesc *&readEnd, FileDesc *&writeEnd);

    int fd() const { return _fd; }

    // Turns Nagle's algorithm off on a TCP socket: 1 done, 0 not a TCP
    // socket, -1 the option could not be set (errno set).
    static int setNoDelay(int fd);

    // Longest wait, in milliseconds, for the descriptor to be ready; 0 or
    // less waits without limit. New objects take defaultTimeout().
    void setTimeout(int ms) { _timeout_ms = ms; }
    int timeout() const { return _timeout_ms; }
    static int defaultTimeout() { return DEFAULT_TIMEOUT_MS; }
    enum { DEFAULT_TIMEOUT_MS = 300 * 1000 };

    // A moment (nowMs() clock) after which no wait goes on, however much
    // the peer still sends: the time-out bounds each wait, the deadline
    // all of them together (a whole request). 0 clears it.
    void setDeadline(long long ms) { _deadline_ms = ms; }
    long long deadline() const { return _deadline_ms; }
    // Milliseconds of the monotonic clock.
    static long long nowMs();

    // Reads at most len bytes once data is there: the count read, 0 at end of
    // file, -1 on error or when nothing came within the time-out (errno
    // ETIMEDOUT). Interrupted calls are resumed. A descriptor that carries
    // a secured link overrides both (see coremz/net/ClusterLink.h).
    virtual ssize_t read(void *buf, size_t len);
    // Writes all len bytes (resuming after interruptions and short writes):
    // len, or -1 on error or when the descriptor stayed full for the whole
    // time-out. A socket whose peer has gone gives -1 (EPIPE), not SIGPIPE.
    virtual ssize_t write(const void *buf, size_t len);
    // One socket call each, after waiting (bounded) for the socket to be
    // ready: the count transferred or -1.
    ssize_t send(const void *buf, size_t len, int flags);
    ssize_t recv(void *buf, size_t len, int flags);
    ssize_t recvfrom(void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen);
    ssize_t sendto(const void *buf, size_t len, int flags, const struct sockaddr *to,
                   socklen_t tolen);

    // Closes the descriptor (once); the result of close, 0 when already closed.
    int close();
    // Ends a connection for its peer, whose reads then meet the end of the
    // data: a socket is shut down both ways (also when another descriptor
    // still holds it open); a secured link says first that it closes. The
    // descriptor itself stays open until close. 0 done, -1 not a socket
    // or already closed (nothing done).
    virtual int endConnection();
    int sync();
    off_t lseek(off_t offset, int whence);

  private:
    // Waits until the descriptor is ready for events (POLLIN / POLLOUT):
    // 1 ready, 0 time-out or deadline passed (errno ETIMEDOUT), -1 error.
    int wait_ready(short events);

    int _fd;
    int _timeout_ms;
    long long _deadline_ms = 0;
    bool _is_socket;
    bool _is_fifo;
};

#endif
