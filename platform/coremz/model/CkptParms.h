// A checkpoint order's parameters: what kind of checkpoint is asked for
// (CkptType), the step it is for, the text of the requester, whether the
// requester waits for the end, what kind of requester sent it, the
// checkpoint time limit the order carries, and where the requester waits
// for the result (host and port; port -1: nobody waits).
//
// On the wire: the CmdParms fields, the type, the step id, the text, the
// two ints, the limit's hard and soft values, the requester's host and
// port, the administrator mark, whether a remote-command block follows
// (an int) and that block.
//
// An order of another cluster's user carries the remote-command block of
// the request (where its answers go); with the wait flag set the job's
// schedd answers it through the serving schedd the block names.
#ifndef COREMZ_CKPTPARMS_H
#define COREMZ_CKPTPARMS_H

#include <cstdint>

#include "coremz/model/MzLimit.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/wire/CmdParms.h"

class CkptParms : public CmdParms {
  public:
    enum CkptType {
        // A checkpoint the machine's own master takes; the step goes on.
        CKPT_CONTINUE_NO_WAIT = 0,
        CKPT_AND_CONTINUE = 1,
        // The step is terminated after a good checkpoint.
        CKPT_AND_TERMINATE = 2,
        // The step is put on user hold after the checkpoint (the starter
        // vacates it, the schedd holds it).
        CKPT_AND_HOLD = 3,
        CKPT_AND_VACATE = 4,
        CKPT_AND_FLUSH = 5,
        CKPT_ABORT = 6
    };
    // Requester kinds: a user through the API, the daemons' flush.
    enum { REQUESTER_USER = 0, REQUESTER_FLUSH = 3 };
    CkptParms() : limit(MzLimit::RES_CKPT_TIME) {}
    int route(MzStream &s) override;

    // The type's name for log lines ("UNKNOWN" for any other number).
    static const char *typeName(int type);
    const char *typeName() const { return typeName(ckpt_type); }

    int ckpt_type = CKPT_AND_CONTINUE;
    string step_id;
    string message;
    int wait_flag = 1;
    // The requester kind; a receiver counts a kind other than
    // REQUESTER_USER only from a daemon of the cluster.
    int source = REQUESTER_USER;
    MzLimit limit;
    string requester_host;
    int requester_port = -1;
    // Set by the schedd when the requester acts as an administrator.
    int admin_mark = 0;
    // 1: the order comes from another cluster and remote holds its block.
    int remote_flag = 0;
    RemoteCmdParms remote;
};

#endif
