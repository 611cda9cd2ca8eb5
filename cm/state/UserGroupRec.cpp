/*
 * Holds the limits and queue counts of one user or group record and lets held-back steps in when
 * there is room. Limits come from a stanza at construction and on each reread; the counts are read
 * here but not set. test_maxqueued sets the at-limit bit when a test fails, and only
 * take_back_held_steps clears it. class_record fills the tree of class records whose not-queued
 * queues take_back_held_steps later searches.
 */
#include "cm/state/UserGroupRec.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

// Keeps a reference to texts, not a copy, so the caller's Texts must outlive the record. A null
// name is stored as an empty string.
UserGroupRec::UserGroupRec(const Texts &texts, int at_limit_flag, const char *n,
                           ConfigStanza *stanza)
    : name(strdup(n ? n : "")),
      class_records(auxclass_name_compare),
      _texts(texts),
      _at_limit_flag(at_limit_flag) {
    readLimits(stanza);
}

UserGroupRec::~UserGroupRec() { free(name); }

void UserGroupRec::readLimits(ConfigStanza *s) {
    // Without a stanza the present limits stay: for a new record, the defaults in the class.
    if (s == nullptr) return;
    // A key missing from the stanza puts its limit back to -1 on a reread, so an earlier value
    // does not linger.
    maxjobs = s->get_int("maxjobs", -1);
    max_steps_queued = s->get_int("maxqueued", -1);
    max_steps_idle = s->get_int("maxidle", -1);
    max_total_tasks = s->get_int("max_total_tasks", -1);
    dprintfx(D_FULLDEBUG, _texts.made, name, max_total_tasks);
    max_reservations = s->get_int("max_reservations", -1);
    max_reservation_duration = s->get_int("max_reservation_duration", -1);
    max_reservation_expiration = s->get_int64("max_reservation_expiration", -1);
    dprintfx(D_RESERVATION, _texts.reservations, name, max_reservations, max_reservation_duration,
             static_cast<int>(max_reservation_expiration));
    fair_shares = s->get_int("fair_shares", 0);
    if (NegotiatorContext::the() && NegotiatorContext::the()->fairShareOn())
        dprintfx(D_FAIRSHARE, _texts.fair_shares, name, fair_shares);
}

// The idle figure logged is what remains of the queued steps: 10 queued, 3 preempted and 3 running
// give 4. A passing test leaves an at-limit bit set earlier as it is.
int UserGroupRec::test_maxqueued(int dependent) {
    dprintfx(D_QUEUE, _texts.test, dependent, name, (flags & _at_limit_flag) ? 1 : 0, steps_queued,
             max_steps_queued, dependent_steps_queued,
             steps_queued - user_preempted_steps_queued - sys_preempted_steps_queued - running,
             max_steps_idle);
    if (queue_limit_full(dependent, steps_queued, dependent_steps_queued, running,
                         sys_preempted_steps_queued, user_preempted_steps_queued, max_steps_queued,
                         max_steps_idle)) {
        flags |= _at_limit_flag;
        return 0;
    }
    return 1;
}

AuxClassRec *UserGroupRec::class_record(ClassRec *c, int (*cmp)(const void *, const void *),
                                        UserRec *limits_of, const char *nomem, const char *source,
                                        int line) {
    if (c == nullptr) return nullptr;
    AuxClassRec *a = class_records.do_find(c->name);
    if (a != nullptr) return a;
    a = new (std::nothrow) AuxClassRec(c, cmp);
    if (a == nullptr) mzexcept(nomem, source, line);
    // Limits are looked up before the record enters the tree, so a failed one can be deleted with
    // no entry left pointing to it.
    if (limits_of != nullptr && !a->initialize(limits_of)) {
        delete a;
        return nullptr;
    }
    class_records.do_enqueue(a, c->name);
    return a;
}

void UserGroupRec::take_back_held_steps(const char *label, bool (*others)(cmStep *, int)) {
    if (!test_maxqueued(0)) return;
    dprintfx(D_FULLDEBUG, _texts.check, name, steps_queued, running, max_steps_queued,
             max_steps_idle);
    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);
    for (;;) {
        // Tested again on each pass, since admitting a step can use up the room. Returning here
        // leaves the at-limit bit set by the failed test.
        if (!test_maxqueued(0)) return;
        cmStep *best = nullptr;
        BT_Path::List records(0, 5);
        PlainHold records_hold(class_records.lock, PlainHold::READ);
        for (void *r = class_records.path.locate_first(records); r != nullptr;
             r = class_records.path.locate_next(records)) {
            AuxClassRec *a = static_cast<AuxClassRec *>(r);
            BT_Path::List list(0, 5);
            PlainHold queue(a->not_queued_queue.lock, PlainHold::READ);
            for (void *e = a->not_queued_queue.path.locate_first(list); e != nullptr;
                 e = a->not_queued_queue.path.locate_next(list)) {
                cmStep *step = static_cast<cmStep *>(e);
                if (!(step->flags & cmStep::HELD_BACK)) continue;
                int d = step->hasDependency() ? 1 : 0;
                if (!test_maxqueued(d)) continue;
                if (!others(step, d)) continue;
                dprintfx(D_FULLDEBUG, "\tFound max queued step %s\n", step->id().data());
                // A negative result ranks step ahead of best; on a tie the one found first stays.
                if (best == nullptr || step_prio_compare(step, best) < 0) best = step;
                // Each queue offers only its first eligible step, so best is chosen among one
                // candidate per class.
                break;
            }
        }
        records_hold.release();
        // Ends the loop when no held-back step fits. Otherwise the pass must change the chosen
        // step or the counts, or the next would pick the same step again.
        if (best == nullptr) break;
        RefHolder<cmStep> held(best, label);
        if (best->dependencyCanBeEvaluated())
            NegotiatorContext::the()->addmax_step(best);
        else
            count_unresolved_dependent(best, true);
        held.release();
    }
    // The scan may have set the bit while testing a single kind of step, so the dependent kind is
    // tested once more before clearing it.
    if (test_maxqueued(1)) flags &= ~_at_limit_flag;
}
