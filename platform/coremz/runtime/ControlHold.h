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

// Gives the process-wide control up for a scope (a wait for work that
// another thread does with the control), when the thread holds it, and
// takes it back at the scope's end on every path. With give_up false it
// does nothing (for callers that yield only on request).
class ControlGiveUp {
  public:
    explicit ControlGiveUp(bool give_up = true) : _had(give_up && Thread::loseControl() != 0) {}
    ~ControlGiveUp() {
        if (_had) Thread::gainControl();
    }
    ControlGiveUp(const ControlGiveUp &) = delete;
    ControlGiveUp &operator=(const ControlGiveUp &) = delete;

  private:
    bool _had;
};

// Gives the process-wide control up at the scope's end on every path,
// whatever the thread held before, and takes nothing itself: for a scope in
// which a call takes the control as it needs (a transaction's run) and which
// leaves the thread without it.
class ControlRelease {
  public:
    ControlRelease() = default;
    ~ControlRelease() { Thread::loseControl(); }
    ControlRelease(const ControlRelease &) = delete;
    ControlRelease &operator=(const ControlRelease &) = delete;
};

#endif
