/*
 * Carries a reservation request from its first check to its one-integer answer. receive tests the
 * scheduler type, then reads the block, then establishes the requester, and leaves _user_name and
 * _admin set for the derived handler.
 */
#include "cm/daemon/ReservationUserCommand.h"

#include "cm/daemon/cm.h"
#include "cm/reservations/ReservationRequests.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/MzStream.h"

ReservationUserCommand::~ReservationUserCommand() {
    if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

void ReservationUserCommand::answer(int rc) {
    // The flag tells whether the answer went out, not what it said: a refusal such as -5 that is
    // delivered still sets 1.
    setResultFlag(answer_reservation_request(stream(), rc) ? 1 : 0);
}

bool ReservationUserCommand::receive(const char *request, CmdParms &parms, void (*unreadable)()) {
    MzStream *s = stream();
    cm *n = cm::thecm;
    if (s == nullptr || n == nullptr) {
        setResultFlag(0);
        return false;
    }
    if (!open_reservation_request(n->schedulerType(), request, "API")) {
        answer(-14);
        return false;
    }
    s->decode();
    // The identity step works on the block, so it runs only once the block has been read.
    if (!parms.route(*s) || !initialize_for_usercommand(&parms)) {
        unreadable();
        answer(-5);
        return false;
    }
    _user_name = parms.user_name;
    _admin = requesterIsAdministrator() != 0;
    return true;
}

void ReservationUserCommand::show(const char *request, const string &data) {
    dprintfx(D_RESERVATION, "RES: %s\n", data.data());
    dprintfx(D_RESERVATION, "RES: %s: requestor=%s, isMZadmin=%d, securityId=uid %d\n", request,
             _user_name.data(), _admin ? 1 : 0, stream()->peerUid());
}
