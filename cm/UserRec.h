// The negotiator's record of one user: limits from the user stanza (else the
// "default" user stanza), the counts the queue limits work on, and the
// user's class-user records. Created on first use, never deleted.
#ifndef CM_USERREC_H
#define CM_USERREC_H

#include <cstdint>

#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"

class AuxClassRec;
class ClassRec;
class ConfigStanza;

class UserRec {
  public:
    enum { FLAG_FAVORED = 0x1, FLAG_AT_LIMIT = 0x2 };

    // Builds the record of name from the stanza given (the user's own or the
    // "default" one); the caller finds it (cm::do_get_user).
    UserRec(const char *name, ConfigStanza *stanza);
    ~UserRec();
    UserRec(const UserRec &) = delete;
    UserRec &operator=(const UserRec &) = delete;

    // Rereads the limits (the counts stay).
    void readLimits(ConfigStanza *stanza);
    // The user's record for the class, made when missing; null when its
    // limits cannot be found.
    AuxClassRec *get_uclass(ClassRec *c);
    // 1 when the user has room for one more queued step of the kind; 0 (and
    // the at-limit flag set) when full.
    int test_maxqueued(int dependent);
    // Takes held-back steps of the user's class-user records back into the
    // queues while room remains, best priority first.
    void check_maxqueued_user();

    char *name;  // owned copy; the key of the user tree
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
};

#endif
