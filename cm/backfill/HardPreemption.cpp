// The backfill scheduler's last resort for a step that cannot start on what
// is free now: find running, starting or top-dog steps whose preemption lets
// it start, keep that set small, withdraw the starting steps and top dogs at
// once and hand the step with the running steps to preempt to the start
// collection, which starts it once they have gone.
#include <ctime>
#include <vector>

#include "cm/backfill/ClusterAvailabilityPreemptSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobSortHeuristic.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

const char *const SIG = "bool Hard::schedule_step_using_preemption(cmStep*)";

bool coscheduled(cmStep *s) { return (s->stepVars().flags & StepVars::FLAG_COSCHEDULE) != 0; }

void write_lock(cmStep *s) {
    dprintfx(D_LOCKING, "%s: Attempting to lock step %s for write\n", SIG, s->id().data());
    s->stepLock().p();
    dprintfx(D_LOCKING, "%s: Got step %s write lock\n", SIG, s->id().data());
}

void promotable_lock(cmStep *s) {
    dprintfx(D_LOCKING, "%s: Attempting to lock step %s for read_to_promote\n", SIG,
             s->id().data());
    s->stepLock().pr_promote();
    dprintfx(D_LOCKING, "%s: Got step %s read_to_promote lock\n", SIG, s->id().data());
}

void promote(cmStep *s) {
    dprintfx(D_LOCKING, "%s: Promoting step %s lock to write\n", SIG, s->id().data());
    s->stepLock().promote();
}

void demote(cmStep *s) {
    dprintfx(D_LOCKING, "%s: Demoting step %s lock to read\n", SIG, s->id().data());
    s->stepLock().demote();
}

void release(cmStep *s) {
    dprintfx(D_LOCKING, "%s: Releasing lock on step %s\n", SIG, s->id().data());
    s->stepLock().v();
}

// The preemption record of a preemptee (event 0) or of a resumed step.
void record(cmStep *s, const char *by, time_t now, time_t end, int event, int kind) {
    s->_preemptor = by;
    s->_preempt_event_time = now;
    s->_resume_event_time = end;
    s->_preempt_event_kind = event;
    s->_preemptor_kind = kind;
    s->generatePreemptionLog();
}

// A top dog that its owner did not take out of the negotiator's lists
// must not stay there once it is destroyed.
void forget_top_dog(TopDog *d) {
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr) return;
    for (int i = n->resource_list.size() - 1; i >= 0; i--)
        if (n->resource_list[i] == d) n->resource_list.remove(i);
    for (int i = n->top_dogs.size() - 1; i >= 0; i--)
        if (n->top_dogs[i] == d) n->top_dogs.remove(i);
    for (int i = n->persistent_top_dogs.size() - 1; i >= 0; i--)
        if (n->persistent_top_dogs[i] == d) n->persistent_top_dogs.remove(i);
}

cmJob *job_of(cmStep *s) { return s != nullptr ? s->getCmJob() : nullptr; }

}  // namespace

bool Hard::preemption_requirement_test(cmStep *step, int method) {
    return test_schedule_with_requirements(step, method);
}

void Hard::start_after_preemption(cmStep *step, std::vector<cmStep *> &toPreempt) {
    std::vector<cmStep *> toWaitFor;
    JobStartPreemptCollection::instance()->addStartingCMStep(step, toPreempt, toWaitFor);
}

void Hard::withdraw_starting_step(StartingCMStepContainer *entry) {
    JobStartPreemptCollection::instance()->preemptStartingCMStep(entry);
}

