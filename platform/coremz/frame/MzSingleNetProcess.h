// The process frame of the single-threaded programs (the starter, the user
// proxy): everything runs on one thread from SingleThread::dispatcher().
// Registered signals reach their hooks on the dispatcher thread, listening
// sockets are served there one connection at a time, and a transaction
// queued to the local startd has been sent, retried or given up when
// queueLocalStartd returns.
#ifndef COREMZ_MZSINGLENETPROCESS_H
#define COREMZ_MZSINGLENETPROCESS_H

#include <vector>

#include "coremz/frame/MzNetProcess.h"

class InetListenInfo;
class ListenInfo;
class MachineQueue;
class OutboundTransAction;
class UnixListenInfo;

class MzSingleNetProcess : public MzNetProcess {
  public:
    explicit MzSingleNetProcess(int kind);
    ~MzSingleNetProcess() override;

    // Listens on netprocessUnixPath() when there is one, then runs the
    // dispatcher until it is stopped (shutdown() stops it).
    void startThreads() override;

    // Opens info's Unix-domain stream socket without serving it (the caller
    // registers its own callback). 0, or -1 (logged).
    int openUnixSocket(UnixListenInfo *info);
    // Listens on netprocessUnixPath() and serves its connections on the
    // dispatcher: each connection's batch runs through the command table
    // before the next callback. 0, or -1 (logged; also without a path).
    int enableUnixConnection();
    // The same on a Unix-domain endpoint of the daemon's own besides
    // netprocessUnixPath() (info must live until it is closed or the
    // shut-down): opened when it is not open yet, then served on the
    // dispatcher through the command table. 0, or -1 (logged).
    int enableUnixConnection(UnixListenInfo *info);
    // Stops serving an endpoint that enableUnixConnection(info) or
    // enableStreamConnection(info) serves and closes it. Nothing for an
    // endpoint that is not served.
    void disableConnection(ListenInfo *info);
    // The same on a TCP port (info->port; 0 picks a free one). The port, or
    // -1 without info or when it cannot be opened. info must live until
    // the shut-down.
    int enableStreamConnection(InetListenInfo *info);

    // Sends tx to the local startd (its Unix-domain stream socket in the
    // communication directory, or after disableLocalStartdQueue its TCP
    // port on this host) and returns once the queue is done with it: sent,
    // or given up after the retries its reInit asked for (dequeued() has
    // run). A caller that reads tx afterwards holds a reference on it. 0, or
    // -1 when there is no way to the startd (tx is then cancelled).
    int queueLocalStartd(OutboundTransAction *tx);
    void disableLocalStartdQueue();

    // 1 for every single-threaded process.
    int singleThreaded() const { return _single; }

  protected:
    // main returns once the dispatcher has.
    void serve() override {}
    void do_shutdown() override;
    // Signals are handed to the dispatcher thread.
    void deliverSignal(int sig) override;

  private:
    int serveOnDispatcher(ListenInfo *info, bool unixDomain);

    int _single = 1;
    bool _local_startd_disabled = false;
    MachineQueue *_startd_queue = nullptr;
    UnixListenInfo *_dispatched_unix = nullptr;
    std::vector<int> _served_fds;
};

#endif
