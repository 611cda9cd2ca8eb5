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
#include "startd/Startd.h"
#include "startd/StartdOrders.h"

class MzConfig;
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

// The adapter stanzas that the machine's stanza names (adapter_stanzas =
// a b ...), in order, each of type adapter: adapter_name (default the
// stanza's label), network_type, interface_address, interface_netmask,
// interface_name
// (default the machine's name) and network_id (the switch network a switch
// adapter is on, default 1). A name without a stanza is logged and left
// out. Read with the configuration, under its lock.
void readAdapterStanzas(MzConfig &c, const string &machine, std::vector<StartdAdapterStanza> &out);

// The machine's network adapters, appended to m's adapter list: the
// configured ones (a network type "switch" makes a switch adapter with one
// window per CPU of the machine), or, when none are configured, every
// interface of the host that is up, is not a loopback and has an IPv4
// address: its interface name, network type "ethernet" ("infiniband" for
// names beginning with "ib"), its address and netmask, and the machine's
// name as interface name. One adapter per name.
void startdMachineAdapters(MzMachine *m, const string &machine, int cpus,
                           const std::vector<StartdAdapterStanza> &configured);

// What the last adapter answer said (-1 before one came).
int startdSchedulerType();
int startdPreemptionSupport();

void registerStartdAdapters(CommandTable *table);

#endif
