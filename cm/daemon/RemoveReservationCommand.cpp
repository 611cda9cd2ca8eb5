/*
 * Opens a remove-reservation request, gives the daemon's reservation trees, lock and queues to a
 * RemoveReservationRequest, and sends back the result of its run as the answer.
 */
#include "cm/daemon/RemoveReservationCommand.h"

#include "cm/daemon/cm.h"
#include "cm/reservations/RemoveReservation.h"
#include "cm/reservations/ReservationRequests.h"
#include "cm/scheduler/Scheduler.h"
#include "coremz/model/RemoveReservationParms.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

void RemoveReservationInboundTransaction::do_command() {
    MzRemoveReservationParms parms;
    // A false return means open has already settled the request, so nothing more is sent here. A
    // true one also guarantees that cm::thecm was set, which the uses of n below rely on.
    if (!open("RemoveReservationCmd", parms,
              [] { dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n"); }))
        return;
    cm *n = cm::thecm;
    ReservationPlaces places{n->global_reservation_path, n->active_reservation_path,
                             n->update_queues_lock, n->reservation_queues};
    const MzConfig *config = n->cm_config;
    RemoveReservationRequest request(places, parms, _user_name, _admin,
                                     [config](const string &user, const string &group) {
                                         return administers_group(config, user, group);
                                     });
    answer(request.run());
}
