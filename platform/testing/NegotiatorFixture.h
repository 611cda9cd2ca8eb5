// Test helper: a negotiator daemon object with a configuration written to a
// private directory, the negotiator's allocators installed, a schedd machine,
// and jobs routed through a memory stream so that they arrive as the
// negotiator's own jobs and steps.
#ifndef CM_NEGOTIATORFIXTURE_TESTUTIL_H
#define CM_NEGOTIATORFIXTURE_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/datum.h"

// Administration file of the tests.
const char *test_admin_file();

class NegotiatorFixture : public ::testing::Test {
  protected:
    void SetUp() override;

    void TearDown() override;

    // Ends every step the negotiator holds (Terminated, through its queues),
    // so that a test's steps leave before the machines they name.
    // Under the Update Queues lock, as the daemon's own paths end steps:
    // its timed queues may be at one of the steps.
    void terminate_held_steps();

    // A test whose code runs on one of the daemon's threads that hold the
    // process-wide control (a transaction's body, the dispatching cycle)
    // holds it from its set-up to its tear-down as that thread does: only
    // with it may the code hold several records at once. A test that waits
    // for what the queues' threads deliver gives it up while it waits.
    virtual bool runs_with_control() const { return false; }

    // Runs f with the process-wide control, as the daemon thread that does
    // such work holds it (for a test that does not hold it throughout).
    template <class F>
    void with_control(F f) {
        const int had = Thread::gainControl();
        f();
        if (!had) Thread::loseControl();
    }

    virtual cm *make_negotiator() { return new cm; }
    // Where the private configuration directory is made.
    virtual std::string scratch_parent() const { return "/tmp"; }

    // Reads a configuration made of an administration file (the test one
    // by default) and the given global keywords.
    void configure(const std::string &global, const char *admin = nullptr);

    std::string write(const std::string &name, const std::string &text);

    struct StepSpec {
        const char *step_class;
        const char *group;
        int state;
    };

    // A job of user owner from sched1 with one step per description, routed through
    // a memory stream and entered in the job tree. The steps arrive as
    // cmSteps, not yet initialised.
    cmJob *routed_job(const char *owner, const std::vector<StepSpec> &steps, int number = 1);

    static std::vector<cmStep *> steps_of(Job *job);

    // The steps hold their job and the job holds its steps: break that
    // before letting go.
    void release_job(Job *job);

    std::string dir;
    cm *negotiator = nullptr;
    MzConfig *config = nullptr;
    cmMachine *schedd = nullptr;
    std::vector<Job *> jobs;
};

#endif
