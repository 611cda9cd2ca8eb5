// Data staging under the backfill scheduler: with dstg_time JIT the
// application step's future window is planned first and its inbound staging
// step started now on the hosts the application step will use; the
// data-staging dependencies hold steps back until the steps they name end.
// One helper per process, made by its first user.
#ifndef CM_DSTGSCHEDHELPER_H
#define CM_DSTGSCHEDHELPER_H

#include <ctime>

#include "coremz/runtime/Semaphore.h"
#include "util/SimpleVector.h"

class cmStep;
class Accumulator;
class SchedWindow;
class SchedWindowAllocation;

class DstgSchedHelper {
  public:
    // The data-staging marks of a step's settings (StepVars::flags): an
    // inbound staging step, an outbound staging step, and a step whose
    // settings name the steps it waits for (StepVars::dstg_dependency, step
    // ids separated by blanks).
    enum { DSTG_DEPENDENCY = 0x400, DSTG_INBOUND = 0x800, DSTG_OUTBOUND = 0x1000 };
    enum { DSTG_MARKS = DSTG_DEPENDENCY | DSTG_INBOUND | DSTG_OUTBOUND };
    // When staging steps are planned (dstg_time): JIT plans the application
    // step's window first; AT_SUBMIT schedules every step as usual.
    enum { JIT = 0, AT_SUBMIT = 1 };

    // The cluster's settings, read from the configuration (cm::init_params).
    static int dstg_time;
    static int min_scheduling_interval;

    // The helper, made when it does not exist yet; exists() does not make
    // it.
    static DstgSchedHelper *me();
    static bool exists();

    // Roles: the job's first step when it is inbound; the job's first
    // outbound step; the job's first step with dependencies and sequence 1.
    static cmStep *getDstgInStep(cmStep *step);
    static cmStep *getDstgOutStep(cmStep *step);
    static cmStep *getDstgAppStep(cmStep *step);
    static bool isInbound(const cmStep *step);
    static bool isOutbound(const cmStep *step);
    // Any of the three marks: the step belongs to a job with staging.
    static bool isDstgStep(const cmStep *step);
    static bool isApplicationStep(const cmStep *step);
    // Some step of the step's job carries a data-staging mark (the
    // per-step decision then asks checkScheduleDstgStep).
    static bool jobHasDstgStep(cmStep *step);

    // The per-step decision's placement of a step of a job with a
    // data-staging step: 0 schedule it as usual, 1 it was started, 2 it was
    // scheduled in a window, 3 not now.
    int checkScheduleDstgStep(cmStep *step);
    // A step ended: releases (or, for an inbound step that failed, ends)
    // the steps whose data-staging dependencies name it.
    void checkDstgDependentSteps(cmStep *step);
    // 1 for a step that may be queued as usual; 0 when it was put into its
    // records' not-queued queues to wait for the steps it names.
    int evaluateDstgDependency(cmStep *step);
    // Strikes the job's finished steps from the step's dependency text.
    void verifyDstgDependencies(cmStep *step);
    // Strikes finished from dependent's text; a text left empty releases
    // dependent into the queues. 0.
    int removeDstgDependency(cmStep *dependent, cmStep *finished);

    int countOfSchedWindows();
    // Index of the step's window, or -1.
    int findSchedWindowInList(cmStep *step);
    SchedWindow *schedWindowOf(cmStep *step);
    // 0 when the step has a window already; else the list takes a
    // reference on window: 1.
    int insertSchedWindowInList(SchedWindow *window, cmStep *step);
    // 0 when the step has no window; else the list lets it go: 1.
    int removeSchedWindowInList(cmStep *step);
    // The step's window allocation in the resource-allocation list (at a
    // space above V0), or null.
    SchedWindowAllocation *findSchedWindowAllocationInResourceList(cmStep *step);
    // Deletes the step's window allocation, then drops its window.
    void removeSchedWindowForStep(cmStep *step);
    // Drops every window: the count left (0).
    int removeAllSchedWindows();
    // Spaces for the windows starting strictly between from and to whose
    // steps have no allocation yet (the top-dog search's horizon).
    void insertSchedWindowVirtualSpaces(cmStep *step, long from, long to);

    // The earliest time the step can start: now for the inbound step, else
    // the inbound step's expected end (from its window's start when that
    // lies ahead).
    long getEarliestStartTime(cmStep *step);
    // Plans the step's window (spaced from the others by the minimum
    // interval) and places the step at its start: the allocation, or null.
    SchedWindowAllocation *scheduleDstgStep(cmStep *step);
    // Plans the step in V0, hands it to the start collection and drops its
    // window.
    void startDstgStep(cmStep *step, Accumulator *acc);
    // The staging steps are to run where the window's application step is
    // planned.
    void setHostListForStagingSteps(cmStep *step, SchedWindow *window);
    // The job-query texts of a staging or application step's window.
    void setQueryReport(cmStep *step);

    SimpleVector<SchedWindow *> windows{0, 5};
    Semaphore _schedWindowListLock{1, 0, 0};
};

#endif
