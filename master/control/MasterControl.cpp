/*
 * Carries out the control requests other machines send to the master and defines the orders it
 * sends to its local daemons. An inbound handler runs on one connection's stream: it reads the
 * request, writes any answer, and reaches the running master through the MasterContext taken from
 * the driver argument. Work for the daemons then goes through that context's LocalOrders. The
 * order classes are the sending side: do_command writes one record and sets _result, and reInit
 * decides whether a failed order is sent again. Switching the stream between encode and decode at
 * the right moment is what keeps both ends in step.
 */
#include "master/control/MasterControl.h"

#include "coremz/config/MzConfig.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "master/control/LocalOrders.h"
#include "master/settings/MasterContext.h"
#include "master/supervision/MasterLifecycle.h"
#include "master/settings/MasterPeer.h"

namespace {

// Used only for log text. The default keeps a code outside the list from handing a null pointer to
// a %s.
const char *order_name(int code) {
    switch (code) {
        case MZ_CMD_DRAIN_SCHEDD:
            return "DrainCommand";
        case MZ_CMD_RESUME_SCHEDD:
            return "ResumeCommand";
        case MZ_CMD_FLUSH_SCHEDD:
            return "FlushCommand";
        case MZ_CMD_SUSPEND:
            return "SuspendCommand";
        case MZ_CMD_ACCT_EVENT:
            return "AcctEventCommand";
        case MZ_CMD_DRAIN_CLASS:
            return "DrainClassCommand";
        case MZ_CMD_RESUME_CLASS:
            return "ResumeClassCommand";
        case MZ_CMD_BINARY_CONTROL_LOGGING:
            return "EnableLogs";
        case MZ_CMD_BINARY_CONTROL_SAVELOG:
            return "EnableSavelogs";
        case MZ_CMD_CONTROL_ACCOUNTING:
            return "EnableAccounting";
        case MZ_CMD_CONTROL_RESERVATION_ACCOUNTING:
            return "EnableReservationAccounting";
        case MZ_CMD_DUMPLOGS:
            return "DumplogsCommand";
        default:
            return "Order";
    }
}

// A connection may have no known Machine, so null gives a printable text. Otherwise the pointer is
// into the machine's own name and must not be kept longer than the machine.
const char *peer_name(Machine *peer) { return peer ? peer->name().data() : "(unknown)"; }

}  // namespace

// ------------------------------------------------------------ orders

DaemonOrder::DaemonOrder(int code) : OutboundTransAction(code, MZ_SOCKET_STREAM) {}

// The order's code says everything, so the body is an empty record and no answer is read. _result
// 1 means only that the record went out.
void DaemonOrder::do_command() { _result = _stream->endofrecord(TRUE) ? 1 : 0; }

// Returning 0 ends the attempts. Dump logs therefore goes out at most once, while the other orders
// follow the base class's retry count.
int DaemonOrder::reInit(int retryCount) {
    if (command() == MZ_CMD_DUMPLOGS) return 0;
    return OutboundTransAction::reInit(retryCount);
}

CtlParmsOrder::CtlParmsOrder(int code, std::shared_ptr<CtlParms> parms)
    : OutboundTransAction(code, MZ_SOCKET_STREAM), _parms(std::move(parms)) {}

// The && chain stops at the first failure. With a null block nothing is written at all, and a
// block that fails to encode is not followed by an end of record.
void CtlParmsOrder::do_command() {
    _stream->encode();
    _result = _parms && _parms->route(*_stream) && _stream->endofrecord(TRUE) ? 1 : 0;
}

// Only exactly 1 means on. Any other value, 2 or -1 for instance, is stored as 0, so the daemon
// receives nothing but 0 or 1.
BinaryControlCommand::BinaryControlCommand(int code, int value)
    : OutboundTransAction(code, MZ_SOCKET_STREAM), _value(value == 1 ? 1 : 0) {}

