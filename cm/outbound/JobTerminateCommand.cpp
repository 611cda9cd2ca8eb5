#include "cm/outbound/JobTerminateCommand.h"

#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

void JobTerminateCommand::do_command() {
    const char *host = ScheddOrderRetry::peerHost(_stream);
    _ack = -1;
    string id;
    if (_step) {
        _step->contextReadLock(_stream);
        id = _step->id();
        dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s by %s\n", label(), command(), id.data(),
                 reason.data());
        _step->contextUnLock(_stream);
    }
    string requester = reason;
    int m = mode;
    if (_result) _result = _stream->route(id) && _stream->route(requester) && _stream->route(m);
    finish(label(), host);
}
