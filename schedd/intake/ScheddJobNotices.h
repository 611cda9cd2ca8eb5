// The schedd's notices of new and recurring jobs to the central manager.
// Both carry whole jobs and the ending integer and wait for the central
// manager's answer. They are never given up while the central manager
// cannot be reached: they are sent again until it answers (or move to the
// queue of a new central manager). When it answers again after a failed
// notice or machine update, the schedd sends it the reset notice (see
// JobNoticeLink), on which the central manager asks for every job the
// schedd holds: one that was restarted meanwhile has lost the jobs it had,
// and one that kept them takes the copies as duplicates.
//
// A notice waits for its answer without the process-wide control: intake
// and the other handlers go on meanwhile. New jobs that arrive while a
// notice is on its way join the next one (up to BATCH_LIMIT jobs a notice).
#ifndef SCHEDD_SCHEDDJOBNOTICES_H
#define SCHEDD_SCHEDDJOBNOTICES_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class Job;
class ScheddJob;

// JobNew (7): the jobs, then the ending integer; the answer is one
// acknowledgement int.
class JobArrivedOutboundTransaction : public OutboundTransAction {
  public:
    // Holds one job reference on record (may be null) until it is destroyed.
    JobArrivedOutboundTransaction(int code, ScheddJob *record);
    ~JobArrivedOutboundTransaction() override;
    // Adds a job while the notice is still open: it has not begun to go out
    // and holds fewer than BATCH_LIMIT jobs. False when it is not.
    bool add(ScheddJob *record);
    // No job joins any more.
    void close();
    void do_command() override;
    // 2 when it moved to the current central manager's queue, else 1: sent
    // again after the queue's retry delay, for as long as it takes.
    int reInit(int retryCount) override;
    void dequeued() override;

    // The first job (null for an empty notice) and the number of jobs.
    Job *job() const;
    int jobCount() const;
    int retries() const { return _retries; }
    enum { BATCH_LIMIT = 32 };

  private:
    struct Held {
        ScheddJob *record;
        Job *job;
    };
    mutable std::mutex _m;
    std::vector<Held> _jobs;
    bool _open = true;
    int _retries = 0;
};

// Whether the schedd's link to the central manager is broken: a job notice
// or a machine update failed and nothing has been answered since. The
// first answer after that sends the reset notice, on which the central
// manager asks for every job the schedd holds (SendAllJobs).
class JobNoticeLink {
  public:
    static void failed();
    static void answered();
    static bool broken();
    // Sends the reset notice (for the held jobs, with the count of the
    // negotiator's asks at the link's last failure, ResetCMOutboundTransaction);
    // the number of jobs the schedd holds (0 when the notice cannot be
    // queued).
    static int resendAll(int64_t held_jobs_mark = -1);
    // The negotiator asks for every job (SendAllJobs, 25): called before
    // the jobs of the answer are collected. An answer whose jobs were
    // collected after the link's last failure carries every job held then,
    // so the reset notice of that failure has had its answer (the notice
    // keeps the count of the asks at the failure: jobsAsked()).
    static void allJobsAsked();
    static int64_t jobsAsked();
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

class MzNetProcess;
class ScheddCmReports;

// The new-job notice of record: it joins a notice that has not gone out
// yet or starts one on reports' CM update queue; a reservation's job goes
// alone on process's negotiator queue. Non-zero when queued. The daemon
// forwards its queueJobNotice here.
int queueJobNotice(MzNetProcess &process, ScheddCmReports &reports, ScheddJob *record,
                   bool reservation);

#endif