void BinaryControlCommand::do_command() {
    const char *name = order_name(command());
    dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name, _value ? "on" : "off");
    _stream->encode();
    // The value travels as an Element, not as a bare integer. The element is released right after
    // encoding, on success and failure alike, so the returns below have nothing to free.
    Element *e = Element::allocate_int(_value);
    int ok = Element::route_encode(*_stream, e);
    e->deallocate();
    if (!ok) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
    // The record is ended even when the value could not be encoded, and ok is looked at only
    // afterwards. Either failure gives _result 0 and skips waiting for an answer.
    if (!_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
        _result = 0;
        return;
    }
    if (!ok) {
        _result = 0;
        return;
    }
    _stream->decode();
    // Unlike the orders without a body, this one waits for a reply. _result records that an
    // integer arrived; its value is not examined.
    int answer = -1;
    _result = _stream->route(answer) ? 1 : 0;
    _stream->skiprecord();
}

// The post-decrement allows three resends: _retries goes 3, 2, 1 and each call returns 1, then the
// fourth call finds 0 and returns 0. The count belongs to the object, so it is not refilled
// between attempts.
int BinaryControlCommand::reInit(int retryCount) {
    _retry_count = retryCount;
    return _retries-- > 0 ? 1 : 0;
}

// ------------------------------------------------------------ inbound

const char *controlOperationName(int operation) {
    switch (operation) {
        case CtlParms::STOP:
            return "SHUTDOWN";
        case CtlParms::RECYCLE:
            return "RECYCLE";
        case CtlParms::RECONFIG:
            return "RECONFIG";
        case CtlParms::DRAIN:
            return "DRAIN";
        case CtlParms::DRAIN_STARTD:
            return "DRAINSTARTD";
        case CtlParms::DRAIN_SCHEDD:
            return "DRAINSCHEDD";
        case CtlParms::DRAIN_CLASS:
            return "DRAINCLASS";
        case CtlParms::FLUSH:
            return "FLUSH";
        case CtlParms::SUSPEND:
            return "SUSPEND";
        case CtlParms::RESUME:
            return "RESUME";
        case CtlParms::RESUME_STARTD:
            return "RESUMESTARTD";
        case CtlParms::RESUME_SCHEDD:
            return "RESUMESCHEDD";
        case CtlParms::RESUME_CLASS:
            return "RESUMECLASS";
        case CtlParms::CAPTURE:
            return "CAPTURE";
        case CtlParms::DUMPLOGS:
            return "DUMPLOGS";
        default:
            return nullptr;
    }
}

// The configuration is looked up at each call, so a changed administrator list applies to the next
// request after a reconfiguration.
bool MasterControlCommand::requesterIsAdministrator(MzStream &stream) {
    // The requester is the connection's user; the name in the request is
    // whatever the sender wrote there.
    return master_peer::isAdministrator(stream, MzNetProcess::theConfig);
}

