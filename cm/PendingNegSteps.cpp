// Least bodies of what the step code uses and other work provides: the
// orders it queues (each carries its fields; sending logs that it is not
// built and sends nothing) and the machine allocation record's references.
#include "cm/JobStartCommand.h"
#include "cm/Machine_Allocation.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/Scheduler.h"
#include "coremz/model/MzCluster.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "cm/JobTerminateCommand.h"
#include "cm/StepLimitOutboundTransaction.h"
#include "cm/cmStep.h"
#include "coremz/runtime/NotBuilt.h"

JobStartCommand::JobStartCommand(int code, cmStep *step)
    : OutboundStepTransAction(code, MZ_SOCKET_STREAM, step) {
    setRetryLimit(RETRY_LIMIT);
}

JobStartCommand::~JobStartCommand() { delete _run_clusters; }

JobStartCommand *JobStartCommand::make(cmStep *step) {
    int code = JOB_START;
    if (step != nullptr && step->isScaleAcross()) {
        MzCluster *c = PreemptResourcesTracker::cluster;
        if (c == nullptr && cm::thecm != nullptr && cm::thecm->scheduler != nullptr)
            c = cm::thecm->scheduler->resource_cluster;
        code = c != nullptr && c->isScaleAcrossMain() ? SCALE_ACROSS_DISPATCH : LOCAL_RESOURCES;
    }
    JobStartCommand *order = new JobStartCommand(code, step);
    order->setRouteLevels(3, 2);
    return order;
}

void JobStartCommand::addRunCluster(const string &cluster) {
    if (_run_clusters == nullptr) _run_clusters = new Vector<string>(0, 5);
    _run_clusters->insert(cluster);
}

void JobStartCommand::do_command() { MZ_NOT_BUILT("the job start order's sending"); }

JobTerminateCommand::JobTerminateCommand(cmStep *step, const string &r, int m)
    : OutboundStepTransAction(133, MZ_SOCKET_STREAM, step), reason(r), mode(m) {}

void JobTerminateCommand::do_command() { MZ_NOT_BUILT("the job terminate order's sending"); }

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int kind, const string &id)
    : OutboundTransAction(90, MZ_SOCKET_STREAM), limit_kind(kind), step_id(id) {}

void StepLimitOutboundTransaction::do_command() { MZ_NOT_BUILT("the step limit order's sending"); }

// The allocation record's references: the last release deletes it.
int Machine_Allocation::get_ref(const char *) {
    ref_lock.p();
    int n = ++ref_count;
    ref_lock.v();
    return n;
}

int Machine_Allocation::rel_ref(const char *) {
    ref_lock.p();
    int n = --ref_count;
    ref_lock.v();
    if (n <= 0) delete this;
    return n;
}
