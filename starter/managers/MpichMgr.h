#ifndef STARTER_MPICHMGR_H
#define STARTER_MPICHMGR_H

#include <vector>

#include "coremz/runtime/string.h"
#include "starter/managers/ParallelMgr.h"

class InetListenInfo;
class MachineQueue;
class MzStream;

// An MPICH step: the master task's starter listens on a TCP port and tells
// the schedd (MpichReady, 164); the port and the master's host come to
// every starter through its startd (SendMasterPort, 163); the starters of
// the other machines report each ended task to the master's starter
// (SendTaskStatus, 168), which completes the step when every task has
// reported, or asks the schedd to end it (MpichTerminateStep, 166) when a
// task failed.
class MpichMgr : public ParallelMgr {
  public:
    explicit MpichMgr(Job *job, StarterContext *starter = nullptr);
    ~MpichMgr() override;
    static MpichMgr *theMpichMgr;
    const char *jobType() override { return "MPICH PARALLEL"; }
    void runSlaveTask(int fd, int command) override;
    void setMasterHostPort(string host, int port) override;
    void processTaskStatus(unsigned task_id, unsigned status, string host, int limit) override;
    void removeStep(string message) override;
    int masterSetup() override;
    int setupComplete() override;
    void buildHostList() override;
    void initTask() override;
    void taskExit(StarterProcess *p) override;
    void masterTaskExit(StarterProcess *p) override;
    void cleanupJob() override;
    void readyTasks() override;
    void setupIO() override;

    void setupUserEnvironment();
    void completeMpichStep();
    // -1 until known.
    int masterPort() const { return _master_port; }
    const string &masterHost() const { return _master_host; }
    int reportedTaskCount() const { return _reported_task_count; }
    int expectedTaskCount() const { return _expected_task_count; }
    // Whether a connection on stream comes from one of the step's machines
    // (a connection from this host: when one of them is this host).
    bool fromStepMachine(const MzStream &stream);

  private:
    int _master_port = -1;
    string _master_host;
    std::vector<unsigned> _task_exit_status;
    InetListenInfo *_master_listen = nullptr;
    int _expected_task_count = 0;
    int _reported_task_count = 0;
    int _manager_stopped = 0;
    int _manager_pid = -1;
    MachineQueue *_master_queue = nullptr;
    int _remote_start_socket = -1;
    int _remote_start_active = 0;
    int _terminate_sent = 0;
};

#endif
