/*
 * Sizes a machine's CPU sets: the available set is rebuilt for n CPUs, with a negative count taken
 * as 0.
 */
#include "coremz/model/CpuManager.h"

CpuManager::AllocFn CpuManager::alloc_fn = nullptr;

void CpuManager::setCpuCount(int n) {
    if (n < 0) n = 0;
    avail_cpus = BitArray(n, 1);
    used_cpus.growTo(n);
}
