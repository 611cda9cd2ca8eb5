/*
 * Passes a bind request through a stream field by field and renders it as one log line. The &&
 * chain stops at the first field that fails, so its order is the wire order.
 */
#include "coremz/model/ReservationBindParms.h"

int MzBindParms::route(MzStream &s) {
    return CmdParms::route(s) && jobs.route(s) && steps.route(s) && s.route(reservation_id) &&
           s.route(unbind) && s.route(binding_method);
}

string MzBindParms::printData() const {
    string out = string::format("MzBindParms: reservation_id=%s unbind=%d binding_method=%d jobs=",
                                reservation_id.data(), unbind, binding_method);
    for (int i = 0; i < jobs.size(); i++) out.appendf("%s%s", i ? "," : "", jobs[i].data());
    out += " steps=";
    for (int i = 0; i < steps.size(); i++) out.appendf("%s%s", i ? "," : "", steps[i].data());
    return out;
}
