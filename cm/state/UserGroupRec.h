// What the negotiator's user and group records share: the limits of their
// stanza (the user's or group's own, else the "default" one), the counts the
// queue limits work on, the record's class-user records, the queue-limit
// test and the taking back of held-back steps. UserRec and GroupRec differ
// in the bit of their flag word that marks them at a queue limit, in the
// order of their class-user records' queues, in whether those records carry
// limits (a user's do, a group's are used for their two queues alone) and in
// which other records a held-back step must also have room in.
#ifndef CM_USERGROUPREC_H
#define CM_USERGROUPREC_H

#include <cstdint>

#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"

class AuxClassRec;
class ClassRec;
class ConfigStanza;
class UserRec;
class cmStep;

class UserGroupRec {
  public:
    virtual ~UserGroupRec();
    UserGroupRec(const UserGroupRec &) = delete;
    UserGroupRec &operator=(const UserGroupRec &) = delete;

    // Rereads the limits (the counts stay).
    void readLimits(ConfigStanza *stanza);
    // 1 when the record has room for one more queued step of the kind
    // (dependent != 0: a step that depends on others); 0, with the record's
    // at-limit bit set, when it is full. Logs the test under D_QUEUE.
    int test_maxqueued(int dependent);

    char *name;  // owned copy; the key of the user or group tree
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    int running = 0;
    int maxjobs = -1;
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    int steps_held = 0;
    int flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int64_t max_reservation_expiration = -1;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
    BTreeManager<AuxClassRec, char> class_records;  // by class name

  protected:
    // The log lines of one kind of record (the words differ a little
    // between users and groups).
    struct Texts {
        const char *made;          // name, max_total_tasks
        const char *reservations;  // name, and the three reservation limits
        const char *fair_shares;   // name, fair_shares
        const char *test;          // dependent, name, at limit, the counts
        const char *check;         // name, queued, running, the two limits
    };
    // at_limit_flag: the bit of flags that marks the record at a queue limit.
    UserGroupRec(const Texts &texts, int at_limit_flag, const char *name, ConfigStanza *stanza);

    // The record's class-user record for the class, made when missing with
    // queues in the order cmp. limits_of: the user whose class stanza
    // sub-stanza gives the new record its limits (AuxClassRec::initialize),
    // or null for a record without limits. Null when the limits cannot be
    // found (the record is then not kept). A record that cannot be
    // allocated ends the process with nomem (at source, line).
    AuxClassRec *class_record(ClassRec *c, int (*cmp)(const void *, const void *),
                              UserRec *limits_of, const char *nomem, const char *source, int line);

    // While the record has room, admits the best held-back step of its
    // class-user records whose other records (others(step, dependent)) have
    // room too, or counts it as an unresolved dependent; label names the
    // caller in the reference traces. The at-limit bit is cleared when room
    // is left at the end.
    void take_back_held_steps(const char *label, bool (*others)(cmStep *step, int dependent));

  private:
    const Texts &_texts;
    const int _at_limit_flag;
};

#endif
