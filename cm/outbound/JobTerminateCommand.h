// The end of a step by removal or vacate (JobTerminate, 133), to the step's
// schedd. Wire form after the command code: string step id; string
// requester; XDR int mode (0 remove, 1 to 3 vacate); the end of the
// record; then one XDR int from the schedd, and only 1 delivers the order
// (ScheddStepOrder).
#ifndef CM_JOBTERMINATECOMMAND_H
#define CM_JOBTERMINATECOMMAND_H

#include "cm/outbound/ScheddStepOrder.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/string.h"

class JobTerminateCommand : public ScheddStepOrder {
  public:
    // mode 0 removes the step, 1 to 3 vacate it.
    JobTerminateCommand(cmStep *step, const string &requester, int m)
        : ScheddStepOrder(MZ_CMD_JOB_TERMINATE, step), reason(requester), mode(m) {}
    void do_command() override;

  protected:
    const char *label() const override { return mode == 0 ? "JOB_REMOVE" : "JOB_VACATE"; }

  public:
    // Item 2: the user on whose request the step ends ("" when the
    // negotiator ends it itself); item 3: the mode.
    string reason;
    int mode;
};

#endif
