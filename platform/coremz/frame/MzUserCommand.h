// The base of the requests a user or an administrator sends to a daemon
// about jobs: who the requester is and whether it may act on a step.
//
// The requester is the user of the connection's MUNGE credential. The user
// name a command writes into its parameter block is never trusted:
// initialize_for_usercommand overwrites it with the credential's user, and
// a connection without a credential is refused there.
#ifndef COREMZ_MZUSERCOMMAND_H
#define COREMZ_MZUSERCOMMAND_H

#include "coremz/net/InboundTransAction.h"
#include "coremz/runtime/string.h"

class CmdParms;
class Step;

class MzUserCommand : public InboundTransAction {
  public:
    MzUserCommand(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}

    // 0 when the request cannot be acted on (no parameter block, or the
    // connection carries no authenticated identity); otherwise puts the
    // connection's user into parms->user_name and answers 1.
    int initialize_for_usercommand(CmdParms *parms);
    // Non-zero when requester, who must be the connection's authenticated
    // user, may act on step: the user is the owner of the step's job (the
    // user of the job's credential) or an administrator of the cluster.
    int check_permission(const string &requester, Step *step);
    // Whether the connection's user is in the cluster's administrator list
    // (MIROZ_ADMIN) of the process's configuration.
    virtual int requesterIsAdministrator() const;
};

#endif
