// The negotiator's step queues on an in-process negotiator: orderings,
// the queues a step passes through with the counts of its records, the
// queue limits, dependencies, queue positions and the reconciliation of
// steps a schedd sends again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "testing/NegotiatorFixture.h"
#include "cm/state/UserRec.h"
#include "coremz/model/Status.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "cm/state/cmQueueSupport.h"
#include "testing/LogCapture.h"

namespace {

// Each limit sits in a user stanza of its own, so a test picks the limit it wants by the owner it
// passes: "lim" may queue nothing, "idle2" may have two idle steps, "run2" and "run3" may run two
// and three. The owner "uma" and the class "batch" have no stanza here.
const char *queue_admin() {
    return "default: type = user\n"
           "lim: type = user\n"
           "  maxqueued = 0\n"
           "idle2: type = user\n"
           "  maxidle = 2\n"
           "run2: type = user\n"
           "  maxjobs = 2\n"
           "run3: type = user\n"
           "  maxjobs = 3\n"
           "default: type = group\n"
           "default: type = class\n"
           "quick: type = class\n"
           "  fast_path = true\n";
}

// Records the not-run orders the negotiator would send to schedds.
class RecordingCm : public cm {
  public:
    // Keeps the text of the id instead of the step pointer, so expectations compare plain strings
    // and don't depend on the step afterwards. push_back copies the characters before the value
    // returned by id() goes away.
    void send_job_not_run(cmStep *s) override { not_run.push_back(s->id().data()); }
    std::vector<std::string> not_run;
};

// Drives the negotiator by hand: job_steps builds initialised steps, admit files them, and move
// and run play the callers that change their state. What admit files is remembered, so that
// TearDown can empty the queues before the machine the steps point to is deleted.
class StepQueuesTest : public NegotiatorFixture {
  protected:
    // Steps move between queues in transactions and the dispatching cycle.
    bool runs_with_control() const override { return true; }

    // The fixture gets the object as a plain cm, while recording keeps the derived type so that
    // tests can read not_run. Both point to one object, which this class doesn't delete.
    cm *make_negotiator() override { return recording = new RecordingCm; }

    // The base set-up runs first, because configure needs the fixture's objects in place.
    void SetUp() override {
        NegotiatorFixture::SetUp();
        configure("", queue_admin());
        exec = new cmMachine("m1");
    }

    // Steps still sitting in queues are terminated first, since a step that is pending or running
    // is listed on exec and points back to it. Only then can exec go, and the base class tears
    // down last.
    void TearDown() override {
        for (cmStep *s : admitted)
            if (s->state_code != Step::TERMINATED) move(s, Step::TERMINATED);
        delete exec;
        NegotiatorFixture::TearDown();
    }

    // The steps of a job of owner in class cls, named and with the
    // dependencies given (empty: none), initialised.
    std::vector<cmStep *> job_steps(const char *owner, const std::vector<std::string> &names,
                                    const std::vector<std::string> &deps = {},
                                    const char *cls = "batch", int number = 1) {
        // Every step starts as an idle step of group "physics" in the class asked for. A test that
        // builds several jobs passes a different number for each, because the number is part of
        // the step ids.
        std::vector<StepSpec> specs(names.size(), StepSpec{cls, "physics", Step::IDLE});
        cmJob *job = routed_job(owner, specs, number);
        std::vector<cmStep *> steps = steps_of(job);
        for (size_t i = 0; i < steps.size(); i++) {
            // Name and dependency are set before initialize() runs. deps may be shorter than
            // names, and the steps beyond its end keep no dependency: with {"", "first == 0"} the
            // second step alone depends on something.
            steps[i]->name = names[i].c_str();
            if (i < deps.size()) steps[i]->dependency = deps[i].c_str();
            // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and
            // so can't be used in a function that returns the steps.
            EXPECT_EQ(steps[i]->initialize(), 1);
        }
        return steps;
    }

    // What the intake does: the step enters the step tree and is admitted.
    void admit(cmStep *s) {
        string id = s->id();
        ASSERT_EQ(negotiator->global_steppath.enqueue(s, &id), 1);
        // Remembered before the admission is tried, so that TearDown also takes out a step that
        // entered the tree but was then refused. A failed ASSERT here ends admit, not the test
        // that called it.
        admitted.push_back(s);
        ASSERT_EQ(negotiator->add_step_queue(s), 1);
    }

    // A state change as every caller makes it: out under the old state, in
    // under the new one.
    void move(cmStep *s, int state) {
        s->contextLock(nullptr);
        // Must come before changeState: the step has to be found in the queue its present state
        // put it in. With the state changed first, the old queue and its counts would keep the
        // step.
        negotiator->dequeue_step(s);
        // For a state the step already has, the change is left out and the move is a plain
        // requeue.
        if (s->state_code != state) s->changeState(state);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    }

    // What a scheduler does when it gives the step its machine.
    void assign(cmStep *s, cmMachine *m) {
        // Touches no queue and no count. The machine's own lists change when the step moves to
        // Pending or Running, so the assignment has to be made before that move. It has to be made
        // again after the step has ended or gone back to Idle, which resets the machine count to
        // 0.
        s->_first_machine = m;
        s->_run_mach[0] = m;
        s->_run_mach_count = 1;
    }

    // Goes through Pending on purpose, as the counts move in two stages: steps_running and
    // steps_scheduled go up at Pending, while the running counts of the records wait for Running.
    void run(cmStep *s) {
        assign(s, exec);
        move(s, Step::PENDING);
        move(s, Step::RUNNING);
    }

    // A request that takes a step back into the admission (release of a
    // hold, a changed limit): out of the queues and the class-user queues,
    // then admitted again.
    void readmit(cmStep *s) {
        s->contextLock(nullptr);
        negotiator->dequeue_step(s);
        // Which of the two class-user queues holds the step depends on whether it counts as
        // queued, so the test picks the matching removal. Taking it out of the wrong one would
        // leave a stale entry behind.
        if (step_queued(s))
            remove_from_queued_queues(s);
        else
            remove_from_not_queued_queues(s);
        // Clears the mark of an earlier refusal, so that add_to_user judges the step afresh. That
        // call has to come before enqueue_step, which files the step by the outcome.
        s->flags &= ~cmStep::HELD_BACK;
        negotiator->add_to_user(s);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    }

    // Returns -12345 when the job has no such attribute, a value none of the expected return codes
    // has. The fetched element is handed back with deallocate() after its value has been copied
    // out.
    static int attribute_int(Job *job, const char *name) {
        Element *e = job->fetch(name);
        int v = -12345;
        if (e) {
            e->to_int(v);
            e->deallocate();
        }
        return v;
    }

    static std::string attribute_text(Job *job, const char *name) {
        Element *e = job->fetch(name);
        if (e == nullptr) return "<none>";
        string v;
        e->to_string(v);
        e->deallocate();
        return v.data();
    }

