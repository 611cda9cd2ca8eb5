#include "coremz/api/MzSpawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "coremz/api/ApiClient.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

namespace {

std::mutex last_error_lock;
string last_error;

// The longest answer record taken; an answer is one int.
const uint32_t MAX_ANSWER = 1024;

bool read_exactly(int fd, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

void set_receive_timeout(int fd, int ms) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A stream connection to port on host, within ms; -1 when none.
int connect_to(const char *host, int port, int ms) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    if (getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr) return -1;
    int fd = -1;
    for (struct addrinfo *a = res; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        set_receive_timeout(fd, ms);
        int rc;
        do {
            rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

}  // namespace

namespace mzspawn {

bool readAnswer(int fd, int &value) {
    std::string record;
    for (;;) {
        char head[4];
        if (!read_exactly(fd, head, sizeof head)) return false;
        uint32_t word;
        memcpy(&word, head, sizeof word);
        word = ntohl(word);
        uint32_t len = word & 0x7fffffffu;
        if (record.size() + len > MAX_ANSWER) return false;
        size_t at = record.size();
        record.resize(at + len);
        if (len > 0 && !read_exactly(fd, &record[at], len)) return false;
        if (word & 0x80000000u) break;
    }
    if (record.size() < 4) return false;
    uint32_t v;
    memcpy(&v, record.data(), sizeof v);
    value = int(ntohl(v));
    return true;
}

}  // namespace mzspawn

int mz_spawn_mpich_task(const char *host, const char *step_id, const char *command, int stdio) {
    if (host == nullptr || *host == '\0' || step_id == nullptr || command == nullptr) return -1;
    MzError *why = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&why);
    if (process == nullptr) {
        if (why != nullptr) {
            dprintfx(D_FULLDEBUG, "mz_spawn_mpich_task: the configuration cannot be read.\n");
            delete why;
        }
        return MZ_SPAWN_NO_CONNECTION;
    }
    int port = process->startdPort();
    int timeout = mzapi::requestTimeoutMs();
    int fd = connect_to(host, port, timeout);
    if (fd < 0) {
        dprintfx(D_FULLDEBUG, "mz_spawn_mpich_task: cannot connect to %s port %d: %s\n", host, port,
                 strerror(errno));
        return MZ_SPAWN_NO_CONNECTION;
    }
    // The stream writes on a copy of the descriptor; the answers are read
    // from the descriptor itself, a record at a time, so that nothing the
    // task writes after them is taken into a buffer.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        ::close(fd);
        return MZ_SPAWN_NO_CONNECTION;
    }
    int rc = MZ_SPAWN_NO_CONNECTION;
    {
        MzStream s(new FileDesc(copy));
        s.encode();
        int code = MZ_CMD_SPAWN_MPICH_TASK;
        string step(step_id);
        int first = 0;
        bool ok = sendIdentity(s) && s.endofrecord(TRUE) && s.route(code) && s.route(step) &&
                  s.endofrecord(TRUE) && mzspawn::readAnswer(fd, first);
        if (ok && (first == 0 || first == 1)) {
            // 1: the step's master task runs there, and its starter takes
            // the process manager's pid (this program's parent) first.
            int manager = int(getppid());
            string text(command);
            int io = stdio;
            ok = (first == 0 || s.route(manager)) && s.route(text) && s.route(io) &&
                 s.endofrecord(TRUE) && mzspawn::readAnswer(fd, rc);
            if (!ok) rc = MZ_SPAWN_NO_CONNECTION;
        } else if (ok) {
            rc = first;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    // The task's output may take its time.
    set_receive_timeout(fd, 0);
    return fd;
}

void mz_spawn_mpich_error(const char *text) {
    if (text == nullptr) return;
    {
        std::lock_guard<std::mutex> l(last_error_lock);
        last_error = text;
    }
    dprintfx(D_FULLDEBUG, "mz_spawn_mpich_error: %s", text);
}

string mz_spawn_mpich_last_error() {
    std::lock_guard<std::mutex> l(last_error_lock);
    return last_error;
}
