// A record kept on disk is written and read for no peer: while a scope
// lives, the calling thread's record names no machine and no transaction,
// so that every field goes whatever the thread is talking to. The two are
// put back when the scope ends.
#ifndef COREMZ_SPOOL_NOPEERSCOPE_H
#define COREMZ_SPOOL_NOPEERSCOPE_H

#include "coremz/runtime/Thread.h"

class NoPeerScope {
  public:
    NoPeerScope() : _record(Thread::origin_thread ? Thread::origin_thread->current() : nullptr) {
        if (_record) {
            _machine = _record->current_machine;
            _tx = _record->current_transaction;
            _record->current_machine = nullptr;
            _record->current_transaction = nullptr;
        }
    }
    ~NoPeerScope() {
        if (_record) {
            _record->current_machine = _machine;
            _record->current_transaction = _tx;
        }
    }
    NoPeerScope(const NoPeerScope &) = delete;
    NoPeerScope &operator=(const NoPeerScope &) = delete;

  private:
    Thread *_record;
    Machine *_machine = nullptr;
    TransAction *_tx = nullptr;
};

#endif
