// What the status manager needs of the job manager that owns it
// (managers/JobMgr.h): the starter the step runs in (the status goes to its
// startd), the program name its texts begin with, the start-up mail, and
// the checkpoint's order type, time and action once a checkpoint ended. The
// job manager implements it.
#ifndef STARTER_STATUSOWNER_H
#define STARTER_STATUSOWNER_H

class StarterContext;

class StatusOwner {
  public:
    virtual ~StatusOwner() = default;

    // The starter the step runs in (null for a manager without one).
    virtual StarterContext *starter() const = 0;
    virtual const char *programName() const = 0;
    virtual void sendStartupMail() = 0;

    // The step's checkpoints (managers/StepCkpt.h): the order type of the
    // checkpoint asked for, the start of the last one that succeeded, and
    // the action that follows a checkpoint's end (return code, whether the
    // checkpoint ends the step by itself).
    virtual int ckptOrderType() const = 0;
    virtual void setCkptOrderType(int type) = 0;
    virtual void setLastCkptTime(int start) = 0;
    virtual void enforceActionAfterCkpt(int return_code, int self_ending) = 0;
};

#endif
