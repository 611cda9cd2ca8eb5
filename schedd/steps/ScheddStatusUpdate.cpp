/*
 * Takes the startds' reports into the schedd's step records. A report is read whole before
 * anything is looked up, then checked under the step's shared lock, and a refusal is answered at
 * once. One that passes is applied under the exclusive lock inside a SpoolBatch, committed after
 * the lock is dropped and before the answer 1 goes out. Applying means updating the stored status
 * and then calling jobStatusCommand, which reads that stored status and hands its state to
 * updateJobStatus. Reports of failed fan-out destinations are left to their payload.
 */
#include "schedd/steps/ScheddStatusUpdate.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/SpoolBatch.h"
#include "coremz/wire/AttributedList.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/records/DispatchTimeText.h"
#include "schedd/records/QdStep.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/records/ScheddStep.h"

namespace {

// For log texts only: a connection without a known peer still gets a printable name.
const char *name_of(Machine *m) { return m ? m->name().data() : "(unknown)"; }

// Writes the answer in a record of its own; 1 when sent.
int answer(MzStream &s, int value) {
    // The stream is turned to sending for this one record and back to reading afterwards, also
    // when the send failed, so callers find it in the direction they left it. The record is closed
    // only if the value went out.
    s.encode();
    int ok = s.route(value) && s.endofrecord(1);
    s.decode();
    return ok;
}

}  // namespace

// --- 63 ---

void (*StatusUpdateInboundTransaction::afterStatusTaken)(const string &, bool) = nullptr;
// Null unless set; each call tests the pointer first. With this one null, the removal order is not
// kept back.
bool (*StatusUpdateInboundTransaction::keepRefusedRemoval)(const string &) = nullptr;
void (*StatusUpdateInboundTransaction::beforeStatusLock)(const string &) = nullptr;

StatusUpdateInboundTransaction::~StatusUpdateInboundTransaction() {}

void StatusUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

// 0 lets the command through, 1 refuses it. What the base class accepts is accepted here too; only
// its refusals get the second look, which needs both a daemon identity and this cluster being the
// scale-across main one.
int StatusUpdateInboundTransaction::commandFilter() {
    if (InboundDaemonTransAction::commandFilter() == 0) return 0;
    if (!ScheddPeer::isDaemonIdentity(*_stream)) return 1;
    MzConfig *c = MzNetProcess::theConfig;
    // adopt takes over the reference that this_cluster() hands out, so it is given back on return.
    // Without a configuration the holder is empty and the refusal stands.
    RefHolder<MzCluster> here = RefHolder<MzCluster>::adopt(
        c ? c->this_cluster() : nullptr, "StatusUpdateInboundTransaction::commandFilter");
    return here && here->isScaleAcrossMain() ? 0 : 1;
}

// Walks the step's machines until machineAt gives null. More than one of them may pass isHost for
// the same connection, so the first is only remembered while the search for the peer's own name
// goes on. With machines A and B both passing and a peer named B, A is remembered and B returned;
// with a null peer the answer is A. No reference is added: the caller holds the step's lock or
// takes a reference before dropping it.
MzMachine *StatusUpdateInboundTransaction::senderMachine(MzStream &stream, Machine *peer,
                                                         QdStep *step) {
    if (!step) return nullptr;
    MzMachine *first = nullptr;
    for (int i = 0;; i++) {
        MzMachine *m = step->machineAt(i);
        if (!m) break;
        // The connection is tested before the names are compared, so a matching name alone does
        // not make a machine the sender.
        if (!ScheddPeer::isHost(stream, peer, m->name().data())) continue;
        if (peer && peer->name() == m->name()) return m;
        if (!first) first = m;
    }
    return first;
}

