// The startd's further reports to the central manager's collector port,
// and the keyboard daemon's notice.
//
//   120 SendAllAdapters: one datum holding the machine record with its
//       adapter list (as StartdInfo's); the negotiator answers the
//       scheduler type (item 17038) and the preemption support (17080),
//       each an integer element after its item code, then the code 4001
//       and the end of the record.
//   189 PowerStatus: the power mode (1 normal); answered 1, or -1.
// Both go at start and after a reread of the configuration.
//
//   28  XEvent (keyboard daemon -> startd): nothing; the keyboard or the
//       mouse was used now. Only from root or the daemons' user on this
//       machine; not answered.
#ifndef STARTD_STARTDADAPTERS_H
#define STARTD_STARTDADAPTERS_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/datum.h"
#include "startd/StartdOrders.h"

class MzMachine;

enum { SEND_ALL_ADAPTERS_ROUTE_FLAG = 0x43000078, POWER_MODE_NORMAL = 1 };

class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
  public:
    // The record is encoded at construction.
    explicit SendAllAdaptersOutboundTransaction(MzMachine *machine);
    ~SendAllAdaptersOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return 0; }

  private:
    datum _buffer{nullptr, 0};
    bool _buffered = false;
};

class PowerStatusOutboundTransaction : public OutboundTransAction {
  public:
    explicit PowerStatusOutboundTransaction(int mode);
    void do_command() override;
    int reInit(int) override { return 0; }

  private:
    int _mode;
};

class XEventInboundTransaction : public MasterOrderTransAction {
  public:
    using MasterOrderTransAction::MasterOrderTransAction;
    void do_command() override;
};

// What the last adapter answer said (-1 before one came).
int startdSchedulerType();
int startdPreemptionSupport();

void registerStartdAdapters(CommandTable *table);

#endif
