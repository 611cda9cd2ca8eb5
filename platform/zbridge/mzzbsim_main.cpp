// mzzbsim: the simulated Zorbane control system.
//
//   mzzbsim gen X Y Z            writes the description of a regular
//                                machine of X by Y by Z base partitions
//   mzzbsim serve FILE DIR [--user NAME]
//                                serves the machine of FILE on DIR's
//                                socket until stopped (SIGTERM or
//                                "mzzbsimctl DIR stop")
//
// DIR is made (or narrowed) to mode 0700; it holds the socket and
// bridge.conf, the bridge configuration that names the machine, its boot
// images and the socket. Only root, the simulator's own account and the
// account given with --user (the daemons' account) are answered.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZbSimMachine.h"
#include "ZbSimProtocol.h"
#include "ZbSimServer.h"

namespace {

// The handler does no more than set this flag, and the loop in serve looks at it between polls.
// volatile sig_atomic_t is a type a handler may write.
volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: mzzbsim gen X Y Z\n"
                 "       mzzbsim serve FILE DIR [--user NAME]\n");
    return 2;
}

bool read_file(const char *name, std::string &text) {
    std::ifstream in(name);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// The directory, mode 0700, owned by the daemons' account when one is
// given (so that it can reach the socket), else by the simulator's own.
bool make_private_dir(std::string &dir, const struct passwd *user) {
    // A directory that already exists is accepted here; the type and owner checks below decide
    // whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    char *real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return false;
    // From here on dir is absolute with its links resolved. The caller builds the socket path from
    // it, so the path in bridge.conf holds in whatever directory its reader runs.
    dir = real;
    std::free(real);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The second owner matters on a restart as root: the earlier run's chown below has already
    // given the directory to the daemons' account.
    if (st.st_uid != ::geteuid() && (user == nullptr || st.st_uid != user->pw_uid)) return false;
    if (::chmod(dir.c_str(), 0700) != 0) return false;
    if (user != nullptr && ::geteuid() == 0 &&
        ::chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0)
        return false;
    return true;
}

bool write_config(const std::string &dir, const zbsim::Machine &m) {
    // Written under a second name and renamed over the real one, so a reader finds either the old
    // file or the complete new one.
    std::string tmp = zbsim::config_path(dir) + ".new";
    {
        // The inner block ends the stream's life, and so flushes and closes the file, before the
        // rename.
        std::ofstream out(tmp);
        if (!out) return false;
        // The order has to follow the machine's images array, as names[i] is written with
        // images[i].
        const char *names[] = {"MLOADER_IMAGE", "CNODE_IMAGE",   "LINUX_IMAGE",
                               "RAMDISK_IMAGE", "CN_LOAD_IMAGE", "ION_LOAD_IMAGE"};
        const char *lx[] = {"LINUX_MLOADER_IMAGE", "LINUX_CN_LOAD_IMAGE", "LINUX_ION_LOAD_IMAGE"};
        out << "MACHINE_NAME=" << m.name << "\n";
        for (int i = 0; i < 6; i++) out << names[i] << "=" << m.images[i] << "\n";
        for (int i = 0; i < 3; i++) out << lx[i] << "=" << m.linux_images[i] << "\n";
        out << "SOCKET=" << zbsim::socket_path(dir) << "\n";
        if (!out) return false;
    }
    return ::rename(tmp.c_str(), zbsim::config_path(dir).c_str()) == 0;
}

// The kernel supplies the peer's uid, not the client. extra counts only with have_extra, since its
// default 0 is root's uid.
bool peer_allowed(int fd, uid_t extra, bool have_extra) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == ::geteuid() || (have_extra && cred.uid == extra);
}

// False when the stream ends, a read fails or times out before a newline, or more than 16 MiB
// (16777216 bytes) has come in. Whatever follows the first newline is dropped.
bool read_request(int fd, std::string &line) {
    char buf[8192];
    while (line.find('\n') == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
        if (line.size() > (16u << 20)) return false;
    }
    size_t nl = line.find('\n');
    if (nl == std::string::npos) return false;
    line.resize(nl);
    return true;
}

