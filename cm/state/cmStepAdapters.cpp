/*
 * Walks a machine entry's adapter usages to take windows, give them back, or copy the usages to a
 * task instance. Taking and releasing go through each usage's adapter and pass over usages without
 * one. Copying reads only the usage's own fields, so it needs an adapter name but no adapter
 * pointer.
 */
#include "cm/state/cmStepAdapters.h"

#include "coremz/model/MzAdapter.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/runtime/debug.h"

void take_step_adapters(NodeMachineUsage &u, const string &step_id) {
    dprintfx(D_NEGOTIATE, "Increment_count:step %s uses adapters, adapterCount is %d  \n",
             step_id.data(), static_cast<int>(u.adapter_usages.size()));
    for (MzAdapterUsage *au : u.adapter_usages) {
        if (au == nullptr || au->adapter == nullptr) continue;
        // A null result means success. An error is owned here, and the loop goes on, so one failed
        // usage does not undo or stop the others.
        if (MzError *e = au->adapter->take(*au)) {
            dprintfx(D_ALWAYS, "%s\n", e->text().data());
            delete e;
        }
        if (au->windows > 0)
            dprintfx(D_NEGOTIATE,
                     "Increment_count:step %s has adapter %s, window: %d, exclusive: %d\n",
                     step_id.data(), au->adapter->name.data(), au->window,
                     au->sharing == AdapterReq::NOT_SHARED ? 1 : 0);
    }
}

void release_step_adapters(NodeMachineUsage &u, bool give_back, bool remove) {
    for (MzAdapterUsage *au : u.adapter_usages) {
        if (au == nullptr) continue;
        if (give_back && au->adapter != nullptr && au->windows > 0) {
            // release() clears the usage's counts; what it showed stays.
            const int windows = au->windows, instances = au->instances;
            au->adapter->release(*au);
            au->windows = windows;
            au->instances = instances;
        }
        if (remove) au->rel_ref("release_step_adapters");
    }
    // The references were given up above, so the list must not keep the pointers.
    if (remove) u.adapter_usages.clear();
}

void copy_adapter_usages(const NodeMachineUsage &u, TaskInstance *ti, int offset) {
    if (ti == nullptr) return;
    for (const MzAdapterUsage *au : u.adapter_usages) {
        if (au == nullptr || au->adapter_name.empty()) continue;
        MzAdapterUsage *c = new MzAdapterUsage;
        c->adapter_name = au->adapter_name;
        c->protocol = au->protocol;
        c->subsystem = au->subsystem;
        c->sharing = au->sharing;
        // With window 4 and windows 3, offsets 0 to 2 give 4 to 6; offset 3 or a negative window
        // leaves the value as it is.
        c->window = au->window >= 0 && offset < au->windows ? au->window + offset : au->window;
        c->memory = au->memory;
        c->instances = au->instances;
        c->interface_address = au->interface_address;
        c->interface_netmask = au->interface_netmask;
        c->physnet = au->physnet;
        ti->adapter_usages.insert_last(c);
    }
}
