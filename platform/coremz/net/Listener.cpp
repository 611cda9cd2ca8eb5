#include "coremz/net/Listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "coremz/net/CommandTable.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/model/Machine.h"
#include "coremz/config/HostLookup.h"
#include "coremz/config/MzConfig.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

namespace {

// The code a driver on this thread read and handed back (see handBackCode).
thread_local bool code_handed_back = false;
thread_local int handed_back_code = 0;

bool take_handed_back(int &code) {
    if (!code_handed_back) return false;
    code_handed_back = false;
    code = handed_back_code;
    return true;
}

// A kind of log line that is written at most once per interval; the lines
// left out in between are counted in the next one.
class BoundLog {
  public:
    // True when a line is due now; left_out is then the text that tells of
    // the lines left out since the last one ("" when none were).
    bool due(string &left_out) {
        long long now = FileDesc::nowMs();
        if (_written && now - _last_ms < Listener::BOUND_LOG_INTERVAL_MS) {
            _quiet++;
            return false;
        }
        left_out =
            _quiet > 0 ? string::format(" (%d more since the last such line)", _quiet) : string();
        _written = true;
        _last_ms = now;
        _quiet = 0;
        return true;
    }

  private:
    bool _written = false;
    long long _last_ms = 0;
    int _quiet = 0;
};

// Connections that could not be served for want of a descriptor, on any
// connection thread of the process.
std::mutex serve_log_lock;
BoundLog serve_log;

// The bounds as the process's configuration gives them now.
struct Bounds {
    int total;
    int per_host;
    int request_seconds;
};

Bounds current_bounds() {
    Bounds b{Listener::DEFAULT_MAX_CONNECTIONS, Listener::DEFAULT_MAX_CONNECTIONS_PER_HOST,
             Listener::DEFAULT_REQUEST_TIMEOUT};
    MzConfig *c = MzConfig::installed();
    if (c == nullptr) return b;
    b.total = c->param_int("MAX_CONNECTIONS", Listener::DEFAULT_MAX_CONNECTIONS, 1, 1000000);
    b.per_host = c->param_int("MAX_CONNECTIONS_PER_HOST",
                              Listener::DEFAULT_MAX_CONNECTIONS_PER_HOST, 1, 1000000);
    b.request_seconds =
        c->param_int("REQUEST_TIMEOUT", Listener::DEFAULT_REQUEST_TIMEOUT, 1, 7 * 24 * 3600);
    return b;
}

// Bytes that have come on a socket and wait to be read.
int pending_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// The numeric address of a peer, the key of its connection count (no name
// look-up before a connection is taken or refused).
std::string numeric_host(const struct sockaddr *addr, socklen_t len) {
    char host[NI_MAXHOST];
    if (len > 0 && getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
        return host;
    return "unknown";
}

}  // namespace

struct Listener::Endpoint {
    Listener *owner;
    ListenInfo *info;
    int type;  // SOCK_STREAM or SOCK_DGRAM
    bool unix_domain;
    int wake[2];  // written to by stop
    // Used by the endpoint's own thread only.
    BoundLog full_log;
    BoundLog host_log;
    BoundLog accept_log;
    BoundLog waiting_log;
    // Guarded by the listener's _m (written on connection threads).
    BoundLog authenticated_host_log;
};

struct Listener::Connection {
    Listener *owner;
    Endpoint *ep;
    int fd;
    struct sockaddr_storage addr;
    socklen_t addr_len;
    std::string host;  // numeric peer address; "" on a Unix-domain socket
    // Where the connection counts: nowhere (served by serveAccepted), with
    // those that wait for their credential, with the open ones while its
    // credential (come whole) is checked, with the authenticated ones of
    // its host, or only until its thread ends (it gave up its place to a
    // newer one while it waited, or was refused after its credential).
    // Guarded by the listener's _m.
    enum Count { UNCOUNTED, WAITING, CHECKING, AUTHENTICATED, GIVEN_UP, REFUSED } count = UNCOUNTED;
    // The first bytes of its credential have come and its thread reads
    // them: once they are out of the socket, the socket no longer tells
    // that they came. Guarded by the listener's _m.
    bool heard = false;
};

namespace {

// A datagram's stream: the datagram's bytes in memory, with the socket it
// came on as the stream's connection, so that a transaction that ran to
// its end counts as delivered.
class DatagramStream : public MzStream {
  public:
    DatagramStream(datum *block, int socket_fd) : MzStream(block, 1), _socket(socket_fd) {}
    int get_fd() override { return _socket; }

