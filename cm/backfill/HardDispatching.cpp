// One cycle of the backfill scheduler: the locks, the initialisation, the
// passes over the fast-path, preempted, reservation and global wait queues
// in that order, the fast-path interrupt, and the end of the cycle (the top
// dogs kept for the next one, the time axis back to V0, the immediate steps
// that did not start refused).
#include <sys/time.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardRefusedShapes.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/SchedWindowAllocation.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/TopDog.h"
#include "cm/backfill/FullMachinePrefix.h"
#include "cm/scheduler/MachineWalkOrder.h"
#include "cm/scheduler/VectorMapShapes.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/NewJobArrivals.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

const char *const QUEUE_LOCK = "idle_queue.lock";
const char *const COLLECTION_LOCK = "JobStartPreemptCollection";

// The deadline now + limit, computed wide; 0 (none) for a limit of 0 or
// less, the largest time when the sum does not fit.
time_t cycle_deadline(time_t now, int limit) {
    if (limit <= 0) return 0;
    const __int128 sum = static_cast<__int128>(now) + limit;
    const __int128 top = static_cast<__int128>(INT64_MAX);
    return static_cast<time_t>(sum > top ? top : sum);
}

// Where a pass over a queue stands: the path to the step it will take next
// and the queue's change count when that path was found. While the queue
// has not changed since, the path still stands on that step, so the step
// is not searched for again.
struct QueueCursor {
    BT_Path::List list{0, 5};
    cmStep *at = nullptr;
    uint64_t changes = 0;
};

// The step the walk stands on again: true when it is still in the queue;
// next receives the step after it (with a reference) or null.
bool refind(BTreeManager<cmStep, cmStep> &queue, cmStep *step, cmStep *&next, const char *sig,
            QueueCursor &cursor) {
    mz_read_lock(queue.lock, QUEUE_LOCK, sig);
    const bool found = (cursor.at == step && cursor.changes == queue.tree.changes()) ||
                       queue.path.locate_value(cursor.list, step) == step;
    next = found ? static_cast<cmStep *>(queue.path.locate_next(cursor.list)) : nullptr;
    cursor.at = next;
    cursor.changes = queue.tree.changes();
    if (next != nullptr) next->get_ref(sig);
    mz_unlock(queue.lock, QUEUE_LOCK, sig);
    return found;
}

// The queue's first step, with a reference for the caller, or null.
cmStep *first_of(BTreeManager<cmStep, cmStep> &queue, const char *sig, QueueCursor &cursor) {
    mz_read_lock(queue.lock, QUEUE_LOCK, sig);
    cmStep *s = static_cast<cmStep *>(queue.path.locate_first(cursor.list));
    cursor.at = s;
    cursor.changes = queue.tree.changes();
    if (s != nullptr) s->get_ref(sig);
    mz_unlock(queue.lock, QUEUE_LOCK, sig);
    return s;
}

}  // namespace

bool Hard::do_dispatching_time_is_up(time_t deadline, const char *queue_name) {
    if (deadline == 0 || time(nullptr) <= deadline) return false;
    dprintfx(D_ALWAYS,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without "
             "examining steps in the %s queue.\n",
             BackfillContext::the()->cycle_time_limit, queue_name);
    return true;
}

