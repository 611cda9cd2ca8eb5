/*
 * Tells the central manager that the schedd has reset or is shutting down. Both notices are a bare
 * command with an empty record and wait for no answer. The shutdown notice also wakes a waiter
 * through its semaphore, whether it was sent, given up or cancelled.
 */
#include "schedd/ScheddNotices.h"

#include "coremz/AllCommands.h"
#include "coremz/MzStream.h"
#include "coremz/Semaphore.h"

ResetCMOutboundTransaction::ResetCMOutboundTransaction()
    : OutboundTransAction(MZ_CMD_SCHEDD_RESET, MZ_SOCKET_STREAM) {}

ResetCMOutboundTransaction::~ResetCMOutboundTransaction() {}

void ResetCMOutboundTransaction::do_command() { _result = _stream->endofrecord(1); }

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(Semaphore *event)
    : OutboundTransAction(MZ_CMD_SCHEDD_SHUTDOWN, MZ_SOCKET_STREAM), _event(event) {}

ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() {}

void ScheddShutdownOutboundTransaction::post() {
    // Posted once: the waiter is gone after the first post.
    if (Semaphore *e = _event) {
        _event = nullptr;
        e->v();
    }
}

void ScheddShutdownOutboundTransaction::do_command() {
    _result = _stream->endofrecord(1);
    // A failed send does not wake the waiter here; reInit() does so when it gives up.
    if (_result) post();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
    post();
    return 0;
}

void ScheddShutdownOutboundTransaction::cancel() { post(); }
