// The step's status manager: the one place where the state of the step and
// of its task instances on this machine changes, where a change is
// reported to the startd (JobStatus, built in the state of its moment),
// and where the facts that a starter taking over after a crash needs are
// written to the step's status file.
//
// While the step is preempted (18) a change only updates the state that
// applies when it leaves that state, and nothing is reported except by
// stepPreempt and stepComplete.
#ifndef STARTER_STATUSMGR_H
#define STARTER_STATUSMGR_H

#include <functional>
#include <vector>

#include "coremz/spool/StatusFile.h"
#include "coremz/runtime/string.h"
#include "starter/process/StatusRecords.h"

class Environment;
class StatusOwner;
class OutboundTransAction;
class CkptUpdateData;
class StarterProcess;
class TaskProcess;
class Status;
class Step;
class TaskInstance;

class StatusMgr : public StatusRecords {
  public:
    // How long the final status is offered again while no startd takes it
    // (a startd started again takes it on its port).
    static int final_status_wait_ms;

    StatusMgr(Step *step, StatusFile *file, StatusOwner *mgr);

    // How a report reaches the startd when set (a test's); else the
    // owner's starter's enqueueToStartd. 1 when it failed.
    static std::function<int(OutboundTransAction *)> enqueue;
    // Sends tx to the startd (enqueue, else the starter's; without either
    // tx is dropped); 1 when that failed.
    int toStartd(OutboundTransAction *tx);
    // The owner's program name ("Miroz_starter" without an owner), which
    // begins the texts of the status.
    const char *programName() const;

    // The step's status record on this machine (null when it has none).
    Status *statusRec();
    int state();
    Step *step() const { return _step; }

    void stepInitialization();
    void changeStepState(int code);
    void changeTaskState(TaskInstance *ti, int code);
    void setTasksStatus(int code);

    int setupComplete();
    // A task started: the step runs when every task here has, some are
    // running before. Each change is reported; under MPICH (whose task
    // manager starts the other tasks) only the master task's start and
    // the last one are.
    void taskStarted(TaskInstance *ti);
    void mpichTaskStarted(TaskInstance *ti);
    void allTasksStarted();
    void masterRunning(TaskInstance *ti);
    // The main task runs under pid (kept in the status file).
    void masterStarted(int pid);
    int readyTasks();
    int readyMpichTasks();

    void stepPreempt();
    void stepUnpreempt();
    void stepSuspended();
    void stepResumed();
    void stepTerminated(int code);
    void stepTerminated(const string &message, int code);
    void masterTaskCompleted();
    void stepComplete();
    void softLimitExceeded(const string &message, int action);

    // Exit evaluation of the step's children (W & 0x7f the signal, W & 0x80
    // the core flag, (W >> 8) & 0xff the exit code). The prologs: 1 goes on
    // with the set-up, 0 stops it (the step ends removed).
    int prologComplete(StarterProcess *p, Environment &env);
    int uePrologComplete(StarterProcess *p, Environment &env);
    void taskCompleted(TaskProcess *p);
    void masterTaskCompleted(TaskProcess *p);
    // The main task ended while its starter was dead, with wait status w
    // (its usage went with the dead starter).
    void masterTaskEndedUnwatched(int w);
    // A child reported that it could not start: the end state of the step
    // (11 goes on, 12 or 13 end it).
    int processStartupFailed(StarterProcess *p, const string &message);

    // Builds a JobStatus of the step as it is now and queues it; 1 when the
    // send failed.
    int sendStatusStartd();

    // Recording members: each sets its field and saves its record.
    void prologProcessingStarted() { runEpilog(1); }
    void runEpilog(int running);
    void uePrologProcessingStarted() { runUeEpilog(1); }
    void runUeEpilog(int running);
    void epilogComplete(const string &message);
    void ueEpilogComplete(const string &message);
    // The epilogs' ends (StatusMgrEnd.cpp): the running flag cleared, and a
    // message when the program failed; null when there was none to run.
    void epilogComplete(StarterProcess *p);
    void ueEpilogComplete(StarterProcess *p);

