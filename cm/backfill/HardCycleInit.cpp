// The backfill cycle's initialisation: the time axis back to V0 at the
// cycle's now, the free starters and initiators of every machine and class
// (real and in V0), the newly-arrived marks, the queue positions and the
// longest remaining wall-clock time that bounds the top-dog search; and the
// check that lets a pass decide a coscheduled set once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cm/backfill/FullMachinePrefix.h"
#include "cm/state/ClassRec.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineGroup.h"
#include "cm/scheduler/SchedulingChecks.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbCycleStart.h"
#include "coremz/model/ZbManager.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// One label serves all the step queues locked here, so what the lock calls are given tells the
// kind of lock and not which queue it belongs to.
const char *const QUEUE_LOCK = "idle_queue.lock";

// Gives back the references taken under the same sig. The pointers may be dangling afterwards, so
// the list is emptied with them and a second call does nothing.
void release_all(std::vector<cmStep *> &steps, const char *sig) {
    for (cmStep *s : steps) s->rel_ref(sig);
    steps.clear();
}

// Whether multicluster scheduling is configured, and this cluster is the
// scale-across main cluster.
void multicluster_of(bool &configured, bool &main_cluster) {
    // Both answers are set before anything can return, so a caller reads false for each when there
    // is no negotiator, no configuration or no cluster.
    configured = main_cluster = false;
    BackfillContext *n = BackfillContext::the();
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        n != nullptr && n->cm_config != nullptr ? n->cm_config->this_cluster() : nullptr,
        "multicluster_of");
    if (!cl) return;
    configured = cl->multicluster != 0;
    // The main-cluster answer is never true without the configured one, so a caller may test it
    // alone.
    main_cluster = configured && cl->isScaleAcrossMain();
}

// Callers subtract in 64 bits and narrow only here. INT32_MAX minus a count of -1 is 2147483648,
// which would not fit an int and comes back as 2147483647.
int clamp_int(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int>(v);
}

}  // namespace

// The steps of a queue, each with a reference for the caller, read under
// the queue's lock.
std::vector<cmStep *> Hard::queue_steps(BTreeManager<cmStep, cmStep> &queue, const char *sig) {
    std::vector<cmStep *> out;
    BT_Path::List list(0, 5);
    mz_read_lock(queue.lock, QUEUE_LOCK, sig);
    for (void *e = queue.path.locate_first(list); e != nullptr; e = queue.path.locate_next(list)) {
        cmStep *s = static_cast<cmStep *>(e);
        // The reference is taken while the queue is still locked. Taken after the unlock, it could
        // come too late for a step that had left the queue in between.
        s->get_ref(sig);
        out.push_back(s);
    }
    mz_unlock(queue.lock, QUEUE_LOCK, sig);
    return out;
}

// Hands the cycle-start pass its inputs as callbacks and then runs it. The lambdas capture this
// function's locals by reference, so they are good only while it is running. Without Zorbane
// support or a negotiator nothing happens.
void Hard::initializeZorbaneResources(string *reservation_id) {
    static const char *sig = "void Hard::initializeZorbaneResources(String*)";
    if (!ZbManager::zbSupported()) return;
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr) return;
    cmZbCycleStart pass(n->zb_manager, n->zb_machine, n->zb_partition_manager);
    pass.zorbane_steps = [&](std::vector<cmStep *> &out) {
        mz_read_lock(n->global_steppath.lock, "global_steppath", sig);
        BT_Path::List list(0, 5);
        for (void *e = n->global_steppath.path.locate_first(list); e != nullptr;
             e = n->global_steppath.path.locate_next(list)) {
            cmStep *s = static_cast<cmStep *>(e);
            if (s->job_type != 4) continue;
            s->get_ref(sig);  // the pass's list holds it and gives it back
            out.push_back(s);
        }
        mz_unlock(n->global_steppath.lock, "global_steppath", sig);
    };
    pass.reserved_partitions = cmZbCycleStart::reservations;
    pass.starting_steps = [&](std::vector<cmZbCycleStart::Starting> &out) {
        mz_read_lock(coll->lock, "JobStartPreemptCollection", sig);
        for (StartingCMStepContainer *e : coll->starting_steps) {
            cmStep *s = e != nullptr ? e->step : nullptr;
            // An entry may be null or have no step, and a starting step may have no partition yet.
            // All of these are passed over before the step is referenced, so each get_ref belongs
            // to an entry that goes into the list.
            if (s == nullptr || s->job_type != 4 || s->_zb_partition == nullptr) continue;
            s->get_ref(sig);  // the pass's list holds it and gives it back
            out.push_back({s, s->rareOrDefaults().interfering_partitions});
        }
        mz_unlock(coll->lock, "JobStartPreemptCollection", sig);
    };
    pass.run(reservation_id);
}

