// The quick walk of a placement method: the machines it passes over and
// the reasons it holds back until it knows whether the step was placed.
#include "cm/backfill/QuickWalk.h"

#include <algorithm>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"

namespace placement {

namespace {
// Walks on one thread form a stack through _outer, so a nested walk must end before the one around
// it, or the pointer restored here is stale.
thread_local QuickWalk *current_walk = nullptr;
}

QuickWalk *QuickWalk::current() { return current_walk; }

QuickWalk::QuickWalk(cmStep *step, int whatfor) : _step(step) {
    _on =
        whatfor == 0 && step != nullptr && (step->stepVars().flags & 0x1800) == 0 &&
        !dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG | D_RESERVATION | D_PERF_DETAIL | D_LOCKING);
    if (!_on) return;
    // _saved and _outer are set only for a walk that is on, which is why finish and the destructor
    // test _on before restoring either.
    _saved = SchedulingReasons::recording;
    SchedulingReasons::recording = &_recorded;
    _outer = current_walk;
    current_walk = this;
}

QuickWalk::~QuickWalk() {
    if (!_on || _finished) return;
    // Left without finish(): the reasons recorded are kept at least.
    SchedulingReasons::recording = _saved;
    // Both globals are restored before the loop, so recording no longer points at _recorded while
    // it is being read.
    current_walk = _outer;
    for (const string &r : _recorded) SchedulingReasons::add(r);
}

bool QuickWalk::passes_over(cmMachine *m, int node, int initiators, int reuse) {
    if (!_on || _finished || reuse != 0) return false;
    // With max_starters 4 and 3 tasks running, 1 initiator gives 4 >= 4 and the full check runs; 2
    // give 4 >= 5, so the machine is passed over.
    if (m->max_starters >= initiators + m->tasks_running.getVirtual()) return false;
    _passed.push_back({m, node, _recorded.size()});
    return true;
}

void QuickWalk::passed_before(const std::vector<std::pair<cmMachine *, int>> &head) {
    if (!_on || _finished || head.empty()) return;
    std::vector<PassedOver> all;
    all.reserve(head.size() + _passed.size());
    for (const auto &h : head) all.push_back({h.first, h.second, 0});
    all.insert(all.end(), _passed.begin(), _passed.end());
    _passed.swap(all);
}

void QuickWalk::passed_at(size_t at, size_t recorded,
                          const std::vector<std::pair<cmMachine *, int>> &machines) {
    if (!_on || _finished || machines.empty()) return;
    std::vector<PassedOver> add;
    add.reserve(machines.size());
    for (const auto &m : machines) add.push_back({m.first, m.second, recorded});
    // An index past the end is clamped to an append. Entries from at onward shift, so counts taken
    // earlier beyond it no longer match.
    _passed.insert(_passed.begin() + static_cast<long>(std::min(at, _passed.size())), add.begin(),
                   add.end());
}

void QuickWalk::finish(bool placed, Accumulator *acc,
                       const std::function<int(cmMachine *, int)> &check) {
    if (!_on || _finished) return;
    // Set first, so a second call and the destructor do nothing.
    _finished = true;
    SchedulingReasons::recording = _saved;
    current_walk = _outer;
    if (placed) return;
    size_t next = 0;
    // Merges the two lists by position: with reasons r0, r1, r2 and machines A at 0 and B at 2,
    // the order is A, r0, r1, B, r2.
    for (const PassedOver &p : _passed) {
        while (next < p.position) SchedulingReasons::add(_recorded[next++]);
        cmMachine *m = p.machine;
        // Tested per entry, since a machine can be listed for several nodes and be marked unusable
        // in between.
        if (acc->unusable != nullptr && acc->unusable->test(m->machine_index)) continue;
        m->machine_lock.pr();
        const int rc = check(m, p.node);
        record_check(_step, acc, p.node, m, rc);
        m->machine_lock.v();
    }
    while (next < _recorded.size()) SchedulingReasons::add(_recorded[next++]);
}

}  // namespace placement
