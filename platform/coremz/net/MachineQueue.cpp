#include "coremz/net/MachineQueue.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "coremz/config/HostLookup.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/model/Machine.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/model/TransActionCounter.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/ControlHold.h"

namespace {

// The credential that opens every connection a queue makes, in a record
// of its own. 1 when it went out.
int queue_authenticate(MzStream &stream) {
    return sendIdentity(stream) && stream.endofrecord(TRUE);
}

// Fills a Unix-domain address; false when the path does not fit.
bool unix_address(const string &path, struct sockaddr_un &a) {
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.empty() || size_t(path.length()) >= sizeof a.sun_path) return false;
    memcpy(a.sun_path, path.data(), size_t(path.length()));
    return true;
}

// The numeric form of an IPv4 or IPv6 address, for log lines.
void address_text(const struct sockaddr *a, char *out, socklen_t size) {
    const void *bits = nullptr;
    if (a->sa_family == AF_INET) bits = &reinterpret_cast<const sockaddr_in *>(a)->sin_addr;
    if (a->sa_family == AF_INET6) bits = &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
    if (!bits || !inet_ntop(a->sa_family, bits, out, size)) *out = '\0';
}

const char *const queue_label = "MachineQueue";

// The queue's references on the orders taken out of it, given back on
// every way out of the caller's walk over them.
template <class Taken>
std::vector<RefHolder<OutboundTransAction>> adopt_taken(const Taken &taken) {
    std::vector<RefHolder<OutboundTransAction>> out;
    try {
        out.reserve(taken.size());
    } catch (...) {
        for (const auto &e : taken) e.tx->rel_ref(queue_label);
        throw;
    }
    for (const auto &e : taken)
        out.push_back(RefHolder<OutboundTransAction>::adopt(e.tx, queue_label));
    return out;
}

// The descriptor a batch's transactions are written and read on. A
// transaction writes its request and then waits for the peer's answer; that
// wait (the first read after a write, when nothing has come yet) is made
// without the process-wide control, which is taken back before the answer
// is read. The peer may need this daemon's control to answer: its own
// order to this daemon, served under the control, can be waiting for the
// peer at the same moment, and neither would go on until a time-out. A
// transaction writes its request whole before it reads, and reads within
// an answer keep the control (what it builds from the answer may be shared
// state).
class AnswerDesc : public FileDesc {
  public:
    explicit AnswerDesc(int fd) : FileDesc(fd) {}

    ssize_t write(const void *buf, size_t len) override {
        _written = true;
        return FileDesc::write(buf, len);
    }

    ssize_t read(void *buf, size_t len) override {
        bool awaited = _written;
        _written = false;
        if (!awaited || !Thread::hasControl() || readable()) return FileDesc::read(buf, len);
        ssize_t n;
        int err;
        {
            ControlGiveUp unheld;
            n = FileDesc::read(buf, len);
            err = errno;
        }
        errno = err;
        return n;
    }