namespace {

// The shortest prefix of the sorted candidates whose preemption lets the
// step start; the whole list (count - 1) is known to.
int shortest_prefix(ClusterAvailabilityPreemptSpace &space, int count) {
    int index = count - 1;
    if (count >= 2) {
        int lo = 0, len = count - 1;
        while (len > 0) {
            const int half = len / 2, mid = lo + half;
            if (*ClusterAvailabilitySpaceIter(mid, &space)) {
                len = half;
            } else {
                lo = mid + 1;
                len -= half + 1;
            }
        }
        index = lo;
    }
    return index;
}

// What the walk over the chosen prefix shares: the preemptor, the time of
// the decision, how the step's needs are tested, and what it collects.
struct PreemptionPlan {
    Hard &hard;
    cmStep *step;
    const string &sid;
    time_t now;
    int test_method;
    std::vector<ResourceUpdatingContainer *> &cands;
    // The candidates still to be preempted (the prefix less those spared).
    int kept;
    std::vector<cmStep *> preempted, topDogsToRecompute;
};

// Whether a running step (or coscheduled set) must go whatever the
// minimization finds: its rule says so and it shares machines with the step.
bool must_preempt(cmStep *step, const std::vector<ResourceUpdatingContainer *> &members) {
    cmStep *s = static_cast<ResourceUpdatingCMStepContainer *>(members.front())->step;
    int kind = 1;
    step->getPreemptRuleForStep(s, kind);
    if (kind != 0) return false;
    for (ResourceUpdatingContainer *e : members) {
        if (e->type() != ResourceUpdatingContainer::CM_STEP) {
            dprintfx(D_ALWAYS, "BF PR: ERROR - minimization is enabled only for CM_STEPs\n");
            return true;
        }
        if (step->sharesMachinesWithStep(static_cast<ResourceUpdatingCMStepContainer *>(e)->step))
            return true;
    }
    return false;
}

// Whether the step still starts with the members left running: their
// needs and the step's put on the machines, under the machines' locks.
bool can_spare(PreemptionPlan &plan, const std::vector<ResourceUpdatingContainer *> &members) {
    cmStep *step = plan.step;
    PRT::MachineTable table(19);
    const bool cs = coscheduled(step);
    PRT::lockMachinesOf(step, &table, cs);
    if (cs && job_of(step) != nullptr) {
        UiLink<Step> *cur = nullptr;
        for (cmStep *t = job_of(step)->getFirstCoscheduleStep(cur); t != nullptr;
             t = job_of(step)->getNextCoscheduleStep(cur))
            PRT::initializeRequirementsOnResources(t, PRT::SUSPEND);
    } else {
        PRT::initializeRequirementsOnResources(step, PRT::SUSPEND);
    }
    for (ResourceUpdatingContainer *e : members) {
        if (e->type() != ResourceUpdatingContainer::CM_STEP) {
            dprintfx(D_ALWAYS,
                     "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should "
                     "never get here (1)!\n");
            continue;
        }
        auto *sc = static_cast<ResourceUpdatingCMStepContainer *>(e);
        PRT::lockMachinesOf(sc->step, &table, false);
        dprintfx(D_NEGOTIATE, "BF PR: req=%s, cur=%s\n", sc->step->id().data(), plan.sid.data());
        PRT::increaseRequirementsOnResourcesBy(sc->step, sc->preempt_method);
    }
    const bool spare = plan.hard.preemption_requirement_test(step, plan.test_method);
    PRT::unlockMachinesOf(table);
    return spare;
}

// A running step or coscheduled set of the prefix: spared when the step
// starts without preempting it, else its steps go to the preempted list.
void plan_running(PreemptionPlan &plan, ResourceUpdatingContainer *c, int type) {
    std::vector<ResourceUpdatingContainer *> members;
    if (type == ResourceUpdatingContainer::LIST) {
        auto *l = static_cast<ResourceUpdatingContainerList *>(c);
        members.assign(l->containers.begin(), l->containers.end());
    } else {
        members.push_back(c);
    }
    if (members.empty() || members.front()->type() != ResourceUpdatingContainer::CM_STEP) {
        dprintfx(D_ALWAYS,
                 "BF PR: ERROR - schedule_step_using_preemption received LIST with RUC of "
                 "unsupported type=%d!\n",
                 members.empty() ? -1 : members.front()->type());
        return;
    }
    const bool must = must_preempt(plan.step, members);
    const bool spare = !must && plan.kept > 1 && can_spare(plan, members);
    if (spare) {
        c->decreaseVirtualResources();
        plan.kept--;
        c->active = 0;
        dprintfx(D_FULLDEBUG, "PMPT LOG: step %s will not be preempted\n", c->name());
        return;
    }
    for (ResourceUpdatingContainer *e : members) {
        if (e->type() != ResourceUpdatingContainer::CM_STEP) {
            dprintfx(D_ALWAYS,
                     "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should "
                     "never get here (2)!\n");
            continue;
        }
        cmStep *p = static_cast<ResourceUpdatingCMStepContainer *>(e)->step;
        plan.preempted.push_back(p);
        dprintfx(D_FULLDEBUG, "PMPT LOG: step %s will be preempted\n", p->id().data());
    }
}

// A starting step of the prefix, withdrawn from the start collection at once.
void withdraw_starting(PreemptionPlan &plan, ResourceUpdatingContainer *c) {
    auto *sc = static_cast<ResourceUpdatingStartingCMStepContainer *>(c);
    cmStep *s = sc->entry != nullptr ? sc->entry->step : nullptr;
    if (s == nullptr) {
        c->active = 0;
        return;
    }
    const time_t now = plan.now;
    RefHolder<cmStep> held(s, SIG);
    plan.hard.withdraw_starting_step(sc->entry);
    sc->entry = nullptr;  // the collection may have let the entry go
    write_lock(s);
    record(s, plan.sid.data(), now, plan.step->expectedEndTime(now), 0, 2);
    release(s);
    dprintfx(D_FULLDEBUG, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", s->id().data(),
             plan.sid.data());
    c->active = 0;
    if (s->state_code == Step::IDLE) {
        write_lock(s);
        plan.hard.virtual_unassign_step(s);
        release(s);
    }
}

// A top dog of the prefix (with the other top dogs of its job when it is
// coscheduled), preempted and destroyed at once; its step's start time is
// recomputed after.
void preempt_top_dogs(PreemptionPlan &plan, ResourceUpdatingContainer *c) {
    cmStep *step = plan.step;
    const time_t now = plan.now;
    std::vector<ResourceUpdatingTopDogContainer *> group;
    auto *tc = static_cast<ResourceUpdatingTopDogContainer *>(c);
    cmStep *first = tc->top_dog != nullptr ? tc->top_dog->step() : nullptr;
    if (first != nullptr && coscheduled(first)) {
        for (ResourceUpdatingContainer *o : plan.cands)
            if (o->active && o->type() == ResourceUpdatingContainer::TOP_DOG) {
                auto *ot = static_cast<ResourceUpdatingTopDogContainer *>(o);
                if (ot->top_dog != nullptr && ot->top_dog->step() != nullptr &&
                    job_of(ot->top_dog->step()) == job_of(first))
                    group.push_back(ot);
            }
    } else {
        group.push_back(tc);
    }
    for (ResourceUpdatingTopDogContainer *t : group) {
        t->active = 0;
        TopDog *d = t->top_dog;
        if (d == nullptr || d->step() == nullptr) continue;
        cmStep *s = d->step();
        // The top dog's reference goes with it; the step is needed after.
        RefHolder<cmStep> held(s, SIG);
        release(step);
        promotable_lock(s);
        record(s, plan.sid.data(), now, step->expectedEndTime(now), 0, 3);
        release(s);
        promotable_lock(step);
        dprintfx(D_NEGOTIATE, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", s->id().data(),
                 plan.sid.data());
        release(step);
        promotable_lock(s);
        d->preempt();
        forget_top_dog(d);
        delete d;
        t->top_dog = nullptr;
        if (s->state_code == Step::IDLE) {
            promote(s);
            plan.hard.virtual_unassign_single_step(s);
            demote(s);
        }
        // The plan holds it until recompute_top_dogs gives it back.
        if (!coscheduled(s) || !s->_considered_in_pass)
            plan.topDogsToRecompute.push_back(held.detach());
        release(s);
        promotable_lock(step);
    }
}

// The future start times of the preempted top dogs, each under its own lock.
void recompute_top_dogs(PreemptionPlan &plan) {
    cmStep *step = plan.step;
    for (cmStep *t : plan.topDogsToRecompute) {
        RefHolder<cmStep> held = RefHolder<cmStep>::adopt(t, SIG);
        release(step);
        promotable_lock(t);
        if (plan.hard.compute_top_dog_start_time(t) != nullptr)
            dprintfx(D_NEGOTIATE,
                     "BF PR: Future start time successfully recomputed for top-dog %s\n",
                     t->id().data());
        else
            dprintfx(D_ALWAYS,
                     "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start "
                     "time!!\n",
                     t->id().data());
        release(t);
        promotable_lock(step);
    }
}

}  // namespace

