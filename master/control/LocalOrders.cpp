/*
 * Sends orders to the startd, schedd and negotiator of this machine. Most methods go through
 * toDaemons(), which notes the filled slots under the daemon table's lock and then passes a new
 * transaction for each to queueLocalDaemon(). The startd and the schedd have a MachineQueue each,
 * made at the first order and guarded by _local_queue_mutex; the negotiator's orders use the
 * process's own queue. releaseQueues() belongs after the shutdown has begun, because until then a
 * later order would make a new queue.
 */
#include "master/control/LocalOrders.h"

#include <memory>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/ProtocolResetCommand.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "master/control/AdminMail.h"
#include "master/control/MasterControl.h"
#include "master/settings/MasterContext.h"
#include "master/supervision/DaemonTable.h"
#include "master/supervision/MasterLifecycle.h"

// The answer holds only for the moment: the lock is given up on return, and the slot may change
// right after. The range test must come before the indexing.
bool LocalOrders::slotFilled(int slot) {
    MZ_READ_HOLD(hold, _m->daemonTable().lock, "daemon_list_lock");
    return slot >= 0 && slot < MasterContext::SLOTS && _m->daemonTable().list[slot] != nullptr;
}

// Returns 1 when a queue took the transaction and 0 otherwise, also for a null one. A slot other
// than the negotiator, startd or schedd has no queue, so its transaction is cancelled.
int LocalOrders::queueLocalDaemon(int slot, OutboundTransAction *tx) {
    if (!tx) return 0;
    // Keeps the transaction alive to the end of the method, where the log line and cancel() still
    // use it.
    RefHolder<OutboundTransAction> held(tx, __PRETTY_FUNCTION__);
    int queued = 0;
    if (slot == MasterContext::NEGOTIATOR) {
        queued = _m->process().queueNegotiator(tx) ? 1 : 0;
    } else if (slot == MasterContext::STARTD || slot == MasterContext::SCHEDD) {
        // Held from the test for a queue through enQueue(), so that two first orders cannot make
        // two queues and releaseQueues() cannot take the queue away in between.
        std::lock_guard<std::mutex> l(_local_queue_mutex);
        // A reference to the member itself, so a queue made below stays for later orders.
        MachineQueue *&q = slot == MasterContext::STARTD ? _startd_queue : _schedd_queue;
        // A shutdown prevents only the making of a queue; one that already exists still takes
        // orders.
        if (!q && !_m->lifecycleService().shuttingDown()) {
            if (slot == MasterContext::STARTD) {
                // The startd's local socket: its peer is this machine.
                string comm = _m->process().commDirectory();
                if (!comm.empty()) {
                    string path = comm + "/" + StartdUnixStreamFileName;
                    q = new MachineQueue(path.data(), MZ_SOCKET_STREAM);
                }
            } else if (_m->process().scheddPort() > 0) {
                // The port is read only when the queue is made, so a changed port has no effect on
                // an existing queue. Without a port q stays null, and the next order tries again.
                q = new MachineQueue("127.0.0.1", _m->process().scheddPort(), MZ_SOCKET_STREAM);
            }
            if (q) q->setRetryDelay(500);
        }
        if (q) {
            q->enQueue(tx, nullptr);
            queued = 1;
        }
    }
    if (!queued) {
        dprintfx(D_FULLDEBUG, "%s: transaction %d not queued to the %s.\n", _m->process().myName(),
                 tx->command(),
                 slot == MasterContext::STARTD   ? "startd"
                 : slot == MasterContext::SCHEDD ? "schedd"
                                                 : "negotiator");
        // No queue will carry the transaction any further, so it is ended here and callers need
        // not do so.
        tx->cancel();
    }
    return queued;
}

void LocalOrders::releaseQueues() {
    // The references move into local holders and the members become null under the mutex, while
    // the release itself comes after it. An order arriving meanwhile sees either the old queue or
    // none, and the release does not run with the mutex held.
    RefHolder<MachineQueue> s, q;
    {
        std::lock_guard<std::mutex> l(_local_queue_mutex);
        s = RefHolder<MachineQueue>::adopt(_startd_queue, __PRETTY_FUNCTION__);
        q = RefHolder<MachineQueue>::adopt(_schedd_queue, __PRETTY_FUNCTION__);
        _startd_queue = _schedd_queue = nullptr;
    }
    s.release();
    q.release();
}