  private:
    bool readable() {
        struct pollfd p = {fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    bool _written = false;
};

// The queue's end-of-transmission command, counted for the queue that
// holds it (who: the holder's constructor).
EOTCmd *counted_eot(SocketType type, const char *who) {
    EOTCmd *eot = new EOTCmd(type);
    int n = eot->get_ref(who);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", who, n);
    return eot;
}

}  // namespace

MachineQueue::MachineQueue(const char *path, SocketType type, Sender sender)
    : _path(path ? path : ""),
      _port(0),
      _socket_type(type),
      _io_timeout_ms(FileDesc::defaultTimeout()) {
    _description = string("path ") + _path;
    _eot = counted_eot(type, __PRETTY_FUNCTION__);
    get_ref(__PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> l(_m);
    _own_thread = sender == OWN_THREAD;
    _retry_at = std::chrono::steady_clock::now();
}

MachineQueue::MachineQueue(const char *host, int port, SocketType type, Sender sender)
    : _host(host ? host : ""),
      _port(port),
      _socket_type(type),
      _io_timeout_ms(FileDesc::defaultTimeout()) {
    _description = string("port ") + port;
    _eot = counted_eot(type, __PRETTY_FUNCTION__);
    get_ref(__PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> l(_m);
    _own_thread = sender == OWN_THREAD;
    _retry_at = std::chrono::steady_clock::now();
}

void MachineQueue::stop_thread(std::unique_lock<std::mutex> &l) {
    _stopping = true;
    if (_active_fd >= 0) ::shutdown(_active_fd, SHUT_RDWR);
    _cv.notify_all();
    _cv.wait(l, [&] { return !_thread_running; });
}

MachineQueue::~MachineQueue() {
    {
        std::unique_lock<std::mutex> l(_m);
        stop_thread(l);
    }
    cancelTransactions();
    _eot->rel_ref(queue_label);
    if (_machine) _machine->rel_ref(queue_label);
}

void MachineQueue::stop() {
    {
        std::unique_lock<std::mutex> l(_m);
        stop_thread(l);
    }
    cancelTransactions();
    Machine *gone = nullptr;
    {
        std::lock_guard<std::mutex> l(_m);
        std::swap(gone, _machine);
    }
    if (gone) {
        // The machine may hold the last reference to this queue.
        RefHolder<MachineQueue> self(this, queue_label);
        gone->rel_ref(queue_label);
    }
}

bool MachineQueue::hold_self() {
    int n;
    {
        std::lock_guard<std::mutex> l(_ref_m);
        if (_ref_count <= 0) return false;
        n = ++_ref_count;
    }
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", queue_label,
             _description.data(), n);
    return true;
}

int MachineQueue::get_ref(const char *label) {
    int n;
    {
        std::lock_guard<std::mutex> l(_ref_m);
        n = ++_ref_count;
    }
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n",
             label ? label : "NULL", _description.data(), n);
    return n;
}

int MachineQueue::rel_ref(const char *label) {
    int n;
    {
        // Logged under the count's lock: once it is let go, another
        // holder's release may delete the queue, description and all.
        std::lock_guard<std::mutex> l(_ref_m);
        n = --_ref_count;
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n",
                 label ? label : "NULL", _description.data(), n);
    }
    if (n < 0) MZ_EXCEPT("Machine queue reference count below 0");
    if (n == 0) delete this;
    return n;
}

bool MachineQueue::claim_thread() {
    if (!_own_thread || _thread_running || _stopping || _blocked || _queue.empty()) return false;
    _thread_running = true;
    _start_failed = false;
    return true;
}

void MachineQueue::start_thread() {
    string name = string("queue ") + _description;
    if (Thread::start(Thread::default_attrs, sending_thread, this, 0, name.data()) >= 0) return;
    {
        std::lock_guard<std::mutex> l(_m);
        _thread_running = false;
        _start_failed = true;
    }
    dprintfx(D_ALWAYS, "%s: The queue for %s cannot send: no thread.\n", dprintf_command(),
             _description.data());
    _cv.notify_all();
}

void MachineQueue::setLinger(int ms) {
    std::lock_guard<std::mutex> l(_m);
    _linger_ms = ms < 0 ? 0 : ms;
}

bool MachineQueue::hasSendingThread() {
    std::lock_guard<std::mutex> l(_m);
    return _thread_running;
}

bool MachineQueue::startFailed() {
    std::lock_guard<std::mutex> l(_m);
    return _start_failed && !_thread_running;
}

void MachineQueue::enQueue(OutboundTransAction *tx, Machine *machine) {
    if (tx == nullptr) return;
    // The queue's reference, the queue's own once the order is in it.
    RefHolder<OutboundTransAction> held(tx, queue_label);
    // Told before it is queued: once it is in the queue the sending thread
    // may send it and release it at any moment.
    tx->enqueued(this);
    Machine *old = nullptr;
    bool wake = false;
    bool start = false;
    {
        std::lock_guard<std::mutex> l(_m);
        if (machine && machine != _machine) {
            machine->get_ref(queue_label);
            old = _machine;
            _machine = machine;
        }
        // Only a sending thread that found the queue empty waits for an
        // order: one that is sending takes the next before it waits again,
        // and a blocked queue is woken when it is unblocked. A cycle that
        // starts thousands of steps queues as many orders to one schedd.
        wake = _queue.empty() && !_blocked;
        _queue.push_back(Entry{tx, 0});
        held.detach();
        // Decided under the lock the thread ends under: either it sees
        // this order before it ends, or it has ended and a new one starts.
        start = claim_thread();
    }
    if (old) old->rel_ref(queue_label);
    if (start)
        start_thread();
    else if (wake)
        _cv.notify_all();
}

