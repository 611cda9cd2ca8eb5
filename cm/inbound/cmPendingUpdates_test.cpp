// Pending status updates and the pending work before a cycle, on an
// in-process negotiator: which updates come first, that each is handed to
// its report's handler and its step reference released, the locks the
// pending work takes (none when there is nothing to do), and the tap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cm/backfill/Hard.h"
#include "testing/NegotiatorFixture.h"
#include "cm/scheduler/Scheduler.h"
#include "testing/LogCapture.h"
#include "coremz/runtime/RefHolder.h"
#include "cm/backfill/JobStartPreemptCollection.h"

namespace {

// The tests share one job with three steps, used as steps[0] to steps[2]. Updates enter through
// queue() and leave either through the negotiator's own processing, which releases their
// references, or through a move into vectors, after which the test has to release them.
class PendingUpdatesTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        // Completed steps: every report finds them in a state it does not
        // apply to, logs that and leaves them alone.
        cmJob *job = routed_job("ann", {{"small", "physics", Step::COMPLETED},
                                        {"small", "physics", Step::COMPLETED},
                                        {"small", "physics", Step::COMPLETED}});
        // The tests index steps without checking, so a missing job or a wrong step count has to
        // stop here.
        ASSERT_NE(nullptr, job);
        steps = steps_of(job);
        ASSERT_EQ(3u, steps.size());
    }

    // The queue is drained before the base tear-down, while the steps its entries point to still
    // exist.
    void TearDown() override {
        // Entries a failed test left behind hold references.
        negotiator->processPendingStatusUpdates();
        NegotiatorFixture::TearDown();
    }

    // Queues an update the way a report handler does: with a reference.
    void queue(cmStep *s, int code) {
        // The reference belongs to the queue entry, not to the step as such: a step queued twice
        // holds two. processPendingStatusUpdate gives back one for each entry it handles.
        s->get_ref("test");
        // Taking the code as a plain int lets a test queue numbers that no report handler accepts.
        negotiator->pendingStatusUpdate(s, static_cast<AllCommands>(code));
    }

    // Reads the count by taking a reference and dropping it again. get_ref returns the count with
    // the probe included, so a step with 3 references gives 4 and the result is 3.
    static int refs(cmStep *s) {
        int n = s->get_ref("probe");
        s->rel_ref("probe");
        return n - 1;
    }

    static std::string id(cmStep *s) { return s->id().data(); }

    // Position of the first line that starts with prefix, or -1 when there is none. Since lines
    // are captured in the order they were logged, comparing two positions compares two moments.
    static int index_of(const std::vector<std::string> &lines, const std::string &prefix) {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
        return -1;
    }

    std::vector<cmStep *> steps;
};

TEST_F(PendingUpdatesTest, FastPathUpdatesComeFirstEachGroupInArrivalOrder) {
    // Step a is the ordinary one; f and g belong to a fast-path class. The flag is read when an
    // update is queued, so it has to be set before the calls to queue().
    cmStep *a = steps[0], *f = steps[1], *g = steps[2];
    f->in_fastpath_class = 1;
    g->in_fastpath_class = 1;
    // Cleared so that the later check proves that queueing an update is what sets it.
    negotiator->cycle_wanted = 0;
    // Two reports for a before a drain, interleaved with fast-path ones.
    queue(a, 9);
    queue(f, 114);
    queue(a, 10);
    queue(g, 9);
    queue(f, 9);
    EXPECT_EQ(1, negotiator->cycle_wanted.load());
    // The form without arguments only counts, fast-path and ordinary entries together: 3 + 2 = 5.
    // Nothing leaves the queue.
    EXPECT_EQ(5, negotiator->pendingStatusUpdates());

    SimpleVector<cmStep *> got_steps(0, 5);
    SimpleVector<AllCommands> got_codes(0, 5);
    ASSERT_EQ(5, negotiator->pendingStatusUpdates(got_steps, got_codes));
    std::vector<std::pair<cmStep *, int>> got;
    for (int i = 0; i < got_codes.size(); i++) got.push_back({got_steps[i], got_codes[i]});
    // Arrival was a 9, f 114, a 10, g 9, f 9. The fast-path entries f 114, g 9, f 9 move first,
    // then a 9, a 10. Repeated steps are not merged, and each code stays beside its own step.
    std::vector<std::pair<cmStep *, int>> want{{f, 114}, {g, 9}, {f, 9}, {a, 9}, {a, 10}};
    EXPECT_EQ(want, got);
    // Emptied, and a second move finds nothing.
    EXPECT_EQ(0, negotiator->pendingStatusUpdates());
    SimpleVector<cmStep *> none_steps(0, 5);
    SimpleVector<AllCommands> none_codes(0, 5);
    EXPECT_EQ(0, negotiator->pendingStatusUpdates(none_steps, none_codes));
    EXPECT_EQ(0, none_codes.size());
    // Moving entries out does not release them; the references now belong to the caller, so the
    // test gives back all five.
    for (int i = 0; i < got_steps.size(); i++) got_steps[i]->rel_ref("test");
}

