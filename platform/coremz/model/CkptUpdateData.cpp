/*
 * Applies a checkpoint progress report to its step and moves the report between daemons.
 * processData picks an operation by event; the base operations for start and end only keep the
 * step's in-progress flag and checkpoint time, and derived reports override them.
 */
#include "coremz/model/CkptUpdateData.h"

#include "coremz/model/Step.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

CkptUpdateData::CkptUpdateData() {}

CkptUpdateData::~CkptUpdateData() {}

// A range test is enough because the event codes run from 0 to 4 without a gap: 5 and -1 are both
// refused.
int CkptUpdateData::verify_content() { return event >= CKPT_REQUEST && event <= CKPT_START_FAILED; }

const char *CkptUpdateData::eventName(int event) {
    switch (event) {
        case CKPT_REQUEST:
            return "CKPT_REQUEST";
        case CKPT_START:
            return "CKPT_START";
        case CKPT_FAILED:
            return "CKPT_FAILED";
        case CKPT_END:
            return "CKPT_END";
        case CKPT_START_FAILED:
            return "CKPT_START_FAILED";
        default:
            return "UNKNOWN";
    }
}

int CkptUpdateData::processData(Step *step) {
    if (step == nullptr) return 0;
    switch (event) {
        case CKPT_REQUEST:
            // Stores the result as well as returning it, so that a report sent back carries the
            // answer.
            return answer = requestCkpt(step);
        case CKPT_START:
            return processCkptStart(step);
        case CKPT_FAILED:
        case CKPT_END:
            return processCkptEnd(step);
        case CKPT_START_FAILED:
            return processCkptStartFail(step);
        default:
            return 0;
    }
}

int CkptUpdateData::processCkptStart(Step *step) {
    if (step == nullptr) return 0;
    step->ckpt_in_progress = 1;
    step->ckpt_time = start_time;
    return 1;
}

int CkptUpdateData::processCkptEnd(Step *step) {
    if (step == nullptr) return 0;
    step->ckpt_in_progress = 0;
    return 1;
}

// request_parms is not visited here; routeWithRequest is what sends it, ahead of the report.
void CkptUpdateData::describe(FieldVisitor &v) {
    v.field(MZ_CkptUpdateStepId, step_id);
    v.field(MZ_CkptUpdateEvent, event);
    v.field(MZ_CkptUpdateStartTime, start_time);
    v.field(MZ_CkptUpdateEndTime, end_time);
    v.field(MZ_CkptUpdateReturnCode, return_code);
    v.field(MZ_CkptUpdatePrimaryError, primary_error);
    v.field(MZ_CkptUpdateSecondaryError, secondary_error);
    v.field(MZ_CkptUpdateSecondaryError2, secondary_error2);
    v.field(MZ_CkptUpdateReplyFlag, reply_flag);
    v.field(MZ_CkptUpdateMessage, message);
    v.field(MZ_CkptUpdateAnswer, answer);
    v.field(MZ_CkptUpdateActionFlag, action_flag);
}

int CkptUpdateData::routeWithRequest(MzStream &s) {
    if (!request_parms.route(s)) return 0;
    if (!s.isDecoding()) return Element::route_encode(s, this);
    // Decoding fills this very object: e goes in pointing at it, and the read counts only if e
    // still points here afterwards and the event is in range.
    Element *e = this;
    return Element::route_decode(s, e) && e == this && verify_content();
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
    // Set outright, not copied, so a report that came with reply_flag 1 still goes on as one that
    // awaits an answer.
    to.reply_flag = 0;
}
