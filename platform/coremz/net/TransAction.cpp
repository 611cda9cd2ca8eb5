#include "coremz/net/TransAction.h"

#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ThreadPeerScope.h"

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

// A command that throws leaves the execution state as it was (the
// transaction has not finished) and the count unchanged.
int TransAction::reExecute() {
    if (_exec_state == 0) return 1;
    set_thread_control();
    {
        // The transaction and its peer (the machine named so far without
        // one) while it runs: a command that throws must not leave the
        // record on a transaction its caller may free.
        ThreadPeerScope running(this, _peer ? _peer : ThreadPeerScope::machineNow());
        log_trans_start();
        do_command();
        _exec_count++;
        log_trans_end();
    }
    _exec_state = 0;
    return 1;
}
