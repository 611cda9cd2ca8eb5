// The start collection's entry of a step, the preemption of a starting step,
// the event handlers the schedd's reports drive and the cycle's hooks.
#include <algorithm>
#include <ctime>

#include <optional>

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptPendingCMStepContainer.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/StartCollectionSupport.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbStepStart.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

// Keeps three things in agreement: the starting entries, the preempt-pending entries they wait
// for, and the extra each starting entry holds in the virtual plan. Entering a step links both
// sides, so a report about a preempted step leads from its pending entry back to the starting
// entry that waits. A report marks the pending entry preempted and then either starts the waiting
// entry or marks its wait list stale. The extra depends on the dependencies, so it is given back
// before a dependency is dropped and taken anew afterwards. For an ended step this is split over
// two handlers joined by a list position, so the list must not shift between them.
typedef PreemptResourcesTracker PRT;

namespace {

// Changes between cycles cover V0 only.
void v0_only() {
    virtual_spaces()->current_index = 0;
    virtual_spaces()->last_index = 0;
}

// Compares pointers. That serves as a duplicate test because getPreemptPendingCMStepContainer
// hands out the existing entry of a step when there is one.
bool listed(const std::list<PreemptPendingCMStepContainer *> &l,
            const PreemptPendingCMStepContainer *e) {
    return std::find(l.begin(), l.end(), e) != l.end();
}

}  // namespace

// ------------------------------------------------------------ entering

void JobStartPreemptCollection::addStartingCMStep(cmStep *step) {
    // Without preemptees the step may still become an entry, since its own preempt dependency or
    // interfering partitions can make it wait.
    std::vector<cmStep *> none, nothing;
    addStartingCMStep(step, none, nothing);
}

