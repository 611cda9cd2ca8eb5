/*
 * Opens listening sockets and owns their descriptors. Both open methods build the socket in a
 * local descriptor and hand it to setFileDesc only once every step has worked, so a failed open
 * leaves the descriptor object held before untouched. Failures save errno ahead of logging and
 * closing, which may change it, and restore it for the caller.
 */
#include "coremz/net/ListenInfo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/debug.h"

ListenInfo::ListenInfo() : state(0), _fd(nullptr), _socket_type(0) {}

ListenInfo::~ListenInfo() {
    delete _fd;
    _fd = nullptr;
}

void ListenInfo::close() {
    // The object itself stays, so fileDesc() is still non-null afterwards; the listener's start
    // methods open a socket anew only after setFileDesc(nullptr).
    if (_fd) _fd->close();
}

const string &ListenInfo::identity() { return _identity; }

void ListenInfo::setFileDesc(FileDesc *fd) {
    // Handing in the object already held must not free it.
    if (fd != _fd) delete _fd;
    _fd = fd;
}

// ---------------------------------------------------------------------------

InetListenInfo::InetListenInfo(int p) : port(p), security(0) {}

const string &InetListenInfo::identity() {
    if (_identity.empty()) {
        // The text is kept once built, so with port 0 it should first be asked for after open has
        // stored the real port.
        _identity = "port ";
        _identity += port;
    }
    return _identity;
}

int InetListenInfo::open(int type, int anyAddress) {
    if (port < 0 || port > 65535) {
        dprintfx(D_ALWAYS, "Cannot listen on port %d: not a port number.\n", port);
        errno = EINVAL;
        return -1;
    }
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "Cannot create a socket for port %d: %s\n", port, strerror(err));
        errno = err;
        return -1;
    }
    int one = 1;
    // Lets a restarted daemon bind while old connections on the port are still in TIME_WAIT.
    // Datagram sockets go without it, as on Linux it would let two of them share a port.
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls stop at the first failure, so errno belongs to that one. getsockname overwrites
    // the address with the one really bound.
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 128) != 0) ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "Cannot listen on port %d: %s\n", port, strerror(err));
        ::close(fd);
        errno = err;
        return -1;
    }
    port = ntohs(a.sin_port);
    _socket_type = type;
    setFileDesc(new FileDesc(fd));
    return 0;
}

// ---------------------------------------------------------------------------

UnixListenInfo::UnixListenInfo(const char *p, uid_t owner, gid_t group)
    : path(p ? p : ""), owner_uid(owner), owner_gid(group), _created(false) {}

UnixListenInfo::~UnixListenInfo() {
    // Set only after a successful bind, so a file that made open fail is never removed here.
    if (_created) ::unlink(path.data());
}

const string &UnixListenInfo::identity() {
    if (_identity.empty()) _identity = string("path ") + path;
    return _identity;
}

bool UnixListenInfo::peerAllowed(uid_t uid) const {
    // Without the test for -1, "no owner" would itself match a peer whose uid is uid_t(-1).
    return uid == 0 || uid == geteuid() || (owner_uid != uid_t(-1) && uid == owner_uid);
}

int UnixListenInfo::open(int type) {
    const char *p = path.data();
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The >= keeps one byte for the closing zero, which the memset supplies: with Linux's 108-byte
    // sun_path, 107 characters fit and 108 do not.
    if (path.empty() || size_t(path.length()) >= sizeof a.sun_path) {
        dprintfx(D_ALWAYS, "Cannot listen on \"%s\": the path is empty or too long.\n", p);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(a.sun_path, p, size_t(path.length()));

    // The directory: created for the socket when missing, closed to others.
    string dir = path;
    const char *slash = strrchr(p, '/');
    // "/run/x/sock" gives "/run/x"; a bare name or one directly under the root has no directory to
    // make.
    if (slash && slash != p) {
        dir = string(p, int(slash - p));
        struct stat ds;
        if (::stat(dir.data(), &ds) != 0) {
            // Only a missing directory is created, and only its last level: mkdir fails if the
            // parent is missing too.
            if (errno != ENOENT || ::mkdir(dir.data(), 0700) != 0) {
                int err = errno;
                dprintfx(D_ALWAYS, "Cannot listen on \"%s\": directory %s: %s\n", p, dir.data(),
                         strerror(err));
                errno = err;
                return -1;
            }
        }
    }

    // Only a socket left behind is replaced.
    struct stat st;
    // lstat looks at a symbolic link itself, so a link is refused even when it points to a socket.
    // A stale socket must go, because bind fails on an existing path.
    if (::lstat(p, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            dprintfx(D_ALWAYS,
                     "Cannot listen on \"%s\": a file that is not a socket is in the way.\n", p);
            errno = EEXIST;
            return -1;
        }
        ::unlink(p);
    }

    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "Cannot create a socket for \"%s\": %s\n", p, strerror(err));
        errno = err;
        return -1;
    }
    // The socket is closed to others before anyone can connect: a stream
    // socket accepts nothing before listen().
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "Cannot bind \"%s\": %s\n", p, strerror(err));
        ::close(fd);
        errno = err;
        return -1;
    }
    _created = true;
    // An id of -1 tells chown to leave that one unchanged, so owner or group can be given alone.
    // listen comes last, once mode and owner are set.
    if (::chmod(p, 0600) != 0 ||
        ((owner_uid != uid_t(-1) || owner_gid != gid_t(-1)) &&
         ::chown(p, owner_uid, owner_gid) != 0) ||
        (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
        int err = errno;
        dprintfx(D_ALWAYS, "Cannot listen on \"%s\": %s\n", p, strerror(err));
        ::close(fd);
        ::unlink(p);
        // The file is already gone, so the destructor must not unlink whatever may be at the path
        // by then.
        _created = false;
        errno = err;
        return -1;
    }
    _socket_type = type;
    setFileDesc(new FileDesc(fd));
    return 0;
}
