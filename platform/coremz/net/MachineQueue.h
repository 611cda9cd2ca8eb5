// The outbound queue of one daemon on one machine: transactions put on it
// are sent in order by the queue's own thread.
//
// The sending thread is started by the first order and ends once the
// queue has had nothing it may send (empty, or blocked) for the linger;
// the next order, or the unblock of a queue that holds orders, starts one
// again. A process that has sent to thousands of daemons keeps a thread
// only for the queues that are busy.
//
// A stream queue opens one connection for what it holds, starts it with
// this process's identity credential, sends the transactions one after
// another on it and ends the batch with the end-of-transmission item (code
// 0). A datagram queue sends each transaction as one datagram (credential,
// code and payload in one record). After a failed send (no connection, or
// a transaction whose result flag is 0) the transaction's reInit decides:
// 1 sends it again after the retry delay, 0 drops it, 2 means it has moved
// itself to another queue, 3 that it was done before the failure (it is
// let go as a sent one is). The transactions behind it wait and then go
// out in order.
//
// The queue is reference counted: it starts with one reference for its
// creator and deletes itself when the last is released. The last release
// must not come from the queue's own sending thread (from a transaction's
// hooks), since the queue waits for that thread to end. The thread lets
// the machine go before it counts as ended, so whoever waits for its end
// knows that release is done.
#ifndef COREMZ_MACHINEQUEUE_H
#define COREMZ_MACHINEQUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class FileDesc;
class Machine;
class MzStream;

class MachineQueue {
  public:
    // Who sends: the queue's own thread, or the caller through sendHere()
    // (a forked child before exec, which must not start threads, or a
    // caller that would only wait for the transaction's end).
    enum Sender { OWN_THREAD, CALLER };
    // Toward a Unix-domain socket ...
    MachineQueue(const char *path, SocketType type, Sender sender = OWN_THREAD);
    // ... or toward a port of a host.
    MachineQueue(const char *host, int port, SocketType type, Sender sender = OWN_THREAD);
    // Stops the sending thread; every transaction still waiting is
    // cancelled, dequeued and released.
    virtual ~MachineQueue();
    // Stops the sending thread for good and waits until it has ended, its
    // release of the machine included; every transaction still waiting is
    // cancelled, and the machine is let go on the calling thread. Nothing
    // is sent afterwards: a daemon going down stops its queues before the
    // records their threads reach go. The caller holds a reference.
    void stop();
    MachineQueue(const MachineQueue &) = delete;
    MachineQueue &operator=(const MachineQueue &) = delete;

    int get_ref(const char *label);
    // The release that brings the count to 0 deletes the queue; below 0 is
    // an internal error.
    int rel_ref(const char *label);

    // Takes the transaction over (the queue holds a reference on it until
    // it leaves the queue), tells it with enqueued(this) and wakes the
    // sending thread. machine, when given, is the destination machine the
    // queue counts its connections and transactions on.
    void enQueue(OutboundTransAction *tx, Machine *machine);
    // Offers the last waiting transaction (none that is being sent) to join,
    // with the queue's lock held, so nothing is queued or sent meanwhile:
    // an order that join takes into that transaction goes behind everything
    // queued before it. join's answer, false when nothing waits.
    bool joinLast(const std::function<bool(OutboundTransAction *)> &join);
    // Takes a waiting transaction off the queue (dequeued, released). 1 when
    // it was waiting; 0 when it is not on the queue or being sent now.
    int purge(OutboundTransAction *tx);
    // Drops every waiting transaction unsent (cancel, dequeued, released);
    // the number dropped.
    int cancelTransactions();
    // Moves every waiting transaction (not the one being sent) onto the
    // queue `to`, in their order; the number moved.
    int moveTransactions(MachineQueue *to);
    // Blocks the queue: once the transaction being sent is done nothing
    // more is sent until unBlockQueue. Transactions may still be queued.
    void drain();
    // Lets a blocked queue send again; machine, when given, becomes the
    // destination machine.
    void unBlockQueue(Machine *machine);
    int blocked();
    // Transactions on the queue, the one being sent included.
    int pending();
    // Waits at most timeout_ms until nothing is queued and no batch is
    // open (its end-of-transmission item has gone out or the connection
    // has been given up). A caller that releases the queue right after its
    // last order left would otherwise break the batch off before its end.
    // False when the time ran out.
    bool waitIdle(int timeout_ms);
    // For a queue made with CALLER: sends on the calling thread until
    // nothing is queued (each transaction sent, or given up after its
    // retries, with the retry delay between tries).
    void sendHere();
    // Whether the queue has no sending thread because starting one failed
    // (the system had none to give): what it holds is not sent then.
    bool startFailed();

