// The step intake from the schedds: reading the jobs a schedd sends (new
// jobs, next occurrences of recurring jobs, resends of all its jobs),
// taking them into the job tree, the global step tree and the step queues,
// and refusing the new steps the configured scheduler cannot run.
//
// A service the daemon owns (`cm::intake`); it reaches the records and
// queues through the negotiator's context and the scale-across admission
// through the host the daemon implements.
#ifndef CM_STEPINTAKE_H
#define CM_STEPINTAKE_H

#include <vector>

#include "cm/inbound/StepVarsSharing.h"
#include "coremz/model/SharedCredentials.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "util/UiList.h"

class NegotiatorContext;
class MzStream;
class cmJob;
class cmMachine;
class cmStep;

// What the intake needs of the daemon beyond the context: the job maps of
// a scale-across resend and the admission of scale-across steps (the
// daemon's scale-across distribution).
class StepIntakeHost {
  public:
    // The two job-map slots after each job of a scale-across resend (code
    // 181); 0 when the stream failed.
    virtual int receiveJobMaps(MzStream &stream, cmJob *job) = 0;
    // The admission of a new / an already known scale-across step.
    virtual void processNewScaleAcrossStep(cmStep *step) = 0;
    virtual void processDuplicateScaleAcrossStep(cmStep *known, cmStep *arrived) = 0;

  protected:
    ~StepIntakeHost() = default;
};

class StepIntake {
  public:
    StepIntake(NegotiatorContext &context, StepIntakeHost &host) : _context(context), _host(host) {}
    StepIntake(const StepIntake &) = delete;
    StepIntake &operator=(const StepIntake &) = delete;

    // Reads the jobs of one transaction (NegotiatorContext::receive_steps
    // says what is taken and what is refused); sent, when not null,
    // receives for every job the schedd sent the job taken or null.
    int receive_steps(MzStream &stream, Vector<cmJob *> *jobs, int code,
                      std::vector<cmJob *> *sent);
    // Takes received jobs into jobpath, global_steppath and the queues; a
    // job already held updates the held steps and is dropped. The caller
    // holds update_queues_lock and keeps its references on the jobs.
    void process_received_steps(Vector<cmJob *> *jobs);
    // Refuses new steps the scheduler cannot run (Not Run, with the reasons
    // in their messages and a JobNotRun order to their schedd) and notes
    // the immediate ones in immediate_steps.
    void check_new_steps(UiList<string> *ids);
    // Whether the machine's schedd counts as up for taking in its jobs (the
    // caller holds the machine's lock).
    static bool scheddIsUp(cmMachine *m);

    // The credentials of the jobs taken in, one of each content (the jobs
    // of a user mostly carry the same one): a job that arrives with a
    // credential held already takes that one.
    SharedCredentials credentials;
    // The settings records of the steps taken in, one of each content: a
    // step whose settings read as a held record's takes that one.
    StepVarsTable step_vars;

  private:
    NegotiatorContext &_context;
    StepIntakeHost &_host;
};

#endif
