// An advance reservation: machines (or a partition) held for a time for
// the steps of chosen users and groups.
//
// The attributes are guarded by the reservation lock; every setter takes
// it for write around the change and writes the three lock lines under
// D_LOCKING.
#ifndef COREMZ_RESERVATION_H
#define COREMZ_RESERVATION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/runtime/PairHold.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/wire/Vector.h"

class CrontabSchedule;
class ZbPartition;

class Reservation : public Context {
  public:
    enum State {
        WAITING = 0,
        SETUP = 1,
        ACTIVE = 2,
        ACTIVE_SHARED = 3,
        CANCEL = 4,
        COMPLETE = 5,
        STATE_COUNT = 6
    };
    enum Mode { SHARED = 1, REMOVE_ON_IDLE = 2, BIND_FIRM = 4, BIND_SOFT = 8 };
    enum Type { ONE_TIME = 0, RECURRING = 1 };

    Reservation();
    ~Reservation() override;

    int sub_type() const override { return MZ_Reservation; }
    const char *type_name() const override { return "Reservation"; }
    Element *key() override { return allocate_string(id); }
    int matches(Element *k) override;
    // A received state outside 0 to 5 is refused.
    int verify_content() override;
    // The current occurrence of a series is routed inside it: a reader
    // without one makes it (makeOccurrence) before reading into it.
    int decode(MZ_Specification specno, MzStream &s) override;
    // Its fields are the same whatever their values, and only the current
    // occurrence (an object) is read its own way.
    bool stores_values_together() const override { return true; }
    virtual Reservation *makeOccurrence() { return new Reservation; }
    // The reservation lock for reading, around a routing of the whole
    // reservation; released by contextUnLock.
    void contextReadLock(MzStream *) override;
    void contextUnLock(MzStream *) override;

    void setReservationStatus(int state);
    void setReservationDuration(int seconds);
    void setReservationExpiration(int64_t t);
    // Also raises the update count by one.
    void setReservationModificationTime(int64_t t);
    void reservationLastModifiedBy(const string &user);
    void incrementReservationUpdateCount();
    void setActualReservationStartTime(int64_t t);
    void setActualReservationEndTime(int64_t t);
    // Non-zero sets the mode bit, 0 clears it.
    void setModeShared(int on);
    void setModeRemoveOnIdle(int on);
    void setOccurrenceID(int occurrence);
    // The whole mode word (sharing, removal and binding bits).
    void setReservationMode(int m);
    // A change of the user (11 replace, 12 add, 13 remove) or group (14,
    // 15, 16) list; a name is not added twice.
    void changeUsers(int kind, const Vector<string> &names);
    void changeGroups(int kind, const Vector<string> &names);
    // Sets the start time; the setup time follows it (start less the lead).
    void setReservationStartTime(int64_t t);
    int64_t setupTime() const { return start_time - setup_lead; }
    // Copies every attribute of from (not the lock, the reference count or
    // the first occurrence).
    void setData(const Reservation *from);
    bool isCanceledOccurrence(int occurrence) const;
    // The reservation's text: id, state, times, mode and machine names.
    void to_string(string &out) override;
    // Appends an occurrence start time with the machines it uses instead
    // of the series' machines.
    void addAlternate(int64_t start, std::vector<string> &machines);
    // Appends an occurrence start time with the Zorbane partition it uses
    // instead of the series' partition (a reference is taken on it).
    void addAlternate(int64_t start, ZbPartition *partition);
    // Empties the alternates, releasing their partitions.
    void clearAlternates();
    // Takes a reference on p and releases the partition held before.
    void setReservationZbPartition(ZbPartition *p);
    // Releases the old first occurrence and takes a reference on the new
    // one; takes no reservation lock.
    void setFirstOccurrence(Reservation *r);
    Reservation *firstOccurrence() const { return first_occurrence; }

    // Bound steps: (step id, occurrence) pairs. locate gives the index or
    // -1; insert adds a pair once and gives its index.
    int locate_bound_step(const string &step_id, int occurrence);
    int insert_bound_step(const string &step_id, int occurrence);

    // Whether the reservation matches the query lists: its owner in users,
    // its group in groups, one of its machines in hosts, each where the list
    // is not empty; base partitions match none (a reservation of machines
    // has no partition). Reads under the reservation lock.
    bool selectReservation(const Vector<string> &users, const Vector<string> &groups,
                           const Vector<string> &hosts, const Vector<string> &partitions);