void JobStartPreemptCollection::addStartingCMStep(cmStep *step, std::vector<cmStep *> &toPreempt,
                                                  std::vector<cmStep *> &toWaitFor) {
    if (step == nullptr) return;
    dprintfx(D_PERF_DETAIL, "addStartingCMStep: Entered\n");
    const string sid = step->id();
    dprintfx(D_NEGOTIATE, "BF PR: addStartingCMStep(%s)\n", sid.data());
    step->_wall_clock_fudge = 0;

    // All four conditions must hold for an immediate dispatch. With both vectors empty but one
    // interfering partition, for instance, an entry is made whose two dependency lists stay empty.
    if (!step->_preempt_dependency && toPreempt.empty() && toWaitFor.empty() &&
        step->rareOrDefaults().interfering_partitions.empty()) {
        dispatchStartCMStepTransaction(step);
        dprintfx(D_PERF_DETAIL, "addStartingCMStep: Exiting(%d)\n", __LINE__);
        return;
    }

    // Stays set until the dispatch clears it again.
    step->_waiting_start = 1;
    StartingCMStepContainer *entry = new StartingCMStepContainer;
    entry->step = step;
    // Follows the step's present state: a Preempted step is waiting to be resumed, any other waits
    // for a fresh start.
    entry->method = step->state_code == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE;
    entry->created = time(nullptr);
    // The collection owns the entry from here on; its dependency lists are filled by the loops
    // below.
    insertStartingCMStepContainer(entry);

    for (cmStep *t : toPreempt) {
        if (t == nullptr || t == step) continue;
        PreemptPendingCMStepContainer *e = getPreemptPendingCMStepContainer(t);
        // A step named twice yields the same pending entry, so it is linked and preempted once:
        // toPreempt {A, A, B} leaves two direct dependencies.
        if (listed(entry->direct_deps, e)) continue;
        entry->direct_deps.push_back(e);
        // The way back from the pending entry: the report handlers find the waiting start through
        // this pointer.
        e->preemptor = entry;
        int rule = 0, method = 0;
        // Without a matching rule the entry keeps the method it had, which is 0 for one just made.
        if (step->getPreemptRuleForStep(t, rule, method) == 1) e->method = method;
        // Comes last, once the preemptor and the method are recorded in the entry.
        e->preempt(nullptr);
    }
    for (cmStep *w : toWaitFor) {
        if (w == nullptr || w == step) continue;
        PreemptPendingCMStepContainer *e = getPreemptPendingCMStepContainer(w);
        // A step that is already a direct dependency is not listed again as an indirect one. With
        // toPreempt {A} and toWaitFor {A, B}, A is direct and only B indirect. Nothing is
        // preempted in this loop, because these steps are already being preempted for another
        // start.
        if (listed(entry->indirect_deps, e) || listed(entry->direct_deps, e)) continue;
        entry->indirect_deps.push_back(e);
        e->indirect_preemptors.push_back(entry);
    }

    // Held until the extra has been taken, since the extra depends on what the steps waited for
    // will free. These locks come before the machine locks.
    entry->lock_p_steps(nullptr);
    const bool zb_wait = step->job_type == 4 && step->_zb_partition != nullptr &&
                         !step->rareOrDefaults().interfering_partitions.empty();
    BackfillContext *negotiator = BackfillContext::the();
    cmZbMachine *zb = negotiator != nullptr ? negotiator->zb_machine : nullptr;
    if (zb_wait && negotiator != nullptr)
        cmZbStepStart(zb, negotiator->zb_partition_manager).releaseInterfering(step);

    {
        VirtualRangeKeeper keep;
        VirtualSpaces *vs = virtual_spaces();
        vs->current_index = 0;
        Hard *h = hard();
        // The extra is held in each virtual space the step can reach: a result of 3 covers spaces
        // 0 to 3, and without a scheduler only V0 is touched.
        vs->last_index = h != nullptr ? h->computeLastInterferingVirtualSpace(step) : 0;
        PRT::lockMachinesOf(step, nullptr, false);
        {
            std::optional<SemaphoreHolder> zb_hold;
            if (zb_wait && zb != nullptr)
                zb_hold.emplace(zb->zb_machine_lock, SemaphoreHolder::WRITE, "zb_machine.lock",
                                __PRETTY_FUNCTION__);
            PRT::decreaseVirtualResourcesByExtra(entry);
        }
        PRT::unlockMachinesOf(step);
    }
    entry->unlock_p_steps(nullptr);
    // The list is stale now that there are dependencies; buildPreemptWaitList fills it when a job
    // query asks.
    step->preempt_wait_list_valid = false;
    dprintfx(D_PERF_DETAIL, "addStartingCMStep: Exiting(%d)\n", __LINE__);
}

// ------------------------------------------------- to-be-preempted list

void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer *e) {
    if (e == nullptr || e->step == nullptr) return;
    const string sid = e->step->id();
    // The test is by step, not by entry, so a step stands on the list at most once and the
    // searches can stop at the first match.
    if (findToBePreemptedStep(e->step) != nullptr) {
        dprintfx(D_ALWAYS, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n",
                 sid.data());
        return;
    }
    to_be_preempted.push_back(e);
    e->on_to_be_preempted_list = true;
    dprintfx(D_FULLDEBUG, "BF PR: add step %s to the to-be-preempted list\n", sid.data());
}

void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer *e) {
    if (e == nullptr || e->step == nullptr) return;
    const int before = static_cast<int>(to_be_preempted.size());
    bool found = false;
    // Matches by step as well. A step that is not listed is no error, and the handlers call this
    // without checking first.
    for (auto it = to_be_preempted.begin(); it != to_be_preempted.end(); ++it)
        if ((*it)->step == e->step) {
            to_be_preempted.erase(it);
            found = true;
            break;
        }
    dprintfx(D_FULLDEBUG,
             "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - "
             "old=%d, new=%d\n",
             e->step->id().data(), found ? "" : "not ", before,
             static_cast<int>(to_be_preempted.size()));
}

// ------------------------------------------------------------ handlers

