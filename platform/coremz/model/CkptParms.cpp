/*
 * Carries a checkpoint order over a stream in one fixed field order, whichever way the stream
 * runs, and turns checkpoint type numbers into names.
 */
#include "coremz/model/CkptParms.h"

// The chain stops at the first field that fails. remote_flag has to be routed before it is tested,
// because on decoding the value just read decides whether a block follows.
int CkptParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(ckpt_type) && s.route(step_id) && s.route(message) &&
           s.route(wait_flag) && s.route(source) && s.route(limit._hard) && s.route(limit._soft) &&
           s.route(requester_host) && s.route(requester_port) && s.route(admin_mark) &&
           s.route(remote_flag) && (remote_flag == 0 || remote.route(s));
}

const char *CkptParms::typeName(int type) {
    switch (type) {
        case CKPT_AND_CONTINUE:
            return "CHECKPOINT_AND_CONTINUE";
        case CKPT_CONTINUE_NO_WAIT:
            return "CHECKPOINT_AND_CONTINUE_NO_WAIT";
        case CKPT_AND_TERMINATE:
            return "CHECKPOINT_AND_TERMINATE";
        case CKPT_AND_VACATE:
            return "CHECKPOINT_AND_VACATE";
        case CKPT_AND_HOLD:
            return "CHECKPOINT_AND_HOLD";
        case CKPT_AND_FLUSH:
            return "CHECKPOINT_AND_FLUSH";
        case CKPT_ABORT:
            return "CHECKPOINT_ABORT";
        default:
            return "UNKNOWN";
    }
}
