/*
 * Owns a machine's cores and rebuilds them through addCore when copied, so a copy takes over the
 * CPU sets but not the running-task accumulators.
 */
#include "coremz/model/PCoreManager.h"

MzPCore::AllocFn MzPCore::alloc_fn = nullptr;
PCoreManager::AllocFn PCoreManager::alloc_fn = nullptr;

PCoreManager::~PCoreManager() { clearCores(); }

PCoreManager::PCoreManager(const PCoreManager &o) : machine(o.machine) {
    for (MzPCore *c : o.core_list) addCore(c->cpu_set);
}

PCoreManager &PCoreManager::operator=(const PCoreManager &o) {
    // Without this exit, clearCores would delete the very cores about to be copied.
    if (&o == this) return *this;
    clearCores();
    machine = o.machine;
    for (MzPCore *c : o.core_list) addCore(c->cpu_set);
    return *this;
}

MzPCore *PCoreManager::addCore(const BitArray &cpus) {
    MzPCore *c = MzPCore::allocate();
    // The id is the core's position, so it is taken before the append.
    c->id = static_cast<int>(core_list.size());
    c->cpu_set = cpus;
    core_list.push_back(c);
    return c;
}

void PCoreManager::clearCores() {
    for (MzPCore *c : core_list) delete c;
    core_list.clear();
}