    // Checkpoints on the node (StatusMgrCkpt.cpp). okayToCkpt: 1 when one
    // may start now, else the refusal is reported (event 4) and 0.
    int okayToCkpt(int type);
    // Asks the startd (CkptUpdate event 0); 1 when it accepted, else 0
    // with the reason in message.
    int requestCkpt(int start_time, string &message);
    // A refusal before the start (event 4). With no other checkpoint under
    // way the after-checkpoint action of the refused order's type runs with
    // -1; a running checkpoint is left alone.
    void reportCkptStartFailure(const string &message, int type);
    // The checkpoint program could not be started (event 2).
    void ckptFailed(const string &message);
    void ckptStarterCompleted(StarterProcess *p);
    // The end of the Quiescor tools' checkpoint program: its exit code and
    // what it wrote (message) end the checkpoint.
    void qvrsCkptCompleted(StarterProcess *p, const string &message);
    void switchTableLoaded(const std::vector<StatusFile::_adapter_window> &table, int lid);
    void switchTableUnloaded();
    const std::vector<int> &adapterWindowList(int lid);
    void rsetAllocated(const string &name);
    void rsetFreed();
    const string &rsetList() const { return _rset_name; }
    void vipInterfaceMounted(const string &name);
    void vipInterfacesUnmounted();
    int saveScheddHost(const string &host);
    void saveCkptStartData();
    void saveCkptEndData(int end_time, int rc);
    // Reads back the flags and what belongs to them. 0, or 1 at the first
    // record that cannot be read; a kind without a record reads as 0.
    int restore();

    static int task_id_compare(void *instance, void *id);

    // Fields the job manager and the handlers read.
    int prolog_result = 0;
    int ue_prolog_result = 0;
    int prolog_exit_status = 0;
    int ue_prolog_exit_status = 0;
    int prolog_running = 0;
    int ue_prolog_running = 0;
    int switch_table_loaded = 0;
    int rset_allocated = 0;
    int vip_mounted = 0;
    int started_tasks = 0;
    int limit_exceeded = 0;
    int credentials_not_set = 0;
    int saved_state = 0;
    int ckpt_flag = 0;
    int ckpt_in_progress = 0;
    int ckpt_option1 = 0;
    int ckpt_option2 = 0;
    int vacate_after_ckpt = 0;
    // A checkpoint of a parallel step that ends the step is under way: the
    // step waits for it when the master task ends; cleared when it ends or
    // fails.
    int ckpt_terminate = 0;
    // The checkpoint time limit's soft and hard value were reported
    // exceeded; cleared when the startd accepts a new checkpoint.
    int ckpt_soft_limit = 0;
    int ckpt_hard_limit = 0;
    std::vector<StatusFile::_adapter_window> adapter_windows;
    std::vector<string> vip_names;

  private:
    void noteTaskStarted(TaskInstance *ti, bool mpich);
    // What tells the two prologs' ends apart (StatusMgr.cpp).
    struct PrologKind;
    int prologEnded(StarterProcess *p, Environment &env, const PrologKind &kind);
    struct EpilogKind;
    void epilogEnded(StarterProcess *p, const EpilogKind &kind);
    // The end of a checkpoint program, shared by both kinds: a new record
    // (event 3) with the checkpoint's start and its end, now; the step's
    // checkpoint time limit as the soft or the hard limit text.
    CkptUpdateData *newCkptEndRecord();
    string ckptLimitText(bool hard);
    // The rest of that end: a program that did not end normally gives the
    // record -1 and the hard-limit text (killed by 9 under the hard limit)
    // or the abnormal-end text, with number (its message number) when
    // given; then the record goes to the startd, the step's checkpoint
    // marks are reset, the end is saved with saved_code and the order's
    // action follows.
    void finishCkptEnd(CkptUpdateData *d, bool ended_normally, int termsig, int rc,
                       const char *number, int saved_code);
    void save(int kind, int value);
    void masterTaskEnded(int w, TaskInstance *ti, const string &program);
    // Notes in the step's message what the end of a task running program
    // by termsig or with rc says; the state its instance takes (5: ended
    // by the hard CPU limit, else ended). A clean exit notes the exit code
    // for the main task; another task's clean exit notes an empty text.
    int noteTaskEnd(int termsig, int rc, const string &program, bool main_task);
    // Every task instance of the step on this machine, in node, task and
    // instance order.
    std::vector<TaskInstance *> instances();
    void reportChange();

    Step *_step;
    Status *_status = nullptr;
    StatusFile *_file;
    StatusOwner *_mgr;
    std::vector<int> _window_list;
    string _rset_name;
};

#endif
