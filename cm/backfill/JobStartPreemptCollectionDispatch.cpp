// The dispatch of a start that waits for nothing any more: the planned
// machines are checked, the step's resources are taken in real, the step is
// recorded as running in the availability space and its start order (for a
// Preempted step its resume order) goes to its schedd.
#include <ctime>
#include <functional>
#include <optional>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/StartCollectionSupport.h"
#include "cm/state/StepCountSupport.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbStepStart.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

// Turns a decided start into real resource use and an order to the schedd. The locking entry point
// wraps the plain one, which goes through a coscheduled set and runs the single-step dispatch for
// each member. That dispatch checks the planned machines first, then takes the real resources
// under the machine locks, records the step in the availability space and queues the order last.
// An early return therefore leaves the real resources untouched. The step's promotable read lock
// is held throughout and promoted for short stretches around state changes.
typedef PreemptResourcesTracker PRT;

namespace {

const char *const DISPATCH_SIG =
    "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";

// False also when the context, its configuration, the cluster or its MzMCluster is absent; the
// caller then adjusts the load average as on an ordinary cluster.
bool local_is_scale_across_main() {
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr || n->cm_config == nullptr) return false;
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(n->cm_config->this_cluster(), DISPATCH_SIG);
    if (!cl) return false;
    RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(cl->getMCluster(), DISPATCH_SIG);
    return mc && cl->isScaleAcrossMain() != 0;
}

// A start that cannot go on loses its planned assignment; the step keeps
// its state.
void withdraw_plan(Hard *h, cmStep *step) {
    // The caller holds the promotable read lock, which is promoted only while the virtual
    // assignment is dropped.
    startcoll::promote(step, DISPATCH_SIG, __LINE__);
    if (h != nullptr) h->virtual_unassign_step(step);
    startcoll::demote(step, DISPATCH_SIG, __LINE__);
}

}  // namespace

void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep *step) {
    static const char *sig =
        "void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep*)";
    if (step == nullptr) return;
    startcoll::promotable_lock(step, sig, __LINE__);
    dispatchStartCMStepTransaction(step);
    startcoll::release(step, sig, __LINE__);
}

void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep *step) {
    static const char *sig =
        "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";
    if (step == nullptr) return;
    if (!startcoll::coscheduled(step)) {
        dispatchStartSingleCMStepTransaction(step);
        return;
    }
    cmJob *job = step->getCmJob();
    UiLink<Step> *cur = nullptr;
    for (cmStep *s = job->getFirstCoscheduleStep(cur); s != nullptr;
         s = job->getNextCoscheduleStep(cur)) {
        // The caller already holds this step's lock, so only its siblings are locked here, one at
        // a time. For a set A, B, C entered through B: A is locked, dispatched and released, B
        // runs under the caller's lock, then C is treated like A.
        if (s == step) {
            dispatchStartSingleCMStepTransaction(s);
            continue;
        }
        startcoll::promotable_lock(s, sig, __LINE__);
        dispatchStartSingleCMStepTransaction(s);
        startcoll::release(s, sig, __LINE__);
    }
}

void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep *step) {
    if (step == nullptr) return;
    BackfillContext *negotiator = BackfillContext::the();
    const string sid = step->id();
    // The wait marks go before any check, so a dispatch that fails below also leaves the step with
    // an empty, valid wait list.
    step->_waiting_start = 0;
    step->clearPreemptWaitList();
    step->preempt_wait_list_valid = true;

    // Decided once, before the state changes: the resource method, the handling of a failed check
    // and the kind of order all follow from it.
    const bool resume = step->state_code == Step::PREEMPTED;
    const int method = resume ? PRT::ASSIGN_SUSPENDED_STEP : PRT::ASSIGN_STEP;
    dprintfx(D_FULLDEBUG, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start",
             sid.data());

    Hard *h = hard();
    if (h != nullptr && !h->verify_assigned_resources(step)) {
        dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n",
                 __PRETTY_FUNCTION__, sid.data());
        // A step to be resumed keeps its assignment when the check fails; only a fresh start loses
        // its plan.
        if (!resume) withdraw_plan(h, step);
        return;
    }

    VirtualRangeKeeper keep;
    VirtualSpaces *vs = virtual_spaces();
    vs->current_index = 0;
    // The range covers V0 up to the last virtual space the step interferes with, or V0 alone
    // without a scheduler.
    vs->last_index = h != nullptr ? h->computeLastInterferingVirtualSpace(step) : 0;

    cmZbMachine *zb = negotiator != nullptr ? negotiator->zb_machine : nullptr;
    if (step->job_type == 4) {
        if (step->_zb_partition == nullptr) {
            dprintfx(D_ALWAYS, "ZB: ERROR in %s: zorbane step's partition is NULL!\n",
                     __PRETTY_FUNCTION__);
            withdraw_plan(h, step);
            return;
        }
        cmZbStepStart zstart(zb, negotiator->zb_partition_manager);
        // Whatever is run through this hook executes with the step's lock promoted, and the lock
        // is demoted again afterwards.
        zstart.promoted = [step](const std::function<void()> &f) {
            startcoll::promote(step, DISPATCH_SIG, __LINE__);
            f();
            startcoll::demote(step, DISPATCH_SIG, __LINE__);
        };
        if (!zstart.prepare(step)) {
            withdraw_plan(h, step);
            return;
        }
        zstart.record(step);
    }

    // Lock order: the step's machines first, then the Zorbane machine lock. The holder ends with
    // the inner block, so the Zorbane lock is dropped before the machine locks. addStartingCMStep
    // nests them the same way.
    PRT::lockMachinesOf(step, nullptr, false);
    {
        std::optional<SemaphoreHolder> zb_hold;
        if (zb != nullptr)
            zb_hold.emplace(zb->zb_machine_lock, SemaphoreHolder::WRITE, "zb_machine.lock",
                            DISPATCH_SIG);
        PRT::decreaseRealResourcesBy(step, method);
    }
    PRT::unlockMachinesOf(step);
    startcoll::promote(step, DISPATCH_SIG, __LINE__);
    step->mpl_id = 0;
    startcoll::demote(step, DISPATCH_SIG, __LINE__);

    if (negotiator != nullptr && negotiator->availability_space != nullptr) {
        // The expected end is counted from the time of virtual space 0, the same moment that is
        // given as the container's start.
        const long t0 = vs->time(0);
        negotiator->availability_space->addResourceContainer(new ResourceUpdatingCMStepContainer(
            step, step->expectedEndTime(t0), t0, PRT::TERMINATE));
    }

    if (!resume) {
        startcoll::promote(step, DISPATCH_SIG, __LINE__);
        if (negotiator != nullptr) negotiator->start_step(step);
        startcoll::demote(step, DISPATCH_SIG, __LINE__);
        if (negotiator != nullptr && !local_is_scale_across_main())
            negotiator->adjust_loadavg(step);
        return;
    }

    startcoll::promote(step, DISPATCH_SIG, __LINE__);
    // The state changes while the step is off the queue, so it is enqueued again with
    // RESUME_PENDING already set.
    if (negotiator != nullptr) negotiator->dequeue_step(step);
    step->preempt_reason = "";
    if (step->state_code != Step::RESUME_PENDING) step->changeState(Step::RESUME_PENDING);
    if (negotiator != nullptr) negotiator->enqueue_step(step);
    ResumeJobOutboundTransaction *order = new ResumeJobOutboundTransaction(sid);
    order->setRouteLevels(3, 2);
    queue_to_schedd(step->_schedd_machine, order);
    startcoll::demote(step, DISPATCH_SIG, __LINE__);
}
