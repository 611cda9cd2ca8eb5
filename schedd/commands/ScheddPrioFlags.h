// The central manager's copies of what it changed about a step: JobPrio
// (5: step id, priority) and JobFlags (4: step id, flags word; from
// version 160 the user and last hold times, from 161 the last system hold
// time, each as a 32-bit int). Both are answered 1 and end the record,
// also for a step the schedd does not know (it is then reported Removed);
// a request that cannot be read is not answered. The step and its job
// queue record change together: a store that fails puts the old values
// back.
#ifndef SCHEDD_SCHEDDPRIOFLAGS_H
#define SCHEDD_SCHEDDPRIOFLAGS_H

#include "schedd/commands/ScheddCommands.h"

class JobPrioInboundTransaction : public InboundCmTransAction {
  public:
    JobPrioInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~JobPrioInboundTransaction() override;
    void do_command() override;
};

class JobFlagsInboundTransaction : public InboundCmTransAction {
  public:
    JobFlagsInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~JobFlagsInboundTransaction() override;
    void do_command() override;
};

// Whether a flags word holds a step (user hold 0x10, system holds 0x2,
// 0x8 and 0x8000).
bool scheddFlagsHold(int flags);

class MzStream;
class ScheddCmReports;
class ScheddRegistry;
class ScheddSpoolAccess;
class ScheddStepOrders;

// The bodies of the two orders: read, apply, store, answer 1. A step that
// is not known, removed or completed is reported removed instead.
void jobPrioCommand(ScheddRegistry &registry, ScheddSpoolAccess &spool, ScheddCmReports &reports,
                    MzStream &s);
void jobFlagsCommand(ScheddRegistry &registry, ScheddStepOrders &orders, ScheddSpoolAccess &spool,
                     ScheddCmReports &reports, MzStream &s);

#endif