// Works in two passes over the step: a look under the shared lock that decides the answer, and,
// for a status taken, the change under the exclusive lock. A read that fails ends the call with
// _result 0 before any step is looked up, so those returns have no step reference to give back.
void StatusUpdateInboundTransaction::do_command() {
    static const char *label = "StatusUpdateInboundTx";
    MzStream &s = *_stream;
    s.decode();
    const char *from = name_of(_peer);
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", from);
        _result = 0;
        return;
    }
    // The time travels as an int and is widened for the comparison with the step's 64-bit
    // dispatch_time.
    int when = 0;
    if (!s.route(when)) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 from, _step_id.data());
        _result = 0;
        return;
    }
    _dispatch_time = when;
    string sent = dispatchLogTime(_dispatch_time);
    dprintfx(D_SCHEDD, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             _step_id.data(), sent.data(), from);
    // The holder frees the Status on the early returns as well; the explicit release at the end
    // covers the normal way.
    RefHolder<Status> received(new Status(), label);
    Element *e = received.get();
    if (!Element::route_decode(s, e)) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on "
                 "%s.\n",
                 _step_id.data(), sent.data(), from);
        _result = 0;
        return;
    }
    // The rest of the incoming record has to be consumed before answer() turns the stream round.
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status "
                 "from Startd on %s.\n",
                 _step_id.data(), sent.data(), from);
        _result = 0;
        return;
    }
    ScheddRegistry *registry = ScheddRegistry::current();
    ScheddStepOrders *d = ScheddStepOrders::current();
    // findStep is asked only when d exists too, so a record that is not null implies a usable d.
    // The calls through d further down rely on this and do not test it again. The reference that
    // comes with the record is given back by rel_stepRef at the end.
    ScheddStep *record = registry && d ? registry->findStep(_step_id, label) : nullptr;
    QdStep *st = record ? record->step() : nullptr;
    MzMachine *machine = nullptr;
    RefHolder<MzMachine> machine_ref;  // while a status taken is applied
    // Refusal is the default: the branches below that find something wrong just leave -1 standing,
    // and only the last one sets 1.
    int ack = -1;
    string removal_to;
    int64_t removal_dispatch = 0;
    if (!record) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at "
                 "%s).\n",
                 _step_id.data(), sent.data());
    } else if (!st) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 _step_id.data(), sent.data());
    } else {
        record->ShareLock(label);
        // A sender that is none of the step's machines gives a null machine, which ends in the
        // same refusal as a machine without a stored status.
        machine = senderMachine(s, _peer, st);
        Status *stored = machine ? st->machineStatus(machine) : nullptr;
        if (!stored) {
            dprintfx(D_ALWAYS | D_SECURITY,
                     "STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                     _step_id.data(), from);
        } else if (stored->isTerminated()) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                     _step_id.data(), machine->name().data());
            // Removed here (by force, its order never having reached the
            // machine) while it still runs there: the removal goes there now.
            if (!received->isTerminated() &&
                (_dispatch_time == 0 || _dispatch_time == st->dispatch_time) &&
                (st->state_code == Step::REMOVED || st->state_code == Step::REMOVE_PENDING)) {
                // Name and dispatch time are copied while the lock is held, because the order is
                // sent after it is dropped. The time is the step's own, since the reported one may
                // be 0.
                removal_to = machine->name();
                removal_dispatch = st->dispatch_time;
            }
        } else if (_dispatch_time != 0 && _dispatch_time != st->dispatch_time) {
            // A reported time of 0 skips this comparison. For a step dispatched at 1000, a report
            // with 900 is refused here, while one with 1000 or 0 goes on.
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step "
                     "dispatch time (%s), for step %s.\n",
                     sent.data(), dispatchLogTime(st->dispatch_time).data(), _step_id.data());
        } else {
            dprintfx(D_FULLDEBUG,
                     "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                     _step_id.data(), sent.data());
            ack = 1;
            // The reference keeps the machine alive between this unlock and the exclusive lock
            // further down, when the step could otherwise let go of it.
            machine_ref = RefHolder<MzMachine>(machine, label);
        }
        // From here until the exclusive lock is taken, other threads may change the step, so what
        // was just found has to be looked up again before it is acted on.
        record->UnLock(label);
    }
    // A status taken is answered once what it changed is on disk (below);
    // one refused is answered at once.
    if (ack != 1 && !answer(s, ack))
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n",
                 _step_id.data());
    // removal_to is filled only for a refused report, so this order and the one sent for a taken
    // status exclude each other. The hook is asked only when there is an order to keep back.
    if (!removal_to.empty() && !(keepRefusedRemoval && keepRefusedRemoval(_step_id))) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Step %s is removed here but runs on %s; the removal goes there.\n",
                 _step_id.data(), removal_to.data());
        Vector<string> there(0, 5);
        there.insert(removal_to);
        d->sendHierJobCmd(_step_id, 53, there, nullptr, static_cast<long>(removal_dispatch));
    }
    dprintfx(D_SCHEDD, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
             _step_id.data(), received->stateName(), from);
    dprintfx(D_PERF, "@@@ JobStatus %s stepid %s from %s\n", received->stateName(), _step_id.data(),
             from);
    // ack is 1 only if record, step and machine were all found, so none of them is tested for null
    // in this block.
    if (ack == 1) {
        if (beforeStatusLock) beforeStatusLock(_step_id);
        // The changes the status makes (the step's state, its history
        // record) are synced together before the startd is answered, and
        // the reports and orders they make leave after that: a startd that
        // was answered never finds its status lost with the schedd.
        SpoolBatch batch;
        // The batch is opened before the lock and committed after the unlock: all changes made
        // under the lock fall into it, and other threads need not wait for the disk to get at the
        // step.
        record->Lock(label);
        // A live status of a step being removed, or removed by force since
        // it was answered: the machine is reachable, and the removal order
        // goes to it (again), so that the step does not run on there after
        // an order that never came, whichever of the two came first.
        if (!received->isTerminated() &&
            (st->state_code == Step::REMOVE_PENDING || st->state_code == Step::REMOVED)) {
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: Step %s is %s here but runs on %s; the removal goes there.\n",
                     _step_id.data(), Step::stateName(st->state_code), machine->name().data());
            Vector<string> there(0, 5);
            there.insert(machine->name());
            // Sent whatever becomes of the status below: even if fsmCheck turns it down, the
            // machine has shown that the step still runs there.
            d->sendHierJobCmd(_step_id, 53, there, nullptr, static_cast<long>(st->dispatch_time));
        }
        // Checked again under the lock: the first look ran without it.
        Status *stored = st->machineStatus(machine);
        // Another report may have ended this machine's status since the first look. The branches
        // that drop the status leave ack alone, so the startd still gets 1 after the commit.
        if (!stored) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                     _step_id.data(), machine->name().data());
        } else if (stored->isTerminated()) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                     _step_id.data(), machine->name().data());
        } else if (!fsmCheck(st->state_code, stored->state_code, received->state_code)) {
            // The check weighs three states: the step's, the one stored for the machine and the
            // one received. When it fails, the stored status stays as it was and jobStatusCommand
            // is not called.
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: Cannot update step status. Current step status is %s, the "
                     "step machine status is %s, received step machine status is %s.\n",
                     Step::stateName(st->state_code), stored->stateName(), received->stateName());
            dprintfx(D_ALWAYS, "STATUS_UPDATE: The received step status will be ignored.\n");
        } else {
            // The order matters: jobStatusCommand gets only the machine and the record, and takes
            // the new state from the stored status, so that must be updated first.
            stored->update(*received);
            d->jobStatusCommand(machine, record);
        }
        record->UnLock(label);
        // The machine is no longer needed once the lock is dropped; the name in the later messages
        // is the step's, kept in this transaction.
        machine_ref.release();
        batch.commit();
        if (!answer(s, ack))
            dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n",
                     _step_id.data());
        if (afterStatusTaken) afterStatusTaken(_step_id, !received->isTerminated());
    }
    // Refused and taken reports both pass here, so the reference from findStep is given back
    // exactly once.
    if (record) record->rel_stepRef(label);
    received.release();
    // Says that the exchange was carried through, not that the status was accepted: a refusal
    // answered with -1 ends with 1 here too.
    _result = 1;
}

