#include "coremz/net/TransAction.h"

#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Context.h"

// Routing asks the transaction the calling thread runs which elements go.
static const bool transaction_filter_installed = [] {
    Context::transaction_of_thread_allows = [](Thread *record, Element *e) {
        return record->current_transaction->enableRoute(e);
    };
    return true;
}();

TransAction::TransAction(int command)
    : _ref_lock(1, 0, 0),
      _ref_count(0),
      _exec_state(1),
      _exec_count(0),
      _result(1),
      _command(command),
      _stream(nullptr),
      _peer(nullptr),
      _driver_arg(nullptr) {}

TransAction::~TransAction() {}

void TransAction::set_thread_control() { Thread::gainControl(); }

int TransAction::get_ref(const char *) {
    PlainHold hold(_ref_lock, PlainHold::WRITE);
    return ++_ref_count;
}

int TransAction::rel_ref(const char *) {
    int n;
    {
        PlainHold hold(_ref_lock, PlainHold::WRITE);
        n = --_ref_count;
    }
    if (n < 0) MZ_EXCEPT("Transaction reference count below 0");
    if (n == 0) delete this;
    return n;
}

int TransAction::display_ref() {
    PlainHold hold(_ref_lock, PlainHold::WRITE);
    return _ref_count;
}

void TransAction::log_trans_start() {}

void TransAction::log_trans_end() {}

namespace {

// Names a transaction and its peer in the calling thread's record while it
// runs, and puts back what the record named before on every way out: a
// command that throws must not leave the record on a transaction its
// caller may free.
class RunningTransActionHold {
  public:
    RunningTransActionHold(TransAction *tx, Machine *peer)
        : _self(Thread::origin_thread ? Thread::origin_thread->current() : nullptr) {
        if (!_self) return;
        _saved_tx = _self->current_transaction;
        _saved_machine = _self->current_machine;
        _self->current_transaction = tx;
        if (peer) _self->current_machine = peer;
    }
    ~RunningTransActionHold() {
        if (!_self) return;
        _self->current_transaction = _saved_tx;
        _self->current_machine = _saved_machine;
    }
    RunningTransActionHold(const RunningTransActionHold &) = delete;
    RunningTransActionHold &operator=(const RunningTransActionHold &) = delete;

  private:
    Thread *_self;
    TransAction *_saved_tx = nullptr;
    Machine *_saved_machine = nullptr;
};

}  // namespace

// A command that throws leaves the execution state as it was (the
// transaction has not finished) and the count unchanged.
int TransAction::reExecute() {
    if (_exec_state == 0) return 1;
    set_thread_control();
    {
        RunningTransActionHold running(this, _peer);
        log_trans_start();
        do_command();
        _exec_count++;
        log_trans_end();
    }
    _exec_state = 0;
    return 1;
}
