// A machine's CPUs as the affinity checks see them: the machine's CPU set
// (CPU i is bit i) and the CPUs in use, now and per virtual space, with the
// requirement set the preemption bookkeeping fills.
//
// Daemons make their own kind of manager: the allocation function a daemon
// registers makes every manager the core builds for a machine.
#ifndef COREMZ_CPUMANAGER_H
#define COREMZ_CPUMANAGER_H

#include "coremz/model/ResourceAmountDiscrete.h"
#include "coremz/wire/BitArray.h"

class MzMachine;

class CpuManager {
  public:
    typedef CpuManager *(*AllocFn)();
    CpuManager() {}
    virtual ~CpuManager() {}
    CpuManager(const CpuManager &) = default;
    CpuManager &operator=(const CpuManager &) = default;

    // The registered function (null: the core's own class) and a new
    // manager made by it; the caller owns it.
    static void registerAlloc(AllocFn f) { alloc_fn = f; }
    static CpuManager *allocate() { return alloc_fn != nullptr ? alloc_fn() : new CpuManager; }

    // The machine's CPUs 0 .. n-1; the used sets grow to n.
    void setCpuCount(int n);
    int cpuCount() const { return avail_cpus.size(); }
    BitArray &availCpusBArray() { return avail_cpus; }
    const BitArray &availCpusBArray() const { return avail_cpus; }
    ResourceAmountDiscrete &usedCpusBArray() { return used_cpus; }
    const ResourceAmountDiscrete &usedCpusBArray() const { return used_cpus; }

    MzMachine *machine = nullptr;  // the owner

  protected:
    BitArray avail_cpus;
    ResourceAmountDiscrete used_cpus;

  private:
    static AllocFn alloc_fn;
};

#endif
