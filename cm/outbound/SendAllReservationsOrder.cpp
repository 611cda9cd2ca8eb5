// Least body of what the machine updates and availability call and other
// work provides: the reservations' resend order to a schedd.
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/daemon/cm.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/wire/MzStream.h"

void SendAllReservationsOutboundTransaction::do_command() {
    MZ_NOT_BUILT("SendAllReservationsOutboundTransaction");
    _result = _stream->endofrecord(TRUE);
}
