// A machine's processor cores: each core's logical CPUs (its SMT threads)
// and the running-task accumulator the core check leaves on it. Daemons
// register their own kinds of core and manager.
#ifndef COREMZ_PCOREMANAGER_H
#define COREMZ_PCOREMANAGER_H

#include <vector>

#include "coremz/wire/BitArray.h"

class MzMachine;

class MzPCore {
  public:
    typedef MzPCore *(*AllocFn)();
    MzPCore() {}
    virtual ~MzPCore() {}
    MzPCore(const MzPCore &) = default;
    MzPCore &operator=(const MzPCore &) = default;
    static void registerAlloc(AllocFn f) { alloc_fn = f; }
    static MzPCore *allocate() { return alloc_fn != nullptr ? alloc_fn() : new MzPCore; }

    int coreId() const { return id; }
    BitArray &cpus() { return cpu_set; }
    const BitArray &cpus() const { return cpu_set; }
    void setTasksRunningAcc(int n) { tasks_running_acc = n; }
    int tasksRunningAcc() const { return tasks_running_acc; }

    int id = 0;
    BitArray cpu_set;
    int tasks_running_acc = 0;

  private:
    static AllocFn alloc_fn;
};

class PCoreManager {
  public:
    typedef PCoreManager *(*AllocFn)();
    PCoreManager() {}
    virtual ~PCoreManager();
    PCoreManager(const PCoreManager &o);
    PCoreManager &operator=(const PCoreManager &o);
    static void registerAlloc(AllocFn f) { alloc_fn = f; }
    static PCoreManager *allocate() { return alloc_fn != nullptr ? alloc_fn() : new PCoreManager; }

    // Appends a core with the next id and these CPUs; the new core.
    MzPCore *addCore(const BitArray &cpus);
    void clearCores();
    int count() const { return static_cast<int>(core_list.size()); }
    const std::vector<MzPCore *> &cores() const { return core_list; }

    MzMachine *machine = nullptr;  // the owner

  protected:
    std::vector<MzPCore *> core_list;  // owned, in the order they were reported

  private:
    static AllocFn alloc_fn;
};

#endif