bool Hard::schedule_step_using_preemption(cmStep *step) {
    JobStartPreemptCollection::instance();
    dprintfx(D_PERF, "schedule_step_using_preemption: Entered\n");
    const string sid = step->id();
    dprintfx(D_NEGOTIATE, "BF PR: schedule_step_using_preemption(%s)\n", sid.data());
    if (!step->reservation_id.empty()) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n",
                 sid.data());
        dprintfx(D_PERF, "schedule_step_using_preemption: Exiting(%d)\n", __LINE__);
        return false;
    }
    if (!step->canPreempt()) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s has no preempt rules defined.\n", sid.data());
        dprintfx(D_PERF, "schedule_step_using_preemption: Exiting(%d)\n", __LINE__);
        return false;
    }

    VirtualSpaces *vs = virtual_spaces();
    const int saved_phase = StepScheduleResult::_current_schedule_phase;
    const int saved_first = vs->current_index, saved_last = vs->last_index;
    StepScheduleResult::_current_schedule_phase = vs->current_index != 0 ? 4 : 3;
    const int state = step->state_code;
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Will preemption help?\n");
    vs->last_index = computeLastInterferingVirtualSpace(step);

    ClusterAvailabilityPreemptSpace space(this);
    space.setStep(step);
    space.retrieveResourceContainers();
    space.current_index = -1;
    // A false result leaves the plan, the phase and the range as they were.
    auto give_up = [&](int line) {
        space.reset();
        StepScheduleResult::_current_schedule_phase = saved_phase;
        vs->current_index = saved_first;
        vs->last_index = saved_last;
        dprintfx(D_PERF, "schedule_step_using_preemption: Exiting(%d)\n", line);
        return false;
    };
    const int count = space.container_count;
    if (count == 0) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        return give_up(__LINE__);
    }
    std::vector<ResourceUpdatingContainer *> &cands = *space.containers;
    JobSortHeuristic heuristic(step, space.containers);

    if (!*ClusterAvailabilitySpaceIter(count - 1, &space)) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        return give_up(__LINE__);
    }
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Preemption helps!!!!\n");
    heuristic.sort();

    // The shortest prefix that lets the step start; count - 1 is known to.
    const int index = shortest_prefix(space, count);
    if (space.best_accumulator == nullptr || index == count || space.best_index != index) {
        dprintfx(
            D_ALWAYS,
            "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n",
            sid.data());
        return give_up(__LINE__);
    }
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(index, &space));
    const time_t now = time(nullptr);
    if (state == Step::PREEMPTED) {
        promote(step);
        record(step, "N/A", now, now, 1, 1);
        demote(step);
    } else {
        virtual_assign_step(step, space.best_accumulator);
    }

    const int n = index + 1;
    for (int j = n; j < count; j++) cands[static_cast<size_t>(j)]->active = 0;
    const int test_method = state == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE;
    PreemptionPlan plan{*this, step, sid, now, test_method, cands, n, {}, {}};
    for (int j = 0; j < n; j++) {
        ResourceUpdatingContainer *c = cands[static_cast<size_t>(j)];
        const int type = c->type();
        if (type == ResourceUpdatingContainer::CM_STEP || type == ResourceUpdatingContainer::LIST)
            plan_running(plan, c, type);
        else if (type == ResourceUpdatingContainer::STARTING_CM_STEP)
            withdraw_starting(plan, c);
        else if (type == ResourceUpdatingContainer::TOP_DOG && c->active)
            preempt_top_dogs(plan, c);
    }
    const int kept = plan.kept;
    std::vector<cmStep *> &preempted = plan.preempted;

    dprintfx(D_NEGOTIATE,
             "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, "
             "savings=%d\n",
             count, kept, n, n - kept, count - kept);
    for (ResourceUpdatingContainer *c : cands)
        if (c->active) c->decreaseVirtualResources();

    start_after_preemption(step, preempted);
    for (cmStep *s : preempted) {
        write_lock(s);
        record(s, sid.data(), now, step->expectedEndTime(now), 0, 0);
        s->log_preempted_resources();
        release(s);
    }
    recompute_top_dogs(plan);
    dprintfx(D_PERF, "schedule_step_using_preemption: Exiting(%d)\n", __LINE__);
    return true;
}