    // The reservation history text of one occurrence (-1: a one-time
    // reservation), as the schedd writes it to the reservation history file.
    void getHistory(string &text, int occurrence);

    string id;
    int number = 0;
    string schedd_host;
    string submit_host;
    string owner;
    string group;
    Vector<string> users{0, 5};
    Vector<string> groups{0, 5};
    Vector<string> reserved_nodes{0, 5};
    Vector<string> bound_step_ids{0, 5};
    Vector<int> bound_step_occurrences{0, 5};
    int64_t start_time = 0;
    int64_t setup_lead = 0;  // setup time = start time - setup lead
    int duration = 0;        // seconds
    int mode = 0;
    int state = WAITING;
    string last_modified_by;
    int64_t modification_time = 0;
    int update_count = 0;
    int64_t actual_start_time = 0;
    int64_t actual_end_time = 0;
    int occurrence_id = -1;
    int is_occurrence = 0;
    int64_t expiration = -1;  // -1: none
    int reservation_type = ONE_TIME;
    Vector<int> canceled_occurrences{0, 5};
    Vector<int> history_pending_occurrences{0, 5};
    int64_t creation_time = 0;
    std::vector<int64_t> alternate_times;
    std::vector<std::vector<string>> alternate_machines;
    // A Zorbane reservation's partition (one reference held; null for a
    // reservation of machines) and, index by index with alternate_times,
    // the partitions of its alternates (one reference held on each). Both
    // travel with the reservation, so a schedd's copy brings them back.
    ZbPartition *zb_partition = nullptr;
    std::vector<ZbPartition *> alternate_partitions;
    // A series' recurrence ("minute hour day_of_month month day_of_week")
    // and the number of its occurrence that starts at start_time (a new
    // recurrence goes on with the numbers of the one it replaced).
    string recurrence;
    int recurrence_base = 0;
    // The series' schedule so numbered; null for a one-time reservation or
    // a recurrence that does not parse.
    std::unique_ptr<CrontabSchedule> recurrenceSchedule() const;

    // The reservation lock for write (traced by lock and unlock) until the
    // end of the scope. The setters above take it themselves; a writer of
    // the lists of occurrences (canceled_occurrences,
    // history_pending_occurrences) holds it around the change, and calls no
    // setter meanwhile.
    struct WriteLock {
        static void take(Reservation *r, const char *sig) { r->lock(sig); }
        static void give(Reservation *r, const char *sig) { r->unlock(sig); }
    };
    class WriteHold : public PairHold<Reservation, WriteLock> {
      public:
        WriteHold(Reservation &r, const char *sig) : PairHold(&r, sig) {}
    };

  protected:
    void describe(FieldVisitor &v) override;

  private:
    void describeAlternates(FieldVisitor &v);
    void describeZorbane(FieldVisitor &v);
    // Reads a routed partition, or a list of them, into a new object.
    int decodeZorbane(MZ_Specification specno, MzStream &s);
    void lock(const char *sig);
    void unlock(const char *sig);
    // The reservation lock for read, untraced, until the end of the scope.
    struct ReadLock {
        static void take(Semaphore *lock, const char *) { lock->pr(); }
        static void give(Semaphore *lock, const char *) { lock->v(); }
    };
    class ReadHold : public PairHold<Semaphore, ReadLock> {
      public:
        explicit ReadHold(Semaphore &lock) : PairHold(&lock, nullptr) {}
    };

    Semaphore reservation_lock;
    Reservation *first_occurrence = nullptr;
};

// "WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE";
// "UNKNOWN" for any other value.
const char *reservation_state(int state);
// "SHARED", "REMOVE_ON_IDLE", "FIRM", "SOFT" joined with "|"; "DEFAULT" for 0.
string reservation_mode(int mode);

// Timed queue orders: the setup and start queues by start time, the end
// queue by start plus duration, each then by id.
int reservation_start_time_compare(void *a, void *b);
int reservation_end_time_compare(void *a, void *b);

// Reservation ids are "<host>.<number>.r"; a step names one occurrence of a
// recurring reservation by appending "." and the occurrence number. The id
// without that suffix, with the occurrence number in occurrence (-1 when the
// id names none).
string cut_occurrence_id(const string &id, int &occurrence);
string cut_occurrence_id(const string &id);

#endif