    // Lists a queue in scan order, so that comparing with a vector checks members and order at
    // once. The lambda captures nothing, and the vector reaches it through the untyped pointer.
    static std::vector<cmStep *> contents(BTreeManager<cmStep, cmStep> &q) {
        std::vector<cmStep *> out;
        q.scan([](cmStep *s, void *o,
                  void *) { static_cast<std::vector<cmStep *> *>(o)->push_back(s); },
               &out, nullptr);
        return out;
    }

    RecordingCm *recording = nullptr;
    cmMachine *exec = nullptr;
    // Filled by admit alone. Steps passed straight to add_step_queue are not in it, so TearDown
    // doesn't move them.
    std::vector<cmStep *> admitted;
};

// ------------------------------------------------------------ orderings

TEST_F(StepQueuesTest, StepsOneTwoAndTenOfAJobOrderByTheirIdText) {
    // Eleven names starting at s0 make the index in the vector equal to the step number at the end
    // of the id, so all[10] is the step whose id ends in ".10".
    std::vector<std::string> names;
    for (int i = 0; i <= 10; i++) names.push_back("s" + std::to_string(i));
    std::vector<cmStep *> all = job_steps("uma", names);
    cmStep *one = all[1], *two = all[2], *ten = all[10];
    // By id the text decides: "sched1.1.10" sorts between .1 and .2.
    EXPECT_LT(step_compare(one, ten), 0);
    EXPECT_LT(step_compare(ten, two), 0);
    EXPECT_EQ(step_compare(two, two), 0);
    // Alone, equal SYSPRIO and ordering date leave it to the arrival.
    EXPECT_LT(step_prio_compare(two, ten), 0);
    // Admitted, the steps of one user in one class hand their ordering keys
    // along the user's queue, which orders them by id: they wait as 1, 10,
    // 2 whatever order they were admitted in.
    for (cmStep *s : {ten, two, one}) admit(s);
    // The steps came in as 10, 2, 1, so neither the arrival nor the step number gives this order;
    // the id text does.
    EXPECT_EQ(contents(one->_user_class_rec->queued_queue), (std::vector<cmStep *>{one, ten, two}));
    EXPECT_EQ(contents(negotiator->globalwaitpath), (std::vector<cmStep *>{one, ten, two}));
    // Step 2 had the earlier arrival number than step 10 before the admission, as the comparison
    // above shows. Now step 10 has the smaller one: the numbers have changed hands to fit the
    // order of the user's queue.
    EXPECT_LT(one->_sequence_number, ten->_sequence_number);
    EXPECT_LT(ten->_sequence_number, two->_sequence_number);
    // The handed-on keys stay with the steps, so the completed queue shows the same order although
    // the steps are removed in a different one.
    for (cmStep *s : {ten, two, one}) move(s, Step::REMOVED);
    EXPECT_EQ(contents(negotiator->completedpath), (std::vector<cmStep *>{one, ten, two}));
}

// However the steps of one user and class arrive, the user's queue orders
// them by queue date, then by id text (job 10 before job 9 of the same
// date), and the system queues follow that order with the same set of keys.
TEST_F(StepQueuesTest, UsersQueueKeepsItsOrderWhateverTheArrivalOrder) {
    // Twelve one-step jobs: dates in three groups, so most ties fall to the
    // id text.
    const int jobs = 12;
    // The dates repeat with the job number: job 1 gives 7 % 3 = 1 and start_time - 200, job 2
    // gives 14 % 3 = 2 and start_time - 100, job 3 gives 0 and start_time - 300. Each date
    // therefore falls to four of the twelve jobs.
    auto date_of = [this](int number) {
        return negotiator->start_time - 300 + 100 * ((number * 7) % 3);
    };
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::vector<cmStep *> steps;
        for (int n = 1; n <= jobs; n++) {
            // Job numbers are kept apart by seed, 101 to 112 for seed 1 and 201 to 212 for seed 2,
            // because all rounds share one negotiator.
            cmJob *job = routed_job("uma", {{"batch", "physics", Step::IDLE}},
                                    static_cast<int>(seed) * 100 + n);
            job->queue_date = date_of(n);
            cmStep *st = steps_of(job)[0];
            ASSERT_EQ(st->initialize(), 1);
            steps.push_back(st);
        }
        std::vector<cmStep *> expected = steps;
        // The expected order is worked out here from date and id text without calling the
        // negotiator's own comparison functions, so a mistake in those can't hide itself.
        std::sort(expected.begin(), expected.end(), [](cmStep *a, cmStep *b) {
            if (a->_job->queue_date != b->_job->queue_date)
                return a->_job->queue_date < b->_job->queue_date;
            return std::strcmp(a->id().data(), b->id().data()) < 0;
        });
        // The key triples are collected before the admission and compared as a multiset
        // afterwards. Steps may swap keys among themselves, but no key may be lost, doubled or
        // invented; a plain set would miss a doubled one.
        std::multiset<std::tuple<int, int, uint32_t>> keys;
        for (cmStep *st : steps) keys.insert({st->sysprio, st->_order_date, st->_sequence_number});

        std::vector<cmStep *> arrival = steps;
        std::mt19937 rng(seed);
        // Shuffles a copy, so that steps keeps the order of creation. The fixed seed gives the
        // same arrival order again when a failing round is repeated with the same library.
        std::shuffle(arrival.begin(), arrival.end(), rng);
        for (cmStep *st : arrival) admit(st);

        // Any of the steps would do here: they share user, class and group, and so the same queue
        // records.
        AuxClassRec *uc = steps[0]->_user_class_rec;
        EXPECT_EQ(contents(uc->queued_queue), expected);
        std::vector<cmStep *> waiting;
        // The global queue is not tied to one user, so it is cut down to the steps of this round
        // before the order is compared.
        for (cmStep *st : contents(negotiator->globalwaitpath))
            if (std::find(steps.begin(), steps.end(), st) != steps.end()) waiting.push_back(st);
        EXPECT_EQ(waiting, expected);
        EXPECT_EQ(contents(steps[0]->_group_class_rec->queued_queue), expected);
        std::multiset<std::tuple<int, int, uint32_t>> after;
        for (cmStep *st : steps) after.insert({st->sysprio, st->_order_date, st->_sequence_number});
        EXPECT_EQ(after, keys);
        // Empties the waiting queues for the next seed. The user's and the group's queue are
        // compared whole, so steps left over from this round would make the next one fail.
        for (cmStep *st : steps) move(st, Step::REMOVED);
    }
}