bool MachineQueue::joinLast(const std::function<bool(OutboundTransAction *)> &join) {
    std::lock_guard<std::mutex> l(_m);
    if (_stopping || _queue.empty() || _queue.back().tx == _sending) return false;
    return join(_queue.back().tx);
}

int MachineQueue::purge(OutboundTransAction *tx) {
    {
        std::lock_guard<std::mutex> l(_m);
        if (tx == nullptr || tx == _sending) return 0;
        auto it = _queue.begin();
        while (it != _queue.end() && it->tx != tx) ++it;
        if (it == _queue.end()) return 0;
        _queue.erase(it);
    }
    RefHolder<OutboundTransAction> held = RefHolder<OutboundTransAction>::adopt(tx, queue_label);
    tx->dequeued();
    held.release();
    return 1;
}

std::deque<MachineQueue::Entry> MachineQueue::takeWaiting() {
    std::deque<Entry> taken;
    std::lock_guard<std::mutex> l(_m);
    for (auto it = _queue.begin(); it != _queue.end();) {
        if (it->tx == _sending) {
            ++it;
        } else {
            taken.push_back(*it);
            it = _queue.erase(it);
        }
    }
    return taken;
}

int MachineQueue::cancelTransactions() {
    std::vector<RefHolder<OutboundTransAction>> dropped = adopt_taken(takeWaiting());
    for (RefHolder<OutboundTransAction> &tx : dropped) {
        tx->cancel();
        tx->dequeued();
        tx.release();
    }
    int n = int(dropped.size());
    // Left with nothing to send, the queue lets its machine go: the
    // machine holds the queue, and the queue held the machine only for the
    // orders queued for it (the next one names it again). Kept, the two
    // would hold each other for good.
    Machine *gone = nullptr;
    {
        std::lock_guard<std::mutex> l(_m);
        // (A stopping queue lets it go as it ends.)
        if (!_stopping && _queue.empty() && _sending == nullptr) std::swap(gone, _machine);
    }
    if (gone) {
        // The machine may hold the last reference to this queue.
        RefHolder<MachineQueue> self(this, queue_label);
        gone->rel_ref(queue_label);
    }
    return n;
}

int MachineQueue::moveTransactions(MachineQueue *to) {
    if (to == nullptr || to == this) return 0;
    std::vector<RefHolder<OutboundTransAction>> moved = adopt_taken(takeWaiting());
    for (RefHolder<OutboundTransAction> &tx : moved) {
        tx->dequeued();
        to->enQueue(tx.get(), nullptr);
        tx.release();
    }
    return int(moved.size());
}

void MachineQueue::drain() {
    std::lock_guard<std::mutex> l(_m);
    _blocked = true;
}

void MachineQueue::unBlockQueue(Machine *machine) {
    Machine *old = nullptr;
    bool start;
    {
        std::lock_guard<std::mutex> l(_m);
        _blocked = false;
        if (machine && machine != _machine) {
            machine->get_ref(queue_label);
            old = _machine;
            _machine = machine;
        }
        start = claim_thread();
    }
    if (old) old->rel_ref(queue_label);
    if (start) start_thread();
    _cv.notify_all();
}

int MachineQueue::blocked() {
    std::lock_guard<std::mutex> l(_m);
    return _blocked ? 1 : 0;
}

int MachineQueue::pending() {
    std::lock_guard<std::mutex> l(_m);
    return int(_queue.size());
}

bool MachineQueue::waitIdle(int timeout_ms) {
    std::unique_lock<std::mutex> l(_m);
    return _cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
        // No thread will send what is queued: a caller's queue, one that
        // stops, or one whose thread could not start.
        bool unsent = !_thread_running && (!_own_thread || _stopping || _start_failed);
        return unsent || (_queue.empty() && _sending == nullptr && _active_fd < 0);
    });
}