// Rebuilds the cycle's starting figures in a fixed order: the axis first, because the amounts
// below are stored for V0, then the class totals, then the sums over machines. The wall-clock
// bound and queue positions follow. The free machine counts are handed back through the
// references, while num_domains is only logged.
void Hard::initializeResources(time_t &now, int &free_init_machines, int &free_dstg_machines,
                               int &num_domains, bool keep_top_dogs, string *message) {
    // Every machine's amounts are set anew.
    FullMachinePrefix::released();
    static const char *sig =
        "void Hard::initializeResources(time_t&, int&, int&, int&, bool, string*)";
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    dprintfx(D_PERF_DETAIL, "initializeResources: Entered\n");
    BackfillContext *n = BackfillContext::the();

    // The time axis: V0 at now, and the end mark behind it.
    VirtualSpaces *vs = virtual_spaces();
    vs->order.resize(0);
    vs->free_slots.resize(0);
    vs->times.resize(0);
    // The axis ends up with times {now, 0x7fffffff} and order {0, 1}, yet count stays 1: the end
    // mark closes V0 and is not counted as a space of its own.
    vs->count = 1;
    vs->current_index = vs->last_index = 0;
    vs->times.insert(static_cast<long>(now));
    vs->times.insert(0x7fffffffL);
    vs->order.insert(0);
    vs->order.insert(1);
    vs->count = 1;

    initializeZorbaneResources(nullptr);

    bool multicluster = false, sa_main = false;
    multicluster_of(multicluster, sa_main);
    BT_Path::List list(0, 5);

    // The scale-across main cluster takes its room from the class limits alone and walks no
    // machines. Any other cluster zeroes the class totals and adds them up machine by machine.
    if (sa_main) {
        mz_write_lock(n->classpath.lock, "classpath", sig);
        for (void *e = n->classpath.path.locate_first(list); e != nullptr;
             e = n->classpath.path.locate_next(list)) {
            ClassRec *c = static_cast<ClassRec *>(e);
            // A negative limit means no limit and is taken as INT32_MAX. With a limit of 20 and 5
            // tasks running the room is 15; with -1 and 10 running it is 2147483637.
            const int64_t max = c->max_total_tasks < 0 ? INT32_MAX : c->max_total_tasks;
            // The class's task room is what the cycle's global check of a
            // scale-across step reads, now and in every space; the
            // machines are the local clusters' to count, so none is short
            // here.
            c->num_init_avail.setReal(clamp_int(max - c->cur_total_tasks.getReal()), vs->count - 1);
            c->num_node_avail.setReal(INT32_MAX, vs->count - 1);
            c->top_dogs = 0;
        }
        mz_unlock(n->classpath.lock, "classpath", sig);
        free_init_machines = 0;
    } else {
        mz_write_lock(n->classpath.lock, "classpath", sig);
        for (void *e = n->classpath.path.locate_first(list); e != nullptr;
             e = n->classpath.path.locate_next(list)) {
            ClassRec *c = static_cast<ClassRec *>(e);
            // The machine walk below only adds to these totals, so they must start from zero or
            // the previous cycle's room would be counted again.
            c->num_node_avail.setReal(0, 0);
            c->num_init_avail.setReal(0, 0);
            c->preempt_dependency_level = 0;
            c->top_dogs = 0;
        }
        mz_unlock(n->classpath.lock, "classpath", sig);
        free_init_machines = 0;
        free_dstg_machines = 0;
        idle_machines.setReal(0, 0);

        BT_Path::List mlist(0, 5);
        for (void *e = n->serverpath.path.locate_first(mlist); e != nullptr;
             e = n->serverpath.path.locate_next(mlist)) {
            cmMachine *m = static_cast<cmMachine *>(e);
            mz_read_lock(m->machine_lock, "cm_machine", sig);
            dprintfx(D_NEGOTIATE, "Machine %s with index number %d\n", m->name().data(),
                     m->machine_index);
            m->top_dogs.destroy();
            // Real and V0 room are worked out apart because the two usage counts can differ. With
            // 4 starters, 3 tasks really running and 4 in V0, the real room is 1 and the V0 room
            // 0. Data staging has its own starters and is counted the same way.
            const int64_t starters_real =
                static_cast<int64_t>(m->max_starters) - m->tasks_running.getReal();
            const int64_t starters_v0 =
                static_cast<int64_t>(m->max_starters) - m->tasks_running.getVirtual(0);
            const int64_t dstg_real =
                static_cast<int64_t>(m->max_dstg_starters) - m->dstg_tasks_run.getReal();
            const int64_t dstg_v0 =
                static_cast<int64_t>(m->max_dstg_starters) - m->dstg_tasks_run.getVirtual(0);
            // A machine can be idle in one view and busy in the other, so each count has its own
            // test.
            if (m->steps_running.getReal() == 0) idle_machines.increaseReal(1, -1);
            if (m->steps_running.getVirtual(0) == 0) idle_machines.increaseVirtual(1, 0, 0);
            if (starters_real > 0) free_init_machines++;
            if (dstg_real > 0) free_dstg_machines++;

            BT_Path::List rlist(0, 5);
            for (void *r = m->runclasses.path.locate_first(rlist); r != nullptr;
                 r = m->runclasses.path.locate_next(rlist)) {
                RunClassRec *rc = static_cast<RunClassRec *>(r);
                ClassRec *c = rc->_class;
                if (c == nullptr) continue;
                // The data_stage class draws on the staging starters and every other class on the
                // ordinary ones, so a machine full of ordinary tasks can still add room to
                // data_stage.
                const bool dstg = c->name != nullptr && std::strcmp(c->name, "data_stage") == 0;
                const int64_t free_real = dstg ? dstg_real : starters_real;
                const int64_t free_v0 = dstg ? dstg_v0 : starters_v0;
                // Without real room the machine adds nothing to the class, not even in V0: real 0
                // and V0 2 leaves both totals as they were.
                if (free_real <= 0) continue;
                const int64_t init_real =
                    static_cast<int64_t>(rc->initiators) - rc->initiators_in_use.getReal();
                const int64_t init_v0 =
                    static_cast<int64_t>(rc->initiators) - rc->initiators_in_use.getVirtual(0);
                // The V0 machine count is raised only inside the real one, so a machine that
                // counts for V0 has a free initiator in both views.
                if (init_real > 0) {
                    c->num_node_avail.increaseReal(1, -1);
                    if (free_v0 > 0 && init_v0 > 0) c->num_node_avail.increaseVirtual(1, 0, 0);
                }
                // Room is the smaller of free starters and free initiators. With 3 starters free
                // and 4 of 5 initiators in use, 1 is added. Only the initiators need the floor at
                // zero here, since free_real is already positive. Each class on a machine counts
                // the same starters, so the classes' totals must not be added together.
                const int64_t add_real = std::min(free_real, std::max<int64_t>(init_real, 0));
                // Here either side may be negative, so the floor goes around the minimum: starters
                // -1 and initiators 2 give 0, and an overcommitted machine does not eat into the
                // room found on others.
                const int64_t add_v0 = std::max<int64_t>(std::min(free_v0, init_v0), 0);
                c->num_init_avail.increaseReal(clamp_int(add_real), -1);
                c->num_init_avail.increaseVirtual(clamp_int(add_v0), 0, 0);
            }
            printResourceInventoryForMachine(m);
            mz_unlock(m->machine_lock, "cm_machine", sig);
        }
    }

    initializeStepJustArrived();
    printResourceInventoryForCluster();
    dprintfx(D_NEGOTIATE, "\t\t# of idle machines available (R, V0): (%d, %d) \n",
             idle_machines.getReal(), idle_machines.getVirtual(0));
    dprintfx(D_NEGOTIATE, "\t\t# of machines which have free initiators: %d \n",
             free_init_machines);
    dprintfx(D_NEGOTIATE, "\t\t# of machines which have free dstg initiators: %d \n",
             free_dstg_machines);
    dprintfx(D_ALWAYS, "MZ: Resource inventory completed\n");
    dprintfx(D_NEGOTIATE, "num_domains is %d, NumberOfBits %d\n", num_domains, bitmap_width);

    coll->removePreemptSuccessCMSteps();
    mz_write_lock(coll->lock, "JobStartPreemptCollection", sig);
    recover_alt_resource_reservation_occurrence(message);
    mz_unlock(coll->lock, "JobStartPreemptCollection", sig);

    // The pointer is cleared at once so that nothing later in the cycle reaches the deleted space.
    // Deleting a null pointer is harmless, so the first cycle needs no test.
    delete n->availability_space;
    n->availability_space = nullptr;
    computeLongestWallClockLimit();

    if (multicluster && !sa_main) initializeStepQueuePositions();

    // With keep_top_dogs set, the persistent top dogs are not initialised again here and carry
    // over into this cycle.
    if (!keep_top_dogs) initializePersistentTopDogs();
    initializeStepPreemptDependencies();
    dprintfx(D_PERF_DETAIL, "initializeResources: Exiting(%d)\n", 0);
}

