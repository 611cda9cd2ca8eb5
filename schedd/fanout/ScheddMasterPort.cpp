/*
 * Answers a master port that did not reach some of a step's startds by rejecting the step on one
 * of those machines. The payload's step id leads to the step record, and the failed destinations
 * are walked until one is found among the step's machines. The record's share lock covers only
 * that lookup and is dropped before forceReject is called.
 */
#include "schedd/fanout/ScheddMasterPort.h"

#include "coremz/model/MzMachine.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/fanout/FanoutFailure.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

ScheddMasterPort::~ScheddMasterPort() {}

HierMasterPort *ScheddMasterPort::allocScheddMasterPort() { return new ScheddMasterPort(); }

void ScheddMasterPort::reportFailure() {
    static const char *label = "HierarchicalMasterPortFailed";
    ScheddStepOrders *d = nullptr;
    ScheddStep *record = failed_order_step(stepId, label, d);
    if (!record) return;
    string name;
    int code = 0;
    for (int i = 0; getErrorMachine(i, name, code); i++) {
        if (code & HIC_RELEASE_ONLY) continue;
        MzMachine *m = nullptr;
        record->ShareLock(label);
        QdStep *st = record->step();
        for (int k = 0; st && (m = st->machineAt(k)) != nullptr; k++)
            if (m->name() == name) break;
        // Taken while the list is still locked, so the machine stays usable after the unlock until
        // forceReject is done with it.
        if (m) m->get_ref(label);
        record->UnLock(label);
        if (!m) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.data());
            continue;
        }
        string text;
        hicErrorString(code, text);
        string reason =
            string::format("Hierarchical master port error (%s) for Job (%s) on (%s).\n",
                           text.data(), stepId.data(), name.data());
        d->forceReject(record, m, reason);
        m->rel_ref(label);
        break;
    }
    record->rel_stepRef(label);
}
