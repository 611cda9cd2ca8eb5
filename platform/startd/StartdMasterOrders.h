// The master's further orders at the startd, each only from root or the
// daemons' user on this machine (Startd::masterRefusal):
//   61  AcctEventCommand: a CtlParms; its event name is noted, with the
//       time, in the usage of every running step. Not answered.
//   85  DrainClassCommand, 86 ResumeClassCommand: a CtlParms; its classes
//       are drained (a start of a step of a drained class is refused) or
//       resumed (86 without classes resumes them all). Not answered.
//   111 BinaryControl logging: one integer element, 0 stops the log's
//       output and any other value brings it back; answered with one int,
//       1 when logging was on before, else 0.
//   112 BinaryControl savelog: one integer element, whether old logs are
//       kept; answered with one int 1.
//   36  ProtocolReset: a host name and an int (the version the peer
//       speaks); answered with one int 1.
#ifndef STARTD_STARTDMASTERORDERS_H
#define STARTD_STARTDMASTERORDERS_H

#include "startd/StartdOrders.h"

class CtlParmsOrderTransaction : public MasterOrderTransAction {
  public:
    using MasterOrderTransAction::MasterOrderTransAction;
    void do_command() override;
};

class BinaryControlOrderTransaction : public MasterOrderTransAction {
  public:
    using MasterOrderTransAction::MasterOrderTransAction;
    // Answered -1 on a refusal.
    int validateFailure() override;
    void do_command() override;
};

class ProtocolResetOrderTransaction : public MasterOrderTransAction {
  public:
    using MasterOrderTransAction::MasterOrderTransAction;
    int validateFailure() override;
    void do_command() override;
};

// Whether the log's output is on, and whether old logs are kept (111/112).
bool startdLogging();
bool startdSaveLogs();

void registerStartdMasterOrders(CommandTable *table);

#endif