// --- 158 ---

namespace {

// A machine a report names: made for the report alone, never entered in
// (or taken from) the schedd's machine table.
class ReportedMachine : public MzMachine {
  public:
    explicit ReportedMachine(const string &name = string()) : MzMachine(name) {}
    // Never one of the table's.
    static ReportedMachine *locate(Element &) { return nullptr; }
    // A key that is not a string, or an empty one, gives no machine, so an entry made here has a
    // name that can be compared with the step's machines.
    static ReportedMachine *allocate(Element &key) {
        if (key.type() != MZ_StringElement) return nullptr;
        string name;
        key.to_string(name);
        return name.empty() ? nullptr : new ReportedMachine(name);
    }
};

// Same pairs as the list in the protocol description, but with the throwaway machine type as the
// key, which keeps the names received apart from the schedd's own machines.
typedef AttributedList<ReportedMachine, Status> ReportedList;

// Takes the associations off one by one and deletes them. The list object itself belongs to the
// caller, and is empty but still valid afterwards.
void release_list(ReportedList &list) {
    while (ReportedList::AttributedAssociation *a = list._associations.delete_first()) delete a;
}

// Whether name is a machine of the cluster's administration file.
bool cluster_machine(const string &name) {
    // Without a configuration no name can be confirmed, so the answer is false and no order goes
    // out on the strength of the name.
    MzConfig *c = MzNetProcess::theConfig;
    if (!c || name.empty()) return false;
    // get_stanza hands out a reference; the holder gives it back, and only the fact that a stanza
    // was found leaves this function.
    RefHolder<ConfigStanza> st = RefHolder<ConfigStanza>::adopt(
        c->get_stanza(name.data(), STANZA_MACHINE), "cluster_machine");
    return static_cast<bool>(st);
}

// 161 for the step to the listed machines of the cluster.
void remove_unknown_step(const char *who, string &stepId, int64_t when,
                         const std::vector<string> &machines) {
    // Builds one message for all destinations. Without a current step host nothing is sent and the
    // call has no effect.
    ScheddStepHost *d = ScheddStepHost::current();
    if (!d) return;
    HierarchicalCommunique *message = new HierarchicalCommunique(2, 4, 0);
    for (const string &m : machines) {
        // The names come from the report itself, so each is looked up in the administration file
        // before it becomes a destination. Names that fail are logged and left out; the others
        // still get the order.
        if (!cluster_machine(m)) {
            dprintfx(D_ALWAYS | D_SECURITY,
                     "H_STATUS_UPDATE: %s is not a machine of the cluster; no order for step %s "
                     "goes to it.\n",
                     m.data(), stepId.data());
            continue;
        }
        message->addDestination(m);
        dprintfx(D_HIERARCHICAL,
                 " %s: Added destination machine %s for step %s. Total destinations %d\n", who,
                 m.data(), stepId.data(), message->destinationCount());
    }
    // If every name was turned down there is nobody to send to, and the message is given back
    // here. On the sending way it is handed to sendHierJobCmd and not touched again.
    if (message->destinationCount() == 0) {
        message->rel_ref("remove_unknown_step");
        return;
    }
    d->sendHierJobCmd(message, stepId, 161, nullptr, static_cast<long>(when));
}

}  // namespace

