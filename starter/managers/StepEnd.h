// The end sequence of a step, once its processes are gone: the startd
// hears that the user's tasks ended, the user environment epilog runs as
// the owner (when the user environment prolog ran), then the
// administrator's epilog (when the prolog ran), and the final status ends
// the starter. Each epilog that cannot run, or has no program, is noted
// complete and the sequence goes on.
#ifndef STARTER_STEPEND_H
#define STARTER_STEPEND_H

class JobMgr;

class StepEnd {
  public:
    explicit StepEnd(JobMgr &mgr) : _m(mgr) {}
    StepEnd(const StepEnd &) = delete;
    StepEnd &operator=(const StepEnd &) = delete;

    // Begins the sequence once, when no process of the step is left.
    void begin();
    bool begun() const { return _begun; }
    // The epilogs and their ends (continued from the processes' exit
    // handlers).
    void runUeEpilog();
    void ueEpilogExit();
    void runEpilog();
    void epilogExit();
    // The child side of the epilogs, between fork and exec: the user
    // environment epilog as the owner, the administrator's as the prolog.
    void initUeEpilog();
    void initEpilog();

  private:
    JobMgr &_m;
    bool _begun = false;
};

#endif
