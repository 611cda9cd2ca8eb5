/*
 * Changes the virtual resource amounts for each kind of resource holder by pointing the shared
 * virtual space table at a range of spaces and then calling the preempt resources tracker. The
 * whole-span calls work out the first and last space and go through the range calls to onRange,
 * which sets the table's range, runs the holder's own charge and puts the old range back. A list
 * passes each call on to its elements, which work out their own spans. The table's current range
 * is state shared with other users of the table, so charge is meant to run inside onRange.
 */
#include "cm/backfill/ResourceUpdatingContainer.h"

#include <ctime>

#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/SchedWindowAllocation.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

typedef PreemptResourcesTracker PRT;

// The scan stops at the first space at or after end, so it relies on the times ascending with the
// index. With times 100, 200 and 300, an end of 250 gives 1, 200 gives 0, 50 gives 0 and 400 gives
// 2. A table with no spaces gives -1.
int ResourceUpdatingContainer::lastSpaceBefore(long end) {
    VirtualSpaces *vs = virtual_spaces();
    for (int i = 0; i < vs->count; i++)
        if (vs->time(i) >= end) return i == 0 ? 0 : i - 1;
    return vs->count - 1;
}

// ------------------------------------------------------------------ list

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
    // Each element is deleted here, so a container may sit in only one list and must not be
    // deleted elsewhere while it is listed.
    for (ResourceUpdatingContainer *c : containers) delete c;
    containers.clear();
}

// The list's own start and end times play no part: each element covers the span from its own first
// space to its own end. The list's flag switches off the whole group, whatever the flags of the
// elements say.
void ResourceUpdatingContainerList::increaseVirtualResources() {
    if (!active) return;
    for (ResourceUpdatingContainer *c : containers) c->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
    if (!active) return;
    for (ResourceUpdatingContainer *c : containers) c->decreaseVirtualResources();
}

// The same range goes to each element and is not clipped to the element's own span, so the caller
// picks a range that suits them all.
void ResourceUpdatingContainerList::increaseVirtualResources(int first, int last) {
    if (!active) return;
    for (ResourceUpdatingContainer *c : containers) c->increaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::decreaseVirtualResources(int first, int last) {
    if (!active) return;
    for (ResourceUpdatingContainer *c : containers) c->decreaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::dprintfMe() {
    for (ResourceUpdatingContainer *c : containers) c->dprintfMe();
}

// ------------------------------------------------- containers of one holder

void ResourceUpdatingStepChargeContainer::onRange(int first, int last, bool increase) {
    if (!active) return;
    VirtualSpaces *vs = virtual_spaces();
    const int saved_first = vs->current_index, saved_last = vs->last_index;
    vs->current_index = first;
    vs->last_index = last;
    charge(increase);
    vs->current_index = saved_first;
    vs->last_index = saved_last;
}

void ResourceUpdatingStepChargeContainer::increaseVirtualResources(int first, int last) {
    onRange(first, last, true);
}

void ResourceUpdatingStepChargeContainer::decreaseVirtualResources(int first, int last) {
    onRange(first, last, false);
}

// The range is worked out afresh on each call from the table and the holder's current end. If
// spaces are added or the end moves between an increase and the matching decrease, the two cover
// different spaces. The decrease form below follows the same rule.
void ResourceUpdatingStepChargeContainer::increaseVirtualResources() {
    increaseVirtualResources(firstSpace(), lastSpaceBefore(getExpectedEndTime()));
}

void ResourceUpdatingStepChargeContainer::decreaseVirtualResources() {
    decreaseVirtualResources(firstSpace(), lastSpaceBefore(getExpectedEndTime()));
}

// ------------------------------------------------------------------ step

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(cmStep *s, long end, long start,
                                                                 int method)
    : step(s), expected_end_time(end), start_time(start), preempt_method(method) {
    // The end comes before the start in this parameter list, while the starting-step container
    // takes the start first; both are long, so a swap compiles silently. A null step is accepted:
    // no reference is taken and charge does nothing.
    if (step != nullptr) {
        step->get_ref("ResourceUpdatingCMStepContainer");
        _name = step->id();
    }
}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer() {
    if (step != nullptr) step->rel_ref("ResourceUpdatingCMStepContainer");
}

void ResourceUpdatingCMStepContainer::charge(bool increase) {
    if (step == nullptr) return;
    if (increase)
        PRT::increaseVirtualResourcesWithLockingBy(step, preempt_method);
    else
        PRT::decreaseVirtualResourcesWithLockingBy(step, preempt_method);
}

void ResourceUpdatingCMStepContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (r) is at %d\n", name(),
             static_cast<int>(expected_end_time));
}

// --------------------------------------------------------- starting step

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(
    StartingCMStepContainer *e, long start, long end, int method)
    : entry(e), start_time(start), expected_end_time(end), preempt_method(method) {
    // A negative method means none was given. With -1 and an entry whose method is 2 the result is
    // 2, with no entry it is 1, and an explicit 0 stays 0. No reference is taken on the entry or
    // its step, so the entry must outlive this container.
    if (preempt_method < 0) preempt_method = entry != nullptr ? entry->method : 1;
    if (entry != nullptr && entry->step != nullptr) _name = entry->step->id();
}

