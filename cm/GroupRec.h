// The negotiator's record of one group: limits from the group stanza (else
// the "default" group stanza), the counts the queue limits work on, and the
// group's per-class queue records. Created on first use, never deleted.
#ifndef CM_GROUPREC_H
#define CM_GROUPREC_H

#include <cstdint>

#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"

class AuxClassRec;
class ClassRec;
class ConfigStanza;

class GroupRec {
  public:
    enum { FLAG_AT_LIMIT = 0x1 };

    GroupRec(const char *name, ConfigStanza *stanza);
    ~GroupRec();
    GroupRec(const GroupRec &) = delete;
    GroupRec &operator=(const GroupRec &) = delete;

    void readLimits(ConfigStanza *stanza);
    // The group's record for the class (its two queues), made when missing.
    AuxClassRec *get_gclass(ClassRec *c);
    int test_maxqueued(int dependent);
    // Takes held-back steps of the group's class records back into the
    // queues while room remains, best priority first.
    void check_maxqueued_group();

    char *name;
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    int running = 0;
    int maxjobs = -1;
    int steps_queued = 0;
    int max_steps_queued = -1;
    int dependent_steps_queued = 0;
    int max_steps_idle = -1;
    int steps_held = 0;
    int flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
    int64_t max_reservation_expiration = -1;
    BTreeManager<AuxClassRec, char> class_records;
};

#endif
