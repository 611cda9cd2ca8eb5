// The schedd's children that run as a job's owner: the job's monitor
// program (TrackerProcess) and the writer of a line of the job's state log
// (StateLogProcess). Both take the owner's identity in the child before
// anything else (MirozProcess); an owner whose ids do not resolve ends the
// child at once, so neither ever acts with the schedd's privileges.
#ifndef SCHEDD_TRACKERPROCESS_H
#define SCHEDD_TRACKERPROCESS_H

#include "coremz/runtime/MirozProcess.h"
#include "coremz/runtime/string.h"

class TrackerProcess : public MirozProcess {
  public:
    explicit TrackerProcess(const char *owner) : MirozProcess(owner) {}
    ~TrackerProcess() override;
    void exec_failure() override;

  protected:
    void identity_failure(int err) override;
};

// Appends one line to a file as the owner: the file is opened for
// appending (created when missing) and never through a symbolic link as
// its last component. The child ends with 0 when the line was written,
// 1 when the file could not be opened, 2 when the write fell short.
class StateLogProcess : public MirozProcess {
  public:
    StateLogProcess(const char *owner, const string &path, const string &line);
    ~StateLogProcess() override;
    // Starts the child and waits (bounded) for its end: its exit status,
    // or -1 when it could not be started or did not end.
    int run(int timeout_ms = 10000);

  protected:
    // In the child, as the owner: opens, writes, exits.
    void run_as_user() override;

  private:
    string _path;
    string _line;
};

#endif
