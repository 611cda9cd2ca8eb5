// The negotiator's CPU manager of a machine: the CPU check that binds tasks
// to CPUs ("RSet/CPU"), the test of a usage against the CPUs a preemption
// analysis accumulated, and the booking of CPU usages in real space, in the
// virtual spaces and in the requirement set.
//
// Spaces: "every space" is V0 up to the last space of the virtual-space
// table, "the window" its current range. The caller holds the machine's
// lock; the manager has none of its own.
#ifndef CM_CMCPUMANAGER_H
#define CM_CMCPUMANAGER_H

#include <vector>

#include "coremz/model/CpuManager.h"

class CpuUsage;
class MzMachine;

// The CPUs set in both, sized to the larger of the two.
BitArray cpus_in_both(const BitArray &a, const BitArray &b);

class cmCpuManager : public CpuManager {
  public:
    cmCpuManager();
    ~cmCpuManager() override;

    static CpuManager *allocCpuMgr() { return new cmCpuManager; }

    // How many tasks of cpusPerTask CPUs each the machine can bind: at
    // least minTasks, at most wantedTasks; one new usage per task appended
    // to usages (one reference each, the caller's). Only the CPUs of mask
    // count when one is given; a shortfall then returns the partial count
    // and binds nothing. Without a mask a shortfall returns 0 and stores
    // the reason 826. when: 0 now (the CPUs used in the window are busy),
    // 1 ideal (use ignored); any other value finds 0 tasks.
    int check_usage(int const &cpusPerTask, int const &minTasks, int const &wantedTasks,
                    std::vector<CpuUsage *> &usages, BitArray const *mask, int const &when) const;
    // Whether the usage's CPUs can be used together with the requirement
    // set over the window.
    bool test_schedule_with_requirements(CpuUsage *usage);

    // Booking (consume = decrease, release = increase).
    void decreaseRealResources(CpuUsage *usage);
    void increaseRealResources(CpuUsage *usage);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage *usage);
    void decreaseRequirementsOnResources(CpuUsage *usage);
    void initializeVirtualResources(int space);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();

    // The CPUs used in any space of the window, sized to the machine.
    BitArray busyInWindow() const;
    int lastReleasedCpu() const { return last_released_cpu; }

    // The highest CPU of the last usage freed in real space (-1: none yet).
    int last_released_cpu = -1;

  private:
    void growForUsage(const CpuUsage *usage);
    // Adds (or removes) set to the real set and every space, or to the
    // spaces of the window only.
    void applyEverySpace(const BitArray &set, bool add, bool withReal);
    void applyWindow(const BitArray &set, bool add);
};

#endif
