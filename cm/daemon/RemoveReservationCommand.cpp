#include "cm/daemon/RemoveReservationCommand.h"

#include "cm/daemon/cm.h"
#include "cm/reservations/RemoveReservation.h"
#include "cm/reservations/ReservationRequests.h"
#include "cm/scheduler/Scheduler.h"
#include "coremz/model/RemoveReservationParms.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
    if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

void RemoveReservationInboundTransaction::answer(int rc) {
    setResultFlag(answer_reservation_request(stream(), rc) ? 1 : 0);
}

void RemoveReservationInboundTransaction::do_command() {
    MzStream *s = stream();
    cm *n = cm::thecm;
    if (s == nullptr || n == nullptr) {
        setResultFlag(0);
        return;
    }
    if (!open_reservation_request(n->schedulerType(), "RemoveReservationCmd", "API")) {
        answer(-14);
        return;
    }
    MzRemoveReservationParms parms;
    s->decode();
    if (!parms.route(*s) || !initialize_for_usercommand(&parms)) {
        dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n");
        answer(-5);
        return;
    }
    _user_name = parms.user_name;
    const bool admin = requesterIsAdministrator() != 0;
    dprintfx(D_RESERVATION, "RES: %s\n", parms.printData().data());
    dprintfx(D_RESERVATION,
             "RES: RemoveReservationCmd: requestor=%s, isMZadmin=%d, securityId=uid %d\n",
             _user_name.data(), admin ? 1 : 0, s->peerUid());
    ReservationPlaces places{n->global_reservation_path, n->active_reservation_path,
                             n->update_queues_lock, n->reservation_queues};
    const MzConfig *config = n->cm_config;
    RemoveReservationRequest request(places, parms, _user_name, admin,
                                     [config](const string &user, const string &group) {
                                         return administers_group(config, user, group);
                                     });
    answer(request.run());
}
