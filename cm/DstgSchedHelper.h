// Data staging under the backfill scheduler: with dstg_time JIT the
// application step's future window is planned first and its inbound staging
// step started now on the hosts the application step will use; the
// data-staging dependencies hold steps back until the steps they name end.
// One helper per process, made by its first user.
#ifndef CM_DSTGSCHEDHELPER_H
#define CM_DSTGSCHEDHELPER_H

class cmStep;

class DstgSchedHelper {
  public:
    // The helper, made when it does not exist yet.
    static DstgSchedHelper *me();

    // The per-step decision's placement of a step of a job with a
    // data-staging step: non-zero when the step is done with.
    int checkScheduleDstgStep(cmStep *step);
    // A step ended: releases (or, for an inbound step that failed, ends)
    // the steps whose data-staging dependencies name it.
    void checkDstgDependentSteps(cmStep *step);
    // 1 for a step with no data-staging dependency to wait for.
    int evaluateDstgDependency(cmStep *step);
    int countOfSchedWindows();
    int removeAllSchedWindows();
};

#endif
