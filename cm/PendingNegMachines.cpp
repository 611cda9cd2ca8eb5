// Least bodies of what the machine updates and availability call and other
// work provides: the reservations' resend order to a schedd and the start-and-preempt
// collection's handlers of a step that ended.
#include "cm/JobStartPreemptCollection.h"
#include "cm/ScheddResendOrders.h"
#include "cm/cm.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/wire/MzStream.h"

void SendAllReservationsOutboundTransaction::do_command() {
    MZ_NOT_BUILT("SendAllReservationsOutboundTransaction");
    _result = _stream->endofrecord(TRUE);
}

int JobStartPreemptCollection::terminateSuccessEventHandler(cmStep *) {
    MZ_NOT_BUILT("JobStartPreemptCollection::terminateSuccessEventHandler");
    return 0;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep *, int) {
    MZ_NOT_BUILT("JobStartPreemptCollection::postTerminateSuccessEventHandler");
}
