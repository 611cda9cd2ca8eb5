// The negotiator's work for a make-reservation request from a schedd: the
// request's values, their checks and the limits of the cluster, the owner
// and the group, the choice of machines and the new reservation, entered in
// the indexes and timed queues. run() gives the code to answer: 0 when the
// reservation was made (or one of that id exists already), else a negative
// reservation return code (reservation_rc_name).
//
// run() takes "serverpath" (read), "Update Queues" and the start-and-preempt
// collection's lock itself, in that order.
#ifndef CM_MAKERESERVATION_H
#define CM_MAKERESERVATION_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "cm/reservations/ReservationAlternates.h"
#include "cm/reservations/cmReservationZb.h"
#include "coremz/runtime/string.h"

class ReservationContext;
class CrontabSchedule;
class cmMachine;
class cmReservation;
class cmStep;
class cmZbPartition;
class GroupRec;
class Hard;
class RecurringSchedule;
class UserRec;

// Data types of a request.
enum {
    RESERVATION_BY_NODE = 4,
    RESERVATION_BY_HOSTLIST = 6,
    RESERVATION_BY_JOBSTEP = 9,
    RESERVATION_BY_ZB_CNODE = 21
};

// The name of a reservation return code ("RESERVATION_OK" for 0).
const char *reservation_rc_name(int rc);

struct MakeReservationValues {
    int64_t start_time = 0;
    int duration = 0;
    int data_type = 0;
    int number_of_nodes = 0;
    int number_of_zb_cnodes = 0;
    std::vector<string> node_list;
    string job_step;
    int mode = 0;
    std::vector<string> users;
    std::vector<string> groups;
    string group;  // the owning group
    string owner;
    int administrator = 0;
    string schedd_host;
    string submit_host;
    int number = 0;
    // A series: its recurrence text and expiration (0: not given, -1:
    // never); start_time, when above 0, is the first occurrence asked for.
    int recurring = 0;
    string recurrence;
    int64_t expiration = 0;
};

class MakeReservationRequest {
  public:
    MakeReservationRequest(ReservationContext *negotiator, const MakeReservationValues &values);
    ~MakeReservationRequest();
    MakeReservationRequest(const MakeReservationRequest &) = delete;
    MakeReservationRequest &operator=(const MakeReservationRequest &) = delete;

    int run();

    // The steps of run(), each returning the result code (0: go on) and
    // leaving it in result. The caller holds the locks run() takes.
    int checkRequest();
    int checkLimits();
    int selectMachines();
    // A Zorbane request's partition (cmReservationZb.h): does nothing and
    // gives 0 for any other request; -13 when none is free over the
    // window (for a series: over every occurrence looked at).
    int selectZorbaneResources();
    int makeReservation();

    // The recurring parts of the checks, the selection and the making
    // (MakeRecurringReservation.cpp). selectRecurringMachines runs the
    // alternates search (ReservationAlternates.h) on the first selection:
    // one set free for every occurrence examined, or the first
    // occurrence's machines with alternates where they differ; 0, -13 or
    // -38, also left in result.
    int checkRecurringRequest();
    int checkRecurringLimits();
    int selectRecurringMachines(int who_can_reserve);
    void applyRecurrence(cmReservation *r);
    // The alternates found, for the new reservation.
    ReservationAlternates alternates;
    // A Zorbane series' alternates (cmReservationZb.h).
    ZbAlternates zb_alternates;

    const string &id() const { return _id; }
    int result = 0;
    bool already_made = false;
    // The current time of the checks (set at construction).
    int64_t now = time(nullptr);
    // The reservation made (one reference held by the request), or null.
    cmReservation *made = nullptr;

    const std::vector<cmMachine *> &selected() const { return _selected; }
    // A Zorbane request (by c-nodes, or by a Zorbane job step) and the
    // partition chosen for it (one reference held), or null.
    bool zorbane() const { return _zorbane; }
    cmZbPartition *selectedPartition() const { return _zb_selected; }

  private:
    ReservationContext *_n;
    Hard *_hard = nullptr;  // the negotiator's backfill scheduler, or null
    MakeReservationValues _v;
    string _id;
    UserRec *_user = nullptr;
    GroupRec *_group = nullptr;
    cmStep *_step = nullptr;  // one reference held
    std::vector<cmMachine *> _selected;
    bool _zorbane = false;
    cmZbPartition *_zb_selected = nullptr;
    std::shared_ptr<CrontabSchedule> _schedule;  // a series' schedule
};

#endif
