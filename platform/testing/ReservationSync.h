// The two halves of a reservation synchronisation as a schedd plays them to
// the negotiator (an answer_of request, testing/HostileJobs.h): the schedd's
// list of copies, and the reading of the negotiator's list in answer.
#ifndef TESTING_RESERVATIONSYNC_H
#define TESTING_RESERVATIONSYNC_H

#include <string>

#include "coremz/model/Reservation.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace mztest {

// r as the whole list (the -1 that ends the list after it); the test's
// reference to r is let go. Whether both went out.
inline bool route_as_list(MzStream &s, Reservation *r) {
    Element *end = Element::allocate_int(-1);
    int ok = Element::route_encode(s, r) && Element::route_encode(s, end);
    end->deallocate();
    r->rel_ref("test");
    return ok != 0;
}

// The negotiator's answer: the ids of its list, each followed by a space,
// are appended to ids (when given), and the acknowledgement is sent. False
// where the list breaks off (nothing is acknowledged then).
inline bool read_sync_answer(MzStream &s, std::string *ids = nullptr) {
    if (!s.skiprecord()) return false;
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e, [](Element *x) -> Element * { return x; }) || e == nullptr)
            return false;
        if (e->sub_type() == MZ_IntegerElement) {
            e->deallocate();
            break;
        }
        if (ids) *ids += std::string(static_cast<Reservation *>(e)->id.data()) + " ";
        Element::discard(e);
    }
    s.skiprecord();
    s.encode();
    int ack = 0;
    s.route(ack);
    s.endofrecord(TRUE);
    return true;
}

// read_sync_answer as the text "end", or "broken" where the list breaks off.
inline std::string sync_answer_end(MzStream &s) { return read_sync_answer(s) ? "end" : "broken"; }

}  // namespace mztest

#endif
