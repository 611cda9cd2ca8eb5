// The start collection's data: its singleton, the starting entries and the
// preempt-pending entries with their dependencies, the preempt-wait lists of
// the job query and the debug dump.
#include "cm/backfill/JobStartPreemptCollection.h"

#include <algorithm>
#include <mutex>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/PreemptPendingCMStepContainer.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/StartCollectionSupport.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbStepStart.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

std::atomic<JobStartPreemptCollection *> JobStartPreemptCollection::_me{nullptr};

// Later calls are answered by the atomic load alone; the mutex is taken only while no instance is
// seen. The object is created on first use.
JobStartPreemptCollection *JobStartPreemptCollection::instance() {
    JobStartPreemptCollection *c = _me.load();
    if (c != nullptr) return c;
    static std::mutex making;
    std::lock_guard<std::mutex> l(making);
    // Another thread may have made the instance while this one waited for the mutex, so it is
    // loaded again before creating one.
    c = _me.load();
    if (c == nullptr) {
        c = new JobStartPreemptCollection;
        _me.store(c);
    }
    return c;
}

// The scheduler of the backfill context is preferred, and the collection's own is the fallback.
// The result is null when neither is a Hard.
Hard *JobStartPreemptCollection::hard() {
    BackfillContext *n = BackfillContext::the();
    if (n != nullptr)
        if (Hard *h = dynamic_cast<Hard *>(n->scheduler)) return h;
    return dynamic_cast<Hard *>(scheduler);
}

// ------------------------------------------------------------ entries

int JobStartPreemptCollection::insertStartingCMStepContainer(StartingCMStepContainer *entry) {
    BackfillContext *n = BackfillContext::the();
    cmStep *step = entry->step;
    // Only the container in the availability space depends on these conditions. The entry joins
    // starting_steps in any case, so an entry without a container is possible.
    if (n != nullptr && n->availability_space != nullptr && step != nullptr &&
        step->state_code != Step::REMOVE_PENDING) {
        // The time is read once, so the start and the expected end are based on the same instant.
        const long t0 = virtual_spaces()->time(0);
        n->availability_space->addResourceContainer(new ResourceUpdatingStartingCMStepContainer(
            entry, t0, step->expectedEndTime(t0), PreemptResourcesTracker::TERMINATE));
    }
    // From here the collection owns the entry and deletes it on removal or dispatch. The returned
    // position holds only until an entry before it is erased.
    starting_steps.push_back(entry);
    return static_cast<int>(starting_steps.size()) - 1;
}

// Returns the first match and skips null slots.
int JobStartPreemptCollection::findStartingStep(cmStep *step) {
    for (size_t i = 0; i < starting_steps.size(); i++)
        if (starting_steps[i] != nullptr && starting_steps[i]->step == step)
            return static_cast<int>(i);
    return NO_POSITION;
}

// Looks for the entry itself first and then for its step, so the result can be a different entry
// of the same step. Callers that erase must compare the slot with their entry again. The entry
// must still be alive, as its step is read.
int JobStartPreemptCollection::findStartingStep(StartingCMStepContainer *entry) {
    if (entry == nullptr) return NO_POSITION;
    for (size_t i = 0; i < starting_steps.size(); i++)
        if (starting_steps[i] == entry) return static_cast<int>(i);
    return findStartingStep(entry->step);
}

// An index out of range yields null, so a search result can be passed in unchecked, as
// buildPreemptWaitList() does.
StartingCMStepContainer *JobStartPreemptCollection::startingEntry(int position) {
    if (position < 0 || position >= static_cast<int>(starting_steps.size())) return nullptr;
    return starting_steps[static_cast<size_t>(position)];
}

PreemptPendingCMStepContainer *JobStartPreemptCollection::findPreemptPendingStep(cmStep *step) {
    auto it = preempt_pending.find(step);
    return it == preempt_pending.end() ? nullptr : *it;
}

PreemptPendingCMStepContainer *JobStartPreemptCollection::getPreemptPendingCMStepContainer(
    cmStep *step) {
    // Repeated calls for one step return the same entry, which is how several starting steps come
    // to share it. A new entry has its direct dependency cleared before it enters the set, and it
    // lives until destroyPreemptPending().
    if (PreemptPendingCMStepContainer *e = findPreemptPendingStep(step)) return e;
    PreemptPendingCMStepContainer *e = new PreemptPendingCMStepContainer(step);
    e->removeDirectDependency();
    preempt_pending.insert(e);
    return e;
}

