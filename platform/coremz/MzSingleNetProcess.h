// The process frame of the single-threaded programs (the starter, the user
// proxy): everything runs on one thread from SingleThread::dispatcher().
// Registered signals reach their hooks on the dispatcher thread, and a
// transaction queued to the local startd has been sent, retried or given up
// when queueLocalStartd returns.
#ifndef COREMZ_MZSINGLENETPROCESS_H
#define COREMZ_MZSINGLENETPROCESS_H

#include "coremz/MzNetProcess.h"

class OutboundTransAction;

class MzSingleNetProcess : public MzNetProcess {
public:
    explicit MzSingleNetProcess(int kind);
    ~MzSingleNetProcess() override;

    // Runs the dispatcher until it is stopped (shutdown() stops it).
    void startThreads() override;

    // Sends tx to the local startd before it returns (sent, retried or given
    // up); the transaction's retry hook runs between attempts. The result is
    // the queue's.
    int queueLocalStartd(OutboundTransAction *tx);
    // From now on the local startd is reached on its TCP port instead of its
    // Unix-domain socket.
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
    int _single = 1;
    bool _local_startd_disabled = false;
};

#endif