void JobStartPreemptCollection::startSuccessEventHandler(cmStep *step) {
    // With nothing waiting for a start to be reported, there is nothing to do here.
    if (to_be_preempted.empty() || step == nullptr) return;
    dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n",
             step->id().data(), static_cast<int>(to_be_preempted.size()));
    for (auto it = to_be_preempted.begin(); it != to_be_preempted.end(); ++it) {
        if ((*it)->step != step) continue;
        // Saved before the erase, which invalidates the iterator; for the same reason the loop is
        // left right after the preemption.
        PreemptPendingCMStepContainer *e = *it;
        to_be_preempted.erase(it);
        dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler() will preempt %s\n",
                 step->id().data());
        // The reporting step's write lock is the caller's.
        e->preemptLocked(nullptr);
        return;
    }
}

void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer *entry) {
    if (entry == nullptr || entry->step == nullptr) return;
    cmStep *step = entry->step;
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", step->id().data());
    // The first four states need a real preemption, so a pending entry is looked up or made and
    // preempted. An Idle or Preempted step has nothing running to stop, and for any other state
    // the refusal is only logged. In each case the starting entry is withdrawn below.
    switch (step->state_code) {
        case Step::RUNNING:
        case Step::PENDING:
        case Step::STARTING:
        case Step::RESUME_PENDING:
            getPreemptPendingCMStepContainer(step)->preempt(nullptr);
            break;
        case Step::IDLE:
        case Step::PREEMPTED:
            break;
        default:
            dprintfx(D_NEGOTIATE,
                     "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n",
                     step->id().data(), Step::stateName(step->state_code));
            break;
    }
    removeStartingCMStep(entry);
}

void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer *entry,
                                                       cmStep *except) {
    if (entry == nullptr) return;
    // Must precede the removal of dependencies: the amount given back has to be the amount taken,
    // and it is worked out from the dependencies still listed.
    PRT::increaseVirtualResourcesWithLockingByExtra(entry, except);
    entry->removePreemptSuccessDirectDependencies();
    if (entry->step != nullptr) {
        // The entry waits for nothing any more, so the empty list is the right answer and is
        // marked valid.
        entry->step->clearPreemptWaitList();
        entry->step->preempt_wait_list_valid = true;
    }
}

int JobStartPreemptCollection::startStartableCMStep(int position, cmStep *except) {
    StartingCMStepContainer *entry = startingEntry(position);
    if (entry == nullptr) return position;
    pullOutStartableCMStep(entry, except);
    // The position is looked up again from the entry, so the dispatch follows the entry and not
    // whatever stands at the old index.
    return dispatchStartableCMStep(findStartingStep(entry));
}

