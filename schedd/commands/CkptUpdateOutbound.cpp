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
    _result = s.skiprecord() && s.route(answer);
}

int CkptUpdateOutbound::reInit(int retryCount) {
    _retry_count = retryCount;
    return retryCount <= 2 ? 1 : 0;
}

void copyCkptReport(CkptUpdateData &to, const CkptUpdateData &from) {
    to.step_id = from.step_id;
    to.event = from.event;
    to.start_time = from.start_time;
    to.end_time = from.end_time;
    to.return_code = from.return_code;
    to.primary_error = from.primary_error;
    to.secondary_error = from.secondary_error;
    to.secondary_error2 = from.secondary_error2;
    to.message = from.message;
    to.reply_flag = 0;
}

void setCkptStartError(CkptUpdateData &update, const string &stepId, const string &text) {
    update.step_id = stepId;
    update.event = CkptUpdateData::CKPT_START_FAILED;
    update.return_code = -1;
    update.end_time = int(time(nullptr));
    update.message = text;
}
