// The negotiator's MCMs of a machine and the MCM affinity check: how many
// tasks of a step can be placed with their CPUs inside one MCM (near its
// memory) and, with adapter affinity, near the MCM's switch adapters; and
// the booking of the tasks each MCM runs.
//
// The check measures each MCM alone, walks the MCMs one by one (dealing one
// task per MCM in turn for allocation option 7), and while the step only
// prefers affinity also tries pairs and then all MCMs, relaxing the
// preferences one by one when a walk places nothing more. Every walk is
// bounded.
#ifndef CM_CMMCMMANAGER_H
#define CM_CMMCMMANAGER_H

#include <list>
#include <vector>

#include "coremz/model/McmManager.h"
#include "coremz/model/RSetReq.h"
#include "util/ResourceAmount.h"

class AdapterReq;
class CpuUsage;
class MzAdapterUsage;
class MzSwitchAdapter;
struct RSetUsagePair;
struct McmSearch;

class cmMcm : public MzMcm {
  public:
    cmMcm() {}
    ~cmMcm() override {}
    static MzMcm *allocMcm() { return new cmMcm; }

    // The tasks using the MCM.
    ResourceAmount<int> tasks{AMOUNT_USED};
};

class cmMcmManager : public McmManager {
  public:
    cmMcmManager() {}
    cmMcmManager(const cmMcmManager &o) : McmManager(o) {}
    cmMcmManager &operator=(const cmMcmManager &o) {
        McmManager::operator=(o);
        return *this;
    }
    ~cmMcmManager() override {}
    static McmManager *allocMcmMgr() { return new cmMcmManager; }

    // The reason: 0 placed (or only a preference missed), -1 not now, -2 no
    // free CPU, 1 the CPUs suffice but the adapters of an "sn_single"
    // request do not (another network may serve). One record per placed
    // task is appended to usages (each holding one reference on its
    // usages); on failure nothing this check appended is left there.
    // prefLevel: minus the tasks placed under a preference, or on failure
    // the size of the last combination tried when plain "memory/adapter
    // affinity" was lacking. mcm is not used.
    int check_usage(McmReq const &req, int const &minTasks, int const &wantedTasks,
                    std::vector<RSetUsagePair> &usages, cmMcm const *mcm, int const &when,
                    int &tasksMet, int &prefLevel) const;

    // The union of the CPUs of the MCMs of these ids, sized to the machine.
    BitArray mcmsCpuArray(std::vector<int> const &ids) const;
    // The switch adapters of these MCMs, appended to a cleared list.
    void mcmsAdpList(std::vector<int> const &ids, std::list<MzSwitchAdapter *> &out) const;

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

  private:
    int measure(McmSearch &s, BitArray const *mask, std::vector<CpuUsage *> &out) const;
    void createSingleMcmUsages(McmSearch &s) const;
    int checkSingleMcmUsages(McmSearch &s, std::vector<int> const &comb) const;
    int check_createMultiMcmsUsages(McmSearch &s, std::vector<int> const &comb) const;
    void collectMcmUsages(McmSearch &s, std::vector<int> const &comb, int &found,
                          std::vector<RSetUsagePair> &usages) const;
    bool getNextMultiMcmCombination(std::vector<int> &ids, std::vector<int> &comb) const;
    const char *determineLackingResource(McmSearch &s) const;
    void deleteSingleMcmUsages(McmSearch &s) const;
    template <class F>
    void eachMcmOf(CpuUsage *usage, F f);
    template <class F>
    void eachMcm(F f);
};

// Adapter affinity over a list of switch adapters: the tasks they serve for
// req, adapter by adapter until wanted is reached; 0 for a null req.
int affinity_adapter_tasks(AdapterReq *req, int wanted, std::vector<MzAdapterUsage *> &usages,
                           std::list<MzSwitchAdapter *> const &adapters, int when);

#endif