TEST_F(StepQueuesTest, PriorityOrdersPutFavouredStepsAndUsersFirstThenSysprioDateArrival) {
    std::vector<cmStep *> s = job_steps("uma", {"a", "b"});
    cmStep *a = s[0], *b = s[1];
    // Stands in as the user who is not favoured. One side of a case can then be favoured and the
    // other not, although both steps belong to "uma".
    UserRec *other_user = negotiator->do_get_user("zed");
    struct Case {
        const char *what;
        int a_flags, b_flags;
        bool a_fav_user, b_fav_user;
        int a_sysprio, b_sysprio, a_date, b_date;
        int expected;  // sign of step_prio_compare(a, b)
    } cases[] = {
        {"higher sysprio first", 0, 0, false, false, 10, 5, 0, 0, -1},
        {"favoured step beats higher sysprio", Step::FLAG_FAVORED, 0, false, false, 1, 99, 0, 0,
         -1},
        {"favoured steps by sysprio", Step::FLAG_FAVORED, Step::FLAG_FAVORED, false, false, 1, 2, 0,
         0, 1},
        {"favoured user beats higher sysprio", 0, 0, true, false, 1, 99, 0, 0, -1},
        {"favoured step beats favoured user", 0, Step::FLAG_FAVORED, true, false, 99, 1, 0, 0, 1},
        {"earlier ordering date first", 0, 0, false, false, 5, 5, 100, 200, -1},
        {"equal keys: earlier arrival first", 0, 0, false, false, 5, 5, 100, 100, -1},
    };
    for (const Case &c : cases) {
        a->flags = c.a_flags;
        b->flags = c.b_flags;
        // Taken from a and b before either pointer is changed. Both point to the record of "uma",
        // so a case with a favoured user on both sides would compare within one record.
        UserRec *ua = c.a_fav_user ? a->_user_rec : other_user;
        UserRec *ub = c.b_fav_user ? b->_user_rec : other_user;
        // The user pointers are swapped directly, without going through the negotiator. They must
        // be put back before the next case, which reads a->_user_rec again to find the favoured
        // user.
        UserRec *saved = a->_user_rec;
        saved->flags |= UserRec::FLAG_FAVORED;
        a->_user_rec = ua;
        b->_user_rec = ub;
        a->sysprio = c.a_sysprio;
        b->sysprio = c.b_sysprio;
        a->_order_date = c.a_date;
        b->_order_date = c.b_date;
        int r = step_prio_compare(a, b);
        // Reduces the result to its sign, as a comparison may return any negative or positive
        // number: -7 gives 0 - 1 = -1, and 4 gives 1 - 0 = 1.
        EXPECT_EQ((r > 0) - (r < 0), c.expected) << c.what;
        // The swapped call must give the opposite sign. A comparison without this property would
        // let a step be filed in one place of a tree and searched for in another.
        EXPECT_EQ(-((r > 0) - (r < 0)),
                  (step_prio_compare(b, a) > 0) - (step_prio_compare(b, a) < 0))
            << c.what;
        saved->flags &= ~UserRec::FLAG_FAVORED;
        a->_user_rec = b->_user_rec = saved;
    }
    a->flags = b->flags = 0;

    // In a user's class-user queue the user priority wins over SYSPRIO.
    a->user_priority = 80;
    // This order reads computed_sysprio, the step's own value, and not sysprio, which the
    // admission may hand to another step. Step a wins with priority 80 against 50 although its
    // computed value is 1 against 90.
    a->computed_sysprio = 1;
    b->user_priority = 50;
    b->computed_sysprio = 90;
    EXPECT_LT(step_uprio_compare(a, b), 0);
    // A user-preempted step goes before every system-preempted one.
    a->_preemptor = "sched1.9.0";
    // An empty preemptor marks a step preempted by a user, a step id one that had to make way for
    // that step. The sysprio values are set against the expected order, 100 for a and 0 for b, to
    // show that they don't matter across the two kinds.
    b->_preemptor = "";
    a->sysprio = 100;
    b->sysprio = 0;
    EXPECT_GT(step_preempted_prio_compare(a, b), 0);
    EXPECT_LT(step_preempted_prio_compare(b, a), 0);
    // Equal start dates fall due in id order; equal MACHPRIO orders by name.
    a->_deferred_until = b->_deferred_until = 500;
    EXPECT_LT(step_date_compare(a, b), 0);
    // A local machine that is compared and never given to a step, so it can go at the end of the
    // test without leaving a pointer behind.
    cmMachine m2("m2");
    EXPECT_LT(machine_prio_compare(exec, &m2), 0);
    // A higher MACHPRIO puts m2 ahead of m1, against the order of the names that decided the tie
    // before.
    m2.machprio = 3;
    EXPECT_GT(machine_prio_compare(exec, &m2), 0);
}

// ------------------------------------------------------------ life of a step

// Back in Idle a step runs nowhere: its task instances and machine list
// go; with its node count unchanged it keeps its node vectors and map time.
TEST_F(StepQueuesTest, AStepBackInIdleDropsWhereItRanAndKeepsItsNodeVectors) {
    cmStep *step = job_steps("uma", {"only"})[0];
    UiLink<Node> *nc = nullptr;
    // A null cursor makes next() return the first node of the step.
    Node *node = step->nodes._list.next(nc);
    ASSERT_NE(nullptr, node);
    // The test builds by hand what a dispatched step would carry: a task on the node and an
    // instance of it on a machine. Both objects are handed to their parents and not deleted here.
    Task *task = new Task;
    task->num_tasks = 1;
    node->addTask(task);
    TaskInstance *ti = new TaskInstance;
    ti->machine_name = "m1";
    task->addInstance(ti);
    step->setAssignedMachines({{string("m1"), Status::RUNNING}});
    // One slot for each node, so the vector's size agrees with the node count. That agreement is
    // the condition for keeping the vectors.
    step->_node_machines.resize(step->nodes.count());
    step->_node_machines[0] = new BitVector(64, 0);
    BitVector *kept = step->_node_machines[0];
    step->_map_time = 5;
    // Called directly on a step that was never admitted, so the effects seen below come from this
    // call alone and not from a queue change.
    step->transformStep();
    EXPECT_EQ(0, task->instances.count());
    EXPECT_FALSE(step->hasAssignedMachines());
    // Compares the pointers, not the bits: the very same vector must still be there, not an equal
    // one built anew.
    EXPECT_EQ(kept, step->_node_machines[0]);
    EXPECT_EQ(5, step->_map_time);
}