  private:
    int _socket;
};

// The peer of a connection or datagram, as the peer machine hook takes it.
const char *const peer_label = "Listener connection";

// The peer's machine for a connection or datagram, with the reference its
// look-up handed out; given back when the serving is over.
RefHolder<Machine> peer_for(Listener::PeerMachineFcn fcn, const string &host) {
    Machine *m = fcn(host.data());
    return RefHolder<Machine>::adopt(m ? m : Listener::default_peer_machine(host.data()),
                                     peer_label);
}

// The listener whose endpoint or connection the calling thread serves (a
// driver may stop its own listener, for example on a shutdown order).
thread_local Listener *serving_endpoint = nullptr;
thread_local Listener *serving_connection = nullptr;
thread_local int serving_fd = -1;

// The credential that opens a stream connection: 1 accepted (the stream's
// identity is set), 0 refused (logged). received(arg) is told once the
// credential has come whole, before it is checked.
int listener_authenticate(MzStream &stream, const char *from, ListenInfo *info,
                          void (*received)(void *) = nullptr, void *arg = nullptr) {
    if (receiveIdentity(stream, received, arg) == MZ_IDENTITY_OK) return 1;
    dprintfx(D_ALWAYS | D_SECURITY,
             "%s: Connection from %s on %s refused: it carries no valid credential.\n",
             dprintf_command(), from, info->identity().data());
    return 0;
}

// Test runs can record what the daemons receive, as seeds for the request
// fuzz targets: with MIROZ_RECORD_CORPUS naming a directory, each stream
// connection's bytes after its first record (the credential, never kept)
// are written to a file of their own there, named after the program.
class RequestRecorder {
  public:
    explicit RequestRecorder(MzStream &stream) : _dir(secure_getenv("MIROZ_RECORD_CORPUS")) {
        if (_dir && *_dir) stream.copyReadsTo(&_bytes, LIMIT);
    }
    ~RequestRecorder() {
        if (!_dir || !*_dir) return;
        // Past the fragments of the first record.
        size_t at = 0;
        for (;;) {
            if (at + 4 > _bytes.size()) return;
            uint32_t mark;
            memcpy(&mark, _bytes.data() + at, 4);
            mark = ntohl(mark);
            at += 4 + (mark & 0x7fffffffu);
            if (mark & 0x80000000u) break;
        }
        if (at >= _bytes.size()) return;
        static std::atomic<int> serial{0};
        char path[4096];
        snprintf(path, sizeof path, "%s/%s-%d-%d", _dir, program_invocation_short_name,
                 int(getpid()), serial++);
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        ssize_t ignored = ::write(fd, _bytes.data() + at, _bytes.size() - at);
        (void)ignored;
        ::close(fd);
    }
    RequestRecorder(const RequestRecorder &) = delete;
    RequestRecorder &operator=(const RequestRecorder &) = delete;

