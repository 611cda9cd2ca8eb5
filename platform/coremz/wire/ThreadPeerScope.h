// The calling thread's record names the transaction and the peer machine a
// routed object is written for or read from (Context's peer-version and
// transaction rules read them). A scope names others while it lives and
// puts back what the record named before on every way out, a throw
// included. A thread without a record is left alone.
#ifndef COREMZ_WIRE_THREADPEERSCOPE_H
#define COREMZ_WIRE_THREADPEERSCOPE_H

#include "coremz/runtime/Thread.h"

class ThreadPeerScope {
  public:
    ThreadPeerScope(TransAction *tx, Machine *machine) : _record(record()) {
        if (!_record) return;
        _saved_tx = _record->current_transaction;
        _saved_machine = _record->current_machine;
        _record->current_transaction = tx;
        _record->current_machine = machine;
    }
    ~ThreadPeerScope() {
        if (!_record) return;
        _record->current_transaction = _saved_tx;
        _record->current_machine = _saved_machine;
    }
    ThreadPeerScope(const ThreadPeerScope &) = delete;
    ThreadPeerScope &operator=(const ThreadPeerScope &) = delete;

    // The machine the calling thread's record names now (null without one).
    static Machine *machineNow() {
        Thread *r = record();
        return r ? r->current_machine : nullptr;
    }

  private:
    static Thread *record() {
        return Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
    }

    Thread *_record;
    TransAction *_saved_tx = nullptr;
    Machine *_saved_machine = nullptr;
};

// A record kept on disk is written and read for no peer: every field goes,
// whatever the thread is talking to.
class NoPeerScope : public ThreadPeerScope {
  public:
    NoPeerScope() : ThreadPeerScope(nullptr, nullptr) {}
};

#endif
