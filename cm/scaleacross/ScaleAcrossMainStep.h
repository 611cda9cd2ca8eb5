// The main cluster's scheduling of one scale-across step in a dispatch
// cycle: its old top dog withdrawn, the global check with the MAX_TOP_DOGS
// admission, one timer of T seconds for every wait of the step, the step
// exchange, the active clusters, the attempt to start now (every active
// cluster asked for its share at delta 0, the division, the commit) and,
// when that fails, the reasons in the step's query messages and the
// top-dog attempt. The scheduler's and the daemon's parts it reaches
// through Services.
#ifndef CM_SCALEACROSS_SCALEACROSSMAINSTEP_H
#define CM_SCALEACROSS_SCALEACROSSMAINSTEP_H

#include <vector>

#include "cm/scaleacross/ScaleAcrossAnswers.h"
#include "cm/scaleacross/ScaleAcrossCommit.h"
#include "coremz/runtime/string.h"

class MzMCluster;
class ScaleAcrossClusterResources;
class ScaleAcrossStepData;
class cmStep;

class ScaleAcrossMainStep {
  public:
    class Services : public ScaleAcrossCommit::Services, public scale_across::StepWaitLocks {
      public:
        // The step's top dog of an earlier cycle: whether it has one, and
        // its withdrawal (false when none was found in the cycle's list).
        virtual bool hasTopDog(cmStep *step) = 0;
        virtual bool withdrawTopDog(cmStep *step) = 0;
        virtual void clearTopDogFudge(cmStep *step) = 0;
        // The cluster-wide check: true when the step fits; sets the most
        // nodes and tasks it could have.
        virtual bool globalCheck(cmStep *step, int &max_nodes, int &max_tasks) = 0;
        // The top dogs counted now and the limits, globally and for the
        // step's class.
        virtual int topDogCount() = 0;
        virtual int maxTopDogs() = 0;
        virtual int classTopDogCount(cmStep *step) = 0;
        virtual int classMaxTopDogs(cmStep *step) = 0;
        virtual string className(cmStep *step) = 0;
        // SCALE_ACROSS_TIMEOUT, seconds.
        virtual int timeoutSeconds() = 0;
        // The step exchange with the local clusters, then the active
        // clusters (each with a reference the caller gives back).
        virtual void synchronize(cmStep *step) = 0;
        virtual void activeClusters(cmStep *step, std::vector<MzMCluster *> &out) = 0;
        // Appends text to the step's query messages.
        virtual void setQueryMessage(cmStep *step, const string &text) = 0;
        // The top-dog attempt over the active clusters; true for a top dog.
        virtual bool topDog(cmStep *step, const std::vector<MzMCluster *> &clusters,
                            ScaleAcrossClusterResources &resources) = 0;
    };

    // Schedules the step (its scale-across data is data).
    static void schedule_scale_across_step_main(cmStep *step, ScaleAcrossStepData &data,
                                                Services &services);
    // The attempt to start now; true when a division was found and
    // committed.
    static bool schedule_scale_across_now_main(cmStep *step, ScaleAcrossStepData &data,
                                               const std::vector<MzMCluster *> &clusters,
                                               ScaleAcrossClusterResources &resources,
                                               Services &services);
};

#endif
