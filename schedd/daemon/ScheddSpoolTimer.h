// The schedd's spool compaction timer: at the end of every period it looks
// at each spool queue, compresses a queue whose file is mostly dead space,
// and adapts its own period to how fast dead space builds up (shorter while
// queues keep getting compressed, longer while they stay compact).
#ifndef SCHEDD_SCHEDDSPOOLTIMER_H
#define SCHEDD_SCHEDDSPOOLTIMER_H

#include <cstdint>

#include "coremz/runtime/IntervalTimer.h"
#include "util/SimpleVector.h"

class JobQueue;

class JobQueueTimer : public IntervalTimer {
  public:
    // threshold: the percentage of dead space above which a queue is
    // compressed, clamped to 10..90.
    explicit JobQueueTimer(int threshold);
    // Empties the list (the queues are not destroyed) and stops the timer.
    ~JobQueueTimer() override;
    JobQueueTimer(const JobQueueTimer &) = delete;
    JobQueueTimer &operator=(const JobQueueTimer &) = delete;

    // One pass over the queues; the period may change.
    void IntervalAction() override;

    // The queues looked at, in the order appended; not owned.
    void append(JobQueue *queue) { queues.insert(queue); }

    // The period that follows period p after one pass, given whether a
    // compressed queue held less than half the live share asked for and
    // whether every queue was calm.
    static int shortened(int p);
    static int lengthened(int p);

    int threshold;
    SimpleVector<JobQueue *> queues;
};

#endif
