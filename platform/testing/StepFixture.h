// Test helper: an in-process negotiator (the default scheduler) with a
// blocked schedd queue, four execute machines m0 to m3 (four slots of class
// small each, blocked startd queues), and admitted steps of user bob in
// class small. Orders stay on the blocked queues.
#ifndef TESTING_STEPFIXTURE_H
#define TESTING_STEPFIXTURE_H

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/scheduler/Scheduler.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/net/MachineQueue.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

bool logged(LogCapture &log, const std::string &text);

// A blocked queue: what is put on it stays there.
MachineQueue *blocked_queue();

class StepFixture : public NegotiatorFixture {
  protected:
    bool runs_with_control() const override { return true; }

    void SetUp() override;

    void TearDown() override;

    // An initialised, admitted Idle step of bob in class small whose node
    // takes min to max machines, one initiator each.
    cmStep *idle_step(int min, int max, int64_t hard = -1, int64_t soft = -1);

    void move(cmStep *s, int state);

    int assign(cmStep *s, cmMachine *m, Vector<cmMachine *> *out);

    // A step the classic negotiation started on one machine.
    cmStep *started_step(cmMachine *m, int64_t hard = -1);

    template <class T>
    std::vector<T *> orders(cmStep *s) {
        std::vector<T *> out;
        UiLink<OutboundTransAction> *cur = nullptr;
        for (OutboundTransAction *t = s->rare().active_orders.next(cur); t != nullptr;
             t = s->rare().active_orders.next(cur))
            if (T *o = dynamic_cast<T *>(t)) out.push_back(o);
        return out;
    }

    int in_use(cmMachine *m) { return m->runclasses.do_find("small")->initiators_in_use.getReal(); }

    ClassRec *small = nullptr;
    std::vector<cmMachine *> machines;
    std::vector<cmStep *> admitted;
    int job_number = 0;
};

#endif