// make() runs once for each filled slot, since each queue needs a transaction of its own: for
// startd and schedd with only the schedd running, one is made. The slots are used as indexes
// without a range test, so pass valid ones only.
template <class Make>
void LocalOrders::toDaemons(const std::vector<int> &slots, Make make) {
    // Queued after the table's lock is given up: queueing reads the
    // shut-down state, whose lock is above the table's.
    std::vector<int> running;
    {
        MZ_READ_HOLD(hold, _m->daemonTable().lock, "daemon_list_lock");
        for (int slot : slots)
            if (_m->daemonTable().list[slot]) running.push_back(slot);
    }
    for (int slot : running) queueLocalDaemon(slot, make());
}

namespace {

// The daemons of a drain or resume: 3 both (startd first), 2 the startd, 1
// the schedd.
std::vector<int> drain_slots(int type) {
    if (type == 3) return {MasterContext::STARTD, MasterContext::SCHEDD};
    if (type == 2) return {MasterContext::STARTD};
    if (type == 1) return {MasterContext::SCHEDD};
    // Any other type yields no slots, so the drain or resume sends nothing and logs nothing.
    return {};
}

}  // namespace

void LocalOrders::sendDrainCommand(int type) {
    if (_m->noDaemonsFlag()) return;
    std::vector<int> slots = drain_slots(type);
    // Both daemons get the same command code, and only the queue it goes to tells them apart. Type
    // 3 makes two orders, the startd's first.
    toDaemons(slots, [] { return new DaemonOrder(MZ_CMD_DRAIN_SCHEDD); });
}

void LocalOrders::sendResumeCommand(int type) {
    if (_m->noDaemonsFlag()) return;
    std::vector<int> slots = drain_slots(type);
    toDaemons(slots, [] { return new DaemonOrder(MZ_CMD_RESUME_SCHEDD); });
}

void LocalOrders::sendFlushCommand() {
    toDaemons({MasterContext::STARTD}, [] { return new DaemonOrder(MZ_CMD_FLUSH_SCHEDD); });
}

void LocalOrders::sendSuspendCommand() {
    toDaemons({MasterContext::STARTD}, [] { return new DaemonOrder(MZ_CMD_SUSPEND); });
}

// Common to drain and resume of classes, told apart by code. Only the first class is tested for
// being empty, and 2, the startd in drain_slots() as well, is the only destination accepted;
// anything else is logged and dropped.
void LocalOrders::classOrder(int code, int destination, const CtlParms &parms) {
    const char *what = code == MZ_CMD_DRAIN_CLASS ? "DrainClassCommand" : "ResumeClassCommand";
    if (parms.classes.size() == 0 || parms.classes[0].empty()) {
        dprintfx(D_ALWAYS, "Class list for %s is empty, not sending %s to StartD\n", what, what);
        return;
    }
    if (destination != 2) {
        dprintfx(D_FULLDEBUG, "Unknown destination for the %s command \n",
                 code == MZ_CMD_DRAIN_CLASS ? "DRAINCLASS" : "RESUMECLASS");
        return;
    }
    // An order may outlive this call and the caller's parms, so it shares ownership of a copy.
    // Capturing block by reference is enough for the lambda, because toDaemons() calls it before
    // returning.
    auto block = std::make_shared<CtlParms>(parms);
    toDaemons({MasterContext::STARTD}, [&] { return new CtlParmsOrder(code, block); });
}

void LocalOrders::sendDrainClassCommand(int destination, const CtlParms &parms) {
    classOrder(MZ_CMD_DRAIN_CLASS, destination, parms);
}

void LocalOrders::sendResumeClassCommand(int destination, const CtlParms &parms) {
    classOrder(MZ_CMD_RESUME_CLASS, destination, parms);
}

void LocalOrders::sendAcctEventCommand(const CtlParms &parms) {
    auto block = std::make_shared<CtlParms>(parms);
    toDaemons({MasterContext::STARTD}, [&] { return new CtlParmsOrder(MZ_CMD_ACCT_EVENT, block); });
}

