// The master's side of central-manager failover: the timer, the
// transactions between masters (66 to 70), the actions CmFailover decides
// on, and the record file Miroz_CM.
//
// Senders are checked: 67, 69 and 70 only from root or the daemons' user
// on a configured central-manager machine (66 and 67 also from this
// machine's own daemons), 68 only with a valid credential from such a
// machine.
#ifndef MASTER_MASTERFAILOVER_H
#define MASTER_MASTERFAILOVER_H

#include <string>

#include "coremz/net/AllCommands.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/string.h"
#include "master/settings/MasterContext.h"

class CmRoleService;
class CommandTable;

// The role's timer: heartbeats sent and watched for.
class CMRTimer : public IntervalTimer {
  public:
    explicit CMRTimer(CmRoleService *role) : _role(role) {}
    ~CMRTimer() override;
    void IntervalAction() override;

  private:
    CmRoleService *_role;
};

// The record file's name (in the directory of the daemons' logs).
constexpr const char *CM_RECORD_NAME = "Miroz_CM";

// Writes name as the whole content of dir/Miroz_CM: into a new temporary
// file (links not followed), then renamed over the old one. 0, or -1.
int write_cm_rec(const std::string &dir, const std::string &name);
// Removes dir/Miroz_CM (a missing file is no error).
void remove_cm_rec(const std::string &dir);

// 67 to another master, or to the local startd and schedd: the name.
// Retried once, not while the master shuts down nor once it is gone.
class CMnotifyStreamCommandOut : public OutboundTransAction {
  public:
    CMnotifyStreamCommandOut(const std::string &cm, MasterLink master);
    void set_thread_control() override;
    void do_command() override;
    int reInit(int retryCount) override;

  private:
    string _cm;
    MasterLink _master;
    int _retries = 1;
};

// 68, 69 and 70: no payload. A heartbeat is a datagram; when it cannot be
// sent it goes once more as a stream transaction, through the master's
// role while the master lives.
class CMBareCommandOut : public OutboundTransAction {
  public:
    CMBareCommandOut(int code, SocketType type, const std::string &host, MasterLink master);
    void do_command() override;
    int reInit(int retryCount) override;

  private:
    std::string _host;
    MasterLink _master;
};

// 169 to the negotiator: whether a startd and a schedd run here (two ints).
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
  public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
        : OutboundTransAction(MZ_CMD_SEND_DAEMONS_RUNS_HERE, MZ_SOCKET_STREAM),
          _startd(startd),
          _schedd(schedd) {}
    void do_command() override;

  private:
    int _startd;
    int _schedd;
};

class CMInboundTransAction : public InboundTransAction {
  public:
    CMInboundTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    int validateFailure() override;
    void do_command() override;

  private:
    const char *_refusal = nullptr;
};

void registerFailoverCommands(CommandTable *table);

#endif
