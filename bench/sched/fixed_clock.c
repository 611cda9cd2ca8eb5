/* A preload library that stops the wall clock, for comparing the decision
 * dumps of bench_ReservationCases_bench between two trees: its cases make
 * their reservations from the clock, so two runs differ unless the time is
 * the same in both. time(), gettimeofday() and clock_gettime() of the
 * real-time clocks return FIXED_NOW (seconds, default 1798502400); the
 * monotonic clocks are left alone. Not built by CMake:
 *
 *   cc -O2 -shared -fPIC -o fixed_clock.so bench/sched/fixed_clock.c -ldl
 *   LD_PRELOAD=$PWD/fixed_clock.so RES_BENCH_SCALE=50 SCHED_BENCH_DECISIONS=dir \
 *       build-bench/bench/sched/bench_ReservationCases_bench --benchmark_filter=FullPass
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static time_t fixed(void) {
    const char *v = getenv("FIXED_NOW");
    return v ? (time_t)atoll(v) : (time_t)1798502400;
}

time_t time(time_t *t) {
    time_t v = fixed();
    if (t) *t = v;
    return v;
}

int gettimeofday(struct timeval *tv, void *tz) {
    (void)tz;
    tv->tv_sec = fixed();
    tv->tv_usec = 0;
    return 0;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
        ts->tv_sec = fixed();
        ts->tv_nsec = 0;
        return 0;
    }
    if (!real) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    return real(id, ts);
}
