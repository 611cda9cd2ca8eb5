// A local cluster's side of its main's synchronisation, inside its own
// dispatch cycle: each synchronize order answered once, the step the main
// is synchronised on served before any lower step of this cluster's queue,
// and the wait for the main's next order while it is synchronised on the
// whole cycle, bounded by the negotiator's timer. What it needs of the
// scheduler (the idle steps by id, top dogs, scheduling a step served
// ahead) and the link to the main it reaches through Services.
#ifndef CM_SCALEACROSS_SCALEACROSSLOCALSYNC_H
#define CM_SCALEACROSS_SCALEACROSSLOCALSYNC_H

#include <vector>

#include "coremz/runtime/string.h"

class MetaData;
class ScaleAcrossClusterStates;
class Semaphore;
class Timer;
class cmStep;

class ScaleAcrossLocalSync {
  public:
    // The negotiator's synchronisation fields on the local cluster.
    struct Sync {
        Semaphore &lock;  // the negotiator's _scale_across_lock
        bool &synchronized;
        string &synchronize_step;
        bool &response_due;
        ScaleAcrossClusterStates &states;  // its event and timer
        Timer &timer;
    };
    class Services {
      public:
        virtual ~Services() = default;
        // Sends the messages as one meta command to the main cluster.
        virtual void queueMain(const std::vector<MetaData *> &messages) = 0;
        // The idle scale-across step of that id, or null.
        virtual cmStep *idleStep(const string &id) = 0;
        // The step's top dog: whether it has one, its withdrawal (false
        // when none was found in the cycle's list).
        virtual bool hasTopDog(cmStep *step) = 0;
        virtual bool withdrawTopDog(cmStep *step) = 0;
        virtual void setTopDogFudge(cmStep *step, int seconds) = 0;
        // Schedules the step now, ahead of the one the pass is at.
        virtual void dispatchStep(cmStep *step) = 0;
        virtual bool isScaleAcross(cmStep *step) = 0;
    };

    static void respondToMainWithSynchronization(Sync &sync, Services &services);
    static cmStep *getScaleAcrossSynchronizeStep(Sync &sync, Services &services);
    static void waitNextScaleAcrossSynchronizeStep(Sync &sync);
    static cmStep *getNextScaleAcrossSynchronizeStep(cmStep *current, Sync &sync,
                                                     Services &services);
    // Before each step of a pass.
    static void processScaleAcrossSynchronization(cmStep *step, Sync &sync, Services &services);
};

#endif
