/*
 * Carries a make-reservation request through a stream, renders it for the logs, and turns
 * reservation return codes into names. Both list fields and owner lists in the log line go through
 * reservation_list_text, which other requests' log lines can share. The functions keep no state
 * between calls.
 */
#include "coremz/model/ReservationParms.h"

#include <string>

// Returns 0 as soon as one field fails, leaving the later fields untouched. The order of the chain
// is the wire order, so moving a field here breaks every peer that still uses the old order.
int MzMakeReservationParms::route(MzStream &s) {
    if (!CmdParms::route(s)) return 0;
    if (!(s.route(start_time) && s.route(duration) && s.route(data_type) &&
          s.route(number_of_nodes) && s.route(number_of_zb_cnodes) && node_list.route(s) &&
          s.route(job_step) && s.route(mode) && users.route(s) && groups.route(s) &&
          s.route(group) && s.route(owner) && s.route(administrator) && s.route(schedd_host) &&
          s.route(submit_host) && s.route(number) && s.route(recurring)))
        return 0;
    return s.route(schedule) && s.route(expiration);
}

// With schedd_host "sched1" and number 5 this gives "sched1.5.r". Both fields must be filled
// first: a request without them yields ".0.r".
string MzMakeReservationParms::reservationId() const {
    string id = schedd_host;
    id += ".";
    id += string(std::to_string(number).c_str());
    id += ".r";
    return id;
}

// The arguments must match the format in order and type, hence the casts of the 64-bit times for
// %lld. The temporary list texts live until format returns, so their data() pointers stay valid
// during the call.
string MzMakeReservationParms::printData() const {
    return string::format(
        "MzMakeReservationParms: start_time=%lld duration=%d data_type=%d number_of_nodes=%d "
        "number_of_zb_cnodes=%d node_list=%s job_step=%s mode=%d users=%s groups=%s "
        "mz_group=%s owner=%s administrator=%d schedd_host=%s submit_host=%s number=%d "
        "recurring=%d schedule=%s expiration=%lld",
        static_cast<long long>(start_time), duration, data_type, number_of_nodes,
        number_of_zb_cnodes, reservation_list_text(node_list).data(), job_step.data(), mode,
        reservation_list_text(users).data(), reservation_list_text(groups).data(), group.data(),
        owner.data(), administrator, schedd_host.data(), submit_host.data(), number, recurring,
        schedule.data(), static_cast<long long>(expiration));
}

string reservation_list_text(const Vector<string> &list) {
    string out;
    for (int i = 0; i < list.size(); i++) {
        // The comma depends on the index, not on the text so far, so an empty first entry keeps
        // its place: {"", "b"} gives ",b".
        if (i > 0) out += ",";
        out += list[i];
    }
    return out;
}

// Returns string literals, which the caller must not free. The codes have gaps, such as -4 and
// -10, and these take the default branch.
const char *reservation_rc(int rc) {
    switch (rc) {
        case 0:
            return "RESERVATION_OK";
        case -1:
            return "RESERVATION_LIMIT_EXCEEDED";
        case -2:
            return "RESERVATION_TOO_CLOSE";
        case -3:
            return "RESERVATION_NO_STORAGE";
        case -5:
            return "RESERVATION_CONFIG_ERR";
        case -6:
            return "RESERVATION_GROUP_LIMIT_EXCEEDED";
        case -7:
            return "RESERVATION_USER_LIMIT_EXCEEDED";
        case -8:
            return "RESERVATION_SCHEDD_CANT_CONNECT";
        case -9:
            return "RESERVATION_API_CANT_CONNECT";
        case -11:
            return "RESERVATION_HOST_NOT_FOUND";
        case -12:
            return "RESERVATION_NOT_PERMITTED_ON_HOST";
        case -13:
            return "RESERVATION_NOT_ENOUGH_RESOURCES";
        case -14:
            return "RESERVATION_WRONG_SCHEDULER";
        case -15:
            return "RESERVATION_JOBSTEP_NOT_FOUND";
        case -16:
            return "RESERVATION_JOBSTEP_NOT_IDLE";
        case -17:
            return "RESERVATION_NOT_EXIST";
        case -18:
            return "RESERVATION_REQUEST_DATA_NOT_VALID";
        case -19:
            return "RESERVATION_NO_PERMISSION";
        case -20:
            return "RESERVATION_TOO_LONG";
        case -21:
            return "RESERVATION_ENDED";
        case -32:
            return "RESERVATION_COSCHEDULED_STEP";
        case -37:
            return "RESERVATION_EXPIRE_TOO_LONG";
        case -38:
            return "RESERVATION_ALTERNATE_OVERLAP";
        case -39:
            return "RESERVATION_OCCURRENCE_OVERLAP";
        case -40:
            return "RESERVATION_RECURRING_SOFT_BINDING";
        case -41:
            return "RESERVATION_SCALE_ACROSS_STEP";
        default:
            return "RESERVATION_UNKNOWN_RC";
    }
}
