/*
 * Serves the requests that fetch a history file, switch accounting on or off, and deliver the
 * resource usage startds measured for a step. Each do_command reads its request from the stream,
 * switches to encode for the answer and goes back to decode once it has answered. The history
 * file's write lock is held from init() to complete(), so sending and emptying the file form one
 * step against the appends. The two usage commands find the step in the registry, lock it, match
 * the reporting machine to the step's machines and hand the usage to storeUsage.
 */
#include "schedd/history/ScheddAccounting.h"

#include <cerrno>
#include <optional>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/net/AllCommands.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/AttributedList.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/history/HistoryFile.h"
#include "coremz/runtime/Semaphore.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/history/ScheddHistoryAccess.h"
#include "schedd/records/QdStep.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

const char *const OBJECTS_LOCK = "historyObjectsLock";

// Used for log lines, where a connection without a known machine still needs a printable name.
const char *peer_name(Machine *peer) { return peer ? peer->name().data() : "(unknown)"; }

using MachineEntry = StepMachineStatus;

// The entry of the machine the connection comes from; null when the sender
// is not one of the step's machines (or not a daemon identity).
const MachineEntry *sending_machine(const std::vector<MachineEntry> &entries, MzStream &s,
                                    Machine *peer) {
    // The result points into entries, so the caller's vector has to outlive it and stay unchanged
    // while it is used.
    if (!ScheddPeer::isDaemonIdentity(s)) return nullptr;
    for (const MachineEntry &e : entries)
        if (ScheddPeer::isHost(s, peer, e.machine->name().data())) return &e;
    return nullptr;
}

// Finds a machine by the name a report carries, not by the connection as sending_machine does. The
// first match wins; null when the step does not run on that machine. The result points into
// entries here too.
const MachineEntry *named_machine(const std::vector<MachineEntry> &entries, const string &name) {
    for (const MachineEntry &e : entries)
        if (ScheddPeer::sameHostName(e.machine->name().data(), name.data())) return &e;
    return nullptr;
}

// The version recorded for the machine comes first, and the stream's own is the fallback when
// there is no machine or none is recorded. A recorded 95 gives 95; a null peer or a recorded 0
// gives s.remoteVersion().
int peer_version(MzStream &s, Machine *peer) {
    int v = peer ? peer->getLastKnownVersion() : 0;
    return v > 0 ? v : s.remoteVersion();
}

}  // namespace

// ---- GetHistory ----

GetHistoryInboundTransaction::~GetHistoryInboundTransaction() {}

