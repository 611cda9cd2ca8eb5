// Checkpoints of the step on this machine: the checkpoint order carried
// out (the status manager asked, the checkpoint program started), the
// checkpoint program run as the owner (mzckptstarter, or the Quiescor
// tools' mz_qvrs-checkpoint for a parallel step under the tools), the
// alternating checkpoint files, the system's restart of the main task, and
// what is done with the step once a checkpoint has ended. The Quiescor
// tools' helpers that run before the main task (mz_qvrs-execute,
// mz_qvrs-restart) start and end here too.
//
// What a manager does with a checkpoint order or the soft checkpoint limit
// is its own (JobMgr::ckptOrder, JobMgr::softCkptLimitExceeded); the
// serial steps' soft limit is serialSoftLimitExceeded.
#ifndef STARTER_STEPCKPT_H
#define STARTER_STEPCKPT_H

#include <vector>

#include "coremz/runtime/string.h"

class JobMgr;
class StarterProcess;
class TaskProcess;

class StepCkpt {
  public:
    explicit StepCkpt(JobMgr &mgr) : _mgr(mgr) {}
    StepCkpt(const StepCkpt &) = delete;
    StepCkpt &operator=(const StepCkpt &) = delete;

    // Carries out a checkpoint order of type the step may take (asks the
    // status manager, runs the checkpoint program, saves its start); true
    // when the program runs.
    bool startOrder(int type);
    // Starts the checkpoint program for an order of type (the Quiescor
    // tools' into the new directory for a step under the tools, with -k
    // when the step ends after it); 0 when it runs.
    int runProgram(int type);

    // The checkpoint files: the restart file and its error file, and the
    // new, error and old file of the next checkpoint. The tag numbers the
    // newest file present (negative when none is).
    void setFileTag(string &base, int &tag);
    void setRestartFileNames(string &file, string &error_file);
    void setFileNames(string &new_file, string &error_file, string &old_file);
    // Whether the step is a parallel one checkpointed with the Quiescor
    // tools (its checkpoints are directories, base/ckpt_0 and
    // base/ckpt_1).
    bool quiescorStep() const;
    // The directory of the checkpoint programs (CHECKPOINT_TOOL_DIR, else
    // BIN, else the starter's own).
    string toolDir() const;

    // The system's restart of the main task p from the newest checkpoint
    // file, with the restart data; 0, or 1 when it failed (the step is
    // ended).
    int restartFrom(TaskProcess *p);

    // Interrupts the checkpoint starter program with sig (logged and
    // ignored when none runs).
    void signalStarter(int sig);
    // The soft checkpoint limit of a serial step: SIGINT to the checkpoint
    // starter program, else to the main task's process group.
    void serialSoftLimitExceeded();
    // What a checkpoint update asks of the step once the checkpoint has
    // ended (return_code of the checkpoint; self_ending when the step ends
    // on its own after it).
    void enforceActionAfter(int return_code, int self_ending);

    // The child side of the checkpoint programs and of the Quiescor tools'
    // helpers, between fork and exec: the owner's identity.
    void initChild();
    // The ends of the checkpoint starter program, of the Quiescor tools'
    // checkpoint program and of their helpers (what names which).
    void starterExit(StarterProcess *p);
    void quiescorExit(StarterProcess *p);
    void helperExit(StarterProcess *p, const char *what);

    // The type of the checkpoint order being carried out (0: none) and the
    // start of the last good checkpoint.
    int order_type = 0;
    int last_time = 0;

    // What differs between the two checkpoint programs.
    struct Program;

  private:
    // Starts program with its argument words as the owner, its output on
    // a pipe (note is logged before the start); 0 when it runs, else the
    // checkpoint fails with the reason.
    int spawn(const Program &program, const std::vector<string> &words, const string &note);

    JobMgr &_mgr;
};

// The checkpoint and restart interface the checkpoint library expects; on
// this platform they do nothing.
extern "C" {
int mkcrid();
int setcrid();
int getcrid(int id);
int restart(char *file, int group, int flags, char **buffer, char *error_file);
int restart_wait();
}

#endif
