/*
 * Keeps the scheduler's shared bookkeeping: the clusters it was configured with, the class
 * domains, the machine change times, the wall-clock queues and the intake of new jobs. Much of it
 * works on records reached through the NegotiatorContext, and the methods that need that context
 * return early while there is none. Trees and lists are walked under their own locks. References
 * are moved rather than copied where a list changes hands, so each release here pairs with a
 * reference that a caller, a queue or a list handed over.
 */
#include "cm/scheduler/Scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "cm/state/ClassRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"

Scheduler::Scheduler(int kind) : scheduler_type(kind) {}

// Gives back one reference for each entry, so a cluster that was configured, replaced and
// configured again is released twice, once for each time it was taken.
Scheduler::~Scheduler() {
    for (MzCluster *c : _configured_clusters) c->rel_ref("Scheduler::take_configured_cluster");
}

void Scheduler::take_configured_cluster(MzCluster *held) {
    if (held == nullptr) return;
    // The cluster already in use adds no entry, so the reference that came with this call is given
    // back at once.
    if (held == resource_cluster.load()) {
        held->rel_ref("Scheduler::take_configured_cluster");
        return;
    }
    // The reference is stored before the pointer is published, and the replaced cluster keeps its
    // entry, so a thread that loaded the old pointer can go on reading it.
    _configured_clusters.push_back(held);
    resource_cluster = held;
}

namespace {

// Scan callback; the increment comes before the assignment, so the first class gets 1 and not 0.
void number_class(ClassRec *c, void *counter, void *) {
    c->class_number = ++*static_cast<int *>(counter);
}

}  // namespace

void Scheduler::scheduler_init() {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) return;
    // Domain numbering: the classes in tree order get 1, 2, 3, ...
    static const char *sig = "virtual void Scheduler::scheduler_init()";
    int counter = 0;
    {
        // Held only for the numbering; the block ends before the server path is locked, so the two
        // holds never overlap here.
        SemaphoreHolder classes(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath",
                                sig);
        negotiator->classpath.do_scan(number_class, &counter, nullptr);
    }
    // Each machine of the server path joins the domain of one of its run
    // classes: the first whose number is a domain already, else the
    // smallest; a machine without run classes is a domain of its own.
    std::vector<int> domains;
    BT_Path::List machines(0, 5);
    PlainHold servers(negotiator->serverpath.lock, PlainHold::READ);
    for (void *e = negotiator->serverpath.path.locate_first(machines); e != nullptr;
         e = negotiator->serverpath.path.locate_next(machines)) {
        cmMachine *m = static_cast<cmMachine *>(e);
        SemaphoreHolder machine_lock(m->machine_lock, SemaphoreHolder::WRITE, "cm_machine", sig);
        // The start value is larger than any number the scan is expected to give, so the first
        // class replaces it. A machine without run classes keeps it and, as existing stays 0, adds
        // one entry to domains for itself.
        int domain = 99999999, existing = 0;
        std::vector<ClassRec *> classes;
        BT_Path::List runs(0, 5);
        for (void *r = m->runclasses.path.locate_first(runs); r != nullptr;
             r = m->runclasses.path.locate_next(runs)) {
            ClassRec *c = static_cast<RunClassRec *>(r)->_class;
            if (c == nullptr) continue;
            classes.push_back(c);
            // Once a domain is found the choice is settled, but the remaining classes are still
            // collected because they are renumbered below.
            if (existing) continue;
            // A number that is a domain already wins even over a smaller one seen earlier in the
            // same machine.
            if (std::find(domains.begin(), domains.end(), c->class_number) != domains.end()) {
                domain = c->class_number;
                existing = 1;
            } else if (c->class_number < domain) {
                domain = c->class_number;
            }
        }
        // Writing the domain back into the classes is what links machines. Say the first machine
        // runs classes 1 and 3: both become 1 and domain 1 is recorded. A second one running 2 and
        // 3 then finds 1 through class 3, class 2 becomes 1 too, and the count stays 1.
        for (ClassRec *c : classes) c->class_number = domain;
        if (!existing) domains.push_back(domain);
        dprintfx(D_NEGOTIATE, "For machine %s, existing domain is %d, its domain is %d\n",
                 m->name().data(), existing, domain);
    }
    servers.release();
    number_of_domains = static_cast<int>(domains.size());
    dprintfx(D_NEGOTIATE, "Number of domains is %d\n", number_of_domains);
}

