// The machine clean-up request (code 21): the named machines are gone. Each
// named machine whose startd the negotiator still counts as up has its
// running steps noted, and is marked down; each affected step's schedd,
// when it is up, then gets one MachineDown order naming all the step's
// machines that went down in this request, in the request's order.
//
// Request after the command code: one element whose vector form is the list
// of machine names. No reply. Served only to an administrator (the
// connection's identity is named in MIROZ_ADMIN) or to a daemon of the
// cluster; anyone else is refused, logged, and nothing changes.
#ifndef CM_CLEANMACHCOMMAND_H
#define CM_CLEANMACHCOMMAND_H

#include "cm/inbound/PeerRequests.h"

// Refused as a daemon report is (CmDaemonReport), with its own filter.
class CleanMachCommand : public CmDaemonReport {
  public:
    using CmDaemonReport::CmDaemonReport;
    int commandFilter() override;
    void do_command() override;
};

#endif
