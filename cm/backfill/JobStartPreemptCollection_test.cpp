// The start collection on an in-process negotiator with the backfill
// scheduler: which steps become starting entries, the shared and the
// to-be-preempted preempt-pending entries, the stuck entries, the extra held
// in the virtual plan, and the dispatch of starts and resumes with their
// orders to the schedd.
#include "cm/backfill/JobStartPreemptCollection.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/state/GroupRec.h"
#include "cm/backfill/Hard.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/outbound/JobTerminateGroup.h"
#include "cm/backfill/PreemptPendingCMStepContainer.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/state/UserRec.h"
#include "testing/LogCapture.h"
#include "testing/StepFixture.h"
#include "util/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

// The fixture runs each test body with the collection's write lock held, from SetUp to TearDown,
// and tests reach the collection's own locking passes through hook(). Steps are built by placed(),
// running() or coscheduled_pair(), enter by add(), and are then moved on by a report or a pass.
// The checks read three things: step state, waiting orders, and real or virtual use.
class StartCollectionTest : public StepFixture {
  protected:
    // The base fixture has to run first, because its negotiator and machines are reworked here.
    // Its scheduler is deleted before the backfill one takes its place, and the negotiator holds
    // the new one from then on.
    void SetUp() override {
        StepFixture::SetUp();
        delete negotiator->scheduler;
        negotiator->scheduler = hard = new Hard;
        now = time(nullptr);
        // After the reset there is one virtual space, V0, starting at now. Tests that need more
        // call addVirtualSpace, so a single call brings the count to 2.
        virtual_spaces()->reset(now);
        for (cmMachine *m : machines) {
            // Each machine goes on the server path and also gets the matching state flag. Both are
            // set by hand, and a later test clears just the flag to make a machine unavailable to
            // a dispatch.
            ASSERT_EQ(negotiator->serverpath.enqueue(m, m), 1);
            m->state_flags |= cmMachine::ON_SERVERPATH;
        }
        coll = JobStartPreemptCollection::instance();
        // As the report processing holds it.
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "test");
    }

    void TearDown() override {
        // The collection is a singleton that outlives the test, so entries left behind would show
        // up in the next one. Each pass removes one element and reads the container again, so no
        // iterator is held across a removal.
        while (!coll->starting_steps.empty())
            coll->removeStartingCMStep(coll->starting_steps.back());
        while (!coll->preempt_pending.empty())
            coll->destroyPreemptPending(*coll->preempt_pending.begin());
        // This list holds pointers to preempt-pending entries, so clearing it only drops the
        // pointers and must not delete anything.
        coll->to_be_preempted.clear();
        // The availability space is built on demand and refers to this test's steps. Setting the
        // pointer to null after the delete keeps the next test from using the old one.
        delete negotiator->availability_space;
        negotiator->availability_space = nullptr;
        mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
        virtual_spaces()->reset(0);
        StepFixture::TearDown();
    }

    // An admitted Idle step of one task on each listed machine, planned
    // there.
    cmStep *placed(const std::vector<int> &on, int64_t hard_limit = 600) {
        cmStep *s = idle_step(1, 1, hard_limit);
        plan(s, on);
        return s;
    }
    // As the virtual assignment plans it.
    void plan(cmStep *s, const std::vector<int> &on) {
        // The list must name at least one machine, since the first machine is read from slot 0 at
        // the end. Usages are appended, so planning a step twice would list its machines twice.
        // For {0, 1} the step gets two usages of one instance each, a run array of m0 and m1 with
        // count 2, and m0 as its first machine.
        s->_node_usages.resize(1);
        for (int i : on) s->_node_usages[0].push_back({machines[static_cast<size_t>(i)], 1});
        s->refreshMachineList();
        const int needed = static_cast<int>(on.size());
        // The step's array is replaced only when it is missing or too short, and a longer one is
        // reused. The count, not the size, tells how many slots are in use.
        if (s->_run_mach == nullptr || s->_run_mach_size < needed) {
            delete[] s->_run_mach;
            s->_run_mach = new cmMachine *[static_cast<size_t>(needed)]();
            s->_run_mach_size = needed;
        }
        s->_run_mach_count = 0;
        for (int i : on) s->_run_mach[s->_run_mach_count++] = machines[static_cast<size_t>(i)];
        s->_first_machine = s->_run_mach[0];
    }
    // A step running on the machines, charged in real.
    cmStep *running(const std::vector<int> &on, int state = Step::RUNNING) {
        // The charge comes after the move and needs the plan from placed(), which names the
        // machines to charge. A real charge also shows in the virtual amounts, so used(0) is 1 for
        // a step running on m0.
        cmStep *s = placed(on);
        move(s, state);
        PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
        return s;
    }
    // A job of two coscheduled steps, the first on m0, the second on m1.
    std::vector<cmStep *> coscheduled_pair() {
        // Every call takes a new job number, so pairs made in one test do not clash. The node
        // counts and the coschedule flag are set before initialize(), and each step is queued and
        // admitted before it is planned.
        cmJob *job =
            routed_job("bob", {{"small", "physics", Step::IDLE}, {"small", "physics", Step::IDLE}},
                       ++job_number);
        std::vector<cmStep *> set = steps_of(job);
        for (size_t i = 0; i < set.size(); i++) {
            cmStep *s = set[i];
            s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
            UiLink<Node> *cur = nullptr;
            Node *n = s->nodes._list.next(cur);
            n->min_instances = n->max_instances = n->initiator_count = 1;
            EXPECT_EQ(s->initialize(), 1);
            string id = s->id();
            EXPECT_EQ(negotiator->global_steppath.enqueue(s, &id), 1);
            admitted.push_back(s);
            EXPECT_EQ(negotiator->add_step_queue(s), 1);
            plan(s, {static_cast<int>(i)});
        }
        return set;
    }

    // The caller's hold on the step while it enters the collection.
    void add(cmStep *s, std::vector<cmStep *> preempt = {}, std::vector<cmStep *> wait = {}) {
        // The step lock is taken before the call and released after it, so the step stays held
        // while it is either dispatched at once or turned into an entry. The preempt list becomes
        // direct dependencies and the wait list indirect ones.
        s->stepLock().pr_promote();
        coll->addStartingCMStep(s, preempt, wait);
        s->stepLock().v();
    }
    // This goes straight to the dispatch without making an entry, so a test sees only what the
    // dispatch itself does to the step, the queue and the virtual range.
    void dispatch(cmStep *s) {
        s->stepLock().pr_promote();
        coll->dispatchStartCMStepTransaction(s);
        s->stepLock().v();
    }
    // A hook takes the collection's lock itself.
    template <class F>
    void hook(F f) {
        // The lock is given up just around the call and taken again before any check, so the rest
        // of the test still runs under it. Event handlers are called without this wrapper, because
        // they expect the lock to be held.
        mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
        f();
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "test");
    }
    // A step without an entry has NO_POSITION, which gives a null entry here. Tests use that to
    // tell a waiting step from one that was dispatched or dropped.
    StartingCMStepContainer *entry_of(cmStep *s) {
        return coll->startingEntry(coll->findStartingStep(s));
    }
    int orders() { return schedd->schedd_queue->pending(); }
    // Orders in the group of terminate orders waiting last on the schedd's
    // queue (0 when the last waiting transaction is not such a group).
    size_t last_terminate_group() {
        size_t n = 0;
        // The callback only looks at the last waiting transaction and returns false, as it joins
        // nothing to it. A failed cast leaves the count at 0.
        schedd->schedd_queue->joinLast([&](OutboundTransAction *tx) {
            if (auto *g = dynamic_cast<JobTerminateGroup *>(tx)) n = g->size();
            return false;
        });
        return n;
    }
    // The virtual amount includes real charges as well as extras held for waiting steps. A waiting
    // entry on a free machine therefore gives 1 here while the real amount is still 0.
    int used(int i, int space = 0) {
        return machines[static_cast<size_t>(i)]->steps_running.getVirtual(space);
    }

    // Every virtual amount the tracker moves for these steps, space by space.
    std::vector<int> virtual_amounts() {
        // The amounts are listed in a fixed order, so two snapshots can be compared as whole
        // vectors. Their length depends on the spaces and the admitted steps, so neither may
        // change between the two calls.
        std::vector<int> out;
        VirtualSpaces *vs = virtual_spaces();
        for (int k = 0; k < vs->count; k++) {
            for (cmMachine *m : machines) {
                out.push_back(m->steps_running.getVirtual(k));
                out.push_back(m->tasks_running.getVirtual(k));
                out.push_back(m->get_runclass(small)->initiators_in_use.getVirtual(k));
            }
            out.push_back(schedd->steps_scheduled.getVirtual(k));
            out.push_back(small->steps_running.getVirtual(k));
            out.push_back(small->cur_total_tasks.getVirtual(k));
            for (cmStep *s : admitted) {
                if (s->_user_rec) out.push_back(s->_user_rec->steps_running.getVirtual(k));
                if (s->_group_rec) out.push_back(s->_group_rec->cur_total_tasks.getVirtual(k));
                if (s->_user_class_rec)
                    out.push_back(s->_user_class_rec->steps_running.getVirtual(k));
            }
        }
        return out;
    }

    // This is the same object as negotiator->scheduler, kept under its own type so that tests can
    // add virtual spaces.
    Hard *hard = nullptr;
    JobStartPreemptCollection *coll = nullptr;
    time_t now = 0;
};

