// The Quiescor tools' checkpoint program (process type 11,
// mz_qvrs-checkpoint), run as the job owner for a parallel step
// checkpointed with them: its exit code is the checkpoint's return code
// and what it writes (output and standard error, one pipe) the
// checkpoint's message. Its end is handled once both the child's end and
// the end of its pipe have been seen.
#ifndef STARTER_QVRSCKPTPROCESS_H
#define STARTER_QVRSCKPTPROCESS_H

#include "starter/process/StarterProcess.h"

class QvrsCkptProcess : public StarterProcess {
  public:
    enum { MESSAGE_SIZE = 8192 };
    explicit QvrsCkptProcess(ProcessOwner *mgr) : StarterProcess(mgr, QVRS_CHECKPOINT) {}
    void readPipe() override;
    void dispatchEnd() override;
    // What the program wrote (at most MESSAGE_SIZE bytes).
    const string &message() const { return _message; }

  private:
    string _message;
    bool _pipe_finished = false;
    bool _terminated = false;
};

#endif
