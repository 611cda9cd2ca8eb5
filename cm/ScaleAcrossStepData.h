// The scale-across data of a step: its two counts and its top-dog start
// time, kept for a step with the scale-across mark. Scale-across
// scheduling, which would read them, is not built.
#ifndef CM_SCALEACROSSSTEPDATA_H
#define CM_SCALEACROSSSTEPDATA_H

#include <ctime>

class cmStep;

class ScaleAcrossStepData {
  public:
    explicit ScaleAcrossStepData(cmStep *s) : step(s) {}
    virtual ~ScaleAcrossStepData() {}
    ScaleAcrossStepData(const ScaleAcrossStepData &) = delete;
    ScaleAcrossStepData &operator=(const ScaleAcrossStepData &) = delete;

    cmStep *step;  // not owned
    int count1 = 0;
    // The step's task count on the main cluster.
    int count2 = 0;
    time_t top_dog_start_time = 0;
};

#endif
