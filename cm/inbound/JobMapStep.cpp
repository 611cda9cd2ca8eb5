// After a JobNew on a local cluster of a scale-across set: the job maps of
// the received jobs that are local copies of scale-across jobs go back to
// their schedd, whose machine is marked up as a remote schedd.
#include <ctime>
#include <vector>

#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Credential.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/debug.h"

namespace {

// The flag word's mark of a copy the main cluster distributed to this
// cluster; the admission turns it into the step's SV_DISTRIBUTED, which a
// job received here has not gone through yet.
constexpr int kFlagDistributed = 0x2000;

bool distributed_copy(cmStep *s) {
    return s->isDistributed() || (s->vars.flags & kFlagDistributed) != 0;
}

cmStep *first_step(cmJob *job) {
    UiLink<Step> *cur = nullptr;
    return dynamic_cast<cmStep *>(job->getFirstStep(cur));
}

// prepareMap gives a calloc'ed datum; the job-map order takes new'ed ones.
datum *as_new(datum *&d) {
    datum *owned = new datum(*d);
    free(d);
    d = nullptr;
    return owned;
}

void free_map(datum *d) {
    if (d == nullptr) return;
    free(d->dptr);
    free(d);
}

}  // namespace

void JobNewCommand::send_job_maps() {
    static const char *sig = "JobNewCommand::receive_steps";
    ReservationContext *negotiator = ReservationContext::the();
    MzCluster *cl =
        negotiator && negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr;
    bool local = cl != nullptr && cl->isScaleAcrossLocal();
    if (cl) cl->rel_ref(sig);
    if (!local) return;

    std::vector<cmJob *> found;
    dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in %s\n", sig);
    mz_write_lock(negotiator->jobpath.lock, "jobpath", sig);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in %s\n", sig);
    // The backfill and Hold-and-Defer schedulers take the received jobs in
    // on the negotiate thread, after this answer: a job not in the tree yet
    // is the one received here (this transaction holds it), whose maps are
    // the same.
    for (int i = 0; i < jobs.size(); i++) {
        cmStep *s = first_step(jobs[i]);
        if (s == nullptr || !s->isScaleAcross()) continue;
        string id = jobs[i]->id();
        cmJob *j = negotiator->jobpath.do_find(&id);
        if (j == nullptr) {
            j = jobs[i];
            j->get_ref(sig);
        }
        found.push_back(j);
    }
    mz_unlock(negotiator->jobpath.lock, "jobpath", sig);
    dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in %s\n", sig);

    for (cmJob *job : found) {
        cmStep *s = first_step(job);
        if (s != nullptr && distributed_copy(s)) {
            Credential *cred = job->credential();
            uint32_t second = cred && (cred->flags & 0x2000) ? 0x3a00006bu : 0x3a00006au;
            datum *job_map = job->prepareMap(0x3a000069u);
            datum *cred_map = job->prepareMap(second);
            if (job_map && cred_map) {
                Machine *found_m = Machine::get_machine(job->schedd_host.data());
                cmMachine *m = dynamic_cast<cmMachine *>(found_m);
                if (m != nullptr) {
                    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig,
                             m->name().data());
                    m->machine_lock.p();
                    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig,
                             m->name().data());
                    if (!(m->state_flags & cmMachine::SCHEDD_UP)) {
                        m->state_flags |= cmMachine::SCHEDD_UP;
                        m->schedd_state = MzMachine::SCHEDD_AVAIL;
                        m->last_heard = static_cast<int>(time(nullptr));
                        dprintfx(D_MUSTER, "Remote Schedd on machine %s is up\n", m->name().data());
                    }
                    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig,
                             m->name().data());
                    m->machine_lock.v();
                    datum *jm = as_new(job_map);
                    datum *cr = as_new(cred_map);
                    m->queueSchedd(new SendJobMapOutboundTransaction(job, jm, cr));
                }
                if (found_m) found_m->rel_ref(sig);
            }
            free_map(job_map);
            free_map(cred_map);
        }
        job->rel_ref(sig);
    }
}
