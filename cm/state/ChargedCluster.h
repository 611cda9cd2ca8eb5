// The cluster whose consumables a step's amounts are charged on, when it is
// not the running scheduler's: tests that run the records and the
// schedulers without a daemon set it (not owned; null otherwise). The step
// counts read it first (step_cluster, cm/state/StepCountSupport.h), and so
// does the backfill scheduler (PreemptResourcesTracker::cluster names the
// same hook).
#ifndef CM_CHARGEDCLUSTER_H
#define CM_CHARGEDCLUSTER_H

class MzCluster;

struct ChargedCluster {
    static inline MzCluster *hook = nullptr;
};

#endif