// ------------------------------------------------------------ entries

TEST_F(StartCollectionTest, AStepWithNothingToWaitForIsDispatchedWithoutBecomingAnEntry) {
    cmStep *s = placed({0});
    // The flag is cleared first so that finding it true afterwards shows that the direct start set
    // it.
    s->preempt_wait_list_valid = false;
    const int before = orders();
    add(s);
    EXPECT_TRUE(coll->starting_steps.empty());
    EXPECT_EQ(coll->findStartingStep(s), JobStartPreemptCollection::NO_POSITION);
    EXPECT_EQ(s->state_code, Step::PENDING);
    EXPECT_EQ(s->_waiting_start, 0);
    EXPECT_TRUE(s->preempt_wait_list_valid);
    EXPECT_EQ(orders(), before + 1) << "its start order";
    EXPECT_EQ(machines[0]->steps_running.getReal(), 1) << "charged in real";
    EXPECT_EQ(coll->buildPreemptWaitList(s), 0);
}

TEST_F(StartCollectionTest, AMarkedStepWaitsAsAnEntryAndStartsAtTheNextStartablePass) {
    // The availability space has to exist before the step is added, or there would be nothing for
    // the new entry to be recorded in and the lookups below would go through a null pointer.
    negotiator->getClusterAvailabilityVSpace();
    cmStep *s = placed({0});
    // The mark alone makes the step wait, even with empty preempt and wait lists. Nothing blocks
    // the entry, so the next startable pass can start it.
    s->_preempt_dependency = 1;
    const int before = orders();
    add(s);
    ASSERT_EQ(coll->starting_steps.size(), 1u);
    StartingCMStepContainer *e = entry_of(s);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->method, PRT::TERMINATE);
    EXPECT_EQ(s->state_code, Step::IDLE);
    EXPECT_EQ(s->_waiting_start, 1);
    EXPECT_FALSE(s->isSchedulable());
    EXPECT_FALSE(s->preempt_wait_list_valid);
    EXPECT_EQ(used(0), 1) << "its extra is held in V0";
    EXPECT_EQ(machines[0]->steps_running.getReal(), 0);
    EXPECT_EQ(orders(), before);
    EXPECT_GE(negotiator->availability_space->findStartingCMStepContainer(s), 0);

    // The pass returns the extra, taking V0 from 1 to 0, and then the start charges in real,
    // taking it back to 1. Were the extra still held, V0 would show 2.
    hook([&] { coll->startStartableCMSteps(); });
    EXPECT_TRUE(coll->starting_steps.empty());
    EXPECT_EQ(s->state_code, Step::PENDING);
    EXPECT_EQ(s->_waiting_start, 0);
    EXPECT_EQ(orders(), before + 1);
    EXPECT_EQ(machines[0]->steps_running.getReal(), 1);
    EXPECT_EQ(used(0), 1) << "the extra went back before the real charge";
    EXPECT_LT(negotiator->availability_space->findStartingCMStepContainer(s), 0)
        << "no container is left pointing at the destroyed entry";
    EXPECT_GE(negotiator->availability_space->findCMStepContainer(s), 0) << "recorded as running";
}

