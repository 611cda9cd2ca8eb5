// The negotiator's handler of a remove-reservation request (code 125 from
// a user, through mz_remove_reservation_xtnd). The requester and the
// administrator mark come from the connection's MUNGE identity. The answer
// is one int, sent once the work is done (cm/reservations/
// RemoveReservation.h gives its values); -14 before anything is read under
// another scheduler than backfill, -5 for a request that cannot be read or
// a connection without an identity. (It lives beside the daemon object,
// whose indexes, queues and configuration it hands down to the work.)
#ifndef CM_REMOVERESERVATIONCOMMAND_H
#define CM_REMOVERESERVATIONCOMMAND_H

#include "cm/daemon/ReservationUserCommand.h"

class RemoveReservationInboundTransaction : public ReservationUserCommand {
  public:
    using ReservationUserCommand::ReservationUserCommand;
    void do_command() override;
};

#endif
