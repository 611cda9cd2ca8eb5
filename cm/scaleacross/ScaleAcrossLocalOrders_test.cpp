// A local cluster's handling of the main's orders for a scale-across step,
// with stand-ins for the placement, the virtual spaces and the main: the
// schedule handler now and for future starts, the assign handler (a start
// without a placement, a short share, now, a top dog), the start and aid
// handlers, T_NOW rebuilt from the main's delta, the order loop and what
// is answered empty after the step's scheduling.
#include "cm/scaleacross/ScaleAcrossLocalOrders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"

namespace {

const char *const kTest = "test";
// V0 starts at this time, and the tests express starts as offsets from it, so a recorded "move
// 120" means a virtual space set to kNow + 120.
const time_t kNow = 1800000000;

// Records the calls the handlers make and the messages they send, and answers from plain fields a
// test sets beforehand. The order of entries in calls is what most tests compare, so a new entry
// in one of these methods changes their expectations.
class Scheduler : public ScaleAcrossLocalOrders::Services {
  public:
    ~Scheduler() override { forget_sent(); }
    void forget_sent() {
        // Gives back the reference queueMain took for each message; a message's fields must not be
        // read after this.
        for (MetaData *m : sent) m->rel_ref(kTest);
        sent.clear();
    }
    void queueMain(const std::vector<MetaData *> &messages) override {
        for (MetaData *m : messages) {
            // The extra reference keeps the answer readable for the test after the handler has
            // returned.
            m->get_ref(kTest);
            sent.push_back(m);
        }
    }
    Accumulator *scheduleStep(cmStep *) override {
        // An index of 0 or less means placed now and gives 0. Otherwise the time of the current
        // virtual space decides: with that space moved to kNow + 240 and no_room holding 240, the
        // placement is refused.
        const time_t at = current > 0 ? spaces.at(static_cast<size_t>(current)) : 0;
        placed_at.push_back(at == 0 ? 0 : static_cast<int>(at - kNow));
        if (no_room.count(at == 0 ? 0 : at - kNow) != 0) return nullptr;
        // The caller owns this accumulator. It isn't entered in machines; trim does that for the
        // ones it makes, so an empty map later shows that the cut placements were deleted.
        return new Accumulator(1);
    }
    MetaResourceAllocation *createMap(cmStep *, Accumulator *) override {
        auto *a = new MetaResourceAllocation();
        auto *g = new TaskNodeAllocation();
        g->_node_count = 2;
        g->_tasks_per_node = 1;
        a->_task_allocations.insert_last(g);
        return a;
    }
    Accumulator *trim(cmStep *, MetaResourceAllocation *, Accumulator *) override {
        auto *acc = new Accumulator(1);
        // The machine count is set by the test and does not depend on the share passed in, so a
        // share that comes out short is made by lowering trimmed_machines.
        machines[acc] = trimmed_machines;
        return acc;
    }
    int machinesOf(Accumulator *acc) override { return machines[acc]; }
    void deleteAccumulator(Accumulator *acc) override {
        // The entry goes before the object, so the map keeps no key to freed memory.
        machines.erase(acc);
        delete acc;
    }
    void virtualAssign(cmStep *, Accumulator *) override { calls.push_back("assign"); }
    time_t spaceTime(int i) override { return spaces.at(static_cast<size_t>(i)); }
    int addVirtualSpace(time_t t, cmStep *) override {
        // spaces starts with V0, so the first space added gets index 1.
        spaces.push_back(t);
        calls.push_back("add " + std::to_string(t - kNow));
        return static_cast<int>(spaces.size()) - 1;
    }
    int moveVirtualSpace(int i, time_t t) override {
        spaces.at(static_cast<size_t>(i)) = t;
        calls.push_back("move " + std::to_string(t - kNow));
        return i;
    }
    // Just recorded: the entry stays in spaces, so the indices handed out earlier keep their
    // meaning.
    void removeVirtualSpace(int i) override { calls.push_back("remove " + std::to_string(i)); }
    void spaceIndices(int &c, int &l) override {
        c = current;
        l = last;
    }
    void setSpaceIndices(int c, int l) override {
        current = c;
        last = l;
    }
    void makeTopDog(cmStep *, int space, time_t start, time_t) override {
        calls.push_back("top dog V" + std::to_string(space) + " at " +
                        std::to_string(start - kNow));
    }
    int topDogCount() override { return top_dogs; }
    // The class limit is also 4, but its count stays at 0, so a test reaches a limit through
    // top_dogs alone.
    int maxTopDogs() override { return 4; }
    int classTopDogCount(cmStep *) override { return 0; }
    int classMaxTopDogs(cmStep *) override { return 4; }
    string className(cmStep *) override { return string("c"); }
    void startStep(cmStep *) override {
        calls.push_back("start");
        // Runs on the thread that handles the start order, after the call is recorded. An empty
        // std::function would throw when called, hence the check.
        if (on_start) on_start();
    }
    std::vector<std::pair<time_t, time_t>> containers(cmStep *) override { return boxes; }
    // Lies 5000 away from kNow so that a T_NOW taken from the wall clock can be told from one
    // rebuilt from the main's delta.
    time_t now() override { return kNow + 5000; }
    // As the scheduler gives up and takes back its shared hold on the
    // step's lock, where a test holds it as the pass does.
    void releaseForWait(cmStep *step) override {
        calls.push_back("release");
        // Guarded because most tests run the loop without taking the step's lock, and releasing a
        // lock that isn't held would upset its count.
        if (holds_step_lock) step->stepLock().v();
    }
    void retakeAfterWait(cmStep *step) override {
        calls.push_back("retake");
        if (holds_step_lock) step->stepLock().pr_promote();
    }

