// On a cluster that is not the main, the idle scale-across steps of the
// cycle by step id, rebuilt at each cycle's start, so the main's orders
// naming a step find it at once. Each step is held with a reference until
// the table is emptied. Negotiate thread only.
#ifndef CM_SCALEACROSS_SCALEACROSSIDLESTEPS_H
#define CM_SCALEACROSS_SCALEACROSSIDLESTEPS_H

#include <cstddef>
#include <string>
#include <unordered_map>

#include "coremz/runtime/string.h"

class cmStep;

class ScaleAcrossIdleSteps {
  public:
    ScaleAcrossIdleSteps() = default;
    ~ScaleAcrossIdleSteps();
    ScaleAcrossIdleSteps(const ScaleAcrossIdleSteps &) = delete;
    ScaleAcrossIdleSteps &operator=(const ScaleAcrossIdleSteps &) = delete;

    // Gives back every step.
    void clear();
    // Enters the step under its id; a step already under that id is
    // replaced (and given back).
    void insert(cmStep *step);
    cmStep *find(const string &id) const;
    size_t size() const { return _steps.size(); }

    // The ids' hash: h = h * 5 + c over the bytes, unsigned.
    struct Hash {
        size_t operator()(const std::string &id) const;
    };

  private:
    std::unordered_map<std::string, cmStep *, Hash> _steps;
};

#endif
