// What a process the starter runs needs of the job manager that started it
// (managers/JobMgr.h): the set-up of its kind in the child, the handler of
// its end on the dispatcher thread, and the report of a child that cannot
// become its program. The job manager implements it.
#ifndef STARTER_PROCESSOWNER_H
#define STARTER_PROCESSOWNER_H

#include "coremz/runtime/string.h"

class StarterProcess;

class ProcessOwner {
  public:
    virtual ~ProcessOwner() = default;

    // Child side, between fork and exec: the set-up of p's kind.
    virtual void initChild(StarterProcess &p) = 0;
    // On the dispatcher thread, once p has ended (and, for the kinds that
    // read a pipe, once its output has ended too): the handler of its kind.
    virtual void processEnded(StarterProcess &p) = 0;

    // The starter's program name, which begins a child's failure text.
    virtual const char *programName() const = 0;
    // In a child that cannot become its program: reports message to the
    // parent starter (a prolog on the startd's socket, every other kind on
    // the child socket) and ends the child; never returns.
    virtual void startupFailure(const StarterProcess &p, const string &message) = 0;
};

#endif
