// Every process the starter runs for a step (prologs, the privilege check
// program, the user's program and tasks, epilogs): a core Process whose
// child runs the job manager's set-up for its kind before it becomes its
// program, and whose end is handed to the job manager's exit handler for
// its kind on the starter's dispatcher thread (both through ProcessOwner).
//
// A child that cannot become its program never returns into starter code:
// it reports to the parent starter (StarterFailure, 87) and exits -1, or,
// for the privilege check, exits 4.
#ifndef STARTER_STARTERPROCESS_H
#define STARTER_STARTERPROCESS_H

#include "coremz/runtime/Process.h"
#include "coremz/runtime/string.h"

class Environment;
class ProcessOwner;
class StatusFile;
class TaskInstance;

class StarterProcess : public Process {
  public:
    enum {
        PROLOG = 0,
        UE_PROLOG = 1,
        CHECK_PRIV = 2,
        MASTER_TASK = 3,
        TASK = 4,
        EPILOG = 5,
        UE_EPILOG = 6,
        CKPT_STARTER = 7,
        HALT_TOOL = 8,
        QVRS_EXECUTE = 9,
        QVRS_RESTART = 10,
        QVRS_CHECKPOINT = 11
    };

    StarterProcess(ProcessOwner *mgr, int type);
    ~StarterProcess() override;

    int type() const { return _type; }
    string name();

    // Child side: the set-up of the type.
    void initialize() override;
    // Parent side, on the thread that reaped the child: the end is handed
    // to the dispatcher thread (dispatchEnd).
    void terminated() override;
    // On the dispatcher thread: the exit handler of the type.
    virtual void dispatchEnd();

    // The process pipe: 0 on success, else a negative errno value. The read
    // end is opened close-on-exec in the starter; registered with the
    // dispatcher (readPipe when data arrives) when register_read is set.
    int initPipe(bool register_read);
    int processPipe(int i) const { return (i == 0 || i == 1) ? _pipe[i] : -1; }
    void closePipe(int i);
    virtual void readPipe() {}

    // Forks the child: in it initialize(), the descriptors fds[0..nfds-1]
    // onto 0.., every other descriptor above 2 closed, then the owner's
    // login environment and argv (mzsetpenv). 0 in the starter after a
    // successful fork, a negative value when the fork failed.
    int setpenv(int nfds, int *fds, const char *user, int flags, char **env, char **argv);
    // 1 when env's last PWD entry names no searchable directory (message
    // says why), else 0.
    static int pwd_check(char **env, const char *command, string &message);
    // In a child whose program could not be started; never returns.
    [[noreturn]] void exec_failure(const char *command, const char *extra);

    // As root: SIGCONT first (unless sig is SIGCONT), then sig, to the
    // child, or to its whole process group when it leads one.
    void signalProcess(int sig);
    void signalProcessGroup(int sig);

    int start_failed = 0;
    // The program a spawnve start runs (for the failure report).
    string program;
    // When set, the child of setpenv writes its pid ("<pid>\n") into this
    // file before anything else it does, and so before it becomes its
    // program: a starter that takes over after this one died knows the
    // program's process even when this one died before it recorded it.
    // Once reaped, its end is noted there too ("<pid> <wait status>\n"),
    // for one that died before it took that end in.
    string pid_note;

    // In a child: the core's exec failure (a program started with spawnve).
    void exec_failure() override;

  protected:
    // The step id that prefixes the starter's log lines.
    static const char *stepId();
    // Set once; names the object for the dispatcher after the child ended.
    const unsigned long _serial;
    ProcessOwner *_mgr;
    int _type;
    string _name;
    int _pipe[2] = {-1, -1};
    int _note_fd = -1;  // pid_note, open from the start on
};

// The user's program (type 3) or a task of it (type 4).
class TaskProcess : public StarterProcess {
  public:
    TaskProcess(ProcessOwner *mgr, int type, TaskInstance *instance)
        : StarterProcess(mgr, type), instance(instance) {}
    TaskInstance *instance;
    string command;
    int crid = -1;
};

// The user environment prolog (type 1): its output lines "env NAME=value"
// become user variables of the step; its end is handled once both the
// child's end and the end of its output have been seen.
class PrologProcess : public StarterProcess {
  public:
    PrologProcess(ProcessOwner *mgr, int type, Environment *env, StatusFile *file)
        : StarterProcess(mgr, type), _env(env), _file(file) {}
    ~PrologProcess() override;
    void readPipe() override;
    void dispatchEnd() override;
    // One line of the prolog's output (without its newline).
    void command(const char *line);
    // Takes every complete line from the front of buf (fill bytes, NUL
    // terminated) and moves the rest to the front; the new fill.
    int takeLines(char *buf, int fill);
    static const char *skipBlank(const char *p);
    static const char *skipId(const char *p);

  private:
    void endOfData();
    Environment *_env;
    StatusFile *_file;
    char *_buf = nullptr;
    int _cap = 0;
    int _fill = 0;
    int _eof = 0;
    int _exited = 0;
};

#endif
