// The environment of every process the starter runs for a step, built from
// the job variables the starter computes (MIROZ_*), the exit codes of the
// prologs and of the step, the variables the user environment prolog asked
// for, a minimal login environment and the environment the user gave the
// step. Each kind of process gets its own selection as a null-terminated
// array of NAME=value texts (Env), in the order the getters name.
//
// Programs that run with the administrator's or root's identity (the
// prolog, the epilog) get no variable from the user environment prolog
// whose name the dynamic loader or a shell acts on (LD_*, BASH_ENV, ENV,
// IFS, PATH and the like); the job's MIROZ_* variables reach them.
#ifndef STARTER_ENVIRONMENT_H
#define STARTER_ENVIRONMENT_H

#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class Step;
class StatusFile;

class Environment {
  public:
    // A null-terminated array pointing into a copy of the texts.
    class Env {
      public:
        explicit Env(std::vector<string> texts);
        char **envp() { return _ptrs.data(); }
        const std::vector<string> &texts() const { return _texts; }

      private:
        std::vector<string> _texts;
        std::vector<char *> _ptrs;
    };

    // Remembers the step's own environment list (not owned).
    void initEnv(Step *step);
    // The job variables of step. type is the job manager's kind ("SERIAL",
    // ...). Always 0.
    int initPrologEnv(Step *step, const char *type, StatusFile *file, string &error);
    // MIROZ_PROCESSOR_LIST from hosts (none with 129 hosts or more).
    void initResourceList(const std::vector<string> &hosts, StatusFile *file);
    // The login placeholders, filled when the child takes the owner's login
    // environment.
    void initTaskEnv();

    void setPrologExitStatus(int status, StatusFile *file);
    void setUePrologExitStatus(int status, StatusFile *file);
    void setMasterExitStatus(int status, StatusFile *file);

    void addUserVar(const string &text);
    void addUserVar(const string &text, StatusFile *file);
    // The first entry of the user variables, then of the step's
    // environment, that begins with name + "="; null when none.
    string *findUserVar(const string &name);
    // Replaces (or adds) the user variable NAME.
    void setUserVar(const string &name, const string &value);
    void setPwdVar(const string &dir) { setUserVar("PWD", dir); }

    // The checkpoint variables of the user's environment
    // (EnvironmentCkpt.cpp): CHECKPOINT=yes; MIROZ_CKPT_FILE, the step's
    // checkpoint file (absolute, or in its checkpoint directory) for a
    // serial step; MP_CKPTFILE and MP_CKPTDIR for a parallel one.
    void setCkptState();
    void setCkptFile(Step *step);
    void changeCkptFile(Step *step);
    // The Quiescor tools' variables (EnvironmentCkpt.cpp): QVRS_JOBID, the
    // step's id with the tools (replaced when present); with D_CKPT on, the
    // tools' log files in the daemons' log directory (LOGDIR) and their log
    // levels, each unless the user set it; QVRS_PHYSNET, the physical
    // network of this machine's primary adapter, else the cluster's
    // default, unless the user set it.
    void setCkptJobID(const string &id);
    void setQvrsDebug();
    void setQvrsPhysnet();
    // Adds NAME=value unless a user variable or the step's environment
    // defines NAME.
    void addUserVarUnlessSet(const string &name, const string &value);

    // Appends the restart lines (NAME=value and a newline each) to text:
    // MIROZ_STEP_ID, MIROZ_COMM_DIR, MIROZ_JOB_NAME, MIROZ_STEP_CLASS,
    // MIROZ_STEP_ACCT, MIROZ_STEP_GROUP, MIROZ_STARTD_PORT, MIROZ_PID. Their
    // count, 8.
    int setRestartEnv(Step *step, string &text);

    // Kinds 102 into the user variables, then 103 into the job variables.
    // 0, or 1 when a read failed.
    int restore(StatusFile *file);

    Env getPrologEnv() const;
    Env getTaskEnv() const;
    Env getEpilogEnv() const;
    Env getUeEpilogEnv() const;

    const std::vector<string> &jobVars() const { return _job; }
    const std::vector<string> &userVars() const { return _user; }
    const std::vector<string> &exitVars() const { return _exit; }

    // A name the dynamic loader or a shell acts on.
    static bool unsafeForPrivileged(const char *text);

  private:
    void addJobVar(const string &text, StatusFile *file);
    void addExitVar(const char *name, int status, StatusFile *file);
    std::vector<string> privilegedUserVars() const;
    // A task's variables: the login's, the step's, the user's and the
    // job's, in that order (the user's epilog adds the exit variables).
    std::vector<string> taskVars() const;

    std::vector<string> _job;
    std::vector<string> _exit;
    std::vector<string> _user;
    std::vector<string> _login;
    Vector<string> *_step_env = nullptr;
};

#endif
