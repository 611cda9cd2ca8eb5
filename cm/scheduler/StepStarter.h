// Starting steps: the classic assignment of machines to a step, the start
// order, the load-average move of machines that received work, and the
// release of collecting steps whose machine leaves the server path.
//
// A service the daemon owns (`cm::starter`); both schedulers reach it
// through the daemon's context (start_step, adjust_loadavg), the classic
// negotiation through the daemon's forwards. It reads and changes the
// records and queues through the negotiator's context.
#ifndef CM_STEPSTARTER_H
#define CM_STEPSTARTER_H

#include "coremz/wire/Vector.h"

class NegotiatorContext;
class Machine_Allocation;
class cmMachine;
class cmStep;

class StepStarter {
  public:
    explicit StepStarter(NegotiatorContext &context) : _context(context) {}
    StepStarter(const StepStarter &) = delete;
    StepStarter &operator=(const StepStarter &) = delete;

    // Adds the allocation's machine to the step; 1 when the step is to
    // start now, 0 while it collects machines. Machines whose load average
    // is to move are appended to machines.
    int assign_step(Machine_Allocation *alloc, cmStep *step, Vector<cmMachine *> *machines);
    // Makes a complete step Pending with its dispatch and end times and
    // queues its start order on its schedd. The caller holds the step's
    // write lock.
    void start_step(cmStep *step);
    // The load-average move of the machines that received work; the caller
    // holds "serverpath".
    void adjust_loadavg(cmStep *step);
    void adjust_loadavg_machs(Vector<cmMachine *> *machines, Vector<int> *counts);
    // Lets go what steps hold on a machine that left the server path (the
    // caller holds "serverpath"): the collecting steps of the assigned queue
    // that hold it are requeued.
    void release_assigned(cmMachine *machine);
    // Reconfiguration under the external scheduler: every step of the
    // assigned queue is requeued and marked for a rescan. The caller holds
    // update_queues_lock.
    void requeue_assigned_steps();

  private:
    // Appends the step, with a reference, to list (a std::vector of steps)
    // when it holds machine.
    static void check_machine_assigned(cmStep *step, void *list, void *machine);

    NegotiatorContext &_context;
};

#endif