  private:
    enum : size_t { LIMIT = 1024 * 1024 };
    const char *_dir;
    std::string _bytes;
};

}  // namespace

Listener::Listener(CommandTable *table, void *arg)
    : _table(table),
      _arg(arg),
      _timeout_ms(FileDesc::defaultTimeout()),
      _peer_fcn(default_peer_machine) {}

Listener::~Listener() { stop(); }

Machine *Listener::default_peer_machine(const char *host) {
    Machine *m = Machine::find_machine(host);
    if (m) return m;
    m = new Machine(string(host ? host : ""));
    m->get_ref(peer_label);  // the connection's, given back when its serving ends
    return m;
}

string Listener::host_of(const struct sockaddr *addr, socklen_t len) {
    if (addr == nullptr || len == 0 || addr->sa_family == AF_UNIX) return local_host();
    // The resolver sets up its shared tables (the name service switch and
    // its modules) on the first look-up, under locks of its own that the
    // thread checker cannot see: that first look-up is made alone, before
    // any other, and every later one finds them made. It is of the loopback
    // address, which the hosts file answers, so no slow name server holds
    // it. Look-ups are then made side by side: a name server that is slow
    // to answer for one address holds only the connection from there.
    // (Only an authenticated connection's peer is looked up.)
    static std::once_flag resolver_ready;
    std::call_once(resolver_ready, [] {
        struct sockaddr_in loopback;
        memset(&loopback, 0, sizeof loopback);
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char name[NI_MAXHOST];
        (void)getnameinfo(reinterpret_cast<struct sockaddr *>(&loopback), sizeof loopback, name,
                          sizeof name, nullptr, 0, NI_NAMEREQD);
    });
    char host[NI_MAXHOST];
    if (getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        return string(host);
    if (getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
        return string(host);
    return string("unknown");
}

// The canonical name of this host, as the daemons name themselves, so that
// a peer on this host is the same machine whichever way it connected.
string Listener::local_host() {
    char host[256];
    if (gethostname(host, sizeof host) != 0) return string("localhost");
    host[sizeof host - 1] = '\0';
    string name(host);
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    if (mz_getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
        mz_freeaddrinfo(res);
    }
    return name;
}

int Listener::activeConnections() {
    std::lock_guard<std::mutex> l(_m);
    return _running_connections;
}

int Listener::startStream(InetListenInfo *info, int anyAddress) {
    if (info == nullptr) return -1;
    if (info->fileDesc() == nullptr && info->open(SOCK_STREAM, anyAddress) != 0) return -1;
    return start(info, SOCK_STREAM, false);
}

int Listener::startDgram(InetListenInfo *info, int anyAddress) {
    if (info == nullptr) return -1;
    if (info->fileDesc() == nullptr && info->open(SOCK_DGRAM, anyAddress) != 0) return -1;
    return start(info, SOCK_DGRAM, false);
}

int Listener::startUnixStream(UnixListenInfo *info) {
    if (info == nullptr) return -1;
    if (info->fileDesc() == nullptr && info->open(SOCK_STREAM) != 0) return -1;
    return start(info, SOCK_STREAM, true);
}

int Listener::startUnixDgram(UnixListenInfo *info) {
    if (info == nullptr) return -1;
    if (info->fileDesc() == nullptr && info->open(SOCK_DGRAM) != 0) return -1;
    return start(info, SOCK_DGRAM, true);
}

int Listener::start(ListenInfo *info, int type, bool unixDomain) {
    if (info->socketType() != type) {
        dprintfx(D_ALWAYS, "%s: %s is not open for this kind of service.\n", dprintf_command(),
                 info->identity().data());
        return -1;
    }
    Endpoint *ep = new Endpoint{this, info, type, unixDomain, {-1, -1}, {}, {}, {}, {}, {}};
    if (pipe2(ep->wake, O_CLOEXEC) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot serve %s: %s\n", dprintf_command(), info->identity().data(),
                 strerror(errno));
        delete ep;
        return -1;
    }
    info->state = 0;
    {
        std::lock_guard<std::mutex> l(_m);
        _stopping = false;
        _endpoints.push_back(ep);
        _running_endpoints++;
    }
    string name = string("listener ") + info->identity();
    if (Thread::start(Thread::default_attrs, endpoint_thread, ep, 0, name.data()) < 0) {
        std::lock_guard<std::mutex> l(_m);
        _running_endpoints--;
        _endpoints.pop_back();
        ::close(ep->wake[0]);
        ::close(ep->wake[1]);
        delete ep;
        return -1;
    }
    return 0;
}

void Listener::stop() {
    // Called from a thread of this listener, stop waits for the others.
    int self_endpoint = serving_endpoint == this ? 1 : 0;
    int self_connection = serving_connection == this ? 1 : 0;
    std::vector<Endpoint *> eps;
    {
        std::unique_lock<std::mutex> l(_m);
        _stopping = true;
        for (Endpoint *ep : _endpoints) {
            if (compare_and_swap(&ep->info->state, 0, 2)) {
                char c = 1;
                if (::write(ep->wake[1], &c, 1) < 0) {
                    // The pipe is never full: one byte per stop.
                }
            }
        }
        _cv.wait(l, [&] { return _running_endpoints <= self_endpoint; });
        // No endpoint thread but the caller's accepts any more: close the
        // listening sockets, so that a client of a stopping daemon is
        // refused at once instead of waiting out its time-out. (Called from
        // an endpoint's own thread, the sockets close with the listener's
        // ListenInfo.) A later start opens the socket anew.
        if (!self_endpoint)
            for (Endpoint *ep : _endpoints) ep->info->setFileDesc(nullptr);
        // Break off the connections still being served; their threads end
        // once their next read or write fails.
        for (int fd : _connections)
            if (!(self_connection && fd == serving_fd)) ::shutdown(fd, SHUT_RDWR);
        _cv.wait(l, [&] { return _running_connections <= self_connection; });
        // An endpoint whose thread is the caller is freed with the listener.
        if (self_endpoint || self_connection) {
            _retired.insert(_retired.end(), _endpoints.begin(), _endpoints.end());
            _endpoints.clear();
            return;
        }
        eps.swap(_endpoints);
        eps.insert(eps.end(), _retired.begin(), _retired.end());
        _retired.clear();
    }
    for (Endpoint *ep : eps) {
        ::close(ep->wake[0]);
        ::close(ep->wake[1]);
        delete ep;
    }
}

bool Listener::endpoint_stopping(Endpoint *ep) { return ep->info->state != 0; }

void Listener::endpoint_thread(void *arg) {
    Endpoint *ep = static_cast<Endpoint *>(arg);
    Listener *self = ep->owner;
    serving_endpoint = self;
    if (ep->type == SOCK_STREAM)
        self->accept_loop(ep);
    else
        self->datagram_loop(ep);
    std::lock_guard<std::mutex> l(self->_m);
    self->_running_endpoints--;
    self->_cv.notify_all();
}

// Waits ms milliseconds unless the endpoint is stopped first: false then.
bool Listener::pause(Endpoint *ep, int ms) {
    struct pollfd p = {ep->wake[0], POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0 && (p.revents & POLLIN)) return false;
    return !endpoint_stopping(ep);
}

void Listener::accept_loop(Endpoint *ep) {
    int lfd = ep->info->fileDesc() ? ep->info->fileDesc()->fd() : -1;
    int backoff_ms = 0;
    bool full = false;  // at the bound since the last look
    while (lfd >= 0 && !endpoint_stopping(ep)) {
        Bounds bounds = current_bounds();
        int open;
        {
            std::lock_guard<std::mutex> l(_m);
            open = _running_connections - int(_waiting.size());
        }
        if (open >= bounds.total) {
            // New connections wait in the backlog until one of these ends.
            string left_out;
            if (!full && ep->full_log.due(left_out))
                dprintfx(D_ALWAYS,
                         "%s: %d connections are open, the most MAX_CONNECTIONS allows; new "
                         "connections on %s wait%s.\n",
                         dprintf_command(), open, ep->info->identity().data(), left_out.data());
            full = true;
            if (!pause(ep, 50)) break;
            continue;
        }
        full = false;
        struct pollfd p[2] = {{lfd, POLLIN, 0}, {ep->wake[0], POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            dprintfx(D_ALWAYS, "%s: Cannot wait for connections on %s: %s\n", dprintf_command(),
                     ep->info->identity().data(), strerror(errno));
            break;
        }
        if (endpoint_stopping(ep) || (p[1].revents & POLLIN)) break;
        if (!(p[0].revents & POLLIN)) continue;
        Connection *c = new Connection;
        c->owner = this;
        c->ep = ep;
        c->addr_len = sizeof c->addr;
        c->fd = ::accept4(lfd, reinterpret_cast<struct sockaddr *>(&c->addr), &c->addr_len,
                          SOCK_CLOEXEC);
        if (c->fd < 0) {
            int err = errno;
            delete c;
            if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
            // Out of descriptors (or memory), the connection stays in the
            // backlog and the socket stays readable: trying again at once
            // would spin. Pause, longer while it lasts.
            backoff_ms = backoff_ms > 0 ? std::min(2 * backoff_ms, 1000) : 100;
            string left_out;
            if (ep->accept_log.due(left_out))
                dprintfx(D_ALWAYS,
                         "%s: Cannot accept a connection on %s: %s; trying again after a "
                         "pause%s.\n",
                         dprintf_command(), ep->info->identity().data(), strerror(err),
                         left_out.data());
            if (!pause(ep, backoff_ms)) break;
            continue;
        }
        backoff_ms = 0;
        if (!ep->unix_domain)
            c->host = numeric_host(reinterpret_cast<struct sockaddr *>(&c->addr), c->addr_len);
        // Until its credential is accepted a connection counts apart from
        // the authenticated ones, under the same bounds. A new connection
        // beyond them makes the oldest one waiting from its host (or from
        // anywhere) give up its place, the oldest of those that have sent
        // nothing first: so connections that never authenticate delay a
        // user's by no more than its own credential. One whose credential
        // has come whole is being checked and waits no more.
        auto give_up_first = [&](auto matches) -> Connection * {
            Connection *oldest = nullptr;
            for (Connection *w : _waiting) {
                if (!matches(w)) continue;
                if (!w->heard && pending_bytes(w->fd) == 0) return w;
                if (oldest == nullptr) oldest = w;
            }
            return oldest;
        };
        int from_host = 0;
        bool all_waiting = false;
        Connection *gone = nullptr;
        {
            std::lock_guard<std::mutex> l(_m);
            if (_stopping) {
                ::close(c->fd);
                delete c;
                break;
            }
            if (!ep->unix_domain) {
                for (Connection *w : _waiting) from_host += w->host == c->host ? 1 : 0;
                if (from_host >= bounds.per_host)
                    gone = give_up_first([&](Connection *w) { return w->host == c->host; });
            }
            if (gone == nullptr && int(_waiting.size()) >= bounds.total) {
                gone = give_up_first([](Connection *) { return true; });
                all_waiting = true;
            }
            if (gone != nullptr) {
                _waiting.remove(gone);
                gone->count = Connection::GIVEN_UP;
                ::shutdown(gone->fd, SHUT_RDWR);
            }
            _connections.insert(c->fd);
            _running_connections++;
            _waiting.push_back(c);
            c->count = Connection::WAITING;
        }
        if (gone != nullptr) {
            string left_out;
            if ((all_waiting ? ep->waiting_log : ep->host_log).due(left_out)) {
                if (all_waiting)
                    dprintfx(D_ALWAYS,
                             "%s: %d connections wait for their credential, the most "
                             "MAX_CONNECTIONS allows; the oldest on %s is closed%s.\n",
                             dprintf_command(), bounds.total, ep->info->identity().data(),
                             left_out.data());
                else
                    dprintfx(D_ALWAYS,
                             "%s: %d connections from %s wait for their credential, the most "
                             "MAX_CONNECTIONS_PER_HOST allows; the oldest on %s is closed%s.\n",
                             dprintf_command(), from_host, c->host.c_str(),
                             ep->info->identity().data(), left_out.data());
            }
        }
        if (Thread::start(Thread::default_attrs, connection_thread, c, 0, "connection") < 0) {
            connection_ended(c);
            delete c;
            // No thread to be had (logged by Thread::start): give the
            // running ones time to end rather than refuse the next at once.
            if (!pause(ep, 100)) break;
        }
    }
}

namespace {
void count_down(std::map<std::string, int> &counts, const std::string &host) {
    auto it = counts.find(host);
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
}
}  // namespace

bool Listener::await_first_bytes(Connection *c, long long deadline) {
    for (;;) {
        long long left = deadline - FileDesc::nowMs();
        if (_timeout_ms > 0 && left > _timeout_ms) left = _timeout_ms;
        if (left <= 0) return false;
        struct pollfd p = {c->fd, POLLIN, 0};
        int n = ::poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return false;
        break;
    }
    // Nothing of the socket is read before this: a connection whose bytes
    // have come is either marked or has them waiting in its socket.
    std::lock_guard<std::mutex> l(_m);
    if (pending_bytes(c->fd) > 0) c->heard = true;
    return true;
}

void Listener::credential_received(void *arg) {
    Connection *c = static_cast<Connection *>(arg);
    std::lock_guard<std::mutex> l(c->owner->_m);
    if (c->count != Connection::WAITING) return;
    c->owner->_waiting.remove(c);
    c->count = Connection::CHECKING;
}

bool Listener::connection_authenticated(Connection *c, int per_host) {
    int from_host = 0;
    string left_out;
    bool log = false;
    {
        std::lock_guard<std::mutex> l(_m);
        if (c->count == Connection::UNCOUNTED) return true;
        if (c->count == Connection::GIVEN_UP) return false;
        if (c->count == Connection::WAITING) _waiting.remove(c);
        if (!c->host.empty()) {
            auto it = _host_connections.find(c->host);
            from_host = it == _host_connections.end() ? 0 : it->second;
        }
        if (c->host.empty() || from_host < per_host) {
            if (!c->host.empty()) _host_connections[c->host]++;
            c->count = Connection::AUTHENTICATED;
            return true;
        }
        c->count = Connection::REFUSED;
        log = c->ep->authenticated_host_log.due(left_out);
    }
    if (log)
        dprintfx(D_ALWAYS,
                 "%s: Connection from %s on %s refused: %d connections from there are "
                 "open, the most MAX_CONNECTIONS_PER_HOST allows%s.\n",
                 dprintf_command(), c->host.c_str(), c->ep->info->identity().data(), from_host,
                 left_out.data());
    return false;
}

void Listener::connection_ended(Connection *c) {
    std::lock_guard<std::mutex> l(_m);
    if (c->count == Connection::UNCOUNTED) return;
    _connections.erase(c->fd);
    ::close(c->fd);
    _running_connections--;
    if (c->count == Connection::AUTHENTICATED && !c->host.empty())
        count_down(_host_connections, c->host);
    if (c->count == Connection::WAITING) _waiting.remove(c);
    _cv.notify_all();
}

void Listener::connection_thread(void *arg) {
    Connection *c = static_cast<Connection *>(arg);
    Listener *self = c->owner;
    serving_connection = self;
    serving_fd = c->fd;
    self->serve_connection(c);
    self->connection_ended(c);
    delete c;
}

void Listener::serveAccepted(ListenInfo *info, bool unixDomain, int fd, const struct sockaddr *addr,
                             socklen_t len) {
    Endpoint ep{this, info, SOCK_STREAM, unixDomain, {-1, -1}, {}, {}, {}, {}, {}};
    Connection c;
    c.owner = this;
    c.ep = &ep;
    c.fd = fd;
    c.addr_len = 0;
    if (addr && len > 0 && len <= socklen_t(sizeof c.addr)) {
        memcpy(&c.addr, addr, len);
        c.addr_len = len;
    }
    serve_connection(&c);
    ::close(fd);
}

void Listener::serve_link_connection(Connection *c) {
    int sfd = ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
    if (sfd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot serve a connection on %s: %s\n", dprintf_command(),
                 c->ep->info->identity().data(), strerror(errno));
        return;
    }
    const struct sockaddr *addr = reinterpret_cast<struct sockaddr *>(&c->addr);
    string from = (c->host.empty() ? numeric_host(addr, c->addr_len) : c->host).c_str();
    Bounds bounds = current_bounds();
    int request_seconds = bounds.request_seconds;
    int handshake_seconds = std::min<int>(request_seconds, CREDENTIAL_TIMEOUT);
    std::string why;
    FileDesc *fd = _link_acceptor(sfd, addr, handshake_seconds * 1000, why);
    if (fd == nullptr) {
        dprintfx(D_ALWAYS | D_SECURITY, "%s: Connection from %s on %s refused: %s.\n",
                 dprintf_command(), from.data(), c->ep->info->identity().data(), why.c_str());
        return;
    }
    credential_received(c);
    fd->setTimeout(_timeout_ms);
    MzStream stream(fd);
    stream.setPeerAddress(addr, c->addr_len);
    from = host_of(addr, c->addr_len);
    if (!connection_authenticated(c, bounds.per_host)) return;
    RefHolder<Machine> peer = peer_for(_peer_fcn, from);
    long long deadline = 0;
    serve_batch(stream, peer.get(), from.data(), request_seconds, deadline);
    if (FileDesc::nowMs() >= deadline)
        dprintfx(D_ALWAYS,
                 "%s: Connection from %s on %s broken off: a request was not done within %d "
                 "seconds (REQUEST_TIMEOUT).\n",
                 dprintf_command(), from.data(), c->ep->info->identity().data(), request_seconds);
}

void Listener::serve_connection(Connection *c) {
    if (_link_acceptor && !c->ep->unix_domain) {
        serve_link_connection(c);
        return;
    }
    // The stream works on a descriptor of its own, so that the accepted one
    // stays open (for stop to break the connection off) until the thread
    // is done with it.
    int sfd = ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
    if (sfd < 0) {
        int err = errno;
        string left_out;
        bool due;
        {
            std::lock_guard<std::mutex> l(serve_log_lock);
            due = serve_log.due(left_out);
        }
        if (due)
            dprintfx(D_ALWAYS, "%s: Cannot serve a connection on %s: %s%s\n", dprintf_command(),
                     c->ep->info->identity().data(), strerror(err), left_out.data());
        return;
    }
    FileDesc *fd = new FileDesc(sfd);
    fd->setTimeout(_timeout_ms);
    // The credential comes first, within a short time.
    Bounds bounds = current_bounds();
    int request_seconds = bounds.request_seconds;
    int credential_seconds = std::min<int>(request_seconds, CREDENTIAL_TIMEOUT);
    long long deadline = FileDesc::nowMs() + credential_seconds * 1000LL;
    fd->setDeadline(deadline);
    MzStream stream(fd);
    RequestRecorder recorder(stream);
    auto late = [&](const char *who) {
        if (FileDesc::nowMs() < deadline) return;
        dprintfx(D_ALWAYS,
                 "%s: Connection from %s on %s broken off: a request was not done within %d "
                 "seconds (REQUEST_TIMEOUT).\n",
                 dprintf_command(), who, c->ep->info->identity().data(), request_seconds);
    };
    auto late_credential = [&](const char *who) {
        if (FileDesc::nowMs() < deadline) return;
        dprintfx(D_ALWAYS,
                 "%s: Connection from %s on %s broken off: its credential did not come within "
                 "%d seconds.\n",
                 dprintf_command(), who, c->ep->info->identity().data(), credential_seconds);
    };

    string from;
    if (c->ep->unix_domain) {
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            dprintfx(D_ALWAYS | D_SECURITY,
                     "%s: Connection on %s refused: its user is not known: %s\n", dprintf_command(),
                     c->ep->info->identity().data(), strerror(errno));
            return;
        }
        from = string("uid ") + int(cred.uid) + " pid " + int(cred.pid);
        UnixListenInfo *ui = static_cast<UnixListenInfo *>(c->ep->info);
        if (!ui->peerAllowed(cred.uid)) {
            dprintfx(D_ALWAYS | D_SECURITY,
                     "%s: Connection from %s on %s refused: the user may not use it.\n",
                     dprintf_command(), from.data(), c->ep->info->identity().data());
            return;
        }
        // A peer silent for its whole time is refused at once.
        if (!await_first_bytes(c, deadline)) fd->setDeadline(FileDesc::nowMs());
        if (!listener_authenticate(stream, from.data(), c->ep->info, credential_received, c)) {
            late_credential(from.data());
            return;
        }
        if (stream.peerUid() != int(cred.uid)) {
            dprintfx(D_ALWAYS | D_SECURITY,
                     "%s: Connection from %s on %s refused: its credential names uid %d.\n",
                     dprintf_command(), from.data(), c->ep->info->identity().data(),
                     stream.peerUid());
            return;
        }
        from = local_host();
    } else {
        const struct sockaddr *addr = reinterpret_cast<struct sockaddr *>(&c->addr);
        from = (c->host.empty() ? numeric_host(addr, c->addr_len) : c->host).c_str();
        stream.setPeerAddress(addr, c->addr_len);
        // A peer silent for its whole time is refused at once.
        if (!await_first_bytes(c, deadline)) fd->setDeadline(FileDesc::nowMs());
        if (!listener_authenticate(stream, from.data(), c->ep->info, credential_received, c)) {
            late_credential(from.data());
            return;
        }
        // The peer's name is looked up once its credential is accepted: a
        // connection that never authenticates costs no look-up, and a slow
        // name server takes nothing of the credential's time.
        from = host_of(addr, c->addr_len);
    }

    if (!connection_authenticated(c, bounds.per_host)) return;
    RefHolder<Machine> peer = peer_for(_peer_fcn, from);
    serve_batch(stream, peer.get(), from.data(), request_seconds, deadline);
    late(from.data());
}

void Listener::handBackCode(int code) {
    handed_back_code = code;
    code_handed_back = true;
}

void Listener::serve_batch(MzStream &stream, Machine *peer, const char *from, int request_seconds,
                           long long &deadline) {
    stream.setPeerMachine(peer);
    if (peer->getLastKnownVersion() > 0) stream.setRemoteVersion(peer->getLastKnownVersion());
    Thread *self = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
    if (self) self->current_machine = peer;

    code_handed_back = false;
    for (;;) {
        // Each code with its transaction is a request of its own: the wait
        // for it and everything the driver reads and writes end together.
        deadline = FileDesc::nowMs() + request_seconds * 1000LL;
        if (FileDesc *f = stream.fileDesc()) f->setDeadline(deadline);
        stream.decode();
        int code = 0;
        if (take_handed_back(code)) {
            // The request is under way: its code was read by the driver before.
        } else if (!stream.skiprecord() || !stream.route(code)) {
            dprintfx(D_FULLDEBUG, "%s: Connection from %s ended before the end of its batch.\n",
                     dprintf_command(), from);
            break;
        }
        if (code == 0) break;
        const CommandTableEntry *entry = _table ? _table->lookup(code) : nullptr;
        if (entry == nullptr) {
            dprintfx(D_ALWAYS, "%s: Unknown command code %d from %s; closing the connection.\n",
                     dprintf_command(), code, from);
            break;
        }
        stream.setRouteFlag(uint32_t(code) & 0xffffffu);
        if (entry->driver(stream, peer, _arg) == 0) {
            dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s failed; closing the connection.\n",
                     dprintf_command(), entry->name.data(), code, from);
            break;
        }
        std::lock_guard<std::mutex> l(_m);
        if (_stopping) break;
    }
    if (self) self->current_machine = nullptr;
}