void Hard::initializeStepJustArrived() {
    static const char *sig = "void Hard::initializeStepJustArrived()";
    dprintfx(D_PERF_DETAIL, "initializeStepJustArrived: Entered\n");
    BackfillContext *n = BackfillContext::the();
    // In place under each queue's lock (a queued step stays while it is
    // held): only the flag word is touched, with one atomic change, and
    // only where the mark is still set.
    constexpr uint32_t mark = cmStep::CM_NEW;
    for (BTreeManager<cmStep, cmStep> *q :
         {&n->fastpath, &n->systempreemptedpath, &n->globalwaitpath}) {
        BT_Path::List list(0, 5);
        // A read lock is enough: the queue itself is not changed, and the flag word is atomic, so
        // changes made to its other bits at the same time are not lost.
        mz_read_lock(q->lock, QUEUE_LOCK, sig);
        for (void *e = q->path.locate_first(list); e != nullptr; e = q->path.locate_next(list)) {
            std::atomic<uint32_t> &flags = static_cast<cmStep *>(e)->_cm_flags;
            if (flags.load(std::memory_order_relaxed) & mark) flags.fetch_and(~mark);
        }
        mz_unlock(q->lock, QUEUE_LOCK, sig);
    }
    dprintfx(D_PERF_DETAIL, "initializeStepJustArrived: Exiting(%d)\n", 0);
}

