// The child side of the step's programs, between fork and exec: the
// step's process limits and the class's nice value, the owner's groups,
// umask and identity (with no limit raised by the switch), and the
// standard files. A failure is reported to the parent starter on the
// starter's child socket and ends the child.
#ifndef STARTER_CHILDSETUP_H
#define STARTER_CHILDSETUP_H

#include "coremz/runtime/string.h"

class Credential;
class JobStep;

class ChildSetup {
  public:
    enum { TRUNCATE = 1, APPEND = 2 };

    // The program name and the child socket are read when a child uses
    // them (the job manager sets the socket when the step starts). The
    // class's nice value is read here, before any fork: a child takes no
    // lock.
    ChildSetup(JobStep *step, const string &program_name, const string &child_socket);

    // Reports message to the parent starter on its socket at path
    // (StarterFailure, three tries at most) and ends the child with exit
    // status -1.
    [[noreturn]] static void startupFailure(const string &message, const char *path);
    // A child writes nothing more into the starter's log.
    static void quiet();

    // A task of the step: its own process group, the step's limits, the
    // owner's groups, umask and identity, the initial directory checked;
    // what the identity switch raised goes back to the step's limits.
    void enterTask(Credential *cred) const;
    void setUmask() const;
    void setProcessLimits() const;
    // Standard input from the step's input file, output and error into
    // theirs, truncated or appended to (TRUNCATE, APPEND).
    void setStdio(int trunc_flag) const;
    void openStd(int fd, const string &dir, const string &name, int flags) const;

    // The initial working directory dir cannot be entered on host (errno
    // e).
    [[noreturn]] void directoryFailure(const string &dir, const string &host, int e) const;

  private:
    [[noreturn]] void fail(const string &message) const;
    const char *program() const { return _program_name.data(); }

    JobStep *_step;
    const string &_program_name;
    const string &_child_socket;
    int _nice_value = 0;
};

#endif