    // "port N" or "path P".
    const string &description() const { return _description; }
    SocketType socketType() const { return _socket_type; }
    // The destination machine (may be null).
    Machine *machine();

    // Wait before a resend, in milliseconds.
    void setRetryDelay(int ms);
    // Longest wait for a connection, and for the peer on it (0 or less: no
    // limit), in milliseconds.
    void setConnectTimeout(int ms) { _connect_timeout_ms = ms; }
    // For a queue toward another cluster: each connection, once made, is
    // handed to open (which takes the descriptor over) and the batch goes
    // over the descriptor it returns; no identity credential is sent, the
    // link proves who is speaking. Null from open (why filled) fails the
    // connection as a refused one does. Set before the first enQueue.
    typedef std::function<FileDesc *(int fd, int timeoutMs, std::string &why)> LinkOpener;
    void setLinkOpener(LinkOpener open) { _link_opener = std::move(open); }
    void setTimeout(int ms) { _io_timeout_ms = ms; }
    // How long the sending thread waits for more to send before it ends,
    // in milliseconds (0: it ends as soon as nothing may be sent).
    void setLinger(int ms);
    // Whether the queue has a sending thread now.
    bool hasSendingThread();

    enum {
        DEFAULT_RETRY_DELAY_MS = 1000,
        DEFAULT_CONNECT_TIMEOUT_MS = 30000,
        DEFAULT_LINGER_MS = 2000
    };

  private:
    struct Entry {
        OutboundTransAction *tx;
        int failures;
    };

    // With _m held: when the queue has its own thread, has something it
    // may send and no thread, marks the thread as running and says true;
    // the caller then starts it with start_thread, after letting _m go.
    bool claim_thread();
    void start_thread();
    // With _m held: marks the queue as stopping and waits for the sending
    // thread to end.
    void stop_thread(std::unique_lock<std::mutex> &l);
    // A reference for the sending thread while it lets the machine go,
    // unless the queue is being destroyed already (its count at 0: the
    // destructor waits for the thread then).
    bool hold_self();
    // Takes every waiting entry off the queue (not the one being sent).
    std::deque<Entry> takeWaiting();
    static void sending_thread(void *arg);
    void run();
    void send_batch();
    void send_datagrams();
    FileDesc *connect_stream();
    int send_datagram(const char *bytes, int len);
    // The transaction's send failed: ask it what to do and do it.
    void send_failed(OutboundTransAction *tx);
    // The transaction was sent: it leaves the queue.
    void sent(OutboundTransAction *tx);
    void count(int countType);
    // The transaction at the front, marked as being sent; null when nothing
    // may be sent now.
    OutboundTransAction *next_to_send();

    string _path;
    string _host;
    int _port;
    SocketType _socket_type;
    string _description;
    EOTCmd *_eot;

    std::mutex _m;
    std::condition_variable _cv;
    std::deque<Entry> _queue;
    OutboundTransAction *_sending = nullptr;
    Machine *_machine = nullptr;
    bool _blocked = false;
    bool _stopping = false;
    bool _own_thread;
    bool _thread_running = false;
    // The last start of a sending thread failed (nothing is sent until an
    // order or an unblock tries again).
    bool _start_failed = false;
    int _linger_ms = DEFAULT_LINGER_MS;
    int _active_fd = -1;
    std::chrono::steady_clock::time_point _retry_at;
    int _retry_delay_ms = DEFAULT_RETRY_DELAY_MS;
    int _connect_timeout_ms = DEFAULT_CONNECT_TIMEOUT_MS;
    int _io_timeout_ms;
    LinkOpener _link_opener;

    std::mutex _ref_m;
    int _ref_count = 0;
};

#endif
