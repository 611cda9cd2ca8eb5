// The negotiator's job: the core job with the negotiator's step bookkeeping.
#ifndef CM_CMJOB_H
#define CM_CMJOB_H

#include "coremz/Job.h"
#include "util/UiList.h"

class cmStep;

class cmJob : public Job {
public:
    cmJob() {}
    ~cmJob() override {}

    // Step life events of the job (the step counts and job ending build
    // them; least bodies until then).
    void job_new() {}
    void job_completed() {}
    void job_terminated() {}
    JobStep *getFirstCoscheduleStep(UiLink<JobStep> *&) { return nullptr; }
    JobStep *getNextCoscheduleStep(UiLink<JobStep> *&) { return nullptr; }
};

#endif
