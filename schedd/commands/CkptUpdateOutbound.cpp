/*
 * Sends one checkpoint update as a record, its contents written by the encodeUpdate a derived
 * order may override, and reads back one int when _answered is set; setCkptStartError fills such
 * an update for a start failure.
 */
#include "schedd/commands/CkptUpdateOutbound.h"

#include <ctime>

#include "coremz/net/AllCommands.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

CkptUpdateOutbound::CkptUpdateOutbound(int code, bool answered)
    : OutboundTransAction(code, MZ_SOCKET_STREAM), _answered(answered) {}

bool CkptUpdateOutbound::encodeUpdate(MzStream &s) { return Element::route_encode(s, &_update); }

void CkptUpdateOutbound::do_command() {
    MzStream &s = *_stream;
    s.encode();
    if (!(_result = encodeUpdate(s) && s.endofrecord(1))) {
        sendFailed();
        return;
    }
    if (!_answered) return;
    s.decode();
    int answer = 0;
    // Only the arrival of the int counts: its value is not looked at, and a failed read clears
    // _result without a call to sendFailed.
    _result = s.skiprecord() && s.route(answer);
}

int CkptUpdateOutbound::reInit(int retryCount) {
    _retry_count = retryCount;
    // A count of 2 still gives 1, a count of 3 gives 0.
    return retryCount <= 2 ? 1 : 0;
}

void setCkptStartError(CkptUpdateData &update, const string &stepId, const string &text) {
    update.step_id = stepId;
    update.event = CkptUpdateData::CKPT_START_FAILED;
    update.return_code = -1;
    update.end_time = int(time(nullptr));
    update.message = text;
}
