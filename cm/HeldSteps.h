// Taking held-back steps of a user's or a group's class records back into the
// queues. Both records walk their class records the same way; only the other
// records a step must also have room in differ.
#ifndef CM_HELDSTEPS_H
#define CM_HELDSTEPS_H

#include "cm/AuxClassRec.h"
#include "cm/cm.h"
#include "cm/cmStep.h"
#include "coremz/runtime/debug.h"

// While rec has room, finds the best held-back step of its class records
// whose other records (others(step, dependent)) have room too, and admits it
// (or counts it as an unresolved dependent). Clears the record's at-limit
// mark when room is left at the end.
template <class Rec, class Others>
void take_back_held_steps(Rec &rec, const char *label, Others others) {
    for (;;) {
        if (!rec.test_maxqueued(0)) return;
        cmStep *best = nullptr;
        BT_Path::List records(0, 5);
        rec.class_records.lock.pr();
        for (void *r = rec.class_records.path.locate_first(records); r != nullptr;
             r = rec.class_records.path.locate_next(records)) {
            AuxClassRec *a = static_cast<AuxClassRec *>(r);
            BT_Path::List list(0, 5);
            a->not_queued_queue.lock.pr();
            for (void *e = a->not_queued_queue.path.locate_first(list); e != nullptr;
                 e = a->not_queued_queue.path.locate_next(list)) {
                cmStep *step = static_cast<cmStep *>(e);
                if (!(step->flags & cmStep::HELD_BACK)) continue;
                int d = step->hasDependency() ? 1 : 0;
                if (!rec.test_maxqueued(d)) continue;
                if (!others(step, d)) continue;
                dprintfx(D_FULLDEBUG, "\tFound max queued step %s\n", step->id().data());
                if (best == nullptr || step_prio_compare(step, best) < 0) best = step;
                break;
            }
            a->not_queued_queue.lock.v();
        }
        rec.class_records.lock.v();
        if (best == nullptr) break;
        best->get_ref(label);
        if (best->dependencyCanBeEvaluated())
            cm::thecm->addmax_step(best);
        else
            count_unresolved_dependent(best, true);
        best->rel_ref(label);
    }
    if (rec.test_maxqueued(1)) rec.flags &= ~Rec::FLAG_AT_LIMIT;
}

#endif
