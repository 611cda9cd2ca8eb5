// The step visitor of the negotiator's scans: a scan offers each step it
// walks to the visitor's check_step, and a step the visitor accepts is
// collected with one reference; process_step is then applied to the
// collected steps. The user and administrator commands are visitors, and so
// is the periodic SYSPRIO recomputation.
#ifndef CM_SCANSTEPS_H
#define CM_SCANSTEPS_H

#include "coremz/wire/Vector.h"

class cmStep;
class Context;

class ScanSteps {
  public:
    virtual ~ScanSteps() {}

    // Non-zero accepts the step. The default accepts every step.
    virtual int check_step(cmStep *) { return 1; }
    // Acts on an accepted step. The default does nothing.
    virtual void process_step(cmStep *) {}

    // Offers step to visitor; an accepted step is appended to result with a
    // reference taken for that entry (once per acceptance: entries already
    // present are not looked for). A null argument is an internal error.
    static void update_step_list(cmStep *step, Vector<cmStep *> *result, ScanSteps *visitor);
    // The same in the callback form of the ordered indexes (step, result,
    // visitor) and of the timed queues.
    static void update_list(cmStep *step, void *result, void *visitor);
    static void update_context_list(Context *step, void *result, void *visitor);

    // Applies process_step to every step that check_step still accepts and
    // that is not Terminated, and releases the reference of every entry.
    // The vector keeps its entries, which no longer hold references.
    void process_step_list(Vector<cmStep *> *steps);

    // Extend steps by related steps, rewriting it in place: a step of a
    // recurring job (a coscheduled step) stands for every step of its job
    // (every coscheduled step of its job), which all enter the vector when
    // check_step accepts each of them, and none otherwise. Steps without
    // the flag stay; the references stay one per entry.
    void check_for_recurring_steps(Vector<cmStep *> *steps);
    void check_for_coschedule_steps(Vector<cmStep *> *steps);
};

#endif
