/*
 * Wraps preemption candidates in StepPosition entries and orders them for one preempting step. A
 * sorter's constructor sizes a weight table and fills it there or, for the partition sorters, at
 * the start of sort(). sort() then hands std::sort the virtual better(), which weighs two
 * candidates against the requirement and falls back on greater_than_heuristic_2() when their
 * weights are equal. Weights are looked up by a position's index and not by its place in the
 * vector, so they stay valid while the positions are reordered.
 */
#include "cm/backfill/StepSorter.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "cm/state/GroupRec.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/debug.h"

namespace {

// The step and kind a single container stands for; false for a kind that
// has no step.
bool step_of(ResourceUpdatingContainer *c, cmStep *&step, int &kind) {
    // A true result speaks for the container type only: a starting entry or top dog that is null
    // gives a null step with kind 2 or 3. On false, step and kind are left untouched.
    switch (c->type()) {
        case ResourceUpdatingContainer::CM_STEP:
            step = static_cast<ResourceUpdatingCMStepContainer *>(c)->step;
            kind = 1;
            return true;
        case ResourceUpdatingContainer::STARTING_CM_STEP: {
            StartingCMStepContainer *e =
                static_cast<ResourceUpdatingStartingCMStepContainer *>(c)->entry;
            step = e != nullptr ? e->step : nullptr;
            kind = 2;
            return true;
        }
        case ResourceUpdatingContainer::TOP_DOG: {
            TopDog *td = static_cast<ResourceUpdatingTopDogContainer *>(c)->top_dog;
            step = td != nullptr ? td->step() : nullptr;
            kind = 3;
            return true;
        }
        default:
            return false;
    }
}

// Records match by name, not by pointer, and a null name matches nothing, not even another null.
bool same_record(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

}  // namespace

// A null container keeps the default null step and kind 0. A list is represented by its first
// container, which has to be a placed or a starting step; a top dog is accepted on its own but not
// at the head of a list. Rejected input is logged and still yields a position with a null step, so
// the sorters have to cope with one.
StepPosition::StepPosition(ResourceUpdatingContainer *c, int i) : container(c), index(i) {
    if (c == nullptr) return;
    if (c->type() == ResourceUpdatingContainer::LIST) {
        ResourceUpdatingContainerList *l = static_cast<ResourceUpdatingContainerList *>(c);
        ResourceUpdatingContainer *first = l->containers.empty() ? nullptr : l->containers.front();
        if (first == nullptr ||
            (first->type() != ResourceUpdatingContainer::CM_STEP &&
             first->type() != ResourceUpdatingContainer::STARTING_CM_STEP) ||
            !step_of(first, step, kind)) {
            dprintfx(D_ALWAYS,
                     "BF PR: ERROR - StepPosition constructor received LIST with RUC of "
                     "unsupported type!\n");
            step = nullptr;
            kind = 0;
        }
        return;
    }
    if (!step_of(c, step, kind)) {
        dprintfx(D_ALWAYS,
                 "BF PR: ERROR - StepPosition constructor received RUC of unsupported "
                 "type!\n");
        step = nullptr;
        kind = 0;
    }
}

bool greater_than_heuristic_2(cmStep *a, cmStep *b) {
    // A real step goes before a null one, and two nulls compare false both ways, as a sort
    // comparison requires of equals.
    if (a == nullptr || b == nullptr) return a != nullptr && b == nullptr;
    // A lower count wins whatever the times are: a step preempted once at time 900 goes before one
    // preempted twice at time 100. The id decides only when both count and time are equal.
    if (a->_preempt_count != b->_preempt_count) return a->_preempt_count < b->_preempt_count;
    if (a->preempt_time != b->preempt_time) return a->preempt_time < b->preempt_time;
    return strcmp(a->id().data(), b->id().data()) < 0;
}

// Two node entries with 2 instances of 4 initiators and 1 instance of 1 initiator give 2 * 4 + 1 *
// 1 = 9. A null step counts 0.
int step_task_count(cmStep *s) {
    if (s == nullptr) return 0;
    int n = 0;
    UiLink<Node> *cur = nullptr;
    for (Node *node = s->nodes._list.next(cur); node != nullptr; node = s->nodes._list.next(cur))
        n += node->max_instances * node->initiatorCount(0);
    return n;
}

Task *first_worker_task(cmStep *s) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = s->nodes._list.next(nc); n != nullptr; n = s->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc))
            if (t->parallel_type != Task::MASTER) return t;
    }
    // Resetting the cursor restarts the walk at the first node for the fallback. The result is
    // null when the step has no nodes or its first node has no tasks, so callers must check it.
    nc = nullptr;
    Node *n = s->nodes._list.next(nc);
    if (n == nullptr) return nullptr;
    UiLink<Task> *tc = nullptr;
    return n->tasks._list.next(tc);
}

// ------------------------------------------------------------ the base

