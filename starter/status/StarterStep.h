// The steps the starter decodes: core job steps that also carry the
// step's status record on this machine (state, messages, exit status,
// usage), which the status manager changes and reports to the startd.
#ifndef STARTER_STARTERSTEP_H
#define STARTER_STARTERSTEP_H

#include "coremz/model/Status.h"
#include "coremz/model/Step.h"

class StarterStep : public JobStep {
  public:
    StarterStep();
    ~StarterStep() override;

    // Made for every step the core decodes inside the starter
    // (Step::_allocFcn).
    static Step *createStarterStep();

    // The status record of this machine (owned by the step).
    Status *statusRecord() { return _status; }

  private:
    Status *_status;
};

#endif