// Gives up silently when the peer is gone; a change the request made to the machine stays.
void write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int serve(const char *file, std::string dir, const char *user) {
    std::string text, why;
    if (!read_file(file, text)) {
        std::fprintf(stderr, "mzzbsim: %s: cannot read: %s\n", file, std::strerror(errno));
        return 1;
    }
    zbsim::Machine m;
    if (!zbsim::parse(text, m, why)) {
        std::fprintf(stderr, "mzzbsim: %s: %s\n", file, why.c_str());
        return 1;
    }
    uid_t extra = 0;
    bool have_extra = false;
    struct passwd account;
    if (user != nullptr) {
        struct passwd *pw = ::getpwnam(user);
        if (pw == nullptr) {
            std::fprintf(stderr, "mzzbsim: unknown user %s\n", user);
            return 1;
        }
        // getpwnam's result lies in static storage that a later lookup may overwrite. The copy
        // keeps uid and gid, the fields used below; its string pointers still point into that
        // storage.
        account = *pw;
        extra = pw->pw_uid;
        have_extra = true;
    }
    if (!make_private_dir(dir, have_extra ? &account : nullptr)) {
        std::fprintf(stderr, "mzzbsim: %s: cannot make a private directory\n", dir.c_str());
        return 1;
    }
    std::string sock = zbsim::socket_path(dir);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "mzzbsim: %s: socket path too long\n", sock.c_str());
        return 1;
    }
    // The unlink that follows clears a socket file left by an earlier run, on which bind would
    // fail with EADDRINUSE.
    std::memcpy(addr.sun_path, sock.c_str(), sock.size());
    ::unlink(sock.c_str());
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(lfd, 64) != 0) {
        std::fprintf(stderr, "mzzbsim: %s: %s\n", sock.c_str(), std::strerror(errno));
        return 1;
    }
    ::chmod(sock.c_str(), 0600);
    // Connecting takes write permission on the socket file, so with mode 0600 the daemons' account
    // has to own it. Only root can hand it over.
    if (have_extra && ::geteuid() == 0 &&
        ::chown(sock.c_str(), account.pw_uid, account.pw_gid) != 0) {
        std::fprintf(stderr, "mzzbsim: %s: %s\n", sock.c_str(), std::strerror(errno));
        return 1;
    }
    // Comes after listen, so a client that reads the new file finds a socket that already takes
    // connections.
    if (!write_config(dir, m)) {
        std::fprintf(stderr, "mzzbsim: cannot write %s\n", zbsim::config_path(dir).c_str());
        return 1;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("mzzbsim: serving %s on %s\n", m.name.c_str(), sock.c_str());
    // Into a file or pipe stdout is fully buffered, and without the flush this line would wait
    // there while the loop runs.
    std::fflush(stdout);
    zbsim::Server server(m);
    bool stop = false;
    // Clients are served one after another, so Server needs no locking; one that sends nothing
    // holds up the others until its 30 second read timeout.
    while (!stop && !stopping) {
        pollfd p = {lfd, POLLIN, 0};
        // The timeout bounds the wait when a signal arrives just before poll starts: the flag is
        // seen within half a second. A signal during poll makes it return -1, and the loop
        // condition is tested again.
        int r = ::poll(&p, 1, 500);
        if (r <= 0) continue;
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval tv = {30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request;
        // Checked before anything is read, so a refused peer's request never reaches handle.
        if (!peer_allowed(fd, extra, have_extra)) {
            write_all(fd, "rc -1\nnot allowed\n");
        } else if (read_request(fd, request)) {
            // stop may be set in here, yet the answer is still sent and the connection closed
            // before the loop ends.
            write_all(fd, server.handle(request, stop));
        }
        ::close(fd);
    }
    ::close(lfd);
    ::unlink(sock.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "gen") == 0) {
        int x = std::atoi(argv[2]), y = std::atoi(argv[3]), z = std::atoi(argv[4]);
        // atoi gives 0 for a word that is not a number, so the lower bound refuses "gen a 1 1" as
        // well.
        if (x < 1 || y < 1 || z < 1 || x > 36 || y > 36 || z > 36) {
            std::fprintf(stderr, "mzzbsim: sizes must be 1 to 36\n");
            return 1;
        }
        std::fputs(zbsim::generate(x, y, z).c_str(), stdout);
        return 0;
    }
    if ((argc == 4 || argc == 6) && std::strcmp(argv[1], "serve") == 0) {
        const char *user = nullptr;
        if (argc == 6) {
            if (std::strcmp(argv[4], "--user") != 0) return usage();
            user = argv[5];
        }
        return serve(argv[2], argv[3], user);
    }
    return usage();
}
