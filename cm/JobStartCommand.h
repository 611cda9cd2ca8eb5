// The start order of a step to its schedd: code 3 (JobStart) for an
// ordinary step, 109 on a scale-across local cluster, 110 on the
// scale-across main cluster; stream socket.
#ifndef CM_JOBSTARTCOMMAND_H
#define CM_JOBSTARTCOMMAND_H

#include "cm/OutboundStepTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class JobStartCommand : public OutboundStepTransAction {
  public:
    JobStartCommand(int code, cmStep *step);
    ~JobStartCommand() override;
    void do_command() override;

    string name;  // the transaction name of the code
    int retry_count = 0;
    int retry_limit = 5;
    Vector<string> *run_clusters = nullptr;  // owned; scale-across steps only
};

#endif