// Searches the separate to_be_preempted list; an entry found only in preempt_pending is not
// returned.
PreemptPendingCMStepContainer *JobStartPreemptCollection::findToBePreemptedStep(cmStep *step) {
    for (PreemptPendingCMStepContainer *e : to_be_preempted)
        if (e->step == step) return e;
    return nullptr;
}

namespace {

// The starting step's container leaves the availability space (it refers
// to the entry, which is about to go).
void withdraw_container(cmStep *step) {
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr || n->availability_space == nullptr || step == nullptr) return;
    ClusterAvailabilityVSpace *space = n->availability_space;
    const int i = space->findStartingCMStepContainer(step);
    // An entry inserted while its step was REMOVE_PENDING, or without an availability space, never
    // got a container and can end up here. The message is logged and the caller carries on.
    if (i < 0) {
        dprintfx(D_ALWAYS, "ERROR: removeStartingCMStep() did not find %s in CAS\n",
                 step->id().data());
        return;
    }
    space->removeResourceContainer(i);
    dprintfx(D_FULLDEBUG, "BF PR: %s (s) removed from CAS\n", step->id().data());
}

// The emptied wait list is marked valid, so it counts as the current answer: the step waits for
// nothing. The caller must have checked step for null.
void leave_collection(cmStep *step) {
    step->_waiting_start = 0;
    step->clearPreemptWaitList();
    step->preempt_wait_list_valid = true;
}

}  // namespace

// The entry is deleted last, since the steps before it still read its step and its dependency
// lists. An entry that is not listed is deleted all the same.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer *entry, int position) {
    if (entry == nullptr) return;
    if (entry->step != nullptr) {
        leave_collection(entry->step);
        withdraw_container(entry->step);
    }
    // Whatever the position, nothing may keep pointing at the entry.
    entry->removeAllDependencies();
    // The position is only a hint and is looked up again if its slot holds something else. That
    // search may settle on another entry of the same step, so the slot is compared once more
    // before erasing.
    if (position == NO_POSITION || startingEntry(position) != entry)
        position = findStartingStep(entry);
    if (position != NO_POSITION && startingEntry(position) == entry)
        starting_steps.erase(starting_steps.begin() + position);
    delete entry;
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer *entry) {
    removeStartingCMStep(entry, findStartingStep(entry));
}

// Returns the index where the following entry now stands, so a loop can go on with the result
// without skipping one: after dispatching position 2 of 5, the former entry 3 is at 2.
int JobStartPreemptCollection::dispatchStartableCMStep(int position) {
    StartingCMStepContainer *entry = startingEntry(position);
    if (entry == nullptr) return position;
    cmStep *step = entry->step;
    // The starting container goes before the dispatch records the step as
    // running in the availability space.
    withdraw_container(step);
    entry->removeAllDependencies();
    if (step != nullptr) dispatchStartCMStepTransactionWithLocking(step);
    // The earlier position is not relied on across the dispatch; the entry is searched for again
    // before its slot is erased.
    const int at = findStartingStep(entry);
    if (at != NO_POSITION && startingEntry(at) == entry)
        starting_steps.erase(starting_steps.begin() + at);
    delete entry;
    return at == NO_POSITION ? position : at;
}

// Unlinks e from both lists of the collection and from the starting entries before deleting it. A
// caller that is walking one of these lists has to walk a copy, or its iterator is invalidated.
void JobStartPreemptCollection::destroyPreemptPending(PreemptPendingCMStepContainer *e) {
    if (e == nullptr) return;
    preempt_pending.erase(e);
    to_be_preempted.erase(std::remove(to_be_preempted.begin(), to_be_preempted.end(), e),
                          to_be_preempted.end());
    // A step preempted for two starting steps is listed by both: neither
    // may keep the entry once it is gone.
    for (StartingCMStepContainer *s : starting_steps) {
        if (s == nullptr) continue;
        s->direct_deps.remove(e);
        s->indirect_deps.remove(e);
    }
    delete e;
}

// ------------------------------------------------------- dependencies

