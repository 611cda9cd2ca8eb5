// What the starter sends on its own: to its startd (through
// StarterContext::enqueueToStartd), to the job's schedd, to the starter that
// masters an MPICH step, and from a forked child to its parent starter.
//
// The retry hooks: a failed send is tried again while the retry count does
// not exceed the limit; past it the hook logs the failure and tells the
// starter (send result 1 for a port, 2 with the count back at 0 for a
// Unix-domain path, which enqueueToStartd answers by sending once more over
// the startd's port).
#ifndef STARTER_STARTEROUTBOUND_H
#define STARTER_STARTEROUTBOUND_H

#include <functional>
#include <vector>

#include "coremz/model/Status.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class CkptUpdateData;
class Job;
class Step;

// Route flag of an object sent from sender to receiver under code.
inline uint32_t starterRouteFlag(int sender, int receiver, int code) {
    return (uint32_t(sender) << 28) | (uint32_t(receiver) << 24) | (uint32_t(code) & 0xffffff);
}

enum StarterPeerKind { PEER_SCHEDD = 2, PEER_STARTD = 4, PEER_STARTER = 5 };

// The shared retry rule (count against limit, then the send result).
// name is the transaction's name in the log lines ("%s outbound
// transaction"); status selects the status transaction's lines.
int starterRetry(OutboundTransAction &tx, int &count, int limit, const char *name, bool status);

class StarterOutboundTransaction : public OutboundTransAction {
  public:
    StarterOutboundTransaction(int command, int receiver, int limit = 3);
    int reInit(int) override;
    uint32_t routeFlag() override { return starterRouteFlag(PEER_STARTER, _receiver, command()); }
    int retries() const { return _retries; }
    int limit() const { return _limit; }

  protected:
    // What could not be sent or read: logs "<step> <what>, errno=<n>." and
    // fails the transaction.
    void exchangeFailed(const char *what);

    int _retries = 0;
    int _limit;
    int _receiver;
};

class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
  public:
    explicit AvailableStarterOutboundTransaction(int pid);
    void do_command() override;

  private:
    int _pid;
};

// Asks for a step (code 88) and decodes the job of the answer into job.
class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
  public:
    SendJobStepOutboundTransaction(Job *job, const string &step_id, int receiver);
    ~SendJobStepOutboundTransaction() override;
    void do_command() override;

  private:
    Job *_job;
    string _step_id;
};

class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
  public:
    UserTasksTerminatedOutboundTransaction(const string &step_id, int limit = 10);
    void do_command() override;

  private:
    string _step_id;
};

class SwitchTableFailureOutboundTransaction : public StarterOutboundTransaction {
  public:
    SwitchTableFailureOutboundTransaction(const string &adapter, const std::vector<int> &windows,
                                          int limit = 10);
    void do_command() override;

  private:
    string _adapter;
    std::vector<int> _windows;
};

class MpichReadyOutboundTransaction : public StarterOutboundTransaction {
  public:
    MpichReadyOutboundTransaction(const string &step_id, int port);
    void do_command() override;

  private:
    string _step_id;
    int _port;
};

class MpichTerminateStepOutboundTransaction : public StarterOutboundTransaction {
  public:
    MpichTerminateStepOutboundTransaction(const string &step_id, const string &message);
    void do_command() override;

  private:
    string _step_id;
    string _message;
};

// A node task's end, to the starter that masters the MPICH step. Past its
// retries given_up runs (the job manager removes the step: the master
// cannot complete it).
class SendTaskStatusOutboundTransaction : public StarterOutboundTransaction {
  public:
    SendTaskStatusOutboundTransaction(int task_id, int exit_status, int limit_flag,
                                      std::function<void()> given_up);
    void do_command() override;
    int reInit(int) override;

  private:
    int _task_id;
    int _exit_status;
    int _limit_flag;
    std::function<void()> _given_up;
};

// JobStatus (63): the step id and the step's status record as it was when
// the transaction was built.
class StarterStatusOutboundTransaction : public OutboundTransAction {
  public:
    StarterStatusOutboundTransaction(Step *step, Status *status);
    ~StarterStatusOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    uint32_t routeFlag() override { return starterRouteFlag(PEER_STARTER, PEER_STARTD, command()); }
    // The captured record (for the tests and the log).
    const Status *captured() const { return _captured; }
    int retries() const { return _retries; }
    int limit() const { return _limit; }
    int ack() const { return _ack; }

  private:
    string _step_id;
    Status *_captured = nullptr;
    int _ack = -1;
    int _retries = 0;
    int _limit = 3;
};

// A forked child's report that it could not become its program (87).
class StartupFailureOutboundTransaction : public OutboundTransAction {
  public:
    StartupFailureOutboundTransaction(int pid, const string &message);
    void do_command() override;
    // Three tries in all, nothing logged.
    int reInit(int) override;
    int triesLeft() const { return _tries; }
    int ack() const { return _ack; }

  private:
    int _pid;
    string _message;
    int _tries = 3;
    int _ack = -1;
};

// A checkpoint update forwarded to the startd (93).
class StarterCkptUpdateOutboundTransaction : public StarterOutboundTransaction {
  public:
    explicit StarterCkptUpdateOutboundTransaction(CkptUpdateData *data);
    ~StarterCkptUpdateOutboundTransaction() override;
    void do_command() override;

  private:
    CkptUpdateData *_data;
};

#endif
