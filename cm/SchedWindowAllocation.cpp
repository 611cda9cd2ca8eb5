/*
 * A window keeps one reference on its step from construction to destruction, while its own count
 * starts at 0, so a holder must take a reference before releasing one. An allocation reads the end
 * time through its window without a reference, so the window must outlive it.
 */
#include "cm/SchedWindowAllocation.h"

#include "cm/Accumulator.h"
#include "cm/ResourceUpdatingContainer.h"
#include "cm/cmStep.h"

SchedWindow::SchedWindow(cmStep *s, time_t start)
    : step(s), start_time(start), end_time(start), created(time(nullptr)), created_copy(created) {
    if (step != nullptr) {
        step->get_ref("SchedWindow");
        name = step->id();
        end_time = saturated_end(start, step->expectedWallClockRemaining());
    } else {
        name = "No Name";
    }
}

SchedWindow::~SchedWindow() {
    delete accumulator;
    if (step != nullptr) step->rel_ref("SchedWindow");
}

int SchedWindow::get_ref(const char *) {
    lock.p();
    int n = ++ref_count;
    lock.v();
    return n;
}

int SchedWindow::rel_ref(const char *) {
    lock.p();
    int n = --ref_count;
    lock.v();
    // Tests the local copy after unlocking, because the lock is a member and is destroyed with the
    // window.
    if (n == 0) delete this;
    return n;
}

long SchedWindowAllocation::expectedEndTime() { return window != nullptr ? window->end_time : 0; }

ResourceUpdatingContainer *SchedWindowAllocation::createResourceUpdatingContainer() {
    return new ResourceUpdatingSchedWindowAllocationContainer(this, expectedEndTime(), 1);
}