void Hard::do_dispatching() {
    static const char *sig = "virtual void Hard::do_dispatching()";
    JobStartPreemptCollection::instance();
    dprintfx(D_PERF, "do_dispatching: Entered\n");
    BackfillContext *n = BackfillContext::the();
    // The cycle runs under the process-wide control, taken before its locks
    // and kept until they are given up. Taken back while they are held, it
    // would wait for a transaction that has it and waits for one of them
    // (an order to a schedd that took the control back with the schedd's
    // answer, a machine's report), and neither would go on.
    const int had_control = Thread::gainControl();
    mz_write_lock(n->serverpath.lock, "serverpath", sig);
    mz_write_lock(n->update_queues_lock, "Update Queues", sig);
    // Steps of one shape share their vector map while the cycle runs.
    VectorMapShapes::Scope map_shapes;
    // Steps of one key share a refusal of the cluster-wide check.
    RefusedShapes::Scope refused_shapes;
    // The full machines the placement walks need not visit again.
    FullMachinePrefix::Scope full_machines;
    // The placement walks share one machine order until the server path or
    // a virtual preemption changes it.
    MachineWalkOrder::Scope walk_order;

    time_t now = time(nullptr);
    struct timeval start;
    gettimeofday(&start, nullptr);
    dprintfx(D_ALWAYS, "MZ: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n",
             static_cast<int>(now), n->dispatch_cycle_count);

    const int limit = n->cycle_time_limit;
    if (limit > 0) dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
    time_t deadline = cycle_deadline(now, limit);

    n->fastpath_interrupt_enabled = false;
    initializeResources(now, machines_with_free_initiators, machines_with_free_dstg_initiators,
                        number_of_domains, false, nullptr);
    n->fastpath_interrupt_enabled = true;
    scale_across_cycle_start();

    dprintfx(D_NEGOTIATE, "BF PR: total fastpath job steps = %d\n", n->fastpath.count());
    if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
        n->fastpath_interrupt_enabled = false;
        do_dispatching(n->fastpath, deadline, nullptr);
        n->fastpath_interrupt_enabled = true;
    }

    dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n",
             n->systempreemptedpath.count());
    if (!do_dispatching_time_is_up(deadline, "preempted steps"))
        do_dispatching(n->systempreemptedpath, deadline, nullptr);

    // The reservation pass watches the deadline itself.
    if (do_dispatching_reservation(deadline) && n->systempreemptedpath.count() > 0 &&
        !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
        dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n",
                 n->systempreemptedpath.count());
        do_dispatching(n->systempreemptedpath, deadline, nullptr);
    }

    if (!do_dispatching_time_is_up(deadline, "global wait")) {
        dprintfx(D_NEGOTIATE, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(n->globalwaitpath, deadline, nullptr);
    }

    n->fastpath_interrupt_enabled = false;
    {
        time_t local_time = time(nullptr);
        scale_across_cycle_end(local_time);
    }
    n->fastpath_interrupt_enabled = true;
    do_dispatching_post_process();

    mz_unlock(n->serverpath.lock, "serverpath", sig);
    interactive_steps_post_process();
    mz_unlock(n->update_queues_lock, "Update Queues", sig);

    struct timeval end;
    gettimeofday(&end, nullptr);
    const double took =
        static_cast<double>(static_cast<int64_t>(end.tv_sec) - start.tv_sec) +
        static_cast<double>(static_cast<int64_t>(end.tv_usec) - start.tv_usec) / 1000000.0;
    cumulative_dispatch_time += took;
    dprintfx(D_ALWAYS, "MZ: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n",
             took, cumulative_dispatch_time, n->dispatch_cycle_count);

    // The cycle number wraps to 0 instead of overflowing.
    n->dispatch_cycle_count = n->dispatch_cycle_count == INT_MAX ? 0 : n->dispatch_cycle_count + 1;
    if (n->dispatch_cycle_count < 0) n->dispatch_cycle_count = 0;
    dprintfx(D_PERF, "do_dispatching: Exiting(%d)\n", 0);
    if (!had_control) Thread::loseControl();
}

