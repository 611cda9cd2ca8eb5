// The bind request (code 126): idle steps named by job or step id are bound
// to a reservation (they run only on its machines) or unbound. Answers, in
// one int before any step changes: 0 accepted (each refused step is only
// logged), -5 a request that cannot be read, -14 another scheduler than
// backfill, -17 no such reservation (or a passed occurrence, or an
// occurrence of a one-time reservation), -19 a requester who may not use
// it, -21 a reservation that is cancelled or complete. The requester is
// the connection's user; a step is bound or unbound only for its owner or
// an administrator. A recurring job's steps go all together or not at all.
#ifndef CM_RESERVATIONBINDCOMMAND_H
#define CM_RESERVATIONBINDCOMMAND_H

#include "cm/inbound/JobControlCommands.h"
#include "coremz/runtime/string.h"

class cmReservation;

class JobBindInboundTransaction : public JobControlCommand {
  public:
    using JobControlCommand::JobControlCommand;
    ~JobBindInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;

  private:
    int _unbind = 0;
    string _reservation_id;
    int _bind_method = 0;
    bool _admin = false;
    cmReservation *_reservation = nullptr;  // one reference held
};

#endif
