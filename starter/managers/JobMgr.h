// The job manager: owns the run-time state of the one step this starter
// runs (its status manager and status file) and carries out the orders the
// starter's handlers and signal hooks pass on. SerialMgr runs serial and
// Zorbane steps, ParallelMgr and MpichMgr parallel ones.
//
// A new serial step goes through the set-up sequence: refusal of root, the
// job environment, the administrator's prolog, the owner's identity and
// credentials, the execute directory and the staged executable, the user
// environment prolog, the privilege check of the standard files
// (mzcheckpriv), then the start of the master task as the owner. Each step
// starts a child and is continued from its exit handler, or goes on
// directly; each failure ends the step rejected (stepError).
//
// An order or an exceeded limit ends the step once (StepOrders.h): the
// non-task processes are signalled, then the tasks, and the termination
// timer (STARTER_TERMINATE_WAIT seconds, 120 by default) kills what is
// still alive. The master and tasks of a step under the Quiescor tools are
// not signalled: the tools' halt ends the job (after a checkpoint under
// way), and only the timer's end kills them. When the processes are gone the end sequence runs
// (StepEnd.h): the startd hears that the tasks ended, the user
// environment epilog runs as the owner, then the administrator's epilog,
// and the final status ends the starter. A starter started for a step whose
// starter died runs the same end from the step's status file
// (StepRecovery.h). Checkpoints on the node are StepCkpt's (StepCkpt.h).
//
// The serial, parallel and MPICH managers are in SerialMgr.h, ParallelMgr.h
// and MpichMgr.h.
#ifndef STARTER_JOBMGR_H
#define STARTER_JOBMGR_H

#include <csignal>
#include <memory>
#include <utility>
#include <vector>

#include "coremz/runtime/string.h"
#include "starter/managers/ChildSetup.h"
#include "starter/managers/QvrsHalt.h"
#include "starter/managers/StepCkpt.h"
#include "starter/managers/StepEnd.h"
#include "starter/managers/StepOrders.h"
#include "starter/managers/StepProlog.h"
#include "starter/managers/StepStaging.h"
#include "starter/process/ProcessOwner.h"
#include "starter/process/StepTasks.h"
#include "starter/process/Environment.h"
#include "starter/status/StatusOwner.h"

class CkptParms;
class InetListenInfo;
class Job;
class MachineQueue;
class MzStream;
class JobStep;
class Mailer;
class StarterProcess;
class StarterContext;
class StatusFile;
class StatusMgr;
class Task;
class TaskInstance;
class TaskProcess;

class JobMgr : public ProcessOwner, public StatusOwner {
  public:
    // The status file is made in the execute directory, named by the step
    // id; the status manager works on the job's first step. starter is the
    // starter the step runs in (null for a manager a test builds).
    // hardLimitSig is the signal a hard limit ends the step's processes
    // with: SIGKILL, SIGTERM for the parallel managers.
    explicit JobMgr(Job *job, StarterContext *starter = nullptr, int hardLimitSig = SIGKILL);
    // The job's first job step (null when it has none).
    static JobStep *firstJobStep(Job *job);
    virtual ~JobMgr();
    JobMgr(const JobMgr &) = delete;
    JobMgr &operator=(const JobMgr &) = delete;

    Job *job() const { return _job; }
    // The full job of the step: the job itself for serial steps.
    Job *fullJob() const { return _full_job; }
    JobStep *step() const { return _step; }
    StatusMgr *statusMgr() const { return _status_mgr; }
    StarterContext *starter() const override { return _starter; }
    StatusFile *statusFile() const { return _status_file; }

    virtual const char *jobType() = 0;

    // The set-up chain of a new step; the take-over of a step after a
    // starter ended is StepRecovery's.
    virtual void runJob();

    // The orders that end, suspend or resume the step and the limit
    // notices of the startd (StepOrders.h).
    StepOrders &orders() { return *_orders; }
    // The startd's order to start the step's executables (parallel
    // managers); the base does nothing.
    virtual void initiateExecOrder();

    // The step's checkpoints: the checkpoint program, the checkpoint
    // files, the restart, and the action once a checkpoint has ended
    // (StepCkpt.h).
    StepCkpt &ckpt() { return *_ckpt; }
    // A checkpoint order (94) of the step; the base does nothing.
    virtual void ckptOrder(CkptParms *) {}
    // The soft checkpoint limit exceeded; the base's is a serial step's.
    virtual void softCkptLimitExceeded() { _ckpt->serialSoftLimitExceeded(); }

    // Requests of processes of the step and of other starters.
    virtual void runSlaveTask(int fd, int command);
    virtual void updateTaskPids(int *pids, int count);
    virtual void processTaskStatus(unsigned task_id, unsigned status, string host, int limit);
    virtual void setMasterHostPort(string host, int port);
    virtual void childStartupFailure(int pid, const string &message);
    virtual void removeStep(string message);

