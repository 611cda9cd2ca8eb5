/*
 * Exercises FileDesc over pipes, socket pairs, a loopback TCP connection and a temporary file,
 * checking both return values and errno. The wait and transfer tests get two connected descriptors
 * from make_ends, then let one end stall, close, trickle or stream while the other is checked. Two
 * limits are told apart: a time-out that applies to a single wait, and a deadline that bounds a
 * whole series of them. Ownership matters throughout, since dropping a wrapper closes its
 * descriptor and is how a test makes a peer disappear.
 */
#include "coremz/runtime/FileDesc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Ends {
    std::unique_ptr<FileDesc> a, b;  // a writes, b reads
};

Ends make_ends(bool socket, int timeout_ms) {
    FileDesc *x = nullptr, *y = nullptr;
    // A pipe has one direction and its read end comes first, so the arguments are swapped: y reads
    // and x writes, which keeps a as the writer in both cases.
    int rc = socket ? FileDesc::socketpair(x, y) : FileDesc::pipe(y, x);
    EXPECT_EQ(0, rc);
    x->setTimeout(timeout_ms);
    y->setTimeout(timeout_ms);
    return Ends{std::unique_ptr<FileDesc>(x), std::unique_ptr<FileDesc>(y)};
}

TEST(FileDescWaits, SilentPeerEndsEveryWaitWithATimeOut) {
    for (bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket pair" : "pipe");
        Ends e = make_ends(socket, 100);
        char c;
        // Cleared first, so that a value left by an earlier call cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(-1, e.b->read(&c, 1));
        EXPECT_EQ(ETIMEDOUT, errno);

        // Nobody reads: a write larger than any kernel buffer cannot finish.
        std::vector<char> big(8 * 1024 * 1024, 'w');
        errno = 0;
        // Part of the data does fit in the kernel buffer, yet the result expected is -1, not a
        // partial count.
        EXPECT_EQ(-1, e.a->write(big.data(), big.size()));
        EXPECT_EQ(ETIMEDOUT, errno);
    }
}

TEST(FileDescWaits, ClosedPeerGivesEndOfDataAndAFailedWrite) {
    for (bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket pair" : "pipe");
        Ends e = make_ends(socket, 5000);
        char c;
        // Destroying the writer closes it. Were it left open, the read would run into the 5000 ms
        // time-out and return -1 instead of 0.
        e.a.reset();
        EXPECT_EQ(0, e.b->read(&c, 1));
    }
    // Writing to a socket whose peer has gone fails with EPIPE; the process
    // is not killed by SIGPIPE.
    Ends e = make_ends(true, 5000);
    e.b.reset();
    errno = 0;
    EXPECT_EQ(-1, e.a->write("x", 1));
    EXPECT_EQ(EPIPE, errno);
}

TEST(FileDescTransfer, FullWriteOfALargeBufferArrivesWhole) {
    for (bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket pair" : "pipe");
        Ends e = make_ends(socket, 5000);
        std::vector<char> out(3 * 1024 * 1024 + 5);
        // 251 does not divide the usual block sizes, so lost or swapped blocks show up: 4096 % 251
        // is 80, hence data shifted by one 4096-byte block differs everywhere.
        for (size_t i = 0; i < out.size(); ++i) out[i] = (char)(i % 251);
        ssize_t wrote = 0;
        // The buffer exceeds what the kernel holds, so writing needs a reader at the same time.
        // The plain variable wrote is read only after join().
        std::thread w([&] { wrote = e.a->write(out.data(), out.size()); });
        std::vector<char> in(out.size());
        size_t got = 0;
        while (got < in.size()) {
            // One read may return fewer bytes than asked for, so the pieces are added up.
            ssize_t n = e.b->read(in.data() + got, in.size() - got);
            ASSERT_GT(n, 0);
            got += (size_t)n;
        }
        w.join();
        EXPECT_EQ((ssize_t)out.size(), wrote);
        EXPECT_TRUE(in == out);
    }
}

int no_delay(int fd) {
    int on = -1;
    socklen_t len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
    return on;
}

