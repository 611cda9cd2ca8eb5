// The schedd's notices of new and recurring jobs to the central manager.
// Both carry the whole job and the ending integer, wait for the central
// manager's answer and are retried five times; after that the schedd gives
// up and queues its reset notice, so that the central manager asks for
// every job again.
#ifndef SCHEDD_SCHEDDJOBNOTICES_H
#define SCHEDD_SCHEDDJOBNOTICES_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class Job;
class ScheddJob;

// JobNew (7): the job; the answer is one acknowledgement int.
class JobArrivedOutboundTransaction : public OutboundTransAction {
  public:
    // Holds one job reference on record until it is destroyed.
    JobArrivedOutboundTransaction(int code, ScheddJob *record);
    ~JobArrivedOutboundTransaction() override;
    void do_command() override;
    // 1 (send again) while fewer than six sends have failed; then the reset
    // notice is queued and 0.
    int reInit(int retryCount) override;

    Job *job() const { return _job; }
    int retries() const { return _retries; }
    enum { RETRY_LIMIT = 5 };

  private:
    Job *_job;
    ScheddJob *_record;
    int _retries = 0;
};

// RecurringJobArrived (171): the job; the answer is the new binding
// occurrence number and an acknowledgement. Every step gets the reservation
// id of that occurrence.
class RecurringJobArrivedOutboundTransaction : public OutboundTransAction {
  public:
    RecurringJobArrivedOutboundTransaction(int code, ScheddJob *record);
    ~RecurringJobArrivedOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;

    // The reservation id of occurrence `occurrence` made from the id
    // `current`: the text before its last "r" (none when there is no "r" or
    // it comes first), then "r." and the number.
    static string occurrenceReservationId(const string &current, int occurrence);

  private:
    Job *_job;
    ScheddJob *_record;
    int _retries = 0;
};

#endif