namespace {

// These labels are passed to the startcoll calls together with the line. The PP_ pair is used for
// the steps of the direct dependencies.
const char *ENTRY_LOCK = "void StartingCMStepContainer::lock_step(cmStep*)";
const char *ENTRY_UNLOCK = "void StartingCMStepContainer::unlock_step(cmStep*)";
const char *PP_LOCK = "void PreemptPendingCMStepContainer::lock_step()";
const char *PP_UNLOCK = "void PreemptPendingCMStepContainer::unlock_step()";

// The returned pointer refers to the caller's string and is good only while that string lives
// unchanged. A message with two ids therefore needs two strings.
const char *step_id(cmStep *s, string &keep) {
    keep = s != nullptr ? s->id() : string("(none)");
    return keep.data();
}

// Another starting entry than s lists e among the steps it preempts.
bool listed_directly_elsewhere(PreemptPendingCMStepContainer *e, StartingCMStepContainer *s) {
    JobStartPreemptCollection *c = JobStartPreemptCollection::instance();
    // s is skipped, so the answer tells whether e is still needed once s has dropped it.
    for (StartingCMStepContainer *o : c->starting_steps)
        if (o != nullptr && o != s &&
            std::find(o->direct_deps.begin(), o->direct_deps.end(), e) != o->direct_deps.end())
            return true;
    return false;
}

}  // namespace

// The step given as except is left alone. unlock_step() must get the same except, or locks and
// releases do not balance.
void StartingCMStepContainer::lock_step(cmStep *except) {
    if (step != except) startcoll::write_lock(step, ENTRY_LOCK, __LINE__);
}

void StartingCMStepContainer::unlock_step(cmStep *except) {
    if (step != except) startcoll::release(step, ENTRY_UNLOCK, __LINE__);
}

// Takes the locks in list order and covers direct dependencies only. direct_deps must stay
// unchanged until unlock_p_steps(), which walks the list again to find what to release.
void StartingCMStepContainer::lock_p_steps(cmStep *except) {
    for (PreemptPendingCMStepContainer *e : direct_deps)
        if (e->step != except) startcoll::write_lock(e->step, PP_LOCK, __LINE__);
}

void StartingCMStepContainer::unlock_p_steps(cmStep *except) {
    for (PreemptPendingCMStepContainer *e : direct_deps)
        if (e->step != except) startcoll::release(e->step, PP_UNLOCK, __LINE__);
}

bool StartingCMStepContainer::isIndependent() {
    if (step == nullptr) return false;
    // Only an idle or preempted step can be independent; in any other state the dependencies are
    // not looked at.
    if (step->state_code != Step::IDLE && step->state_code != Step::PREEMPTED) return false;
    // A scale-across step's own independence flag belongs to scale-across
    // scheduling, which is not built: it answers as any other step.
    return isIndependentDirectly() && isIndependentIndirectly();
}

bool StartingCMStepContainer::isIndependentDirectly() {
    // A step of this job type that has interfering partitions also needs them free, and this is
    // asked before the dependencies are walked. Without a backfill context the helper is built
    // with null pointers.
    if (step != nullptr && step->job_type == 4 &&
        !step->rareOrDefaults().interfering_partitions.empty()) {
        BackfillContext *n = BackfillContext::the();
        cmZbStepStart zs(n ? n->zb_machine : nullptr, n ? n->zb_partition_manager : nullptr);
        if (!zs.interferingPartitionsAreFree(step)) return false;
    }
    // One dependency that is not yet preempted is enough to answer false; an empty list answers
    // true.
    for (PreemptPendingCMStepContainer *e : direct_deps)
        if (!e->isPreempted()) return false;
    return true;
}

bool StartingCMStepContainer::isIndependentIndirectly() {
    for (PreemptPendingCMStepContainer *e : indirect_deps)
        if (!e->isPreempted()) return false;
    return true;
}

// Removes only the link from this side; e stays alive and is still read for the message. An entry
// that is not in the list is logged and nothing changes.
void StartingCMStepContainer::removeIndirectDependency(PreemptPendingCMStepContainer *e) {
    string s, p;
    auto it = std::find(indirect_deps.begin(), indirect_deps.end(), e);
    if (it == indirect_deps.end()) {
        dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n",
                 step_id(step, s), step_id(e != nullptr ? e->step : nullptr, p));
        return;
    }
    indirect_deps.erase(it);
    dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n",
             step_id(step, s), step_id(e->step, p));
}