// One preemptee has one entry however many starting steps need it. The entry names only the latest
// as preemptor, while each starting step keeps its own pointer to it, so it must live until the
// last of them lets go.
TEST_F(StartCollectionTest, TwoStartingStepsPreemptingOneStepShareItsEntry) {
    cmStep *r = running({0});
    cmStep *s1 = placed({0});
    cmStep *s2 = placed({0});
    const int before = orders();
    add(s1, {r});
    ASSERT_EQ(r->state_code, Step::PREEMPT_PENDING) << "suspended by the default method";
    EXPECT_EQ(r->preempt_reason, s1->id()) << "the preemptor's id is the reason";
    EXPECT_EQ(orders(), before + 1) << "the preempt order";
    add(s2, {r});
    ASSERT_EQ(coll->preempt_pending.size(), 1u);
    PreemptPendingCMStepContainer *e = coll->findPreemptPendingStep(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->preemptor, entry_of(s2)) << "the later one preempts it";
    EXPECT_EQ(entry_of(s1)->direct_deps.front(), e);
    EXPECT_EQ(entry_of(s2)->direct_deps.front(), e);
    EXPECT_EQ(orders(), before + 1) << "a step already Preempt Pending is not preempted again";
    EXPECT_EQ(coll->buildPreemptWaitList(s1), 1);
    ASSERT_EQ(s1->rareOrDefaults().preempt_wait_list.size(), 1);
    EXPECT_EQ(s1->rareOrDefaults().preempt_wait_list[0], r->id());
    EXPECT_TRUE(s1->preempt_wait_list_valid);

    // The report frees the preemptor at once; the earlier step keeps the
    // entry until it brings its own dependencies up to date.
    move(r, Step::PREEMPTED);
    // The handler runs with the step's context locked and after the state change. It starts only
    // the named preemptor, s2, and leaves s1's dependency in place.
    r->contextLock(nullptr);
    coll->preemptSuccessEventHandler(r);
    r->contextUnLock(nullptr);
    EXPECT_EQ(s2->state_code, Step::PENDING);
    EXPECT_EQ(coll->findStartingStep(s2), JobStartPreemptCollection::NO_POSITION);
    ASSERT_NE(entry_of(s1), nullptr);
    EXPECT_EQ(coll->findPreemptPendingStep(r), e);
    EXPECT_TRUE(entry_of(s1)->isIndependent());

    // The pass lets s1 drop its finished dependency and start. With no starting step left that
    // uses it, the shared entry is destroyed too.
    hook([&] { coll->startStartableCMSteps(); });
    EXPECT_EQ(s1->state_code, Step::PENDING);
    EXPECT_TRUE(coll->starting_steps.empty());
    EXPECT_TRUE(coll->preempt_pending.empty());
}