TEST_F(StepQueuesTest, StepGoesIdlePendingRunningCompletedTerminatedWithTheRecordCountsRight) {
    std::vector<cmStep *> s = job_steps("uma", {"only"});
    cmStep *step = s[0];
    // The job and its records are kept in locals, because the step's own pointer to its job is
    // null by the end of the test.
    cmJob *job = step->_cm_job;
    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    ClassRec *c = step->_class_rec;
    AuxClassRec *uc = step->_user_class_rec;
    // Taken before the admission, so that the end can show each reference gained on the way was
    // given back. One missing release would leave the count too high here.
    int step_refs = step->display_ref();
    int job_refs = job->display_ref();

    admit(step);
    EXPECT_EQ(step->state_code, Step::IDLE);
    EXPECT_TRUE(step_queued(step));
    EXPECT_EQ(u->steps_queued, 1);
    EXPECT_EQ(g->steps_queued, 1);
    EXPECT_EQ(uc->steps_queued, 1);
    // A waiting step is in several containers at once: the queues of its user and of its group in
    // the class, the waiting queue of the class, the global queue and the tree of its schedd. Each
    // has to be left again, which is why they are checked one by one.
    EXPECT_EQ(uc->queued_queue.count(), 1);
    EXPECT_EQ(step->_group_class_rec->queued_queue.count(), 1);
    EXPECT_EQ(c->waiting_queue.count(), 1);
    EXPECT_EQ(negotiator->globalwaitpath.count(), 1);
    EXPECT_EQ(schedd->schedd_steppath.count(), 1);

    assign(step, exec);
    move(step, Step::PENDING);
    EXPECT_EQ(negotiator->globalwaitpath.count(), 0);
    EXPECT_EQ(c->waiting_queue.count(), 0);
    EXPECT_EQ(exec->pending_steps.count(), 1);
    // Pending already takes a place on the schedd and in the running limits, so these counts go up
    // now and stay at 1 when the step moves on to Running.
    EXPECT_EQ(schedd->steps_scheduled.getReal(), 1);
    EXPECT_EQ(u->steps_running.getReal(), 1);
    EXPECT_EQ(g->steps_running.getReal(), 1);
    EXPECT_EQ(c->steps_running.getReal(), 1);
    EXPECT_EQ(u->running, 0) << "pending is not running";

    move(step, Step::RUNNING);
    EXPECT_EQ(exec->pending_steps.count(), 0);
    EXPECT_EQ(exec->running_steps.count(), 1);
    EXPECT_EQ(schedd->steps_scheduled.getReal(), 1);
    EXPECT_EQ(u->steps_running.getReal(), 1);
    EXPECT_EQ(u->running, 1);
    EXPECT_EQ(g->running, 1);
    EXPECT_EQ(uc->running, 1);
    // The job records where a step ran under "machine." followed by the step's name.
    EXPECT_EQ(attribute_text(job, "machine.only"), "m1");
    EXPECT_EQ(u->steps_queued, 1) << "a running step stays queued";

    step->completion_code = 3 << 8;  // exit status 3
    move(step, Step::COMPLETED);
    EXPECT_EQ(exec->running_steps.count(), 0);
    EXPECT_EQ(schedd->steps_scheduled.getReal(), 0);
    EXPECT_EQ(u->steps_running.getReal(), 0);
    EXPECT_EQ(c->steps_running.getReal(), 0);
    EXPECT_EQ(u->running, 0);
    EXPECT_EQ(uc->running, 0);
    // The machine list is dropped together with the machine's own entry; a later start needs a new
    // assignment.
    EXPECT_EQ(step->_run_mach_count, 0);
    // The wait status 3 << 8 is 768, and its exit status 768 >> 8 = 3 is stored in the job under
    // the step's name, where dependency expressions find it.
    EXPECT_EQ(attribute_int(job, "only"), 3);
    EXPECT_EQ(negotiator->completedpath.count(), 1);
    EXPECT_FALSE(step_queued(step));
    EXPECT_EQ(u->steps_queued, 0);
    EXPECT_EQ(g->steps_queued, 0);
    EXPECT_EQ(uc->steps_queued, 0);
    EXPECT_EQ(uc->queued_queue.count(), 0);
    // An ended step stays with its user until it is terminated, on the side of the steps that are
    // not queued.
    EXPECT_EQ(uc->not_queued_queue.count(), 1);
    // This was the job's last active step, so the count falls to 0 and the inactive queue gets its
    // entry.
    EXPECT_EQ(job->active_steps, 0);
    EXPECT_EQ(negotiator->inactive_queue.count(), 1);

    // A second Completed report changes nothing.
    step->contextLock(nullptr);
    // Still answers 1, but must not count the step out again: active_steps would fall to -1, and
    // completedpath would hold the step twice.
    EXPECT_EQ(negotiator->enqueue_step_completed(step, 0), 1);
    step->contextUnLock(nullptr);
    EXPECT_EQ(job->active_steps, 0);
    EXPECT_EQ(negotiator->completedpath.count(), 1);

    // Steps on the side that is not queued are counted in steps_held, and that includes ended
    // ones. The count goes back to 0 with the termination below.
    EXPECT_EQ(u->steps_held, 1);
    move(step, Step::TERMINATED);
    EXPECT_EQ(negotiator->completedpath.count(), 0);
    EXPECT_EQ(negotiator->global_steppath.count(), 0);
    EXPECT_EQ(schedd->schedd_steppath.count(), 0);
    EXPECT_EQ(uc->not_queued_queue.count(), 0);
    EXPECT_EQ(step->_group_class_rec->not_queued_queue.count(), 0);
    EXPECT_EQ(u->steps_held, 0);
    EXPECT_EQ(g->steps_held, 0);
    EXPECT_EQ(negotiator->inactive_queue.count(), 0);
    EXPECT_EQ(negotiator->jobpath.count(), 0) << "the job ended with its last step";
    EXPECT_EQ(step->_cm_job, nullptr) << "the step let go of its job";
    EXPECT_EQ(step->display_ref(), step_refs);
    // The job tree's reference and the step's are gone.
    EXPECT_EQ(job->display_ref(), job_refs - 2);
}

TEST_F(StepQueuesTest, ReturnCodesRecordedForEndedSteps) {
    struct Case {
        int state, code, rc;
    } cases[] = {
        {Step::COMPLETED, 3 << 8, 3},  // exit status
        {Step::COMPLETED, 9, 9},       // killed by a signal: the raw wait status
        {Step::REMOVED, 0, 1001},     {Step::CANCELED, 0, 1001}, {Step::NOTRUN, 0, 1002},
    };
    int n = 1;
    for (const Case &c : cases) {
        // Each case gets a job of its own, so the attribute "end" read below can't come from an
        // earlier case.
        cmStep *s = job_steps("uma", {"end"}, {}, "batch", n++)[0];
        admit(s);
        // Has to be set before the move, since the return code is recorded when the step enters
        // its ended state. For 9 the raw value is kept: shifting it like an exit status would give
        // 9 >> 8 = 0 and look like success.
        s->completion_code = c.code;
        move(s, c.state);
        EXPECT_EQ(attribute_int(s->job(), "end"), c.rc)
            << "state " << c.state << " code " << c.code;
    }
    // A name that starts with a digit records nothing.
    cmStep *s = job_steps("uma", {"1st"}, {}, "batch", n++)[0];
    admit(s);
    move(s, Step::COMPLETED);
    // The value is the default of attribute_int, so the job has no attribute of that name.
    EXPECT_EQ(attribute_int(s->job(), "1st"), -12345);
}