// Answers a request that did not pass validation with status -2, the same value do_command sends
// when there is no history file. The request record is skipped before the stream turns to encode.
// The return value is 1 even when the answer could not be sent; that outcome is kept in _result.
int GetHistoryInboundTransaction::validateFailure() {
    MzStream &s = *_stream;
    dprintfx(D_FULLDEBUG, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
    s.decode();
    s.skiprecord();
    s.encode();
    int status = -2;
    _result = s.route(status);
    if (!_result)
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
    else
        _result = s.endofrecord(TRUE);
    s.decode();
    return 1;
}

void GetHistoryInboundTransaction::do_command() {
    static const char *sig = "virtual void GetHistoryInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ GetHistory\n");
    MzStream &s = *_stream;
    ScheddHistoryAccess *d = ScheddHistoryAccess::current();
    MzConfig *config = MzNetProcess::theConfig;
    // The requester is the identity the connection's credential proved.
    bool admin =
        s.isAuthenticated() && config != nullptr && is_administrator(*config, s.userName().data());
    // The refusal is only logged at this point. The rest of the request is read first, so that the
    // -3 below goes out as the answer to a fully consumed record.
    if (!admin) dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");

    int kind = 0;
    s.decode();
    // Only peers above version 89 send a kind. For a peer at 89 nothing is read and kind stays 0,
    // which selects the job history file.
    if (s.remoteVersion() > 89 && !s.route(kind)) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot receive the history file kind.\n");
        _result = 0;
        return;
    }
    s.skiprecord();
    s.encode();

    // This exit comes before the objects lock and init(), so a refused requester neither waits for
    // the history file nor holds up its appends.
    if (!admin) {
        int status = -3;
        _result = s.route(status) && s.endofrecord(TRUE);
        dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
        s.decode();
        return;
    }
    if (kind == 0)
        dprintfx(D_SCHEDD, "GET_HISTORY: get job history file.\n");
    else
        dprintfx(D_SCHEDD | D_RESERVATION, "GET_HISTORY(RES): get reservation history file.\n");

    // Held as a reader from the lookup until complete() has returned, because h is a plain pointer
    // into the daemon's history objects. It is an optional because there is nothing to lock
    // without a daemon object, and so that it can be let go before the end of the method.
    std::optional<SemaphoreHolder> objects;
    if (d) objects.emplace(d->historyLock(), SemaphoreHolder::READ, OBJECTS_LOCK, sig);
    HistoryFile *h = d ? d->historyFile(kind) : nullptr;
    // From here on the file's write lock is held, whatever init() returned, so each path below has
    // to reach complete(). Without a file object the status is -2 and there is no lock to release.
    int status = h ? h->init() : -2;
    // Statuses -1 (empty) and -2 (no file) are the whole answer, closed by endofrecord.
    // complete(0) then releases the lock and truncates nothing.
    if (status != 1) {
        _result = s.route(status) && s.endofrecord(TRUE);
        if (status == -1)
            dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
        else
            dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
        dprintfx(D_SCHEDD, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", 0, 0, -1);
        if (h) h->complete(0);
        objects.reset();
        s.decode();
        return;
    }

    int trunc = 0, ack = 0, version = -1;
    // Status 1 goes ahead of the file's contents, so unlike the other statuses it is not followed
    // by endofrecord here.
    _result = s.route(status);
    // Starting at -1 lets a status that could not be sent take the same error branch as a failed
    // transfer: trunc stays 0 and the file keeps its records.
    int64_t sent = -1;
    if (_result) {
        NetFile nf(h->path().data(), h->descriptor(), &s);
        sent = nf.send();
        if (sent >= 0) dprintfx(D_SCHEDD, "GET_HISTORY: Sent %s bytes.\n", nf.bytesText().data());
    }
    if (sent < 0) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
        _result = 0;
    } else {
        version = peer_version(s, _peer);
        // Decides whether to wait for an acknowledgement. Versions 7 to 69 and 71 upwards send
        // one; version 70, those below 7 and an unknown version of 0 or less do not, and waiting
        // for one would stall on them.
        if ((version >= 7 && version <= 69) || version > 70) {
            s.decode();
            _result = s.skiprecord() && s.route(ack);
            // Only an acknowledgement that arrived empties the file.
            trunc = (_result && ack != 0) ? 1 : 0;
        } else {
            // Older peers send no acknowledgement: the file is kept, so
            // that nothing is lost when the transfer did not arrive.
            dprintfx(D_SCHEDD, "GET_HISTORY: Old Method \n");
        }
    }
    dprintfx(D_SCHEDD, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", trunc, ack,
             version);
    // Truncation happens under the same write lock the file was sent under. If the lock were
    // released in between, a record appended after the send would be erased without having reached
    // the requester.
    h->complete(trunc);
    objects.reset();
    s.decode();
}

// ---- ControlAccounting and ControlReservationAccounting ----

void controlAccounting(int code, int on) {
    // Changes one accounting bit and leaves the others alone. Every code but the reservation one
    // selects the job bit. With flags 0x9 (job and reservation), switching job accounting off
    // gives 0x9 & ~0x1 = 0x8. The atomic operations matter because a failed history write clears
    // bits in the same flags. Without a daemon object the request is only logged.
    ScheddHistoryAccess *d = ScheddHistoryAccess::current();
    int bit = code == MZ_CMD_CONTROL_RESERVATION_ACCOUNTING ? ACCT_RESERVATION_BIT : ACCT_JOB_BIT;
    if (on) {
        if (d) d->accountingBits().fetch_or(bit);
        dprintfx(D_ALWAYS, bit == ACCT_JOB_BIT ? "Request received to resume accounting\n"
                                               : "Request received to resume reservation "
                                                 "accounting\n");
    } else {
        if (d) d->accountingBits().fetch_and(~bit);
        dprintfx(D_ALWAYS, bit == ACCT_JOB_BIT ? "Request received to disable accounting\n"
                                               : "Request received to disable reservation "
                                                 "accounting\n");
    }
}

