// The startd's side of the exchange with its starters, on its Unix-domain
// socket in the communication directory, and the status relay to the
// step's schedd. A starter that found its startd away goes over to the
// startd's port; a request there is taken when the other end of the
// connection is held by a starter of this startd on this host.
//
//   129 AvailableStarter (starter -> startd): the starter's pid; not
//       answered. Taken only from a starter this startd started, whose
//       connection's credentials (SO_PEERCRED) name that pid. The startd
//       then connects to COMM/.<pid>_startd_sun and sends
//   128 JobStepCmd: the step's job routed under 0x45000080; the starter
//       answers the int 1.
//   63  JobStatus (starter -> startd): the step id and a routed Status;
//       answered 1 (-1 when the sender is not the step's starter). The
//       status goes on to the step's schedd as
//   63  JobStatus (startd -> schedd): the step id, the dispatch time as one
//       int, the routed Status; the schedd answers one int. Kept and sent
//       again, in order, while the schedd is away.
#ifndef STARTD_STARTDSTARTER_H
#define STARTD_STARTDSTARTER_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class Job;
class Status;

// The route flag of the job in JobStepCmd: startd (4) to starter (5).
enum { JOB_STEP_ROUTE_FLAG = 0x45000080, SCHEDD_STATUS_ROUTE_FLAG = 0x4200003f };

// The pid of the process at the other end of a Unix-domain connection, or
// -1 for any other connection.
pid_t unix_peer_pid(MzStream &stream);
// The one of candidates that holds the other end of a TCP connection from
// this host (its socket is found in /proc/net/tcp and in the process's
// descriptors), or -1.
pid_t local_tcp_peer_pid(MzStream &stream, const std::vector<pid_t> &candidates);

// Inbound transactions from starters: the sender must be a starter of this
// startd on the Unix-domain socket.
class StarterInboundTransAction : public InboundTransAction {
  public:
    StarterInboundTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    // Without the process-wide control, as the orders.
    void set_thread_control() override;
    int commandFilter() override;
    int validateFailure() override;

  protected:
    pid_t _starter = -1;
    const char *_refusal = nullptr;
};

class AvailableStarterInboundTransaction : public StarterInboundTransAction {
  public:
    using StarterInboundTransAction::StarterInboundTransAction;
    void do_command() override;
};

class StarterStatusInboundTransaction : public StarterInboundTransAction {
  public:
    using StarterInboundTransAction::StarterInboundTransAction;
    void do_command() override;
};

class JobStepOutboundTransaction : public OutboundTransAction {
  public:
    // Holds a reference on job.
    JobStepOutboundTransaction(Job *job, const string &stepId);
    ~JobStepOutboundTransaction() override;
    uint32_t routeFlag() override { return JOB_STEP_ROUTE_FLAG; }
    void set_thread_control() override;
    void do_command() override;
    int reInit(int retryCount) override { return retryCount < 3 ? 1 : 0; }

  private:
    Job *_job;
    string _step_id;
};

class ScheddStatusOutboundTransaction : public OutboundTransAction {
  public:
    // Holds a reference on status. With confirm (a status sent again for a
    // starter this startd adopted), a refusal (the schedd does not hold the
    // step of that dispatch as running on this machine) ends the step here.
    ScheddStatusOutboundTransaction(const string &stepId, int64_t dispatchTime, Status *status,
                                    bool confirm = false);
    ~ScheddStatusOutboundTransaction() override;
    uint32_t routeFlag() override { return SCHEDD_STATUS_ROUTE_FLAG; }
    void set_thread_control() override;
    void do_command() override;
    // Sent again until the schedd takes it (or the startd shuts down).
    int reInit(int retryCount) override;
    int answer() const { return _answer; }

  private:
    string _step_id;
    int64_t _dispatch_time;
    Status *_status;
    bool _confirm;
    int _answer = 0;
};

#endif
