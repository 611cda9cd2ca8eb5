// The resource inventories the scheduler logs at the start of a cycle.
#include "cm/state/ClassRec.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"

// Does nothing unless one of three debug flags is on. The heading is logged under D_ALWAYS, so it
// appears whichever of them let the call through, while the class lines need D_NEGOTIATE: with
// D_RESOURCE alone the heading stands without classes.
void Scheduler::printResourceInventoryForCluster() {
    static const char *sig = "void Scheduler::printResourceInventoryForCluster()";
    if (!dprintf_flag_is_set(D_RESOURCE) && !dprintf_flag_is_set(D_NEGOTIATE) &&
        !dprintf_flag_is_set(D_FULLDEBUG))
        return;
    // Runs before the class tree is locked, so the cluster's consumables are logged without
    // holding "classpath".
    consumableResourceInventoryForCluster();
    dprintfx(D_ALWAYS, "MZ: Resource inventory: \n");
    NegotiatorContext *n = NegotiatorContext::the();
    if (n == nullptr) return;
    SemaphoreHolder classes(n->classpath.lock, SemaphoreHolder::WRITE, "classpath", sig);
    n->classpath.do_scan(
        [](ClassRec *c, void *, void *) {
            dprintfx(D_NEGOTIATE, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n",
                     c->getName(), c->num_node_avail.getReal(), c->num_init_avail.getReal());
        },
        nullptr, nullptr);
}

// The adapter list is walked without taking a lock here, so the caller's hold on the machine must
// last for the whole call.
void Scheduler::printResourceInventoryForMachine(cmMachine *m) {
    if (m == nullptr) return;
    if (!dprintf_flag_is_set(D_RESOURCE) && !dprintf_flag_is_set(D_ADAPTER) &&
        !dprintf_flag_is_set(D_FULLDEBUG))
        return;
    const int count = m->adapter_list._list.count();
    if (count > 0) {
        dprintfx(D_ADAPTER | D_FULLDEBUG, "adapter list size is %d\n", count);
        // A null cursor makes next start at the first adapter; each call moves it on, and a null
        // result ends the walk.
        UiLink<MzAdapter> *cur = nullptr;
        for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
             a = m->adapter_list._list.next(cur)) {
            // Only switch adapters have windows and memory to report; for the others the use count
            // is logged as a fixed 0.
            if (MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(a))
                dprintfx(D_ADAPTER | D_FULLDEBUG,
                         "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = "
                         "%d, memory = %llu.\n",
                         sw->name.data(), sw->network_type.data(), sw->used_windows, 0,
                         sw->isUsable() ? 1 : 0, sw->usableWindows(-1),
                         static_cast<unsigned long long>(sw->memory));
            else
                dprintfx(D_ADAPTER | D_FULLDEBUG,
                         "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
                         a->name.data(), a->network_type.data(), 0, 0, a->isUsable() ? 1 : 0);
        }
    }
    // Outside the count test, so a machine without adapters still gets its consumables logged.
    consumableResourceInventoryForMachine(m);
}
