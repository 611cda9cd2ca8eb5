/*
 * Links a step with its top dog and keeps the top dog entered in the negotiator's resource list,
 * on the step's machines, in its class count and in the cluster availability space. recordUsage()
 * makes these entries, removeUsage() withdraws them, and preempt() also drops the virtual space if
 * it is empty afterwards. listed_on carries the machines from one call to the other, so withdrawal
 * does not depend on the step's current usages.
 */
#include "cm/backfill/TopDog.h"

#include <algorithm>

#include "cm/state/ClassRec.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

TopDog::TopDog(cmStep *s) : _step(s) {
    start_time = 0;
    usage.setReal(0, virtual_spaces()->count - 1);
    if (_step != nullptr) {
        _step->_top_dog = this;
        _step->get_ref("TopDog");
    }
}

TopDog::~TopDog() {
    for (cmMachine *m : listed_on) m->top_dogs.delete_elem(this);
    if (_step != nullptr) {
        // The back pointer is cleared only if it still names this top dog, since another may have
        // taken the step over. This comes before rel_ref(), which gives up the reference taken in
        // the constructor.
        if (_step->_top_dog == this) _step->_top_dog = nullptr;
        _step->rel_ref("TopDog");
    }
}

long TopDog::expectedEndTime() {
    return _step != nullptr ? _step->expectedEndTime(getStartTime()) : getStartTime();
}

int TopDog::isTopDog() const { return _step != nullptr && _step->_top_dog == this ? 1 : 0; }

ResourceUpdatingContainer *TopDog::createResourceUpdatingContainer() {
    return new ResourceUpdatingTopDogContainer(this, 1);
}

namespace {

BackfillContext *negotiator() { return BackfillContext::the(); }

// A coscheduled set is counted once in its class: its steps considered in
// the pass after the first are not counted.
bool counts_in_class(cmStep *s) {
    return !((s->stepVars().flags & StepVars::FLAG_COSCHEDULE) && s->_considered_in_pass);
}

}  // namespace

void TopDog::recordUsage() {
    BackfillContext *n = negotiator();
    if (n != nullptr) n->resource_list.insert(this);
    listed_on.clear();
    if (_step != nullptr) {
        // Each machine is listed once: usages on A, B and A give A and B, so a single
        // delete_elem() per machine undoes it.
        for (std::vector<NodeMachineUsage> &node : _step->_node_usages)
            for (NodeMachineUsage &u : node)
                if (u.machine != nullptr &&
                    std::find(listed_on.begin(), listed_on.end(), u.machine) == listed_on.end())
                    listed_on.push_back(u.machine);
        for (cmMachine *m : listed_on) m->top_dogs.insert_last(this);
        if (_step->_class_rec != nullptr && counts_in_class(_step)) _step->_class_rec->top_dogs++;
    }
    usage.setReal(0, virtual_spaces()->count - 1);
    if (n != nullptr)
        n->getClusterAvailabilityVSpace()->addResourceContainer(createResourceUpdatingContainer());
    if (_step != nullptr) _step->_top_dog = this;
}

void TopDog::removeUsage() {
    BackfillContext *n = negotiator();
    if (n != nullptr) {
        const int at = n->resource_list.locate(this);
        if (at >= 0) n->resource_list.fast_remove(at);
    }
    for (cmMachine *m : listed_on) m->top_dogs.delete_elem(this);
    listed_on.clear();
    // Repeats the test of recordUsage(), so the count balances only if the step's coschedule flag
    // and _considered_in_pass give the same answer in both calls.
    if (_step != nullptr && _step->_class_rec != nullptr && counts_in_class(_step))
        _step->_class_rec->top_dogs--;
    string name = _step != nullptr ? _step->id() : string();
    if (n != nullptr && n->availability_space != nullptr) {
        ClusterAvailabilityVSpace *s = n->availability_space;
        const int i = s->findTopDogContainer(this);
        if (i >= 0) {
            s->removeResourceContainer(i);
            dprintfx(D_FULLDEBUG, "BF PR: %s (td) removed from CAS\n", name.data());
        } else {
            dprintfx(D_ALWAYS, "ERROR: TopDog::removeUsage() did not find %s in CAS\n",
                     name.data());
        }
    } else {
        dprintfx(D_ALWAYS, "ERROR: TopDog::removeUsage() did not find %s in CAS\n", name.data());
    }
    if (_step != nullptr && _step->_top_dog == this) _step->_top_dog = nullptr;
}

void TopDog::preempt() {
    removeUsage();
    BackfillContext *n = negotiator();
    // The emptiness test has to follow removeUsage(), once this top dog is withdrawn. With a
    // scheduler that is not a Hard the cast gives null and the virtual space is left alone.
    Hard *hard = n != nullptr ? dynamic_cast<Hard *>(n->scheduler) : nullptr;
    if (hard != nullptr && hard->isEmptyVirtualSpace(virtual_space_index))
        hard->removeVirtualSpace(virtual_space_index);
}