void Listener::datagram_loop(Endpoint *ep) {
    int sfd = ep->info->fileDesc() ? ep->info->fileDesc()->fd() : -1;
    char *buf = new char[MAX_DATAGRAM];
    while (sfd >= 0 && !endpoint_stopping(ep)) {
        struct pollfd p[2] = {{sfd, POLLIN, 0}, {ep->wake[0], POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            dprintfx(D_ALWAYS, "%s: Cannot wait for datagrams on %s: %s\n", dprintf_command(),
                     ep->info->identity().data(), strerror(errno));
            break;
        }
        if (endpoint_stopping(ep) || (p[1].revents & POLLIN)) break;
        if (!(p[0].revents & POLLIN)) continue;
        struct sockaddr_storage from;
        socklen_t fromlen = sizeof from;
        ssize_t len = ::recvfrom(sfd, buf, MAX_DATAGRAM, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<struct sockaddr *>(&from), &fromlen);
        if (len < 0) continue;
        if (len > MAX_DATAGRAM) {
            dprintfx(D_ALWAYS, "%s: A datagram of %ld bytes on %s is too long; dropped.\n",
                     dprintf_command(), long(len), ep->info->identity().data());
            continue;
        }
        serve_datagram(ep, buf, size_t(len), reinterpret_cast<struct sockaddr *>(&from), fromlen);
    }
    delete[] buf;
}

void Listener::serve_datagram(Endpoint *ep, char *buf, size_t len, const struct sockaddr *from,
                              socklen_t fromlen) {
    // The sender's name is looked up only once its credential is accepted:
    // until then it is named by its numeric address, so that datagrams
    // without a valid credential cost no name server's time.
    string host = ep->unix_domain ? local_host() : string(numeric_host(from, fromlen).c_str());
    // The stream works on a copy of its own: a transaction that writes to
    // it makes the block grow (realloc), which the receive buffer must not.
    datum block{static_cast<char *>(malloc(len ? len : 1)), int(len)};
    if (block.dptr == nullptr) return;
    memcpy(block.dptr, buf, len);
    struct BlockFree {
        datum &b;
        ~BlockFree() { free(b.dptr); }
    } block_free{block};
    DatagramStream stream(&block, ep->info->fileDesc()->fd());
    if (fromlen > 0) stream.setPeerAddress(from, fromlen);

    // The credential comes first, in the same record as the transaction.
    uint32_t bound = stream.maxItemSize();
    stream.setMaxItemSize(MzIdentity::MAX_CREDENTIAL);
    string cred;
    int ok = stream.route(cred);
    stream.setMaxItemSize(bound);
    MzIdentity id;
    if (!ok || cred.empty() || MzIdentity::decode(cred.data(), id) != MZ_IDENTITY_OK) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: Datagram from %s on %s refused: it carries no valid credential.\n",
                 dprintf_command(), host.data(), ep->info->identity().data());
        return;
    }
    stream.setIdentity(id.userName().data(), id.uid(), id.gid(),
                       is_administrator(*MzConfig::current(), id.userName().data()));
    if (!ep->unix_domain) host = host_of(from, fromlen);

    int code = 0;
    if (!stream.route(code) || code == 0) {
        dprintfx(D_ALWAYS, "%s: Datagram from %s on %s holds no transaction.\n", dprintf_command(),
                 host.data(), ep->info->identity().data());
        return;
    }
    const CommandTableEntry *entry = _table ? _table->lookup(code) : nullptr;
    if (entry == nullptr) {
        dprintfx(D_ALWAYS, "%s: Unknown command code %d in a datagram from %s; dropped.\n",
                 dprintf_command(), code, host.data());
        return;
    }
    RefHolder<Machine> peer = peer_for(_peer_fcn, host);
    stream.setPeerMachine(peer.get());
    stream.setRouteFlag(uint32_t(code) & 0xffffffu);
    Thread *self = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
    if (self) self->current_machine = peer.get();
    if (entry->driver(stream, peer.get(), _arg) == 0)
        dprintfx(D_ALWAYS, "%s: Transaction %s (%d) in a datagram from %s failed.\n",
                 dprintf_command(), entry->name.data(), code, host.data());
    if (self) self->current_machine = nullptr;
}
