// The schedd's notices about itself to the central manager: the reset
// notice (ScheddReset), after which the central manager asks for every job
// again, and the shutdown notice (ScheddShutdown). Both are the command
// code alone: the record ends right after it. Also the time-out notice
// (CMtimeout) to the master of this machine when the central manager does
// not answer.
#ifndef SCHEDD_SCHEDDNOTICES_H
#define SCHEDD_SCHEDDNOTICES_H

#include <cstdint>

#include "coremz/net/AllCommands.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class Semaphore;

// The negotiator's asks for every job this schedd holds (SendAllJobs, 25),
// counted before each answer's jobs are collected: a reset notice made at
// a failure of the job notices' link keeps the count as it was then.
class AllJobsAsks {
  public:
    static void counted();
    static int64_t count();
};

class ResetCMOutboundTransaction : public OutboundTransAction {
  public:
    // ScheddReset (22) to this cluster's negotiator, or RemoteScheddReset
    // (180) to a peer cluster's. held_jobs_mark, when not -1: the notice's
    // only purpose is that the negotiator ask for every job this schedd
    // holds, and the negotiator had asked for them that many times when
    // the job notices' link last failed (AllJobsAsks::count()).
    explicit ResetCMOutboundTransaction(int code = MZ_CMD_SCHEDD_RESET,
                                        int64_t held_jobs_mark = -1);
    ~ResetCMOutboundTransaction() override;
    // A notice for the held jobs to this cluster's negotiator, which has
    // asked for every job since the link failed (that answer carried every
    // job held at the failure), goes out as nothing and the batch goes on:
    // the negotiator would only read the whole queue once more.
    int executeCommand(MzStream *stream) override;
    void do_command() override;
    // Sent until it goes through: 1, or 2 when the central manager has
    // changed meanwhile and the notice has moved to the new one's queue.
    // The notice to a peer cluster is tried three times.
    int reInit(int retryCount) override;

  private:
    int64_t _held_jobs_mark;
};

// The name of the central manager that stopped answering, one string.
// Sent until it goes through.
class CMtimeoutOutboundTransaction : public OutboundTransAction {
  public:
    explicit CMtimeoutOutboundTransaction(const string &cmName);
    ~CMtimeoutOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return 1; }
    const string &cmName() const { return _cm_name; }

  private:
    string _cm_name;
};

// Carries an event of the shutting-down thread, which it posts once the
// notice has been written and, on the first failed send, instead of being
// sent again: the shutdown waits for it either way.
class ScheddShutdownOutboundTransaction : public OutboundTransAction {
  public:
    // event: not owned; it must outlive the transaction's send or failure.
    explicit ScheddShutdownOutboundTransaction(Semaphore *event);
    ~ScheddShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;
    // A queue that drops the notice unsent posts the event too.
    void cancel() override;

  private:
    void post();
    Semaphore *_event;
};

#endif