    // --- the set-up sequence (1: the step was ended, 0: it goes on) ---
    // The prologs and the privilege check (StepProlog.h).
    StepProlog &prologs() { return *_prologs; }
    int continueSetup();
    virtual int prologsComplete();
    virtual int setupComplete();
    // The execute directory and the staged executable (StepStaging.h).
    virtual int masterSetup();
    virtual int runMaster();
    virtual int getFullJob();
    // The host list: one entry per task instance of the step, by task id.
    virtual void buildHostList();
    // The tasks that ended become ready again (parallel managers).
    virtual void readyTasks() {}
    // The checkpoint variables of the step's environment; the base sets
    // none.
    virtual void setCkptVars() {}
    // The restart data handed to the system's restart: a new NUL-ended
    // text the caller frees with delete[]; the base has none (null).
    virtual char *setRestartData() { return nullptr; }
    void sendStartupMail() override {}
    // A new mail to the owner with the start-up lines (the caller sends and
    // deletes it).
    Mailer *startupMailHeader();

    // --- the processes of the step (ProcessOwner; by kind in
    // ProcessKinds.h) ---
    void initChild(StarterProcess &p) override;
    void processEnded(StarterProcess &p) override;
    void startupFailure(const StarterProcess &p, const string &message) override;

    // --- child side, between fork and exec ---
    virtual void initMasterTask();
    virtual void initTask();
    virtual void setupIO() { _child.setStdio(ChildSetup::TRUNCATE); }

    // --- ends ---
    // The signal of a hard limit (the constructor's).
    int hardLimitSignal() const { return _hard_limit_signal; }
    // Seconds the termination timer waits (STARTER_TERMINATE_WAIT).
    int terminateWait() const { return _terminate_wait; }
    void stepError(const string &message, int state = 12);
    virtual void terminateStep(int sig);
    void terminateProcesses(int sig);
    virtual void terminateTasks(int sig);
    // The Quiescor tools' halt of the step's job.
    QvrsHalt &halt() { return _halt; }
    void killStep();
    virtual void taskExit(StarterProcess *p);
    virtual void masterTaskExit(StarterProcess *p);
    virtual void taskCompletes() { cleanupJob(); }
    // Begins the end sequence once no process is left (StepEnd); the
    // parallel managers first end what is theirs.
    virtual void cleanupJob();
    // The end sequence: the epilogs and the final status.
    StepEnd &end() { return *_end; }
    // Removes an empty error file of the master task (not /dev/null, not
    // after a checkpoint or for a restart), with the owner's rights.
    virtual void cleanupStdErr();
    void stepComplete();

    // The step's task instances on this machine, and the child side of
    // the step's programs.
    const StepTasks &tasks() const { return _tasks; }
    const ChildSetup &childSetup() const { return _child; }

    // The live child processes, newest first.
    const std::vector<StarterProcess *> &processes() const { return _processes; }
    Environment &environment() { return _environment; }
    Task *masterTask() const { return _master_task; }
    const char *programName() const override { return _program_name.data(); }
    const string &runDir() const { return _run_dir; }
    const string &executablePath() const { return _executable_path; }
    // The starter's sockets a failing child reports on.
    const string &childSocketPath() const { return _child_socket; }
    const string &startdSocketPath() const { return _startd_socket; }

    // The step's checkpoints as the status manager sees them (StatusOwner).
    int ckptOrderType() const override { return _ckpt->order_type; }
    void setCkptOrderType(int type) override { _ckpt->order_type = type; }
    void setLastCkptTime(int start) override { _ckpt->last_time = start; }
    void enforceActionAfterCkpt(int return_code, int self_ending) override {
        _ckpt->enforceActionAfter(return_code, self_ending);
    }

  protected:
    friend class StepCkpt;
    friend class StepEnd;
    friend class StepProlog;
    friend class StepStaging;
    friend class StepRecovery;
    // Replaces the orders (a test counts them instead).
    void replaceOrders(std::unique_ptr<StepOrders> orders) { _orders = std::move(orders); }
    // The text a step ends with when the child for what could not be
    // forked (errno e).
    string forkFailure(const char *what, int e) const;
    void addProcess(StarterProcess *p);
    StarterProcess *takeFirstProcess();
    void removeProcess(StarterProcess *p);
    void startExitTimer();
    void cancelExitTimer();
    // The configured program of the support programs' directory.
    string supportProgram(const char *name);
    // <EXECUTE>/<step id>.task, where the main task's process notes its pid
    // before it becomes the user's program (empty when the step has no
    // usable id).
    string mainTaskNotePath() const;

    Job *_job;
    StarterContext *_starter;
    Job *_full_job;
    JobStep *_step;
    StatusFile *_status_file;
    StatusMgr *_status_mgr;
    Task *_master_task = nullptr;
    std::vector<StarterProcess *> _processes;
    std::vector<string> _host_list;
    Environment _environment;
    string _run_dir;
    string _executable_path;
    int _exit_timer = 0;
    string _program_name;
    string _child_socket;
    string _startd_socket;
    StepTasks _tasks;
    ChildSetup _child;
    string _product_user;
    int _terminate_wait = 120;
    int _hard_limit_signal;
    QvrsHalt _halt{this};
    std::unique_ptr<StepOrders> _orders;
    std::unique_ptr<StepEnd> _end;
    std::unique_ptr<StepCkpt> _ckpt;
    std::unique_ptr<StepProlog> _prologs;
    std::unique_ptr<StepStaging> _staging;
};

#endif