// Numbers the steps in queue order and returns the next unused position, so that another queue can
// carry on from it. Starting at 3 with two steps gives 3 and 4 and returns 5; an empty queue
// returns first. The positions are written after the queue is unlocked, on steps kept by their
// references.
int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep> &queue, int first) {
    static const char *sig = "int Hard::initializeStepQueuePositions(BTreeManager&, int)";
    std::vector<cmStep *> steps = Hard::queue_steps(queue, sig);
    int position = first;
    for (cmStep *s : steps) s->_queue_position = position++;
    release_all(steps, sig);
    return position;
}

void Hard::initializeStepQueuePositions() {
    dprintfx(D_PERF_DETAIL, "initializeStepQueuePositions: Entered\n");
    BackfillContext *n = BackfillContext::the();
    // System-preempted steps are numbered ahead of the waiting ones. With two preempted and three
    // waiting steps, the first queue gets 0 and 1 and the second 2 to 4.
    int next = initializeStepQueuePositions(n->systempreemptedpath, 0);
    initializeStepQueuePositions(n->globalwaitpath, next);
    dprintfx(D_PERF_DETAIL, "initializeStepQueuePositions: Exiting(%d)\n", 0);
}

// The search starts from 0, so an empty queue, or one whose steps have no time left, yields 0 and
// never a negative bound.
int64_t Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep> &queue) {
    static const char *sig = "int64_t Hard::computeLongestWallClockLimit(BTreeManager&)";
    dprintfx(D_PERF_DETAIL, "computeLongestWallClockLimit(BTreeManager): Entered\n");
    // Read in place under the queue's lock: a queued step stays while it
    // is held, and nothing but its numbers is read.
    int64_t longest = 0;
    BT_Path::List list(0, 5);
    mz_read_lock(queue.lock, QUEUE_LOCK, sig);
    for (void *e = queue.path.locate_first(list); e != nullptr; e = queue.path.locate_next(list))
        longest = std::max(longest, static_cast<cmStep *>(e)->expectedWallClockRemaining());
    mz_unlock(queue.lock, QUEUE_LOCK, sig);
    dprintfx(D_PERF_DETAIL, "computeLongestWallClockLimit(BTreeManager): Exiting(%d)\n", 0);
    return longest;
}

