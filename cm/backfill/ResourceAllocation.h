// A planned future use of cluster resources by the backfill scheduler: a top
// dog, a data-staging window allocation or a reservation's allocation. Each
// sits at one virtual space of the time axis (its index, -1 when it has
// none) and can make the resource-updating container that releases what it
// holds at its expected end.
#ifndef CM_RESOURCEALLOCATION_H
#define CM_RESOURCEALLOCATION_H

#include <ctime>

class ResourceUpdatingContainer;

class ResourceAllocation {
  public:
    ResourceAllocation() {}
    virtual ~ResourceAllocation() {}
    ResourceAllocation(const ResourceAllocation &) = delete;
    ResourceAllocation &operator=(const ResourceAllocation &) = delete;

    virtual long expectedEndTime() = 0;
    virtual long getStartTime() { return start_time; }
    virtual void setStartTime(long t) { start_time = t; }
    // A new container (owned by the caller), or null.
    virtual ResourceUpdatingContainer *createResourceUpdatingContainer() = 0;

    int virtual_space_index = -1;
    time_t start_time = 0;
};

// a + b computed wide and clamped to the 32-bit time range (0x7fffffff):
// the end times of the time axis never wrap.
inline long saturated_end(long a, long b) {
    __int128 s = static_cast<__int128>(a) + b;
    if (s > 0x7fffffff) return 0x7fffffff;
    if (s < -0x7fffffffL - 1) return -0x7fffffffL - 1;
    return static_cast<long>(s);
}

#endif
