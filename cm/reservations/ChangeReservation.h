// The negotiator's work for a change-reservation request (code 124 from a
// user): the request's kinds checked in their order against the
// reservation's state, times and machines and against the owner's and the
// group's limits, the new machines chosen, and the change applied to the
// reservation, its machines and its timed queues, with the answer sent
// before the schedd is told and before the steps of a job-step change are
// bound.
//
// Nothing of the reservation changes before every check and the selection
// have passed, so a refused change leaves the reservation, its machines and
// the scheduler's lists as they were.
//
// The requester and the administrator mark are the connection's (its MUNGE
// identity), never the request's. run() takes "serverpath" (read),
// "Update Queues" (write) and the start-and-preempt collection's lock, in
// that order; the caller holds none of them. The wait for the step of a
// job-step change (waitForStep) comes before, without any of them.
//
// The methods are in ChangeReservation.cpp (the request's course and the
// change applied), ChangeReservationChecks.cpp (the checks and limits) and
// ChangeReservationSelection.cpp (the choice of machines), beside this file.
#ifndef CM_CHANGERESERVATION_H
#define CM_CHANGERESERVATION_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "cm/reservations/cmReservationZb.h"
#include "coremz/model/ChangeReservationParms.h"
#include "coremz/runtime/string.h"
#include "util/BTreeManager.h"

class ReservationContext;
class cmMachine;
class cmReservation;
struct ReservationSettings;
class cmStep;
class cmZbPartition;
class CrontabSchedule;
class GroupRec;
class Hard;
class Reservation;
class Semaphore;
class UserRec;
struct ReservationQueues;

// The negotiator's places a change works on, filled by its handler.
struct ChangeReservationPlaces {
    ReservationContext *negotiator = nullptr;  // handed to the selection and binding helpers
    BTreeManager<Reservation, string> *index = nullptr;  // by id
    BTreeManager<cmStep, string> *steps = nullptr;       // every step, by id
    Semaphore *servers = nullptr;                        // "serverpath"
    Semaphore *update_queues = nullptr;                  // "Update Queues"
    ReservationQueues *queues = nullptr;
    Hard *hard = nullptr;  // the backfill scheduler, or null
    std::atomic<int> *cycle_wanted = nullptr;
    // The user's or group's record (made for the name when absent).
    std::function<UserRec *(const char *)> user;
    std::function<GroupRec *(const char *)> group;
    // Takes the step out of the negotiator's and its class queues, runs
    // change, and admits it again; false (nothing changed) when the step's
    // queues do not hold it as its state says.
    std::function<bool(cmStep *, const std::function<void()> &)> requeue;
    // Whether the cluster runs a Zorbane system.
    bool zorbane = false;
    // Puts the reservation allocations that the scheduler's preparation set
    // aside for the change back on the time axis (empty: nothing to do).
    std::function<void()> restore_set_aside;
};

class ChangeReservationRequest {
  public:
    ChangeReservationRequest(const ChangeReservationPlaces &places,
                             const MzChangeReservationParms &parms, const string &requester,
                             bool administrator);
    ~ChangeReservationRequest();
    ChangeReservationRequest(const ChangeReservationRequest &) = delete;
    ChangeReservationRequest &operator=(const ChangeReservationRequest &) = delete;

    // The whole change under the locks; reply(code) is called once: with 0
    // as soon as the change is applied, else with the refusal code.
    int run(const std::function<void(int)> &reply);

    // The steps of run(), each returning the result code (0: go on) and
    // leaving it in result. The caller holds the locks run() takes.
    int checkRequest();
    int checkLimits();
    // Releases the machines of a reservation under way, prepares the
    // scheduler's resources for now (giving up the start collection's lock
    // meanwhile), puts the other reservations of the new window on the
    // scheduler's time axis and opens a space at its beginning.
    int prepareResourceSpaceForSelectResources();
    int selectMachines();
    int selectZorbaneResources();
    int changeReservation(const std::function<void(int)> &reply);

