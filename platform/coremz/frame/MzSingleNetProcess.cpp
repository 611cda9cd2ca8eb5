/*
 * Runs a daemon's sockets, signals and local startd transactions around one dispatcher loop.
 * Start-up opens the Unix-domain socket if a path is set, then stays in the dispatcher until
 * shut-down stops it. Listening descriptors are registered as dispatcher inputs and remembered in
 * one list, which disabling, shut-down and destruction use to unregister them. Transactions for
 * the startd go through a queue made on first use, and the caller waits until that queue has
 * finished.
 */
#include "coremz/frame/MzSingleNetProcess.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/frame/SingleThread.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

MzSingleNetProcess::MzSingleNetProcess(int kind) : MzNetProcess(kind) {}

MzSingleNetProcess::~MzSingleNetProcess() {
    // Inputs go first because their callbacks keep a plain pointer to the endpoint deleted next.
    // After do_shutdown the list is already empty. Endpoints passed in by callers are not deleted
    // here.
    for (int fd : _served_fds) SingleThread::removeInput(fd);
    delete _dispatched_unix;
    if (_startd_queue) _startd_queue->rel_ref(__PRETTY_FUNCTION__);
}

void MzSingleNetProcess::startThreads() {
    const char *path = netprocessUnixPath();
    if (path && *path) enableUnixConnection();
    // From here on the process lives on the dispatcher: the start-up is
    // done.
    startupDone();
    // Blocks until SingleThread::stop(), so anything placed after this call would run only at
    // shut-down.
    SingleThread::dispatcher();
}

void MzSingleNetProcess::do_shutdown() {
    MzNetProcess::do_shutdown();
    for (int fd : _served_fds) SingleThread::removeInput(fd);
    _served_fds.clear();
    SingleThread::stop();
}

void MzSingleNetProcess::deliverSignal(int sig) {
    SingleThread::post([sig] {
        // The process object is looked up when the posted call runs, not when the signal arrives,
        // so a signal still waiting after the object has gone is dropped.
        if (MzNetProcess *p = MzNetProcess::theMzNetProcess) p->handleSignal(sig);
    });
}

int MzSingleNetProcess::openUnixSocket(UnixListenInfo *info) {
    if (!info) return -1;
    if (info->fileDesc()) return 0;
    return info->open(SOCK_STREAM);
}

int MzSingleNetProcess::serveOnDispatcher(ListenInfo *info, bool unixDomain) {
    int lfd = info->fileDesc() ? info->fileDesc()->fd() : -1;
    if (lfd < 0) return -1;
    Listener *l = listener();
    int rc = SingleThread::registerInput(lfd, [l, info, unixDomain](int fd) {
        struct sockaddr_storage addr;
        socklen_t len = sizeof addr;
        int c = ::accept4(fd, reinterpret_cast<struct sockaddr *>(&addr), &len, SOCK_CLOEXEC);
        if (c < 0) {
            // These errors mean an interrupted call, no connection waiting, or a peer that left
            // before the accept; the listener stays registered and the next callback tries again.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                dprintfx(D_ALWAYS, "%s: Cannot accept a connection on %s: %s\n", dprintf_command(),
                         info->identity().data(), strerror(errno));
            return;
        }
        l->serveAccepted(info, unixDomain, c, reinterpret_cast<struct sockaddr *>(&addr), len);
    });
    // Only a successful registration is recorded, so each listed descriptor has an input to
    // remove.
    if (rc == 0) _served_fds.push_back(lfd);
    return rc;
}

int MzSingleNetProcess::enableUnixConnection() {
    const char *path = netprocessUnixPath();
    if (!path || !*path) {
        dprintfx(D_ALWAYS, "%s: no Unix-domain path to listen on.\n", myName());
        return -1;
    }
    if (!_dispatched_unix) _dispatched_unix = new UnixListenInfo(path);
    if (openUnixSocket(_dispatched_unix) != 0) return -1;
    return serveOnDispatcher(_dispatched_unix, true);
}

int MzSingleNetProcess::enableUnixConnection(UnixListenInfo *info) {
    if (!info) return -1;
    if (openUnixSocket(info) != 0) return -1;
    return serveOnDispatcher(info, true);
}

void MzSingleNetProcess::disableConnection(ListenInfo *info) {
    if (!info || !info->fileDesc()) return;
    int fd = info->fileDesc()->fd();
    for (auto it = _served_fds.begin(); it != _served_fds.end(); ++it) {
        if (*it != fd) continue;
        // Unregistered before the close: a closed descriptor number can be reused by the next
        // open, and the dispatcher would then watch the wrong file.
        SingleThread::removeInput(fd);
        _served_fds.erase(it);
        info->close();
        return;
    }
}

int MzSingleNetProcess::enableStreamConnection(InetListenInfo *info) {
    if (!info) return -1;
    if (!info->fileDesc() && info->open(SOCK_STREAM, 1) != 0) return -1;
    if (serveOnDispatcher(info, false) != 0) return -1;
    return info->port;
}

void MzSingleNetProcess::disableLocalStartdQueue() {
    _local_startd_disabled = true;
    if (_startd_queue) {
        // Dropping the existing queue makes the next queueLocalStartd choose again, this time by
        // TCP port.
        _startd_queue->rel_ref(__PRETTY_FUNCTION__);
        _startd_queue = nullptr;
    }
}

int MzSingleNetProcess::queueLocalStartd(OutboundTransAction *tx) {
    if (!tx) return -1;
    if (!_startd_queue) {
        if (!_local_startd_disabled) {
            const string &comm = commDirectory();
            if (!comm.empty()) {
                string path = comm + "/" + StartdUnixStreamFileName;
                _startd_queue = new MachineQueue(path.data(), MZ_SOCKET_STREAM);
            }
        } else if (startdPort() > 0) {
            _startd_queue = new MachineQueue("127.0.0.1", startdPort(), MZ_SOCKET_STREAM);
        }
    }
    if (!_startd_queue) {
        dprintfx(
            D_ALWAYS, "%s: no way to the local startd: %s.\n", myName(),
            _local_startd_disabled ? "no startd port is configured" : "no communication directory");
        tx->cancel();
        return -1;
    }
    // Nothing else is queued there: the queue is done with tx when it is
    // empty again and has dropped its reference (after dequeued()).
    // The queue's thread runs the transaction with the process-wide control
    // (a caller inside a transaction of its own holds it): give it up for
    // the wait.
    RefHolder<OutboundTransAction> hold(tx, __PRETTY_FUNCTION__);
    // Taken after hold and before enQueue, so it counts everyone but the queue. With one caller
    // reference and the one from hold it is 2; while the queue's own makes it 3, the loop goes on
    // even if pending() is already 0.
    const int held = tx->display_ref();  // the wait's mark
    {
        ControlGiveUp give_up;
        _startd_queue->enQueue(tx, nullptr);
        while (_startd_queue->pending() > 0 || tx->display_ref() > held)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // 0 means the queue has finished, not that the startd got the transaction; the outcome has to
    // be read from tx.
    return 0;
}
