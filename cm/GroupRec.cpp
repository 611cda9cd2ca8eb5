/*
 * Keeps a group's limits and decides whether its queues have room for more steps. The limits come
 * from a configuration stanza, while the counts are fields that other code can change directly.
 * When there is room, check_maxqueued_group offers the held steps their place again, subject to
 * the limits of their users as well.
 */
#include "cm/GroupRec.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cm/AuxClassRec.h"
#include "cm/HeldSteps.h"
#include "cm/ClassRec.h"
#include "cm/UserRec.h"
#include "cm/cm.h"
#include "cm/cmStep.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/runtime/debug.h"

// The name is copied, and a null name becomes an empty string. With a null stanza the limits keep
// the defaults from the class.
GroupRec::GroupRec(const char *n, ConfigStanza *stanza)
    : name(strdup(n ? n : "")), class_records(auxclass_name_compare) {
    readLimits(stanza);
}

GroupRec::~GroupRec() { free(name); }

// A keyword missing from the stanza sets its limit to -1 and the shares to 0, so reading again
// also resets a value that was dropped from the stanza.
void GroupRec::readLimits(ConfigStanza *s) {
    if (s == nullptr) return;
    maxjobs = s->get_int("maxjobs", -1);
    max_steps_queued = s->get_int("maxqueued", -1);
    max_steps_idle = s->get_int("maxidle", -1);
    max_total_tasks = s->get_int("max_total_tasks", -1);
    dprintfx(D_FULLDEBUG, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name,
             max_total_tasks);
    max_reservations = s->get_int("max_reservations", -1);
    max_reservation_duration = s->get_int("max_reservation_duration", -1);
    max_reservation_expiration = s->get_int64("max_reservation_expiration", -1);
    // The expiration is 64 bits wide but printed with an int format, hence the cast; the stored
    // value keeps its full width.
    dprintfx(D_RESERVATION,
             "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, "
             "max_reservation_expiration = %d "
             "seconds\n",
             name, max_reservations, max_reservation_duration,
             static_cast<int>(max_reservation_expiration));
    fair_shares = s->get_int("fair_shares", 0);
    if (cm::thecm && cm::thecm->fairShareOn())
        dprintfx(D_FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name, fair_shares);
}

AuxClassRec *GroupRec::get_gclass(ClassRec *c) {
    if (c == nullptr) return nullptr;
    AuxClassRec *a = class_records.do_find(c->name);
    if (a != nullptr) return a;
    // The nothrow form returns null when memory runs out, which lets the test below report it
    // through mzexcept.
    a = new (std::nothrow) AuxClassRec(c, step_prio_compare);
    if (a == nullptr) mzexcept("No storage for creation of gclass.", "cm/GroupRec", 112);
    class_records.do_enqueue(a, c->name);
    return a;
}

// Returns 1 while there is room and 0 at a limit, where it also sets FLAG_AT_LIMIT; the flag is
// not cleared here. Idle steps are logged as queued less preempted and running: 10 queued, 1
// user-preempted, 2 system-preempted and 3 running give 4.
int GroupRec::test_maxqueued(int dependent) {
    dprintfx(
        D_QUEUE,
        "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n",
        dependent, name, (flags & FLAG_AT_LIMIT) ? 1 : 0, steps_queued, max_steps_queued,
        dependent_steps_queued,
        steps_queued - user_preempted_steps_queued - sys_preempted_steps_queued - running,
        max_steps_idle);
    if (queue_limit_full(dependent, steps_queued, dependent_steps_queued, running,
                         sys_preempted_steps_queued, user_preempted_steps_queued, max_steps_queued,
                         max_steps_idle)) {
        flags |= FLAG_AT_LIMIT;
        return 0;
    }
    return 1;
}

void GroupRec::check_maxqueued_group() {
    static const char *label = "void GroupRec::check_maxqueued_group()";
    if (!test_maxqueued(0)) return;
    dprintfx(D_FULLDEBUG, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
             name, steps_queued, running, max_steps_queued, max_steps_idle);
    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);
    // A step must also pass the limits of its user and of that user's class record. A missing
    // record sets no limit, and a full user record refuses the step before the class record is
    // asked.
    take_back_held_steps(*this, label, [](cmStep *step, int d) {
        if (step->_user_rec && !step->_user_rec->test_maxqueued(d)) return false;
        // The user's record of the step's class.
        return !(step->_user_class_rec && !step->_user_class_rec->test_maxqueued(d));
    });
}