// Codes 7, 13 and 174 have no case in processPendingStatusUpdate and reach its default branch,
// which logs an error and still falls through to the release. The other codes each reach a handler
// that finds the completed step in a state it does not expect.
TEST_F(PendingUpdatesTest, EachCodeGoesToItsReportAnUnknownOneIsLoggedAndEveryReferenceIsReleased) {
    struct Case {
        int code;
        const char *applied;  // the start of the handler's line, or null for the error line
    } cases[] = {{8, "Step %s found already completed by JobRemoved"},
                 {9, "Step %s not found in pending queue by JobStarted"},
                 {10, "Step %s found neither pending, starting, running, preempted"},
                 {11, "Step %s found to be not pending or running by JobRejected"},
                 {12, "Step %s found neither pending, starting, running, preempt pending"},
                 {98, "Step %s not found in preempt pending state by JobPreempted"},
                 {99, "Step %s not found in resume pending state by JobResumed"},
                 {114, "Step %s not found in pending or resume pending state by JobStarting"},
                 {7, nullptr},
                 {13, nullptr},
                 {174, nullptr}};
    cmStep *s = steps[0];
    int before = refs(s);
    // One step is queued once per table row, so its count rises by 11 and has to fall back by 11.
    for (const Case &c : cases) queue(s, c.code);
    EXPECT_EQ(before + static_cast<int>(std::size(cases)), refs(s));

    // The capture begins after queueing, so it covers the processing only. D_REFCOUNT is included
    // because the releases are counted from the log.
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_REFCOUNT);
    EXPECT_EQ(static_cast<int>(std::size(cases)), negotiator->processPendingStatusUpdates());
    EXPECT_EQ(before, refs(s));

    // One line per update, in queue order.
    std::vector<std::string> want;
    for (const Case &c : cases) {
        if (c.applied == nullptr) {
            want.push_back("ERROR: This function does not process command " +
                           std::to_string(c.code) + " for step " + id(s) + "\n");
            continue;
        }
        std::string line = c.applied;
        line.replace(line.find("%s"), 2, id(s));
        want.push_back(line);
    }
    std::vector<std::string> seen;
    int releases = 0;
    for (const std::string &l : log.lines()) {
        // The table holds only the start of each handler's line, so lines are matched by prefix
        // and unrelated ones are passed over. The break keeps a line from being counted twice.
        for (const std::string &w : want)
            if (l.compare(0, w.size(), w) == 0) {
                seen.push_back(w);
                break;
            }
        // Only releases that carry the label of processPendingStatusUpdate count; one made under
        // another label, such as the probe in refs(), does not. The total must equal the whole
        // table, unknown codes included.
        if (l.find("-REF(STEP)") != std::string::npos &&
            l.find("label void cm::processPendingStatusUpdate(cmStep*, AllCommands)") !=
                std::string::npos)
            releases++;
    }
    EXPECT_EQ(want, seen);
    EXPECT_EQ(static_cast<int>(std::size(cases)), releases);
}

