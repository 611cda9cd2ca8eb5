/*
 * Builds, copies and frees a machine's list of MCMs. New entries are appended through addMcm,
 * copies included, and clearMcms empties the whole list, so an entry's id stays equal to its
 * position and getMCM can index the list directly.
 */
#include "coremz/model/McmManager.h"

#include "coremz/model/MzAdapter.h"
#include "coremz/model/ResourceAmountDiscrete.h"

MzMcm::AllocFn MzMcm::alloc_fn = nullptr;
McmManager::AllocFn McmManager::alloc_fn = nullptr;

McmManager::~McmManager() { clearMcms(); }

McmManager::McmManager(const McmManager &o) : machine(o.machine) {
    for (MzMcm *m : o.mcm_list) {
        MzMcm *c = addMcm(m->cpu_set);
        // The new MCM points at the same adapters as the source; the MCM object is new, the
        // adapters are not copied.
        c->adapter_list = m->adapter_list;
    }
}

McmManager &McmManager::operator=(const McmManager &o) {
    if (&o == this) return *this;
    // The self check above must come first, because this would empty the very list that is about
    // to be copied.
    clearMcms();
    machine = o.machine;
    for (MzMcm *m : o.mcm_list) {
        MzMcm *c = addMcm(m->cpu_set);
        c->adapter_list = m->adapter_list;
    }
    return *this;
}

MzMcm *McmManager::addMcm(const BitArray &cpus) {
    MzMcm *m = MzMcm::allocate();
    m->id = static_cast<int>(mcm_list.size());
    m->cpu_set = cpus;
    mcm_list.push_back(m);
    return m;
}

void McmManager::clearMcms() {
    for (MzMcm *m : mcm_list) delete m;
    mcm_list.clear();
}

MzMcm *McmManager::getMCM(int id) const {
    if (id < 0 || id >= static_cast<int>(mcm_list.size())) return nullptr;
    return mcm_list[id];
}

void McmManager::getMcmIds(const CpuUsage *usage, std::vector<int> &ids) const {
    // Cleared before the null check, so a null usage yields an empty list and not the caller's old
    // ids.
    ids.clear();
    if (usage == nullptr) return;
    for (MzMcm *m : mcm_list)
        if (bits_intersect(m->cpu_set, usage->cpuBArray())) ids.push_back(m->id);
}
