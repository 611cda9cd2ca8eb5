/*
 * Tells a startd which wall-clock limit a step passed and waits for its answer, with _result
 * carried from stage to stage so that the first failure stops the rest.
 */
#include "cm/outbound/StepLimitOutboundTransaction.h"

#include "cm/outbound/ScheddOrderRetry.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

void StepLimitOutboundTransaction::do_command() {
    const char *host = ScheddOrderRetry::peerHost(_stream);
    // Used for the log line only: a kind other than the hard limit is shown as soft, while the
    // number itself is sent unchanged.
    const char *limit =
        limit_kind == MZ_LIMIT_WALL_CLOCK_HARD ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_DAEMON, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", command(), limit,
             step_id.data(), host);
    string id = step_id;
    int kind = limit_kind;
    if (_result) _result = _stream->route(id) && _stream->route(kind);
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", host);
        return;
    }
    int ack = -1;
    _result = ScheddOrderRetry::readAck(_stream, ack);
    if (!_result) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", host);
}
