// The master's orders to the daemons of its own machine: drain, resume,
// flush, suspend, class drains, accounting events, dump logs, protocol
// resets and the switches of logging, log saving and accounting. Each
// order goes to a daemon only while its slot of the daemon table is
// filled; the queues toward the local schedd and startd are made at the
// first order and dropped at the shut-down (releaseQueues).
#ifndef MASTER_LOCALORDERS_H
#define MASTER_LOCALORDERS_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "coremz/runtime/string.h"

class CtlParms;
class MachineQueue;
class MasterContext;
class OutboundTransAction;

class LocalOrders {
  public:
    explicit LocalOrders(MasterContext *master) : _m(master) {}
    LocalOrders(const LocalOrders &) = delete;
    LocalOrders &operator=(const LocalOrders &) = delete;

    // Puts tx on the queue toward the local daemon of slot (the negotiator
    // through the central manager's queue); tx is released either way.
    // 1 when queued.
    int queueLocalDaemon(int slot, OutboundTransAction *tx);
    // Puts tx on the negotiator's queue; tx is released when it cannot be.
    void queueNegotiatorOnce(OutboundTransAction *tx);
    // Whether the slot of the daemon table is filled (under the lock).
    bool slotFilled(int slot);
    // Drops the queues toward the local schedd and startd.
    void releaseQueues();

    // Where a drain or resume goes.
    enum OrderTarget { TO_SCHEDD = 1, TO_STARTD = 2, TO_STARTD_AND_SCHEDD = 3 };
    // A drain or resume of type TO_STARTD_AND_SCHEDD (the startd, then the
    // schedd), TO_STARTD or TO_SCHEDD.
    void sendDrainCommand(int type);
    void sendResumeCommand(int type);
    void sendFlushCommand();
    void sendSuspendCommand();
    // Class drains go to the startd (destination TO_STARTD) only.
    void sendDrainClassCommand(int destination, const CtlParms &parms);
    void sendResumeClassCommand(int destination, const CtlParms &parms);
    void sendAcctEventCommand(const CtlParms &parms);
    void sendDumplogsCommand();
    // The switch of logging; whether logging was on before.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // A protocol reset of host passed on to the negotiator, startd and
    // schedd of this machine, in that order, each at most 3 times resent.
    void reset_protocol(const string &host, int version);
    // The SAVELOG directory cannot be written: log saving stops for good
    // (once, with a mail to the administrators).
    void disableSavelogs();
    int logsOn() const { return _logs_on; }

  private:
    // Queues an order made by make() to each daemon of slots whose slot
    // is filled, in the order given.
    template <class Make>
    void toDaemons(const std::vector<int> &slots, Make make);
    void classOrder(int code, int destination, const CtlParms &parms);

    MasterContext *_m;
    std::mutex _local_queue_mutex;
    MachineQueue *_startd_queue = nullptr;
    MachineQueue *_schedd_queue = nullptr;
    int _logs_on = 1;
    uint64_t _saved_debug_flags = 0;
};

#endif