namespace {

// Shared body of the two control commands; code selects the bit and name appears in the trace. A
// value that cannot be decoded ends the command with result 0 and no answer.
void control_command(MzStream &s, int code, const char *name, int &result) {
    dprintfx(D_PERF, "@@@ %s\n", name);
    s.decode();
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error routing control value for %s", dprintf_command(),
                 code == MZ_CMD_CONTROL_ACCOUNTING ? "ControlAccountingCommand"
                                                   : "ControlReservationAccountingCommand");
        result = 0;
        return;
    }
    int value = 0;
    // Any non-zero integer switches accounting on and zero switches it off. An element of another
    // type changes no bit.
    if (e->type() == MZ_IntegerElement && e->to_int(value)) controlAccounting(code, value != 0);
    // The decode created this element, starting from a null pointer, so it is released here once
    // its value has been taken out.
    Element::discard(e);
    s.skiprecord();
    s.encode();
    int one = 1;
    result = s.route(one);
    if (result) result = s.endofrecord(TRUE);
    s.decode();
}

}  // namespace

ControlAccountingCommand::~ControlAccountingCommand() {}

void ControlAccountingCommand::do_command() {
    control_command(*_stream, MZ_CMD_CONTROL_ACCOUNTING, "ControlAccounting", _result);
}

ControlReservationAccountingCommand::~ControlReservationAccountingCommand() {}

void ControlReservationAccountingCommand::do_command() {
    control_command(*_stream, MZ_CMD_CONTROL_RESERVATION_ACCOUNTING, "ControlReservationAccounting",
                    _result);
}

// ---- AcctUpdate ----

AcctUpdateInboundTransaction::~AcctUpdateInboundTransaction() {}

void AcctUpdateInboundTransaction::do_command() {
    static const char *sig = "virtual void AcctUpdateInboundTransaction::do_command()";
    MzStream &s = *_stream;
    ScheddRegistry *d = ScheddRegistry::current();
    s.decode();
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
        _result = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ AcctUpdate stepid %s\n", _step_id.data());
    RefHolder<Status> received(new Status(), sig);
    // The Status gets an empty usage before the decode, and e starts at this object instead of
    // null, so the incoming data has somewhere to go.
    received->dispatchUsage(new DispatchUsage());
    Element *e = received.get();
    int decoded = Element::route_decode(s, e);
    // Looked up even when the decode failed, so that store_usage can log the failure against the
    // machine that sent it. The reference is given back by rel_stepRef below under the same sig.
    ScheddStep *record = d ? d->findStep(_step_id, sig) : nullptr;
    if (decoded) s.skiprecord();
    // The usage is stored before the answer: the startd sends a step's final
    // status only after it, and that status may end the step.
    if (record != nullptr) store_usage(record, decoded, received.get(), s);
    // The answer is 1 for a known step and 0 for an unknown one. After a failed decode the
    // position in the stream is uncertain, so no answer is sent and the result is 0.
    if (decoded) {
        s.encode();
        int found = record ? 1 : 0;
        _result = s.route(found) && s.endofrecord(TRUE);
        s.decode();
    } else {
        _result = 0;
    }
    if (record == nullptr) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", _step_id.data());
        received.release();
        return;
    }
    record->rel_stepRef(sig);
    received.release();
}

// Stores one machine's usage with the step locked. The sender is checked before the decode result,
// so a report from a host outside the step is logged as such whether or not it was readable. The
// usage is filed under the step's own machine entry.
void AcctUpdateInboundTransaction::store_usage(ScheddStep *record, int decoded, Status *received,
                                               MzStream &s) {
    static const char *sig = "virtual void AcctUpdateInboundTransaction::do_command()";
    ScheddHistoryAccess *d = ScheddHistoryAccess::current();
    record->Lock(sig);
    // Built after the lock is taken, so that the machines and their status objects belong to the
    // step as it stands during the store.
    std::vector<MachineEntry> entries = stepMachineStatuses(record);
    const MachineEntry *from = sending_machine(entries, s, _peer);
    if (from == nullptr || from->status == nullptr) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n",
                 _step_id.data(), peer_name(_peer));
    } else if (!decoded || received->dispatchUsage() == nullptr) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n",
                 _step_id.data(), from->machine->name().data());
    } else {
        d->storeUsage(record, from->machine->name(), from->status, *received->dispatchUsage());
        dprintfx(D_SCHEDD, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n",
                 _step_id.data(), from->machine->name().data());
    }
    record->UnLock(sig);
}

