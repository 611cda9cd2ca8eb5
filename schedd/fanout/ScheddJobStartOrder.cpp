/*
 * Carries a step's start order down the fan-out tree and turns failures that come back into a
 * rejection of the step. setStep ties the order to a step and notes its dispatch time, and encode
 * adds a cluster's map buffers for a scale-across step. reportFailure compares that dispatch time
 * with the current one, gathers the failed machines under the step's lock, and rejects only after
 * releasing it.
 */
#include "schedd/fanout/ScheddJobStartOrder.h"

#include <vector>

#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/fanout/FanoutFailure.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/SemaphoreHolder.h"

ScheddJobStartOrder::ScheddJobStartOrder(int f) : JobStartOrder(f) {}

ScheddJobStartOrder::~ScheddJobStartOrder() {
    if (_step) _step->rel_ref("virtual ScheddJobStartOrder::~ScheddJobStartOrder()");
}

JobStartOrder *ScheddJobStartOrder::allocScheddJobStartOrder(int first) {
    return new ScheddJobStartOrder(first);
}

void ScheddJobStartOrder::setStep(QdStep *step) {
    // The new step is referenced before the old one is released. Setting the same step again
    // leaves the references alone but still refreshes the id and the dispatch time below.
    if (step != _step) {
        if (step) step->get_ref("void ScheddJobStartOrder::setStep(QdStep*)");
        if (_step) _step->rel_ref("void ScheddJobStartOrder::setStep(QdStep*)");
        _step = step;
    }
    setJob(step ? step->job() : nullptr);
    stepId = step ? step->id() : string();
    // Copied here because the step's own dispatch time changes if it is dispatched again while
    // this order is still out.
    _sent_for = step ? step->dispatch_time : 0;
}

int ScheddJobStartOrder::encode(MzStream &s) {
    static const char *sig = "virtual int ScheddJobStartOrder::encode(MzStream&)";
    int rc = JobStartOrder::encode(s);
    if (!rc) return rc;
    if (!_step || !(_step->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) || clusterName.empty())
        return rc;
    // The buffers the cluster's negotiator made for the job go with its
    // order, read under the step's read lock (the send thread holds no
    // lock of the step).
    Semaphore &lock = _step->stepLock();
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", sig, __LINE__,
             stepId.data(), lock.value());
    PlainHold hold(lock, PlainHold::READ);
    dprintfx(D_MUSTER, "%s: Routing buffers for scale across step %s.\n", sig, stepId.data());
    QdStep::ClusterCursor cur = nullptr;
    // A cluster without an entry in the step yields null; no buffers are added and the order still
    // counts as encoded.
    QdClusterAttribute *a =
        _step->stepCluster(clusterName, cur) ? _step->clusterAttribute(cur) : nullptr;
    if (a) {
        const struct {
            int item;
            const char *name;
            const datum *map;
        } maps[] = {{MZ_JobMapBuffer, "JobMapBuffer", a->jobMap()},
                    {MZ_CredentialMapBuffer, "CredentialMapBuffer", a->credMap()}};
        for (const auto &m : maps) {
            if (m.map == nullptr) continue;
            dprintfx(D_MUSTER, "%s: Routing %s for scale across step %s.\n", sig, m.name,
                     stepId.data());
            // Each block is preceded by its item number, which tells the reader which map follows,
            // since either one may be absent.
            int tag = m.item;
            datum block = *m.map;
            if (!s.route(tag) || !s.route(block)) {
                // Leaves the loop instead of returning, so the lock release below is still logged
                // and carried out.
                rc = 0;
                break;
            }
        }
    }
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", sig, __LINE__,
             stepId.data(), lock.value());
    hold.release();
    return rc;
}

void ScheddJobStartOrder::reportFailure() {
    static const char *label = "HierarchicalJobStartFailed";
    ScheddStepOrders *d = nullptr;
    ScheddStep *record = failed_order_step(stepId, label, d);
    // The record comes with a step reference under label, which each later way out of this method
    // has to release.
    if (!record) return;
    QdStep *st = record->step();
    if (!st) {
        dprintfx(D_ALWAYS, "The Step object is not found for the step (%s).\n", stepId.data());
        record->rel_stepRef(label);
        return;
    }
    // The order names the dispatch it was made for: a report about an
    // earlier dispatch leaves the step alone.
    Step *sent = _step ? nullptr : step();
    // An order without _step takes the time from the step it carries. A time of 0 means it is
    // unknown, and the check below lets it pass.
    int64_t sentFor = _step ? _sent_for : sent ? sent->dispatch_time : 0;
    struct Failed {
        MzMachine *machine;
        string name;
        int code;
    };
    std::vector<Failed> failed;
    record->Lock(label);
    // If the order was made for dispatch 1000 and the step has since been dispatched at 2000, its
    // failures must not reject the new run.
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
        // Running off the end leaves m null, which marks a machine that is not part of the step;
        // it is logged and skipped.
        for (int k = 0; (m = st->machineAt(k, &status)) != nullptr; k++)
            if (m->name() == name) break;
        if (!m) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.data());
            continue;
        }
        // A release-only failure frees the machine's status but does not reject the step.
        if ((code & HIC_RELEASE_ONLY) && status) status->state(Status::IDLE);
        // This reference keeps the machine valid after the unlock, until the second loop is done
        // with it.
        m->get_ref(label);
        failed.push_back({m, name, code});
    }
    record->UnLock(label);
    bool rejected = false;
    for (Failed &f : failed) {
        // The step is rejected once, for the first failure that is not release-only; with two such
        // failures, the second machine is only released.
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
