// The schedd's three spool queues (QdDaemon::spoolQueues): the reservation,
// job and fair-share queues on the spool directory, their paths, their
// error callbacks (a failed access goes to the spool failure) and their one
// close.
#ifndef SCHEDD_SCHEDDSPOOLQUEUES_H
#define SCHEDD_SCHEDDSPOOLQUEUES_H

#include <mutex>

#include "coremz/runtime/string.h"

class FairShareData;
class FairShareQueue;
class JobQueue;
class JobQueueTimer;
class ReservationQueue;
class ScheddSpoolFailure;

class ScheddSpoolQueues {
  public:
    explicit ScheddSpoolQueues(ScheddSpoolFailure &failure) : _failure(failure) {}
    ScheddSpoolQueues(const ScheddSpoolQueues &) = delete;
    ScheddSpoolQueues &operator=(const ScheddSpoolQueues &) = delete;

    // Each opens its queue on the spool directory; 0, or -1 with the reason
    // logged.
    int createReservationQueue();
    int createJobQueue();
    int createFairShareQueue();
    // Reads the fair-share records into the daemon's fair-share table. 0, or
    // -1 when the spool cannot be read.
    int readFairShareQueue();
    // The one owner of the three queues: stops the compaction timer, then
    // closes and deletes each queue once (the shut-down and the destructor
    // both call it; later calls find nothing to close).
    void closeSpoolQueues(JobQueueTimer &timer);

    string jobQueuePath;
    string reservationQueuePath;
    string fairShareQueuePath;
    JobQueue *jobQueue = nullptr;
    ReservationQueue *reservationQueue = nullptr;
    FairShareQueue *fairShareQueue = nullptr;

  private:
    // The queues' error callbacks: the spool error flag and path.
    static void setJobQueueSpoolError(void *queues, const char *function);
    static void setReservationQueueSpoolError(void *queues, const char *function);
    static void setFairshareQueueSpoolError(void *queues, const char *function);
    static int fairShareFromSpool(FairShareData *record);
    void spoolFailed(const char *queue, const char *function);

    ScheddSpoolFailure &_failure;
    // Guards the queue pointers while closeSpoolQueues takes them.
    std::mutex _mutex;
};

#endif
