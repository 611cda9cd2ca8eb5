// After a JobNew on a local cluster of a scale-across set: the job maps of
// the received jobs that are local copies of scale-across jobs go back to
// their schedd, whose machine is marked up as a remote schedd.
#include <vector>

#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

cmStep *first_step(cmJob *job) {
    UiLink<Step> *cur = nullptr;
    return dynamic_cast<cmStep *>(job->getFirstStep(cur));
}

}  // namespace

void JobNewCommand::send_job_maps() {
    static const char *sig = "JobNewCommand::receive_steps";
    ReservationContext *negotiator = ReservationContext::the();
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        negotiator && negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr, sig);
    bool local = cl && cl->isScaleAcrossLocal();
    cl.release();
    if (!local) return;

    // Held to the end of their answer, also past a throw.
    std::vector<RefHolder<cmJob>> found;
    dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in %s\n", sig);
    SemaphoreHolder jobpath(negotiator->jobpath.lock, SemaphoreHolder::WRITE, "jobpath", sig);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in %s\n", sig);
    // The backfill and Hold-and-Defer schedulers take the received jobs in
    // on the negotiate thread, after this answer: a job not in the tree yet
    // is the one received here (this transaction holds it), whose maps are
    // the same.
    for (int i = 0; i < jobs.size(); i++) {
        cmStep *s = first_step(jobs[i]);
        if (s == nullptr || !s->isScaleAcross()) continue;
        string id = jobs[i]->id();
        if (cmJob *j = negotiator->jobpath.do_find(&id))
            found.push_back(RefHolder<cmJob>::adopt(j, sig));
        else
            found.emplace_back(jobs[i], sig);
    }
    jobpath.release();
    dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in %s\n", sig);

    for (RefHolder<cmJob> &job : found) {
        returnJobMaps(job.get(), sig);
        job.release();
    }
}
