/*
 * Holds one counted reference on the credential for its whole life and routes the order's fields.
 */
#include "coremz/model/QuiescorCkptParms.h"

#include "coremz/wire/Element.h"

QuiescorCkptParms::QuiescorCkptParms() : credential(new Credential()) {
    ckpt_type = CKPT_CONTINUE_NO_WAIT;
    credential->get_ref("QuiescorCkptParms::QuiescorCkptParms()");
}

QuiescorCkptParms::~QuiescorCkptParms() {
    credential->rel_ref("QuiescorCkptParms::~QuiescorCkptParms()");
}

int QuiescorCkptParms::route(MzStream &s) {
    // Encoding and decoding share this field order, with the credential last; the first failure
    // ends the routing with 0.
    if (!CkptParms::route(s) || !s.route(requesting_machine) || !s.route(quiescor_job_id) ||
        !s.route(ckpt_dir) || !s.route(soft_limit))
        return 0;
    if (s.isEncoding()) return Element::route_encode(s, credential);
    Element *e = credential;
    return Element::route_decode(s, e);
}