namespace {

// The entry of the step is still e (a start may have destroyed it; only
// pointers are compared).
bool still_pending(JobStartPreemptCollection *c, cmStep *step, PreemptPendingCMStepContainer *e) {
    return c->findPreemptPendingStep(step) == e;
}

// The starting entries that wait for e without being its preemptor lose
// that dependency; each that then waits for nothing is started.
void release_indirect_preemptors(JobStartPreemptCollection *c, PreemptPendingCMStepContainer *e,
                                 cmStep *reported) {
    // Read while e is certain to exist. After a start, e may be gone, and then only this step and
    // the pointer value are used.
    cmStep *step = e->step;
    // A copy, because the loop removes members from e's own list and a start can change it
    // further.
    const std::list<StartingCMStepContainer *> waiting = e->indirect_preemptors;
    for (StartingCMStepContainer *s : waiting) {
        if (!still_pending(c, step, e)) return;
        // The copy may still name an entry that an earlier round destroyed, so its pointer is
        // looked up in the live list before it is followed.
        if (std::find(c->starting_steps.begin(), c->starting_steps.end(), s) ==
            c->starting_steps.end())
            continue;
        // Both ends of the link are cut before the test, so that isIndependent() no longer sees
        // this dependency.
        s->removeIndirectDependency(e);
        e->indirect_preemptors.remove(s);
        if (s->isIndependent())
            c->startStartableCMStep(c->findStartingStep(s), reported);
        else if (s->step != nullptr)
            s->step->preempt_wait_list_valid = false;
    }
}

// Guards the destruction of e: an entry still named in some direct_deps list would leave a
// dangling pointer there.
bool listed_directly(JobStartPreemptCollection *c, PreemptPendingCMStepContainer *e) {
    for (StartingCMStepContainer *s : c->starting_steps)
        if (s != nullptr && listed(s->direct_deps, e)) return true;
    return false;
}

}  // namespace

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep *step) {
    if (step == nullptr) return;
    const string sid = step->id();
    const char *state = Step::stateName(step->state_code);
    dprintfx(D_NEGOTIATE, "BF PR: preemptSuccessEventHandler(%s)\n", sid.data());
    v0_only();
    PreemptPendingCMStepContainer *e = findPreemptPendingStep(step);
    if (e == nullptr) {
        // Without a pending entry, the step may itself be a start that was waiting. It will not
        // start now, so its extra, its entry and, unless _preempt_released is set, its planned
        // assignment are let go.
        StartingCMStepContainer *entry = startingEntry(findStartingStep(step));
        if (entry == nullptr) {
            dprintfx(D_NEGOTIATE,
                     "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
                     sid.data(), state);
            return;
        }
        dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in starting list\n", sid.data(),
                 state);
        // The reporting step is passed as the exception because the caller already holds its write
        // lock.
        PRT::increaseVirtualResourcesWithLockingByExtra(entry, step);
        removeStartingCMStep(entry);
        if (!step->_preempt_released)
            if (Hard *h = hard()) h->virtual_unassign_step(step);
        return;
    }
    dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", sid.data(),
             state);
    // Set before isIndependent() is asked, so that this step counts as done. If S waits for A and
    // B, the report for A only marks S's wait list stale, and the report for B starts S.
    e->preempted = true;
    removeToBePreemptedStep(e);
    if (StartingCMStepContainer *s = e->preemptor) {
        if (s->isIndependent())
            startStartableCMStep(findStartingStep(s), step);
        else if (s->step != nullptr)
            s->step->preempt_wait_list_valid = false;
        // The pending entry is not destroyed here. It goes with the satisfied dependencies, either
        // in the start just made or in removePreemptSuccessCMSteps at the next cycle.
        return;
    }
    release_indirect_preemptors(this, e, step);
    // A starting step that listed it among its own preemptees drops it when
    // it brings its extra up to date.
    if (still_pending(this, step, e) && !listed_directly(this, e)) destroyPreemptPending(e);
}

