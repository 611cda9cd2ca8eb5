// The change-reservation request (code 124 to the central manager): the
// reservation to change and, by kind, what changes. Each kind field says
// whether (and how) its data is used; -1 leaves that part alone.
//
// Wire order after the CmdParms fields: reservation id, host list, user
// list, group list, start time (64-bit), duration, number of nodes, number
// of Zorbane c-nodes, job step, new group, new owner, start kind, duration
// kind, node kind, shared mode, remove-on-idle mode, user list kind, group
// list kind, group kind, owner kind, binding method, expiration (64-bit),
// single occurrence, the recurring mark and the new schedule's text.
#ifndef COREMZ_CHANGERESERVATIONPARMS_H
#define COREMZ_CHANGERESERVATIONPARMS_H

#include <cstdint>

#include "coremz/runtime/string.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

// The change codes of one entry (shared by the change call, mzchres and
// the negotiator).
enum ReservationChangeCode {
    RESERVATION_START_TIME = 0,
    RESERVATION_ADD_START_TIME = 1,
    RESERVATION_DURATION = 2,
    RESERVATION_ADD_DURATION = 3,
    RESERVATION_CHANGE_BY_NODE = 4,
    RESERVATION_ADD_NUM_NODE = 5,
    RESERVATION_CHANGE_BY_HOSTLIST = 6,
    RESERVATION_ADD_HOSTS = 7,
    RESERVATION_DEL_HOSTS = 8,
    RESERVATION_CHANGE_BY_JOBSTEP = 9,
    RESERVATION_BY_JCF = 10,
    RESERVATION_USERLIST = 11,
    RESERVATION_ADD_USERS = 12,
    RESERVATION_DEL_USERS = 13,
    RESERVATION_GROUPLIST = 14,
    RESERVATION_ADD_GROUPS = 15,
    RESERVATION_DEL_GROUPS = 16,
    RESERVATION_MODE_SHARED = 17,
    RESERVATION_MODE_REMOVE_ON_IDLE = 18,
    RESERVATION_OWNER = 19,
    RESERVATION_GROUP = 20,
    RESERVATION_CHANGE_BY_ZB_CNODE = 21,
    RESERVATION_HOSTFILE = 22,
    RESERVATION_BINDING_METHOD = 23,
    RESERVATION_EXPIRATION = 24,
    RESERVATION_RECURRENCE = 25,
    RESERVATION_SINGLE_OCCURRENCE = 26
};

class MzChangeReservationParms : public CmdParms {
  public:
    MzChangeReservationParms() : CmdParms(0) {}
    int route(MzStream &s) override;
    // The request on one line for the logs.
    string printData() const;

    string reservation_id;
    Vector<string> node_list{0, 5};
    Vector<string> user_list{0, 5};
    Vector<string> group_list{0, 5};
    int64_t start_time = 0;  // absolute (kind 0) or an offset (kind 1), seconds
    int duration = 0;        // absolute (kind 2) or an offset (kind 3), seconds
    int number_of_nodes = 0;
    int number_of_zb_cnodes = 0;
    string job_step;
    string new_group;
    string new_owner;
    int start_kind = -1;     // -1, 0 or 1
    int duration_kind = -1;  // -1, 2 or 3
    int node_kind = -1;      // -1, or 4 to 9 or 21
    int shared_mode = -1;    // -1 no change, 0 off, above 0 on
    int remove_on_idle_mode = -1;
    int user_list_kind = -1;   // -1 (or 0), else 11, 12 or 13
    int group_list_kind = -1;  // -1 (or 0), else 14, 15 or 16
    int group_kind = -1;       // above 0: change the owning group
    int owner_kind = -1;       // above 0: change the owner
    int binding_method = 0;    // 0 no change, 4 firm, 8 soft
    int64_t expiration = 0;    // 0 no change
    int single_occurrence = 0;
    // A new recurrence ("minute hour day month weekday"), when recurring.
    int recurring = 0;
    string schedule;
};

#endif
