// The negotiator's scans for the user commands and its machines' status walk.
#include <vector>

#include "cm/state/NegotiatorContext.h"
#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/ScanSteps.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/model/Machine.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/debug.h"

// The job's own step list supplies the ids, and global_steppath supplies the negotiator's step for
// each id. A null job_id, an unknown job or a null command adds nothing to the result.
void NegotiatorContext::scan_steps(Vector<cmStep *> *result, string *job_id, ScanSteps *command) {
    static const char *sig = "void cm::scan_steps(Vector<cmStep*>*, string*, UserCommand*)";
    if (job_id == nullptr) return;
    cmJob *job = jobpath.find(job_id);
    if (job == nullptr) return;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        string id = s->id();
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", sig);
        // find_r takes and gives up the table's read lock inside the call, so from here on the
        // step is kept only by the reference the look-up took. That reference must either move
        // into the result or be released below.
        cmStep *step = global_steppath.find_r(&id);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", sig);
        if (step == nullptr) continue;
        if (command != nullptr && command->check_step(step) != 0)
            result->insert(step);  // with the reference of the look-up
        else
            step->rel_ref(sig);
    }
    // Pairs with the reference taken by jobpath.find, and comes last because the walk above reads
    // the job's step list.
    job->rel_ref(sig);
}

void NegotiatorContext::scan_steps(Vector<cmStep *> *result, cmMachine *schedd,
                                   ScanSteps *visitor) {
    if (schedd == nullptr) return;
    schedd->schedd_steppath.scan(ScanSteps::update_list, result, visitor);
}

void NegotiatorContext::scan_steps(Vector<cmStep *> *result, UserRec *user, ScanSteps *visitor) {
    if (user == nullptr) return;
    user->class_records.do_scan(
        [](AuxClassRec *rec, void *steps, void *v) {
            // The lambda captures nothing, so result and visitor travel as the two opaque
            // arguments of do_scan and are handed on unchanged to update_list. Queued steps are
            // offered before those not queued.
            rec->queued_queue.do_scan(ScanSteps::update_list, steps, v);
            rec->not_queued_queue.do_scan(ScanSteps::update_list, steps, v);
        },
        result, visitor);
}

void NegotiatorContext::scan_steps(Vector<cmStep *> *result, ScanSteps *visitor) {
    static const char *sig = "void cm::scan_steps(Vector<cmStep*>*, ScanSteps*)";
    const char *who = "scan_steps - all";
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", who);
    // Held from before the first machine until completedpath is done, and taken before any machine
    // lock. Code that needs both locks has to keep this order or it can deadlock with this walk.
    update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", who);

    // The machines are taken out of the table with a reference and visited
    // after its lock is given up, one machine lock at a time: the table is
    // also looked up under a step's lock.
    for (cmMachine *m : configured_machines(*this, sig)) {
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, m->name().data());
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, m->name().data());
        m->running_steps.scan(ScanSteps::update_list, result, visitor);
        m->pending_steps.scan(ScanSteps::update_list, result, visitor);
        m->machine_lock.v();
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, m->name().data());
        m->rel_ref(sig);
    }

    // This table holds class records rather than steps, so its callback is ClassRec::scan and not
    // update_list.
    classpath.scan(ClassRec::scan, result, visitor);
    dprintfx(D_LOCKING, " LOCK: classpath released for %s\n", who);
    deferred_queue.scan(ScanSteps::update_list, result, visitor);
    dprintfx(D_LOCKING, " LOCK: deferred released for %s\n", who);
    holdpath.scan(ScanSteps::update_list, result, visitor);
    completedpath.scan(ScanSteps::update_list, result, visitor);

    update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", who);
}

// Returns the result of the last callback made, or 1 when none was made. A callback that returns 0
// ends the walk: with three machines answering 1 and then 0, the third is not visited and 0 is
// returned.
int NegotiatorContext::send_status(int (*callback)(cmMachine *, void *), void *argument) {
    static const char *sig = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
    std::vector<cmMachine *> machines = configured_machines(*this, sig);
    // The lock trace is asked for once a walk, not three times a machine.
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    int rc = 1;
    size_t i = 0;
    for (; i < machines.size(); i++) {
        cmMachine *m = machines[i];
        const char *name = m->name().data();
        if (trace)
            dprintfx(D_LOCKING,
                     " LOCK: Requested shared lock for cm_machine for machine %s in "
                     "cm::send_status\n",
                     name);
        m->machine_lock.pr();
        if (trace)
            dprintfx(D_LOCKING,
                     " LOCK: Acquired shared lock for cm_machine for machine %s in "
                     "cm::send_status\n",
                     name);
        // A skipped machine leaves rc as it was. That value cannot be 0 here, since a 0 would have
        // ended the walk, so a skip never stops it.
        if (callback != nullptr && (m->state_flags & cmMachine::HEARD_FROM) != 0)
            rc = callback(m, argument);
        m->machine_lock.v();
        if (trace)
            dprintfx(D_LOCKING,
                     " LOCK: Released shared lock for cm_machine for machine %s in "
                     "cm::send_status\n",
                     name);
        m->rel_ref(sig);
        if (rc == 0) {
            // This machine's reference is already released, so the index moves past it before the
            // loop below releases the rest. Without the step it would be released twice.
            i++;
            break;
        }
    }
    // Does nothing after a full walk, because i then equals the size. After an early stop it gives
    // back the references of the machines not reached.
    for (; i < machines.size(); i++) machines[i]->rel_ref(sig);
    return rc;
}
