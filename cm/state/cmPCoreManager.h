// The negotiator's processor cores of a machine and the task-affinity check:
// how many tasks of a step can be bound to whole cores (kind core) or to
// CPUs taken core by core (kind cpu), one CPU usage per task; and the
// booking of the tasks on the cores (all tasks, and those bound with core
// affinity).
#ifndef CM_CMPCOREMANAGER_H
#define CM_CMPCOREMANAGER_H

#include <vector>

#include "coremz/model/PCoreManager.h"
#include "coremz/model/RSetReq.h"
#include "util/ResourceAmount.h"

class CpuUsage;
class cmCpuManager;

class cmPCore : public MzPCore {
  public:
    cmPCore() {}
    ~cmPCore() override {}
    static MzPCore *allocPCore() { return new cmPCore; }

    ResourceAmount<int> all_tasks{AMOUNT_USED};
    ResourceAmount<int> affinity_tasks{AMOUNT_USED};
};

class cmPCoreManager : public PCoreManager {
  public:
    cmPCoreManager() {}
    cmPCoreManager(const cmPCoreManager &o) : PCoreManager(o) {}
    cmPCoreManager &operator=(const cmPCoreManager &o) {
        PCoreManager::operator=(o);
        return *this;
    }
    ~cmPCoreManager() override {}
    static PCoreManager *allocPCoreMgr() { return new cmPCoreManager; }

    // The tasks met (0 on failure, with a reason stored); one new usage per
    // task appended to usages (the caller's). On the "not enough processor
    // cores" failure prefLevel becomes the tasks that could be met. On
    // failure nothing this check appended is left in usages.
    int check_usage(PCoreReq const &req, int const &minTasks, int const &wantedTasks,
                    std::vector<CpuUsage *> &usages, BitArray const *mask, int const &when,
                    int &prefLevel) const;
    // The CPUs a task may use when it takes cpusPerCore CPUs of each core.
    BitArray getCpusPerPCoreMask(int const &cpusPerCore, int const &when) const;
    void getPCoreCpuArray(std::vector<MzPCore *> const &cores, BitArray &cpus) const;

    void decreaseRealResources(CpuUsage *usage, PCoreReq const &req);
    void increaseRealResources(CpuUsage *usage, PCoreReq const &req);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage *usage, PCoreReq const &req);
    void decreaseRequirementsOnResources(CpuUsage *usage, PCoreReq const &req);
    void initializeVirtualResources(int space);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();

  private:
    cmCpuManager *cpuManager() const;
    int machineCpus() const;
    template <class F>
    void eachCoreOf(CpuUsage *usage, F f);
};

#endif
