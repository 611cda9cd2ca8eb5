#ifndef COREMZ_RUNTIME_CONTROLHOLD_H
#define COREMZ_RUNTIME_CONTROLHOLD_H

#include "coremz/runtime/Thread.h"

// Holds the process-wide control for a scope, taking it only when the
// thread did not hold it already, and giving it up at the scope's end on
// every path unless the thread had it before.
class ControlHold {
  public:
    ControlHold() : _had(Thread::gainControl() != 0) {}
    ~ControlHold() {
        if (!_had) Thread::loseControl();
    }
    ControlHold(const ControlHold &) = delete;
    ControlHold &operator=(const ControlHold &) = delete;

  private:
    bool _had;
};

#endif
