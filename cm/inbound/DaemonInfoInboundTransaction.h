// A request for the negotiator's internal state (code 82): the preemption
// analysis, the start collection, the global step path and the resource
// inventory are written to the negotiator's log. Served to administrators
// only; nothing is answered.
#ifndef CM_DAEMONINFOINBOUNDTRANSACTION_H
#define CM_DAEMONINFOINBOUNDTRANSACTION_H

#include "cm/inbound/UserCommand.h"

class DaemonInfoInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;
    // The bit of the request's flags word (a QueryParms) that asks for the
    // dumps.
    enum { DAEMON_INFO = 0x80 };
};

#endif
