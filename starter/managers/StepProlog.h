// The prologs of a new step and the privilege check of its standard files
// (JobMgr::prologs()): the administrator's prolog (JOB_PROLOG, as the
// product user), the user environment prolog (JOB_USER_PROLOG, as the
// owner) and mzcheckpriv, each a child whose exit continues the job
// manager's set-up sequence. Each start and exit returns 1 when the step
// was ended, 0 when it goes on.
#ifndef STARTER_STEPPROLOG_H
#define STARTER_STEPPROLOG_H

#include "coremz/runtime/string.h"

class JobMgr;
class StarterProcess;

class StepProlog {
  public:
    explicit StepProlog(JobMgr &mgr) : _m(mgr) {}
    // The user environment prolog is the prolog's own while it runs.
    ~StepProlog();
    StepProlog(const StepProlog &) = delete;
    StepProlog &operator=(const StepProlog &) = delete;

    // The administrator's prolog; without one the set-up goes on.
    int runProlog();
    int prologExit();
    // The user environment prolog; without one the prologs are complete.
    int runUeProlog();
    int uePrologExit();
    // mzcheckpriv on the step's initial directory and standard files (not
    // for a restart from a checkpoint): its output is kept for the message
    // of a file it cannot open.
    int runCheckPriv();
    int checkPrivExit();

    // The child side, between fork and exec: the administrator's program
    // as the product user (never root) in its home with the standard files
    // on /dev/null, the user environment prolog and mzcheckpriv as the
    // owner.
    void initProlog();
    void initUeProlog();
    void initCheckPriv();

  private:
    JobMgr &_m;
    StarterProcess *_ue_prolog = nullptr;
    string _check_priv_output;
};

#endif
