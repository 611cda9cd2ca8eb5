// The negotiator's advance reservation: the core reservation with the
// machines it holds (a tree and a bit set by machine index), its Zorbane
// partition, its recurring schedule and, per occurrence whose resources
// were chosen, the chosen machines or partition (the alternates).
//
// Beside the core attributes it keeps the queues of the steps bound to it,
// the links to its owner's and group's records (whose reservation counts it
// raises once when it is linked and gives back once when it ends for good),
// and the include-first-occurrence flag of a recurring series.
//
// Every change of state goes through setReservationStatus, which runs what
// the new state asks of the machines (see cmReservation.cpp).
#ifndef CM_CMRESERVATION_H
#define CM_CMRESERVATION_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/Reservation.h"
#include "util/SimpleVector.h"
#include "util/BTreeManager.h"
#include "util/BitVector.h"

class cmMachine;
class cmStep;
class Machine;
class MzConfig;
class UserRec;
class GroupRec;
class ZbPartition;

// The order of the reservations that hold a machine: by id, then by start.
int reservation_compare(const void *a, const void *b);

// The negotiator's reservation settings, read at start-up and at every
// reconfiguration (see docs/configuration.md).
struct ReservationSettings {
    // RESERVATION_REMOVE_DELAY: seconds an ended reservation is kept.
    int remove_delay = 300;
    // RESERVATION_PREEMPTION: steps that invade a reservation are preempted.
    bool preemption = true;
    // RESERVATION_PREEMPT_METHOD: 0 suspend, 1 to 4 the terminating methods.
    int preempt_method = 1;
    // RESERVATION_STEPS_MAY_OUTLAST: a bound step may run past the end.
    bool steps_may_outlast = false;
    // print_btree_info / print_btree_info_cm.
    bool print_btree_info = false;
    // MAX_RESERVATIONS: reservations the cluster may hold (negative: no limit).
    int max_reservations = -1;
    // RESERVATION_SETUP_TIME: seconds before the start at which one sets up.
    int setup_time = 60;
    // RESERVATION_MIN_ADVANCE_TIME: minutes a start must lie ahead of a make.
    int min_advance_time = 0;
    // Where administrator mail goes (the cluster's administrator list).
    std::vector<string> administrators;
};

class cmReservation : public Reservation {
  public:
    cmReservation();
    // The core part is a copy of r; the negotiator's own members start empty.
    explicit cmReservation(const Reservation &r);
    ~cmReservation() override;

    // --- references (traced under D_REFCOUNT, with the id)
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    // The text form: the core's, then the bit set and the three counts.
    void to_string(string &out) override;

    // Copies from's core attributes; unlinks the records (the copy is not
    // counted) and sets include-first-occurrence.
    void setData(Reservation *from);

    // Links the owner's and group's records (null: looked up, made when
    // absent) and the schedd machine, and counts the reservation for the
    // cluster, the owner and the group. Once: a second call only relinks.
    void initializeCM(UserRec *user, GroupRec *group);
    // Moves the counts to another owner and/or group (empty: unchanged).
    void changeReservationOwnerGroup(const string &owner, UserRec *user, const string &group,
                                     GroupRec *group_rec);
    // Gives back what initializeCM counted; once, and never for an
    // occurrence object.
    void releaseCounts();
    bool isCounted() const { return counted; }

    // --- machines: names (reserved_nodes), tree and bit set, and each
    // machine's own reservation tree, kept in step.
    void addMachine(cmMachine *m);
    // keep_name 0: the host name also leaves reserved_nodes.
    void removeMachine(cmMachine *m, int keep_name = 0);
    // Known names are linked; unknown names are kept, to be linked when
    // that machine's startd first reports.
    void addMachines(const std::vector<string> &names);
    void addMachines(SimpleVector<cmMachine *> *list);
    void removeMachines(SimpleVector<cmMachine *> *list);
    // Unlinks every known machine; the names stay.
    void removeAllMachines();
    void replaceMachines(SimpleVector<cmMachine *> *list);
    // Takes names without a machine object out of reserved_nodes.
    void removeReservedNodes(const std::vector<string> &names);
    // True when machine index i is one of the reserved machines.
    bool holdsMachineIndex(int i) const {
        return i >= 0 && i < machine_bits.size() && machine_bits.test(i);
    }
    // Whether host is one of the reserved machine names (under the lock).
    bool namesMachine(const string &host);

