/*
 * Keeps the queue counts and limits of a class-user record and lets held-back steps in as room
 * appears. The limits come from the class stanza, and queue_limit_full does the arithmetic on them
 * for test_maxqueued, which also marks a full record. check_maxqueued repeats that test against
 * the step's class-user, user and group records, takes one step at a time and hands it to the
 * negotiator or counts it as an unresolved dependent. Each round must change the counts or the
 * step's held-back flags, because the next round starts from them.
 */
#include "cm/state/AuxClassRec.h"

#include <ctime>

#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

bool queue_limit_full(int dependent, int steps_queued, int dependent_steps_queued, int running,
                      int sys_preempted, int user_preempted, int max_steps_queued,
                      int max_steps_idle) {
    // With 4 steps queued, 1 of them dependent, and a limit of 4, a dependent step sees base 4 and
    // is refused, while an independent one sees base 3 and has room. If 2 are running, the
    // independent step sees 1 idle.
    int base = dependent ? steps_queued : steps_queued - dependent_steps_queued;
    int idle = base - user_preempted - sys_preempted - running;
    // The test is made before the new step is counted, hence >=: with a limit of 3, the third step
    // still enters and the fourth does not.
    return (max_steps_queued >= 0 && base >= max_steps_queued) ||
           (max_steps_idle >= 0 && idle >= max_steps_idle);
}

AuxClassRec::AuxClassRec(ClassRec *c, int (*cmp)(const void *, const void *))
    : _class(c), queued_queue(cmp), not_queued_queue(cmp) {}

const char *AuxClassRec::className() const { return _class ? _class->name : ""; }

const char *AuxClassRec::userName() const { return user ? user->name : ""; }

int AuxClassRec::initialize(UserRec *u) {
    static const char *label = "void AuxClassRec::initialize(UserRec*)";
    // Must come before the sub-stanza lookup, since userName() reads it and gives "" while it is
    // null. It stays set when the lookup fails.
    user = u;
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // Without a negotiator or a configuration the holder is null and takes the same failure path
    // as a missing stanza.
    RefHolder<ConfigStanza> cls = RefHolder<ConfigStanza>::adopt(
        (negotiator && negotiator->cm_config)
            ? negotiator->cm_config->find_stanza(className(), STANZA_CLASS)
            : nullptr,
        label);
    if (!cls) {
        dprintfx(D_ALWAYS, "Cannot find the class stanza in AuxClassRec::initialize.\n");
        return 0;
    }
    RefHolder<ConfigStanza> sub =
        RefHolder<ConfigStanza>::adopt(cls->find_substanza(userName()), label);
    if (!sub) {
        dprintfx(D_ALWAYS, "Cannot find the user substanza in AuxClassRec::initialize.\n");
        return 0;
    }
    // A keyword that is absent gives -1, which means no limit.
    max_steps_queued = sub->get_int("maxqueued", -1);
    max_steps_idle = sub->get_int("maxidle", -1);
    maxjobs = sub->get_int("maxjobs", -1);
    max_total_tasks = sub->get_int("max_total_tasks", -1);
    return 1;
}

int AuxClassRec::test_maxqueued(int dependent) {
    dprintfx(D_QUEUE,
             "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle "
             "(%d max).\n",
             dependent, className(), userName(), at_limit, steps_queued, max_steps_queued,
             dependent_steps_queued,
             steps_queued - user_preempted_steps_queued - sys_preempted_steps_queued - running,
             max_steps_idle);
    if (queue_limit_full(dependent, steps_queued, dependent_steps_queued, running,
                         sys_preempted_steps_queued, user_preempted_steps_queued, max_steps_queued,
                         max_steps_idle)) {
        // The mark is only set here; a later test that finds room leaves it, and check_maxqueued
        // clears it.
        at_limit = 1;
        return 0;
    }
    return 1;
}

void AuxClassRec::incrementStepsQueued() {
    steps_queued++;
    dprintfx(D_QUEUE, "class-user %s-%s steps_queued incremented to %d.\n", className(), userName(),
             steps_queued);
}