void LocalOrders::sendDumplogsCommand() {
    if (_m->noDaemonsFlag()) return;
    const char *op = "void Master::sendDumplogsCommand()";
    // The master dumps its own buffer first. Whatever comes of that, the daemons are still sent
    // their order.
    if (Printer *p = Printer::defPrinter()) {
        int rc = p->dumpLogsToFile();
        if (rc == -3)
            dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", op);
        else if (rc == -4)
            dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", op);
        else if (rc != 0)
            dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", op);
    }
    toDaemons({MasterContext::NEGOTIATOR, MasterContext::SCHEDD, MasterContext::STARTD},
              [] { return new DaemonOrder(MZ_CMD_DUMPLOGS); });
}

// The daemons get the order even when the master's own logging is already in the wanted state.
// Returns the master's state before the call, or 1 when it has no printer.
int LocalOrders::enableLogs(int on) {
    toDaemons({MasterContext::STARTD, MasterContext::SCHEDD, MasterContext::NEGOTIATOR},
              [on] { return new BinaryControlCommand(MZ_CMD_BINARY_CONTROL_LOGGING, on); });
    Printer *p = Printer::defPrinter();
    if (!p) return 1;
    int before = _logs_on;
    // Acts only on a change of state. A second "off" would otherwise save D_ALWAYS over the real
    // flags, and after off, off, on the full logging would not come back.
    if (_logs_on && on == 0) {
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        // Only what must always be written goes on.
        _saved_debug_flags = p->debugFlags();
        p->setDebugFlags(D_ALWAYS);
        _logs_on = 0;
    } else if (!_logs_on && on != 0) {
        p->setDebugFlags(_saved_debug_flags);
        _logs_on = 1;
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return before;
}

void LocalOrders::enableSavelogs(int on) {
    toDaemons({MasterContext::STARTD, MasterContext::SCHEDD, MasterContext::NEGOTIATOR},
              [on] { return new BinaryControlCommand(MZ_CMD_BINARY_CONTROL_SAVELOG, on); });
    dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n"
                          : "Request received to disable save logs\n");
    if (MzConfig *c = MzNetProcess::theConfig) {
        // The master's own cluster object follows the order too, with any nonzero value stored as
        // 1. The holder gives up the reference from this_cluster() when the if ends.
        if (RefHolder<MzCluster> cl =
                RefHolder<MzCluster>::adopt(c->this_cluster(), __PRETTY_FUNCTION__))
            cl->save_logs = on ? 1 : 0;
    }
}

void LocalOrders::enableAccounting(int on) {
    // Unlike enableLogs(), nothing is remembered here, so a schedd that is not in the table now
    // will not get this order later.
    toDaemons({MasterContext::SCHEDD},
              [on] { return new BinaryControlCommand(MZ_CMD_CONTROL_ACCOUNTING, on); });
}

void LocalOrders::enableReservationAccounting(int on) {
    toDaemons({MasterContext::SCHEDD},
              [on] { return new BinaryControlCommand(MZ_CMD_CONTROL_RESERVATION_ACCOUNTING, on); });
}

void LocalOrders::reset_protocol(const string &host, int version) {
    // Capturing host and version by reference works because each command is built before
    // toDaemons() returns.
    toDaemons({MasterContext::NEGOTIATOR, MasterContext::STARTD, MasterContext::SCHEDD},
              [&] { return new OutProtocolResetCommand(host, version, 3); });
}

void LocalOrders::disableSavelogs() {
    // The setting doubles as the guard against repeats: it is set to 0 at the end, so later calls
    // return here and the administrators are not mailed again.
    if (_m->logSavingAllowed() != 1) return;
    string subject = "Mirozen Problem\n";
    char text[512];
    // snprintf cuts the message at 511 characters should the name be very long.
    snprintf(text, sizeof text,
             "%s: 2512-434 There is an error attempting to write to the SAVELOG directory. "
             "Saving log files is disabled.\n",
             _m->process().myName());
    const char *op = "DisableSavelogCommandIn::do_command";
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", op);
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", op);
    _m->adminMail().mail_to_admin(subject.data(), string(text), 0);
    _m->setLogSavingAllowed(0);
}

void LocalOrders::queueNegotiatorOnce(OutboundTransAction *tx) {
    RefHolder<OutboundTransAction> held(tx, __PRETTY_FUNCTION__);
    // A refused transaction is cancelled without a log line or a result, so the caller does not
    // learn of it.
    if (!_m->process().queueNegotiator(tx)) tx->cancel();
}
