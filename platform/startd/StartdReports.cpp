/*
 * Tells the central manager about this machine in two one-way transactions. The first encodes the
 * record into a buffer in its constructor, so do_command just sends the stored bytes, or nothing
 * when the encoding failed. The second sends an empty record and lets the thread in waitSent block
 * until dequeued() reports that the queue is done.
 */
#include "startd/StartdReports.h"

#include <chrono>
#include <cstdlib>

#include "coremz/model/MzMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

StartdInfoOutboundTransaction::StartdInfoOutboundTransaction(MzMachine *machine)
    : OutboundTransAction(MZ_CMD_STARTD_INFO, MZ_SOCKET_STREAM) {
    if (machine) {
        MzStream out(&_buffer, 0);
        out.setRouteFlag(STARTD_INFO_ROUTE_FLAG);
        _buffered = Element::route_encode(out, machine) && out.endofrecord(1);
        out.setRouteFlag(0);
    }
    if (!_buffered) dprintfx(D_ALWAYS, "StartdInfo: Failed to buffer the machine record.\n");
}

StartdInfoOutboundTransaction::~StartdInfoOutboundTransaction() { free(_buffer.dptr); }

void StartdInfoOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    if (!_buffered) {
        _result = 0;
        return;
    }
    // The stream gets a copy of the pointer and size; the bytes stay with _buffer, which the
    // destructor frees.
    datum copy = _buffer;
    _result = s.route(copy) && s.endofrecord(1);
    if (!_result)
        dprintfx(D_ALWAYS,
                 "StartdInfo: Failed to send the machine record to the central manager.\n");
    else
        dprintfx(D_FULLDEBUG, "StartdInfo: machine record sent to the central manager.\n");
}

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction()
    : OutboundTransAction(MZ_CMD_STARTD_SHUTDOWN, MZ_SOCKET_STREAM) {}

void StartdShutdownOutboundTransaction::do_command() {
    _result = _stream->endofrecord(1);
    if (_result) {
        std::lock_guard<std::mutex> l(_m);
        _sent = true;
    }
}

void StartdShutdownOutboundTransaction::dequeued() {
    OutboundTransAction::dequeued();
    std::lock_guard<std::mutex> l(_m);
    _done = true;
    _cv.notify_all();
}

int StartdShutdownOutboundTransaction::waitSent(int ms) {
    std::unique_lock<std::mutex> l(_m);
    // The predicate covers a dequeued() that came before the wait. On a timeout _sent is returned
    // as it stands.
    _cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return _done; });
    return _sent ? 1 : 0;
}