// A step that is still starting or resuming cannot be preempted yet, so its entry is parked and no
// order goes out. Its own started or resumed report takes it off the list and sends the preempt
// order.
TEST_F(StartCollectionTest, AStartingPreempteeWaitsOnTheToBePreemptedList) {
    struct Case {
        const char *name;
        int state;
        void (*report)(cmStep *);
    } cases[] = {{"started", Step::STARTING, &JobStartedCommand::do_work},
                 {"resumed", Step::RESUME_PENDING, &JobResumedInboundTransaction::do_work}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *r = running({1}, c.state);
        cmStep *s = placed({1});
        cmStep *t = placed({2});
        const int before = orders();
        add(s, {r});
        EXPECT_EQ(r->state_code, c.state);
        EXPECT_EQ(orders(), before);
        ASSERT_EQ(coll->to_be_preempted.size(), 1u);
        PreemptPendingCMStepContainer *e = coll->findToBePreemptedStep(r);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->on_to_be_preempted_list);

        LogCapture log(D_ALWAYS);
        // Listing the same entry again is refused with an error line and the list keeps its size,
        // so a step cannot be preempted twice by one report.
        coll->addToBePreemptedStep(e);
        EXPECT_TRUE(logged(log, "BF PR: ERROR tried adding duplicate step " +
                                    std::string(r->id().data()) + " to to-be-preempted list"));
        add(t, {r});  // a second preemptor lists it no second time
        EXPECT_EQ(coll->to_be_preempted.size(), 1u);

        // Another step's start changes nothing; its own report preempts it.
        cmStep *other = running({3});
        other->contextLock(nullptr);
        coll->startSuccessEventHandler(other);
        other->contextUnLock(nullptr);
        EXPECT_EQ(coll->to_be_preempted.size(), 1u);
        // By now t has replaced s as the preemptor, so the reason carries t's id. The single order
        // sent here serves both waiting steps.
        c.report(r);
        EXPECT_TRUE(coll->to_be_preempted.empty());
        EXPECT_EQ(r->state_code, Step::PREEMPT_PENDING);
        EXPECT_EQ(r->preempt_reason, t->id()) << "for its latest preemptor";
        EXPECT_EQ(orders(), before + 1);

        // Both starting steps go once it is preempted.
        move(r, Step::PREEMPTED);
        r->contextLock(nullptr);
        coll->preemptSuccessEventHandler(r);
        r->contextUnLock(nullptr);
        // The report handler starts the current preemptor, and this pass picks up the earlier one,
        // which was still holding the shared entry.
        hook([&] { coll->startStartableCMSteps(); });
        EXPECT_EQ(s->state_code, Step::PENDING);
        EXPECT_EQ(t->state_code, Step::PENDING);
        EXPECT_TRUE(coll->starting_steps.empty());
        EXPECT_TRUE(coll->preempt_pending.empty());
        for (cmStep *x : {r, s, t, other}) move(x, Step::TERMINATED);
    }
}

// The limit is strict: at an age of 1800 seconds an entry is kept, and at 1801 it goes. Dropping
// it clears the waiting mark and returns the extra, but the step stays Idle and can be scheduled
// again.
TEST_F(StartCollectionTest, AnEntryIsDroppedOnlyWhenOlderThan1800Seconds) {
    struct Case {
        long age;
        bool kept;
    } cases[] = {{0, true}, {1799, true}, {1800, true}, {1801, false}, {100000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        cmStep *s = placed({0});
        s->_preempt_dependency = 1;
        add(s);
        StartingCMStepContainer *e = entry_of(s);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(used(0), 1);
        // The time is passed in as the creation time plus the wanted age, so old entries are
        // tested without waiting.
        hook([&] { coll->removeStuckStartingCMSteps(e->created + c.age); });
        EXPECT_EQ(entry_of(s) != nullptr, c.kept);
        EXPECT_EQ(s->_waiting_start, c.kept ? 1 : 0);
        EXPECT_EQ(s->state_code, Step::IDLE) << "the stuck step itself is left as it is";
        EXPECT_EQ(used(0), c.kept ? 1 : 0) << "a dropped entry's extra goes back";
        if (c.kept) {
            // A kept entry is cleaned up by hand before the next case. The extra is worked out
            // from the entry, so it has to be given back before the entry is removed.
            PRT::increaseVirtualResourcesWithLockingByExtra(e, nullptr);
            coll->removeStartingCMStep(e);
        }
        EXPECT_EQ(used(0), 0);
        move(s, Step::TERMINATED);
    }
}

// ------------------------------------------------------------ reports

TEST_F(StartCollectionTest, TheReportThatFreesTheLastPreempteeDispatchesTheWaitingStep) {
    cmStep *r1 = running({0});
    cmStep *r2 = running({1});
    cmStep *s = placed({0, 1});
    // Their class rules say vacate.
    for (cmStep *r : {r1, r2})
        coll->getPreemptPendingCMStepContainer(r)->method = PreemptPendingCMStepContainer::VACATE;
    const int before = orders();
    add(s, {r1, r2});
    EXPECT_EQ(r1->state_code, Step::VACATE_PENDING);
    EXPECT_EQ(r2->state_code, Step::VACATE_PENDING);
    EXPECT_EQ(orders(), before + 1) << "the terminate orders go to the schedd as one group";
    EXPECT_EQ(last_terminate_group(), 2u) << "two terminate orders";
    // On m0 the real charge of r1 is 1 and s needs 1, but r1 will give back 1, so the total stays
    // at 1 + 1 - 1 = 1.
    EXPECT_EQ(used(0), 1) << "what r1 gives back is not held twice";

    // A vacated step is finished, so its entry is destroyed at once and leaves the waiting step's
    // dependencies. The wait list is marked invalid because it still names r1.
    JobVacatedCommand::do_work(r1);
    StartingCMStepContainer *e = entry_of(s);
    ASSERT_NE(e, nullptr) << "r2 still holds its machine";
    ASSERT_EQ(e->direct_deps.size(), 1u);
    EXPECT_EQ(e->direct_deps.front()->step, r2);
    EXPECT_FALSE(s->preempt_wait_list_valid);
    EXPECT_EQ(coll->findPreemptPendingStep(r1), nullptr);

    JobVacatedCommand::do_work(r2);
    EXPECT_EQ(coll->findStartingStep(s), JobStartPreemptCollection::NO_POSITION);
    EXPECT_EQ(s->state_code, Step::PENDING) << "started within the report";
    EXPECT_EQ(orders(), before + 2) << "its start order behind the group";
    EXPECT_TRUE(coll->preempt_pending.empty());
}

// A suspended step, unlike a vacated one, stays in the entry's dependencies after its report as
// long as another preemptee is outstanding. The later pass removes it and works out the extra
// again.
TEST_F(StartCollectionTest, APartlyFreedPreemptorWaitsAndRetakesASmallerExtraAtTheCycleStart) {
    cmStep *r1 = running({0});
    cmStep *r2 = running({1});
    cmStep *s = placed({0, 1});
    add(s, {r1, r2});
    ASSERT_EQ(r1->state_code, Step::PREEMPT_PENDING);
    ASSERT_EQ(r2->state_code, Step::PREEMPT_PENDING);

    JobPreemptedInboundTransaction::do_work(r1);
    EXPECT_EQ(r1->state_code, Step::PREEMPTED);
    StartingCMStepContainer *e = entry_of(s);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->direct_deps.size(), 2u) << "kept until the entry drops it";
    EXPECT_FALSE(s->preempt_wait_list_valid);
    EXPECT_EQ(coll->buildPreemptWaitList(s), 2);

    // The amounts are read after r1's report, so the differences below come from the pass alone.
    // With r1 dropped, its give-back of 1 no longer offsets what s needs on m0, which rises by 1,
    // while r2 still offsets m1.
    const int m0 = used(0), m1 = used(1);
    hook([&] { coll->removePreemptSuccessCMSteps(); });
    ASSERT_EQ(entry_of(s), e) << "r2 still holds its machine";
    ASSERT_EQ(e->direct_deps.size(), 1u);
    EXPECT_EQ(e->direct_deps.front()->step, r2);
    EXPECT_EQ(coll->findPreemptPendingStep(r1), nullptr);
    EXPECT_EQ(used(0), m0 + 1) << "r1 no longer counts against its extra";
    EXPECT_EQ(used(1), m1);
    EXPECT_EQ(coll->buildPreemptWaitList(s), 1);

    const int before = orders();
    // Only r2 was left, so its report makes s independent and starts it at once. The one new order
    // is the start order.
    JobPreemptedInboundTransaction::do_work(r2);
    EXPECT_EQ(s->state_code, Step::PENDING) << "started within the report";
    EXPECT_EQ(orders(), before + 1);
    EXPECT_TRUE(coll->starting_steps.empty());
    EXPECT_TRUE(coll->preempt_pending.empty());
}