    // --- bound steps (cm/ReservationBinding.cpp)
    // Binds a step that asked for this reservation: its binding method (the
    // reservation's default when none), its reservation id (the requested
    // occurrence kept), then enqueue_step and the bind order to its schedd.
    void bind_step(cmStep *step);
    // Records the step in bound_steps and puts it in reswaitpath (idle-like)
    // or resrunningstepspath (running-like); a TERMINATED step leaves
    // bound_steps instead.
    void enqueue_step(cmStep *step);
    // Takes the step out of its tree; bound_steps keeps it.
    void dequeue_step(cmStep *step);
    // Removes the step from bound_steps (the trees are the caller's).
    void unbind_step(cmStep *step);

    // Releases every step bound to the reservation.
    void unbind_all_steps();

    // --- states
    // Stores the state, logs "OLD => NEW" and runs the state's action.
    void setReservationStatus(int state);
    // The check on entry into SETUP: mails when anything is not ready.
    void setupReservation();
    // Preempts the steps that run on the reserved machines without
    // belonging here; the ids of those that cannot be preempted, each with
    // a newline.
    string preemptInvadingSteps();
    // What the reservation's Zorbane partition lacks (the components not
    // up, or why the Zorbane system cannot be asked); empty when nothing.
    string checkZbResources();

    // --- mails
    void setupErrorMail(SimpleVector<int> &availability, const string &steps,
                        const string &zorbane);
    void modeResetMail(int old_mode);
    // The removal of r, which lost a collision with the reservation other
    // when reservations were synchronised with its schedd, mailed to the
    // administrators and r's owner.
    static void reservationRemoveMail(const Reservation &r, const string &other);

    // --- recurrence
    bool recurs() const { return reservation_type == RECURRING; }
    // A new current occurrence object numbered n (-1: none): 0, or -1.
    int createFirstOccurrence(int n);
    // The object that holds the current occurrence: this one when it is an
    // occurrence object, else its first occurrence (null when missing or
    // not a cmReservation).
    cmReservation *currentOccurrence();
    // Builds the schedule from the recurrence text, occurrence 0 starting at
    // start_time; false (schedule empty) when the text does not parse.
    bool buildSchedule();
    Reservation *makeOccurrence() override;
    // End of the window: start plus duration, without overflow.
    int64_t endTime() const { return start_time + int64_t(duration); }

    // Writes every reservation's text into file in LOGDIR (mode 0600, an
    // existing link not followed), when print_btree_info asks for it.
    static void print_cmReservation(const char *file);
    static void readSettings(const MzConfig &config);
    // A copy of the settings (a reconfiguration may replace them meanwhile).
    static ReservationSettings currentSettings();
    // The latest end of the windows that reservations not ended hold
    // (INT64_MAX for a series that never expires), the one named leave_out
    // (a series, with its occurrences) left out; 0 when there are none.
    static int64_t latestWindowEnd(const string *leave_out = nullptr);
    // Takes the reservations' spaces off the scheduler's time axis.
    static void clearReservationSpaces();
    static ReservationSettings settings;  // written only through readSettings (and tests)
    static std::atomic<int> cur_total_reservations;

    // --- changes: a count that every change of a reservation's state,
    // window, occurrences, machines or bound steps, and every reservation
    // that joins or leaves the index, moves (under the lock the change
    // holds). What was worked out from the reservations stands while the
    // count it was taken at is the count.
    static void noteChange() { changes.fetch_add(1, std::memory_order_acq_rel); }
    static uint64_t changeCount() { return changes.load(std::memory_order_acquire); }
    // Moves the count when it goes out of scope: after the change it is
    // made beside, on every way out.
    struct ChangeNote {
        ChangeNote() = default;
        ChangeNote(const ChangeNote &) = delete;
        ChangeNote &operator=(const ChangeNote &) = delete;
        ~ChangeNote() { noteChange(); }
    };

    BTreeManager<cmStep, cmStep> reswaitpath;
    BTreeManager<cmStep, cmStep> resrunningstepspath;
    BTreeManager<cmMachine, cmMachine> machines;  // one reference on each
    BitVector machine_bits;
    UserRec *user_rec = nullptr;    // not owned
    GroupRec *group_rec = nullptr;  // not owned
    Machine *schedd_machine = nullptr;
    // The Zorbane partition and the alternates' partitions are the core
    // reservation's (zb_partition, alternate_partitions).
    int include_first_occurrence = 1;
    std::unique_ptr<RecurringSchedule> schedule;
    int64_t schedule_value = 0;         // passed through to the schedule's calls
    int64_t occurrence_start_time = 0;  // recorded start of the current occurrence

  private:
    static std::atomic<uint64_t> changes;
    bool holdsMachineName(const string &host) const;  // the caller holds the lock
    void lockWrite(const char *sig);
    void unlockWrite(const char *sig);

    bool counted = false;  // initializeCM counted it and it was not given back
    Semaphore cm_lock;     // the negotiator's part (names, tree, bit set, counts)
};

#endif