// The answer is sent before the operation is run. A requester that reads 0 knows it was accepted
// as an administrator, not that the operation was known or has finished. Failing to send the
// answer sets _result to 0 but does not stop the operation.
void MasterControlCommand::do_command() {
    auto parms = std::make_shared<CtlParms>(0);
    dprintfx(D_FULLDEBUG, "%s: Received Control from %s\n", dprintf_command(), peer_name(_peer));
    _stream->decode();
    // A block that cannot be read ends the command without an answer.
    if (!parms->route(*_stream)) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        _result = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Received Control command \n");
    bool admin = requesterIsAdministrator(*_stream);
    if (!admin)
        dprintfx(D_ALWAYS | D_SECURITY,
                 "Only the Mirozen administrator is permitted to issue control commands.\n");
    // What is left of the request is dropped before the stream turns to writing, and the stream is
    // put back to reading once the answer is out.
    _stream->skiprecord();
    _stream->encode();
    int answer = admin ? 0 : -1;
    _result = _stream->route(answer) && _stream->endofrecord(TRUE) ? 1 : 0;
    _stream->decode();
    if (!admin) return;

    // The logged user is the authenticated one.
    const char *user = _stream->userName().data();
    int uid = _stream->peerUid();
    const char *from = peer_name(_peer);
    MasterContext *m = MasterContext::of(driverArgument());
    const char *name = controlOperationName(parms->operation);
    // A null name and a missing context both end here, before anything is ordered. The requester
    // has already been answered 0, so this log line is the only trace.
    if (!name || !m) {
        dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n",
                 user, uid, from);
        return;
    }
    dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", name, user,
             uid, from);
    // The drains and resumes: the order and where it goes.
    struct DaemonOrder {
        // Inside this function the name DaemonOrder means this table row and hides the order class
        // of the same name.
        int operation;
        void (LocalOrders::*send)(int);
        LocalOrders::OrderTarget to;
    };
    static const DaemonOrder daemon_orders[] = {
        {CtlParms::DRAIN, &LocalOrders::sendDrainCommand, LocalOrders::TO_STARTD_AND_SCHEDD},
        {CtlParms::DRAIN_STARTD, &LocalOrders::sendDrainCommand, LocalOrders::TO_STARTD},
        {CtlParms::DRAIN_SCHEDD, &LocalOrders::sendDrainCommand, LocalOrders::TO_SCHEDD},
        {CtlParms::RESUME, &LocalOrders::sendResumeCommand, LocalOrders::TO_STARTD_AND_SCHEDD},
        {CtlParms::RESUME_STARTD, &LocalOrders::sendResumeCommand, LocalOrders::TO_STARTD},
        {CtlParms::RESUME_SCHEDD, &LocalOrders::sendResumeCommand, LocalOrders::TO_SCHEDD},
    };
    // A match sends the order and returns, so the switch below sees only the operations absent
    // from the table. DRAIN_SCHEDD, for example, calls sendDrainCommand(TO_SCHEDD) and never
    // reaches the switch.
    for (const DaemonOrder &o : daemon_orders)
        if (o.operation == parms->operation) {
            (m->localOrders().*o.send)(o.to);
            return;
        }
    // An operation added to controlOperationName also needs a row above or a case here. Otherwise
    // it is logged as received and falls silently to the default.
    switch (parms->operation) {
        case CtlParms::STOP:
            m->lifecycleService().begin(0);
            break;
        case CtlParms::RECYCLE:
            m->restartMaster();
            break;
        case CtlParms::RECONFIG: {
            // On a thread of its own, as for SIGHUP: it waits for the
            // daemons it stops.
            m->lifecycleService().reconfigureAsync();
            break;
        }
        case CtlParms::DRAIN_CLASS:
            m->localOrders().sendDrainClassCommand(LocalOrders::TO_STARTD, *parms);
            break;
        case CtlParms::FLUSH:
            m->localOrders().sendFlushCommand();
            break;
        case CtlParms::SUSPEND:
            m->localOrders().sendSuspendCommand();
            break;
        case CtlParms::RESUME_CLASS:
            m->localOrders().sendResumeClassCommand(LocalOrders::TO_STARTD, *parms);
            break;
        case CtlParms::CAPTURE:
            m->localOrders().sendAcctEventCommand(*parms);
            break;
        case CtlParms::DUMPLOGS:
            m->localOrders().sendDumplogsCommand();
            break;
        default:
            break;
    }
}

bool isClusterDaemon(MzStream &stream, Machine *) {
    return master_peer::isClusterDaemon(stream, MzNetProcess::theConfig);
}

// The sense is the reverse of a boolean: 0 lets the command through and 1 refuses it.
int DisableSavelogCommandIn::commandFilter() {
    MzConfig *c = MzNetProcess::theConfig;
    return master_peer::isAdministrator(*_stream, c) || master_peer::isClusterDaemon(*_stream, c)
               ? 0
               : 1;
}

int DisableSavelogCommandIn::validateFailure() {
    dprintfx(D_ALWAYS | D_SECURITY,
             "%s: DisableSavelog from user %s on %s refused: it is accepted only from an "
             "administrator or a daemon of the cluster.\n",
             dprintf_command(),
             _stream->isAuthenticated() ? _stream->userName().data() : "(unknown)",
             peer_name(_peer));
    _result = 0;
    return 1;
}

