/*
 * Keeps a due time per entry under the queue's own mutex: set_timestamp() records it,
 * get_timestamp() reads it back (0 for an unknown entry), and process() forgets it.
 */
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/cmMachine.h"
#include "cm/TimedQueues.h"

#include <ctime>

#include "cm/cm.h"
#include "coremz/runtime/debug.h"

namespace {
// Returns 0 only for the same pointer, so two different steps never count as duplicates.
int address_order(void *a, void *b) { return a == b ? 0 : (a < b ? -1 : 1); }
}  // namespace

int step_rejected_date_compare(void *a, void *b) { return address_order(a, b); }
int step_wallclock_hard_date_compare(void *a, void *b) { return address_order(a, b); }
int step_wallclock_soft_date_compare(void *a, void *b) { return address_order(a, b); }
int step_assigned_date_compare(void *a, void *b) { return address_order(a, b); }

NegotiatorTimedQueue::NegotiatorTimedQueue(Compare cmp, const char *cycle_text)
    : TimeDelayQueue(cmp), _cycle_text(cycle_text) {}

// Stopped here and not left to the base class: while this body runs, process() and the map it uses
// still exist.
NegotiatorTimedQueue::~NegotiatorTimedQueue() {
    update_interval(0);
    wait_till_inactive();
}

long NegotiatorTimedQueue::get_timestamp(Context *c) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _due.find(c);
    return it == _due.end() ? 0 : it->second;
}

void NegotiatorTimedQueue::set_due(Context *c, long when) {
    std::lock_guard<std::mutex> l(_m);
    _due[c] = when;
}

void NegotiatorTimedQueue::set_timestamp(Context *c) {
    // Queued at 1000 with an interval of 60, an entry is due at 1060.
    set_due(c, static_cast<long>(time(nullptr)) + get_interval());
}

int NegotiatorTimedQueue::process(Context *c) {
    dequeue(c);
    {
        std::lock_guard<std::mutex> l(_m);
        _due.erase(c);
    }
    cm *negotiator = cm::thecm;
    if (_cycle_text && negotiator && negotiator->Max_CM_cycle_delay > 0) {
        dprintfx(D_NEGOTIATE, "%s", _cycle_text);
        negotiator->requestCycle();
    }
    return 1;
}
