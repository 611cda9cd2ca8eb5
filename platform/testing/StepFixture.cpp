// The bodies of StepFixture.h's helpers, compiled once into the negotiator's
// test-helper library instead of into every test that includes the header.
#include "testing/StepFixture.h"

// Builds an in-process negotiator with a few machines and drives steps through it by direct calls.
// SetUp makes the machines and idle_step admits steps, recording both in vectors that TearDown
// walks to undo them. The helpers that assign, start or move a step hold its context lock inside
// with_control while the negotiator works on it.
bool logged(LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

MachineQueue *blocked_queue() {
    MachineQueue *q = new MachineQueue("/nonexistent/miroz-test-socket", MZ_SOCKET_STREAM);
    q->drain();
    return q;
}

void StepFixture::SetUp() {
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

void StepFixture::TearDown() {
    // Steps end first, while their machines and queues still exist; cancelling afterwards also
    // covers any orders these moves queue.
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

cmStep *StepFixture::idle_step(int min, int max, int64_t hard, int64_t soft) {
    cmJob *job = routed_job("bob", {{"small", "physics", Step::IDLE}}, ++job_number);
    cmStep *s = steps_of(job)[0];
    UiLink<Node> *cur = nullptr;
    Node *n = s->nodes._list.next(cur);
    // Counts and limits are set before initialize and queueing: idle_step(2, 3) admits a step that
    // asks for two to three machines.
    n->min_instances = min;
    n->max_instances = max;
    n->initiator_count = 1;
    s->editStepVars().wall_clock_limit._hard = hard;
    s->editStepVars().wall_clock_limit._soft = soft;
    EXPECT_EQ(s->initialize(), 1);
    string id = s->id();
    EXPECT_EQ(negotiator->global_steppath.enqueue(s, &id), 1);
    // A failed EXPECT does not stop the test, so the step is recorded regardless and TearDown
    // still terminates it.
    admitted.push_back(s);
    EXPECT_EQ(negotiator->add_step_queue(s), 1);
    return s;
}

// The step leaves its queue before its state changes and is queued again afterwards; one already
// in that state is only requeued.
void StepFixture::move(cmStep *s, int state) {
    with_control([&] {
        s->contextLock(nullptr);
        negotiator->dequeue_step(s);
        if (s->state_code != state) s->changeState(state);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    });
}

int StepFixture::assign(cmStep *s, cmMachine *m, Vector<cmMachine *> *out) {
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

// Assignment and start take the context lock separately, as assign has released it on return.
cmStep *StepFixture::started_step(cmMachine *m, int64_t hard) {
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