TEST_F(StepQueuesTest, HeldDeferredAndFastPathStepsGoToTheirQueues) {
    std::vector<cmStep *> s = job_steps("uma", {"held", "later", "past", "both"});
    cmStep *held = s[0], *later = s[1], *past = s[2], *both = s[3];
    UserRec *u = held->_user_rec;
    // Read once, so that the start date of "later" and the _deferred_until expected below are the
    // same second however long the admission takes.
    time_t now = time(nullptr);
    held->flags |= Step::FLAG_USER_HOLD;
    later->editStepVars().start_date = now + 3600;
    past->editStepVars().start_date = now - 10;
    both->flags |= Step::FLAG_SYSTEM_HOLD;
    both->editStepVars().start_date = now + 3600;
    for (cmStep *x : s) admit(x);

    EXPECT_EQ(held->state_code, Step::HOLD);
    EXPECT_EQ(both->state_code, Step::HOLD) << "the hold test comes before the start date";
    EXPECT_EQ(negotiator->holdpath.count(), 2);
    EXPECT_EQ(later->state_code, Step::DEFERRED);
    EXPECT_EQ(later->_deferred_until, static_cast<int64_t>(now + 3600));
    EXPECT_EQ(negotiator->deferred_queue.count(), 1);
    EXPECT_EQ(past->state_code, Step::IDLE);
    EXPECT_EQ(past->_deferred_until, 0);
    // Held and deferred steps are not counted as queued.
    EXPECT_EQ(u->steps_queued, 1);
    // The three are "held", "later" and "both". The fourth step, "past", is the one counted in
    // steps_queued.
    EXPECT_EQ(held->_user_class_rec->not_queued_queue.count(), 3);
    EXPECT_EQ(negotiator->globalwaitpath.count(), 1);

    // Releasing the hold takes the step back into the admission.
    held->flags &= ~Step::FLAG_USER_HOLD;
    // The hold flag has to be cleared first, because the admission tests it again and would send
    // the step straight back to Hold.
    readmit(held);
    EXPECT_EQ(held->state_code, Step::IDLE);
    EXPECT_TRUE(step_queued(held));
    // What remains is "both", whose system hold is untouched by the release of the other step.
    EXPECT_EQ(negotiator->holdpath.count(), 1);
    EXPECT_EQ(negotiator->globalwaitpath.count(), 2);
    EXPECT_EQ(u->steps_queued, 2);

    // A step of a fast-path class waits in the fast path.
    cmStep *quick = job_steps("uma", {"quick"}, {}, "quick", 2)[0];
    admit(quick);
    EXPECT_EQ(contents(negotiator->fastpath), (std::vector<cmStep *>{quick}));
    // Unchanged by the new step: the fast path takes the place of the global queue and doesn't add
    // to it.
    EXPECT_EQ(negotiator->globalwaitpath.count(), 2);
}

TEST_F(StepQueuesTest, PreemptedStepsWaitByWhoPreemptedThem) {
    std::vector<cmStep *> s = job_steps("uma", {"by_user", "by_step"});
    cmStep *by_user = s[0], *by_step = s[1];
    UserRec *u = by_user->_user_rec;
    for (cmStep *x : s) {
        admit(x);
        run(x);
    }
    // Set before the move, as the preemptor decides which of the two preempted queues takes the
    // step. The other step has none and so counts as preempted by its user.
    by_step->_preemptor = "sched1.7.0";
    move(by_user, Step::PREEMPTED);
    move(by_step, Step::PREEMPTED);
    EXPECT_EQ(negotiator->userpreemptedpath.count(), 1);
    EXPECT_EQ(contents(negotiator->systempreemptedpath), (std::vector<cmStep *>{by_step}));
    EXPECT_EQ(u->user_preempted_steps_queued, 1);
    EXPECT_EQ(u->sys_preempted_steps_queued, 1);
    // The group record and the record of the user in the class keep the same two counts as the
    // user, and each has to be moved along with the queues.
    EXPECT_EQ(by_user->_group_rec->sys_preempted_steps_queued, 1);
    EXPECT_EQ(by_user->_user_class_rec->user_preempted_steps_queued, 1);
    EXPECT_EQ(u->running, 0);
    EXPECT_EQ(exec->running_steps.count(), 0);
    // Positions are not kept up to date by the moves; they exist after this call, which numbers
    // the queues.
    negotiator->update_queue_info();
    EXPECT_EQ(by_step->queue_id, cm::QUEUE_SYSTEM_PREEMPTED);
    EXPECT_EQ(by_step->queue_position, 1);

    // Back to waiting: out of the preempted queues, counts undone.
    move(by_user, Step::IDLE);
    move(by_step, Step::IDLE);
    EXPECT_EQ(negotiator->userpreemptedpath.count(), 0);
    EXPECT_EQ(negotiator->systempreemptedpath.count(), 0);
    EXPECT_EQ(u->user_preempted_steps_queued, 0);
    EXPECT_EQ(u->sys_preempted_steps_queued, 0);
    // The step does wait in the global queue again, but leaving the preempted queue cleared its
    // position and nobody has asked for a new numbering.
    EXPECT_EQ(by_step->queue_id, 0);
    EXPECT_EQ(negotiator->globalwaitpath.count(), 2);
    // The old machine is forgotten, so the step has to be assigned one again before it can run.
    EXPECT_EQ(by_step->_run_mach_count, 0);
}

// ------------------------------------------------------------ limits

TEST_F(StepQueuesTest, MaxqueuedZeroPutsNewStepsInNotQueued) {
    std::vector<cmStep *> s = job_steps("lim", {"a", "b"});
    for (cmStep *x : s) admit(x);
    for (cmStep *x : s) {
        EXPECT_EQ(x->state_code, Step::NOTQUEUED);
        // The flag names whose limit held the step back, which tells it apart from a step that is
        // not queued because of a dependency.
        EXPECT_TRUE(x->flags & cmStep::HELD_BY_USER);
        EXPECT_FALSE(step_queued(x));
    }
    UserRec *u = s[0]->_user_rec;
    EXPECT_EQ(u->steps_queued, 0);
    EXPECT_TRUE(u->flags & UserRec::FLAG_AT_LIMIT);
    // A refused step is still filed, both with its class and with its user in the class, so that
    // it can be found when room appears.
    EXPECT_EQ(s[0]->_class_rec->not_queued_queue.count(), 2);
    EXPECT_EQ(s[0]->_user_class_rec->not_queued_queue.count(), 2);
    EXPECT_EQ(negotiator->globalwaitpath.count(), 0);
}

