// The main cluster's synchronisation with its local clusters: at the start
// of the dispatch cycle each up cluster at which an idle scale-across step
// arrived is asked to hold its own cycle and serve the main's orders; each
// scale-across step re-synchronises them (those the step reached on the
// step's id); a cluster that does not answer within T/2 is timed out and
// handed to the cluster-down handling; the end of the cycle releases them.
// The negotiator's fields it works on are passed as a Cycle, sending goes
// through Services.
#ifndef CM_SCALEACROSS_SCALEACROSSSYNC_H
#define CM_SCALEACROSS_SCALEACROSSSYNC_H

#include <ctime>
#include <vector>

#include "cm/scaleacross/ScaleAcrossAnswers.h"
#include "coremz/runtime/string.h"

class Event;
class MetaData;
class MzMCluster;
class ScaleAcrossClusterStates;
class ScaleAcrossStepData;
class Semaphore;
class Timer;
class cmStep;

class ScaleAcrossSync {
  public:
    // The negotiator's synchronisation fields.
    struct Cycle {
        Semaphore &lock;                   // the negotiator's _scale_across_lock
        ScaleAcrossClusterStates &states;  // "[dispatch cycle]"
        Timer &timer;
        Event &event;
        bool &synchronized;
        string &synchronize_step;
        time_t &t_now;
    };
    // The step's locks are given up across the wait of a step's exchange.
    class Services : public scale_across::StepWaitLocks {
      public:
        // Sends the message as one meta command to the cluster's negotiator.
        virtual void queue(MzMCluster *cluster, const std::vector<MetaData *> &messages) = 0;
        // SCALE_ACROSS_TIMEOUT, seconds.
        virtual int timeoutSeconds() = 0;
    };

    // Every cluster at which the step arrived enters the dispatch-cycle
    // table (NOT_SENT).
    static void prepare_scale_across_step_main(cmStep *step, ScaleAcrossStepData &data,
                                               Cycle &cycle);
    // The exchange for the dispatch cycle (null step) or for step, which
    // returns once every cluster answered or T/2 has run out.
    static void synchronizeWithLocalClusters(cmStep *step, ScaleAcrossStepData *data, Cycle &cycle,
                                             Services &services);
    // The clusters that answered the cycle's synchronisation and at which
    // the step arrived, in the table's order, each with a reference the
    // caller gives back.
    static void getScaleAcrossActiveSynchronizedClusters(cmStep *step, ScaleAcrossStepData &data,
                                                         Cycle &cycle,
                                                         std::vector<MzMCluster *> &out);
    // Releases every synchronised cluster at the end of the cycle.
    static void unsynchronizeWithLocalClusters(Cycle &cycle, Services &services);
};

#endif
