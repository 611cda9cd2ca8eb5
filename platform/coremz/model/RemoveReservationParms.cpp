#include "coremz/model/RemoveReservationParms.h"

namespace {

string joined(const Vector<string> &v) {
    string out;
    for (int i = 0; i < v.size(); i++) {
        if (i > 0) out += ",";
        out += v[i];
    }
    return out;
}

}  // namespace

int MzRemoveReservationParms::route(MzStream &s) {
    return CmdParms::route(s) && ids.route(s) && users.route(s) && groups.route(s) &&
           hosts.route(s) && base_partitions.route(s) && s.route(begin_time) && s.route(end_time);
}

string MzRemoveReservationParms::printData() const {
    return string::format(
        "MzRemoveReservationParms: reservation_ids=%s users=%s groups=%s hosts=%s "
        "base_partitions=%s begin_time=%lld end_time=%lld",
        joined(ids).data(), joined(users).data(), joined(groups).data(), joined(hosts).data(),
        joined(base_partitions).data(), static_cast<long long>(begin_time),
        static_cast<long long>(end_time));
}
