/*
 * Reads one query from the connection, picks the matching reservations out of the index and sends
 * them back as copies. The work has three phases: the request is decoded, the choice and the
 * copies are made under read locks, and the answer is encoded once both locks are given up. A
 * reference held on each chosen reservation carries it from the index walk to the copying, which
 * happens after the index lock is released. Nothing is sent when the request cannot be read, and
 * the result flag becomes 1 just when the last end of record has gone out.
 */
#include "cm/inbound/ReservationQuery.h"

#include <vector>

#include "cm/reservations/ReservationContext.h"
#include "cm/reservations/ReservationUpdates.h"
#include "coremz/model/Reservation.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/runtime/RefHolder.h"

QueryReservationsInboundTransaction::~QueryReservationsInboundTransaction() {}

void QueryReservationsInboundTransaction::do_command() {
    static const char *sig = "QueryReservationsInboundTransaction::do_command";
    MzStream *s = stream();
    ReservationContext *n = ReservationContext::the();
    if (s == nullptr || n == nullptr) {
        setResultFlag(0);
        return;
    }
    dprintfx(D_ALWAYS, "RES: Got QueryReservationsCmd\n");
    QueryParms request;
    s->decode();
    if (!request.route(*s)) {
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Cannot receive the request.\n");
        setResultFlag(0);
        return;
    }
    const int flags = request.flags;
    // The id flag wins over the others in the choice below. With flags 0x801 the log line says
    // QUERY_ALL, yet the listed ids decide which reservations are answered.
    const bool by_id = (flags & QueryParms::BY_RESERVATION) != 0;
    bool filter = false;
    if (flags & QueryParms::ALL) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (by_id) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n",
                 request.reservations.size());
    } else {
        // Also reached when no known flag is set; selectReservation then gets four empty lists.
        filter = true;
        if (flags & QueryParms::BY_HOST)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one "
                     "is %s\n",
                     request.hosts.size(), request.hosts.size() > 0 ? request.hosts[0].data() : "");
        if (flags & QueryParms::BY_USER)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n",
                     request.users.size());
        if (flags & QueryParms::BY_GROUP)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     request.groups.size());
        if (flags & BY_ZB_BASE_PARTITION)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_ZB_BASE_PARTITION: %d ZB BPs are on the "
                     "list; first one is %s\n",
                     request.partitions.size(),
                     request.partitions.size() > 0 ? request.partitions[0].data() : "");
    }
    // The lists that apply: those whose flag is set.
    Vector<string> none(0, 5);
    // A list that came without its flag is replaced by the empty one, so its names play no part.
    // The references need none to stay alive until the selection is done.
    const Vector<string> &users = (flags & QueryParms::BY_USER) ? request.users : none;
    const Vector<string> &groups = (flags & QueryParms::BY_GROUP) ? request.groups : none;
    const Vector<string> &hosts = (flags & QueryParms::BY_HOST) ? request.hosts : none;
    const Vector<string> &parts = (flags & BY_ZB_BASE_PARTITION) ? request.partitions : none;

    // The answer is made of copies taken under "Update Queues": the
    // reservations' timed queues (the remove queue as it takes a removed
    // occurrence off, a series' next occurrence) change a reservation and
    // its current occurrence under that lock without the process-wide
    // control this query holds, and the copies are sent once it is given up.
    std::vector<RefHolder<Reservation>> answer;
    {
        // Taken before the index lock and held longer: the index is needed for the walk alone, the
        // queues lock until the last copy is made.
        MZ_READ_HOLD(queues, n->update_queues_lock, "Update Queues");
        std::vector<RefHolder<Reservation>> selected;
        {
            MZ_READ_HOLD(index, n->global_reservation_path.lock, "global_reservation_path.lock");
            BTreeManager<Reservation, string>::PathList list(0, 5);
            // The path list is the cursor of the walk: locate_first sets it and locate_next moves
            // on from it, so both calls need the same one.
            for (void *e = n->global_reservation_path.path.locate_first(list); e != nullptr;
                 e = n->global_reservation_path.path.locate_next(list)) {
                Reservation *r = static_cast<Reservation *>(e);
                bool chosen;
                if (by_id) {
                    chosen = false;
                    // The outer loop runs over reservations, not over ids, so an id listed twice
                    // is still answered once and an unknown id adds nothing.
                    for (int i = 0; i < request.reservations.size() && !chosen; i++)
                        chosen = request.reservations[i] == r->id;
                } else {
                    chosen = !filter || r->selectReservation(users, groups, hosts, parts);
                }
                if (!chosen) {
                    dprintfx(D_RESERVATION,
                             "RES: QueryReservationsCmd: Reservation %s is not on the specified "
                             "list.\n",
                             r->id.data());
                    continue;
                }
                selected.emplace_back(r, sig);
            }
        }
        for (RefHolder<Reservation> &held : selected)
            answer.push_back(copyReservationToSend(held.get()));
    }
    s->encode();
    // The count goes out ahead of the reservations, so it is taken from the finished copies and
    // not from the index, which may have changed by now.
    int count = static_cast<int>(answer.size());
    int ok = s->route(count) && s->endofrecord(TRUE);
    // After a failed send the loop keeps running without sending, to give back the remaining
    // copies.
    for (RefHolder<Reservation> &held : answer) {
        Reservation *r = held.get();
        if (ok) {
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n",
                     r->id.data());
            Element *e = r;
            if (!Element::route_encode(*s, e)) {
                dprintfx(D_ALWAYS,
                         "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                         r->id.data());
                ok = 0;
            }
        }
        held.release();
    }
    if (ok && !s->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
        ok = 0;
    }
    setResultFlag(ok ? 1 : 0);
}