TEST_F(StepQueuesTest, MaxIdleCountsRunningStepsOut) {
    std::vector<cmStep *> s = job_steps("idle2", {"a", "b", "c", "d"});
    admit(s[0]);
    admit(s[1]);
    run(s[0]);
    // Two queued of which one runs: one idle, room for one more.
    admit(s[2]);
    EXPECT_EQ(s[2]->state_code, Step::IDLE);
    EXPECT_TRUE(step_queued(s[2]));
    // Now three are queued and one runs, which makes 3 - 1 = 2 idle. That is the limit of two, so
    // the fourth step is held back.
    admit(s[3]);
    EXPECT_EQ(s[3]->state_code, Step::NOTQUEUED);
    EXPECT_TRUE(s[3]->flags & cmStep::HELD_BY_USER);
    EXPECT_EQ(s[0]->_user_rec->steps_queued, 3);

    // The running step ends: two idle of two allowed, still no room.
    move(s[0], Step::COMPLETED);
    EXPECT_EQ(s[3]->state_code, Step::NOTQUEUED);
    // Another starts and ends: its place goes to the held-back step.
    run(s[1]);
    // The end of s[1] leaves s[2] as the one queued step, so one of the two idle places is free.
    // The same move that ends s[1] also admits s[3].
    move(s[1], Step::COMPLETED);
    EXPECT_EQ(s[3]->state_code, Step::IDLE);
    EXPECT_TRUE(step_queued(s[3]));
    EXPECT_FALSE(s[3]->flags & cmStep::HELD_BACK);
    // The count is made up of s[2], which waited all along, and s[3], which has just been let in.
    EXPECT_EQ(s[0]->_user_rec->steps_queued, 2);
    EXPECT_EQ(contents(negotiator->globalwaitpath), (std::vector<cmStep *>{s[2], s[3]}));
}

TEST_F(StepQueuesTest, MaxRunningMarksWaitingStepsForRescanOnlyWhenTheLimitWasReached) {
    for (const char *user : {"run2", "run3"}) {
        // The fourth character of the user name gives the job number: "run2" makes job 1 and
        // "run3" job 2. The number also serves below to tell the user at the limit from the other.
        int number = user[3] == '2' ? 1 : 2;
        std::vector<cmStep *> s = job_steps(user, {"a", "b", "c"}, {}, "batch", number);
        for (cmStep *x : s) admit(x);
        run(s[0]);
        run(s[1]);
        ClassRec *c = s[2]->_class_rec;
        // Both marks are reset after the two starts, so whatever is found afterwards was set by
        // the completion alone.
        c->flags &= ~ClassRec::FLAG_RESCAN;
        s[2]->_rescan_time = -1;
        move(s[0], Step::COMPLETED);
        // Each user has two steps running when the first one ends. For "run2" that is the full
        // limit and the end opens a place; for "run3" a third step could have run before, so
        // nothing changes for the waiting step.
        bool at_limit = number == 1;  // two running of two allowed
        EXPECT_EQ((c->flags & ClassRec::FLAG_RESCAN) != 0, at_limit) << user;
        EXPECT_EQ(s[2]->_rescan_time != -1, at_limit) << user;
        move(s[1], Step::COMPLETED);
    }
}

// ------------------------------------------------------------ dependencies

TEST_F(StepQueuesTest, DependencyUndecidedWaitsCountedAsDependent) {
    // The expression names the other step by its name and compares that step's return code, which
    // doesn't exist until the step has ended.
    std::vector<cmStep *> s = job_steps("uma", {"first", "second"}, {"", "first == 0"});
    for (cmStep *x : s) admit(x);
    cmStep *second = s[1];
    UserRec *u = second->_user_rec;
    EXPECT_EQ(second->state_code, Step::NOTQUEUED);
    EXPECT_TRUE(second->hasDependency());
    EXPECT_FALSE(step_queued(second));
    // A step waiting for a dependency is counted in steps_queued and once more in
    // dependent_steps_queued, although step_queued() is false for it. Both counts have to be
    // undone when it leaves.
    EXPECT_EQ(u->steps_queued, 2);
    EXPECT_EQ(u->dependent_steps_queued, 1);
    EXPECT_EQ(second->_group_rec->dependent_steps_queued, 1);
    EXPECT_EQ(second->_user_class_rec->dependent_steps_queued, 1);
    EXPECT_EQ(second->_user_class_rec->not_queued_queue.count(), 1);
    EXPECT_EQ(negotiator->globalwaitpath.count(), 1);

    // Removed while it waits: counted out once.
    move(second, Step::REMOVED);
    EXPECT_EQ(u->steps_queued, 1);
    EXPECT_EQ(u->dependent_steps_queued, 0);
    EXPECT_EQ(second->_user_class_rec->dependent_steps_queued, 0);
    move(second, Step::TERMINATED);
    // Ending the step a second time must not lower the counts again: the 1 left here belongs to
    // "first", which is still waiting.
    EXPECT_EQ(u->steps_queued, 1);
    EXPECT_EQ(u->dependent_steps_queued, 0);
}