// A null machine reports a change tied to no single machine: the memo and the scheduler's change
// time are still updated, and only the machine's own stamp is skipped. Both stamps take the same
// value, in whole seconds.
void Scheduler::inform_changes(cmMachine *m) {
    RequirementMemo::machinesChanged();
    int now = static_cast<int>(time(nullptr));
    machine_change_time = now;
    if (m == nullptr) return;
    m->changes_time = now;
    dprintfx(
        D_FULLDEBUG,
        "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
        m->name().data(), now);
}

namespace {

// The wall-clock queues hold a reference on each step they hold; a step
// whose end time changed is put back in its new place. The step's id is
// made only for a log line that is on (every start passes here).
void keep_wallclock(TimeDelayQueue &q, cmStep *s, int end, const char *added, const char *removed) {
    switch (s->state_code) {
        case Step::PENDING:
        case Step::RUNNING:
            // References follow what the queue calls report, so repeated calls leave one reference
            // and not one per call. The release comes before the new reference, so the caller
            // needs a reference of its own on the step.
            if (q.dequeue(s)) s->rel_ref("wall-clock queue");
            if (q.enqueue(s)) s->get_ref("wall-clock queue");
            if (dprintf_flag_is_set(D_NEGOTIATE)) dprintfx(D_NEGOTIATE, added, s->id().data(), end);
            break;
        case Step::IDLE:
        case Step::COMPLETED:
        case Step::REMOVED:
            if (q.dequeue(s)) s->rel_ref("wall-clock queue");
            if (dprintf_flag_is_set(D_NEGOTIATE)) dprintfx(D_NEGOTIATE, removed, s->id().data());
            break;
        default:
            break;
    }
}

}  // namespace

// The two limits are judged apart: with a hard limit of 3600 and a soft limit of -1 only the hard
// queue is touched. The end times must be set on the step before the call.
void Scheduler::manage_wallclockqueue(cmStep *s) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (s == nullptr || negotiator == nullptr) return;
    if (static_cast<int>(s->stepVars().wall_clock_limit._hard) != -1)
        keep_wallclock(negotiator->wallclock_hard_queue, s, s->_expected_end_time,
                       "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to "
                       "wallclockhardqueue\n",
                       "Scheduler::manage_wallclockqueue:: removed Step %s removed from "
                       "wallclockhardqueue\n");
    if (static_cast<int>(s->stepVars().wall_clock_limit._soft) != -1)
        keep_wallclock(negotiator->wallclock_soft_queue, s, s->_soft_limit_end_time,
                       "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to "
                       "wallclocksoftqueue\n",
                       "Scheduler::manage_wallclockqueue:: removed Step %s from "
                       "wallclocksoftqueue\n");
}

void Scheduler::processNewJobs(std::vector<cmJob *> *out) {
    static const char *sig = "void Scheduler::processNewJobs(std::vector<cmJob*>*)";
    dprintfx(D_PERF_DETAIL, "processNewJobs: Entered\n");
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) {
        dprintfx(D_PERF_DETAIL, "processNewJobs: Exiting(%d)\n", 0);
        return;
    }
    // "new_jobs_list" guards the list alone: the batch is taken out under it
    // and taken in (steps, machines, the trees) after it is given up.
    Vector<cmJob *> arrived(0, 5);
    {
        SemaphoreHolder list_lock(negotiator->new_jobs_list_lock, SemaphoreHolder::WRITE,
                                  "new_jobs_list", sig);
        // Only pointers are copied; the references the list held pass to arrived when the list is
        // cleared.
        for (int i = 0; i < negotiator->new_jobs_list.size(); i++)
            arrived.insert(negotiator->new_jobs_list[i]);
        negotiator->new_jobs_list.clear();
    }
    negotiator->process_received_steps(&arrived);
    // The list's references: handed to the caller's list or given back.
    for (int i = 0; i < arrived.size(); i++) {
        cmJob *job = arrived[i];
        // Empty entries are skipped, so out never receives a null job.
        if (job == nullptr) continue;
        if (out)
            out->push_back(job);
        else
            job->rel_ref(sig);
    }
    dprintfx(D_PERF_DETAIL, "processNewJobs: Exiting(%d)\n", 1);
}
