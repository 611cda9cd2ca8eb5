// The Zorbane machine brought up to date at the start of a dispatch cycle
// (and when a reservation's resource space is prepared): the model loaded
// from the bridge with its drain marks, the partition table rebuilt, the
// running steps linked to their partitions and bridge jobs, the partitions
// in use and those of reservations charged, partitions that must make room
// freed, what will soon be free and what starting steps take marked in V0,
// and the fair share told the machine's compute nodes.
//
// The folders above hand in what they own: the scheduler's walk of the
// negotiator's steps, its start collection's Zorbane steps and the
// reservations' partitions. Locks taken, never more than three at once: a
// step's write lock, then zb_part_manager.lock; zb_machine.lock, then
// zb_manager.lock, then zb_part_manager.lock.
#ifndef CM_CMZBCYCLESTART_H
#define CM_CMZBCYCLESTART_H

#include <atomic>
#include <functional>
#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class cmStep;
class cmZbManager;
class cmZbMachine;
class cmZbPartition;
class cmZbPartitionManager;
class ZbPartition;

class cmZbCycleStart {
  public:
    // A starting Zorbane step with its interfering partitions' ids; the
    // step holds one reference, which run() releases.
    struct Starting {
        cmStep *step = nullptr;
        std::vector<string> interfering;
    };

    cmZbCycleStart(cmZbManager *manager, cmZbMachine *model, cmZbPartitionManager *partitions)
        : manager(manager), model(model), partitions(partitions) {}

    // Every Zorbane step of the negotiator in the global step order, each
    // with one reference that run() releases.
    std::function<void(std::vector<cmStep *> &)> zorbane_steps;
    // The partitions of SETUP and ACTIVE reservations (each once), the
    // reservation of that id left out (null: none).
    std::function<void(const string *, std::vector<ZbPartition *> &)> reserved_partitions;
    // The start collection's Zorbane steps that have a partition.
    std::function<void(std::vector<Starting> &)> starting_steps;

    // The pass; every failure is logged.
    void run(const string *reservation_id);

    // The reusable partitions: booted (state 2), made here, idle, without
    // an outside job, still reusable and of HTC mode 0; TORUS ones first.
    // The caller holds zb_part_manager.lock.
    static void reusablePartitions(cmZbPartitionManager *pm, std::vector<cmZbPartition *> &out);
    // Reuse weight w on the partition and the components it takes.
    static void setReuseWeight(cmZbPartition *p, int w);
    // The machine's compute nodes (0 without a model).
    static int computeNodes(const cmZbMachine *model);

    // The walk of the negotiator's reservations that fills
    // reserved_partitions, set by the daemon (null: none).
    static void (*reservations)(const string *, std::vector<ZbPartition *> &);

    // ZORBANE_PARTITION_REUSE: an idle booted partition is kept for the
    // next step that fits it; off, it is freed at every cycle start.
    static std::atomic<bool> partition_reuse;

    // The reusable partitions taken out of (increase) or put back into the
    // virtual counters over the current range; in the top-dog range one
    // the top dog would take apart only in V0. The caller holds the
    // machine's write lock and the manager's lock.
    static void virtualByReusablePartitions(cmZbMachine *model, cmZbPartitionManager *pm,
                                            bool increase);

  private:
    // Each reusable partition weighted for the idle steps that could use
    // it: the first claimed highest, down to 3; unclaimed 2.
    void preschedule_reusable_partitions();
    // Step 10 of the pass for one step: its bridge partition looked up
    // (or read) by its assigned id and linked to it.
    void link_step(cmStep *s, const Vector<int> &db, const Vector<int> &st, int index);

    cmZbManager *manager;
    cmZbMachine *model;
    cmZbPartitionManager *partitions;
};

#endif
