// The orders that make a schedd send again what the negotiator lost when
// the schedd restarted: all its jobs (SendAllJobsCommand, code 25, or 181
// after a remote reset), its reservations (131), and the re-enabling of its
// queue toward the negotiator (EnableNegotiatorQueueOutboundTransaction,
// code 118, or 182 after a remote reset). All go on the machine's schedd
// queue; the end of SendAllJobsCommand verifies the schedd's steps
// (cmMachine::verify_steps).
#ifndef CM_SCHEDDRESENDORDERS_H
#define CM_SCHEDDRESENDORDERS_H

#include "coremz/net/OutboundTransAction.h"

class SendAllJobsCommand : public OutboundTransAction {
  public:
    explicit SendAllJobsCommand(int code = 25) : OutboundTransAction(code, MZ_SOCKET_STREAM) {}
    void do_command() override;
};

class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
  public:
    explicit EnableNegotiatorQueueOutboundTransaction(int code = 118)
        : OutboundTransAction(code, MZ_SOCKET_STREAM) {}
    void do_command() override;
};

class SendAllReservationsOutboundTransaction : public OutboundTransAction {
  public:
    SendAllReservationsOutboundTransaction() : OutboundTransAction(131, MZ_SOCKET_STREAM) {}
    void do_command() override;
};

#endif
