#include "cm/RefetchJobsOutboundTx.h"

#include "coremz/MzStream.h"

void RefetchJobsOutboundTx::do_command() {
    _result = _names.route(*_stream) && _stream->endofrecord(TRUE) ? 1 : 0;
}