// The body is skipped unread and no answer is written. _result is 1 even when there is no context
// to act on.
void DisableSavelogCommandIn::do_command() {
    dprintfx(D_FULLDEBUG, "%s: Received DisableSavelog from %s\n", dprintf_command(),
             peer_name(_peer));
    _stream->decode();
    _stream->skiprecord();
    if (MasterContext *m = MasterContext::of(driverArgument())) m->localOrders().disableSavelogs();
    _result = 1;
}

int MasterProtocolResetCommand::commandFilter() {
    MzConfig *c = MzNetProcess::theConfig;
    return master_peer::isAdministrator(*_stream, c) || master_peer::isClusterDaemon(*_stream, c)
               ? 0
               : 1;
}

// Only the passing on is added here; without a context nothing is forwarded.
void MasterProtocolResetCommand::reset(const string &host, int version) {
    if (MasterContext *m = MasterContext::of(driverArgument()))
        m->localOrders().reset_protocol(host, version);
}

void RequestSchedTypeInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Worked values: peer version 80 with type 1 and support 3 gets 101, the same peer with support 1
// gets 1, and version 90 gets 1 whatever the support. Other types pass unchanged.
int RequestSchedTypeInboundTransaction::schedulerTypeFor(int peerVersion, int schedulerType,
                                                         int preemptionSupport) {
    if (peerVersion < 90 && schedulerType == 1 && preemptionSupport != 1) return 101;
    return schedulerType;
}

void RequestSchedTypeInboundTransaction::do_command() {
    const char *sig = "RequestSchedTypeInboundTransaction::do_command";
    dprintfx(D_FULLDEBUG, "%s: Received RequestSchedType from %s\n", dprintf_command(),
             peer_name(_peer));
    // These values are sent when there is no configuration or cluster. Type 0 is never turned into
    // 101, so old and new peers then get the same answer.
    int type = 0, support = 1;
    if (MzConfig *c = MzNetProcess::theConfig) {
        // Both numbers are copied out within this block, so the cluster is not held while the
        // answer is written to the network.
        if (RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(c->this_cluster(), sig)) {
            type = cl->scheduler_type;
            support = cl->preemption_support;
        }
    }
    _stream->decode();
    _stream->skiprecord();
    _stream->encode();
    struct Item {
        int code;
        int value;
    } items[] = {{17038, schedulerTypeFor(_stream->remoteVersion(), type, support)},
                 {17080, support}};
    _result = 1;
    // Each item is its code followed by its value as an Element, in table order. The first failure
    // returns at once without the closing 4001, so a reader can tell a cut answer from a complete
    // one.
    for (const Item &it : items) {
        int code = it.code;
        bool ok = _stream->route(code);
        if (ok) {
            Element *e = Element::allocate_int(it.value);
            ok = Element::route_encode(*_stream, e);
            e->deallocate();
        }
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", sig,
                     specification_name(static_cast<MZ_Specification>(it.code)));
            _result = 0;
            _stream->decode();
            return;
        }
    }
    int end = 4001;
    if (!_stream->route(end) || !_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data.\n", sig);
        _result = 0;
    }
    _stream->decode();
}

// Binds each command code to the driver instance for its handler class. A null table is ignored.
void registerMasterControlCommands(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_CONTROL, &CommandDriver<MasterControlCommand>::run);
    table->registerCommand(MZ_CMD_DISABLE_SAVELOG, &CommandDriver<DisableSavelogCommandIn>::run);
    table->registerCommand(MZ_CMD_PROTOCOL_RESET, &CommandDriver<MasterProtocolResetCommand>::run);
    table->registerCommand(MZ_CMD_REQUEST_SCHED_TYPE,
                           &CommandDriver<RequestSchedTypeInboundTransaction>::run);
}
