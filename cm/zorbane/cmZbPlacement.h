// Placing a Zorbane step on a partition: an idle partition the negotiator
// built and may reuse, the partition the step names, or a new one found by
// size or shape in the machine's wiring tables (a part of one base
// partition below a base partition's compute nodes). The chosen partition
// goes to the caller's slot with one reference; nothing reaches the bridge
// here except the boot of a named partition in a step's HTC mode. Every
// refusal records its reason in SchedulingReasons.
#ifndef CM_CMZBPLACEMENT_H
#define CM_CMZBPLACEMENT_H

#include <atomic>
#include <cstdarg>
#include <vector>

#include "cm/zorbane/cmZbMachine.h"

class cmStep;
class cmZbPartition;
class cmZbPartitionManager;

class cmZbPlacement {
  public:
    // slot holds one reference on the partition in it (or is null); every
    // store releases what was there.
    cmZbPlacement(cmZbMachine *machine, cmZbPartitionManager *partitions, cmZbPartition *&slot)
        : machine(machine), partitions(partitions), slot(slot) {}

    // 0 with a partition in the slot, -1 with none. Takes the machine's and
    // the partition manager's write locks (not for the two early refusals).
    int schedule(cmStep *step, int whatfor);

    int by_size(cmStep *step, int whatfor);
    int by_shapes(cmStep *step, const std::vector<cmZbShape> &shapes, int whatfor);
    int by_shape(cmStep *step, const cmZbShape &shape, zb_connection_t conn, int whatfor);
    int by_partition(cmStep *step, cmZbPartition *p, int whatfor);
    int by_small(cmStep *step, int size, int whatfor);
    int by_reusable_partition(cmStep *step);
    int check_reusable_partition(cmStep *step, cmZbPartition *p);
    // Owns both candidates: the loser is deleted. True: stop searching.
    bool evaluate_and_compare(cmZbPartition *&cur, cmZbPartition *&best, const char *caller);

    // The wanted and the allowed size of a size request (allowed: 16 to
    // 256, else the wanted size rounded up to whole base partitions).
    int wanted_size(cmStep *step) const;
    int allowed_size(int wanted) const;
    int bp_nodes() const;
    int machine_bps() const;

    // ZORBANE_MIN_PARTITION_SIZE, in compute nodes.
    static std::atomic<int> min_partition_size;

    // The partition of the Zorbane reservation a step is bound to (one
    // reference for the caller), with the reservation's id and whether the
    // cycle set that partition aside (the reservation is in SETUP or
    // ACTIVE); null for a step bound to none. Set by the negotiator. A
    // bound step is placed inside that partition, which is not set aside
    // for it.
    static ZbPartition *(*bound_partition)(cmStep *step, string &reservation_id, bool &set_aside);

  private:
    void store(cmZbPartition *p);
    // The best candidate of one shape and connection (no reference), or
    // null.
    cmZbPartition *shape_candidate(cmStep *step, const cmZbShape &shape, zb_connection_t conn,
                                   int whatfor);
    bool weigh_candidates() const;
    cmZbMachine *machine;
    cmZbPartitionManager *partitions;
    cmZbPartition *&slot;
};

// A placement's reason: formatted, added to SchedulingReasons, and its
// text answered for the caller's log line.
string zb_scheduling_reason(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

#endif
