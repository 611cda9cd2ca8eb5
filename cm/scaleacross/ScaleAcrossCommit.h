// Committing a scale-across step's division on the main cluster: each
// chosen local cluster is sent its share (MetaOrderAssignResources) and,
// for a start now, the one start order all of them share
// (MetaOrderStartStep). The commit records the clusters the step runs on
// and its node and task totals; a start now also gives the step its main
// node and hands it to the start coordination, a future start (a top dog)
// only reserves. What the commit needs of the daemon (sending, the main
// node, the start) it reaches through Services.
#ifndef CM_SCALEACROSS_SCALEACROSSCOMMIT_H
#define CM_SCALEACROSS_SCALEACROSSCOMMIT_H

#include <ctime>
#include <vector>

#include "coremz/wire/ContextList.h"

class MetaData;
class MetaResourceAllocation;
class MzMCluster;
class ScaleAcrossStepData;
class cmStep;

class ScaleAcrossCommit {
  public:
    class Services {
      public:
        virtual ~Services() = default;
        // The time of the cycle's "now" (virtual space V0).
        virtual time_t v0Time() = 0;
        // Sends the messages, in order, as one meta command to the
        // cluster's negotiator (each message is referenced by the command).
        virtual void queue(MzMCluster *cluster, const std::vector<MetaData *> &messages) = 0;
        // Assigns the step (virtually) to the negotiator's own machine.
        virtual void assignMainNode(cmStep *step) = 0;
        // Hands the step to the start coordination, which sends its start
        // order to its schedd.
        virtual void startStep(cmStep *step) = 0;
    };

    // Commits division (one allocation per cluster, by _cluster_name) for
    // a start start_time_delta seconds after T_NOW (0: now). A cluster the
    // step was not distributed to is skipped (logged) and not counted.
    static void assign_and_start_step_main(cmStep *step, ScaleAcrossStepData &data,
                                           ContextList<MetaResourceAllocation> &division,
                                           int start_time_delta, Services &services);
};

#endif