void Hard::do_dispatching(BTreeManager<cmStep, cmStep> &queue, time_t &deadline,
                          cmReservation *res) {
    static const char *sig = "void Hard::do_dispatching(BTreeManager&, time_t&, cmReservation*)";
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    dprintfx(D_PERF, "do_dispatching(BTreeManager): Entered\n");
    BackfillContext *n = BackfillContext::the();

    {
        // In place under the queue's lock (a queued step stays while it is
        // held), written only where a coschedule set's member was marked:
        // the mark is the cycle's own, read by nothing but the cycle.
        BT_Path::List list(0, 5);
        mz_read_lock(queue.lock, QUEUE_LOCK, sig);
        for (void *e = queue.path.locate_first(list); e != nullptr;
             e = queue.path.locate_next(list)) {
            cmStep *s = static_cast<cmStep *>(e);
            if (s->_considered_in_pass != 0) s->_considered_in_pass = 0;
        }
        mz_unlock(queue.lock, QUEUE_LOCK, sig);
    }
    if (res == nullptr)
        dprintfx(D_RESERVATION, "RES: scheduling outside reservation.\n");
    else
        dprintfx(D_RESERVATION, "RES: scheduling inside reservation %s\n", res->id.data());

    // What an earlier pass refused is found again in this one.
    RefusedShapes::voidActive();
    int position = 0;
    time_t local_time = time(nullptr);
    QueueCursor cursor;
    RefHolder<cmStep> step = RefHolder<cmStep>::adopt(first_of(queue, sig, cursor), sig);
    while (step) {
        cmStep *after = nullptr;
        const bool found = refind(queue, step.get(), after, sig, cursor);
        RefHolder<cmStep> next = RefHolder<cmStep>::adopt(after, sig);
        if (!found) {
            // The step left the queue while the pass was away from it.
            step.release();
            break;
        }
        if ((step->stepVars().flags & StepVars::FLAG_COSCHEDULE) &&
            !isStepPrimaryCoSchedule(step.get(), queue)) {
            step = std::move(next);
            position++;
            continue;
        }
        if (sa_local_cycle && res == nullptr)
            processScaleAcrossSynchronization(step.get(), position, local_time);
        mz_read_lock(coll->lock, COLLECTION_LOCK, sig);
        step->stepLock().pr_promote();
        // Inside its reservation a step of a recurring job runs firm.
        if (res != nullptr && step->recurring && step->reservation_binding == 8) {
            step->stepLock().promote();
            step->reservation_binding = 4;
            step->stepLock().demote();
        }
        const bool scale_across = step->isScaleAcross();
        if (scale_across) n->fastpath_interrupt_enabled = false;
        do_dispatching_schedule_step(step.get(), position, local_time, res);
        do_dispatching_post_schedule_step(step.get());
        if (scale_across) n->fastpath_interrupt_enabled = true;
        step->stepLock().v();
        do_dispatching_process_interrupt(step.get(), position, local_time, res);
        mz_unlock(coll->lock, COLLECTION_LOCK, sig);
        step.release();
        if (do_dispatching_time_is_up(deadline, "")) {
            next.release();
            break;
        }
        position++;
        step = std::move(next);
    }
    RefusedShapes::voidActive();
    dprintfx(D_PERF, "do_dispatching(BTreeManager): Exiting(%d)\n", 0);
}

