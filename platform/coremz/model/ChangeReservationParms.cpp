#include "coremz/model/ChangeReservationParms.h"

#include "coremz/model/ReservationParms.h"

int MzChangeReservationParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(reservation_id) && node_list.route(s) &&
           user_list.route(s) && group_list.route(s) && s.route(start_time) && s.route(duration) &&
           s.route(number_of_nodes) && s.route(number_of_zb_cnodes) && s.route(job_step) &&
           s.route(new_group) && s.route(new_owner) && s.route(start_kind) &&
           s.route(duration_kind) && s.route(node_kind) && s.route(shared_mode) &&
           s.route(remove_on_idle_mode) && s.route(user_list_kind) && s.route(group_list_kind) &&
           s.route(group_kind) && s.route(owner_kind) && s.route(binding_method) &&
           s.route(expiration) && s.route(single_occurrence) && s.route(recurring) &&
           s.route(schedule);
}

string MzChangeReservationParms::printData() const {
    return string::format(
        "MzChangeReservationParms: reservation_id=%s node_list=%s user_list=%s group_list=%s "
        "start_time=%lld duration=%d number_of_nodes=%d number_of_zb_cnodes=%d job_step=%s "
        "new_group=%s new_owner=%s start_kind=%d duration_kind=%d node_kind=%d shared=%d "
        "remove_on_idle=%d user_list_kind=%d group_list_kind=%d group_kind=%d owner_kind=%d "
        "binding_method=%d expiration=%lld single_occurrence=%d recurring=%d schedule=%s",
        reservation_id.data(), reservation_list_text(node_list).data(),
        reservation_list_text(user_list).data(), reservation_list_text(group_list).data(),
        static_cast<long long>(start_time), duration, number_of_nodes, number_of_zb_cnodes,
        job_step.data(), new_group.data(), new_owner.data(), start_kind, duration_kind, node_kind,
        shared_mode, remove_on_idle_mode, user_list_kind, group_list_kind, group_kind, owner_kind,
        binding_method, static_cast<long long>(expiration), single_occurrence, recurring,
        schedule.data());
}
