// A top dog: an idle or preempted step that cannot start now, given the
// earliest future start at which the cluster can run it. Its planned
// assignment and resources are charged to the virtual spaces from its start
// to its expected end, so later steps are backfilled only around it.
//
// The top-dog search is the scheduler's (cm/HardTopDog.cpp); this file gives
// the record, its end, its container and its recording (recordUsage,
// removeUsage, preempt). The job query reads the step of each top dog and
// when it is to start.
#ifndef CM_TOPDOG_H
#define CM_TOPDOG_H

#include <ctime>
#include <typeinfo>
#include <vector>

#include "cm/backfill/ResourceAllocation.h"
#include "util/ResourceAmount.h"

class cmStep;
class cmMachine;

class TopDog final : public ResourceAllocation {
  public:
    // Stores itself in the step's _top_dog and takes one reference on the
    // step.
    explicit TopDog(cmStep *step);
    // Leaves its machines' lists, clears the step's _top_dog and releases
    // the reference.
    ~TopDog() override;

    // The step's expected end when it starts at the top dog's start.
    long expectedEndTime() override;
    ResourceUpdatingContainer *createResourceUpdatingContainer() override;

    // Enters the top dog into the resource-allocation list, its machines'
    // lists, its class count and the cluster availability space; the
    // mirror; removeUsage and then the space when it is left empty.
    void recordUsage();
    void removeUsage();
    void preempt();

    // The step held; the time V0 had when the top dog was recorded; 1 while
    // the step points back at this top dog.
    cmStep *step() const { return _step; }
    time_t consideredAt() const { return computed_at; }
    int isTopDog() const;

    cmStep *_step;  // one reference held
    ResourceAmount<int> usage{AMOUNT_USED};
    time_t computed_at = 0;
    unsigned char persistent = 0;
    // The machines whose top-dog lists recordUsage entered it into; the
    // step's own machines may change before removeUsage runs.
    std::vector<cmMachine *> listed_on;
};

// Tells the top dogs of an allocation list from its other entries in one
// walk of it (TopDog is final: its exact type is the test). The list holds
// mostly reservation windows: the last other type met is remembered, so
// that most answers are one compare of addresses, not of type names.
class TopDogFilter {
  public:
    bool operator()(const ResourceAllocation *a) {
        if (a == nullptr) return false;
        const std::type_info *t = &typeid(*a);
        if (t == _other) return false;
        if (*t == typeid(TopDog)) return true;
        _other = t;
        return false;
    }

  private:
    const std::type_info *_other = nullptr;
};

#endif