void ResourceUpdatingStartingCMStepContainer::charge(bool increase) {
    if (entry == nullptr) return;
    if (increase)
        PRT::increaseVirtualResourcesWithLockingByExtra(entry, preempt_method, nullptr);
    else
        PRT::decreaseVirtualResourcesWithLockingByExtra(entry, preempt_method, nullptr);
}

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (s) is at %d\n", name(),
             static_cast<int>(expected_end_time));
}

// --------------------------------------------------------------- top dog

ResourceUpdatingTopDogContainer::ResourceUpdatingTopDogContainer(TopDog *td, int method)
    : top_dog(td), preempt_method(method) {
    if (top_dog != nullptr && top_dog->_step != nullptr) _name = top_dog->_step->id();
}

// Start and end are read from the top dog at each call and not stored, so a top dog that is given
// a new start is followed at once. The pointer must stay valid as long as the container is in use.
long ResourceUpdatingTopDogContainer::getStartTime() {
    return top_dog != nullptr ? top_dog->getStartTime() : 0;
}

long ResourceUpdatingTopDogContainer::getExpectedEndTime() {
    return top_dog != nullptr ? top_dog->expectedEndTime() : 0;
}

// Accepts a step other than the top dog's own and answers when it would end if it began at the top
// dog's start. A null step gives 0.
long ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep *s) {
    if (s == nullptr) return 0;
    return s->expectedEndTime(getStartTime());
}

// An index of -1, meaning no space, falls back to V0, so such a top dog is charged from the
// beginning of the axis. Index 4 gives 4; -1 and 0 both give 0.
int ResourceUpdatingTopDogContainer::firstSpace() {
    return top_dog != nullptr && top_dog->virtual_space_index > 0 ? top_dog->virtual_space_index
                                                                  : 0;
}

void ResourceUpdatingTopDogContainer::charge(bool increase) {
    if (top_dog == nullptr || top_dog->_step == nullptr) return;
    if (increase)
        PRT::increaseVirtualResourcesWithLockingBy(top_dog->_step, preempt_method);
    else
        PRT::decreaseVirtualResourcesWithLockingBy(top_dog->_step, preempt_method);
}

void ResourceUpdatingTopDogContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (td) is at %d; start time is at %d\n", name(),
             static_cast<int>(getExpectedEndTime()), static_cast<int>(getStartTime()));
}

// ----------------------------------------------------------- reservation

ResourceUpdatingCMReservationContainer::ResourceUpdatingCMReservationContainer(
    ReservationAllocation *a, long end, int method)
    : allocation(a), expected_end_time(end), preempt_method(method) {
    if (allocation != nullptr && allocation->reservation != nullptr)
        _name = allocation->reservation->id;
}

ResourceUpdatingCMReservationContainer::~ResourceUpdatingCMReservationContainer() {
    // With the flag clear the allocation belongs to someone else and has to survive this
    // container; setting it for an allocation that is also deleted elsewhere would free it twice.
    if (owns_allocation) delete allocation;
}

long ResourceUpdatingCMReservationContainer::getStartTime() {
    return allocation != nullptr ? allocation->getStartTime() : 0;
}

int ResourceUpdatingCMReservationContainer::firstSpace() {
    return allocation != nullptr && allocation->virtual_space_index > 0
               ? allocation->virtual_space_index
               : 0;
}

// The tracker gets the allocation itself and not a step, and no preempt method is passed along.
void ResourceUpdatingCMReservationContainer::charge(bool increase) {
    if (allocation == nullptr) return;
    if (increase)
        PRT::increaseVirtualResourcesWithLockingBy(allocation);
    else
        PRT::decreaseVirtualResourcesWithLockingBy(allocation);
}

void ResourceUpdatingCMReservationContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (res) is at %d\n", name(),
             static_cast<int>(expected_end_time));
}

// ----------------------------------------------------- data-staging window

ResourceUpdatingSchedWindowAllocationContainer::ResourceUpdatingSchedWindowAllocationContainer(
    SchedWindowAllocation *a, long end, int method)
    : allocation(a), expected_end_time(end), preempt_method(method) {
    if (allocation != nullptr && allocation->window != nullptr &&
        allocation->window->step != nullptr)
        _name = allocation->window->step->id();
}

// The fallback without a window is the current clock time, not 0 as in the top dog and reservation
// containers. The start follows the window, whereas the expected end was fixed at construction, so
// a later change of the window's end is not seen here.
long ResourceUpdatingSchedWindowAllocationContainer::getStartTime() {
    if (allocation == nullptr || allocation->window == nullptr) return time(nullptr);
    return allocation->window->start_time;
}

int ResourceUpdatingSchedWindowAllocationContainer::firstSpace() {
    return allocation != nullptr && allocation->virtual_space_index > 0
               ? allocation->virtual_space_index
               : 0;
}

// The charge is made on the window's step, so a window built without a step changes no amounts.
void ResourceUpdatingSchedWindowAllocationContainer::charge(bool increase) {
    if (allocation == nullptr || allocation->window == nullptr ||
        allocation->window->step == nullptr)
        return;
    if (increase)
        PRT::increaseVirtualResourcesWithLockingBy(allocation->window->step, preempt_method);
    else
        PRT::decreaseVirtualResourcesWithLockingBy(allocation->window->step, preempt_method);
}

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (SW) is at %d; start time is at %d\n", name(),
             static_cast<int>(expected_end_time), static_cast<int>(getStartTime()));
}