// Suppose S at position 2 waits for A and B, and A ends. S's extra goes back, A is dropped from
// its dependencies and 2 is returned; the post handler then takes the extra S needs with only B
// still to come. Had A been the last one, the post handler would dispatch S instead.
int JobStartPreemptCollection::terminateSuccessEventHandler(cmStep *step) {
    if (step == nullptr) return NO_POSITION;
    PreemptPendingCMStepContainer *e = findPreemptPendingStep(step);
    const string sid = step->id();
    const char *state = Step::stateName(step->state_code);
    dprintfx(D_NEGOTIATE, "BF PR: terminateSuccessEventHandler(%s)\n", sid.data());
    v0_only();
    if (DstgSchedHelper *d = DstgSchedHelper::me()) d->checkDstgDependentSteps(step);

    if (BackfillContext *n = BackfillContext::the()) {
        SimpleVector<TopDog *> &tops = n->persistent_top_dogs;
        for (int i = 0; i < tops.size(); i++) {
            TopDog *td = tops[i];
            if (td == nullptr || td->_step != step) continue;
            dprintfx(D_NEGOTIATE, "BF PR:   located step %s on the list of persistent top-dogs\n",
                     sid.data());
            // Only an Idle step has its planned assignment withdrawn here; in other states just
            // the top-dog links are cut.
            if (step->state_code == Step::IDLE)
                if (Hard *h = hard()) h->virtual_unassign_single_step(step);
            tops.fast_remove(i);
            td->persistent = 0;
            step->_top_dog = nullptr;
            // Stops at the first match, so the removal cannot upset the index.
            break;
        }
    }
    // The Zorbane partitions of an ended step are the Zorbane scheduler's,
    // which this negotiator does not run.

    if (e == nullptr) {
        const int position = findStartingStep(step);
        StartingCMStepContainer *entry = startingEntry(position);
        if (entry == nullptr) {
            dprintfx(D_NEGOTIATE,
                     "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
                     sid.data(), state);
        } else {
            dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in starting list\n",
                     sid.data(), state);
            PRT::increaseVirtualResourcesWithLockingByExtra(entry, step);
            removeStartingCMStep(entry, position);
            if (!step->_preempt_released)
                if (Hard *h = hard()) h->virtual_unassign_step(step);
        }
        return NO_POSITION;
    }

    dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", sid.data(),
             state);
    // An ended step frees its resources just as a preempted one does, so it satisfies the
    // dependency in the same way.
    e->preempted = true;
    removeToBePreemptedStep(e);
    StartingCMStepContainer *s = e->preemptor;
    if (s == nullptr) {
        release_indirect_preemptors(this, e, step);
        if (still_pending(this, step, e) && !listed_directly(this, e)) destroyPreemptPending(e);
        return NO_POSITION;
    }
    // Taken before the dependencies are dropped. Neither branch below removes s from the list, so
    // the position is still right when returned.
    const int position = findStartingStep(s);
    if (s->isIndependent()) {
        // Only gives back the extra and clears the wait; the dispatch itself is left to the post
        // handler.
        pullOutStartableCMStep(s, step);
    } else {
        // The extra as it was goes back; the post handler takes the new one.
        s->lock_p_steps(step);
        PRT::lockMachinesOf(s->step, nullptr, false);
        PRT::increaseVirtualResourcesByExtra(s);
        s->unlock_p_steps(step);
        s->removePreemptSuccessDirectDependencies();
        PRT::unlockMachinesOf(s->step);
        if (s->step != nullptr) s->step->preempt_wait_list_valid = false;
    }
    // Scale-across run clusters are scale-across scheduling's (not built).
    return position;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep *step, int result) {
    // NO_POSITION, or a position outside the list, gives a null entry and ends the call, so
    // callers can pass on the first handler's result unchecked.
    StartingCMStepContainer *entry = startingEntry(result);
    if (entry == nullptr) return;
    if (entry->isIndependent()) {
        // No extra is given back here, because the first handler has already done so.
        dispatchStartableCMStep(result);
        return;
    }
    entry->lock_p_steps(step);
    PRT::lockMachinesOf(entry->step, nullptr, false);
    // Worked out from the dependencies that remain, and therefore usually not the amount given
    // back before.
    PRT::decreaseVirtualResourcesByExtra(entry);
    PRT::unlockMachinesOf(entry->step);
    entry->unlock_p_steps(step);
}

// ------------------------------------------------------------ cycle hooks

