// The make-reservation request as the commands, the schedd and the
// negotiator pass it on (code 123): what is to be reserved, for how long,
// for whom, and who asked. The schedd fills the number, its host and the
// requester (user and administrator mark from the connection's MUNGE
// identity) before it forwards the request; the negotiator takes those
// fields only from a schedd.
//
// Wire order after the CmdParms fields: start time (64-bit), duration, data
// type, number of nodes, number of Zorbane c-nodes, host list, job step,
// mode, user list, group list, owning group, owner, administrator mark,
// schedd host, submit host, reservation number, the recurring mark, the
// recurring schedule's text and the expiration (64-bit).
#ifndef COREMZ_RESERVATIONPARMS_H
#define COREMZ_RESERVATIONPARMS_H

#include <cstdint>

#include "coremz/runtime/string.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

class MzMakeReservationParms : public CmdParms {
  public:
    // Data types of a request.
    enum {
        BY_NODE = 4,      // a number of machines
        BY_HOSTLIST = 6,  // the machines named ("all" or "free": every available one)
        BY_JOBSTEP = 9,   // the machines a job step would run on
        BY_ZB_CNODE = 21  // a number of Zorbane c-nodes
    };
    MzMakeReservationParms() : CmdParms(0) {}
    int route(MzStream &s) override;
    // The request on one line for the logs.
    string printData() const;
    // The reservation id the negotiator gives it: schedd host, number, "r".
    string reservationId() const;

    int64_t start_time = 0;
    int duration = 0;  // seconds
    int data_type = 0;
    int number_of_nodes = 0;
    int number_of_zb_cnodes = 0;
    Vector<string> node_list{0, 5};
    string job_step;
    int mode = 0;
    Vector<string> users{0, 5};
    Vector<string> groups{0, 5};
    string group;  // the owning group
    string owner;
    int administrator = 0;
    string schedd_host;
    string submit_host;
    int number = 0;
    // A recurring reservation: its schedule ("minute hour day month
    // weekday") and its expiration (0: not given, -1: never).
    int recurring = 0;
    string schedule;
    int64_t expiration = 0;
};

// The name of a reservation return code: "RESERVATION_OK" for 0, a name
// for each code the requests give (docs/reservations.md lists them), and
// "RESERVATION_UNKNOWN_RC" for any other number.
const char *reservation_rc(int rc);

// A request's list as the reservation requests' printData show it: the
// entries joined by commas.
string reservation_list_text(const Vector<string> &list);

#endif
