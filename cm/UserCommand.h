// The user and administrator commands the negotiator answers: queries,
// modifications, priorities, cancel, hold, favour, start, preemption,
// reservations, scheduling runs, job moves and fair share.
//
// A UserCommand carries the name of the user on whose behalf it was sent
// (the stream's authenticated user). The handlers come with the command
// handling; until then each answers as a refused request. The queries of
// jobs and machines run without the process-wide control, the others hold
// it.
#ifndef CM_USERCOMMAND_H
#define CM_USERCOMMAND_H

#include "cm/CmRequest.h"
#include "coremz/InboundTransAction.h"
#include "coremz/string.h"

class UserCommand : public InboundTransAction {
public:
    UserCommand(MzStream &stream, Machine *peer);
    const string &userName() const { return _user_name; }

protected:
    string _user_name;
};

class QueryJobs : public UserCommand {
public:
    using UserCommand::UserCommand;
    CM_RELEASED_CONTROL
    void do_command() override;
};

class QueryMachines : public UserCommand {
public:
    using UserCommand::UserCommand;
    CM_RELEASED_CONTROL
    void do_command() override;
};

class GetActiveScheddsInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class QueryClusters : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class ModifyJobInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class PrioCommand : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class RemoveCommand : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class HoldCommand : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class OrderUserCommand : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class OrderJobCommand : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class StartCommand : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class PreemptJobInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class QueryClassesInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class MakeReservationInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class ChangeReservationInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class RemoveReservationInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class JobBindInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class QueryReservationsInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class RunSchedulerInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class MoveJobInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class QueryZorbane : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class QueryFairShareInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class FairShareOrderInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

#endif