// Both ends of a loopback TCP connection send at once when wrapped: the
// connecting end and the accepted one.
TEST(FileDescSockets, TcpConnectionsSendWithoutDelay) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(lfd, 1));
    socklen_t alen = sizeof a;
    // The port was left 0 for the kernel to choose; this reads the chosen one back for connect().
    ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<struct sockaddr *>(&a), &alen));
    int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(cfd, 0);
    // Completes through the listen backlog before accept4() runs, so one thread can play both
    // sides.
    ASSERT_EQ(0, ::connect(cfd, reinterpret_cast<struct sockaddr *>(&a), sizeof a));
    int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(sfd, 0);
    ::close(lfd);
    EXPECT_EQ(0, no_delay(cfd)) << "a bare socket starts with the delay";
    FileDesc client(cfd), served(sfd);
    EXPECT_EQ(1, no_delay(cfd));
    EXPECT_EQ(1, no_delay(sfd));
    // Not a TCP socket: nothing to set, nothing fails.
    FileDesc *x = nullptr, *y = nullptr;
    ASSERT_EQ(0, FileDesc::socketpair(x, y));
    EXPECT_EQ(0, FileDesc::setNoDelay(x->fd()));
    delete x;
    delete y;
}

TEST(FileDescFile, OpenSeekSyncAndClose) {
    char path[] = "/tmp/filedesc_test_XXXXXX";
    // Replaces the X characters in place, which is why path is a writable array.
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    ::close(tmp);

    std::unique_ptr<FileDesc> f(FileDesc::open(path, O_RDWR | O_TRUNC));
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(11, f->write("hello world", 11));
    EXPECT_EQ(0, f->sync());
    // Offset 6 is the "w", leaving 5 bytes: the read below asks for 16 and returns 5, and the
    // zeroed buffer ends the string.
    EXPECT_EQ(6, f->lseek(6, SEEK_SET));
    char buf[16] = {0};
    EXPECT_EQ(5, f->read(buf, sizeof buf));
    EXPECT_STREQ("world", buf);
    EXPECT_EQ(0, f->read(buf, sizeof buf)) << "end of file";

    EXPECT_EQ(0, f->close());
    EXPECT_EQ(-1, f->fd());
    EXPECT_EQ(0, f->close()) << "closing twice is harmless";
    errno = 0;
    EXPECT_EQ(-1, f->read(buf, 1));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, f->write("x", 1));
    EXPECT_EQ(-1, f->sync());
    unlink(path);

    errno = 0;
    EXPECT_EQ(nullptr, FileDesc::open("/nonexistent-dir/file", O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
}

}  // namespace

namespace {

// A peer that sends a byte now and then keeps every single wait short; the
// deadline still ends the reads once it has passed.
TEST(FileDescWaits, DeadlineEndsAReadOfATricklingPeer) {
    Ends e = make_ends(true, 5000);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            char c = 't';
            if (e.a->write(&c, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // An absolute time on the nowMs() clock, not a duration. With a byte about every 20 ms, the
    // 5000 ms wait limit is not reached, so ETIMEDOUT must come from the deadline.
    e.b->setDeadline(FileDesc::nowMs() + 300);
    int got = 0;
    char c;
    errno = 0;
    while (e.b->read(&c, 1) == 1) got++;
    // Saved at once, as the calls that end the thread may change errno.
    int err = errno;
    stop = true;
    trickle.join();
    EXPECT_EQ(ETIMEDOUT, err);
    EXPECT_GT(got, 0) << "bytes before the deadline are read";

    // Cleared, the per-wait time-out alone applies again.
    e.b->setDeadline(0);
    char w = 'x';
    ASSERT_EQ(1, e.a->write(&w, 1));
    EXPECT_EQ(1, e.b->read(&c, 1));
}

TEST(FileDescWaits, PassedDeadlineEndsAWriteToAFullSocket) {
    Ends e = make_ends(true, 0);  // no per-wait time-out at all
    // The only limit on this write: if it were ignored, the test would hang rather than fail.
    e.a->setDeadline(FileDesc::nowMs() + 200);
    std::vector<char> big(8 * 1024 * 1024, 'w');
    errno = 0;
    EXPECT_EQ(-1, e.a->write(big.data(), big.size()));
    EXPECT_EQ(ETIMEDOUT, errno);
}

}  // namespace
