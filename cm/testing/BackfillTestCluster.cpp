// The bodies of BackfillTestCluster.h's helpers, compiled once into the negotiator's
// test-helper library instead of into every test that includes the header.
#include "cm/testing/BackfillTestCluster.h"

#include "cm/backfill/ReservationAllocation.h"
#include "coremz/model/Machine.h"

// Builds and dismantles a small in-memory negotiator for tests and makes the steps, reservations
// and machine table entries they need. SetUp publishes the test cluster to PreemptResourcesTracker
// and takes the control and the collection's lock, which stay held through the test body until
// TearDown gives them back. The other helpers rely on the records SetUp made, so they must be
// called between the two.
void BackfillTestCluster::SetUp() {
    // The test thread works as the dispatching cycle does: with the
    // process-wide control, under which it may hold several records.
    Thread::gainControl();
    virtual_spaces()->reset(NOW);
    negotiator = std::make_unique<cm>();
    hard = makeScheduler();
    negotiator->scheduler = hard;
    PreemptResourcesTracker::cluster = &cluster;
    cls = negotiator->classpath.do_get("small");
    for (int i = 0; i < 3; i++) {
        auto m = std::make_unique<cmMachine>(string(("m" + std::to_string(i)).c_str()));
        auto p = std::make_unique<MzRunpolicy>("general");
        p->runclasses.emplace_back("small", 4);
        m->setOwnRunpolicy(std::move(p));
        m->set_initiators();
        m->get_ref("fixture");
        machines.push_back(std::move(m));
    }
    schedd = new cmMachine("s0");
    schedd->get_ref("fixture");
    user = std::make_unique<UserRec>("ann", nullptr);
    group = std::make_unique<GroupRec>("physics", nullptr);
    uclass = std::make_unique<AuxClassRec>(cls, nullptr);
    uclass->user = user.get();
    coll = JobStartPreemptCollection::instance();
    mz_write_lock(coll->lock, "JobStartPreemptCollection", "fixture");
}

void BackfillTestCluster::TearDown() {
    delete negotiator->availability_space;
    negotiator->availability_space = nullptr;
    negotiator->resource_list.clear();
    coll->starting_steps.clear();
    mz_unlock(coll->lock, "JobStartPreemptCollection", "fixture");
    // The tree was given raw pointers, so each step leaves it under its id while steps still owns
    // the object.
    for (auto &s : steps) {
        string id = s->id();
        negotiator->global_steppath.dequeue(&id);
    }
    // Steps go before the user, group and class-user records below, because they point to those
    // records without owning them.
    steps.clear();
    schedd->rel_ref("fixture");
    schedd = nullptr;
    machines.clear();
    uclass.reset();
    group.reset();
    user.reset();
    negotiator.reset();
    PreemptResourcesTracker::cluster = nullptr;
    virtual_spaces()->reset(0);
    Thread::loseControl();
}

cmStep *BackfillTestCluster::make_step(std::vector<int> on, int state, int run, bool in_tree) {
    auto s = std::make_unique<cmStep>();
    s->get_ref("test");
    // Steps stay in the vector until TearDown, so size plus one gives 1, 2, 3 and no number
    // repeats within a test.
    s->number = static_cast<int>(steps.size()) + 1;
    s->_class_rec = cls;
    s->_user_rec = user.get();
    s->_group_rec = group.get();
    s->_user_class_rec = uclass.get();
    s->_schedd_machine = schedd;
    schedd->get_ref("test");
    s->state_code = state;
    // With run 100 the hard limit is 95; running_step takes the same 5 seconds off the end, so an
    // end of NOW + 100 gives an expected end of NOW + 95.
    s->editStepVars().wall_clock_limit._hard = run - 5;
    Node *n = new Node;
    Task *t = new Task;
    t->num_tasks = 1;
    n->tasks.insert_last(t);
    s->addNode(n);
    s->_node_usages.resize(1);
    for (int i : on) s->_node_usages[0].push_back({m(i), 1});
    cmStep *raw = s.get();
    steps.push_back(std::move(s));
    if (in_tree) {
        // The id is read only after the number is set, and TearDown looks the step up by id()
        // again, so a test must not change what the id is built from.
        string id = raw->id();
        EXPECT_EQ(1, negotiator->global_steppath.enqueue(raw, &id));
    }
    return raw;
}

cmStep *BackfillTestCluster::running_step(std::vector<int> on, long end) {
    cmStep *s = make_step(on, Step::RUNNING, static_cast<int>(end - NOW));
    s->_expected_end_time = static_cast<int>(end - 5);
    // Comes after make_step has filled the node usages, so the step's machines are known when its
    // resources are taken.
    PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::TERMINATE);
    return s;
}

void BackfillTestCluster::open_limits() {
    hard->resource_cluster = &cluster;
    cls->num_node_avail.setReal(1000);
    cls->num_init_avail.setReal(100000);
    hard->idle_machines.setReal(1000);
    schedd->max_jobs_scheduled = 1000;
    cls->max_total_tasks = -1;
    cls->maxjobs = -1;
    user->maxjobs = -1;
    group->maxjobs = -1;
    uclass->maxjobs = -1;
}

cmReservation *BackfillTestCluster::reserve(const char *id, long start, int duration,
                                            const std::vector<int> &on, int mode) {
    cmReservation *r = new cmReservation;
    r->get_ref("test");
    r->id = id;
    r->start_time = start;
    r->duration = duration;
    r->mode = mode;
    for (int i : on) r->addMachine(m(i));
    negotiator->global_reservation_path.enqueue(r, &r->id);
    test_reservations.push_back(r);
    return r;
}

void BackfillTestCluster::drop_reservations() {
    for (cmReservation *r : test_reservations) {
        string id = r->id;
        negotiator->global_reservation_path.dequeue(&id);
        // Tries all three machines whichever ones were reserved; m() indexes the machines vector,
        // so this must run before TearDown clears it.
        for (int i = 0; i < 3; i++) r->removeMachine(m(i), 0);
        r->rel_ref("test");
    }
    test_reservations.clear();
}

void BackfillTestCluster::delete_windows() {
    // Walks from the back so that a removal does not shift entries still to be visited; an empty
    // list ends the loop at once.
    for (int i = negotiator->resource_list.size(); i-- > 0;) {
        if (auto *a = dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i])) {
            negotiator->resource_list.remove(i);
            delete a;
        }
    }
}

void BackfillTestCluster::enter_machine_table(const char *state, int count) {
    // count must not exceed the machines made, as m() does no bounds check.
    for (int i = 0; i < count; i++) {
        m(i)->machine_index = i;
        m(i)->startd_configured = 1;
        m(i)->startd_state = state;
        Machine::add_machine(m(i));
    }
}

void BackfillTestCluster::leave_machine_table(int count) {
    for (int i = 0; i < count; i++) Machine::remove_machine(m(i));
}
