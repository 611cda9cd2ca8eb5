// The default scheduler's classic negotiation: each cycle visits the
// machines of the server path in MACHPRIO order and offers each, in turn,
// the best queued step of its classes' queues that it can run now; after
// the cycle, what a job query says of the steps it left waiting.
//
// A service the daemon owns (`cm::classic`); the default scheduler's
// dispatching reaches it as the process's current negotiation, which the
// daemon installs while it lives. It reads and changes the records and
// queues through the negotiator's context and assigns and starts steps
// through the starter.
#ifndef CM_CLASSICNEGOTIATION_H
#define CM_CLASSICNEGOTIATION_H

#include <ctime>

#include "cm/state/CmCurrent.h"
#include "coremz/wire/Vector.h"
#include "util/BTreeManager.h"

class NegotiatorContext;
class StepStarter;
class Machine_Allocation;
class RunClassRec;
class cmMachine;
class cmStep;

// current(): the daemon's, while it lives; else null.
class ClassicNegotiation : public CmCurrent<ClassicNegotiation> {
  public:
    ClassicNegotiation(NegotiatorContext &context, StepStarter &starter)
        : _context(context), _starter(starter) {}

    // One cycle: two passes over the server path (with the steps'
    // preferences, then without), then the minimum queue or a new cycle.
    void do_negotiations();
    // One pass; appends the machines whose load average must be adjusted;
    // 1 when some machine was given a step.
    int negotiate_machs(Vector<cmMachine *> *machines, int pass);
    // Scans one class queue for the machine of alloc: 1 a step was chosen
    // (in chosen), -1 none and some step could not be decided now, else 0.
    int negotiate_steps(Machine_Allocation *alloc, RunClassRec *run_class,
                        BTreeManager<cmStep, cmStep> *queue, cmStep *&chosen, int pass);
    // After a cycle: the messages a job query shows for the Idle steps it
    // left waiting (why no machine takes them), within a budget of machine
    // checks per cycle (ClassicQueryReasons.cpp).
    void explain_waiting_steps(time_t now);
    // Writes the messages of one waiting step; the machine checks used.
    int explain_waiting_step(cmStep *step, time_t now);

    // The machine checks one cycle spends on the messages at most.
    int explain_budget = 100000;
    // The seconds the cycles took, summed.
    double negotiation_time = 0;

  private:
    NegotiatorContext &_context;
    StepStarter &_starter;
};

#endif