TEST_F(StepQueuesTest, DependencyDecidedWhenTheStepItNamesEnds) {
    struct Case {
        int exit_status;
        int state;  // of the dependent step afterwards
    } cases[] = {{0, Step::IDLE}, {1, Step::NOTRUN}};
    int number = 1;
    for (const Case &c : cases) {
        // The negotiator lives through both cases, so the orders recorded in one would otherwise
        // be seen in the next.
        recording->not_run.clear();
        std::vector<cmStep *> s =
            job_steps("uma", {"first", "second"}, {"", "first == 0"}, "batch", number++);
        for (cmStep *x : s) admit(x);
        cmStep *first = s[0], *second = s[1];
        UserRec *u = first->_user_rec;
        // Ended steps stay in this queue until they are terminated. The second case starts with
        // the two steps of the first one in it, so it compares the growth and not the total.
        int done_before = negotiator->completedpath.count();
        run(first);
        first->completion_code = c.exit_status << 8;
        // Ending "first" also settles "second" within this one move. Exit status 0 makes "first ==
        // 0" true and the step goes Idle; exit status 1 is stored as 256 >> 8 = 1, the test is
        // false and the step becomes Not Run.
        move(first, Step::COMPLETED);
        EXPECT_EQ(second->state_code, c.state) << "exit " << c.exit_status;
        EXPECT_EQ(u->dependent_steps_queued, 0);
        EXPECT_FALSE(second->hasDependency());
        if (c.state == Step::IDLE) {
            EXPECT_TRUE(step_queued(second));
            EXPECT_EQ(contents(negotiator->globalwaitpath), (std::vector<cmStep *>{second}));
            EXPECT_EQ(u->steps_queued, 1);
            EXPECT_TRUE(recording->not_run.empty());
            // Takes the step out of the global queue, so that the check for an empty queue below
            // holds for both cases.
            move(second, Step::REMOVED);
        } else {
            string messages;
            second->getMessages(messages);
            std::string text = messages.data();
            std::string expect = "2544-869 Step " + std::string(second->id().data()) +
                                 " was marked \"not runnable\" at ";
            EXPECT_NE(text.find(expect), std::string::npos) << text;
            EXPECT_NE(text.find(" due to dependency.\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("\n due"), std::string::npos)
                << "the time text keeps no line end: " << text;
            EXPECT_EQ(attribute_text(second->job(), "machine.second"), "");
            EXPECT_EQ(recording->not_run, (std::vector<std::string>{second->id().data()}));
            // Both steps of the job ended: "first" by completing, "second" by being marked as not
            // run.
            EXPECT_EQ(negotiator->completedpath.count(), done_before + 2);
            EXPECT_EQ(u->steps_queued, 0);
            EXPECT_EQ(second->_cm_job->active_steps, 0) << "both steps ended";
        }
        EXPECT_EQ(negotiator->globalwaitpath.count(), 0);
    }
}

TEST_F(StepQueuesTest, DependencyTextIsOneExpressionOnItsOwn) {
    // Pasted into "DEPENDENCY = (%s)" this would read
    // (first == 0) || (1 == 1) and be true at once.
    std::vector<cmStep *> s = job_steps("uma", {"first", "second"}, {"", "first == 0) || (1 == 1"});
    for (cmStep *x : s) admit(x);
    // "first" has not ended, so nothing is decided yet. Had the second half of the text counted as
    // an alternative, the step would be Idle and queued by now.
    EXPECT_EQ(s[1]->state_code, Step::NOTQUEUED);
    EXPECT_TRUE(s[1]->hasDependency());
    EXPECT_FALSE(step_queued(s[1]));
}

// ------------------------------------------------------------ admission order

TEST_F(StepQueuesTest, NewStepOfHigherUserPriorityTakesTheBestKeysOfTheUsersClass) {
    std::vector<cmStep *> s = job_steps("uma", {"early", "urgent"});
    cmStep *early = s[0], *urgent = s[1];
    early->sysprio = early->computed_sysprio = 10;
    urgent->sysprio = urgent->computed_sysprio = 5;
    urgent->user_priority = 90;
    // Saved before the admission, which hands the number on to the other step.
    uint32_t early_arrival = early->_sequence_number;
    admit(early);
    admit(urgent);
    // The user's own order puts "urgent" first; the system queues follow it.
    EXPECT_EQ(contents(urgent->_user_class_rec->queued_queue),
              (std::vector<cmStep *>{urgent, early}));
    EXPECT_EQ(contents(negotiator->globalwaitpath), (std::vector<cmStep *>{urgent, early}));
    // The best set of keys, sysprio 10 with the earlier arrival, goes to the first step of the
    // user's queue, and the second step gets the 5. The keys as a whole stay the same, so the user
    // gains nothing over other users by reordering steps.
    EXPECT_EQ(urgent->sysprio, 10);
    EXPECT_EQ(early->sysprio, 5);
    // The value the step had before the exchange is kept here, as sysprio itself now holds the one
    // it was given.
    EXPECT_EQ(early->previous_sysprio, 10);
    EXPECT_EQ(urgent->_sequence_number, early_arrival);
    EXPECT_EQ(contents(urgent->_group_class_rec->queued_queue),
              (std::vector<cmStep *>{urgent, early}));
}

// ------------------------------------------------------------ positions

TEST_F(StepQueuesTest, QueuePositionsAreNumberedWhenAQueryAsksAndAfterAnInsertionOnly) {
    std::vector<cmStep *> s = job_steps("uma", {"a", "b", "c", "d"});
    // The fourth step is left out on purpose: it shows the position of a step in no queue, and
    // later serves as the new arrival.
    for (int i = 0; i < 3; i++) admit(s[i]);
    negotiator->update_queue_info();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s[i]->queue_id, cm::QUEUE_GLOBAL_WAIT);
        EXPECT_EQ(s[i]->queue_position, i + 1);
    }
    // The numbering clears the marks that an insertion sets, so another query finds nothing to do
    // until the next insertion.
    EXPECT_EQ(negotiator->queue_dirty_flags, 0);

    // A job query reads the positions from the steps it sends.
    datum block{nullptr, 0};
    {
        // The inner scope ends the writing stream before the block is read back by a second one.
        MzStream out(&block, 0);
        ASSERT_TRUE(Element::route_encode(out, s[0]->job()));
        out.endofrecord(1);
    }
    Element *got = nullptr;
    {
        MzStream in(&block, 1);
        // The decoder asks this function whether the element is acceptable. The cast gives null
        // for anything that is not a Job.
        ASSERT_TRUE(Element::route_decode(
            in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    }
    // The block was filled by the stream and is freed here by the caller. The decoded job is used
    // after that, so it doesn't read from the block.
    std::free(block.dptr);
    Job *answer = dynamic_cast<Job *>(got);
    ASSERT_NE(answer, nullptr);
    // Holds the decoded job while its steps are read; the matching rel_ref lets it go.
    answer->get_ref("test");
    std::vector<int> positions;
    for (cmStep *x : steps_of(answer)) positions.push_back(x->queue_position);
    // The 0 belongs to "d", which has not been admitted yet.
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 0}));
    answer->rel_ref("test");

    // Leaving the queue clears the step's own position only.
    run(s[0]);
    EXPECT_EQ(s[0]->queue_id, 0);
    EXPECT_EQ(s[0]->queue_position, 0);
    negotiator->update_queue_info();
    // A gap is accepted here: leaving the queue doesn't mark it for numbering, so the call changes
    // nothing and the remaining steps keep 2 and 3.
    EXPECT_EQ(s[1]->queue_position, 2);
    EXPECT_EQ(s[2]->queue_position, 3);

    // The next arrival renumbers the queue.
    admit(s[3]);
    negotiator->update_queue_info();
    EXPECT_EQ(s[1]->queue_position, 1);
    EXPECT_EQ(s[2]->queue_position, 2);
    EXPECT_EQ(s[3]->queue_position, 3);
}

// ------------------------------------------------------------ reconciliation