Machine *MachineQueue::machine() {
    std::lock_guard<std::mutex> l(_m);
    return _machine;
}

void MachineQueue::setRetryDelay(int ms) {
    std::lock_guard<std::mutex> l(_m);
    _retry_delay_ms = ms < 0 ? 0 : ms;
}

void MachineQueue::count(int countType) {
    std::lock_guard<std::mutex> l(_m);
    if (_machine) _machine->transactionCounter().incrData(countType);
}

// ---------------------------------------------------------------------------
// The sending thread

void MachineQueue::sendHere() {
    std::unique_lock<std::mutex> l(_m);
    while (!_stopping && !_blocked && !_queue.empty()) {
        if (std::chrono::steady_clock::now() < _retry_at) {
            _cv.wait_until(l, _retry_at);
            continue;
        }
        l.unlock();
        if (_socket_type == MZ_SOCKET_DGRAM)
            send_datagrams();
        else
            send_batch();
        l.lock();
    }
}

void MachineQueue::sending_thread(void *arg) { static_cast<MachineQueue *>(arg)->run(); }

void MachineQueue::run() {
    std::unique_lock<std::mutex> l(_m);
    bool held = false;
    for (;;) {
        if (_stopping) break;
        if (_queue.empty() || _blocked) {
            // Nothing may be sent: wait the linger for an order or an
            // unblock, then end. The decision is made under _m, which
            // enQueue and unBlockQueue hold when they look whether a
            // thread runs, so an order is either seen here or starts a
            // new thread.
            if (_cv.wait_for(l, std::chrono::milliseconds(_linger_ms),
                             [&] { return _stopping || (!_queue.empty() && !_blocked); }))
                continue;
            // A thread that ends with nothing left to send lets the machine
            // go as an emptied queue does (cancelTransactions), and does so
            // before it counts as ended. The machine may hold the last
            // reference to this queue: the thread's own keeps it meanwhile.
            Machine *gone = nullptr;
            if (_queue.empty()) std::swap(gone, _machine);
            if (gone == nullptr) break;
            if (!held) held = hold_self();
            l.unlock();
            gone->rel_ref(queue_label);
            l.lock();
            // An order queued meanwhile found this thread running: it is
            // sent; otherwise the thread ends now.
            if (_stopping || _queue.empty() || _blocked) break;
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (now < _retry_at) {
            _cv.wait_until(l, _retry_at);
            continue;
        }
        l.unlock();
        if (_socket_type == MZ_SOCKET_DGRAM)
            send_datagrams();
        else
            send_batch();
        l.lock();
    }
    _thread_running = false;
    _cv.notify_all();
    l.unlock();
    // After the mark the queue may be destroyed at any moment: nothing of
    // it is touched then but the thread's own reference.
    if (held) rel_ref(queue_label);
}

OutboundTransAction *MachineQueue::next_to_send() {
    std::lock_guard<std::mutex> l(_m);
    if (_stopping || _blocked || _queue.empty() || std::chrono::steady_clock::now() < _retry_at)
        return nullptr;
    _sending = _queue.front().tx;
    return _sending;
}

void MachineQueue::sent(OutboundTransAction *tx) {
    {
        std::lock_guard<std::mutex> l(_m);
        if (!_queue.empty() && _queue.front().tx == tx) _queue.pop_front();
        _sending = nullptr;
    }
    tx->dequeued();
    tx->rel_ref(queue_label);
}

void MachineQueue::send_failed(OutboundTransAction *tx) {
    int failures = 0;
    {
        std::lock_guard<std::mutex> l(_m);
        if (!_queue.empty() && _queue.front().tx == tx) failures = ++_queue.front().failures;
    }
    int answer = tx->reInit(failures);
    {
        std::lock_guard<std::mutex> l(_m);
        _sending = nullptr;
        if (answer == 1) {
            _retry_at =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(_retry_delay_ms);
            return;
        }
        if (!_queue.empty() && _queue.front().tx == tx) _queue.pop_front();
    }
    if (answer == OutboundTransAction::REINIT_MOVED) {
        // It is on another queue now, which holds its own reference.
        tx->rel_ref(queue_label);
        return;
    }
    if (answer != OutboundTransAction::REINIT_DONE)
        dprintfx(D_ALWAYS, "%s: Transaction %s to %s given up after %d failed attempts.\n",
                 dprintf_command(), transaction_name(tx->command()), _description.data(), failures);
    tx->dequeued();
    tx->rel_ref(queue_label);
}

FileDesc *MachineQueue::connect_stream() {
    count(TransActionCounter::TOTAL_CONNECTIONS);
    int fd = -1;
    int err = 0;
    char tried[INET6_ADDRSTRLEN] = "";
    if (!_path.empty()) {
        struct sockaddr_un a;
        if (!unix_address(_path, a)) {
            err = ENAMETOOLONG;
        } else {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
                err = errno;
                if (fd >= 0) ::close(fd);
                fd = -1;
            }
        }
    } else {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        string port(_port);
        int rc = mz_getaddrinfo(_host.data(), port.data(), &hints, &res);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: Cannot find host %s: %s\n", dprintf_command(), _host.data(),
                     gai_strerror(rc));
            count(TransActionCounter::FAILED_CONNECTIONS);
            return nullptr;
        }
        err = ECONNREFUSED;
        for (struct addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
            address_text(ai->ai_addr, tried, sizeof tried);
            fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai->ai_protocol);
            if (fd < 0) {
                err = errno;
                continue;
            }
            {
                std::lock_guard<std::mutex> l(_m);
                _active_fd = fd;
            }
            int ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
            if (!ok && errno == EINPROGRESS) {
                struct pollfd p = {fd, POLLOUT, 0};
                int n;
                do {
                    n = ::poll(&p, 1, _connect_timeout_ms > 0 ? _connect_timeout_ms : -1);
                } while (n < 0 && errno == EINTR);
                int soerr = 0;
                socklen_t len = sizeof soerr;
                if (n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0)
                    ok = 1;
                else
                    errno = n == 0 ? ETIMEDOUT : (soerr ? soerr : errno);
            }
            {
                std::lock_guard<std::mutex> l(_m);
                _active_fd = -1;
            }
            if (!ok) {
                err = errno;
                ::close(fd);
                fd = -1;
                continue;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        mz_freeaddrinfo(res);
    }
    if (fd < 0) {
        // The address tried last, where the name is not that address.
        std::string at;
        if (_path.empty() && *tried && strcmp(tried, _host.data()) != 0)
            at = std::string(" (") + tried + ")";
        dprintfx(D_ALWAYS, "%s: Cannot connect to %s%s on %s: %s\n", dprintf_command(),
                 _path.empty() ? _host.data() : "this machine", at.c_str(), _description.data(),
                 strerror(err));
        count(TransActionCounter::FAILED_CONNECTIONS);
        return nullptr;
    }
    FileDesc *f = new FileDesc(fd);
    f->setTimeout(_io_timeout_ms);
    return f;
}

