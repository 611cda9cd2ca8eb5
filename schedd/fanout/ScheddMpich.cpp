/*
 * Takes an MPICH step's master port from its starter and passes it on to the step's machines, and
 * removes a step when its starter asks for that. Both handlers read their fields, let starterStep
 * match the sender to the step, then work on the record under its write lock and give back its
 * reference. tryToSendMasterPort needs that lock held and may be called early: it sends nothing
 * until the port is known and the machines are ready, so each of those events has to lead to a new
 * call.
 */
#include "schedd/fanout/ScheddMpich.h"

#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdStep.h"
#include "schedd/fanout/ScheddMasterPort.h"
#include "schedd/fanout/ScheddStarterService.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/RefHolder.h"

MpichReadyInboundTransaction::~MpichReadyInboundTransaction() {}
MpichTerminateStepInboundTransaction::~MpichTerminateStepInboundTransaction() {}

void MpichReadyInboundTransaction::do_command() {
    static const char *who = "MPICH_READY";
    MzStream &s = *_stream;
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive step id.\n");
        // A request that breaks off counts as a failed transaction, whereas a port out of range
        // further down is only logged and dropped.
        _result = 0;
        return;
    }
    if (!s.route(port)) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive master port.\n");
        _result = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ MpichReadyCmd stepid %s\n", stepId.data());
    dprintfx(D_SCHEDD | D_FULLDEBUG, "MPICH_READY: Received port %d for step %s.\n", port,
             stepId.data());
    // Unknown steps and steps not dispatched to the sender alike.
    ScheddStep *record = starterStep(s, _peer, stepId, who);
    if (!record) {
        dprintfx(D_ALWAYS, "MPICH_READY: Invalid step %s.\n", stepId.data());
        return;
    }
    ScheddStepOrders *d = ScheddStepOrders::current();
    // Checked before the record is touched, so a bad value cannot replace a port told earlier. A
    // stored 0 would also pass for a known port in tryToSendMasterPort, which takes only negative
    // values as unknown.
    if (port <= 0 || port > 65535) {
        dprintfx(D_ALWAYS, "MPICH_READY: Port %d of step %s is not a port; ignored.\n", port,
                 stepId.data());
        // The reference that came with the record has to be given back on this early exit too.
        record->rel_stepRef(who);
        return;
    }
    // One write lock covers both storing the port and the attempt to send it. If the machines were
    // ready before the port arrived, this attempt is the one that sends.
    record->Lock(who);
    record->mpichMasterPort = port;
    tryToSendMasterPort(*ScheddRegistry::current(), *d, record);
    record->UnLock(who);
    record->rel_stepRef(who);
}

void MpichTerminateStepInboundTransaction::do_command() {
    static const char *who = "MPICH_TERMINATE";
    MzStream &s = *_stream;
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
        _result = 0;
        return;
    }
    if (!s.route(message)) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
        _result = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ MpichTerminateStepCmd stepid %s\n", stepId.data());
    dprintfx(D_SCHEDD | D_FULLDEBUG, "%s: Received MPICH terminate message %s\n", stepId.data(),
             message.data());
    ScheddStep *record = starterStep(s, _peer, stepId, who);
    if (!record) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", stepId.data());
        return;
    }
    ScheddStepOrders *d = ScheddStepOrders::current();
    record->Lock(who);
    if (QdStep *st = record->step()) {
        // Added before removeStep, so the step already carries the reason when its removal begins.
        st->messages(message);
        d->removeStep(record);
    }
    record->UnLock(who);
    record->rel_stepRef(who);
}

void tryToSendMasterPort(ScheddRegistry &registry, ScheddStepOrders &orders, ScheddStep *record) {
    static const char *sig = "void QdDaemon::tryToSendMasterPort(ScheddStep*)";
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    const string &id = record->stepId();
    dprintfx(D_SCHEDD | D_FULLDEBUG, "%s: Trying to send Master Port for step %s.\n", __func__,
             id.data());
    // Nothing goes out before the master's starter has told its port.
    if (record->mpichMasterPort < 0) {
        dprintfx(D_SCHEDD | D_FULLDEBUG, "%s: The master port of step %s is not known yet.\n",
                 __func__, id.data());
        return;
    }
    Vector<string> destinations(0, 5);
    for (int i = 0;; i++) {
        Status *status = nullptr;
        MzMachine *m = st->machineAt(i, &status);
        if (!m) break;
        // One machine that is not ready ends the whole attempt, and the names gathered so far are
        // discarded. With the first machine ready and the second still starting, the loop returns
        // at i = 1 and nobody is told the port.
        if (!status || status->state_code != Status::READY) return;
        destinations.insert(m->name());
    }
    // A step without machines leaves the loop with no readiness test made, so it is stopped here;
    // destinations[0] below relies on that.
    if (destinations.size() == 0 || st->job_type != 1) return;
    HierarchicalCommunique *message = new HierarchicalCommunique(2, 4, 1);
    message->destination(destinations);
    if (dprintf_flag_is_set(D_HIERARCHICAL))
        for (int i = 0; i < destinations.size(); i++)
            dprintfx(D_HIERARCHICAL, "H_SENDPORT: Added destination machine %s for step %s.\n",
                     destinations[i].data(), id.data());
    // The holder keeps a reference on the payload while it is filled in and handed to the message.
    RefHolder<ScheddMasterPort> port(new ScheddMasterPort(), sig);
    port->stepId = id;
    port->port = record->mpichMasterPort;
    // The master is taken to be on the first machine of the step's list, so the order in which
    // machineAt gives the machines matters.
    port->masterHost = destinations[0];
    message->data(port.get());
    message->originator(registry.ownMachineName());
    dprintfx(D_SCHEDD, "H_SENDPORT: Step %s: master port %d on %s to %d startds.\n", id.data(),
             port->port, port->masterHost.data(), destinations.size());
    orders.sendCommunique(message);
    // The message holds the payload from here on.
    port.release();
}

void registerMpichCommands(CommandTable *t) {
    if (!t) return;
    t->registerCommand(MZ_CMD_MPICH_READY, &CommandDriver<MpichReadyInboundTransaction>::run);
    t->registerCommand(MZ_CMD_MPICH_TERMINATE_STEP,
                       &CommandDriver<MpichTerminateStepInboundTransaction>::run);
}
