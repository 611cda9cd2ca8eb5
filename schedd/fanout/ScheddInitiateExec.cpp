/*
 * Delivers the order to start a parallel step's executable and acts on the outcome. queueFor
 * places a transaction on the machine's queue, and do_command sends the step id and reads the
 * answer. A refusal vacates the step, while running out of retries rejects it through
 * cancel_requeue. Both go through ScheddStepOrders::current(), and without one they only log.
 */
#include "schedd/fanout/ScheddInitiateExec.h"

#include "coremz/model/MzMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(ScheddStep *record,
                                                                 int machineIndex)
    : OutboundTransAction(MZ_CMD_INITIATE_EXECUTABLE, MZ_SOCKET_STREAM),
      _record(record),
      _index(machineIndex) {
    _record->get_stepRef("InitiateExecOutboundTransaction");
    setRouteLevels(2, 4);
    setRetryLimit(3);
}

InitiateExecOutboundTransaction::~InitiateExecOutboundTransaction() {
    _record->rel_stepRef("InitiateExecOutboundTransaction");
}

void InitiateExecOutboundTransaction::do_command() {
    string id = _record->stepId();
    dprintfx(D_PERF | D_SCHEDD, "EXEC_START: Step %s transmitting to Startd.\n", id.data());
    MzStream &s = *_stream;
    if (s.route(id)) s.endofrecord(1);
    s.decode();
    int v = 0;
    // When no answer can be read, _answer keeps its old value and the step is left alone, so
    // silence is not taken for a refusal.
    _result = s.skiprecord() && s.route(v);
    s.encode();
    if (!_result) return;
    _answer = v;
    if (v >= 0) return;
    ScheddStepOrders *d = ScheddStepOrders::current();
    _record->Lock("InitiateExecOutboundTransaction");
    QdStep *st = _record->step();
    // The step or its machine may be gone by now; the log then shows an empty name, and without a
    // step nothing is vacated.
    MzMachine *m = st ? st->machineAt(_index) : nullptr;
    dprintfx(D_ALWAYS,
             "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
             id.data(), m ? m->name().data() : "");
    if (d && st) d->vacateStep(_record);
    _record->UnLock("InitiateExecOutboundTransaction");
}

void InitiateExecOutboundTransaction::cancel_requeue() {
    dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", _record->stepId().data());
    ScheddStepOrders *d = ScheddStepOrders::current();
    if (d)
        d->forceReject(_record, _index,
                       string("The start of the executable could not be delivered."));
}

int InitiateExecOutboundTransaction::reInit(int retryCount) {
    // With the limit of 3, counts 0 to 2 retry and 3 rejects the step.
    if (retryCount < retryLimit()) return 1;
    cancel_requeue();
    return 0;
}

void InitiateExecOutboundTransaction::queueFor(ScheddStepOrders &orders, ScheddStep *record,
                                               int i) {
    QdStep *st = record ? record->step() : nullptr;
    MzMachine *m = st ? st->machineAt(i) : nullptr;
    if (!m) return;
    orders.startdQueue(m->name())->enQueue(new InitiateExecOutboundTransaction(record, i), m);
}