void Hard::do_dispatching_process_interrupt(cmStep *current, int &position, time_t &t,
                                            cmReservation *res) {
    static const char *sig =
        "void Hard::do_dispatching_process_interrupt(cmStep*, int&, time_t&, cmReservation*)";
    dprintfx(D_PERF, "do_dispatching_process_interrupt: Entered\n");
    BackfillContext *n = BackfillContext::the();
    int rounds = 0;
    for (;;) {
        // Jobs taken in may bring machines and records: what was refused
        // before them is looked at again.
        bool arrived = false;
        if (NegotiatorContext *negotiator = NegotiatorContext::the()) {
            // The list is looked at only when a job was put in it since the
            // last look (the count is read before the look: a job that
            // arrives during it moves the count past the one kept).
            thread_local const NegotiatorContext *looked_in = nullptr;
            thread_local uint64_t looked_at = 0;
            const uint64_t arrivals = new_job_arrivals.load(std::memory_order_acquire);
            if (looked_in != negotiator || looked_at != arrivals) {
                {
                    MZ_READ_HOLD(hold, negotiator->new_jobs_list_lock, "new_jobs_list");
                    arrived = negotiator->new_jobs_list.size() > 0;
                }
                looked_in = negotiator;
                looked_at = arrivals;
            }
        }
        // Nothing arrived: there is nothing to take in (a job that arrives
        // now is taken in after the next step).
        if (arrived) {
            RefusedShapes::voidActive();
            processNewJobs(nullptr);
        }
        if (!n->fastpath_interrupt_enabled.load() || !n->fastpath_step_arrived.load()) break;
        n->fastpath_step_arrived = false;
        rounds++;
        dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching processing fastpath interrupt\n");
        n->fastpath_interrupt_enabled = false;

        QueueCursor cursor;
        RefHolder<cmStep> step = RefHolder<cmStep>::adopt(first_of(n->fastpath, sig, cursor), sig);
        while (step) {
            cmStep *after = nullptr;
            const bool found = refind(n->fastpath, step.get(), after, sig, cursor);
            RefHolder<cmStep> next = RefHolder<cmStep>::adopt(after, sig);
            if (!found) {
                step.release();
                break;
            }
            if (step->_cm_flags & cmStep::CM_NEW) {
                step->stepLock().pr_promote();
                step->stepLock().promote();
                step->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
                step->stepLock().demote();
                do_dispatching_schedule_step(step.get(), position, t, res);
                do_dispatching_post_schedule_step(step.get());
                step->stepLock().v();
            }
            step = std::move(next);
        }

        n->fastpath_interrupt_enabled = true;
        if (n->dispatch_interrupted.load() && current != nullptr) {
            n->dispatch_interrupted = false;
            if (rounds == 2) n->fastpath_interrupt_enabled = false;
            current->stepLock().pr_promote();
            do_dispatching_schedule_step(current, position, t, res);
            do_dispatching_post_schedule_step(current);
            current->stepLock().v();
            n->fastpath_interrupt_enabled = true;
        }
        if (!(n->fastpath_interrupt_enabled.load() && n->fastpath_step_arrived.load() &&
              rounds < 2))
            break;
    }
    dprintfx(D_PERF, "do_dispatching_process_interrupt: Exiting(%d)\n", rounds);
}

void Hard::do_dispatching_post_process() {
    static const char *sig = "void Hard::do_dispatching_post_process()";
    dprintfx(D_PERF, "do_dispatching_post_process: Entered\n");
    BackfillContext *n = BackfillContext::the();
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    coll->startStartableCMSteps();
    coll->removeStuckStartingCMSteps();

    std::vector<TopDog *> current;
    for (int i = 0; i < n->resource_list.size(); i++)
        if (TopDog *td = dynamic_cast<TopDog *>(n->resource_list[i])) current.push_back(td);

    for (TopDog *td : current) {
        cmStep *s = td->step();
        if (s == nullptr) continue;
        for (auto &node : s->_node_usages)
            for (auto &u : node)
                if (u.machine != nullptr) u.machine->top_dogs.destroy();
        if (s->state_code == Step::IDLE && !td->persistent) {
            s->stepLock().p();
            virtual_unassign_single_step(s);
            s->stepLock().v();
        }
    }

    mz_write_lock(n->global_steppath.lock, "global_steppath", sig);
    dprintfx(D_NEGOTIATE, "TD: cm::thecm->countOfTopDogs() = %d.\n", countActiveTopDogs());
    for (TopDog *td : current) {
        printTopDogData(td);
        if (!td->persistent) continue;
        dprintfx(D_NEGOTIATE, "TD: TopDog %s will persist across dispatch cycles\n",
                 td->step() ? td->step()->id().data() : "");
        td->virtual_space_index = -1;
        n->persistent_top_dogs.insert(td);
    }
    std::vector<TopDog *> previous;
    for (int i = 0; i < n->top_dogs.size(); i++)
        if (n->top_dogs[i] != nullptr) previous.push_back(n->top_dogs[i]);
    for (TopDog *old : previous) clearTopDogData(old);
    for (TopDog *td : current) setTopDogData(td);
    for (TopDog *old : previous) {
        bool still = false;
        for (TopDog *td : current) still = still || td == old;
        // A step made a top dog again in this cycle carries the mark anew.
        if (old->step() != nullptr && old->step()->top_dog_mark == 0) formerTopDog(old);
        if (!still && !old->persistent) delete old;
    }
    n->top_dogs.clear();
    for (TopDog *td : current) n->top_dogs.insert(td);

    DstgSchedHelper *dstg = DstgSchedHelper::me();
    const int windows = dstg->countOfSchedWindows();
    if (windows > 0) dprintfx(D_NEGOTIATE, "DSTG: Total SchedWindows = %d.\n", windows);

    for (int i = n->resource_list.size() - 1; i >= 0; i--) {
        ResourceAllocation *a = n->resource_list[i];
        if (dynamic_cast<TopDog *>(a) != nullptr) {
            n->resource_list.remove(i);
        } else if (dynamic_cast<SchedWindowAllocation *>(a) != nullptr) {
            n->resource_list.remove(i);
            delete a;
        } else if (ReservationAllocation *r = dynamic_cast<ReservationAllocation *>(a)) {
            if (r->keep) continue;
            windows_left_axis();
            n->resource_list.remove(i);
            delete a;
        }
    }

    VirtualSpaces *vs = virtual_spaces();
    vs->count = 1;
    vs->current_index = vs->last_index = 0;
    delete n->availability_space;
    n->availability_space = nullptr;

    mz_unlock(n->global_steppath.lock, "global_steppath", sig);
    dprintfx(D_PERF, "do_dispatching_post_process: Exiting(%d)\n", 0);
}

