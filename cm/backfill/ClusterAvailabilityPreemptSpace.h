// The preemptable-step space: the availability space a preemption attempt
// searches. Its members are the top dogs, starting steps and placed steps
// the step being placed may preempt under its class's rules, each wrapped in
// a container that takes its resources out of the virtual plan and puts them
// back; the coscheduled steps of one job form one list member. Index i
// means members 0 .. i (in the current order) are treated as preempted.
#ifndef CM_CLUSTERAVAILABILITYPREEMPTSPACE_H
#define CM_CLUSTERAVAILABILITYPREEMPTSPACE_H

#include "cm/backfill/ClusterAvailabilitySpace.h"

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
  public:
    explicit ClusterAvailabilityPreemptSpace(Hard *scheduler)
        : ClusterAvailabilitySpace(scheduler) {}
    ~ClusterAvailabilityPreemptSpace() override {}

    // Collects the candidates of the space's step afresh: containers,
    // container_count and empty. Entered with the step's lock (promotable
    // read) and the start collection's lock (read or write); returns with
    // the collection's lock held for write and the step's lock again.
    void retrieveResourceContainers() override;
    // With D_NEGOTIATE on: every container.
    void printResourceContainers();

    // Whether the start collection already preempts the step (it is on the
    // collection's to-be-preempted list), and whether it holds a
    // preempt-pending entry for it.
    virtual bool onPreemptList(cmStep *s);
    virtual bool hasPreemptPendingEntry(cmStep *s);
};

#endif
