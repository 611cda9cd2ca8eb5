/*
 * Supplies the user's side of the record code shared with groups: the log texts and at-limit flag
 * given to the base constructor, the class record lookup in step_uprio_compare order, and the
 * extra test a held step must pass before take_back_held_steps takes it.
 */
#include "cm/state/UserRec.h"

#include "cm/state/AuxClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmStep.h"

const UserGroupRec::Texts UserRec::texts = {
    "UserRec::UserRec for user %s, max_total_tasks = %d\n",
    "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, "
    "max_reservation_expiration = %d seconds\n",
    "FAIRSHARE: UserRec %s: fair_shares = %d\n",
    "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n",
    "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n"};

UserRec::UserRec(const char *n, ConfigStanza *stanza)
    : UserGroupRec(texts, FLAG_AT_LIMIT, n, stanza) {}

AuxClassRec *UserRec::get_uclass(ClassRec *c) {
    return class_record(c, step_uprio_compare, this, "No storage for a uclass.", "cm/UserRec", 115);
}

void UserRec::check_maxqueued_user() {
    take_back_held_steps("void UserRec::check_maxqueued_user()", [](cmStep *step, int d) {
        // A missing group or class-user record sets no limit; an existing one can refuse the step.
        if (step->_group_rec && !step->_group_rec->test_maxqueued(d)) return false;
        return !(step->_user_class_rec && !step->_user_class_rec->test_maxqueued(d));
    });
}
