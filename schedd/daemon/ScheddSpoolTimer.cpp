/*
 * Compacts spool queues at intervals and sets the length of the next interval from what it found.
 * Each pass compares a queue's dead share with the threshold: too much gets the queue compressed,
 * and very little in all queues makes the timer wait longer.
 */
#include "schedd/daemon/ScheddSpoolTimer.h"

#include "coremz/spool/JobQueue.h"
#include "coremz/runtime/debug.h"

namespace {
const char *const fn_name = "virtual void JobQueueTimer::IntervalAction()";
const int one_hour_ms = 3600000;
const int64_t compress_above_bytes = 20000;
}  // namespace

JobQueueTimer::JobQueueTimer(int t) : threshold(t < 10 ? 10 : (t > 90 ? 90 : t)), queues(0, 5) {}

JobQueueTimer::~JobQueueTimer() {
    stop();
    queues.clear();
}

int JobQueueTimer::shortened(int p) {
    // Two thirds of the period, but at least an hour: 6000000 ms becomes 4000000, while 4500000
    // becomes 3600000 instead of 3000000.
    int next = static_cast<int>((p / 3.0) * 2);
    return next < one_hour_ms ? one_hour_ms : next;
}

int JobQueueTimer::lengthened(int p) {
    // Half as much again would reach the limit of int from about here, so the period is capped.
    if (p > 1431655763) return 2147483647;
    return static_cast<int>(p * 0.5 * 3.0);
}

void JobQueueTimer::IntervalAction() {
    const int p = interval();
    const int n = queues.size();
    int next = p;
    int calm = 0;
    for (int i = 0; i < n; i++) {
        JobQueue *q = queues[i];
        if (!q) continue;
        int e = q->efficiency();
        int d = 100 - e;
        int64_t f = q->fileSize();
        int64_t s = q->dataSize();
        dprintfx(D_SPOOL,
                 "%s: Considering %s for compression. Data size %lld, File size %lld, Efficiency "
                 "%d, Empty %d, Threshhold %d.\n",
                 fn_name, q->path().data(), (long long)s, (long long)f, e, d, threshold);
        if (d > threshold && f > compress_above_bytes) {
            dprintfx(D_SPOOL,
                     "%s: JobQueue efficiency, %d, is less than %d -- compression being "
                     "performed\n",
                     fn_name, e, 100 - threshold);
            q->compress();
            dprintfx(D_SPOOL, "%s: JobQueue changed from %lld bytes to %lld\n", fn_name,
                     (long long)f, (long long)q->fileSize());
            // With threshold 50, an efficiency of 20 shortens the period; 40 compresses but keeps
            // it.
            if (e < (100 - threshold) / 2) next = shortened(p);
        } else if (d < threshold / 2) {
            calm++;
        }
    }
    // A null entry is not calm and so prevents lengthening; an empty list lengthens.
    if (calm == n) next = lengthened(p);
    if (next != p) {
        dprintfx(D_SPOOL, "%s: JobQueue compression interval being changed from %d to %d\n",
                 fn_name, p, next);
        update_interval(next);
    }
    dprintfx(D_SPOOL, "%s: Queues will be re-examined in %d seconds.\n", fn_name,
             interval() / 1000);
}
