// The masters' request for the active schedds (code 14): one string element
// per machine whose schedd is up, in machine-name order, then the
// administrator integer.
#ifndef CM_GETACTIVESCHEDDSINBOUNDTRANSACTION_H
#define CM_GETACTIVESCHEDDSINBOUNDTRANSACTION_H

#include "cm/inbound/UserCommand.h"

class cmMachine;

class GetActiveScheddsInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;
    // The visitor of cm::send_status: sends the machine's name when its
    // schedd is up; 0 (ending the walk) when it cannot be sent.
    static int send_schedd_list(cmMachine *m, void *cmd);
};

#endif