void MachineQueue::send_batch() {
    OutboundTransAction *first = next_to_send();
    if (first == nullptr) return;
    FileDesc *fd = connect_stream();
    if (fd == nullptr) {
        send_failed(first);
        return;
    }
    // The queue keeps the connected descriptor (for the destructor to break
    // the connection off) and the stream works on a copy, which it may
    // close when the connection fails.
    int own = fd->fd();
    int copy = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot use the connection to %s: %s\n", dprintf_command(),
                 _description.data(), strerror(errno));
        delete fd;
        send_failed(first);
        return;
    }
    FileDesc *stream_fd = nullptr;
    if (_link_opener) {
        std::string why;
        int wait = _connect_timeout_ms > 0 ? _connect_timeout_ms : DEFAULT_CONNECT_TIMEOUT_MS;
        stream_fd = _link_opener(copy, wait, why);
        if (stream_fd == nullptr) {
            dprintfx(D_ALWAYS, "%s: Cannot open a link to %s on %s: %s\n", dprintf_command(),
                     _host.data(), _description.data(), why.c_str());
            count(TransActionCounter::FAILED_CONNECTIONS);
            delete fd;
            send_failed(first);
            return;
        }
    } else {
        stream_fd = new AnswerDesc(copy);
    }
    stream_fd->setTimeout(_io_timeout_ms);
    {
        std::lock_guard<std::mutex> l(_m);
        _active_fd = own;
        if (_stopping) ::shutdown(own, SHUT_RDWR);
    }
    struct Release {
        MachineQueue *q;
        FileDesc *fd;
        ~Release() {
            {
                std::lock_guard<std::mutex> l(q->_m);
                q->_active_fd = -1;
            }
            q->_cv.notify_all();
            delete fd;
        }
    } release{this, fd};
    MzStream stream(stream_fd);
    Machine *m = machine();
    stream.setPeerMachine(m);
    if (m && m->getLastKnownVersion() > 0) stream.setRemoteVersion(m->getLastKnownVersion());

    bool broken = !_link_opener && !queue_authenticate(stream);
    if (broken) {
        dprintfx(D_ALWAYS, "%s: Cannot open a connection to %s: the credential did not go out.\n",
                 dprintf_command(), _description.data());
        count(TransActionCounter::FAILED_CONNECTIONS);
        send_failed(first);
    }
    for (OutboundTransAction *tx = first; !broken && tx; tx = next_to_send()) {
        tx->set_thread_control();
        int ok = tx->executeCommand(&stream);
        Thread::loseControl();
        count(TransActionCounter::TOTAL_OUT);
        if (!ok || stream.get_fd() < 0) {
            // The peer drops a connection whose transaction failed: start
            // again on a new one.
            count(TransActionCounter::FAILED_OUT);
            send_failed(tx);
            broken = true;
            break;
        }
        sent(tx);
    }
    if (!broken) {
        _eot->executeCommand(&stream);
        if (!_eot->resultFlag())
            dprintfx(D_FULLDEBUG, "%s: The end of the batch to %s did not go out.\n",
                     dprintf_command(), _description.data());
    }
}

