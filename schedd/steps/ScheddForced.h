// Forced step transitions: the schedd speaks for a machine it cannot hear
// from. Each writes the status the machine would have reported (12
// rejected, 13 removed, 15 vacated) with an explanation in its messages and
// runs it through the state machine, on a thread of its own that takes the
// step's write lock itself. The daemon owns one and forwards its forced
// transitions here.
#ifndef SCHEDD_SCHEDDFORCED_H
#define SCHEDD_SCHEDDFORCED_H

#include "coremz/runtime/string.h"

class MzMachine;
class ScheddStep;
class ScheddStepOrders;

class ScheddForcedTransitions {
  public:
    // orders: the daemon's, for the state machine, the worker threads and
    // the transitions one of these passes on to another.
    explicit ScheddForcedTransitions(ScheddStepOrders &orders) : _orders(orders) {}

    // By the machine or by its index among the step's machines.
    void forceReject(ScheddStep *record, MzMachine *machine, const string &reason);
    void forceReject(ScheddStep *record, int i, const string &reason);
    void forceRemoveByMachine(ScheddStep *record, MzMachine *machine);
    void forceRemove(ScheddStep *record, int i);
    void forceIdle(ScheddStep *record, int i);
    // Verifying the step on machine index i failed: by the step's state the
    // step is rejected, vacated or removed on that machine.
    void noVerification(ScheddStep *record, int i);

    // Set only by the tests' schedd program: called on a forced
    // transition's thread before it takes the step's lock, with the step's
    // id and the status it forces.
    static void (*beforeForcedStatus)(const string &stepId, int status);
    // Set only by the tests' schedd program: called on that thread once the
    // transition is made and the step's lock given back.
    static void (*afterForcedStatus)(const string &stepId, int status);

  private:
    void start(ScheddStep *record, MzMachine *m, int status, const string &reason,
               const char *label, const char *verb);

    ScheddStepOrders &_orders;
};

#endif
