/*
 * Builds the set of steps that a given step may preempt, logged as P_s, as a list of containers
 * owned by the space. retrieveResourceContainers() discards the last list and fills a new one in
 * three passes: top dogs whose planned use overlaps the step's spaces, steps of the start
 * collection, and steps of the global step index. Every pass asks the preempt rules and leaves out
 * scale-across steps; the other filters differ. The index pass gives up the step's lock for a
 * moment, so the caller must hold it on entry and has it as a promotable read on return.
 */
#include "cm/backfill/ClusterAvailabilityPreemptSpace.h"

#include <vector>

#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"
#include "util/Hashtable.h"
#include "util/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

bool coscheduled(cmStep *s) { return (s->stepVars().flags & StepVars::FLAG_COSCHEDULE) != 0; }

bool scale_across(cmStep *s) {
    return (s->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) != 0 || s->isScaleAcross();
}

bool data_staging(cmStep *s) { return (s->stepVars().flags & 0x1800) != 0; }

bool bound_to_reservation(cmStep *s) { return !s->reservation_id.empty(); }

const char *rule_letter(int kind) { return kind == 0 ? "A" : "E"; }

// Empty when the step has no job or the job lists no coscheduled step. The cursor starts null and
// is carried from the first call to the next ones.
std::vector<cmStep *> coscheduled_set(cmStep *s) {
    std::vector<cmStep *> out;
    cmJob *job = s->getCmJob();
    if (job == nullptr) return out;
    UiLink<Step> *cur = nullptr;
    for (cmStep *t = job->getFirstCoscheduleStep(cur); t != nullptr;
         t = job->getNextCoscheduleStep(cur))
        out.push_back(t);
    return out;
}

// The top dogs whose use overlaps the spaces the step would take (from
// the current to the last space) and that its preempt rules let it
// preempt: each as a container to terminate.
void add_top_dogs(cmStep *step, BackfillContext *n,
                  std::vector<ResourceUpdatingContainer *> *containers) {
    VirtualSpaces *vs = virtual_spaces();
    // These two bound the spaces the step would take; when they are equal the use is asked for
    // that one space, otherwise for the range.
    const int first = vs->current_index, last = vs->last_index;
    for (int i = 0; i < n->resource_list.size(); i++) {
        TopDog *td = dynamic_cast<TopDog *>(n->resource_list[i]);
        if (td == nullptr || td->step() == nullptr) continue;
        cmStep *s = td->step();
        const int use =
            first == last ? td->usage.getVirtual(first) : td->usage.getVirtual(first, last);
        if (use == 0) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip td step %s !interfere\n",
                     s->id().data());
            continue;
        }
        int kind = 1, method = 0;
        if (step->getPreemptRuleForStep(s, kind, method) <= 0) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n",
                     s->id().data());
            continue;
        }
        // Method 0 is the one that suspends, so it needs a step that can be suspended; a step
        // under another method passes without that.
        if (method == 0 && !s->suspendable) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip non-suspendable td step %s\n",
                     s->id().data());
            continue;
        }
        if (scale_across(s)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n",
                     s->id().data());
            continue;
        }
        // A top dog is entered to be terminated even where the rule gave method 0; that value
        // decides no more than the suspendable test above.
        containers->push_back(new ResourceUpdatingTopDogContainer(td, PRT::TERMINATE));
        dprintfx(D_NEGOTIATE, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n",
                 s->id().data(), rule_letter(kind));
    }
}

// The steps of the start collection (but the step itself) that the step's
// preempt rules let it preempt, each as a container over its wall-clock
// limit from v0.
void add_starting_steps(cmStep *step, JobStartPreemptCollection *coll, long v0,
                        std::vector<ResourceUpdatingContainer *> *containers) {
    for (StartingCMStepContainer *e : coll->starting_steps) {
        if (e == nullptr || e->step == nullptr || e->step == step) continue;
        cmStep *s = e->step;
        const string sid_text = s->id();
        const char *sid = sid_text.data();
        if (scale_across(s)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n",
                     sid);
            continue;
        }
        if (data_staging(s)) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip data staging-across step %s\n", sid);
            continue;
        }
        // The index pass handles this state itself: it can take such a step as one to terminate
        // unless it has a preempt-pending entry.
        if (s->state_code == Step::REMOVE_PENDING) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip remove-pending step %s\n", sid);
            continue;
        }
        if (!s->preemptable) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", sid);
            continue;
        }
        if (bound_to_reservation(s)) {
            dprintfx(D_FULLDEBUG | D_RESERVATION,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a "
                     "reservation.\n",
                     sid);
            continue;
        }
        int kind = 1, method = 0;
        if (step->getPreemptRuleForStep(s, kind, method) <= 0) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip starting step %s which is not in "
                     "preempt rule\n",
                     sid);
            continue;
        }
        if (method == 0 && !s->suspendable) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", sid);
            continue;
        }
        // With v0 at 1000 and a hard limit of 600 the use ends at 1600. A plain sum could overflow
        // for a very large limit, hence saturated_end().
        const long end = saturated_end(v0, s->stepVars().wall_clock_limit._hard);
        // What is done to the step comes from the collection's entry, e->method; the method from
        // the rule served for the suspendable test.
        containers->push_back(new ResourceUpdatingStartingCMStepContainer(e, v0, end, e->method));
        dprintfx(D_NEGOTIATE, "BF PR:   - %s(s) is in %s rule for current step\n", sid,
                 rule_letter(kind));
    }
}

