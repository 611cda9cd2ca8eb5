#ifndef STARTER_PARALLELMGR_H
#define STARTER_PARALLELMGR_H

#include <utility>
#include <vector>

#include "coremz/runtime/string.h"
#include "starter/managers/JobMgr.h"

class CkptParms;
class FileDesc;
class NetRecordStream;

// A parallel step: one starter per machine of the step. The starter of
// the master task's machine fetches the full job from the schedd and
// starts the master task on the startd's order (InitiateExecutable); the
// tasks on every machine start when a program of the job asks for them on
// the starter's "_pos_sun" socket (runSlaveTask). Every machine writes
// the step's machine file (<execute dir>/<step id>.machinefile, one host
// per task, by task id) and reports ready to the startd.
class ParallelMgr : public JobMgr {
  public:
    // A hard limit ends the parallel step's processes with SIGTERM.
    explicit ParallelMgr(Job *job, StarterContext *starter = nullptr)
        : JobMgr(job, starter, SIGTERM) {}
    ~ParallelMgr() override;
    const char *jobType() override { return "PARALLEL"; }
    void setCkptVars() override;
    char *setRestartData() override;
    void runSlaveTask(int fd, int command) override;
    void initiateExecOrder() override;
    void updateTaskPids(int *pids, int count) override;
    int getFullJob() override;
    int masterSetup() override;
    int prologsComplete() override;
    int setupComplete() override;
    void taskCompletes() override;
    void buildHostList() override;
    void cleanupJob() override;
    void readyTasks() override;
    // A checkpoint order: interactive steps and
    // flushes signal the started tasks, batch steps run the checkpoint
    // program; an abort signals the tasks.
    void ckptOrder(CkptParms *parms) override;
    // Sends SIGWINCH to every started task; the number signalled.
    int signalTasksToCkpt();
    // The soft checkpoint time limit: the tasks of a step checkpointed
    // from inside get SIGWINCH, the Quiescor tools' checkpoint program
    // SIGINT.
    void softCkptLimitExceeded() override;

    // Whether the master task runs on this machine.
    bool masterHere() const;
    const string &machineFile() const { return _machine_file; }
    int totalTaskCount() const { return _total_task_count; }
    // The process id reported for a task id (-1 when none was).
    int taskPid(int task_id) const;

    // The virtual interface of a Quiescor step: the interface program
    // (qvrs-ifcfg) runs as root with physnet, address, netmask and its lock
    // file as separate arguments; the last line of its output names the
    // interface. A name that is not letters, digits, '.', '_', ':' and '-'
    // of at most 15 characters is refused. Raises an MzError on failure.
    void createVirtualInterface(const string &physnet, const string &address, const string &netmask,
                                string &interface_name);
    // "ifconfig <name> down" for a name that passes the same check.
    void removeVirtualInterface(const string &interface_name);
    static bool validInterfaceName(const string &name);
    // The programs the two run (fixed paths; tests point them elsewhere).
    static const char *interface_program;
    static const char *ifconfig_program;

  protected:
    // A request of one of the step's processes to start a task, on the
    // descriptor it came on; its stream is closed (with the descriptor) by
    // close() or at the end of the request.
    class TaskRequest {
      public:
        // Reads the request's header record.
        explicit TaskRequest(int fd);
        ~TaskRequest() { close(); }
        TaskRequest(const TaskRequest &) = delete;
        TaskRequest &operator=(const TaskRequest &) = delete;
        NetRecordStream *stream() { return _stream; }
        // Sends value as the answer; false when it could not be sent.
        bool answer(int value);
        // Sends result; true when it went and is 0 (the request goes on),
        // else the request is closed.
        bool accept(int result);
        void close();

      private:
        FileDesc *_desc;
        NetRecordStream *_stream;
    };
    // Starts command (through /bin/sh -c) as the owner for instance ti in
    // the step's initial directory, with the nfds descriptors of fds as its
    // standard files; the process, not yet in the list, or null when it
    // could not be started (the request closed, the step ended rejected).
    TaskProcess *startTask(TaskRequest &request, TaskInstance *ti, const string &command, int nfds,
                           int *fds);

    // Writes the machine file; false when it cannot be created (the step
    // was ended).
    bool writeMachineFile(bool set_mode);
    void removeMachineFile();

    int _total_task_count = 0;
    string _machine_file;
    std::vector<std::pair<int, int> > _task_pids;  // task id, pid
};

#endif
