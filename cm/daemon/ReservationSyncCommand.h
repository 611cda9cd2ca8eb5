// The schedd's own reservation synchronisation (code 132, from a schedd
// of protocol version below 133, after the negotiator's empty 131): the
// schedd's list of reservations, the negotiator's answer list on the same
// connection (cm/reservations/ReservationSync.h), then one XDR int from
// the schedd in a record of its own. Served only over a connection of root
// or the daemons' user from a configured machine on which a schedd may run
// (not one whose master reported no schedd); anything else is refused and
// the connection closed.
//
// Also sets up the negotiator's half of the 131 exchange.
#ifndef CM_RESERVATIONSYNCCOMMAND_H
#define CM_RESERVATIONSYNCCOMMAND_H

#include "cm/inbound/InboundScheddTransAction.h"

class cm;
struct ReservationSyncPlaces;

class ReservationSyncInboundTransaction : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    ~ReservationSyncInboundTransaction() override;
    void do_command() override;
};

// The places of negotiator n that the synchronisation works on.
ReservationSyncPlaces reservationSyncPlaces(cm *n);
// Gives the 131 order its exchange (on cm::thecm's places).
void setUpReservationSync();

#endif