// An indirect wait is for a step that some other preemption is expected to free. It is linked both
// ways, from the entry to the step's container and back, so the report can find who waits.
TEST_F(StartCollectionTest, AStepWaitedForIndirectlyReleasesItsWaitersAndGoes) {
    cmStep *w = running({2});
    PreemptPendingCMStepContainer *e = coll->getPreemptPendingCMStepContainer(w);
    EXPECT_EQ(e->preemptor, nullptr);
    EXPECT_EQ(e->method, PreemptPendingCMStepContainer::SUSPEND);
    cmStep *s = placed({2});
    add(s, {}, {w});
    StartingCMStepContainer *entry = entry_of(s);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->indirect_deps.front(), e);
    EXPECT_EQ(e->indirect_preemptors.front(), entry);
    EXPECT_EQ(w->state_code, Step::RUNNING) << "a step waited for is not preempted again";
    // A count of 0 does not mean the step may start, since only direct dependencies are counted.
    // isIndependent() also looks at the indirect ones and is still false here.
    EXPECT_EQ(coll->buildPreemptWaitList(s), 0) << "indirect waits are not listed";
    EXPECT_FALSE(entry->isIndependent());

    move(w, Step::PREEMPTED);
    w->contextLock(nullptr);
    coll->preemptSuccessEventHandler(w);
    w->contextUnLock(nullptr);
    EXPECT_EQ(s->state_code, Step::PENDING);
    EXPECT_TRUE(coll->starting_steps.empty());
    EXPECT_TRUE(coll->preempt_pending.empty());
}

