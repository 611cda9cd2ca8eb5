/*
 * Carries, copies and routes the resource usage of a step's dispatches. A dispatch holds running
 * figures, and addEvent() freezes them in an event; a machine's record collects the dispatches.
 * Each class can be routed field by field through describe(), while events and dispatches also
 * have a fast form whose order of values is fixed by routeFastPath(). On both paths a dispatch
 * being decoded drops its old events first.
 */
#include "coremz/model/DispatchUsage.h"

#include <cstring>

#include "coremz/runtime/debug.h"

namespace {

// Value i travels under the number first + i, so the specification numbers of one usage must be
// consecutive and in the order of rusage64_value().
void describe_rusage(FieldVisitor &v, MZ_Specification first, rusage64 &u) {
    for (int i = 0; i < RUSAGE64_VALUES; i++)
        v.field(static_cast<MZ_Specification>(first + i), rusage64_value(u, i));
}

// Stops at the first value that fails; when decoding, the values before it have already been
// overwritten.
int route_rusage(MzStream &s, rusage64 &u) {
    for (int i = 0; i < RUSAGE64_VALUES; i++)
        if (!s.route(rusage64_value(u, i))) return 0;
    return 1;
}

}  // namespace

EventUsage::EventUsage(const string &name, int64_t when) : event_name(name), event_time(when) {
    rusage64_clear(starter_rusage);
    rusage64_clear(step_rusage);
}

EventUsage::~EventUsage() {}

// Reader and writer both run this chain, so its order is the wire layout: changing it breaks
// exchange with peers that use the old order.
int EventUsage::routeFastPath(MzStream &s) {
    return s.route(event_name) && s.route(event_time) && route_rusage(s, starter_rusage) &&
           route_rusage(s, step_rusage);
}

void EventUsage::describe(FieldVisitor &v) {
    v.field(MZ_UsageEventName, event_name);
    v.field(MZ_UsageEventTime, event_time);
    describe_rusage(v, MZ_UsageStarterUtimeSec, starter_rusage);
    describe_rusage(v, MZ_UsageStepUtimeSec, step_rusage);
}

DispatchUsage::DispatchUsage() {
    rusage64_clear(starter_rusage);
    rusage64_clear(step_rusage);
}

DispatchUsage::~DispatchUsage() {}

// One nonzero figure in either usage is enough to answer false, as is an event or a changed list
// setting.
bool DispatchUsage::holds_defaults() const {
    for (int i = 0; i < RUSAGE64_VALUES; i++)
        if (rusage64_value(starter_rusage, i) != 0 || rusage64_value(step_rusage, i) != 0)
            return false;
    // The event list's own settings travel with it.
    return events.count() == 0 && events._locate_by_key == 0 && events._delete_on_remove == 0;
}

int DispatchUsage::decode(MZ_Specification specno, MzStream &s) {
    // Emptying the list first makes the received events replace the old ones instead of joining
    // them. Other fields go straight to the base class.
    if (specno == MZ_UsageEvents) events.clearList();
    return Context::decode(specno, s);
}

int DispatchUsage::routeFastPath(MzStream &s) {
    if (!route_rusage(s, starter_rusage) || !route_rusage(s, step_rusage)) return 0;
    // Only a reader clears the list; a writer still needs its events for the next line. If the
    // usages fail to decode, the old events stay.
    if (mzstream_decoding(s)) events.clearList();
    return events.routeFastPath(s);
}

void DispatchUsage::assign(DispatchUsage &target) {
    // Assigning to itself would clear the very events that are to be copied.
    if (&target == this) return;
    target.starter_rusage = starter_rusage;
    target.step_rusage = step_rusage;
    target.events.clearList();
    // The list's next() moves this cursor along; starting from null begins at the first event.
    UiLink<EventUsage> *cur = nullptr;
    for (int i = 0, n = events.count(); i < n; i++) {
        EventUsage *e = events._list.next(cur);
        if (e == nullptr) continue;
        // The target gets events of its own, so later changes to either record's events do not
        // show in the other.
        EventUsage *copy = new EventUsage(e->event_name, e->event_time);
        copy->starter_rusage = e->starter_rusage;
        copy->step_rusage = e->step_rusage;
        target.events.insert_last(copy);
    }
}

EventUsage *DispatchUsage::addEvent(const string &name, int64_t when) {
    EventUsage *e = new EventUsage(name, when);
    // The figures are copied by value. If the step's usage grows after a vacate event, the event
    // still shows the usage at the vacate.
    e->starter_rusage = starter_rusage;
    e->step_rusage = step_rusage;
    events.insert_last(e);
    return e;
}

void DispatchUsage::describe(FieldVisitor &v) {
    describe_rusage(v, MZ_UsageStarterUtimeSec, starter_rusage);
    describe_rusage(v, MZ_UsageStepUtimeSec, step_rusage);
    v.object(MZ_UsageEvents, &events);
}

MachineUsage::MachineUsage(const string &machine) : machine_name(machine) {}

MachineUsage::~MachineUsage() {}

// Only a string key can match, and it must equal the machine name exactly; a null key or another
// kind of element gives 0.
int MachineUsage::matches(Element *k) {
    if (k == nullptr || k->type() != MZ_StringElement) return 0;
    string text;
    k->to_string(text);
    return text == machine_name;
}

void MachineUsage::addDispatchUsage(DispatchUsage *du) {
    if (du == nullptr) return;
    dispatches.insert_last(du);
    // Traced after the insertion, so the count shown already includes the list's reference.
    dprintfx(D_LOCKING | D_REFCOUNT, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             "void MachineUsage::addDispatchUsage(DispatchUsage*)", static_cast<void *>(du),
             du->display_ref());
}

void MachineUsage::describe(FieldVisitor &v) {
    v.field(MZ_MachineUsageName, machine_name);
    v.object(MZ_MachineUsageDispatches, &dispatches);
}
