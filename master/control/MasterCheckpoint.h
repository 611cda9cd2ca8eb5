// Checkpoint orders (94) from the local startd for steps checkpointed with
// the Quiescor product: the master reports the start (93, event 1) to the
// startd of the machine the order names, runs mz_qvrs-checkpoint as the
// step's owner on a thread of its own, and reports the end (event 3, with
// the tool's return code and error text). An abort order sends SIGINT to
// the tool that runs for its step.
//
// Orders are taken only from root over an authenticated connection from
// this machine; an order whose owner is root is refused; the tool starts
// from an argument vector (never a shell) with the owner's groups and ids;
// reports go only to the startd of a configured machine.
#ifndef MASTER_MASTERCHECKPOINT_H
#define MASTER_MASTERCHECKPOINT_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "coremz/model/QuiescorCkptParms.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/runtime/Process.h"

class CommandTable;
class CkptUpdateData;

// The tool, run as the owner.
class MasterUserProcess : public Process {
  public:
    MasterUserProcess(uid_t uid, gid_t gid, const char *user, const std::string &name,
                      const std::string &stepId);
    void initialize() override;
    void exec_failure() override;
    virtual int type() const { return 0; }
    const std::string &stepId() const { return _step; }
    bool abortedForSoftLimit = false;

  protected:
    uid_t _uid;
    gid_t _gid;
    std::vector<gid_t> _groups;
    std::string _name;
    std::string _step;
    std::string _log_env;
};

class MasterUserQvrsCheckpointProcess : public MasterUserProcess {
  public:
    using MasterUserProcess::MasterUserProcess;
    int type() const override { return 1; }
};

class MasterCkptOrderInboundTransaction : public InboundTransAction {
  public:
    MasterCkptOrderInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    int validateFailure() override;
    void do_command() override;
    void runCkptProcess();
    static void ckptProcessThread(void *transaction);

    QuiescorCkptParms parms;
    std::string requestingMachine;
    int startTime = 0;

  private:
    void fail(const char *text, const char *stepInsert, int line);
    const char *_refusal = nullptr;
};

// The checkpoint file to write next in dir: ckpt_1 when ckpt_0 is the
// current one (or there is none), else ckpt_0.
std::string nextCheckpointFile(const std::string &dir);
// The tool's argument vector.
std::vector<std::string> checkpointArguments(const std::string &program, const std::string &jobId,
                                             const std::string &file, int type);
// Sends SIGINT to the tool of the step; false when none runs.
bool abortCheckpoint(const std::string &stepId, bool softLimit);
// SIGKILL to every tool still running (at the shut-down).
void killCheckpointProcesses();

void registerCheckpointCommands(CommandTable *table);

#endif
