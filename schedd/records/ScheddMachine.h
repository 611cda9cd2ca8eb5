// The schedd's machine class: every machine the core library creates or
// decodes in the schedd is one. It keeps the machine step queue: the step
// records that hold an active status on the machine, each entry holding
// one step reference, under the machine's own lock.
#ifndef SCHEDD_SCHEDDMACHINE_H
#define SCHEDD_SCHEDDMACHINE_H

#include "coremz/model/MzMachine.h"
#include "coremz/runtime/Semaphore.h"
#include "util/UiList.h"

class ScheddStep;

class ScheddMachine : public MzMachine {
  public:
    explicit ScheddMachine(const string &name = string())
        : MzMachine(name), stepListLock(1, 0, 0) {}
    ~ScheddMachine() override;

    // Calls f on every queued step, head to tail, each with a reference
    // taken under the lock; f runs with the lock free (it takes the
    // step's own lock).
    virtual void scanQueuedSteps(void (*f)(ScheddStep *));
    // Appends the step (taking a step reference).
    virtual void enqueueStep(ScheddStep *step);
    // Removes the first entry of the step and releases its reference;
    // nothing when the step is not queued.
    virtual void dequeueStep(ScheddStep *step);
    // Entries of the step in the queue.
    int queuedCount(const ScheddStep *step);
    // Drops every order the schedd has queued to the machine's startd
    // (ScheddDaemonControl::cancelStartdOrders).
    void cancelTransactions() override;

    UiList<ScheddStep> stepList;
    Semaphore stepListLock;
};

#endif
