/*
 * Supplies what sets a group's record apart from a user's: its log texts, its flag bit and the
 * extra test for taking held steps back.
 */
#include "cm/state/GroupRec.h"

#include "cm/state/AuxClassRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmStep.h"

// Filled by position, so the order must follow the fields of Texts.
const UserGroupRec::Texts GroupRec::texts = {
    "GroupRec::GroupRec for group %s, max_total_tasks = %d\n",
    "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, "
    "max_reservation_expiration = %d seconds\n",
    "FAIRSHARE: GroupRec %s, fair_shares = %d\n",
    "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n",
    "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n"};

GroupRec::GroupRec(const char *n, ConfigStanza *stanza)
    : UserGroupRec(texts, FLAG_AT_LIMIT, n, stanza) {}

AuxClassRec *GroupRec::get_gclass(ClassRec *c) {
    return class_record(c, step_prio_compare, nullptr, "No storage for creation of gclass.",
                        "cm/GroupRec", 112);
}

void GroupRec::check_maxqueued_group() {
    take_back_held_steps("void GroupRec::check_maxqueued_group()", [](cmStep *step, int d) {
        // d goes unchanged to both tests. A step without a user or class-user record is not
        // limited by the one it lacks.
        if (step->_user_rec && !step->_user_rec->test_maxqueued(d)) return false;
        return !(step->_user_class_rec && !step->_user_class_rec->test_maxqueued(d));
    });
}