TEST_F(StepQueuesTest, ResentStepsAreReconciledByTheTable) {
    struct Case {
        const char *what;
        int held;      // the negotiator's state
        int reported;  // the schedd's
        int expected;
    } cases[] = {
        {"pending reported pending is starting", Step::PENDING, Step::PENDING, Step::STARTING},
        {"pending reported idle: nothing", Step::PENDING, Step::IDLE, Step::PENDING},
        {"running reported idle: mismatch", Step::RUNNING, Step::IDLE, Step::RUNNING},
        {"starting reported running", Step::STARTING, Step::RUNNING, Step::RUNNING},
        {"running reported complete pending", Step::RUNNING, Step::COMPLETE_PENDING, Step::RUNNING},
        {"starting reported completed", Step::STARTING, Step::COMPLETED, Step::COMPLETED},
        {"remove pending: nothing", Step::REMOVE_PENDING, Step::RUNNING, Step::REMOVE_PENDING},
        {"idle reported running: mismatch", Step::IDLE, Step::RUNNING, Step::IDLE},
        // States that no queue takes: the negotiator keeps its own.
        {"running reported rejected", Step::RUNNING, Step::REJECTED, Step::RUNNING},
        {"running reported vacated", Step::RUNNING, Step::VACATED, Step::RUNNING},
        {"running reported submission error", Step::RUNNING, Step::SUBMISSION_ERR, Step::RUNNING},
        {"starting reported state 40", Step::STARTING, 40, Step::STARTING},
    };
    int number = 1;
    for (const Case &c : cases) {
        cmStep *step = job_steps("uma", {"r"}, {}, "batch", number++)[0];
        admit(step);
        // The admission already leaves a step Idle, so the other states need a machine and a move.
        // Remove Pending is reached through Running, as the step must have something to be removed
        // from.
        if (c.held != Step::IDLE) {
            assign(step, exec);
            move(step, c.held == Step::REMOVE_PENDING ? Step::RUNNING : c.held);
            if (c.held == Step::REMOVE_PENDING) move(step, Step::REMOVE_PENDING);
        }
        // A bare step that carries the reported state and completion code and is never queued
        // itself. It lives on the one reference taken here until the call has returned.
        cmStep *report = new cmStep;
        report->get_ref("test");
        report->state_code = c.reported;
        report->completion_code = 7 << 8;
        // Set by hand to mark the step as waiting for its schedd's word. Every row must clear it,
        // also those where the report changes nothing.
        step->_cm_flags |= cmStep::CM_VERIFY;
        negotiator->update_step_queue(step, report);
        report->rel_ref("test");
        EXPECT_EQ(step->state_code, c.expected) << c.what;
        EXPECT_FALSE(step->_cm_flags & cmStep::CM_VERIFY) << c.what;
        // Just one row ends the step. Its code comes from the report, 7 << 8, and the job records
        // the exit status 7 from it, so the code must have been copied before the step was filed
        // as completed.
        if (c.expected == Step::COMPLETED) {
            EXPECT_EQ(step->completion_code, 7 << 8) << c.what;
            EXPECT_EQ(attribute_int(step->job(), "r"), 7) << c.what;
        }
    }
}

TEST_F(StepQueuesTest, ResentHoldAndDeferredStepsAreFiledByTheIdlePath) {
    std::vector<cmStep *> s = job_steps("uma", {"h", "d"});
    for (cmStep *x : s) {
        admit(x);
        run(x);
    }
    UserRec *u = s[0]->_user_rec;
    cmStep *hold = new cmStep, *deferred = new cmStep;
    hold->get_ref("test");
    deferred->get_ref("test");
    hold->state_code = Step::HOLD;
    // The flag, and for the other report the start date, has to come with the state, because the
    // admission tests these and not the state name alone.
    hold->flags = Step::FLAG_USER_HOLD;
    deferred->state_code = Step::DEFERRED;
    deferred->editStepVars().start_date = time(nullptr) + 600;
    negotiator->update_step_queue(s[0], hold);
    negotiator->update_step_queue(s[1], deferred);
    hold->rel_ref("test");
    deferred->rel_ref("test");
    EXPECT_EQ(s[0]->state_code, Step::HOLD);
    EXPECT_EQ(negotiator->holdpath.count(), 1);
    EXPECT_EQ(s[1]->state_code, Step::DEFERRED);
    EXPECT_EQ(negotiator->deferred_queue.count(), 1);
    // Both steps were running, so the machine and the user's counts have to be cleared before the
    // steps are filed anew. The user's queued count falls from 2 to 0, as neither state counts as
    // queued.
    EXPECT_EQ(exec->running_steps.count(), 0);
    EXPECT_EQ(u->running, 0);
    EXPECT_EQ(u->steps_queued, 0);
    EXPECT_EQ(negotiator->cycle_wanted, 1);
}

TEST_F(StepQueuesTest, NotQueuedStepOfADownScheddReturnsThroughTheAdmission) {
    cmStep *step = job_steps("uma", {"a"})[0];
    // Set before the admission, which then files the step as not queued although no limit is
    // reached.
    step->flags |= Step::FLAG_SCHEDD_DOWN;
    admit(step);
    EXPECT_EQ(step->state_code, Step::NOTQUEUED);
    EXPECT_FALSE(step_queued(step));
    cmStep *report = new cmStep;
    report->get_ref("test");
    report->state_code = Step::IDLE;
    // Reset so that the 1 expected at the end can come from the reconciliation alone.
    negotiator->cycle_wanted = 0;
    negotiator->update_step_queue(step, report);
    report->rel_ref("test");
    EXPECT_EQ(step->state_code, Step::IDLE);
    EXPECT_TRUE(step_queued(step));
    EXPECT_FALSE(step->flags & Step::FLAG_SCHEDD_DOWN);
    EXPECT_EQ(negotiator->globalwaitpath.count(), 1);
    // One and not two: the step is counted by its way back through the admission, not by its first
    // arrival.
    EXPECT_EQ(step->_user_rec->steps_queued, 1);
    EXPECT_EQ(negotiator->cycle_wanted, 1);
}

// ------------------------------------------------------------ arrivals

TEST_F(StepQueuesTest, NewStepsArrivingHeldDeferredOrNotQueuedAreAdmitted) {
    struct Case {
        int arrives;
        int flags;
        bool later;
        int expected;
    } cases[] = {
        {Step::HOLD, Step::FLAG_USER_HOLD, false, Step::HOLD},
        {Step::DEFERRED, 0, true, Step::DEFERRED},
        {Step::DEFERRED, 0, false, Step::IDLE},
        {Step::NOTQUEUED, 0, false, Step::IDLE},
    };
    int number = 1;
    for (const Case &c : cases) {
        cmStep *step = job_steps("uma", {"a"}, {}, "batch", number++)[0];
        // Overrides the Idle state of job_steps before the admission. The admission judges anew: a
        // deferred step without a later start date and a not queued step with no limit against it
        // both become Idle.
        step->state_code = c.arrives;
        step->flags |= c.flags;
        if (c.later) step->editStepVars().start_date = time(nullptr) + 600;
        admit(step);
        EXPECT_EQ(step->state_code, c.expected) << "arrived in " << c.arrives;
    }
    // A state no queue takes is refused with a message, not admitted.
    cmStep *step = job_steps("uma", {"a"}, {}, "batch", number++)[0];
    step->state_code = Step::REJECTED;
    LogCapture log(D_ALWAYS);
    // Called directly, because admit would enter the step in the tree and expects success.
    EXPECT_EQ(negotiator->add_step_queue(step), 0);
    // The four are the steps of the cases above, so the refused step was not entered for its
    // schedd.
    EXPECT_EQ(schedd->schedd_steppath.count(), 4);
}

TEST_F(StepQueuesTest, StepRefusedAtInitialisationIsNotAdmitted) {
    // Built without job_steps, which expects initialize() to succeed.
    cmJob *job = routed_job("uma", {{"batch", "physics", Step::IDLE}});
    cmStep *step = steps_of(job)[0];
    negotiator->cm_config = nullptr;  // no user stanza and no "default"
    EXPECT_EQ(step->initialize(), 0);
    // Put back before the admission is tried, so the refusal below comes from the failed
    // initialisation and not from the lack of a configuration.
    negotiator->cm_config = config;
    EXPECT_EQ(negotiator->add_step_queue(step), 0);
    EXPECT_EQ(schedd->schedd_steppath.count(), 0);
}

}  // namespace