StepSorterImpl::StepSorterImpl(cmStep *preempting, std::vector<StepPosition *> &all, int req,
                               bool with_tasks)
    : StepSorter(preempting, all), requirement(req) {
    // The table is sized by the largest index, not by the number of positions: indexes 0 and 3
    // need four weights. No positions gives an empty table.
    size_t n = 0;
    for (StepPosition *p : positions) n = std::max(n, static_cast<size_t>(p->index) + 1);
    weights.assign(n, 0);
    if (with_tasks)
        for (StepPosition *p : positions)
            weights[static_cast<size_t>(p->index)] = step_task_count(p->step);
}

void StepSorterImpl::sort() {
    // std::sort requires better() to be a strict weak ordering, so an override must return false
    // for equal candidates and stay transitive. Breaking this is undefined behaviour, not just a
    // poor order.
    std::sort(positions.begin(), positions.end(),
              [this](StepPosition *a, StepPosition *b) { return better(a, b); });
}

string StepSorterImpl::sorterName() {
    string s("StepSorterImpl req_inits=");
    s += requirement;
    return s;
}

string StepSorterImpl::getWeightString(StepPosition *p) {
    return string(weights[static_cast<size_t>(p->index)]);
}

void StepSorterImpl::analyze() {
    for (StepPosition *p : positions) {
        cmStep *s = p->step;
        dprintfx(D_ALWAYS,
                 "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
                 s != nullptr ? s->id().data() : "", p->index, getWeightString(p).data(),
                 s != nullptr ? s->_preempt_count : 0,
                 s != nullptr ? static_cast<int>(s->preempt_time) : 0);
    }
    // Tries each ordered triple for a break in transitivity, so the work grows with the cube of
    // the candidates: 100 of them mean a million triples. It only logs and leaves the order as it
    // is.
    for (StepPosition *x : positions)
        for (StepPosition *y : positions)
            for (StepPosition *z : positions)
                if (better(x, y) && better(y, z) && !better(x, z))
                    dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n",
                             x->index, y->index, z->index, x->index, z->index);
}

// ------------------------------------------------------------ by weight

bool Global_initiators_Sorter::better(StepPosition *a, StepPosition *b) {
    // With requirement 4, the weights 2, 3, 4 and 6 sort as 4, 6, 3, 2: those that reach 4 come
    // first in rising order, then the rest in falling order.
    const int wa = weights[static_cast<size_t>(a->index)];
    const int wb = weights[static_cast<size_t>(b->index)];
    if (wa == wb) return greater_than_heuristic_2(a->step, b->step);
    return greater_than_heuristic<int>(requirement, wa, wb);
}

string Global_initiators_Sorter::sorterName() {
    string s("Global_initiators_Sorter req_inits=");
    s += requirement;
    return s;
}

void Global_partition_Sorter::sort() {
    // The weights are filled here because predicate() is virtual and pure in this class, so the
    // constructor cannot use it. better() sees only zeros until this has run, and then the tie
    // rule orders each of the two groups.
    for (StepPosition *p : positions) weights[static_cast<size_t>(p->index)] = predicate(p) ? 1 : 0;
    StepSorterImpl::sort();
}

string Global_partition_Sorter::getWeightString(StepPosition *p) {
    // Asks the predicate again instead of reading the table, so the logged value is right even
    // before sort().
    return string(predicate(p) ? 1 : 0);
}

string Global_partition_Sorter::sorterName() {
    string s("Global_partition_Sorter req=");
    s += requirement;
    return s;
}

bool UserRec_stepsRunning_Sorter::predicate(StepPosition *p) {
    // The member step is the preempting one and p->step the candidate. If either has no user
    // record the answer is false, so two steps without records do not count as the same user.
    return p->step != nullptr && step->_user_rec != nullptr && p->step->_user_rec != nullptr &&
           same_record(p->step->_user_rec->name, step->_user_rec->name);
}

string UserRec_stepsRunning_Sorter::sorterName() {
    string s("UserRec_stepsRunning_Sorter req=");
    s += requirement;
    return s;
}

bool GroupRec_stepsRunning_Sorter::predicate(StepPosition *p) {
    return p->step != nullptr && step->_group_rec != nullptr && p->step->_group_rec != nullptr &&
           same_record(p->step->_group_rec->name, step->_group_rec->name);
}

string GroupRec_stepsRunning_Sorter::sorterName() {
    string s("GroupRec_stepsRunning_Sorter req=");
    s += requirement;
    return s;
}

bool Machine_stepsScheduled_Sorter::predicate(StepPosition *p) {
    // Machines are compared by pointer, unlike the user and group records. The null check keeps
    // two steps without a schedd machine from matching.
    return p->step != nullptr && step->_schedd_machine != nullptr &&
           p->step->_schedd_machine == step->_schedd_machine;
}

string Machine_stepsScheduled_Sorter::sorterName() {
    string s("Machine_stepsScheduled_Sorter req=");
    s += requirement;
    return s;
}

bool ALL_ENOUGH_Sorter::predicate(StepPosition *p) {
    if (p->step == nullptr) return false;
    // This kind describes the preempt rule, not the position. It starts at 1 so that a call that
    // leaves it unset does not qualify.
    int kind = 1;
    return step->getPreemptRuleForStep(p->step, kind) > 0 && kind == 0;
}

