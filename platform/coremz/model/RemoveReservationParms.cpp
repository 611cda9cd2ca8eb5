/*
 * Sends a remove-reservation request over the stream and formats it for the logs; the && chain in
 * route sets the wire order and stops at the first part that fails.
 */
#include "coremz/model/RemoveReservationParms.h"

#include "coremz/model/ReservationParms.h"

int MzRemoveReservationParms::route(MzStream &s) {
    return CmdParms::route(s) && ids.route(s) && users.route(s) && groups.route(s) &&
           hosts.route(s) && base_partitions.route(s) && s.route(begin_time) && s.route(end_time);
}

string MzRemoveReservationParms::printData() const {
    // The temporary texts behind the data() pointers last until the format call has returned.
    return string::format(
        "MzRemoveReservationParms: reservation_ids=%s users=%s groups=%s hosts=%s "
        "base_partitions=%s begin_time=%lld end_time=%lld",
        reservation_list_text(ids).data(), reservation_list_text(users).data(),
        reservation_list_text(groups).data(), reservation_list_text(hosts).data(),
        reservation_list_text(base_partitions).data(), static_cast<long long>(begin_time),
        static_cast<long long>(end_time));
}