void Hard::interactive_steps_post_process() {
    static const char *sig = "void Hard::interactive_steps_post_process()";
    dprintfx(D_PERF_DETAIL, "interactive_steps_post_process: Entered\n");
    BackfillContext *n = BackfillContext::the();
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    std::vector<cmStep *> keep;
    std::vector<cmStep *> steps;
    for (int i = 0; i < n->immediate_steps.size(); i++)
        if (n->immediate_steps[i] != nullptr) steps.push_back(n->immediate_steps[i]);
    for (cmStep *step : steps) {
        const string id = step->id();
        if (step->_cm_flags & cmStep::CM_NEW) {
            dprintfx(D_NEGOTIATE,
                     "Immediate step %s arrived during this cycle and will be considered for "
                     "scheduling in the next dispatching cycle.\n",
                     id.data());
            keep.push_back(step);
            continue;
        }
        if (step->_run_mach_count != 0 || step->_waiting_start) continue;
        RefHolder<cmStep> held(step, sig);
        string current;
        if (step->getMessages(current).empty()) {
            string text;
            dprintfToBuf(text, 2,
                         "Step %s was not considered to be run in this scheduling cycle due to its "
                         "relatively low priority or because there are not enough free "
                         "resources.\n",
                         id.data());
            step->stepLock().pr_promote();
            setQueryMessage(step, text, true);
            step->stepLock().v();
        }
        mz_write_lock(coll->lock, COLLECTION_LOCK, sig);
        step->stepLock().p();
        const int result = coll->terminateSuccessEventHandler(step);
        coll->postTerminateSuccessEventHandler(step, result);
        step->stepLock().v();
        mz_unlock(coll->lock, COLLECTION_LOCK, sig);

        n->send_job_not_run(step);
        dprintfx(D_ALWAYS,
                 "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not "
                 "scheduled in this cycle\n",
                 step->_schedd_machine ? step->_schedd_machine->name().data() : "", id.data());

        step->stepLock().p();
        n->dequeue_step(step);
        if (step->state_code != Step::NOTRUN) step->changeState(Step::NOTRUN);
        n->enqueue_step(step);
        step->stepLock().v();
    }
    n->immediate_steps.clear();
    for (cmStep *s : keep) n->immediate_steps.insert(s);
    dprintfx(D_PERF_DETAIL, "interactive_steps_post_process: Exiting(%d)\n",
             static_cast<int>(keep.size()));
}