TEST_F(PendingUpdatesTest, PendingWorkWithNothingToDoTakesNoWriteLock) {
    negotiator->scheduler = new Hard;
    // Another thread holds serverpath and the queues; with nothing pending
    // the work does not wait for them.
    negotiator->serverpath.lock.p();
    negotiator->update_queues_lock.p();
    std::atomic<bool> done{false};
    std::thread t([&] {
        negotiator->processPendingWork();
        done = true;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polling against a deadline of five seconds turns a blocked worker into a failed check
    // instead of a hang.
    while (!done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load());
    // Both locks are released before the join. If the worker did wait for one of them, joining
    // first would deadlock.
    negotiator->update_queues_lock.v();
    negotiator->serverpath.lock.v();
    t.join();
}

TEST_F(PendingUpdatesTest, PendingUpdatesWaitForTheQueueLockAndAreAppliedUnderIt) {
    negotiator->scheduler = new HoldandDefer;
    queue(steps[0], 10);
    // Read after queueing, so the count includes the entry's own reference; once the update is
    // applied it must be one lower.
    int before = refs(steps[0]);
    negotiator->update_queues_lock.p();
    std::atomic<bool> done{false};
    std::thread t([&] {
        negotiator->processPendingWork();
        done = true;
    });
    // Gives the worker time to reach the queue lock. It must then be unfinished with the entry
    // still queued, which shows that entries are moved out only once the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(1, negotiator->pendingStatusUpdates());
    negotiator->update_queues_lock.v();
    t.join();
    EXPECT_EQ(0, negotiator->pendingStatusUpdates());
    EXPECT_EQ(before - 1, refs(steps[0]));
}

// The expected order is serverpath, queue lock, collection lock (with Hard only), the update
// itself, then release of serverpath and last of the queue lock. Code that takes these locks in
// another order could deadlock against this path.
TEST_F(PendingUpdatesTest, PendingWorkLocksInOrderAndTheBackfillSchedulerAddsTheCollectionLock) {
    struct Case {
        const char *name;
        Scheduler *scheduler;
        bool collection;
    } cases[] = {{"backfill", new Hard, true}, {"hold and defer", new HoldandDefer, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer is about to be overwritten, so the scheduler it holds is deleted first.
        delete negotiator->scheduler;
        negotiator->scheduler = c.scheduler;
        queue(steps[0], 9);
        LogCapture log(D_ALWAYS | D_LOCKING | D_NEGOTIATE);
        negotiator->processPendingWork();
        EXPECT_EQ(0, negotiator->pendingStatusUpdates());
        std::vector<std::string> lines = log.lines();
        const std::string sig = "void cm::processPendingWork()";
        int serverpath =
            index_of(lines, "LOCK: (" + sig + ") Attempting to lock serverpath for write.");
        int queues =
            index_of(lines, " LOCK: Update Queues lock was acquired for cm::processPendingWork\n");
        int collection = index_of(
            lines, "LOCK: (" + sig + ") Attempting to lock JobStartPreemptCollection for write.");
        int applied =
            index_of(lines, "Step " + id(steps[0]) + " not found in pending queue by JobStarted");
        int serverpath_released =
            index_of(lines, "LOCK: (" + sig + ") Releasing lock on serverpath.");
        int queues_released =
            index_of(lines, " LOCK: Queues lock was released for cm::processPendingWork\n");
        // This check anchors the chain. index_of gives -1 for a missing line, and with serverpath
        // at 0 or above, each later "greater than" also proves that its own line was found.
        EXPECT_GE(serverpath, 0);
        EXPECT_GT(queues, serverpath);
        EXPECT_GT(applied, queues);
        if (c.collection) {
            EXPECT_GT(collection, queues);
            EXPECT_GT(applied, collection);
        } else {
            // With HoldandDefer the collection lock must not even be attempted, so its line has to
            // be absent.
            EXPECT_EQ(-1, collection);
        }
        EXPECT_GT(serverpath_released, applied);
        EXPECT_GT(queues_released, serverpath_released);
    }
}

// A schedd whose queue refuses every order with a throw.
class ThrowingSchedd : public cmMachine {
  public:
    ThrowingSchedd() : cmMachine("sched9") {}
    int queueSchedd(OutboundTransAction *tx) override {
        // The holder drops its reference to the order while the exception unwinds the stack, so
        // the throw needs no separate cleanup here.
        RefHolder<OutboundTransAction> dropped(tx, "test");
        tx->cancel();
        throw std::runtime_error("schedd queue refused");
    }
};

// Has to stay identical to the sig string in processPendingStatusUpdate, which labels the release;
// if that signature text changes, the log search below finds nothing.
const char *const released_label = "void cm::processPendingStatusUpdate(cmStep*, AllCommands)";

// A pending update that throws (a hold on vacate whose flags order cannot
// be queued) ends the pending work: its locks are free, and the step
// references of that update and of the ones after it are given back.
TEST_F(PendingUpdatesTest, AnUpdateThatThrowsLeavesNoLockAndNoReferenceBehind) {
    // The fixture's completed steps would ignore a vacate report, so this test needs an idle step,
    // entered in the step tree and in the queues.
    cmJob *job = routed_job("ann", {{"small", "physics", Step::IDLE}}, 3);
    ASSERT_NE(nullptr, job);
    cmStep *vacated = steps_of(job)[0];
    ASSERT_EQ(1, vacated->initialize());
    string sid = vacated->id();
    ASSERT_EQ(1, negotiator->global_steppath.enqueue(vacated, &sid));
    ASSERT_EQ(1, negotiator->add_step_queue(vacated));
    ThrowingSchedd *refusing = new ThrowingSchedd;
    refusing->get_ref("test");
    cmMachine *own = vacated->_schedd_machine;
    vacated->_schedd_machine = refusing;
    Semaphore &collection = JobStartPreemptCollection::instance()->lock;
    struct Case {
        const char *name;
        Scheduler *scheduler;
    } cases[] = {{"backfill", new Hard}, {"hold and defer", new HoldandDefer}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delete negotiator->scheduler;
        negotiator->scheduler = c.scheduler;
        // Both settings are made anew for each scheduler, because an earlier pass may have set the
        // user hold. With hold_on_vacate on and the hold clear, the vacate report has a hold to
        // place and an order to queue, and queueing it throws.
        vacated->rare().hold_on_vacate = 1;
        vacated->flags &= ~Step::FLAG_USER_HOLD;
        queue(vacated, MZ_CMD_JOB_VACATED);
        // Queued second and in the same group, so it comes after the update that throws.
        queue(steps[1], MZ_CMD_JOB_STARTED);
        LogCapture log(D_REFCOUNT);
        EXPECT_THROW(negotiator->processPendingWork(), std::runtime_error);
        // The reference each update was queued with, given back once.
        for (cmStep *s : {vacated, steps[1]}) {
            int released = 0;
            for (const std::string &l : log.lines())
                if (l.find("-REF(STEP): " + id(s) + ":") != std::string::npos &&
                    l.find("label " + std::string(released_label)) != std::string::npos)
                    released++;
            EXPECT_EQ(1, released) << id(s);
        }
        // The queue is empty even after a throw, because all entries are moved to local vectors
        // before the first one is handled.
        EXPECT_EQ(0, negotiator->pendingStatusUpdates());
        EXPECT_FALSE(vacated->stepLock().held());
        EXPECT_FALSE(collection.held());
        EXPECT_FALSE(negotiator->serverpath.lock.held());
        EXPECT_FALSE(negotiator->update_queues_lock.held());
        // Left free for the next case and the tear-down, whatever was found.
        if (vacated->stepLock().held()) vacated->stepLock().v();
        if (collection.held()) collection.v();
        if (negotiator->serverpath.lock.held()) negotiator->serverpath.lock.v();
        if (negotiator->update_queues_lock.held()) negotiator->update_queues_lock.v();
    }
    // The step gets its own schedd back before the reference to the throwing one is dropped, so it
    // never points to a machine that may be gone.
    vacated->_schedd_machine = own;
    refusing->rel_ref("test");
    // The step's context lock is held across the whole change: out of its queue, to TERMINATED,
    // and in again under the new state. Changing the state while it is still queued would leave it
    // filed under the old one.
    vacated->contextLock(nullptr);
    negotiator->dequeue_step(vacated);
    vacated->changeState(Step::TERMINATED);
    negotiator->enqueue_step(vacated);
    vacated->contextUnLock(nullptr);
    negotiator->global_steppath.do_dequeue(&sid);
}

TEST_F(PendingUpdatesTest, NewJobsAloneAreTakenInUnderTheQueueLockWithoutServerpath) {
    negotiator->scheduler = new HoldandDefer;
    cmJob *job = routed_job("ann", {{"small", "physics", Step::IDLE}}, 2);
    ASSERT_NE(nullptr, job);
    // The list entry is given a reference of its own before the job is inserted, as queue() does
    // for steps.
    job->get_ref("new_jobs_list");
    negotiator->new_jobs_list.insert(job);
    LogCapture log(D_LOCKING);
    negotiator->processPendingWork();
    EXPECT_EQ(0, negotiator->new_jobs_list.size());
    std::vector<std::string> lines = log.lines();
    EXPECT_GE(
        index_of(lines, " LOCK: Update Queues lock was acquired for cm::processPendingWork\n"), 0);
    EXPECT_GE(index_of(lines, " LOCK: Queues lock was released for cm::processPendingWork\n"), 0);
    // No status update is pending here, so serverpath must not be attempted; new jobs need the
    // queue lock alone.
    EXPECT_EQ(
        -1, index_of(lines, "LOCK: (void cm::processPendingWork()) Attempting to lock serverpath"));
}

// With a delay of 0 or -1 the tapping thread applies the update itself and posts nothing. With 60
// it leaves the update queued and posts the event once, so the work is left to the negotiate
// thread.
TEST_F(PendingUpdatesTest, ATapAppliesThePendingWorkOnRequestOnlyAndPostsACycleInTimedMode) {
    negotiator->scheduler = new HoldandDefer;
    struct Case {
        int max_delay;
        int left_pending;  // updates still pending after the tap
        int posted;
    } cases[] = {{0, 0, 0}, {-1, 0, 0}, {60, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max_delay);
        negotiator->Max_CM_cycle_delay = c.max_delay;
        // Reset so that posted() reflects this tap alone.
        negotiator->dispatch_event.reset();
        queue(steps[1], 12);
        EXPECT_EQ(1, negotiator->cycle_wanted.load());
        negotiator->tapNegotiatorThread();
        EXPECT_EQ(0, negotiator->cycle_wanted.load());
        EXPECT_EQ(c.left_pending, negotiator->pendingStatusUpdates());
        EXPECT_EQ(c.posted, negotiator->dispatch_event.posted());
        // Without the flag a tap does nothing.
        negotiator->dispatch_event.reset();
        // The first tap cleared cycle_wanted, so this one must not post, even in the 60 case,
        // where an update is still queued.
        negotiator->tapNegotiatorThread();
        EXPECT_EQ(0, negotiator->dispatch_event.posted());
        // Empties what the timed case leaves behind and releases its reference.
        negotiator->processPendingStatusUpdates();
    }
}

}  // namespace
