/*
 * Sends the name list and then ends the record; _result is 1 only if both succeed.
 */
#include "cm/RefetchJobsOutboundTx.h"

#include "coremz/wire/MzStream.h"

void RefetchJobsOutboundTx::do_command() {
    _result = _names.route(*_stream) && _stream->endofrecord(TRUE) ? 1 : 0;
}
