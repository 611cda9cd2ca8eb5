// The orders that bring the negotiator's picture of a schedd's jobs back in
// line with the schedd: the resend of all its jobs (SendAllJobs, 25, or its
// remote form 181), the permission to send job updates again
// (EnableNegotiatorQueue, 118 or 182), and the maps of a scale-across job
// (SendJobMap, 108). Each goes on the schedd queue of the schedd's machine.
//
// Wire forms after the command code:
//   25/181  (181 only: string, the name of this cluster's multicluster
//           record, "" when none); end of record; then the schedd's jobs on
//           the same connection, as a new-jobs list is read, and the rest of
//           that record skipped.
//   118/182 end of record; one XDR int answer (not examined), the rest of
//           the reply record skipped.
//   108     string cluster name; string job id; XDR int 1 when a job map
//           follows, else 0; the job map (counted bytes); XDR int 1 when a
//           credential map follows, else 0; the credential map; end of
//           record; one XDR int answer (not examined), the rest skipped.
//
// SendAllJobs reads the jobs before it takes the Update Queues lock; under
// it the jobs are admitted, marked resent, only while the schedd is still
// marked up, and the steps of that schedd nobody resent end as unverified.
// A schedd marked down meanwhile ends the order with nothing admitted. The
// first two follow the schedd's up mark when a send fails; SendJobMap is
// given up after its fourth failure.
//
// The resend of a schedd's reservations (SendAllReservations, 131) goes
// with them; it belongs to the reservations' synchronisation.
#ifndef CM_SCHEDDRESENDORDERS_H
#define CM_SCHEDDRESENDORDERS_H

#include <functional>

#include "coremz/net/AllCommands.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/datum.h"

class cmJob;
class MzStream;
class NegotiatorContext;

class SendAllJobsCommand : public OutboundTransAction {
  public:
    enum { SEND_ALL_JOBS = 25, REMOTE_SEND_ALL_JOBS = 181 };
    explicit SendAllJobsCommand(int code = SEND_ALL_JOBS)
        : OutboundTransAction(code, MZ_SOCKET_STREAM) {}
    void do_command() override;
    int reInit(int retryCount) override;
    // What the last send admitted: jobs taken in, and whether it went as
    // far as the admission.
    int admittedJobs() const { return _admitted; }
    // The answers being read, counted in the negotiator's
    // resends_being_read from an answer's first record until it is taken
    // in; the last one taken in wakes the job queries that wait for it
    // (awaitTakenIn: true once none is being read, false after ms).
    static void readBegins(NegotiatorContext *negotiator);
    static void takenIn(NegotiatorContext *negotiator);
    static bool awaitTakenIn(NegotiatorContext *negotiator, int ms);

  private:
    int _admitted = 0;
};

class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
  public:
    enum { ENABLE_QUEUE = 118, REMOTE_ENABLE_QUEUE = 182 };
    explicit EnableNegotiatorQueueOutboundTransaction(int code = ENABLE_QUEUE)
        : OutboundTransAction(code, MZ_SOCKET_STREAM) {}
    void do_command() override;
    int reInit(int retryCount) override;
};

class SendJobMapOutboundTransaction : public OutboundTransAction {
  public:
    enum { RETRY_LIMIT = 3 };
    // Takes the two maps over (each a new'ed datum holding malloc'ed
    // bytes; the credential map may be null).
    SendJobMapOutboundTransaction(cmJob *job, datum *job_map, datum *cred_map);
    ~SendJobMapOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;
    const string &clusterName() const { return _cluster_name; }
    const string &jobId() const { return _job_id; }

  private:
    datum *_job_map;
    datum *_cred_map;
    string _cluster_name;
    string _job_id;
};

// The maps of a job this cluster holds as its copy of a scale-across job of
// the main cluster go back to the job's schedd there (its machine marked up
// as a remote schedd); another job is left alone. After a JobNew, and after
// this negotiator's own request for the main schedd's jobs brought them in
// (a copy distributed while this cluster was down comes only that way).
void returnJobMaps(cmJob *job, const char *sig);

// 131 after the command code: end of record. From protocol version 133 the
// schedd's list of reservations follows on the same connection, the
// negotiator answers with its list (exchange) and ends the record; below,
// the schedd answers one XDR int and synchronises with 132 itself.
class SendAllReservationsOutboundTransaction : public OutboundTransAction {
  public:
    // The negotiator's half of the exchange on a stream positioned at the
    // schedd's list, for the schedd host given: 1 done (the answer list
    // sent, its record not ended), 0 failed. Set once at start-up by the
    // reservations' synchronisation.
    using Exchange = std::function<int(MzStream &, const string &)>;
    static Exchange exchange;

    // An order that could not be delivered is tried again while the schedd
    // is marked up, at most RETRY_LIMIT times (the orders behind it on the
    // schedd's queue, the resend of its jobs, wait for it); one the schedd
    // received but whose exchange failed is given up (the schedd keeps its
    // copies; its next reset brings another).
    enum { RETRY_LIMIT = 3 };
    SendAllReservationsOutboundTransaction()
        : OutboundTransAction(MZ_CMD_SEND_ALL_RESERVATIONS, MZ_SOCKET_STREAM) {}
    void do_command() override;
    int reInit(int retryCount) override;

  private:
    bool _delivered = false;
};

#endif