    std::vector<time_t> spaces{kNow};
    int current = 0, last = 0, top_dogs = 0, trimmed_machines = 2;
    std::set<time_t> no_room;
    std::vector<int> placed_at;
    std::map<Accumulator *, int> machines;
    std::vector<std::pair<time_t, time_t>> boxes;
    std::vector<std::string> calls;
    std::vector<MetaData *> sent;
    bool holds_step_lock = false;
    std::function<void()> on_start;
};

// Holds one step with its scale-across data and the synchronisation fields. Sync is made of
// references to the members declared before it, so a test changes lock, synchronized,
// synchronize_step or t_now directly and the handlers see it.
class Local : public ::testing::Test {
  protected:
    Local() : data(&step) {}
    ~Local() override {
        // Frees the placements a test left behind. This has to happen in the destructor's body,
        // while the scheduler member still exists, and the list is cleared afterwards so that it
        // holds no freed pointers.
        for (ScaleAcrossLocalAccumulator &a : data._local_accumulators)
            scheduler.deleteAccumulator(a.accumulator);
        data._local_accumulators.clear();
    }
    // Queues an order for the step as the transport does.
    void order(MetaData *m) {
        m->get_ref(kTest);
        // The queue is changed under the step's scale-across lock, the same one the tests' main
        // threads hold when they cancel the timer and post.
        MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
        data.pushMetaData(m);
    }
    MetaOrderScheduleMaxSubStep *schedule(const std::vector<int> &deltas) {
        auto *o = new MetaOrderScheduleMaxSubStep();
        for (int d : deltas) o->_proposed_start_time_deltas.insert(d);
        return o;
    }
    MetaOrderAssignResources *assign(int delta, int nodes) {
        auto *a = new MetaResourceAllocation();
        // Both deltas get the same value, as answered() also expects of the allocations sent back.
        a->_start_time_delta = a->_index_start_time_delta = delta;
        auto *g = new TaskNodeAllocation();
        g->_node_count = nodes;
        g->_tasks_per_node = 1;
        a->_task_allocations.insert_last(g);
        auto *o = new MetaOrderAssignResources();
        o->setAllocation(a);
        return o;
    }
    // The start deltas of the answers' allocations, answer by answer.
    std::vector<std::vector<int>> answered() {
        // One inner list for each schedule answer, in sending order. Other messages are skipped.
        // An answer without allocations still adds an empty list, so {{}} means one empty answer
        // while {} means that none was sent.
        std::vector<std::vector<int>> out;
        for (MetaData *m : scheduler.sent) {
            auto *e = dynamic_cast<MetaResponseForScheduling *>(m);
            auto *r = e ? dynamic_cast<MetaResponseMaxSubStep *>(e->_meta_data) : nullptr;
            if (r == nullptr) continue;
            std::vector<int> deltas;
            // A null link starts the walk at the head of the list; next moves it along and returns
            // null at the end.
            UiLink<MetaResourceAllocation> *cur = nullptr;
            while (MetaResourceAllocation *a = r->_max_sub_steps._list.next(cur)) {
                EXPECT_EQ(a->_start_time_delta, a->_index_start_time_delta);
                deltas.push_back(a->_start_time_delta);
            }
            out.push_back(deltas);
        }
        return out;
    }
    MetaResponseSchedulingAid *aid_answer() {
        // Returns the first aid answer found, so a test that asks for several must call
        // forget_sent between them.
        for (MetaData *m : scheduler.sent)
            if (auto *e = dynamic_cast<MetaResponseForScheduling *>(m))
                if (auto *a = dynamic_cast<MetaResponseSchedulingAid *>(e->_meta_data)) return a;
        return nullptr;
    }

