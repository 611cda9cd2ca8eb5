// The negotiator's job: the core job with the negotiator's step bookkeeping.
#ifndef CM_CMJOB_H
#define CM_CMJOB_H

#include <sys/time.h>

#include <cstdint>

#include "cm/state/IdNumberText.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/Semaphore.h"
#include "util/UiList.h"
#include "coremz/wire/datum.h"

class cmStep;

class cmJob : public Job {
  public:
    cmJob() {}
    ~cmJob() override {}

    // Step life events of the job. job_new counts a new step in (and takes
    // the job off the inactive-job queue); job_completed counts an active
    // step out and puts the job on the inactive-job queue when none is left
    // (returns the active steps left); job_terminated counts a step out of
    // the negotiator and, after the last one, removes the job from the job
    // tree and lets its steps go of it.
    void job_new();
    int job_completed();
    void job_terminated();
    // The job's coscheduled steps that are not Completed, Removed,
    // Canceled or Not Run.
    cmStep *getFirstCoscheduleStep(UiLink<Step> *&cursor);
    cmStep *getNextCoscheduleStep(UiLink<Step> *&cursor);
    // The job routed (as a typed element) into a new buffer under the route
    // flag, for peer version 194: the buffer descriptor, which the caller
    // frees with its data (free), or null when the job cannot be routed.
    datum *prepareMap(uint32_t flag);

    // Marks of step intake: a job of this id is held already; the job
    // came with a resend of all jobs of its schedd; it is the next
    // occurrence of a recurring job (code 171).
    enum { MARK_DUPLICATE = 0x1, MARK_RESENT = 0x2, MARK_RECURRING = 0x4 };
    int marks = 0;

    // ".<number>" of the job's id, made when the job arrives from its
    // schedd (read by the id orders, cm/state/cmStepOrdering.cpp).
    IdNumberText number_text;
    int steps_in_cm = 0;
    int active_steps = 0;
    // When the inactive-job queue lets the job go.
    struct timeval inactive_due_time = {0, 0};
    // The job's lock over the two counts.
    Semaphore job_lock{1, 0, 0};
};

#endif
