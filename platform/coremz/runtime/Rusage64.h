// Resource usage with 64-bit fields: the layout of the system's struct
// rusage (user time, system time, then fourteen counters).
#ifndef COREMZ_RUSAGE64_H
#define COREMZ_RUSAGE64_H

#include <cstdint>

struct rusage;

struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

struct rusage64 {
    timeval64 ru_utime;
    timeval64 ru_stime;
    int64_t ru_maxrss;
    int64_t ru_ixrss;
    int64_t ru_idrss;
    int64_t ru_isrss;
    int64_t ru_minflt;
    int64_t ru_majflt;
    int64_t ru_nswap;
    int64_t ru_inblock;
    int64_t ru_oublock;
    int64_t ru_msgsnd;
    int64_t ru_msgrcv;
    int64_t ru_nsignals;
    int64_t ru_nvcsw;
    int64_t ru_nivcsw;
};

// The number of 64-bit values of a rusage64, in layout order.
constexpr int RUSAGE64_VALUES = 18;
static_assert(sizeof(rusage64) == RUSAGE64_VALUES * sizeof(int64_t), "rusage64 has no padding");

// The i-th value (0 to RUSAGE64_VALUES - 1) in layout order.
int64_t &rusage64_value(rusage64 &u, int i);
int64_t rusage64_value(const rusage64 &u, int i);

// All values zero.
void rusage64_clear(rusage64 &u);

// Adds b to a: the times with the microseconds carried into seconds, the
// maximum resident size as the larger of both, every counter summed.
void rusage64_add(rusage64 &a, const rusage64 &b);

// The 64-bit copy of a system usage record.
rusage64 rusage64_from(const struct rusage &r);

#endif
