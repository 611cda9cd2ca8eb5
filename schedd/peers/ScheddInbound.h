// The bases of the schedd's inbound transactions, by who may send them:
// - InboundCmTransAction: the central manager only (a daemon identity from
//   a configured central manager);
// - InboundDaemonTransAction: the cluster's daemons (a daemon identity from
//   a central manager or from a machine of the administration file);
// - InboundAdminTransAction: the cluster's daemons or an administrator;
// - InboundUserTransAction: any authenticated user; the handler decides
//   with ScheddPeer::mayActFor whether the sender may act on the job or
//   reservation it names;
// - InboundTransAction itself: anyone (submission and queries).
// A refused transaction is answered with one int, -1, in a record of its
// own, so the sender does not wait for an answer that never comes; the
// connection goes on with the next command.
#ifndef SCHEDD_SCHEDDINBOUND_H
#define SCHEDD_SCHEDDINBOUND_H

#include "coremz/net/InboundTransAction.h"

// The ending integer (9) that closes a query's answer, and the end of the
// record; non-zero on success.
int scheddSendEndingInteger(MzStream &stream);

// Who may send a code of the schedd's table.
enum ScheddSender {
    SCHEDD_FROM_ANY = 0,
    SCHEDD_FROM_USER = 1,
    SCHEDD_FROM_ADMIN = 2,
    SCHEDD_FROM_DAEMON = 3,
    SCHEDD_FROM_CM = 4,
};

// Writes the refusal answer (-1 and the end of the record) on stream;
// the request's remaining items are skipped first. 1 when written
// (answerRefused).
int scheddRefuse(MzStream &stream);

class InboundCmTransAction : public InboundTransAction {
  public:
    InboundCmTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    ~InboundCmTransAction() override;
    int commandFilter() override;
    int validateFailure() override;
};

class InboundDaemonTransAction : public InboundTransAction {
  public:
    InboundDaemonTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    ~InboundDaemonTransAction() override;
    int commandFilter() override;
    int validateFailure() override;
};

// What the daemons of a step's machines (its starters, its startds) send
// about it: from a daemon of the cluster or, on the main cluster of a
// scale-across set, of the set (the handler then checks that the sender
// is one of the step's machines, as starterStep does).
class InboundStepMachineTransAction : public InboundDaemonTransAction {
  public:
    InboundStepMachineTransAction(MzStream &stream, Machine *peer)
        : InboundDaemonTransAction(stream, peer) {}
    ~InboundStepMachineTransAction() override;
    int commandFilter() override;
};

class InboundAdminTransAction : public InboundTransAction {
  public:
    InboundAdminTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    ~InboundAdminTransAction() override;
    int commandFilter() override;
    int validateFailure() override;
};

class InboundUserTransAction : public InboundTransAction {
  public:
    InboundUserTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    ~InboundUserTransAction() override;
    int commandFilter() override;
    int validateFailure() override;
};

#endif
