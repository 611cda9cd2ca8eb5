// A machine's MCMs: groups of CPUs with local memory and, for some, switch
// adapters attached. The manager keeps them in a list whose positions are
// their ids (0 .. n-1). Daemons register their own kinds of MCM and manager.
#ifndef COREMZ_MCMMANAGER_H
#define COREMZ_MCMMANAGER_H

#include <list>
#include <vector>

#include "coremz/wire/BitArray.h"

class CpuUsage;
class MzMachine;
class MzSwitchAdapter;

class MzMcm {
  public:
    typedef MzMcm *(*AllocFn)();
    MzMcm() {}
    virtual ~MzMcm() {}
    MzMcm(const MzMcm &) = default;
    MzMcm &operator=(const MzMcm &) = default;
    static void registerAlloc(AllocFn f) { alloc_fn = f; }
    static MzMcm *allocate() { return alloc_fn != nullptr ? alloc_fn() : new MzMcm; }

    int mcmId() const { return id; }
    BitArray &cpus() { return cpu_set; }
    const BitArray &cpus() const { return cpu_set; }
    std::list<MzSwitchAdapter *> &adapters() { return adapter_list; }
    const std::list<MzSwitchAdapter *> &adapters() const { return adapter_list; }
    // The search order: by id.
    bool operator<(const MzMcm &o) const { return id < o.id; }

    int id = 0;
    BitArray cpu_set;
    std::list<MzSwitchAdapter *> adapter_list;  // the machine's (not owned)

  private:
    static AllocFn alloc_fn;
};

class McmManager {
  public:
    typedef McmManager *(*AllocFn)();
    McmManager() {}
    virtual ~McmManager();
    // Copies own their MCMs (made by the registered function).
    McmManager(const McmManager &o);
    McmManager &operator=(const McmManager &o);
    static void registerAlloc(AllocFn f) { alloc_fn = f; }
    static McmManager *allocate() { return alloc_fn != nullptr ? alloc_fn() : new McmManager; }

    // Appends an MCM with the next id and these CPUs; the new MCM.
    MzMcm *addMcm(const BitArray &cpus);
    void clearMcms();
    int count() const { return static_cast<int>(mcm_list.size()); }
    // The MCM of an id, null for none.
    MzMcm *getMCM(int id) const;
    // The ids of the MCMs holding any CPU of the usage, ascending.
    void getMcmIds(const CpuUsage *usage, std::vector<int> &ids) const;
    const std::vector<MzMcm *> &mcms() const { return mcm_list; }

    MzMachine *machine = nullptr;  // the owner

  protected:
    std::vector<MzMcm *> mcm_list;  // owned; position = id

  private:
    static AllocFn alloc_fn;
};

#endif
