// The end of jobs and the orders that end or move a step from outside its
// status flow, a service the daemon owns: the job-end thread and its
// waiting list, the central manager's removal, termination, not-run,
// preempt and resume orders, and an interface client's job completion and
// job check. It reaches the daemon through the interfaces of
// schedd/context and schedd/history; what the daemon overrides or is
// called on (a step's removal, a startd order, the end of a job) goes back
// through them, so that the daemon's overrides still apply. The
// transactions that read these requests are in ScheddJobEnd.h.
#ifndef SCHEDD_SCHEDDJOBENDS_H
#define SCHEDD_SCHEDDJOBENDS_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "coremz/runtime/string.h"
#include "schedd/context/ScheddCurrent.h"

class MzStream;
class QdStep;
class ScheddCmReports;
class ScheddHistoryAccess;
class ScheddJob;
class ScheddRegistry;
class ScheddSpoolAccess;
class ScheddStep;
class ScheddStepHost;
class ScheddStepOrders;

// What the job ends and their transactions (ScheddJobEnd.h) both write.
namespace job_end {
// Sends value back on s as the whole answer and turns s to reading again;
// 0 when it could not be sent.
int reply(MzStream &s, int value);
// A time stamp as the messages of the job ends print it.
string time_text(int64_t when);
}  // namespace job_end

// current(): the daemon's job ends while it lives, else null.
class ScheddJobEnds : public ScheddCurrent<ScheddJobEnds> {
  public:
    ScheddJobEnds(ScheddRegistry &registry, ScheddStepOrders &orders, ScheddCmReports &reports,
                  ScheddSpoolAccess &spool, ScheddHistoryAccess &history, ScheddStepHost &host)
        : _registry(registry),
          _orders(orders),
          _reports(reports),
          _spool(spool),
          _history(history),
          _host(host) {}
    ScheddJobEnds(const ScheddJobEnds &) = delete;
    ScheddJobEnds &operator=(const ScheddJobEnds &) = delete;

    // --- the end of a job ---
    // Ends a job all of whose steps have ended on the job-end thread; in a
    // spool batch on this thread, once the batch is synced. A job whose
    // thread cannot start waits for the next timer tick (endWaitingJobs).
    void terminateJob(ScheddJob *jobRecord);
    // Ends the jobs on the job-end thread (their removals synced together);
    // the caller's reference on each is the thread's. One such thread runs
    // at a time: jobs handed over while it runs join its queue and end, in
    // the order they came, in its next round, so that the ends of a large
    // cancel never pile up as threads that contend for the same locks.
    void endJobs(const std::vector<ScheddJob *> &jobRecords);
    void endWaitingJobs();
    // The job-end thread's rounds until its queue is empty.
    void runJobEnds();
    // Puts a direct order (code) for the step to the startd of its machine
    // index i on that machine's startd queue.
    void queueStartdOrder(ScheddStep *record, int code, int i);

    // --- the orders; each command body reads its request from the stream
    // and answers on it ---
    void jobRemoveCommand(MzStream &stream);
    // Removes the step unless it has ended or its removal is under way
    // (the step's write lock held).
    void doJobRemoveCommand(ScheddStep *record);
    // Appends who cancelled the step to its messages (the step's write lock
    // held); label names the caller in the no-user log line.
    void recordCanceller(ScheddStep *record, const string &user, const char *label);
    // JobTerminate, with the orders that follow it on the connection
    // without waiting for their answers (at most TERMINATE_ORDERS_PER_SYNC
    // in a row): carried out one by one, synced together, then answered.
    void jobTerminateCommand(MzStream &stream);
    enum { TERMINATE_ORDERS_PER_SYNC = 256 };
    // Reads one termination order (after its code) and carries it out; the
    // answer it is owed (1, or -1 for an order that cannot be read).
    int takeTerminateOrder(MzStream &stream);
    // What JobTerminate does to a step it holds (the step's write lock
    // held): records who cancelled it and removes (type 0), vacates (1) or
    // vacates and holds it (2 user, 3 system hold). An interactive step is
    // always removed; while such a step's checkpoint runs, the checkpoint
    // is aborted first and the step removed when it ends.
    void terminateStep(ScheddStep *record, const string &user, int type);
    void jobNotrunCommand(MzStream &stream);
    void jobPreemptCommand(MzStream &stream);
    void jobResumeCommand(MzStream &stream);
    // Every step of the job not ended goes to Complete Pending and its
    // startds get complete orders; 0, or -1 for an unknown job, one being
    // completed, a wrong submission time (0 skips the check) or a missing
    // step.
    int completeJobCommand(string &jobId, time_t submitTime);
    // 0 when the job is here with that submission time, else -1.
    int jobCheckCommand(string &jobId, time_t submitTime);

  private:
    // The removed step's report to the central manager.
    void reportRemoved(const string &stepId, const char *label);
    // The preempt and resume orders of a step to its startds.
    void orderStartds(ScheddStep *record, int code, const char *label, const char *tag);
    // A preempt or resume order (what: "PREEMPT" or "RESUME") of step id,
    // answered 1 once done: a step not here is reported removed; one whose
    // state refuses the order is logged (refusal) and its status verified;
    // else apply runs under the record's lock.
    void preemptOrResume(MzStream &s, const string &id, const char *what, const char *findLabel,
                         const char *refusal, const char *sig,
                         const std::function<void(ScheddStep *, QdStep *)> &apply);

    ScheddRegistry &_registry;
    ScheddStepOrders &_orders;
    ScheddCmReports &_reports;
    ScheddSpoolAccess &_spool;
    ScheddHistoryAccess &_history;
    ScheddStepHost &_host;

    // Jobs whose thread could not start, each with its reference.
    std::mutex _waiting_jobs_mutex;
    std::vector<ScheddJob *> _waiting_jobs;
    // The job-end thread's queue and whether it runs (under _ending_mutex).
    std::mutex _ending_mutex;
    std::vector<ScheddJob *> _ending_jobs;
    bool _ending_running = false;
};

// The end of a job whose count of ended steps reached its step count:
// 1 when its completion walk (completeJobCommand) is running and ends the
// job afterwards, 0 when the caller ends it.
int scheddDeferJobEnd(ScheddJob *jobRecord);

#endif
