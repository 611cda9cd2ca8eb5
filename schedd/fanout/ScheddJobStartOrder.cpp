#include "schedd/fanout/ScheddJobStartOrder.h"

#include <vector>

#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

ScheddJobStartOrder::ScheddJobStartOrder(int f) : JobStartOrder(f) {}

ScheddJobStartOrder::~ScheddJobStartOrder() {
    if (_step) _step->rel_ref("virtual ScheddJobStartOrder::~ScheddJobStartOrder()");
}

JobStartOrder *ScheddJobStartOrder::allocScheddJobStartOrder(int first) {
    return new ScheddJobStartOrder(first);
}

void ScheddJobStartOrder::setStep(QdStep *step) {
    if (step != _step) {
        if (step) step->get_ref("void ScheddJobStartOrder::setStep(QdStep*)");
        if (_step) _step->rel_ref("void ScheddJobStartOrder::setStep(QdStep*)");
        _step = step;
    }
    setJob(step ? step->job() : nullptr);
    stepId = step ? step->id() : string();
    _sent_for = step ? step->dispatch_time : 0;
}

int ScheddJobStartOrder::encode(MzStream &s) {
    int rc = JobStartOrder::encode(s);
    if (!rc) return rc;
    if (_step && (_step->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) && !clusterName.empty())
        MZ_NOT_BUILT("the cluster buffers of a scale-across start order");
    return rc;
}

void ScheddJobStartOrder::reportFailure() {
    static const char *label = "HierarchicalJobStartFailed";
    QdDaemon *d = QdDaemon::theQdDaemon;
    if (!d) return;
    ScheddStep *record = d->findStep(stepId, label);
    if (!record) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", stepId.data());
        return;
    }
    QdStep *st = record->step();
    if (!st) {
        dprintfx(D_ALWAYS, "The Step object is not found for the step (%s).\n", stepId.data());
        record->rel_stepRef(label);
        return;
    }
    // The order names the dispatch it was made for: a report about an
    // earlier dispatch leaves the step alone.
    Step *sent = _step ? nullptr : step();
    int64_t sentFor = _step ? _sent_for : sent ? sent->dispatch_time : 0;
    struct Failed {
        MzMachine *machine;
        string name;
        int code;
    };
    std::vector<Failed> failed;
    record->Lock(label);
    if (sentFor != 0 && sentFor != st->dispatch_time) {
        dprintfx(D_ALWAYS,
                 "The start order of step %s (dispatched at %lld) is not of its current dispatch "
                 "(%lld); its failures are ignored.\n",
                 stepId.data(), (long long)sentFor, (long long)st->dispatch_time);
        record->UnLock(label);
        record->rel_stepRef(label);
        return;
    }
    string name;
    int code = 0;
    for (int i = 0; getErrorMachine(i, name, code); i++) {
        MzMachine *m = nullptr;
        Status *status = nullptr;
        for (int k = 0; (m = st->machineAt(k, &status)) != nullptr; k++)
            if (m->name() == name) break;
        if (!m) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.data());
            continue;
        }
        if ((code & HIC_RELEASE_ONLY) && status) status->state(Status::IDLE);
        m->get_ref(label);
        failed.push_back({m, name, code});
    }
    record->UnLock(label);
    bool rejected = false;
    for (Failed &f : failed) {
        if (!rejected && !(f.code & HIC_RELEASE_ONLY)) {
            rejected = true;
            string text;
            hicErrorString(f.code, text);
            dprintfx(D_SCHEDD, "The Step (%s) is being rejected due to error(%s) on node (%s).\n",
                     stepId.data(), text.data(), f.name.data());
            string reason =
                string::format("Hierarchical Job Start error (%s) for Job (%s) on (%s).\n",
                               text.data(), stepId.data(), f.name.data());
            d->forceReject(record, f.machine, reason);
        }
        f.machine->rel_ref(label);
    }
    record->rel_stepRef(label);
}
