// The order to a step's schedd to end the step (code 133): mode 0 removes,
// 2 and 3 vacate for the hard and the soft time limit, others vacate.
#ifndef CM_JOBTERMINATECOMMAND_H
#define CM_JOBTERMINATECOMMAND_H

#include "cm/OutboundStepTransAction.h"
#include "coremz/runtime/string.h"

class JobTerminateCommand : public OutboundStepTransAction {
  public:
    JobTerminateCommand(cmStep *step, const string &reason, int mode);
    void do_command() override;

    string reason;
    int mode;
};

#endif
