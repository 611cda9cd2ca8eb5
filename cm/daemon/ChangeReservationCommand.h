// The negotiator's handler of a change-reservation request (code 124 from
// a user, through mz_change_reservation). The requester and the
// administrator mark come from the connection's MUNGE identity. The answer
// is one int: 0 once the change is applied, or the refusal code
// (cm/reservations/ChangeReservation.h); -14 before anything is read under
// another scheduler than backfill, -5 for a request that cannot be read or
// a connection without an identity.
//
// A change by job step may name a step submitted moments before; the
// handler looks for it up to ten times a second apart, without the
// process-wide control, before it takes any lock. (It lives beside the
// daemon object, whose indexes, queues and records it hands down.)
#ifndef CM_CHANGERESERVATIONCOMMAND_H
#define CM_CHANGERESERVATIONCOMMAND_H

#include "cm/daemon/ReservationUserCommand.h"
#include "cm/reservations/ChangeReservation.h"

class cm;

// The negotiator's places a change works on.
ChangeReservationPlaces change_places_of(cm *n);

class ChangeReservationInboundTransaction : public ReservationUserCommand {
  public:
    using ReservationUserCommand::ReservationUserCommand;
    void do_command() override;

    // Tries and the pause between them of the wait for a job step.
    static int step_wait_tries;
    static int step_wait_ms;
};

#endif
