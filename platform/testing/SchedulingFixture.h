// Test helper for the scheduling checks and the classic negotiation: an
// in-process negotiator with hand-built execute machines (run classes,
// starters, memory, START) and admitted Idle steps.
#ifndef TESTING_SCHEDULINGFIXTURE_H
#define TESTING_SCHEDULINGFIXTURE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmQueueSupport.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/net/MachineQueue.h"
#include "testing/NegotiatorFixture.h"

const char *scheduling_admin();

class SchedulingFixture : public NegotiatorFixture {
  protected:
    void SetUp() override;

    static MachineQueue *blocked_queue();

    void TearDown() override;

    // An execute machine running the given classes with `initiators` each,
    // with room for everything else; on the server path when asked.
    cmMachine *machine(const char *name, std::vector<const char *> classes, int initiators = 1,
                       bool on_path = true, float prio = 0);

    void set_start(cmMachine *m, const char *expr);

    // One Idle serial step of owner in class cls (job number number),
    // initialised and admitted to the queues.
    cmStep *idle_step(const char *owner = "ann", const char *cls = "batch", int number = 0);

    // A step that has not entered any queue (for the checks alone).
    cmStep *loose_step(const char *cls = "batch", const char *owner = "ann");

    static Node *first_node(cmStep *s);

    static bool has_reason(const std::string &text) { return SchedulingReasons::has(text.c_str()); }

    std::string global_config;
    std::vector<cmMachine *> machines;
    std::vector<cmStep *> admitted;
    int job_numbers = 0;
};

#endif