    cmStep step;
    ScaleAcrossStepData data;
    Semaphore lock{1, 0, 0};
    bool synchronized = false;
    string synchronize_step;
    time_t t_now = kNow;
    ScaleAcrossLocalOrders::Sync sync{lock, synchronized, synchronize_step, t_now};
    Scheduler scheduler;
    // Negative while no virtual space has been added; a handler that adds one stores its index
    // here for the orders that follow.
    int space = -1;
    bool future = false;
};

TEST(LocalTNow, RebuiltFromTheMainsDelta) {
    // 1000 + 60 gives 1060. A negative delta or a previous T_NOW of 0 means there is nothing to
    // rebuild from, and the wall clock, 5000, is returned.
    EXPECT_EQ(ScaleAcrossLocalOrders::rebuild_T_NOW(1000, 60, 5000), 1060);
    EXPECT_EQ(ScaleAcrossLocalOrders::rebuild_T_NOW(1000, -1, 5000), 5000);
    EXPECT_EQ(ScaleAcrossLocalOrders::rebuild_T_NOW(0, 60, 5000), 5000);
}

TEST_F(Local, AScheduleOrderForNowIgnoresLaterDeltas) {
    // With 0 among the deltas, 300 is not tried: one placement is kept, one allocation is
    // answered, and no virtual space is needed, so space stays at -1.
    RefHolder<MetaOrderScheduleMaxSubStep> o(schedule({0, 300}), kTest);
    ScaleAcrossLocalOrders::schedule_order(&step, data, sync, o.get(), space, scheduler);
    EXPECT_EQ(answered(), (std::vector<std::vector<int>>{{0}}));
    EXPECT_EQ(space, -1);
    EXPECT_EQ(data._local_accumulators.size(), 1u);
}

TEST_F(Local, AScheduleOrderForFutureStartsMovesOneVirtualSpace) {
    // The space is added once, at kNow + 1, and then moved to each start in turn. The start at 240
    // finds no room and drops out of the answer, but the search goes on to 360.
    scheduler.no_room = {240};
    scheduler.current = 0;
    scheduler.last = 3;
    RefHolder<MetaOrderScheduleMaxSubStep> o(schedule({120, 240, 360}), kTest);
    ScaleAcrossLocalOrders::schedule_order(&step, data, sync, o.get(), space, scheduler);
    EXPECT_EQ(scheduler.calls,
              (std::vector<std::string>{"add 1", "move 120", "move 240", "move 360"}));
    EXPECT_EQ(answered(), (std::vector<std::vector<int>>{{120, 360}}));
    EXPECT_EQ(space, 1);
    // The handler makes its own space current while it places the step, so it has to put both
    // indices back; otherwise the cycle would go on in the probe's space.
    EXPECT_EQ(scheduler.current, 0);  // restored
    EXPECT_EQ(scheduler.last, 3);

    // At the MAX_TOP_DOGS limit a probe is answered without allocations.
    scheduler.top_dogs = 4;
    // Without this, answered() would also return the first answer.
    scheduler.forget_sent();
    ScaleAcrossLocalOrders::schedule_order(&step, data, sync, o.get(), space, scheduler);
    EXPECT_EQ(answered(), (std::vector<std::vector<int>>{{}}));
}

TEST_F(Local, AnAssignWithoutAPlacementOrShortOfNodesAssignsNothing) {
    // No placement for the start.
    RefHolder<MetaOrderAssignResources> at_120(assign(120, 2), kTest);
    ScaleAcrossLocalOrders::assign_order(&step, data, sync, at_120.get(), space, future, scheduler);
    EXPECT_TRUE(scheduler.calls.empty());

    // A placement now, but the share cut from it is a node short.
    RefHolder<MetaOrderScheduleMaxSubStep> now(schedule({0}), kTest);
    ScaleAcrossLocalOrders::schedule_order(&step, data, sync, now.get(), space, scheduler);
    // The order asks for 2 nodes and the cut placement holds 1, so nothing is assigned. The
    // placement made by the schedule order must survive this, since the same assign order is tried
    // again below.
    scheduler.trimmed_machines = 1;
    RefHolder<MetaOrderAssignResources> at_0(assign(0, 2), kTest);
    ScaleAcrossLocalOrders::assign_order(&step, data, sync, at_0.get(), space, future, scheduler);
    EXPECT_TRUE(scheduler.calls.empty());
    EXPECT_EQ(data._local_accumulators.size(), 1u);  // kept
    EXPECT_TRUE(scheduler.machines.empty());         // the cut placement freed

    // The whole share: assigned, the placements given up.
    scheduler.trimmed_machines = 2;
    ScaleAcrossLocalOrders::assign_order(&step, data, sync, at_0.get(), space, future, scheduler);
    EXPECT_EQ(scheduler.calls, (std::vector<std::string>{"assign"}));
    EXPECT_TRUE(data._local_accumulators.empty());
    // A start delta of 0 is an assignment now, so it is not reported as a future one.
    EXPECT_FALSE(future);
}

TEST_F(Local, TheOrderLoopMakesATopDogForAFutureAssignment) {
    // Both orders are queued before the loop runs and the main is not synchronised, so the loop
    // handles them and ends without waiting. The assignment uses the space the schedule order
    // added, index 1, which is moved to 120 again before the top dog is made there.
    order(schedule({120}));
    order(assign(120, 2));
    ScaleAcrossLocalOrders::schedule_scale_across_step_local(&step, data, sync, scheduler);
    EXPECT_EQ(scheduler.calls, (std::vector<std::string>{"add 1", "move 120", "assign", "move 120",
                                                         "top dog V1 at 120"}));
    // A top dog was made, so this cycle's T_NOW is kept as the base for the main's next delta.
    EXPECT_EQ(data._prior_T_NOW, kNow);
    EXPECT_TRUE(data._local_accumulators.empty());
}

TEST_F(Local, AProbeNoAssignmentUsedGivesItsVirtualSpaceBack) {
    // A nonzero value shows that the loop clears it. With no future assignment it ends at 0, which
    // makes rebuild_T_NOW fall back on the wall clock, and the unused space is removed last.
    data._prior_T_NOW = 999;
    order(schedule({120}));
    ScaleAcrossLocalOrders::schedule_scale_across_step_local(&step, data, sync, scheduler);
    EXPECT_EQ(scheduler.calls.back(), "remove 1");
    EXPECT_EQ(data._prior_T_NOW, 0);
    EXPECT_TRUE(data._local_accumulators.empty());
}

TEST_F(Local, AStartOrderStartsTheStepOnItsOwn) {
    auto *o = new MetaOrderStartStep();
    o->_dispatch_time = kNow + 7;
    order(o);
    ScaleAcrossLocalOrders::schedule_scale_across_step_local(&step, data, sync, scheduler);
    // The single entry shows that a start order needs no placement, virtual space or assignment
    // here.
    EXPECT_EQ(scheduler.calls, (std::vector<std::string>{"start"}));
    EXPECT_TRUE(data._independent);
    EXPECT_EQ(data._requested_dispatch_time, kNow + 7);
}

TEST_F(Local, TheAidTellsReleasesAndConsumesWithinTheHorizon) {
    // Times are offsets in seconds from T_NOW, and kHorizon is 120. In "previous start 30" the run
    // ending at 20 releases at 30 instead of 120, while the container from 100 to 400 consumes at
    // 100 and releases at 400. A previous start of 200 lies beyond the horizon, so 120 stands.
    struct Case {
        const char *what;
        time_t prior_start;  // after T_NOW; 0: none
        std::vector<std::pair<int, int>> boxes;
        std::vector<int> releases, consumes;
    };
    const Case cases[] = {
        // A run ending before the horizon releases at the horizon.
        {"ends early", 0, {{-50, 20}}, {120}, {}},
        {"ends late", 0, {{-50, 500}}, {500}, {}},
        {"starts later", 0, {{200, 500}}, {500}, {200}},
        // A previous top-dog start within the horizon takes its place.
        {"previous start 30", 30, {{-50, 20}, {100, 400}}, {30, 400}, {100}},
        {"previous start 200", 200, {{-50, 20}}, {120}, {}},
        {"each time once", 0, {{-50, 20}, {-40, 10}}, {120}, {}},
    };
    for (const Case &c : cases) {
        // aid_answer returns the first match, so the previous case's answer must go first.
        scheduler.forget_sent();
        scheduler.boxes.clear();
        for (auto [s, e] : c.boxes) scheduler.boxes.emplace_back(kNow + s, kNow + e);
        // The previous T_NOW of kNow - 60 and the delta of 60 give kNow again; using the local
        // clock would give kNow + 5000 and shift every delta.
        data._prior_T_NOW = kNow - 60;
        data._prior_top_dog_start = c.prior_start != 0 ? kNow + c.prior_start : 0;
        RefHolder<MetaOrderSchedulingAid> o(new MetaOrderSchedulingAid(), kTest);
        o->_time_delta_to_prior_T_NOW = 60;
        ScaleAcrossLocalOrders::aid_order(&step, data, sync, o.get(), scheduler);
        EXPECT_EQ(t_now, kNow) << c.what;  // rebuilt, not the local clock
        MetaResponseSchedulingAid *aid = aid_answer();
        ASSERT_NE(aid, nullptr) << c.what;
        std::vector<int> releases, consumes;
        for (int i = 0; i < aid->_resource_release_time_deltas.size(); i++)
            releases.push_back(aid->_resource_release_time_deltas[i]);
        for (int i = 0; i < aid->_resource_consume_time_deltas.size(); i++)
            consumes.push_back(aid->_resource_consume_time_deltas[i]);
        EXPECT_EQ(releases, c.releases) << c.what;
        EXPECT_EQ(consumes, c.consumes) << c.what;
        EXPECT_EQ(aid->_flags, 0) << c.what;
    }
}

TEST_F(Local, AtTheMaxTopDogsLimitTheAidIsEmptyAndFlagged) {
    scheduler.top_dogs = 4;
    // Below the limit this container's end would be told as a release at 500. At the limit the
    // lists stay empty and the flag is 1, which sets this answer apart from an empty one with flag
    // 0.
    scheduler.boxes = {{kNow + 10, kNow + 500}};
    RefHolder<MetaOrderSchedulingAid> o(new MetaOrderSchedulingAid(), kTest);
    // A delta of -1 carries no base, so T_NOW comes from the wall clock even though the answer is
    // empty.
    o->_time_delta_to_prior_T_NOW = -1;
    ScaleAcrossLocalOrders::aid_order(&step, data, sync, o.get(), scheduler);
    EXPECT_EQ(t_now, kNow + 5000);  // the local clock
    MetaResponseSchedulingAid *aid = aid_answer();
    ASSERT_NE(aid, nullptr);
    EXPECT_EQ(aid->_resource_release_time_deltas.size(), 0);
    EXPECT_EQ(aid->_flags, 1);
}

TEST_F(Local, OrdersLeftAfterTheSchedulingAreAnsweredEmpty) {
    order(schedule({120}));
    order(new MetaOrderSchedulingAid());
    ScaleAcrossLocalOrders::post_schedule_scale_across_step(&step, data, sync, scheduler);
    // One answer for each pending order, of the kind that order expects. The aid carries flag 0,
    // unlike the answer at the top-dog limit, and no placement or space is touched.
    ASSERT_EQ(scheduler.sent.size(), 2u);
    EXPECT_EQ(answered(), (std::vector<std::vector<int>>{{}}));
    ASSERT_NE(aid_answer(), nullptr);
    EXPECT_EQ(aid_answer()->_flags, 0);
    EXPECT_TRUE(scheduler.calls.empty());
}

TEST_F(Local, AMovedSynchronisationEndsTheWaitWithoutReleasingTheNewOne) {
    synchronized = true;
    synchronize_step = step.id();
    // Long enough not to expire during the test, so the loop's wait ends through the main thread
    // below.
    data._timer.enable(600000, &data._event);
    // The main moves on to another step while the loop waits: the
    // transport names the new step and cancels this step's timer.
    std::thread main([&] {
        while (data._event.waiters() == 0) std::this_thread::yield();
        {
            MZ_WRITE_HOLD(hold, lock, "_scale_across_lock");
            // The new name is set before the wake-up, so the woken loop finds a step that isn't
            // its own. The first lock is given up before the step's is taken.
            synchronize_step = string("other.1.0");
        }
        MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
        data._timer.cancel();
        data._order_states.post(nullptr);
    });
    ScaleAcrossLocalOrders::schedule_scale_across_step_local(&step, data, sync, scheduler);
    main.join();
    // Had the loop cleared the fields without comparing the name, it would have ended the
    // synchronisation of the other step.
    EXPECT_TRUE(synchronized);
    EXPECT_STREQ(synchronize_step.data(), "other.1.0");
}

// The step's start order goes out from a queue thread that takes the
// process-wide control and then the step's lock, as its sending does. The
// loop waits for the main's next order with the control given up; it must
// give up the step's lock too, or once woken it would wait for the control
// while the sender, holding it, waits for the lock: the start order would
// never reach its schedd and the negotiator would stop.
TEST_F(Local, TheStartOrderCanTakeTheStepsLockWhileTheLoopWaits) {
    synchronized = true;
    synchronize_step = step.id();
    data._timer.enable(600000, &data._event);
    scheduler.holds_step_lock = true;
    std::atomic<bool> sender_has_control{false}, sent{false};
    std::thread sender;
    scheduler.on_start = [&] {
        sender = std::thread([&] {
            // The cycle thread holds the control when it starts this thread, so this call returns
            // once the loop has given the control up for its wait.
            Thread::gainControl();
            sender_has_control = true;
            step.contextLock(nullptr);
            // Set after the step's lock is obtained, so a true value proves that the sender got
            // through.
            sent = true;
            step.contextUnLock(nullptr);
            Thread::loseControl();
        });
    };
    order(new MetaOrderStartStep());
    // The main unsynchronises once the start order is on its way.
    std::thread main([&] {
        while (!sender_has_control) std::this_thread::yield();
        {
            MZ_WRITE_HOLD(hold, lock, "_scale_across_lock");
            synchronized = false;
            synchronize_step = string();
        }
        MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
        data._timer.cancel();
        data._order_states.post(nullptr);
    });
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The pass: the control, then the step's lock shared, around the step.
    std::thread cycle([&] {
        // The control comes first and the step's lock second, the same order the sender uses.
        Thread::gainControl();
        step.stepLock().pr_promote();
        ScaleAcrossLocalOrders::schedule_scale_across_step_local(&step, data, sync, scheduler);
        step.stepLock().v();
        Thread::loseControl();
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
    });
    bool ended;
    {
        std::unique_lock<std::mutex> l(m);
        // The predicate covers a cycle that finished before this wait began, and the time limit
        // turns a deadlock into a failure instead of a hang.
        ended = cv.wait_for(l, std::chrono::seconds(60), [&] { return done; });
    }
    if (!ended) {
        // The threads cannot be ended; nothing else can run in this process.
        std::fprintf(stderr, "The order loop and the start order's sender wait for each other\n");
        // Leaving normally would destroy threads that are still joinable, which calls
        // std::terminate; _Exit ends the process without running destructors.
        std::_Exit(1);
    }
    // The cycle is joined first because its thread assigns sender inside on_start; after this join
    // the assignment is complete and sender can be joined.
    cycle.join();
    main.join();
    sender.join();
    EXPECT_TRUE(sent);
    // One release matched by one retake: the loop waited once and took the step's lock back before
    // it returned.
    EXPECT_EQ(scheduler.calls, (std::vector<std::string>{"start", "release", "retake"}));
}

TEST_F(Local, AnExpiredStepTimerReleasesTheSynchronisation) {
    synchronized = true;
    synchronize_step = step.id();
    // No order and no wake-up arrive, so the timer's expiry is what ends the wait. The name is
    // still this step's, so the loop clears both fields, unlike when the main has moved on to
    // another step.
    data._timer.enable(50, &data._event);
    ScaleAcrossLocalOrders::schedule_scale_across_step_local(&step, data, sync, scheduler);
    EXPECT_FALSE(synchronized);
    EXPECT_STREQ(synchronize_step.data(), "");
}

}  // namespace
