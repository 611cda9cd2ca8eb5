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

inline bool logged(LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// A blocked queue: what is put on it stays there.
inline MachineQueue *blocked_queue() {
    MachineQueue *q = new MachineQueue("/nonexistent/miroz-test-socket", MZ_SOCKET_STREAM);
    q->drain();
    return q;
}

class StepFixture : public NegotiatorFixture {
  protected:
    bool runs_with_control() const override { return true; }

    void SetUp() override {
        NegotiatorFixture::SetUp();
        negotiator->scheduler = new HoldandDefer;
        schedd->schedd_queue = blocked_queue();
        small = negotiator->do_get_class("small");
        for (int i = 0; i < 4; i++) {
            cmMachine *m = new cmMachine(("m" + std::to_string(i)).c_str());
            auto p = std::make_unique<MzRunpolicy>("general");
            p->runclasses.emplace_back("small", 4);
            m->setOwnRunpolicy(std::move(p));
            m->set_initiators();
            m->startd_queue = blocked_queue();
            Machine::add_machine(m);
            machines.push_back(m);
        }
    }

    void TearDown() override {
        for (cmStep *s : admitted)
            if (s->state_code != Step::TERMINATED) move(s, Step::TERMINATED);
        for (cmMachine *m : machines) m->startd_queue->cancelTransactions();
        schedd->schedd_queue->cancelTransactions();
        for (cmMachine *m : machines) {
            negotiator->serverpath.dequeue(m);
            Machine::remove_machine(m);
        }
        NegotiatorFixture::TearDown();
    }

    // An initialised, admitted Idle step of bob in class small whose node
    // takes min to max machines, one initiator each.
    cmStep *idle_step(int min, int max, int64_t hard = -1, int64_t soft = -1) {
        cmJob *job = routed_job("bob", {{"small", "physics", Step::IDLE}}, ++job_number);
        cmStep *s = steps_of(job)[0];
        UiLink<Node> *cur = nullptr;
        Node *n = s->nodes._list.next(cur);
        n->min_instances = min;
        n->max_instances = max;
        n->initiator_count = 1;
        s->editStepVars().wall_clock_limit._hard = hard;
        s->editStepVars().wall_clock_limit._soft = soft;
        EXPECT_EQ(s->initialize(), 1);
        string id = s->id();
        EXPECT_EQ(negotiator->global_steppath.enqueue(s, &id), 1);
        admitted.push_back(s);
        EXPECT_EQ(negotiator->add_step_queue(s), 1);
        return s;
    }

    void move(cmStep *s, int state) {
        with_control([&] {
            s->contextLock(nullptr);
            negotiator->dequeue_step(s);
            if (s->state_code != state) s->changeState(state);
            negotiator->enqueue_step(s);
            s->contextUnLock(nullptr);
        });
    }

    int assign(cmStep *s, cmMachine *m, Vector<cmMachine *> *out) {
        Machine_Allocation a;
        a.machine = m;
        int r = 0;
        with_control([&] {
            s->contextLock(nullptr);
            r = negotiator->assign_step(&a, s, out);
            s->contextUnLock(nullptr);
        });
        return r;
    }

    // A step the classic negotiation started on one machine.
    cmStep *started_step(cmMachine *m, int64_t hard = -1) {
        cmStep *s = idle_step(1, 1, hard);
        Vector<cmMachine *> out(0, 5);
        EXPECT_EQ(assign(s, m, &out), 1);
        with_control([&] {
            s->contextLock(nullptr);
            negotiator->start_step(s);
            s->contextUnLock(nullptr);
        });
        return s;
    }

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
