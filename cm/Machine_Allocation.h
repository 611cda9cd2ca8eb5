// One machine's share of a step's placement: the machine, its free slots,
// the tasks placed on it and what the affinity checks found.
#ifndef CM_MACHINE_ALLOCATION_H
#define CM_MACHINE_ALLOCATION_H

#include "coremz/runtime/Semaphore.h"

class cmMachine;

class Machine_Allocation {
  public:
    Machine_Allocation() {}
    virtual ~Machine_Allocation() {}
    Machine_Allocation(const Machine_Allocation &) = delete;
    Machine_Allocation &operator=(const Machine_Allocation &) = delete;

    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);

    cmMachine *machine = nullptr;  // not owned
    int free_slots = 0;
    int num_tasks = 1;
    int pref_level = 0;
    int rset_instances = 0;
    Semaphore ref_lock{1, 0, 0};
    int ref_count = 0;
};

#endif
