// The schedd as a whole: drain (45), resume (46) and flush (47) from the
// master and mzctl (no payload, no answer), purge (71) of machines by an
// administrator, and the daemon information request (82) whose one served
// kind is the performance data.
//
// Daemon states: 0 Available, 1 Drained, 2 Draining, 3 Flushed,
// 4 Flushing. A drain gives Drained when no step is in flight (none
// running, starting, pending or remove pending) and Draining otherwise;
// Draining turns Drained when the last such step ends. A flush gives
// Flushed or Flushing the same way (Flushing stays until a resume or a
// drain). A resume gives Available. Any state but Available refuses new
// start orders; the state travels in the machine update, which a change
// sends at once.
//
// Purge (71): one routed CtlParms (user id, user name, machine list).
// The request is answered 1 as soon as it is read. The requester is the
// connection's identity, which must be an administrator (MIROZ_ADMIN);
// the block's user fields are not used. For each machine: every order
// queued to its startd is dropped and every step standing on it gets
// vacate orders to all its machines.
//
// Daemon information (82): one QueryParms block, as the negotiator reads
// it; the low byte of its flags, as a signed byte, asks for the
// performance data when negative (the flag 0x80). The answer is ScheddPerfData:
// sixteen XDR ints in this order: idle (states 0 and 15), pending,
// starting and running steps, steps in the step tree, steps received,
// reports of Completed, Removed, Vacated and Rejected, total and failed
// connections, total and failed out transactions, total and failed in
// transactions; then the end of the record.
#ifndef SCHEDD_SCHEDDDAEMONCONTROL_H
#define SCHEDD_SCHEDDDAEMONCONTROL_H

#include "coremz/runtime/string.h"
#include "schedd/commands/ScheddCommands.h"
#include "schedd/context/ScheddCurrent.h"

class MzStream;
class ScheddCmReports;
class ScheddRegistry;
class ScheddSpoolAccess;
class ScheddStep;
class ScheddStepHost;
class ScheddStepOrders;

// The daemon state after an event.
enum ScheddStateEvent {
    SCHEDD_EVENT_DRAIN,    // a drain command or a spool-error drain
    SCHEDD_EVENT_FLUSH,    // a flush command
    SCHEDD_EVENT_RESUME,   // a resume command or the spool's recovery
    SCHEDD_EVENT_STEP_END  // a step's status changed
};
int scheddNextState(int state, ScheddStateEvent event, bool idle);

// The performance data snapshot.
struct ScheddPerfData {
    enum { COUNTERS = 16 };
    int counters[COUNTERS] = {};
    // The sixteen ints; 0 when one could not be written.
    int route(MzStream &s);
};

// The schedd as a whole, as the commands and the spool's failure change
// it: the daemon state, the purge of a machine's orders and steps, the
// performance data. A member of the daemon (QdDaemon::control), which it
// reaches through the interfaces of schedd/context. current(): the
// daemon's while it lives.
class ScheddDaemonControl : public ScheddCurrent<ScheddDaemonControl> {
  public:
    ScheddDaemonControl(ScheddStepHost &host, ScheddRegistry &registry, ScheddStepOrders &orders,
                        ScheddCmReports &reports, ScheddSpoolAccess &spool)
        : _host(host), _registry(registry), _orders(orders), _reports(reports), _spool(spool) {}
    ScheddDaemonControl(const ScheddDaemonControl &) = delete;
    ScheddDaemonControl &operator=(const ScheddDaemonControl &) = delete;

    // The daemon states (spoolError: the drain of a failed spool, which
    // does not count as an administrator's drain before the failure; a resume after the spool's
    // recovery does not wake the machine update).
    void drain(bool spoolError);
    void resume(bool wakeUpdate = true);
    void flush();
    // No step running, starting, pending or remove pending.
    bool idle();
    // Drops the orders queued to the machine's startd and vacates the
    // steps standing on it.
    void purge(const char *hostName);
    // Drops the orders waiting on the startd queue of the machine of that
    // name (cancelled unsent); the number dropped, -1 when there is no
    // such queue.
    int cancelStartdOrders(const string &host);
    // Vacate orders for the step to every machine of its list.
    void queueVacateOrder(ScheddStep *record);
    // Thread body: vacates the steps of a heap-allocated
    // std::vector<string> of step ids, which it deletes.
    static void forceVacatesThread(void *ids);
    // The performance counters, and their answer on stream (1 written).
    ScheddPerfData performanceData();
    int performanceDataRequest(MzStream &stream);

  private:
    ScheddStepHost &_host;
    ScheddRegistry &_registry;
    ScheddStepOrders &_orders;
    ScheddCmReports &_reports;
    ScheddSpoolAccess &_spool;
};

// The drain, resume and flush run with the configuration lock held
// exclusively, so no other transaction that takes it runs meanwhile.
class ScheddStateInboundTransaction : public InboundAdminTransAction {
  public:
    ScheddStateInboundTransaction(MzStream &s, Machine *peer) : InboundAdminTransAction(s, peer) {}
    ~ScheddStateInboundTransaction() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

  private:
    bool _config_locked = false;
};

class ControlInboundTransaction : public InboundAdminTransAction {
  public:
    ControlInboundTransaction(MzStream &s, Machine *peer) : InboundAdminTransAction(s, peer) {}
    ~ControlInboundTransaction() override;
    void do_command() override;
};

class ScheddDaemonInfoInboundTransaction : public InboundTransAction {
  public:
    ScheddDaemonInfoInboundTransaction(MzStream &s, Machine *peer) : InboundTransAction(s, peer) {}
    ~ScheddDaemonInfoInboundTransaction() override;
    void do_command() override;
};

// Enters 45, 46, 47, 71, 82, 4, 5, 31, 35 and 155 in the command table.
void registerDaemonControlCommands(CommandTable *t);

#endif
