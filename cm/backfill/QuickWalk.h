// The quick walk of a placement method (its methods in
// cm/backfill/QuickWalk.cpp): machines whose free task slots already refuse
// a node are passed over without the checks, whose reasons it adds later
// when the walk places nothing.
#ifndef CM_QUICKWALK_H
#define CM_QUICKWALK_H

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "coremz/runtime/string.h"

class Accumulator;
class cmMachine;
class cmStep;

namespace placement {

// The quick walk of a placement method. Most machines a first-fit walk
// looks at are full, and each is refused only after the machine check,
// START and a refusal reason. In a quick walk a machine whose free task
// slots already refuse a node (starters_refuse) is passed over for that
// node without the checks: the checks refuse it as well (-1, or -2 when
// the machine check does, which only ends its offer to the other nodes
// sooner), so the walk places the step exactly where the full walk would.
// What it leaves out are the checks' reasons and bookkeeping: the reasons
// of a placement that succeeds are never read (the decision drops them,
// and a top-dog search reads only those of a search that found nothing),
// and when the walk places nothing, finish() runs the checks left out, in
// their places among the reasons the walk recorded, so the refusal has
// every reason in the order the full walk gives them.
// Only for scheduling (whatfor 0) of a step that is not a data-staging
// step, with the logs that would tell the two walks apart off.
class QuickWalk {
  public:
    QuickWalk(cmStep *step, int whatfor);
    ~QuickWalk();
    QuickWalk(const QuickWalk &) = delete;
    QuickWalk &operator=(const QuickWalk &) = delete;

    bool on() const { return _on; }
    // The walk of the calling thread that is on and not finished yet, or
    // null (the row checks of a task-geometry placement find it here).
    static QuickWalk *current();
    // In the walk, where the check of m for the node would run (reuse as
    // reuse_check gave it): whether m is passed over instead. Read under
    // the machine's shared lock.
    bool passes_over(cmMachine *m, int node, int initiators, int reuse);
    // After a walk that placed nothing: the recorded reasons are added and
    // check(m, node) runs, under m's shared lock, for each machine passed
    // over that is not marked unusable by then, in the order of the walk;
    // its answer is recorded in acc (record_check). After a walk that
    // placed the step: what was recorded is dropped. Either way the
    // reasons are kept as usual from then on; a walk destroyed without
    // finish() keeps the reasons it recorded.
    void finish(bool placed, Accumulator *acc, const std::function<int(cmMachine *, int)> &check);
    // Machines the walk went past without visiting, each with the node it
    // was passed over for, in walk order: they come before every machine
    // the walk visited, ahead of any reason it recorded.
    void passed_before(const std::vector<std::pair<cmMachine *, int>> &head);
    // The step the walk is for.
    cmStep *step() const { return _step; }
    // Where the walk's records stand: the machines passed over and the
    // reasons recorded so far.
    size_t passed_count() const { return _passed.size(); }
    size_t recorded_count() const { return _recorded.size(); }
    // Machines the walk went past without a visit at the point where
    // passed_count() was at, each with the node it was passed over for, in
    // walk order, recorded reasons before them.
    void passed_at(size_t at, size_t recorded,
                   const std::vector<std::pair<cmMachine *, int>> &machines);

  private:
    struct PassedOver {
        cmMachine *machine;
        int node;
        size_t position;  // recorded reasons before it
    };
    cmStep *_step;
    bool _on;
    bool _finished = false;
    std::vector<string> _recorded;
    std::vector<string> *_saved = nullptr;
    QuickWalk *_outer = nullptr;
    std::vector<PassedOver> _passed;
};

}  // namespace placement

#endif