void Hard::computeLongestWallClockLimit() {
    dprintfx(D_PERF_DETAIL, "computeLongestWallClockLimit(void): Entered\n");
    BackfillContext *n = BackfillContext::the();
    n->longest_wall_clock_limit = 0;
    // Each call locks and unlocks its own queue, so the two locks are not held together. Longest
    // times of 3600 and 7200 give 7200.
    const int64_t longest = std::max(computeLongestWallClockLimit(n->systempreemptedpath),
                                     computeLongestWallClockLimit(n->globalwaitpath));
    n->longest_wall_clock_limit = static_cast<long>(longest);
    dprintfx(D_PERF_DETAIL, "computeLongestWallClockLimit(void): Exiting(%d)\n", 0);
}

// Decides a coscheduled set through whichever member the pass meets first. That call checks all
// members and marks the others, which then get false. A step outside any set gets true at once.
// True means the caller may go on with this step on behalf of its set.
bool Hard::isStepPrimaryCoSchedule(cmStep *step, BTreeManager<cmStep, cmStep> &queue) {
    static const char *sig = "bool Hard::isStepPrimaryCoSchedule(cmStep*, BTreeManager&)";
    dprintfx(D_PERF_DETAIL, "isStepPrimaryCoSchedule: Entered\n");
    if (!(step->stepVars().flags & StepVars::FLAG_COSCHEDULE) || step->getCmJob() == nullptr) {
        dprintfx(D_PERF_DETAIL, "isStepPrimaryCoSchedule: Exiting(%d)\n", 1);
        return true;
    }
    // An earlier member of the set has already answered for this step. This function sets the mark
    // but does not clear it, so it has to be zero when a pass begins.
    if (step->_considered_in_pass) {
        dprintfx(D_PERF_DETAIL, "isStepPrimaryCoSchedule: Exiting(%d)\n", 2);
        return false;
    }
    // Held until the single release near the end; no path in between returns early, and a new one
    // would have to release it first.
    step->stepLock().p();
    std::vector<cmStep *> members;
    UiLink<Step> *cur = nullptr;
    for (cmStep *s = step->getCmJob()->getFirstCoscheduleStep(cur); s != nullptr;
         s = step->getCmJob()->getNextCoscheduleStep(cur))
        members.push_back(s);
    bool blocked = false;
    const string id = step->id();
    for (cmStep *member : members) {
        BT_Path::List list(0, 5);
        mz_read_lock(queue.lock, QUEUE_LOCK, sig);
        // The lookup only tells whether the member is in this queue, and its reference is given
        // back by the release below. The state tests read the member taken from the job's own
        // list.
        RefHolder<cmStep> found = RefHolder<cmStep>::adopt(queue.do_find(list, member), nullptr);
        mz_unlock(queue.lock, QUEUE_LOCK, sig);
        const char *why = nullptr;
        if (!found)
            why = "is not in the same queue";
        else if (!member->isSchedulable())
            why = member->state_code == Step::IDLE || member->state_code == Step::PREEMPTED
                      ? "is waiting to be started"
                      : "is not in Idle or Preempted state";
        found.release();
        if (why != nullptr) {
            string text;
            dprintfToBuf(text, 2,
                         "Step %s cannot be scheduled because coschedule step %s(state %s) %s.\n",
                         id.data(), member->id().data(), Step::stateName(member->state_code), why);
            dprintfx(D_NEGOTIATE, "%s", text.data());
            setQueryMessage(step, text, true);
            blocked = true;
        }
        // The loop goes on after a blocking member, so each one leaves its message and the whole
        // set is marked. If A comes first and C is already running, A gets the message and false,
        // and B and C are turned away later by their marks. A itself stays unmarked, so asking for
        // it again repeats the checks.
        if (member != step) member->_considered_in_pass = 1;
    }
    // A blocked step still counts as considered, at V0's time, which is the cycle's now and not
    // the clock at this moment.
    if (blocked) setConsideredAt(step, static_cast<time_t>(virtual_spaces()->time(0)));
    step->stepLock().v();
    dprintfx(D_PERF_DETAIL, "isStepPrimaryCoSchedule: Exiting(%d)\n", blocked ? 3 : 4);
    return !blocked;
}

void Hard::groupMachine(cmMachine *m) { cmMachineGroup::regroup(m); }

// This form and the one below pass their arguments through unchanged, so what the result means is
// settled in start_class_check.
int Hard::checkStartClass(cmStep *step, cmMachine *m, int count_own) {
    return start_class_check(step, m, count_own);
}

int Hard::checkStartClass(cmStep *step, int count_own) {
    return start_class_check(step, count_own);
}