// Whether each step of the unit (a step, or its coscheduled set when p is
// coscheduled, whose steps are marked seen) may be a preemptee at all: a
// step without a multiprogramming level or whose preemption was released,
// a scale-across, a non-preemptable and a reservation's step are not.
bool unit_may_be_preempted(cmStep *p, const std::vector<cmStep *> &unit,
                           Hashtable<string, cmStep *> &seen) {
    // One unfit step rejects the unit, and the loop stops there. Members behind it are then not
    // marked seen, so the walk may reach them later, gather the same set and reject it again.
    bool pass = true;
    for (cmStep *s : unit) {
        if (coscheduled(p)) {
            string key = s->id();
            // A set whose members all pass is marked in full, so the index walk, on reaching
            // another member, does not add the set twice.
            if (seen.find(key) == seen.end()) seen.insert(key, s);
        }
        const string sid_text = s->id();
        const char *sid = sid_text.data();
        if (s->mpl_id < 0 || s->_preempt_released) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
                     Step::stateName(s->state_code), sid, s->mpl_id,
                     s->_preempt_released ? "T" : "F");
            pass = false;
        } else if (scale_across(s)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n",
                     sid);
            pass = false;
        } else if (!s->preemptable) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", sid);
            pass = false;
        } else if (bound_to_reservation(s)) {
            dprintfx(D_FULLDEBUG | D_RESERVATION,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a "
                     "reservation.\n",
                     sid);
            pass = false;
        }
        if (!pass) break;
    }
    return pass;
}

}  // namespace

// Asked for steps that are Starting or Resume Pending: one already chosen for preemption must not
// be counted as a fresh candidate.
bool ClusterAvailabilityPreemptSpace::onPreemptList(cmStep *s) {
    return JobStartPreemptCollection::instance()->findToBePreemptedStep(s) != nullptr;
}

