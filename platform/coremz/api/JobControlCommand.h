// The command objects of the job-control commands: each sends its request
// (a parameter block) to the central manager and reads the one integer
// answer, 0 when it was taken and a negative number when the central
// manager refused it. The connection carries this process's MUNGE
// credential: the central manager decides from it whether the requester
// may act on the jobs named.
#ifndef COREMZ_JOBCONTROLCOMMAND_H
#define COREMZ_JOBCONTROLCOMMAND_H

#include <string>
#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

class ApiProcess;

class JobControlCommand {
  public:
    // Results of sendTransaction and sendRemoteCommand.
    enum { SENT = 1, REFUSED = -1, NOT_SENT = 0, NO_CLUSTER = -2, REMOTE_FAILED = -3 };
    // The daemon a request goes to (as MZ_Daemon numbers it).
    enum { CENTRAL_MANAGER = 2 };

    JobControlCommand(const char *program, int code);
    virtual ~JobControlCommand() = default;

    // Whether the configuration could be read.
    bool configured() const { return _configured; }
    ApiProcess *process() const { return _process; }

    // Sends parms to the central manager (host null: the configured one).
    int sendTransaction(CmdParms &parms, int daemon = CENTRAL_MANAGER, const char *host = nullptr);
    // Sends parms to the central manager of the named cluster: the local
    // cluster's own name sends it here; another cluster's is reached
    // through a gateway schedd of this cluster (RemoteCmdClient), and the
    // answer's messages are kept (remoteMessages): SENT when the target
    // cluster took it, REMOTE_FAILED when it answered a failure, NOT_SENT
    // when no schedd took it or no answer came, NO_CLUSTER without a
    // multicluster environment.
    int sendRemoteCommand(CmdParms &parms, const char *cluster);
    const std::vector<std::string> &remoteMessages() const { return _remote_messages; }
    // The kind of remote request of a command code (0: none).
    static int remoteKind(int code);
    // Whether name is the local cluster's name.
    static bool isThisMyLocalCluster(const char *name);

  protected:
    string _program;
    int _code;
    ApiProcess *_process = nullptr;
    bool _configured = false;
    std::vector<std::string> _remote_messages;
};

class MzCancelCommand : public JobControlCommand {
  public:
    explicit MzCancelCommand(const char *program);
    using JobControlCommand::sendTransaction;
    // Asks the central manager to vacate the hosts and mark them down (the
    // clean-machine request, code 21, which has no answer): SENT once the
    // request went out.
    int sendTransaction(Vector<string> &hosts);
};
class MzHoldCommand : public JobControlCommand {
  public:
    explicit MzHoldCommand(const char *program);
};
class MzPrioCommand : public JobControlCommand {
  public:
    explicit MzPrioCommand(const char *program);
};
class MzFavorjobCommand : public JobControlCommand {
  public:
    explicit MzFavorjobCommand(const char *program);
};
class MzFavoruserCommand : public JobControlCommand {
  public:
    explicit MzFavoruserCommand(const char *program);
};

#endif
