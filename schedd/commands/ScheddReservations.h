// The schedd's part in making a reservation (code 123): a user's request is
// numbered from the reservation queue, stamped with this schedd's host and
// the requester (the user and administrator mark of the connection's
// MUNGE identity; the request's own fields are overwritten), forwarded to
// the central manager and answered with two records: the result, then the
// number and the host (also after a refusal).
#ifndef SCHEDD_SCHEDDRESERVATIONS_H
#define SCHEDD_SCHEDDRESERVATIONS_H

#include <condition_variable>
#include <memory>
#include <mutex>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/runtime/Thread.h"
#include "schedd/commands/ScheddCommands.h"

class CommandTable;
class MzMakeReservationParms;
class MzNetProcess;
class MzStream;
class ScheddRegistry;
class ScheddSpoolAccess;

// The answer the forwarding hands to the waiting handler: posted once, by
// the transaction's last release (its result, -8 when the central manager
// was never reached).
class ReservationAnswer {
  public:
    void post(int value);
    // Waits (without the process-wide control) until posted; the value.
    int wait();

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _posted = false;
    int _value = -8;
};

// Code 123 to the central manager with the request (borrowed from the
// handler, which waits for the answer before it frees it): three attempts
// at most. It runs without the process-wide control: it touches nothing
// of the schedd's, and holding the control while the central manager
// answers would stop the schedd from serving the central manager's own
// orders meanwhile (which the central manager waits for, holding its own).
class MakeReservationOutboundTransaction : public OutboundTransAction {
  public:
    MakeReservationOutboundTransaction(MzMakeReservationParms *parms,
                                       std::shared_ptr<ReservationAnswer> answer);
    ~MakeReservationOutboundTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int retryCount) override;

    enum { MAKE_RETRY_LIMIT = 2 };

  private:
    MzMakeReservationParms *_parms;
    std::shared_ptr<ReservationAnswer> _answer;
    int _make_retry_count = 0;
    int _make_result = -8;
};

class MakeReservationInboundTransaction : public InboundUserTransAction {
  public:
    MakeReservationInboundTransaction(MzStream &s, Machine *peer)
        : InboundUserTransAction(s, peer) {}
    ~MakeReservationInboundTransaction() override;
    void do_command() override;
};

// The central manager's order that records a step's new reservation binding
// (code 126): the step's bound reservation id (empty after an unbind) and
// binding method, kept in the job queue; the requested id is emptied.
class JobBindInboundTransaction : public InboundCmTransAction {
  public:
    JobBindInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~JobBindInboundTransaction() override;
    void do_command() override;
};

// Records the binding of the step with the id (found in registry) in
// spool's job queue: 0, -1 when the step is not known, -2 when the job
// queue could not be written.
int recordJobBind(ScheddRegistry *registry, ScheddSpoolAccess *spool, const string &step_id,
                  const string &reservation_id, int method);

// Serves a make-reservation request (code 123) on the stream: the
// reservation is numbered from spool and named by registry's host; the
// request goes to process's current central manager on a queue of its
// own, and its answer back on s. The daemon forwards its
// makeReservationCommand here.
void makeReservationCommand(MzNetProcess &process, ScheddRegistry &registry,
                            ScheddSpoolAccess &spool, MzStream &s);

// Enters the reservation handlers over the not-built ones.
void registerReservationCommands(CommandTable *t);

#endif