// ---- HierarchicalAcctCmd ----

HierarchicalAcctUpdateInboundTransaction::~HierarchicalAcctUpdateInboundTransaction() {}

void HierarchicalAcctUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

void HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char *sig = "StatusUpdateInboundTx";
    MzStream &s = *_stream;
    ScheddHistoryAccess *d = ScheddHistoryAccess::current();
    ScheddRegistry *registry = ScheddRegistry::current();
    s.decode();
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n",
                 peer_name(_peer));
        _result = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ HierarchicalAcctCmd stepid %s from %s\n", _step_id.data(),
             peer_name(_peer));
    // One report carries many machines: each association pairs a machine with the Status holding
    // its usage.
    AttributedList<MzMachine, Status> list;
    Element *target = &list;
    if (!Element::route_decode(s, target)) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n",
                 _step_id.data(), peer_name(_peer));
        _result = 0;
        return;
    }
    ScheddStep *record = registry ? registry->findStep(_step_id, sig) : nullptr;
    // Stays -1 when the step is unknown or its record has no Step; only 1 lets the storing below
    // go ahead.
    int result = -1;
    if (record == nullptr)
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n",
                 _step_id.data());
    else if (record->step() == nullptr)
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n",
                 _step_id.data());
    else {
        dprintfx(D_FULLDEBUG, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n",
                 _step_id.data());
        result = 1;
    }
    s.skiprecord();
    s.encode();
    // The answer goes out before the usages are stored, the reverse of AcctUpdate. Failing to send
    // it is logged and does not stop the storing.
    if (!(s.route(result) && s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n",
                 _step_id.data());
    s.decode();

    if (result == 1) {
        record->Lock(sig);
        std::vector<MachineEntry> entries = stepMachineStatuses(record);
        // Only a startd on one of the step's machines reports for the step.
        if (sending_machine(entries, s, _peer) == nullptr) {
            dprintfx(D_ALWAYS | D_SECURITY,
                     "H_ACCT_UPDATE: %s is not a machine of step %s; its report is refused.\n",
                     peer_name(_peer), _step_id.data());
        } else {
            UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
            // Each machine is handled by itself: one that is not in the step, or came without
            // usage, is logged and passed over while the rest are still stored. An association
            // without a machine ends the loop.
            while (auto *a = list._associations.next(cur)) {
                if (a->_object == nullptr) break;
                const string &name = a->_object->name();
                const MachineEntry *entry = named_machine(entries, name);
                if (entry == nullptr || entry->status == nullptr) {
                    dprintfx(D_ALWAYS,
                             "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n",
                             _step_id.data(), name.data());
                } else if (a->_attribute == nullptr || a->_attribute->dispatchUsage() == nullptr) {
                    dprintfx(D_ALWAYS,
                             "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n",
                             _step_id.data(), name.data());
                } else {
                    // Filed under the name from the step's own entry, not the one in the report,
                    // which only served to find the entry.
                    d->storeUsage(record, entry->machine->name(), entry->status,
                                  *a->_attribute->dispatchUsage());
                    dprintfx(D_SCHEDD,
                             "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n",
                             _step_id.data(), name.data());
                }
            }
        }
        record->UnLock(sig);
    }
    // Comes after UnLock because the lock belongs to the record, which has to stay referenced
    // until then. It also covers a record found without a Step, for which nothing was locked.
    if (record) record->rel_stepRef(sig);
}

// Ties each command code to the driver of its transaction class. The two control codes must stay
// paired with their own classes, since those pass the code on to controlAccounting to select the
// bit.
void registerAccountingCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_GET_HISTORY, &CommandDriver<GetHistoryInboundTransaction>::run);
    t->registerCommand(MZ_CMD_CONTROL_ACCOUNTING, &CommandDriver<ControlAccountingCommand>::run);
    t->registerCommand(MZ_CMD_CONTROL_RESERVATION_ACCOUNTING,
                       &CommandDriver<ControlReservationAccountingCommand>::run);
    t->registerCommand(MZ_CMD_ACCT_UPDATE, &CommandDriver<AcctUpdateInboundTransaction>::run);
    t->registerCommand(MZ_CMD_HIERARCHICAL_ACCT,
                       &CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run);
}
