/*
 * Makes the process's one collection on first use and hands out the same pointer afterwards.
 */
#include "cm/JobStartPreemptCollection.h"

#include <mutex>

std::atomic<JobStartPreemptCollection *> JobStartPreemptCollection::_me{nullptr};

JobStartPreemptCollection *JobStartPreemptCollection::instance() {
    JobStartPreemptCollection *c = _me.load();
    if (c != nullptr) return c;
    static std::mutex making;
    std::lock_guard<std::mutex> l(making);
    // Another thread may have made it while this one waited for the mutex.
    c = _me.load();
    if (c == nullptr) {
        c = new JobStartPreemptCollection;
        _me.store(c);
    }
    return c;
}
