// A checkpoint order's parameters: what kind of checkpoint is asked for
// (CkptType), the step it is for, the text of the requester, whether the
// requester waits for the end, where the order came from, and the
// checkpoint time limit the order carries.
//
// On the wire: the CmdParms fields, the type, the step id, the text, the
// two ints, the limit's hard and soft values.
#ifndef COREMZ_CKPTPARMS_H
#define COREMZ_CKPTPARMS_H

#include <cstdint>

#include "coremz/model/MzLimit.h"
#include "coremz/wire/CmdParms.h"

class CkptParms : public CmdParms {
  public:
    enum CkptType {
        CKPT_AND_CONTINUE = 0,
        CKPT_CONTINUE_NO_WAIT = 1,
        CKPT_AND_REMOVE = 2,
        CKPT_AND_VACATE = 3,
        CKPT_AND_HOLD = 4,
        CKPT_AND_FLUSH = 5,
        CKPT_ABORT = 6
    };
    CkptParms() : limit(MzLimit::RES_CKPT_TIME) {}
    int route(MzStream &s) override;

    // The type's name for log lines ("UNKNOWN" for any other number).
    static const char *typeName(int type);
    const char *typeName() const { return typeName(ckpt_type); }

    int ckpt_type = CKPT_AND_CONTINUE;
    string step_id;
    string message;
    int wait_flag = 0;
    int source = 0;
    MzLimit limit;
};

#endif
