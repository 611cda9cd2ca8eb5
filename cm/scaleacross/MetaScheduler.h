// The main cluster's division of a scale-across step over its local
// clusters: from the shares the locals offer (one MetaResourceAllocation
// each), the clusters chosen and the node sets each of them runs. By nodes
// for a step of one or two node types, by blocks for a blocking factor, by
// packing for unlimited blocking. Static operations only; nothing is kept
// between calls. A division that fails leaves its reason in
// SchedulingReasons.
#ifndef CM_SCALEACROSS_METASCHEDULER_H
#define CM_SCALEACROSS_METASCHEDULER_H

#include <vector>

#include "coremz/wire/ContextList.h"

class MetaResourceAllocation;
class cmStep;

class MetaScheduler {
  public:
    // The division by the step's kind. Appends one allocation per chosen
    // cluster to result (which the caller passes empty) and returns true;
    // false with a reason when the step cannot be divided.
    static bool schedule_step(cmStep *step, ContextList<MetaResourceAllocation> &offers,
                              ContextList<MetaResourceAllocation> &result);
    static bool schedule_by_nodes(cmStep *step, ContextList<MetaResourceAllocation> &offers,
                                  ContextList<MetaResourceAllocation> &result);
    static bool schedule_by_blocking(cmStep *step, ContextList<MetaResourceAllocation> &offers,
                                     ContextList<MetaResourceAllocation> &result);
    static bool schedule_by_packing(cmStep *step, ContextList<MetaResourceAllocation> &offers,
                                    ContextList<MetaResourceAllocation> &result);

    // Whether n1_total nodes that serve either node type and n2_total that
    // serve only the second meet n1_min..n1_max of the first and n2 of the
    // second; then the nodes used (assigned) and left over.
    static bool check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max, int n2,
                                        int &assigned, int &leftover);

    // Places tasks in blocks of bf (and the remainder block) on the offers
    // at the chosen positions of sorted. On success out holds the division
    // (one reference each, the caller's); on failure out stays empty.
    static bool assign_schedule_by_blocking(int tasks, int bf,
                                            const std::vector<MetaResourceAllocation *> &sorted,
                                            const std::vector<int> &chosen,
                                            std::vector<MetaResourceAllocation *> &out);
    // Sum of tasks per node squared over node count: smaller spreads more.
    static double compute_schedule_by_blocking_weight(
        const std::vector<MetaResourceAllocation *> &division);

    // Logs each node set of the allocation under flags.
    static void dprintf_MetaResourceAllocation(long flags, MetaResourceAllocation *allocation,
                                               const char *prefix);

    // The offers largest total first; equal totals by cluster name, so a
    // division repeats from run to run.
    static std::vector<MetaResourceAllocation *> sorted_offers(
        ContextList<MetaResourceAllocation> &offers);
};

#endif
