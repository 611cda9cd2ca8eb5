// The schedd's accounting transactions.
//
// GetHistory (49): an administrator (by the connection's MUNGE identity and
// MIROZ_ADMIN) fetches the job (kind 0) or the reservation history file.
// Request: one int, the kind, when the peer's version is above 89. Reply:
// one int, 1 the file follows (NetFile), -1 empty, -2 no history file, -3
// not an administrator. After a transfer the schedd reads one int, the
// acknowledgement; the file is emptied only when it is non-zero, whatever
// the peer's version. The file's lock is held from before the transfer to
// after the acknowledgement, so no record written meanwhile is lost.
//
// ControlAccounting (113) and ControlReservationAccounting (145): one routed
// integer element, 0 off and any other value on; answered with 1. Only the
// cluster's daemons and administrators get through the command filter.
//
// AcctUpdate (60) and HierarchicalAcctCmd (160), from the startds of the
// step's machines: the step id and the usage of the current dispatch in a
// routed Status (60, for the sending machine), or a routed list of machines
// with their statuses (160). Answered 1/0 (60) or 1/-1 (160). A sender that
// is not a daemon on a machine of the step changes nothing, and a list
// entry for a machine that is not the step's is dropped.
#ifndef SCHEDD_SCHEDDACCOUNTING_H
#define SCHEDD_SCHEDDACCOUNTING_H

#include "coremz/net/InboundTransAction.h"
#include "coremz/runtime/string.h"
#include "schedd/peers/ScheddInbound.h"

class CommandTable;
class ScheddStep;
class Status;

class GetHistoryInboundTransaction : public InboundTransAction {
  public:
    GetHistoryInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    ~GetHistoryInboundTransaction() override;
    void do_command() override;
    int validateFailure() override;
};

class ControlAccountingCommand : public InboundAdminTransAction {
  public:
    ControlAccountingCommand(MzStream &stream, Machine *peer)
        : InboundAdminTransAction(stream, peer) {}
    ~ControlAccountingCommand() override;
    void do_command() override;
};

class ControlReservationAccountingCommand : public InboundAdminTransAction {
  public:
    ControlReservationAccountingCommand(MzStream &stream, Machine *peer)
        : InboundAdminTransAction(stream, peer) {}
    ~ControlReservationAccountingCommand() override;
    void do_command() override;
};

class AcctUpdateInboundTransaction : public InboundStepMachineTransAction {
  public:
    AcctUpdateInboundTransaction(MzStream &stream, Machine *peer)
        : InboundStepMachineTransAction(stream, peer) {}
    ~AcctUpdateInboundTransaction() override;
    void do_command() override;

  private:
    // Stores the received usage in the step's status of the sending
    // machine, under the step's lock.
    void store_usage(ScheddStep *record, int decoded, Status *received, MzStream &s);

    string _step_id;
};

class HierarchicalAcctUpdateInboundTransaction : public InboundStepMachineTransAction {
  public:
    HierarchicalAcctUpdateInboundTransaction(MzStream &stream, Machine *peer)
        : InboundStepMachineTransAction(stream, peer) {}
    ~HierarchicalAcctUpdateInboundTransaction() override;
    // Runs without the process-wide control: the step's lock suffices.
    void set_thread_control() override;
    void do_command() override;

  private:
    string _step_id;
};

// Registers 49, 113, 145, 60 and 160 over the table's not-built drivers.
void registerAccountingCommands(CommandTable *t);

// Control codes 113 and 145 on the daemon's flags: bit set (on non-zero)
// or cleared. The message of the change is logged.
void controlAccounting(int code, int on);

#endif