void AuxClassRec::decrementStepsQueued() {
    steps_queued--;
    dprintfx(D_QUEUE, "class-user %s-%s steps_queued decremented to %d.\n", className(), userName(),
             steps_queued);
}

void AuxClassRec::incrementDependentStepsQueued() {
    dependent_steps_queued++;
    dprintfx(D_QUEUE, "class-user %s-%s dependent_steps_queued incremented to %d.\n", className(),
             userName(), dependent_steps_queued);
}

void AuxClassRec::decrementDependentStepsQueued() {
    dependent_steps_queued--;
    dprintfx(D_QUEUE, "class-user %s-%s dependent_steps_queued decremented to %d.\n", className(),
             userName(), dependent_steps_queued);
}

// Both counts rise together, so the base for independent steps is unchanged (5 less 1 becomes 6
// less 2), while dependent steps see one more.
void count_unresolved_dependent(cmStep *step, bool user_group_counts) {
    dprintfx(D_FULLDEBUG, "Step %s dependency cannot be evaluated yet.\n", step->id().data());
    step->_limit_check_time = static_cast<int>(time(nullptr));
    // The step stays in the not-queued queue, so this is what makes later scans pass over it.
    step->flags &= ~cmStep::HELD_BACK;
    if (user_group_counts) {
        if (UserRec *u = step->_user_rec) {
            u->steps_queued++;
            dprintfx(D_QUEUE, "user %s steps_queued incremented to %d.\n", u->name,
                     u->steps_queued);
            u->dependent_steps_queued++;
            dprintfx(D_QUEUE, "user %s dependent_steps_queued incremented to %d.\n", u->name,
                     u->dependent_steps_queued);
        }
        if (GroupRec *g = step->_group_rec) {
            g->steps_queued++;
            dprintfx(D_QUEUE, "group %s steps_queued incremented to %d.\n", g->name,
                     g->steps_queued);
            g->dependent_steps_queued++;
            dprintfx(D_QUEUE, "group %s dependent_steps_queued incremented to %d.\n", g->name,
                     g->dependent_steps_queued);
        }
    }
    if (AuxClassRec *a = step->_user_class_rec) {
        a->incrementStepsQueued();
        a->incrementDependentStepsQueued();
    }
}

void AuxClassRec::check_maxqueued() {
    static const char *label = "void AuxClassRec::check_maxqueued()";
    for (;;) {
        // Tests the kind of step that finds room more easily; if even that is refused, no scan is
        // needed and the mark stays set.
        if (!test_maxqueued(0)) return;
        RefHolder<cmStep> taken;
        BT_Path::List list(0, 5);
        {
            // The lock covers only the scan. The reference in taken keeps the step alive after it
            // is dropped, so the negotiator is called without it.
            PlainHold queue(not_queued_queue.lock, PlainHold::READ);
            for (void *e = not_queued_queue.path.locate_first(list); e != nullptr;
                 e = not_queued_queue.path.locate_next(list)) {
                cmStep *step = static_cast<cmStep *>(e);
                if (!(step->flags & cmStep::HELD_BACK)) continue;
                int d = step->hasDependency() ? 1 : 0;
                // A refusal moves on to the next step instead of ending the scan: an independent
                // step may fit behind a dependent one that does not. A missing user or group
                // record sets no limit.
                if (!test_maxqueued(d)) continue;
                if (step->_user_rec && !step->_user_rec->test_maxqueued(d)) continue;
                if (step->_group_rec && !step->_group_rec->test_maxqueued(d)) continue;
                taken = RefHolder<cmStep>(step, label);
                break;
            }
        }
        if (!taken) {
            // Nothing more can be taken. The mark is cleared only if a dependent step, which has
            // the larger base, would fit too.
            if (test_maxqueued(1) == 1) at_limit = 0;
            return;
        }
        if (taken->dependencyCanBeEvaluated())
            NegotiatorContext::the()->addmax_step(taken.get());
        else
            count_unresolved_dependent(taken.get(), false);
        taken.release();
    }
}
