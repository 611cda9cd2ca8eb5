/*
 * Runs the sending side of a transaction: executeCommand tags the stream with the route flag,
 * writes the command code and hands over to do_command, which reports through _result. A queue
 * that takes the transaction is remembered in _queue until dequeued clears it.
 */
#include "coremz/net/OutboundTransAction.h"

#include "coremz/wire/MzStream.h"
#include "coremz/runtime/Thread.h"

OutboundTransAction::OutboundTransAction(int command, SocketType type)
    : TransAction(command),
      _socket_type(type),
      _retry_count(0),
      _retry_limit(DEFAULT_RETRY_LIMIT),
      _route_upper(0),
      _route_lower(0),
      _queue(nullptr) {}

OutboundTransAction::~OutboundTransAction() {}

uint32_t OutboundTransAction::routeFlag() {
    // Upper level 1, lower level 2 and command 36 give 0x12000024.
    return (uint32_t(_route_upper) << 28) | ((uint32_t(_route_lower) << 24) & 0x0f000000u) |
           (uint32_t(_command) & 0xffffffu);
}

int OutboundTransAction::executeCommand(MzStream *stream) {
    _stream = stream;
    if (stream == nullptr) {
        _result = 0;
        return 0;
    }
    // Success is assumed first, so do_command only has to write _result when it fails.
    _result = 1;
    stream->setRouteFlag(routeFlag());
    stream->encode();
    int code = _command;
    if (!stream->route(code)) {
        _result = 0;
        return 0;
    }
    do_command();
    return _result;
}

void OutboundTransAction::enqueued(MachineQueue *queue) { _queue = queue; }

void OutboundTransAction::dequeued() { _queue = nullptr; }

int OutboundTransAction::reInit(int retryCount) {
    _retry_count = retryCount;
    // With the limit at 5, reInit(5) still retries and reInit(6) gives up.
    return retryCount <= _retry_limit ? 1 : 0;
}

void EOTCmd::set_thread_control() { Thread::loseControl(); }

void EOTCmd::do_command() { _result = _stream->endofrecord(TRUE) ? 1 : 0; }