// Drops the direct dependencies whose preemption is complete and keeps the rest. A finished entry
// is destroyed only when no other starting entry lists it directly, so the last one to let go
// deletes it.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies() {
    JobStartPreemptCollection *c = JobStartPreemptCollection::instance();
    // The loop runs over a copy because both the remove below and destroyPreemptPending() take
    // elements out of direct_deps.
    const std::list<PreemptPendingCMStepContainer *> deps = direct_deps;
    for (PreemptPendingCMStepContainer *e : deps) {
        if (!e->isPreempted()) continue;
        string id;
        dprintfx(D_NEGOTIATE, "BF PR:   removing direct preempt dependency %s\n",
                 step_id(e->step, id));
        direct_deps.remove(e);
        if (e->preemptor == this) e->removeDirectDependency();
        // Another starting step that preempts the same step drops it
        // itself, when its own extra is brought up to date.
        if (listed_directly_elsewhere(e, this)) continue;
        // The indirect links are undone while e still exists, since the next call deletes it.
        e->removeIndirectPreemptorDependencies();
        c->destroyPreemptPending(e);
    }
}

// After the first call direct_deps holds only entries not yet preempted. Those are unlinked rather
// than deleted and stay in the collection's preempt_pending set.
void StartingCMStepContainer::removeAllDependencies() {
    removePreemptSuccessDirectDependencies();
    for (PreemptPendingCMStepContainer *e : direct_deps)
        if (e->preemptor == this) e->removeDirectDependency();
    // The entries are told to forget this starting step before its own lists are cleared, as
    // afterwards there would be no way to reach them.
    for (PreemptPendingCMStepContainer *e : indirect_deps) e->removeIndirectDependency(this);
    direct_deps.clear();
    indirect_deps.clear();
}

// Lists the ids of the direct dependencies only, including any already preempted but not yet
// removed. The list is rebuilt from empty, so repeated calls do not pile up entries.
int StartingCMStepContainer::buildPreemptWaitList(Vector<string> *list) {
    if (list == nullptr) return 0;
    list->clear();
    for (PreemptPendingCMStepContainer *e : direct_deps)
        if (e->step != nullptr) list->insert(e->step->id());
    return list->size();
}

void StartingCMStepContainer::print() {
    // Nothing is walked or formatted unless one of the two debug flags is set.
    if (!dprintf_flag_is_set(D_NEGOTIATE) && !dprintf_flag_is_set(D_FULLDEBUG)) return;
    string id;
    dprintfx(D_NEGOTIATE, "BF PR: starting step %s in %s\n", step_id(step, id),
             step != nullptr ? Step::stateName(step->state_code) : "");
    dprintfx(D_NEGOTIATE, "BF PR:   direct dep list:\n");
    for (PreemptPendingCMStepContainer *e : direct_deps) e->print();
    dprintfx(D_NEGOTIATE, "BF PR:   indirect dep list:\n");
    for (PreemptPendingCMStepContainer *e : indirect_deps) e->print();
}

// ------------------------------------------------- wait lists and dump

int JobStartPreemptCollection::buildPreemptWaitList(cmStep *step) {
    if (step == nullptr) return 0;
    StartingCMStepContainer *entry = startingEntry(findStartingStep(step));
    // A step that is not starting gets an empty list marked valid, and 0 is returned.
    if (entry == nullptr) {
        step->clearPreemptWaitList();
        step->preempt_wait_list_valid = true;
        return 0;
    }
    return buildPreemptWaitList(entry);
}

int JobStartPreemptCollection::buildPreemptWaitList(StartingCMStepContainer *entry) {
    if (entry == nullptr || entry->step == nullptr) return 0;
    // The list is filled in place in the step's rare data and marked valid only once it is
    // complete.
    const int n = entry->buildPreemptWaitList(&entry->step->rare().preempt_wait_list);
    entry->step->preempt_wait_list_valid = true;
    return n;
}

// A pending entry can appear twice, under the starting step that depends on it and again in the
// set. Entries of to_be_preempted are not printed separately.
void JobStartPreemptCollection::print() {
    dprintfx(D_NEGOTIATE, "BF PR: StartingSet: \n");
    for (StartingCMStepContainer *s : starting_steps)
        if (s != nullptr) s->print();
    dprintfx(D_NEGOTIATE, "BF PR: PreemptPendingSet: \n");
    for (PreemptPendingCMStepContainer *e : preempt_pending) e->print();
}