void JobStartPreemptCollection::startStartableCMSteps() {
    static const char *sig = "void JobStartPreemptCollection::startStartableCMSteps()";
    dprintfx(D_NEGOTIATE, "BF PR: startStartableCMSteps()\n");
    mz_write_lock(lock, "JobStartPreemptCollection", sig);
    for (size_t i = 0; i < starting_steps.size();) {
        StartingCMStepContainer *entry = starting_steps[i];
        // An entry that waits for no preemption is still passed over while its step has a
        // data-staging dependency.
        if (entry == nullptr || entry->step == nullptr || !entry->isIndependent() ||
            !entry->step->stepVars().dstg_dependency.empty()) {
            i++;
            continue;
        }
        dprintfx(D_NEGOTIATE, "BF PR:   starting startable step %s\n", entry->step->id().data());
        const size_t before = starting_steps.size();
        startStartableCMStep(static_cast<int>(i), nullptr);
        // Once the entry is gone the next one takes its place.
        if (starting_steps.size() >= before) i++;
    }
    mz_unlock(lock, "JobStartPreemptCollection", sig);
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
    static const char *sig = "void JobStartPreemptCollection::removePreemptSuccessCMSteps()";
    dprintfx(D_NEGOTIATE, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    // Called before the lock is taken, as it takes the same lock for write itself. Entries with
    // nothing left to wait for are started there, so the loop below mostly meets entries that
    // still wait.
    startStartableCMSteps();
    mz_write_lock(lock, "JobStartPreemptCollection", sig);
    for (StartingCMStepContainer *entry : starting_steps) {
        if (entry == nullptr) continue;
        bool satisfied = false;
        // One satisfied dependency is enough to make the extra out of date; entries without any
        // are left as they are.
        for (PreemptPendingCMStepContainer *e : entry->direct_deps)
            if (e->isPreempted()) satisfied = true;
        if (!satisfied) continue;
        // Give back, drop, take again, in this order. If S needs 10 units while A frees 4 and B
        // frees 3, its extra is 3. Once A is done and dropped, the extra becomes 7, which covers
        // the 4 units A has set free and keeps other steps from being planned on them.
        PRT::increaseVirtualResourcesWithLockingByExtra(entry, nullptr);
        entry->removePreemptSuccessDirectDependencies();
        if (entry->step != nullptr) entry->step->preempt_wait_list_valid = false;
        PRT::decreaseVirtualResourcesWithLockingByExtra(entry, nullptr);
    }
    mz_unlock(lock, "JobStartPreemptCollection", sig);
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
    removeStuckStartingCMSteps(time(nullptr));
}

int JobStartPreemptCollection::removeStuckStartingCMStep(int position) {
    StartingCMStepContainer *entry = startingEntry(position);
    if (entry == nullptr) return position;
    // The extra goes back while the entry and its dependencies still exist; afterwards nothing
    // would tell how much was held.
    PRT::increaseVirtualResourcesWithLockingByExtra(entry, nullptr);
    entry->removePreemptSuccessDirectDependencies();
    removeStartingCMStep(entry, position);
    // Unchanged, since the entry behind the removed one has moved into this position.
    return position;
}

void JobStartPreemptCollection::removeStuckStartingCMSteps(time_t now) {
    static const char *sig = "void JobStartPreemptCollection::removeStuckStartingCMSteps()";
    dprintfx(D_NEGOTIATE, "BF PR: removeStuckStartingCMSteps()\n");
    mz_write_lock(lock, "JobStartPreemptCollection", sig);
    for (size_t i = 0; i < starting_steps.size();) {
        StartingCMStepContainer *entry = starting_steps[i];
        if (entry == nullptr || entry->step == nullptr) {
            i++;
            continue;
        }
        if (entry->step->isScaleAcross())
            dprintfx(D_FULLDEBUG, "SA: consider step, %s, if it is stuck starting.\n",
                     entry->step->id().data());
        // The limit itself is still allowed: an entry created at 1000 stays at 2800 and is removed
        // at 2801.
        if (now > entry->created + STUCK_SECONDS) {
            dprintfx(D_NEGOTIATE,
                     "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, "
                     "max=%d)\n",
                     entry->step->id().data(), static_cast<int>(entry->created),
                     static_cast<int>(now), static_cast<int>(now - entry->created),
                     static_cast<int>(STUCK_SECONDS));
            const size_t before = starting_steps.size();
            removeStuckStartingCMStep(static_cast<int>(i));
            // The index stays on the entry that moved up. It advances only when nothing was
            // removed.
            if (starting_steps.size() < before) continue;
        }
        i++;
    }
    mz_unlock(lock, "JobStartPreemptCollection", sig);
}