// Each case removes a waiting step before it starts, and all must leave the same result: no entry,
// no waiting mark, no new order and no extra. The preemptee's entry stays, as its preemption is
// already under way.
TEST_F(StartCollectionTest, AStartingStepThatIsPreemptedOrEndsIsWithdrawn) {
    negotiator->getClusterAvailabilityVSpace();
    struct Case {
        const char *name;
        int how;  // 0 preempted report, 1 terminate pair, 2 preempted by another start
    } cases[] = {{"preempted", 0}, {"ended", 1}, {"taken back by a preemption", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *r = running({3});
        cmStep *s = placed({3});
        add(s, {r});
        StartingCMStepContainer *entry = entry_of(s);
        ASSERT_NE(entry, nullptr);
        PreemptPendingCMStepContainer *e = coll->findPreemptPendingStep(r);
        const int before = orders();
        if (c.how == 2) {
            // On this path the caller gives back the extra first, whereas the report handlers in
            // the other cases do it themselves.
            PRT::increaseVirtualResourcesWithLockingByExtra(entry, nullptr);
            coll->preemptStartingCMStep(entry);
            EXPECT_EQ(coll->findPreemptPendingStep(s), nullptr) << "an Idle step is left alone";
        } else {
            s->contextLock(nullptr);
            if (c.how == 0) {
                coll->preemptSuccessEventHandler(s);
            } else {
                // The two terminate handlers work as a pair, with the position from the first
                // handed to the second. A step that was itself waiting is withdrawn and yields
                // NO_POSITION.
                const int at = coll->terminateSuccessEventHandler(s);
                EXPECT_EQ(at, JobStartPreemptCollection::NO_POSITION);
                coll->postTerminateSuccessEventHandler(s, at);
            }
            s->contextUnLock(nullptr);
            EXPECT_TRUE(s->_node_usages.empty()) << "its planned assignment is withdrawn";
        }
        EXPECT_EQ(coll->findStartingStep(s), JobStartPreemptCollection::NO_POSITION);
        EXPECT_EQ(s->_waiting_start, 0);
        EXPECT_LT(negotiator->availability_space->findStartingCMStepContainer(s), 0);
        EXPECT_EQ(orders(), before);
        // With r on the same machine the extra came to 1 - 1 = 0. Giving it back after r was
        // unlinked would return 1 and leave 0 here, so it has to go back while r still counts.
        EXPECT_EQ(used(3), 1) << "only r's real charge is left";
        // Its preemptee keeps its entry without a preemptor.
        ASSERT_EQ(coll->findPreemptPendingStep(r), e);
        EXPECT_EQ(e->preemptor, nullptr);
        coll->destroyPreemptPending(e);
        move(r, Step::TERMINATED);
        // The amount r holds is taken out of the virtual spaces by hand, so the next case begins
        // with m3 at 0.
        PRT::increaseVirtualResourcesBy(r, PRT::TERMINATE, false);
        move(s, Step::TERMINATED);
    }
}

TEST_F(StartCollectionTest, AnEndedPersistentTopDogLeavesTheList) {
    cmStep *kept = placed({1});
    cmStep *s = placed({0});
    // Building a top dog also links it to its step, which is why the step's pointer can be checked
    // later. The second one shows that only the ended step's top dog is removed.
    TopDog other(kept), td(s);
    other.persistent = td.persistent = 1;
    negotiator->persistent_top_dogs.insert(&td);
    negotiator->persistent_top_dogs.insert(&other);
    LogCapture log(D_NEGOTIATE);
    s->contextLock(nullptr);
    coll->postTerminateSuccessEventHandler(s, coll->terminateSuccessEventHandler(s));
    s->contextUnLock(nullptr);
    EXPECT_TRUE(logged(log, "BF PR:   located step " + std::string(s->id().data()) +
                                " on the list of persistent top-dogs"));
    ASSERT_EQ(negotiator->persistent_top_dogs.size(), 1);
    EXPECT_EQ(negotiator->persistent_top_dogs[0], &other);
    EXPECT_EQ(td.persistent, 0);
    EXPECT_EQ(s->_top_dog, nullptr);
    EXPECT_TRUE(s->_node_usages.empty()) << "an Idle top dog's plan is withdrawn";
    EXPECT_EQ(kept->_top_dog, &other);
    // The list holds plain pointers to locals of this test, so it is emptied before they go out of
    // scope.
    negotiator->persistent_top_dogs.clear();
}

TEST_F(StartCollectionTest, ReportsAboutStepsTheCollectionDoesNotKnowChangeNothing) {
    cmStep *s = placed({0});
    s->_preempt_dependency = 1;
    add(s);
    cmStep *other = running({1});
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    other->contextLock(nullptr);
    coll->startSuccessEventHandler(other);
    // This has to be checked before the next two handlers run, because they do write lines. The
    // capture takes full debug as well, so even a low-level line would be seen.
    EXPECT_TRUE(log.lines().empty()) << "an empty to-be-preempted list: not even a line";
    coll->preemptSuccessEventHandler(other);
    coll->postTerminateSuccessEventHandler(other, coll->terminateSuccessEventHandler(other));
    other->contextUnLock(nullptr);
    EXPECT_TRUE(logged(log, "BF PR:   step " + std::string(other->id().data()) +
                                " state Running not found in preempt pending or starting lists"));
    ASSERT_NE(entry_of(s), nullptr);
    EXPECT_EQ(s->state_code, Step::IDLE) << "an unrelated end dispatches nothing";
}

TEST_F(StartCollectionTest, TheDumpShowsEntriesAndTheirDependencies) {
    cmStep *r = running({0});
    cmStep *w = running({1});
    cmStep *s = placed({0, 1});
    add(s, {r}, {w});
    LogCapture log(D_NEGOTIATE);
    coll->print();
    const std::string rs = r->id().data(), ss = s->id().data(), ws = w->id().data();
    // Each line is looked for separately, so their order in the dump is not checked. The direct
    // preemptee r shows s as its preemptor, while w shows none and lists s as an indirect one.
    for (const std::string &line : std::vector<std::string>{
             "BF PR: StartingSet: ", "BF PR: starting step " + ss + " in Idle",
             "BF PR:   direct dep list:", "BF PR:     " + rs + " in state Preempt Pending",
             "BF PR:        Direct preemptor step:   " + ss, "BF PR:   indirect dep list:",
             "BF PR: PreemptPendingSet: ", "BF PR:        Direct preemptor step:   (none)",
             "BF PR:         - indirect preemptor step = " + ss,
             "BF PR:     " + ws + " in state Running"})
        EXPECT_TRUE(logged(log, line)) << line;
}

TEST_F(StartCollectionTest, APreemptReasonTravelsAsTextNeverAsAFormat) {
    cmStep *r = running({0});
    PreemptPendingCMStepContainer *e = coll->getPreemptPendingCMStepContainer(r);
    const int before = orders();
    LogCapture log(D_NEGOTIATE);
    // The reason is full of format directives, and %n would even write to memory if the text were
    // used as a format. It has to reach the step unchanged.
    e->preempt("%s%n%d 100%");
    EXPECT_EQ(std::string(r->preempt_reason.data()), "%s%n%d 100%");
    EXPECT_EQ(r->state_code, Step::PREEMPT_PENDING);
    EXPECT_EQ(orders(), before + 1);
    EXPECT_TRUE(logged(log, "BF PR: step preempted " + std::string(r->id().data()) +
                                " with state = Preempt Pending"));
    // The step is now Preempt Pending, which is not a state that can be preempted, so the call
    // logs a line and sends no order.
    e->preempt(nullptr);
    EXPECT_TRUE(logged(log, "BF PR: step " + std::string(r->id().data()) +
                                " state Preempt Pending != R/P/MP/ST so cannot preempt."));
    EXPECT_EQ(orders(), before + 1);
}

// ------------------------------------------------------------ the extra

TEST_F(StartCollectionTest, ACoscheduledStepsExtraCoversItsSet) {
    std::vector<cmStep *> set = coscheduled_pair();
    // Only the first step is marked and added, yet the extra is taken for both, one on m0 and one
    // on m1. Otherwise the second machine could be given away before the set starts.
    set[0]->_preempt_dependency = 1;
    add(set[0]);
    ASSERT_NE(entry_of(set[0]), nullptr);
    EXPECT_EQ(used(0), 1);
    EXPECT_EQ(used(1), 1) << "the other step of the set";
    EXPECT_EQ(small->steps_running.getVirtual(0), 2);
    hook([&] { coll->startStartableCMSteps(); });
    EXPECT_EQ(set[0]->state_code, Step::PENDING);
    EXPECT_EQ(set[1]->state_code, Step::PENDING) << "the set starts together";
    EXPECT_EQ(machines[1]->steps_running.getReal(), 1);
}

// The give-back must mirror the take exactly in both virtual spaces, or every waiting step would
// shift the plan a little. All steps are made before the loop, so the snapshots keep the same
// length.
TEST_F(StartCollectionTest, TakingAndGivingBackAnExtraLeavesEveryVirtualAmountAsBefore) {
    hard->addVirtualSpace(now + 100);
    ASSERT_EQ(virtual_spaces()->count, 2);
    cmStep *r0 = running({0});
    cmStep *r1 = running({1, 2});
    std::vector<cmStep *> set = coscheduled_pair();
    struct Case {
        const char *name;
        cmStep *step;
        std::vector<cmStep *> preempt;
        int method;
        // A preemptee offsets only machines that the starting step uses. On m0 with r0 the change
        // is 1 - 1 = 0. On m3 with r1, which runs on m1 and m2, it is still 1.
        int changed;  // machine steps_running moved at V0, summed
    } cases[] = {
        {"alone", placed({3}), {}, PRT::TERMINATE, 1},
        {"with a preemptee on its machine", placed({0}), {r0}, PRT::TERMINATE, 0},
        {"with a preemptee elsewhere", placed({3}), {r1}, PRT::TERMINATE, 1},
        {"resumed", placed({3}), {}, PRT::SUSPEND, 1},
        {"coscheduled", set[0], {}, PRT::TERMINATE, 2},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The entry is a local that never joins the collection, so only the tracker's arithmetic
        // is tested and nothing can be dispatched.
        StartingCMStepContainer entry;
        entry.step = c.step;
        entry.method = c.method;
        for (cmStep *p : c.preempt) {
            PreemptPendingCMStepContainer *e = coll->getPreemptPendingCMStepContainer(p);
            // The link is made in both directions, as it would be for a real entry, so that the
            // tracker sees the preemptee as belonging to this start.
            e->preemptor = &entry;
            entry.direct_deps.push_back(e);
        }
        const std::vector<int> before = virtual_amounts();
        VirtualSpaces *vs = virtual_spaces();
        // The range is inclusive, so 0 to 1 covers both spaces. Take and give-back must run over
        // the same range.
        vs->current_index = 0;
        vs->last_index = 1;
        PRT::decreaseVirtualResourcesWithLockingByExtra(&entry, nullptr);
        int moved = 0;
        for (cmMachine *m : machines) moved += m->steps_running.getVirtual(0);
        EXPECT_EQ(moved, 3 + c.changed) << "r0 and r1 hold one on each of three machines";
        PRT::increaseVirtualResourcesWithLockingByExtra(&entry, nullptr);
        EXPECT_EQ(virtual_amounts(), before);
        vs->current_index = vs->last_index = 0;
        // The loop walks a copy, so it stays valid even if destroying an entry also takes it out
        // of the dependency list. It comes after the give-back, which still needs the
        // dependencies.
        for (PreemptPendingCMStepContainer *e : std::vector<PreemptPendingCMStepContainer *>(
                 entry.direct_deps.begin(), entry.direct_deps.end()))
            coll->destroyPreemptPending(e);
    }
}

TEST_F(StartCollectionTest, AnExtraOverAnEmptyRangeChangesNothing) {
    cmStep *s = placed({0});
    StartingCMStepContainer entry;
    entry.step = s;
    VirtualSpaces *vs = virtual_spaces();
    // A first index above the last one makes the range empty, so no space is touched. The call
    // still logs the range, shown as V1..0, along with TERMINATE, the method a new entry starts
    // with.
    vs->current_index = 1;
    vs->last_index = 0;
    const std::vector<int> before = virtual_amounts();
    LogCapture log(D_NEGOTIATE);
    PRT::decreaseVirtualResourcesByExtra(&entry);
    EXPECT_EQ(virtual_amounts(), before);
    EXPECT_TRUE(logged(log, "BF PR: VR -eV1..0(" + std::string(s->id().data()) + " by TERMINATE)"));
    vs->current_index = 0;
}

// ------------------------------------------------------------ dispatch

TEST_F(StartCollectionTest, ACoscheduledSetSendsOneOrderPerStep) {
    std::vector<cmStep *> set = coscheduled_pair();
    const int before = orders();
    // The second step of the pair is the one added, so the set must be found from whichever member
    // arrives. Two steps give two orders.
    add(set[1]);
    EXPECT_EQ(orders(), before + 2);
    for (cmStep *s : set) EXPECT_EQ(s->state_code, Step::PENDING);
    EXPECT_TRUE(coll->starting_steps.empty());
}

// The dispatch chooses between start and resume by the step's state. Resuming clears the old
// preempt reason and charges in real just as a start does.
TEST_F(StartCollectionTest, ThePreemptedStepIsResumedNotStarted) {
    cmStep *s = placed({2});
    move(s, Step::PREEMPTED);
    s->preempt_reason = "earlier";
    const int before = orders();
    LogCapture log(D_FULLDEBUG | D_ALWAYS);
    dispatch(s);
    EXPECT_EQ(s->state_code, Step::RESUME_PENDING);
    EXPECT_EQ(s->preempt_reason, "");
    EXPECT_EQ(orders(), before + 1) << "the resume order";
    EXPECT_TRUE(logged(log, "BF PR: dispatching resume order for " + std::string(s->id().data())));
    EXPECT_EQ(machines[2]->steps_running.getReal(), 1);
}

// The dispatch works with the shared virtual range, so it must put back the caller's values on
// success and on each early exit. A failed start loses its plan and stays Idle, while a failed
// resume keeps its machines and stays Preempted.
TEST_F(StartCollectionTest, TheVirtualRangeIsRestoredOnEveryPath) {
    hard->addVirtualSpace(now + 100);
    hard->addVirtualSpace(now + 200);
    struct Case {
        const char *name;
        int state;
        int job_type;
        bool machine_gone;  // off the server path
        int orders;
        bool planned;  // the planned machines stay
        int final_state;
    } cases[] = {
        {"start", Step::IDLE, 0, false, 1, true, Step::PENDING},
        {"resume", Step::PREEMPTED, 0, false, 1, true, Step::RESUME_PENDING},
        {"a start whose machine is gone", Step::IDLE, 0, true, 0, false, Step::IDLE},
        {"a resume whose machine is gone", Step::PREEMPTED, 0, true, 0, true, Step::PREEMPTED},
        {"a Zorbane step without its partition", Step::IDLE, 4, false, 0, false, Step::IDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *s = placed({3});
        if (c.state != Step::IDLE) move(s, c.state);
        s->job_type = c.job_type;
        if (c.machine_gone) machines[3]->state_flags &= ~cmMachine::ON_SERVERPATH;
        VirtualSpaces *vs = virtual_spaces();
        // The range 2 to 1 is empty and unlike the usual 0 to 0, so a dispatch that left its own
        // values behind would be noticed.
        vs->current_index = 2;
        vs->last_index = 1;
        const int before = orders();
        // Charges from earlier cases stay on m3, so each case compares with its own starting
        // amount: the start takes it from 0 to 1 and the resume from 1 to 2.
        const int real = machines[3]->steps_running.getReal();
        LogCapture log(D_ALWAYS);
        dispatch(s);
        // The flag is set again before the checks, so a failed check cannot leave the machine
        // unavailable for later cases.
        machines[3]->state_flags |= cmMachine::ON_SERVERPATH;
        EXPECT_EQ(vs->current_index, 2);
        EXPECT_EQ(vs->last_index, 1);
        EXPECT_EQ(orders(), before + c.orders);
        EXPECT_EQ(!s->_node_usages.empty(), c.planned);
        EXPECT_EQ(s->state_code, c.final_state);
        EXPECT_EQ(machines[3]->steps_running.getReal(), real + c.orders)
            << "charged in real only when its order goes";
        // The warning belongs to the missing machine alone. The step without its partition also
        // sends no order, but must not log it.
        EXPECT_EQ(c.machine_gone,
                  logged(log, "BF PR: WARNING in ") &&
                      logged(log, " - some resources of step " + std::string(s->id().data()) +
                                      " are not available"));
        vs->current_index = vs->last_index = 0;
    }
}

}  // namespace
