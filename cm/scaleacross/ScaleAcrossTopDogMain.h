// The main cluster's top-dog attempt for a scale-across step that cannot
// start now: every active cluster asked when it releases and consumes
// resources (its scheduling aid), their times gathered, the regions of
// release times searched for the earliest start at which the main and the
// locals together can take the step, that start committed to every
// cluster of the division as a future assignment and a top dog made on
// the main. The scheduler's virtual spaces and top dogs it reaches through
// Services.
#ifndef CM_SCALEACROSS_SCALEACROSSTOPDOGMAIN_H
#define CM_SCALEACROSS_SCALEACROSSTOPDOGMAIN_H

#include <ctime>
#include <vector>

#include "cm/scaleacross/ScaleAcrossCommit.h"
#include "cm/scaleacross/ScaleAcrossTopDogSearchSpace.h"
#include "coremz/runtime/string.h"

class MzMCluster;
class ScaleAcrossClusterResources;
class ScaleAcrossStepData;
class cmStep;

class ScaleAcrossTopDogMain {
  public:
    class Services : public ScaleAcrossTopDogSearchSpace::Services,
                     public ScaleAcrossCommit::Services {
      public:
        // T_NOW of the cycle.
        virtual time_t tNow() = 0;
        // The time of virtual space i (0: the cycle's now).
        virtual time_t spaceTime(int i) = 0;
        // A new virtual space at time (its index, negative when the table
        // is full); a space moved (its new index, 0 or less on failure);
        // a space removed. A space is added while the cycle holds step.
        virtual int addVirtualSpace(time_t time, cmStep *step) = 0;
        virtual int moveVirtualSpace(int i, time_t time) = 0;
        virtual void removeVirtualSpace(int i) = 0;
        // The scheduler's current and last-interfering space indices.
        virtual void spaceIndices(int &current, int &last) = 0;
        virtual void setSpaceIndices(int current, int last) = 0;
        // Makes space the current one for the step (and its last
        // interfering one from the step's run).
        virtual void makeCurrentSpace(cmStep *step, int space) = 0;
        // The step's top dog in space, starting at start: recorded in the
        // virtual spaces with its resources taken there.
        virtual void makeTopDog(cmStep *step, int space, time_t start, time_t considered_at) = 0;
        virtual void setTopDogQueryMessage(cmStep *step, const string &text) = 0;
    };

    // Asks every cluster for its scheduling aid and keeps the gathered
    // release and consume times (and one empty slot per release time for
    // each cluster) in resources.
    static void get_scale_across_scheduling_aid_main(cmStep *step, ScaleAcrossStepData &data,
                                                     const std::vector<MzMCluster *> &clusters,
                                                     ScaleAcrossClusterResources &resources,
                                                     Services &services);
    // True when the step became a top dog on the main and its clusters.
    static bool schedule_scale_across_top_dog_main(cmStep *step, ScaleAcrossStepData &data,
                                                   const std::vector<MzMCluster *> &clusters,
                                                   ScaleAcrossClusterResources &resources,
                                                   Services &services);
};

#endif
