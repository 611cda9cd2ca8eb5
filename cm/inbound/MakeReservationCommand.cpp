/*
 * Takes a make-reservation request from the stream, decides whether its sender may make it, runs
 * it and answers with one int. do_command first settles whether the scheduler is backfill, then
 * looks for a reason to refuse in the connection, the sending machine and the host named in the
 * request. With no reason found, copyValues turns the wire block into the values a
 * MakeReservationRequest runs on, and its return code becomes the answer. Refusals go through
 * answer too, which also sets the result flag from the outcome of the send.
 */
#include "cm/inbound/MakeReservationCommand.h"

#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationRequests.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {}

void MakeReservationInboundTransaction::copyValues(const MzMakeReservationParms &p,
                                                   MakeReservationValues &v) {
    v.start_time = p.start_time;
    v.duration = p.duration;
    v.data_type = p.data_type;
    v.number_of_nodes = p.number_of_nodes;
    v.number_of_zb_cnodes = p.number_of_zb_cnodes;
    // Each list is cleared before it is filled, so a v that was used before keeps no old entries.
    v.node_list.clear();
    for (int i = 0; i < p.node_list.size(); i++) v.node_list.push_back(p.node_list[i]);
    v.job_step = p.job_step;
    v.mode = p.mode;
    v.users.clear();
    for (int i = 0; i < p.users.size(); i++) v.users.push_back(p.users[i]);
    v.groups.clear();
    for (int i = 0; i < p.groups.size(); i++) v.groups.push_back(p.groups[i]);
    v.group = p.group;
    v.owner = p.owner;
    v.administrator = p.administrator;
    v.schedd_host = p.schedd_host;
    v.submit_host = p.submit_host;
    v.number = p.number;
    v.recurring = p.recurring;
    v.recurrence = p.schedule;
    v.expiration = p.expiration;
}

void MakeReservationInboundTransaction::answer(int rc) {
    setResultFlag(answer_reservation_request(stream(), rc) ? 1 : 0);
}

void MakeReservationInboundTransaction::do_command() {
    static const char *sig = "RES: MakeReservationInboundTransaction::do_command";
    MzStream *s = stream();
    ReservationContext *n = ReservationContext::the();
    if (s == nullptr || n == nullptr) {
        setResultFlag(0);
        return;
    }
    // Refused before anything is read under another scheduler.
    if (n->schedulerType() != Scheduler::BACKFILL) {
        open_reservation_request(n->schedulerType(), "MakeReservationCmd", "Schedd");
        answer(-14);
        return;
    }
    Machine *peer = peerMachine();
    // A non-null why is the refusal to come; it is held until the request has been read, as the
    // log line names the schedd host given there.
    const char *why = n->daemonReportRefusal(*s, peer);
    if (why == nullptr) {
        cmMachine *m = dynamic_cast<cmMachine *>(peer);
        if (m != nullptr && m->schedd_runs_here == 0) why = "no schedd runs on the sending machine";
    }
    s->decode();
    MzMakeReservationParms parms;
    // An unreadable request is answered -5 even when why is already set.
    if (!parms.route(*s)) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot "
                 "receive reservation request.\n");
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        answer(-5);
        return;
    }
    if (why == nullptr &&
        !PeerIdentity::sameHostName(parms.schedd_host.data(), peer->name().data()))
        why = "the request names another schedd host";
    if (why != nullptr) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: Make-reservation request from %s (user %s) for schedd host %s refused: "
                 "%s.\n",
                 sig, peer != nullptr ? peer->name().data() : "an unknown machine",
                 s->isAuthenticated() ? s->userName().data() : "(unauthenticated)",
                 parms.schedd_host.data(), why);
        answer(-19);
        return;
    }
    dprintfx(D_RESERVATION, "%s\n", parms.printData().data());
    MakeReservationValues v;
    copyValues(parms, v);
    int rc;
    {
        // The enclosing block ends the request's life before the answer is sent, so whatever its
        // destructor does is finished by the time the schedd hears the result.
        MakeReservationRequest request(n, v);
        rc = request.run();
    }
    answer(rc);
}
