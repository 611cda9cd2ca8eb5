// The bodies of SchedulingFixture.h's helpers, compiled once into the negotiator's
// test-helper library instead of into every test that includes the header.
#include "testing/SchedulingFixture.h"

// Both idle_step() and loose_step() default to class "batch", so that stanza has to stay; "busy"
// is the user whose maxjobs is 0.
const char *scheduling_admin() {
    return "default: type = user\n"
           "busy: type = user\n"
           "  maxjobs = 0\n"
           "default: type = group\n"
           "default: type = class\n"
           "batch: type = class\n"
           "other: type = class\n"
           "master: type = class\n"
           "  master_node_requirement = true\n";
}

void SchedulingFixture::SetUp() {
    NegotiatorFixture::SetUp();
    configure(global_config, scheduling_admin());
    SchedulingReasons::clear();
    schedd->max_jobs_scheduled = -1;  // no limit of scheduled steps
    // Orders to the schedd stay queued (the queue never connects).
    schedd->schedd_queue = blocked_queue();
}

// Each call allocates a new queue, so no two machines share one; TearDown() cancels whatever
// orders are still held in them.
auto SchedulingFixture::blocked_queue() -> MachineQueue * {
    MachineQueue *q = new MachineQueue("/nonexistent/miroz-test-socket", MZ_SOCKET_STREAM);
    q->drain();
    return q;
}

void SchedulingFixture::TearDown() {
    for (cmStep *s : admitted) {
        // A test may have ended the step itself; such a step is not queued a second time.
        if (s->state_code == Step::TERMINATED) continue;
        s->contextLock(nullptr);
        // The step leaves its queues under its old state and re-enters them as TERMINATED, all
        // under its context lock.
        negotiator->dequeue_step(s);
        s->changeState(Step::TERMINATED);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    }
    schedd->schedd_queue->cancelTransactions();
    for (cmMachine *m : machines) {
        if (m->startd_queue) m->startd_queue->cancelTransactions();
        if (m->state_flags & cmMachine::ON_SERVERPATH) negotiator->serverpath.do_dequeue(m);
        // Matches the get_ref("test") in machine(). It comes last because the lines above still
        // use m.
        m->rel_ref("test");
    }
    SchedulingReasons::clear();
    NegotiatorFixture::TearDown();
}

cmMachine *SchedulingFixture::machine(const char *name, std::vector<const char *> classes,
                                      int initiators, bool on_path, float prio) {
    cmMachine *m = new cmMachine(name);
    m->get_ref("test");
    machines.push_back(m);
    // Fixed whatever the classes add up to: two classes with 3 initiators each make 6 initiators
    // against 4 starters.
    m->max_starters = 4;
    m->max_dstg_starters = 0;
    m->swap_space = 1 << 20;
    m->free_real_memory = 1024;
    m->disk = 1 << 20;
    m->machprio = prio;
    m->startd_queue = blocked_queue();
    for (const char *c : classes) {
        RunClassRec *r = new RunClassRec(negotiator->do_get_class(c));
        r->initiators = initiators;
        m->runclasses.do_enqueue(r, c);
    }
    if (on_path) {
        negotiator->serverpath.do_enqueue(m, nullptr);
        // TearDown() goes by this flag to decide whether the machine must be taken off the path.
        m->state_flags |= cmMachine::ON_SERVERPATH;
    }
    return m;
}

void SchedulingFixture::set_start(cmMachine *m, const char *expr) {
    auto p = std::make_unique<MzRunpolicy>("general");
    p->start_expr = expr;
    m->setOwnRunpolicy(std::move(p));
}

cmStep *SchedulingFixture::idle_step(const char *owner, const char *cls, int number) {
    // Only the default 0 advances the counter: in a fresh fixture, number 7 followed by a default
    // call gives jobs 7 and 1.
    if (number == 0) number = ++job_numbers;
    cmJob *job = routed_job(owner, {StepSpec{cls, "physics", Step::IDLE}}, number);
    cmStep *s = steps_of(job)[0];
    first_node(s)->max_instances = 1;
    first_node(s)->initiator_count = 1;
    EXPECT_EQ(s->initialize(), 1);
    string id = s->id();
    EXPECT_EQ(negotiator->global_steppath.enqueue(s, &id), 1);
    // Recorded before add_step_queue(), so TearDown() ends the step even when that expectation
    // fails.
    admitted.push_back(s);
    EXPECT_EQ(negotiator->add_step_queue(s), 1);
    return s;
}

// Draws its number from the same counter as idle_step() but stays out of admitted, so TearDown()
// does not touch it.
cmStep *SchedulingFixture::loose_step(const char *cls, const char *owner) {
    cmJob *job = routed_job(owner, {StepSpec{cls, "physics", Step::IDLE}}, ++job_numbers);
    cmStep *s = steps_of(job)[0];
    EXPECT_EQ(s->initialize(), 1);
    return s;
}

auto SchedulingFixture::first_node(cmStep *s) -> Node * {
    UiLink<Node> *cur = nullptr;
    return s->nodes._list.next(cur);
}
