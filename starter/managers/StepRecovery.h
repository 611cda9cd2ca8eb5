// The take-over of a step whose starter died (a starter started in recovery
// mode): the dead starter's processes are ended, the end of the step's main
// task is found (its note, or the wait status the startd kept), the step
// is given its state from the status file (ended as its task did, else
// rejected or vacated), and the step's end sequence runs.
#ifndef STARTER_STEPRECOVERY_H
#define STARTER_STEPRECOVERY_H

class JobMgr;

class StepRecovery {
  public:
    explicit StepRecovery(JobMgr &mgr) : _m(mgr) {}

    void run();
    // Ends the processes a dead starter (its pid) left in its session; how
    // many there were.
    int endOrphans(int deadStarter);

  private:
    JobMgr &_m;
};

#endif
