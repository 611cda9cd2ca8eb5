// A local cluster's handling of its main cluster's orders for one
// scale-across step, when its own dispatch cycle reaches the step: the
// order loop (schedule, assign, start, aid) while the main is synchronised
// on the step, and what is left pending answered empty after the step's
// scheduling. The placement, the virtual spaces, the top dogs and the
// sending to the main are the scheduler's, through Services.
#ifndef CM_SCALEACROSS_SCALEACROSSLOCALORDERS_H
#define CM_SCALEACROSS_SCALEACROSSLOCALORDERS_H

#include <ctime>
#include <utility>
#include <vector>

#include "cm/scaleacross/ScaleAcrossAnswers.h"
#include "coremz/runtime/string.h"

class Accumulator;
class MetaData;
class MetaOrderAssignResources;
class MetaOrderScheduleMaxSubStep;
class MetaOrderSchedulingAid;
class MetaOrderStartStep;
class MetaResourceAllocation;
class ScaleAcrossStepData;
class Semaphore;
class cmStep;

class ScaleAcrossLocalOrders {
  public:
    // The negotiator's synchronisation fields on the local cluster.
    struct Sync {
        Semaphore &lock;  // the negotiator's _scale_across_lock
        bool &synchronized;
        string &synchronize_step;
        time_t &t_now;  // _scale_across_now
    };
    // The step's locks are given up across each wait for the main's next
    // order.
    class Services : public scale_across::StepWaitLocks {
      public:
        // Sends the messages as one meta command to the main cluster.
        virtual void queueMain(const std::vector<MetaData *> &messages) = 0;
        // The step placed at the scheduler's current virtual space (an
        // accumulator the caller owns), or null.
        virtual Accumulator *scheduleStep(cmStep *step) = 0;
        // This cluster's share of a placement, and the placement cut down
        // to a received share (null when it cannot be made).
        virtual MetaResourceAllocation *createMap(cmStep *step, Accumulator *acc) = 0;
        virtual Accumulator *trim(cmStep *step, MetaResourceAllocation *share,
                                  Accumulator *placed) = 0;
        // The machines a placement holds.
        virtual int machinesOf(Accumulator *acc) = 0;
        virtual void deleteAccumulator(Accumulator *acc) = 0;
        virtual void virtualAssign(cmStep *step, Accumulator *acc) = 0;
        // Virtual spaces: V0's time, a space's time, add (index, negative
        // when full), move (new index, 0 or less on failure), remove; the
        // current and last-interfering indices. A space is added while the
        // cycle holds step.
        virtual time_t spaceTime(int i) = 0;
        virtual int addVirtualSpace(time_t time, cmStep *step) = 0;
        virtual int moveVirtualSpace(int i, time_t time) = 0;
        virtual void removeVirtualSpace(int i) = 0;
        virtual void spaceIndices(int &current, int &last) = 0;
        virtual void setSpaceIndices(int current, int last) = 0;
        // The step's top dog in space from start, its usage recorded and
        // its resources taken there.
        virtual void makeTopDog(cmStep *step, int space, time_t start, time_t considered_at) = 0;
        // The top dogs counted now and the limits.
        virtual int topDogCount() = 0;
        virtual int maxTopDogs() = 0;
        virtual int classTopDogCount(cmStep *step) = 0;
        virtual int classMaxTopDogs(cmStep *step) = 0;
        virtual string className(cmStep *step) = 0;
        // Hands the step to the start coordination.
        virtual void startStep(cmStep *step) = 0;
        // The availability space's containers: start and expected end. The
        // step is the one the local cycle holds while it answers.
        virtual std::vector<std::pair<time_t, time_t>> containers(cmStep *step) = 0;
        // The wall clock.
        virtual time_t now() = 0;
    };

    // The top-dog horizon: how far ahead a local looks for its releases.
    static constexpr int kHorizon = 120;

    // The order loop of the step (its scale-across data is data).
    static void schedule_scale_across_step_local(cmStep *step, ScaleAcrossStepData &data,
                                                 Sync &sync, Services &services);
    // After the step's scheduling: the orders still pending answered
    // empty while the main is synchronised on the step.
    static void post_schedule_scale_across_step(cmStep *step, ScaleAcrossStepData &data, Sync &sync,
                                                Services &services);

    // The handlers, one order each.
    static void schedule_order(cmStep *step, ScaleAcrossStepData &data, Sync &sync,
                               MetaOrderScheduleMaxSubStep *order, int &virtual_space,
                               Services &services);
    static void assign_order(cmStep *step, ScaleAcrossStepData &data, Sync &sync,
                             MetaOrderAssignResources *order, int &virtual_space,
                             bool &assigned_future, Services &services);
    static void start_order(cmStep *step, ScaleAcrossStepData &data, MetaOrderStartStep *order,
                            Services &services);
    static void aid_order(cmStep *step, ScaleAcrossStepData &data, Sync &sync,
                          MetaOrderSchedulingAid *order, Services &services);
    // T_NOW rebuilt from the main's delta to the step's previous T_NOW; the
    // wall clock without one.
    static time_t rebuild_T_NOW(time_t prior, int delta, time_t wall_clock);
};

#endif
