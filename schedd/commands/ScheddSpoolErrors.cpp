// The release of a job queue key (code 152).
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/commands/ScheddSpoolErrors.h"

ClearJobQueueKeyInboundTransaction::~ClearJobQueueKeyInboundTransaction() {}

// Decodes the key and hands it to the current spool. A failed decode returns early, so the initial
// 0 is never passed on as a key.
void ClearJobQueueKeyInboundTransaction::do_command() {
    static const char *sig = "virtual void ClearJobQueueKeyInboundTransaction::do_command()";
    int key = 0;
    _stream->decode();
    _result = _stream->route(key);
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", sig);
        return;
    }
    dprintfx(D_PERF, "@@@ ClearJobQueueKeyCmd key %d\n", key);
    dprintfx(D_MUSTER, "%s: Clearing jobqueue_key %d.\n", sig, key);
    // With no current spool the request is dropped silently, and _result still reports the
    // successful read.
    if (ScheddSpoolAccess *d = ScheddSpoolAccess::current()) d->clearJobQueueKey(key);
}