    // Waits for a step submitted moments before the request: up to tries
    // look-ups with pause() between them (one second in the negotiator; the
    // handler gives up the process-wide control around it). The look-up it
    // was found at (1 to tries), or 0.
    static int waitForStep(BTreeManager<cmStep, string> &steps, const string &id, int tries,
                           const std::function<void()> &pause);

    int result = 0;
    int64_t now = time(nullptr);
    // What the checks worked out (for the selection, the application and
    // the tests).
    int64_t new_start_time = 0;
    int new_duration = 0;
    int64_t begin_time = 0;
    int64_t end_time = 0;
    int setup_lead = 0;
    int change_time_period = 1;
    int change_machine_resources = 1;
    int number_of_nodes = 0;
    int to_add = 0;
    int to_delete = 0;
    int to_select = 0;
    int requested_changes = 0;
    bool zorbane_change = false;
    std::vector<string> new_host_list;

  private:
    // Kinds outside the table are counted and dropped.
    void normalizeKinds();
    // Parts of checkRequest.
    int findReservation();
    int ownershipRules(cmReservation *r, bool single);
    int timeRules();
    int nodeRules();
    // What the time rules of a one-time change and of a series share: the
    // checks answer the refusal's code (kept in result) after its line, or
    // 0; the refusals log and answer their code.
    int advanceInRange(const ReservationSettings &s, int32_t now32);
    int farEnoughAhead(const ReservationSettings &s, int32_t now32);
    int refuseOutOfRange();
    int refusePastBegin(int32_t now32);
    // The host-list selection of names for the new window.
    std::vector<cmMachine *> hostSelection(const std::vector<string> &names,
                                           cmReservation *existing, int tolerance);
    int selectByCountDecrease();
    int selectHostRemoval();
    void applySettings(cmReservation *r);
    void applyMachines(cmReservation *r);
    void bindJobStep(cmReservation *r);
    void bindOne(cmStep *step, cmReservation *r, bool clear_requested, const char *line);
    void fail(int code);
    // The machines of a SETUP or ACTIVE reservation (or current occurrence)
    // are released for the selection, which prepares the scheduler's
    // resources afresh for now; restoreReleased() marks the reservation's
    // machines (the new ones after an applied change) reserved again.
    void releaseMachinesUnderWay();
    void initializeResourcesForSelection();
    void restoreReleased();
    // The recurring parts (ChangeRecurringReservation.cpp): the time rules
    // of a series, the next occurrence's bound on a single occurrence, and
    // the series' own changes with its current occurrence rebuilt.
    int recurringTimeRules();
    int singleOccurrenceOverlap();
    void applySeriesChange(cmReservation *r);
    std::unique_ptr<CrontabSchedule> _new_schedule;  // a new recurrence, numbered on
    int _new_base = 0;
    bool _new_recurrence = false;

    ChangeReservationPlaces _p;
    MzChangeReservationParms _v;
    string _requester;
    bool _admin;
    int _ignored_kinds = 0;
    cmReservation *_res = nullptr;     // one reference held
    cmReservation *_parent = nullptr;  // single-occurrence mode: the series (one reference)
    cmStep *_step = nullptr;           // one reference held

    // The reservation whose machines were released (one reference).
    cmReservation *_released = nullptr;
    UserRec *_user = nullptr;
    GroupRec *_group = nullptr;
    int _who = 0;
    // The selection's results.
    bool _have_new_set = false;
    std::vector<cmMachine *> _new_set;
    std::vector<cmMachine *> _added;
    std::vector<cmMachine *> _remove;
    std::vector<string> _remove_names;
    // The Zorbane partition chosen for the changed window (one reference).
    cmZbPartition *_zb_selected = nullptr;
    // A Zorbane series' alternates for the changed occurrences, when its
    // partition was chosen again (cmReservationZb.h).
    ZbAlternates _zb_alternates;
    bool _zb_alternates_chosen = false;
};

#endif