string ALL_ENOUGH_Sorter::sorterName() {
    string s("ALL_ENOUGH_Sorter req=");
    s += requirement;
    return s;
}

bool UserRec_tasksRunning_Sorter::better(StepPosition *a, StepPosition *b) {
    auto mine = [this](StepPosition *p) {
        return p->step != nullptr && step->_user_rec != nullptr && p->step->_user_rec != nullptr &&
               same_record(p->step->_user_rec->name, step->_user_rec->name);
    };
    const bool ma = mine(a), mb = mine(b);
    // Ownership outranks weight: with requirement 4, a candidate of the same user with 1 task goes
    // before another user's with 4. Weights matter only between two candidates on the same side.
    if (ma != mb) return ma;
    return Global_initiators_Sorter::better(a, b);
}

string UserRec_tasksRunning_Sorter::sorterName() {
    string s("UserRec_tasksRunning_Sorter req_inits=");
    s += requirement;
    return s;
}

bool GroupRec_tasksRunning_Sorter::better(StepPosition *a, StepPosition *b) {
    auto mine = [this](StepPosition *p) {
        return p->step != nullptr && step->_group_rec != nullptr &&
               p->step->_group_rec != nullptr &&
               same_record(p->step->_group_rec->name, step->_group_rec->name);
    };
    // Same two-stage comparison as for the user, so both orders stay transitive: first the group
    // match, then the task counts.
    const bool ma = mine(a), mb = mine(b);
    if (ma != mb) return ma;
    return Global_initiators_Sorter::better(a, b);
}

string GroupRec_tasksRunning_Sorter::sorterName() {
    string s("GroupRec_tasksRunning_Sorter req_inits=");
    s += requirement;
    return s;
}

NumberNodes_Sorter::NumberNodes_Sorter(cmStep *preempting, std::vector<StepPosition *> &all,
                                       int req)
    : Global_initiators_Sorter(preempting, all, req, false) {
    for (StepPosition *p : positions) {
        if (p->step == nullptr) continue;
        // The set counts a machine once however many nodes use it: usages on A, A and B weigh 2. A
        // candidate without a step keeps weight 0.
        std::set<cmMachine *> held;
        for (const std::vector<NodeMachineUsage> &node : p->step->_node_usages)
            for (const NodeMachineUsage &u : node)
                if (u.machine != nullptr) held.insert(u.machine);
        weights[static_cast<size_t>(p->index)] = static_cast<int>(held.size());
    }
}

string NumberNodes_Sorter::sorterName() {
    string s("NumberNodes_Sorter req_nodes=");
    s += requirement;
    return s;
}

// ------------------------------------------------------------ floating

MzResource_floating_Sorter::MzResource_floating_Sorter(cmStep *preempting,
                                                       std::vector<StepPosition *> &all,
                                                       const char *resource_name,
                                                       unsigned long missing)
    : StepSorterImpl(preempting, all, 0, false),
      resource(resource_name != nullptr ? resource_name : ""),
      requirement(missing) {
    // This weights vector and requirement hide the base class members of the same names, whose int
    // type is narrower. Base methods still read the base ones, so better() and getWeightString()
    // have to be overridden to use these.
    size_t n = 0;
    for (StepPosition *p : positions) n = std::max(n, static_cast<size_t>(p->index) + 1);
    weights.assign(n, 0);
    for (StepPosition *p : positions) {
        if (p->step == nullptr) continue;
        Task *t = first_worker_task(p->step);
        if (t == nullptr) continue;
        unsigned long per_task = 0;
        UiLink<ResourceReq> *rc = nullptr;
        // The first entry with a matching name, ignoring case, and a positive amount is used. An
        // amount of 2 per task and 8 tasks weigh 16; without a match the weight is 0.
        for (ResourceReq *r = t->resources._list.next(rc); r != nullptr;
             r = t->resources._list.next(rc))
            if (strcasecmp(r->name.data(), resource.data()) == 0 && r->amount > 0) {
                per_task = static_cast<unsigned long>(r->amount);
                break;
            }
        weights[static_cast<size_t>(p->index)] =
            per_task * static_cast<unsigned long>(step_task_count(p->step));
    }
}

bool MzResource_floating_Sorter::better(StepPosition *a, StepPosition *b) {
    // Same rule as for the int weights, but on the unsigned long members of this class.
    const unsigned long wa = weights[static_cast<size_t>(a->index)];
    const unsigned long wb = weights[static_cast<size_t>(b->index)];
    if (wa == wb) return greater_than_heuristic_2(a->step, b->step);
    return greater_than_heuristic<unsigned long>(requirement, wa, wb);
}

string MzResource_floating_Sorter::getWeightString(StepPosition *p) {
    return string(static_cast<long long>(weights[static_cast<size_t>(p->index)]));
}

string MzResource_floating_Sorter::sorterName() {
    string s("MzResource_floating_Sorter name=");
    s += resource;
    s += " req=";
    s += static_cast<long long>(requirement);
    return s;
}
