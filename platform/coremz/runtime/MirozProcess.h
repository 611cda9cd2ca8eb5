// A child that runs as one user: the daemons' own user for the programs a
// site configures, or a job's owner. The user's ids and groups are worked
// out when the object is made, so the child allocates nothing; in the
// child, before the program is executed, the process takes the user's
// groups, group id and user id, and checks that it cannot become root
// again. A user whose ids do not resolve (both -1), or a change that does
// not take, ends the child with status 255 before the program is executed:
// such a child never keeps the daemon's privileges.
//
//     MirozProcess p("mzadmin");
//     FileDesc *fds[3];
//     if (p.resolved() && p.open(&done, fds, path, argv, Process::MERGE_OUTPUT) == 0) ...
#ifndef COREMZ_MIROZPROCESS_H
#define COREMZ_MIROZPROCESS_H

#include <sys/types.h>

#include <vector>

#include "coremz/runtime/Process.h"
#include "coremz/runtime/string.h"

// The user and group ids of a user name: 0, or -1 with both set to -1 when
// the name is empty or unknown.
int mz_getUserID(const char *name, int &uid, int &gid);

class MirozProcess : public Process {
  public:
    // The user is looked up now (mz_getUserID).
    explicit MirozProcess(const char *user);
    // Ids already known (uid or gid -1: not resolved).
    MirozProcess(const char *user, int uid, int gid);
    ~MirozProcess() override;

    bool resolved() const { return _uid >= 0 && _gid >= 0; }
    const string &userName() const { return _user; }
    int uid() const { return _uid; }
    int gid() const { return _gid; }

    // In the child, once its descriptors are arranged (so that a failure
    // is written to the child's own standard error): becomes the user, or
    // ends with 255 (identity_failure says why first); then run_as_user.
    void execIt() override;
    // In the child, when exec failed: one line on standard error.
    void exec_failure() override;

  protected:
    // In the child, as the user: executes the program (Process::execIt).
    virtual void run_as_user();
    // In the child, when the identity cannot be taken: one line on standard
    // error (err is the errno of the step that failed; 0 when the ids did
    // not resolve). Only async-signal-safe calls may be made here.
    virtual void identity_failure(int err);
    // Writes text to standard error (async-signal-safe).
    static void write_stderr(const char *text);

  private:
    void find_groups();

    string _user;
    int _uid;
    int _gid;
    std::vector<gid_t> _groups;  // worked out before the fork
};

#endif