HierarchicalStatusUpdateInboundTransaction::~HierarchicalStatusUpdateInboundTransaction() {}

void HierarchicalStatusUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Same course as for a single status, with one lock, one batch and one answer for the whole list.
// Pairs are judged one by one, so a bad pair does not stop the others, and the answer 1 does not
// say that every pair was applied.
void HierarchicalStatusUpdateInboundTransaction::do_command() {
    static const char *label = "StatusUpdateInboundTx";
    MzStream &s = *_stream;
    s.decode();
    const char *from = name_of(_peer);
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving step id from Startd on %s.\n", from);
        _result = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ HierarchicalStatusCmd stepid %s\n", _step_id.data());
    int when = 0;
    if (!s.route(when)) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 from, _step_id.data());
        _result = 0;
        return;
    }
    _dispatch_time = when;
    string sent = dispatchLogTime(_dispatch_time);
    ReportedList list;
    Element *e = &list;
    // The tests run in this order and stop at the first failure. The size is known only after
    // decoding: 8192 pairs pass, 8193 are treated like an unreadable report and get no answer.
    if (!Element::route_decode(s, e) || list.count() > MAX_PAIRS || !s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd "
                 "on %s.\n",
                 _step_id.data(), sent.data(), from);
        // A decode that failed part way may already have put pairs in the list.
        release_list(list);
        _result = 0;
        return;
    }
    // Copies of all the names, for the case that the step turns out to be unknown here.
    std::vector<string> listed;
    {
        UiLink<ReportedList::AttributedAssociation> *cur = nullptr;
        while (auto *a = list._associations.next(cur)) listed.push_back(a->_object->name());
    }
    ScheddRegistry *registry = ScheddRegistry::current();
    ScheddStepOrders *d = ScheddStepOrders::current();
    ScheddStep *record = registry && d ? registry->findStep(_step_id, label) : nullptr;
    QdStep *st = record ? record->step() : nullptr;
    // Kept apart from ack because there are two kinds of refusal. No such step, or another
    // dispatch: known is false and the listed machines get the removal. A sender outside the step:
    // known is true, so the report is refused but no order goes out on its word.
    bool known = false;
    int ack = -1;
    if (!record) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at "
                 "%s).\n",
                 _step_id.data(), sent.data());
    } else if (!st) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 _step_id.data(), sent.data());
    } else {
        record->ShareLock(label);
        int64_t current = st->dispatch_time;
        // Used below only as a yes or no, so no reference is taken before the lock is dropped.
        MzMachine *sender = StatusUpdateInboundTransaction::senderMachine(s, _peer, st);
        record->UnLock(label);
        // Tested before the sender, so a report about an older dispatch leads to the removal
        // whoever sent it.
        if (_dispatch_time != 0 && _dispatch_time != current) {
            dprintfx(D_ALWAYS,
                     "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step "
                     "dispatch time (%s), for step %s.\n",
                     sent.data(), dispatchLogTime(current).data(), _step_id.data());
        } else if (!sender) {
            known = true;
            dprintfx(D_ALWAYS | D_SECURITY,
                     "H_STATUS_UPDATE: %s on %s is not one of the machines of step %s; the report "
                     "is refused.\n",
                     _stream->userName().data(), from, _step_id.data());
        } else {
            known = true;
            ack = 1;
        }
    }
    // The schedd does not have the step (of that dispatch): its machines
    // are told to remove it.
    if (!known) {
        dprintfx(D_HIERARCHICAL, "%s: Instantiated Hierachical Communique for step %s.\n",
                 "stepNotFound", _step_id.data());
        // The order carries the time from the report, not the step's. If the step was dispatched
        // again at 2000 and the report says 1000, the machines are told about 1000.
        remove_unknown_step("stepNotFound", _step_id, _dispatch_time, listed);
    }
    // As for a single status: one taken is answered once what it changed
    // is on disk.
    if (ack != 1 && !answer(s, ack))
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n",
                 _step_id.data());
    // Collected under the lock, sent after the answer, so that building and sending the order does
    // not hold up the step.
    std::vector<string> unmatched;
    if (ack == 1) {
        SpoolBatch batch;
        record->Lock(label);
        UiLink<ReportedList::AttributedAssociation> *cur = nullptr;
        while (auto *a = list._associations.next(cur)) {
            const string &name = a->_object->name();
            MzMachine *m = nullptr;
            Status *stored = nullptr;
            // machineAt fills stored for the same index it returns. The loop ends with m at the
            // machine of that name, or null when the step has none.
            for (int i = 0; (m = st->machineAt(i, &stored)) != nullptr; i++)
                if (m->name() == name) break;
            if (!m || !stored) {
                dprintfx(D_ALWAYS | D_SECURITY,
                         "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                         _step_id.data(), name.data());
                unmatched.push_back(name);
                continue;
            }
            // An ended status is final. If a report names a machine twice and the first pair ends
            // it, the second is skipped here. The machine is not put among the unmatched, as it
            // does belong to the step.
            if (stored->isTerminated()) {
                dprintfx(D_ALWAYS,
                         "H_STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                         _step_id.data(), name.data());
                continue;
            }
            Status *received = a->_attribute;
            if (!received) {
                dprintfx(D_ALWAYS, "H_STATUS_UPDATE:%s Null Status is received for machine %s .\n",
                         _step_id.data(), name.data());
                continue;
            }
            dprintfx(D_SCHEDD,
                     "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                     _step_id.data(), received->stateName(), name.data());
            // The step's state is read afresh for each pair, because jobStatusCommand for an
            // earlier pair may have moved it on.
            if (!fsmCheck(st->state_code, stored->state_code, received->state_code)) {
                dprintfx(D_ALWAYS,
                         "H_STATUS_UPDATE: Cannot update step status. Current step status is %s, "
                         "the step machine status is %s, received step machine status is %s.\n",
                         Step::stateName(st->state_code), stored->stateName(),
                         received->stateName());
                dprintfx(D_ALWAYS, "H_STATUS_UPDATE: The received step status will be ignored.\n");
                continue;
            }
            stored->update(*received);
            d->jobStatusCommand(m, record);
        }
        record->UnLock(label);
        batch.commit();
        if (!answer(s, ack))
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n",
                     _step_id.data());
        if (!unmatched.empty())
            remove_unknown_step("HierarchicalStatusUpdateInboundTransaction", _step_id,
                                _dispatch_time, unmatched);
    }
    if (record) record->rel_stepRef(label);
    // The received statuses live in the list, so it is emptied only after the last pair has been
    // applied.
    release_list(list);
    _result = 1;
}

// --- 102 ---

HierarchicalFailureInboundTransaction::~HierarchicalFailureInboundTransaction() {}

void HierarchicalFailureInboundTransaction::set_thread_control() { Thread::loseControl(); }

void HierarchicalFailureInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    HierarchicalCommunique::Failures failed;
    // Null from the start, so that the holder below has nothing to give back when the read fails
    // before a payload was made.
    HierarchicalData *payload = nullptr;
    const bool read = HierarchicalCommunique::routeFailure(s, failed, payload) && s.skiprecord();
    // The decoded payload comes with a reference, given back on every way.
    RefHolder<HierarchicalData> held = RefHolder<HierarchicalData>::adopt(
        payload, "HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
    if (!read) {
        dprintfx(D_ALWAYS, "H_FAILURE: The failure report from %s cannot be read.\n",
                 name_of(_peer));
        _result = 0;
        return;
    }
    // Answered before the payload acts, so the sender does not wait for that work. The result is
    // not looked at: the failures are handled even if the answer gets lost.
    answer(s, 1);
    dprintfx(D_ALWAYS, "H_FAILURE: %s reports %d failed destinations of a %s.\n", name_of(_peer),
             int(failed.size()), payload->type_name());
    payload->reportFailures(failed);
    held.release();
    _result = 1;
}

// --- the state machine's entry ---

void ScheddStepMachine::jobStatusCommand(MzMachine *machine, ScheddStep *record) {
    // Brings the step in line with the machine's stored status, which the caller has already
    // updated. The callers shown hold the step's exclusive lock around it.
    QdStep *st = record ? record->step() : nullptr;
    if (!st || !machine) return;
    Status *status = st->machineStatus(machine);
    if (!status) return;
    status->pending_update = 0;
    // The first positive start time to arrive stays. If one machine reports 500 and another 480
    // afterwards, the step keeps 500.
    if (st->start_time == 0 && status->start_time > 0) st->start_time = status->start_time;
    int i = machineIndex(record, machine);
    if (i < 0) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n",
                 record->stepId().data(), machine->name().data());
        return;
    }
    // The record keeps a pointer to the step's own Status, not a copy. The array may be missing or
    // shorter than the step's machine list, hence both tests.
    if (record->machineStatus && i < record->machineCount) record->machineStatus[i] = status;
    dprintfx(D_SCHEDD, "jobStatusCommand: Step %s: status %s of machine %s applied.\n",
             record->stepId().data(), status->stateName(), machine->name().data());
    _orders.updateJobStatus(record, status->state_code, i);
}

// Entry with untyped arguments: the first must be a ScheddStep, the second an MzMachine. The
// caller passes a step reference along with the record, which is given back here, after the unlock
// because the record may go with it.
void ScheddStepMachine::startJobStatusCommand(void *stepRecord, void *machine) {
    ScheddStep *record = static_cast<ScheddStep *>(stepRecord);
    record->Lock("startJobStatusCommand");
    if (ScheddStepOrders *d = ScheddStepOrders::current())
        d->jobStatusCommand(static_cast<MzMachine *>(machine), record);
    record->UnLock("startJobStatusCommand");
    record->rel_stepRef("startJobStatusCommand");
}
