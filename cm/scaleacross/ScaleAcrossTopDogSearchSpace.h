// The candidates of a scale-across step's top-dog search on the main
// cluster. Given candidate indices into the step's release times (each a
// start time after T_NOW), lowestCandidate checks each on the main
// cluster, asks the local clusters what they could give at the starts
// nothing is known about yet (one MetaOrderScheduleMaxSubStep each),
// collects their answers until none is outstanding or the step's timer
// runs out, projects each answer over the starts of its window and returns
// the position of the first candidate the division finds a solution at.
// The best start and its division are kept across calls.
//
// What it needs of the scheduler (the virtual spaces and the global check)
// and of the links between clusters it reaches through Services, which the
// scheduling pass provides.
#ifndef CM_SCALEACROSS_SCALEACROSSTOPDOGSEARCHSPACE_H
#define CM_SCALEACROSS_SCALEACROSSTOPDOGSEARCHSPACE_H

#include <cstdint>
#include <ctime>
#include <vector>

#include "cm/scaleacross/ScaleAcrossAnswers.h"
#include "coremz/wire/ContextList.h"
#include "util/NSearch.h"

class MetaOrderScheduleMaxSubStep;
class MetaResourceAllocation;
class MzMCluster;
class ScaleAcrossClusterResources;
class ScaleAcrossStepData;
class cmStep;

class ScaleAcrossTopDogSearchSpace : public nSearchSpace {
  public:
    class Services : public scale_across::StepWaitLocks {
      public:
        // Moves the virtual space to time and runs the step's global
        // resource check there, leaving the scheduler's current and
        // last-interfering spaces as they were. The moved space's index
        // (negative: it could not be moved); fits tells the check's
        // outcome.
        virtual int checkMain(cmStep *step, int virtual_space, time_t time, bool &fits) = 0;
        // Queues the order for the step to the cluster's negotiator; the
        // order's reference passes to the call.
        virtual void queueOrder(MzMCluster *cluster, cmStep *step,
                                MetaOrderScheduleMaxSubStep *order) = 0;
    };

    static constexpr int kNoStart = 1000000000;

    ScaleAcrossTopDogSearchSpace(cmStep *step, ScaleAcrossStepData &data,
                                 ScaleAcrossClusterResources &resources,
                                 const std::vector<MzMCluster *> &active, int virtual_space,
                                 time_t t_now, Services &services);
    // Deletes the best division and gives back the clusters.
    ~ScaleAcrossTopDogSearchSpace() override;
    ScaleAcrossTopDogSearchSpace(const ScaleAcrossTopDogSearchSpace &) = delete;
    ScaleAcrossTopDogSearchSpace &operator=(const ScaleAcrossTopDogSearchSpace &) = delete;

    int lowestCandidate(const std::vector<int> &candidates) override;
    // Appends to the order the starts to ask the cluster about for main_ok
    // (candidate indices, -1 for one the main refused), and puts a
    // placeholder in every slot of their windows.
    void computeProposedStartTimeDeltas(const std::vector<int> &main_ok,
                                        MetaOrderScheduleMaxSubStep *order, MzMCluster *cluster);

    cmStep *_step;
    std::vector<MzMCluster *> _active_clusters;  // one reference each
    int _best_start_time_delta = kNoStart;
    ContextList<MetaResourceAllocation> *_best_allocations = nullptr;
    int _virtual_space;

  private:
    bool checkMainResources(const std::vector<int> &candidates, std::vector<int> &main_ok);
    bool needToCheckCandidates(const std::vector<int> &candidates);
    void askClusters(const std::vector<int> &main_ok);
    void collect();

    ScaleAcrossStepData &_data;
    ScaleAcrossClusterResources &_resources;
    time_t _t_now;
    Services &_services;
};

#endif
