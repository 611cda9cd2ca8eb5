// The execute directory of a new step and its staged executable
// (JobMgr::masterSetup): with the owner's rights, the job information file
// and the checkpoint directory of a Quiescor step, the run directory
// (made, or reused when it is the owner's), then the executable fetched
// from the schedd into a new file there; a Quiescor step restarted where it
// ran before keeps its executable when the new one is the same.
#ifndef STARTER_STEPSTAGING_H
#define STARTER_STEPSTAGING_H

class JobMgr;

class StepStaging {
  public:
    explicit StepStaging(JobMgr &mgr) : _m(mgr) {}
    StepStaging(const StepStaging &) = delete;
    StepStaging &operator=(const StepStaging &) = delete;

    // 1 when the step was ended (the reason given to stepError), 0 when
    // the set-up goes on; the job manager's run directory and executable
    // path are set.
    int stage();

  private:
    JobMgr &_m;
};

#endif
