/*
 * Converts system usage records to their 64-bit form and accumulates them. Code that treats the
 * counters alike reaches them by position through rusage64_value, so it depends on the field order
 * of rusage64.
 */
#include "coremz/runtime/Rusage64.h"

#include <sys/resource.h>

#include <cstring>

// The record is RUSAGE64_VALUES int64_t values without padding.
int64_t &rusage64_value(rusage64 &u, int i) {
    // Out-of-range indexes are clamped, not refused: -1 gives value 0 and 18 gives value 17.
    if (i < 0) i = 0;
    if (i >= RUSAGE64_VALUES) i = RUSAGE64_VALUES - 1;
    return *reinterpret_cast<int64_t *>(reinterpret_cast<char *>(&u) + i * sizeof(int64_t));
}

int64_t rusage64_value(const rusage64 &u, int i) {
    // The cast selects the non-const overload; without it this function would call itself
    // endlessly.
    return rusage64_value(const_cast<rusage64 &>(u), i);
}

void rusage64_clear(rusage64 &u) { std::memset(&u, 0, sizeof u); }

namespace {

void add_time(timeval64 &a, const timeval64 &b) {
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    // For example, 1 s 700000 us plus 2 s 600000 us gives 3 s 1300000 us, carried to 4 s 300000
    // us.
    if (a.tv_usec >= 1000000) {
        a.tv_sec += a.tv_usec / 1000000;
        a.tv_usec %= 1000000;
    }
}

}  // namespace

void rusage64_add(rusage64 &a, const rusage64 &b) {
    add_time(a.ru_utime, b.ru_utime);
    add_time(a.ru_stime, b.ru_stime);
    if (b.ru_maxrss > a.ru_maxrss) a.ru_maxrss = b.ru_maxrss;
    // Values 0 to 3 are the two times and 4 is ru_maxrss, all handled above, so the summed
    // counters start at 5.
    for (int i = 5; i < RUSAGE64_VALUES; i++) rusage64_value(a, i) += rusage64_value(b, i);
}

rusage64 rusage64_from(const struct rusage &r) {
    // Starts uninitialised, so each field has to be assigned below.
    rusage64 u;
    u.ru_utime.tv_sec = r.ru_utime.tv_sec;
    u.ru_utime.tv_usec = r.ru_utime.tv_usec;
    u.ru_stime.tv_sec = r.ru_stime.tv_sec;
    u.ru_stime.tv_usec = r.ru_stime.tv_usec;
    u.ru_maxrss = r.ru_maxrss;
    u.ru_ixrss = r.ru_ixrss;
    u.ru_idrss = r.ru_idrss;
    u.ru_isrss = r.ru_isrss;
    u.ru_minflt = r.ru_minflt;
    u.ru_majflt = r.ru_majflt;
    u.ru_nswap = r.ru_nswap;
    u.ru_inblock = r.ru_inblock;
    u.ru_oublock = r.ru_oublock;
    u.ru_msgsnd = r.ru_msgsnd;
    u.ru_msgrcv = r.ru_msgrcv;
    u.ru_nsignals = r.ru_nsignals;
    u.ru_nvcsw = r.ru_nvcsw;
    u.ru_nivcsw = r.ru_nivcsw;
    return u;
}
