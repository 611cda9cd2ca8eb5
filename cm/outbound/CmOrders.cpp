/*
 * Sends orders that have no body: each do_command just closes the record and keeps the outcome in
 * _result as 1 or 0.
 */
#include "cm/outbound/CmOrders.h"

#include "coremz/wire/MzStream.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

void CMnotifyTxOut::set_thread_control() { Thread::loseControl(); }

void CMnotifyTxOut::do_command() {
    _result = _stream->endofrecord(TRUE) ? 1 : 0;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
             _stream->get_fd());
}

void VerifyJobsOutboundTransaction::do_command() { _result = _stream->endofrecord(TRUE) ? 1 : 0; }
