// The negotiator's reservation query (code 127): any user, under every
// scheduler. The request is the core's QueryParms; by its flags (0x1 all,
// 0x800 the listed ids, whatever else is set; else the user, group, host
// and base-partition lists) the reservations of the index are chosen and
// answered: their count and the end of the record, then each reservation
// whole, and the end of the record.
#ifndef CM_RESERVATIONQUERY_H
#define CM_RESERVATIONQUERY_H

#include "cm/inbound/UserCommand.h"

class QueryReservationsInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    ~QueryReservationsInboundTransaction() override;
    void do_command() override;

    // The base-partition flag of the request.
    static constexpr int BY_ZB_BASE_PARTITION = 0x4000;
};

#endif
