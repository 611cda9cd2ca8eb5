// The count of releases of starters, virtual or real: each time a machine
// may have a starter again, the records (and the scheduler's own releases)
// note it. What a reader keeps about full machines (the backfill cycle's
// cm/backfill/FullMachinePrefix.h) holds while the count is the one it saw.
#ifndef CM_STARTERRELEASES_H
#define CM_STARTERRELEASES_H

#include <atomic>
#include <cstdint>

class StarterReleases {
  public:
    // A machine may have a starter again.
    static void note() { _count.fetch_add(1, std::memory_order_relaxed); }
    static uint64_t count() { return _count.load(std::memory_order_relaxed); }

  private:
    static inline std::atomic<uint64_t> _count{0};
};

#endif
