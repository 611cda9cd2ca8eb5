/*
 * Hands a task request that reached the startd over to the starter of its step by passing the
 * connection's descriptor across a Unix-domain socket. The handler reads the step id, looks up the
 * step's starter and owner, compares the owner with the requester's uid, and only then calls
 * passConnection. Each refusal after a readable request, a failed pass included, ends in one
 * answer record written here. After a successful pass the stream is put on a dead descriptor, so
 * that two processes never read the same connection.
 */
#include "startd/StartdSpawn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"

// The kernel gives the receiver its own duplicate of fd, so the caller still owns fd and has to
// close it. True means that both sends were accepted whole, not that the receiver has acted on
// them: no answer is read.
bool passConnection(const std::string &path, int command, int fd) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The path must leave room for the zero byte that memset put behind it: with Linux's 108-byte
    // sun_path, 107 characters fit and 108 are refused. An empty path gets the same errno.
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(a.sun_path, path.data(), path.size());
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int rc;
    do {
        rc = ::connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    } while (rc != 0 && errno == EINTR);
    bool ok = rc == 0;
    if (ok) {
        // Bounds each send to five seconds, so a listener that stops reading cannot hold this
        // thread for good. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
        // SIGPIPE.
        struct timeval tv = {5, 0};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssize_t n;
        do {
            n = ::send(s, &command, sizeof command, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        ok = n == ssize_t(sizeof command);
    }
    if (ok) {
        // Two zero bytes of check data carry the descriptor.
        char data[2] = {0, 0};
        struct iovec iov = {data, sizeof data};
        // The union aligns the byte buffer for a cmsghdr. CMSG_SPACE counts the trailing padding
        // and CMSG_LEN does not: 24 and 20 bytes for one int on 64-bit Linux.
        union {
            char buf[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } control;
        memset(&control, 0, sizeof control);
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
        ssize_t n;
        do {
            n = ::sendmsg(s, &msg, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        ok = n == ssize_t(sizeof data);
    }
    // close may change errno, and the caller prints the reason of the failure from it.
    int e = errno;
    ::close(s);
    errno = e;
    return ok;
}

void SpawnMpichTaskInboundTransaction::set_thread_control() { Thread::loseControl(); }

void SpawnMpichTaskInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string step;
    if (!s.route(step)) {
        dprintfx(D_ALWAYS, "SpawnMpichTask: the request from %s cannot be read.\n",
                 _peer ? _peer->name().data() : "an unknown machine");
        _result = 0;
        return;
    }
    Startd *d = Startd::theStartd;
    // The first reason that applies stands. The order matters: owner is filled in by the lookup,
    // and peerUid is compared only once the stream is authenticated.
    const char *refusal = nullptr;
    pid_t starter = -1;
    int owner = -1;
    if (d == nullptr) {
        refusal = "no startd";
    } else if (!d->steps().starterAndOwner(step, starter, owner)) {
        refusal = "the step does not run here";
    } else if (!s.isAuthenticated() || s.peerUid() != owner) {
        refusal = "the requester does not own the step";
    }
    std::string path;
    if (refusal == nullptr) {
        path = std::string(d->commDirectory().data()) + "/." + std::to_string(starter) + "_pos_sun";
        if (!passConnection(path, STARTER_PASS_OPEN_SOCKET_MPICH, s.get_fd())) {
            dprintfx(D_ALWAYS, "SpawnMpichTask: Cannot pass the connection to %s: %s\n",
                     path.c_str(), strerror(errno));
            // The connection is still this side's after a failed pass, so the requester gets its
            // answer through the common refusal path.
            refusal = "its starter does not take tasks";
        }
    }
    if (refusal != nullptr) {
        dprintfx(D_ALWAYS,
                 "SpawnMpichTask: A task of step %s from %s (user %s) is not started: %s.\n",
                 step.data(), _peer ? _peer->name().data() : "an unknown machine",
                 s.userName().data(), refusal);
        s.encode();
        int answer = SPAWN_STEP_NOT_FOUND;
        // A refusal that was delivered counts as success, which is why the stream is turned back
        // to reading afterwards.
        _result = s.route(answer) && s.endofrecord(TRUE);
        s.decode();
        return;
    }
    dprintfx(D_FULLDEBUG,
             "SpawnMpichTask: A task request of step %s went to its starter (pid %d).\n",
             step.data(), int(starter));
    // The starter reads and answers on the connection now: this side reads
    // no more of it. The stream's descriptor becomes one whose other end is
    // closed, so the batch ends here as a connection that ended.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        // dup3 closes this process's copy of the connection and reuses its number, so the stream's
        // descriptor stays valid while the starter's copy stays open. With both ends of the pair
        // closed below, a read here finds the end of the stream at once.
        int rc = ::dup3(pair[0], s.get_fd(), O_CLOEXEC);
        ::close(pair[0]);
        ::close(pair[1]);
        if (rc < 0 && s.fileDesc()) s.fileDesc()->close();
    } else if (FileDesc *f = s.fileDesc()) {
        f->close();
    }
    _result = 1;
}

void registerStartdSpawn(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_SPAWN_MPICH_TASK, "SpawnMpichTask",
                           &CommandDriver<SpawnMpichTaskInboundTransaction>::run);
}
