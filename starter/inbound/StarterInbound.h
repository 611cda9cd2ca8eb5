// The starter's command table: the startd's orders and requests, the
// checkpoint updates, the requests of the step's own processes and the
// reports of the other starters of a parallel step, 18 codes in all.
//
// Who may send: the startd's orders (31, 64, 75, 78, 88, 89, 93, 94, 95,
// 96, 128, 156, 163) and another starter's report (168) only root or the
// daemons' user; the reports of the step's processes (87, 122, 151, 188)
// also the job's owner. The sender is the user of the connection's
// credential.
#ifndef STARTER_STARTERINBOUND_H
#define STARTER_STARTERINBOUND_H

#include "coremz/model/CkptUpdateData.h"
#include "coremz/net/InboundTransAction.h"

class CommandTable;
class StarterContext;

// Enters the 18 codes with their drivers.
void registerStarterCommands(CommandTable *table);

class StarterInboundTransaction : public InboundTransAction {
  public:
    // Who may send the command.
    enum Senders { DAEMONS = 0, DAEMONS_AND_OWNER = 1 };
    StarterInboundTransaction(MzStream &s, Machine *m, Senders who)
        : InboundTransAction(s, m), _who(who) {}
    int commandFilter() override;
    // A refused request is not read: the connection ends.
    int validateFailure() override;

  protected:
    // The starter whose listener runs the transaction (null for one a
    // test builds).
    StarterContext *starter() const;
    // A request that could not be read or answered: logs
    // "<step> <what>, errno=<n>." and fails the transaction.
    void exchangeFailed(const char *what);

  private:
    Senders _who;
};

#define STARTER_INBOUND(Name, Who)                                              \
    class Name : public StarterInboundTransaction {                             \
      public:                                                                   \
        Name(MzStream &s, Machine *m) : StarterInboundTransaction(s, m, Who) {} \
        void do_command() override;                                             \
    }

STARTER_INBOUND(QueryJobInboundTransaction, DAEMONS);
STARTER_INBOUND(InitiateExecInboundTransaction, DAEMONS);
STARTER_INBOUND(PingInboundTransaction, DAEMONS);
STARTER_INBOUND(JobLimitInboundTransaction, DAEMONS);
STARTER_INBOUND(StartupFailureInboundTransaction, DAEMONS_AND_OWNER);
STARTER_INBOUND(SendJobInboundTransaction, DAEMONS);
STARTER_INBOUND(CompleteJobInboundTransaction, DAEMONS);
STARTER_INBOUND(StarterCkptUpdateInboundTransaction, DAEMONS);
STARTER_INBOUND(StarterCkptOrderInboundTransaction, DAEMONS);
STARTER_INBOUND(PreemptInboundTransaction, DAEMONS);
STARTER_INBOUND(UnpreemptInboundTransaction, DAEMONS);
STARTER_INBOUND(TaskInstancePidsUpdateInboundTransAction, DAEMONS_AND_OWNER);
STARTER_INBOUND(JobStepInboundTransaction, DAEMONS);
STARTER_INBOUND(ZbJobInfoInboundTransaction, DAEMONS_AND_OWNER);
STARTER_INBOUND(ZbJobErrorInboundTransaction, DAEMONS_AND_OWNER);
STARTER_INBOUND(MoveSpoolJobsInboundTransaction, DAEMONS);
STARTER_INBOUND(SendMasterPortInboundTransaction, DAEMONS);
STARTER_INBOUND(SendTaskStatusInboundTransaction, DAEMONS);

#undef STARTER_INBOUND

// A checkpoint update as the starter applies it to its step.
class StarterCkptUpdateData : public CkptUpdateData {
  public:
    // starter: the starter whose step the update is for (null: only the
    // step is updated).
    explicit StarterCkptUpdateData(StarterContext *starter) : _starter(starter) {}
    int processCkptStart(Step *step) override;
    int processCkptEnd(Step *step) override;
    int processCkptStartFail(Step *step) override;
    int requestCkpt(Step *step) override;

  private:
    StarterContext *_starter;
};

#endif