// The counterpart of onPreemptList() for steps on their way out (Remove, Complete, Reject or
// Vacate Pending), looked up among the preempt-pending entries instead.
bool ClusterAvailabilityPreemptSpace::hasPreemptPendingEntry(cmStep *s) {
    return JobStartPreemptCollection::instance()->findPreemptPendingStep(s) != nullptr;
}

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    static const char *sig =
        "virtual void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()";
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    Hashtable<string, cmStep *> seen(19);
    VirtualSpaces *vs = virtual_spaces();
    const long v0 = vs->time(0);
    // The vector holds plain pointers, so the containers of the last call are deleted one by one
    // before it.
    if (containers != nullptr) {
        for (ResourceUpdatingContainer *c : *containers) delete c;
        delete containers;
    }
    containers = new std::vector<ResourceUpdatingContainer *>;
    container_count = 0;
    empty = 1;
    // The list is reset before this return, so a space without a step shows an empty set, not an
    // old one, and no lock is touched.
    if (step == nullptr) return;
    dprintfx(D_NEGOTIATE, "BF PR: computing P_s for %s:\n", step->id().data());
    BackfillContext *n = BackfillContext::the();

    // Top dogs that use the spaces the step would overlap.
    if (n != nullptr) add_top_dogs(step, n, containers);

    // Steps of the start collection.
    add_starting_steps(step, coll, v0, containers);

    // The step index is taken under the collection, before the step.
    mz_unlock(step->stepLock(), "step", sig);
    // The index comes before a step in the lock order. Waiting for it with the step's lock held
    // could deadlock with a thread that holds the index and waits for the step. The step is
    // unlocked in between, so its state may have changed once the lock is back.
    if (n != nullptr) mz_read_lock(n->global_steppath.lock, "global_steppath", sig);
    dprintfx(D_LOCKING, "%s: Attempting to lock step %s for read_to_promote\n", sig,
             step->id().data());
    // Outside the test of n: the lock given up above must be taken again even where there is no
    // daemon context.
    step->stepLock().pr_promote();
    dprintfx(D_LOCKING, "%s: Got step %s read_to_promote lock\n", sig, step->id().data());

    if (n != nullptr) {
        BTreeManager<cmStep, string>::PathList list(0, 5);
        for (void *e = n->global_steppath.path.locate_first(list); e != nullptr;
             e = n->global_steppath.path.locate_next(list)) {
            cmStep *p = static_cast<cmStep *>(e);
            if (p == step) continue;
            std::vector<cmStep *> unit;
            if (coscheduled(p)) {
                string pid = p->id();
                if (seen.find(pid) != seen.end()) continue;
                unit = coscheduled_set(p);
                if (unit.empty()) unit.push_back(p);
            } else {
                unit.push_back(p);
            }
            if (!unit_may_be_preempted(p, unit, seen)) continue;

            // One container per coscheduled set, made at the first member taken, so a set with
            // none adds nothing to the list.
            ResourceUpdatingContainerList *list_container = nullptr;
            for (cmStep *s : unit) {
                if (s == step) continue;
                const string sid_text = s->id();
                const char *sid = sid_text.data();
                bool candidate = false, force_terminate = false;
                // unit_may_be_preempted() judged the set as a whole; from here the tests are per
                // step, so a container may hold fewer steps than the set has.
                switch (s->state_code) {
                    case Step::RUNNING:
                    case Step::PENDING:
                        candidate = true;
                        break;
                    case Step::STARTING:
                    case Step::RESUME_PENDING:
                        if (onPreemptList(s))
                            dprintfx(
                                D_FULLDEBUG,
                                "BF PR: retrieveResourceContainers() skip on preempt list step "
                                "%s\n",
                                sid);
                        else
                            candidate = true;
                        break;
                    // These steps are already ending, so they can be taken to be terminated but
                    // not suspended, whatever the method.
                    case Step::REMOVE_PENDING:
                    case Step::COMPLETE_PENDING:
                    case Step::REJECT_PENDING:
                    case Step::VACATE_PENDING:
                        if (hasPreemptPendingEntry(s))
                            dprintfx(
                                D_FULLDEBUG,
                                "BF PR: retrieveResourceContainers() skip on preempt list step "
                                "%s\n",
                                sid);
                        else
                            candidate = force_terminate = true;
                        break;
                    default:
                        dprintfx(D_FULLDEBUG,
                                 "BF PR: retrieveResourceContainers() skip %s step %s\n",
                                 Step::stateName(s->state_code), sid);
                        break;
                }
                if (!candidate) continue;
                int kind = 1, method = 0;
                if (step->getPreemptRuleForStep(s, kind, method) <= 0) continue;
                if (method == 0 && !s->suspendable) {
                    dprintfx(D_FULLDEBUG,
                             "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n",
                             sid);
                    continue;
                }
                // A Running step under method 0 is suspended; a Vacate Pending one is terminated
                // under method 0 too.
                const int how = force_terminate || method != 0 ? PRT::TERMINATE : PRT::SUSPEND;
                // An expected end of 10000 with a fudge of 30 gives 10035.
                const long end = saturated_end(s->_expected_end_time,
                                               static_cast<long>(s->_wall_clock_fudge) + 5);
                // The end comes before v0 here, while the container of a starting step takes v0
                // first; both are long, so swapping them would still compile.
                auto *c = new ResourceUpdatingCMStepContainer(s, end, v0, how);
                if (coscheduled(s)) {
                    if (list_container == nullptr)
                        list_container = new ResourceUpdatingContainerList;
                    list_container->containers.push_back(c);
                } else {
                    containers->push_back(c);
                }
                dprintfx(D_NEGOTIATE, "BF PR:   - %s(r,%s) in %s rule, using %s\n", sid,
                         Step::stateName(s->state_code), rule_letter(kind), PRT::toString(how));
            }
            if (list_container != nullptr) containers->push_back(list_container);
        }
        mz_unlock(n->global_steppath.lock, "global_steppath", sig);
    }
    // A coscheduled set counts as one: two single steps and a set of three give 3.
    container_count = static_cast<int>(containers->size());
    empty = container_count == 0 ? 1 : 0;
    dprintfx(D_NEGOTIATE, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", container_count);
    printResourceContainers();
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() {
    // The flag is tested first, so nothing is walked when the output would be dropped.
    if (!dprintf_flag_is_set(D_NEGOTIATE) || containers == nullptr) return;
    for (ResourceUpdatingContainer *c : *containers) c->dprintfMe();
}