int MachineQueue::send_datagram(const char *bytes, int len) {
    int fd = -1;
    ssize_t n = -1;
    int err = 0;
    if (!_path.empty()) {
        struct sockaddr_un a;
        if (!unix_address(_path, a)) {
            err = ENAMETOOLONG;
        } else if ((fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0) {
            n = ::sendto(fd, bytes, size_t(len), 0, reinterpret_cast<struct sockaddr *>(&a),
                         sizeof a);
            err = errno;
        } else {
            err = errno;
        }
    } else {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        struct addrinfo *res = nullptr;
        string port(_port);
        int rc = mz_getaddrinfo(_host.data(), port.data(), &hints, &res);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: Cannot find host %s: %s\n", dprintf_command(), _host.data(),
                     gai_strerror(rc));
            return 0;
        }
        if ((fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0) {
            n = ::sendto(fd, bytes, size_t(len), 0, res->ai_addr, res->ai_addrlen);
            err = errno;
        } else {
            err = errno;
        }
        mz_freeaddrinfo(res);
    }
    if (fd >= 0) ::close(fd);
    if (n != ssize_t(len)) {
        dprintfx(D_ALWAYS, "%s: Cannot send a datagram to %s: %s\n", dprintf_command(),
                 _description.data(), strerror(err));
        return 0;
    }
    return 1;
}

void MachineQueue::send_datagrams() {
    for (OutboundTransAction *tx = next_to_send(); tx; tx = next_to_send()) {
        datum block{nullptr, 0};
        int ok;
        {
            MzStream stream(&block, 0);
            stream.setPeerMachine(machine());
            ok = sendIdentity(stream);
            if (ok) {
                tx->set_thread_control();
                ok = tx->executeCommand(&stream);
                Thread::loseControl();
            }
            // The stream ends the record when it goes.
        }
        if (ok) ok = send_datagram(block.dptr, block.dsize);
        free(block.dptr);
        count(TransActionCounter::TOTAL_OUT);
        if (!ok) {
            count(TransActionCounter::FAILED_OUT);
            send_failed(tx);
            return;
        }
        sent(tx);
    }
}
