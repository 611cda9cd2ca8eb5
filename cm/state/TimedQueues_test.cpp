// The timed step queues on an in-process negotiator with short intervals:
// each acts on its due entries on its own timer thread, and passes over an
// entry that left the queue.
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cm/inbound/CmCkptUpdateData.h"
#include "cm/state/NegotiatorOrders.h"
#include "cm/state/TimedQueues.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "testing/Eventually.h"
#include "testing/StepFixture.h"

namespace {

using testing_util::eventually;

class TimedQueuesTest : public StepFixture {
  protected:
    void SetUp() override {
        StepFixture::SetUp();
        negotiator->Max_CM_cycle_delay = 60;
    }
    int count(LogCapture &log, const std::string &text) {
        int n = 0;
        for (const std::string &l : log.lines())
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
};

TEST_F(TimedQueuesTest, WallClockLimitsTellTheStartdOfTheFirstMachine) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    cmStep *s = started_step(machines[0], 1);
    s->editStepVars().wall_clock_limit._soft = 1;
    s->_soft_limit_end_time = static_cast<int>(time(nullptr)) + 1;
    negotiator->scheduler->manage_wallclockqueue(s);
    // A second step ends before its limit: its entry is gone when it falls
    // due.
    cmStep *gone = started_step(machines[1], 3);
    move(gone, Step::RUNNING);
    move(gone, Step::COMPLETED);
    // At most the first step's entries are left (they may already have
    // fallen due on a slow machine).
    ASSERT_LE(negotiator->wallclock_hard_queue.count(), 1);
    ASSERT_LE(negotiator->wallclock_soft_queue.count(), 1);

    EXPECT_TRUE(eventually([&] { return machines[0]->startd_queue->pending() == 2; }));
    EXPECT_TRUE(eventually([&] { return negotiator->wallclock_soft_queue.count() == 0; }));
    // The timer's thread leaves the queue before it marks the step, both
    // under the step's lock: the mark is read under it too.
    s->contextLock(nullptr);
    EXPECT_EQ(s->_soft_limit_passed, 1);
    s->contextUnLock(nullptr);
    EXPECT_EQ(machines[1]->startd_queue->pending(), 0);
    EXPECT_TRUE(logged(log, "has reached soft wallclock limit"));
    EXPECT_TRUE(logged(log, "exceeded the hard wallclock limit"));
    EXPECT_TRUE(logged(log, "Sent StepLimitOutboundTransaction for step " +
                                std::string(s->id().data()) + " to Startd on machine m0"));
}

TEST_F(TimedQueuesTest, RejectionsAreForgottenInOrderAndOnlyAnIdleStepAsksForACycle) {
    cmStep *idle = idle_step(1, 1);
    cmStep *pending = started_step(machines[2]);
    negotiator->reject_queue.set_interval(1);
    small->flags &= ~ClassRec::FLAG_RESCAN;
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    std::vector<std::pair<cmStep *, cmMachine *>> rejections = {
        {idle, machines[1]}, {idle, machines[0]}, {pending, machines[3]}};
    for (auto &r : rejections) {
        RejectedStepMach *rec = new RejectedStepMach(r.first, r.second);
        r.first->rare().rejected_machines.insert_last(rec);
        ASSERT_EQ(negotiator->reject_queue.enqueue(rec), 1);
    }
    EXPECT_TRUE(eventually([&] { return negotiator->reject_queue.count() == 0; }));
    // The last record's action ends with the queues' lock.
    negotiator->update_queues_lock.p();
    negotiator->update_queues_lock.v();
    EXPECT_EQ(idle->rareOrDefaults().rejected_machines.count(), 0);
    EXPECT_EQ(pending->rareOrDefaults().rejected_machines.count(), 0);
    EXPECT_EQ(count(log, "RejectQueue::process requests NEGOTIATOR CYCLE"), 2);
    EXPECT_TRUE(small->flags & ClassRec::FLAG_RESCAN);
    std::vector<std::string> removed;
    for (const std::string &l : log.lines())
        if (l.find("Removing rejected_step_mach") != std::string::npos &&
            l.find(idle->id().data()) != std::string::npos)
            removed.push_back(l.substr(l.rfind("machine ") + 8, 2));
    EXPECT_EQ(removed, (std::vector<std::string>{"m0", "m1"})) << "by machine name";
}

TEST_F(TimedQueuesTest, AnInactiveJobFallingDueHasItsStepsTerminated) {
    LogCapture log(D_FULLDEBUG);
    cmStep *s = idle_step(1, 1);
    cmJob *job = s->_cm_job;
    const string jid = job->id();
    negotiator->inactive_queue.set_interval(1);
    ASSERT_EQ(negotiator->inactive_queue.enqueue(job, nullptr), 1);
    EXPECT_TRUE(eventually([&] { return negotiator->inactive_queue.count() == 0; }));
    EXPECT_TRUE(
        eventually([&] { return logged(log, "Terminating job " + std::string(jid.data())); }));
    // The action ends with the queues' lock given back.
    negotiator->update_queues_lock.p();
    negotiator->update_queues_lock.v();
    s->contextLock(nullptr);
    EXPECT_EQ(s->state_code, Step::TERMINATED);
    s->contextUnLock(nullptr);
}

TEST_F(TimedQueuesTest, DeferredStepIsReleasedAtItsStartDate) {
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
    cmJob *job = routed_job("bob", {{"small", "physics", Step::IDLE}}, 99);
    cmStep *s = steps_of(job)[0];
    // Queued an hour ahead (a date a second ahead may already have passed
    // on a busy machine when the step is queued), then its date falls due.
    s->editStepVars().start_date = time(nullptr) + 3600;
    ASSERT_EQ(s->initialize(), 1);
    string id = s->id();
    ASSERT_EQ(negotiator->global_steppath.enqueue(s, &id), 1);
    admitted.push_back(s);
    ASSERT_EQ(negotiator->add_step_queue(s), 1);
    ASSERT_EQ(s->state_code, Step::DEFERRED);
    ASSERT_EQ(negotiator->deferred_queue.count(), 1);
    ASSERT_EQ(negotiator->deferred_queue.dequeue(s), 1);
    s->editStepVars().start_date = time(nullptr);
    s->_deferred_until = s->stepVars().start_date;
    ASSERT_EQ(negotiator->deferred_queue.enqueue(s, nullptr), 1);
    EXPECT_TRUE(eventually([&] { return negotiator->deferred_queue.count() == 0; }));
    EXPECT_TRUE(eventually([&] { return logged(log, "Released step " + std::string(id.data())); }));
    // The action's last line comes after it let go of the step.
    EXPECT_TRUE(eventually([&] { return logged(log, "DeferredQueue:process requests"); }));
    EXPECT_EQ(s->state_code, Step::IDLE);
    EXPECT_EQ(small->waiting_queue.count(), 1) << "queued for scheduling again";
    // A step no longer in the queue changes nothing but still asks for a
    // cycle.
    const int cycles = count(log, "DeferredQueue:process requests NEGOTIATOR CYCLE");
    negotiator->deferred_queue.process(s);
    EXPECT_EQ(count(log, "DeferredQueue:process requests NEGOTIATOR CYCLE"), cycles + 1);
    EXPECT_EQ(s->state_code, Step::IDLE);
}

// A scan of the deferred queue hands the visitor steps it may lock: the
// queue's own lock (a leaf) is given up first. Run with the lock-order check
// ending the process on a break of the order.
TEST_F(TimedQueuesTest, DeferredStepsAreVisitedOutsideTheQueueLock) {
    cmJob *job = routed_job("bob", {{"small", "physics", Step::IDLE}}, 99);
    cmStep *s = steps_of(job)[0];
    s->editStepVars().start_date = time(nullptr) + 3600;
    ASSERT_EQ(s->initialize(), 1);
    string id = s->id();
    ASSERT_EQ(negotiator->global_steppath.enqueue(s, &id), 1);
    admitted.push_back(s);
    ASSERT_EQ(negotiator->add_step_queue(s), 1);
    ASSERT_EQ(negotiator->deferred_queue.count(), 1);
    const MzLockOrderMode saved = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    std::vector<std::string> seen;
    negotiator->deferred_queue.scan(
        [](cmStep *step, void *out, void *) {
            step->contextReadLock(nullptr);
            static_cast<std::vector<std::string> *>(out)->push_back(step->id().data());
            step->contextUnLock(nullptr);
        },
        &seen, nullptr);
    MzLockOrder::set_mode(saved);
    EXPECT_EQ(seen, std::vector<std::string>{id.data()});
    EXPECT_EQ(negotiator->deferred_queue.count(), 1);
}

TEST_F(TimedQueuesTest, AssignedStepGivesItsMachinesBackAfterTheHoldInterval) {
    LogCapture log(D_FULLDEBUG);
    negotiator->assigned_queue.set_interval(1);
    cmStep *s = idle_step(2, 4);
    Vector<cmMachine *> out(0, 5);
    ASSERT_EQ(assign(s, machines[0], &out), 0);
    ASSERT_EQ(in_use(machines[0]), 1);
    // The release takes the control, which the dispatching thread gives up
    // between its cycles.
    Thread::loseControl();
    EXPECT_TRUE(eventually([&] { return negotiator->assigned_queue.count() == 0; }));
    EXPECT_TRUE(eventually([&] {
        return logged(log, "Released processors held by step " + std::string(s->id().data()));
    }));
    Thread::gainControl();
    s->contextLock(nullptr);
    EXPECT_EQ(s->_run_mach_count, 0);
    EXPECT_EQ(in_use(machines[0]), 0);
    EXPECT_EQ(s->state_code, Step::IDLE);
    s->contextUnLock(nullptr);
}

// The release locks the step's machines under the step's lock: two records,
// which only the holder of the process-wide control holds together. The
// timer's action waits for the control that a cycle holds (here the test's
// thread), and a stop of the queue by that holder lets the waiting release
// end. Run with the check ending the process on a break of the order.
TEST_F(TimedQueuesTest, AssignedStepIsReleasedUnderTheControlAlsoWhenItsHolderStopsTheQueue) {
    const MzLockOrderMode saved = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    // Taken again so that the check counts it.
    Thread::loseControl();
    Thread::gainControl();
    LogCapture log(D_FULLDEBUG);
    negotiator->assigned_queue.set_interval(1);
    cmStep *s = idle_step(2, 4);
    Vector<cmMachine *> out(0, 5);
    const int waiting = Thread::controlWaiters();
    ASSERT_EQ(assign(s, machines[0], &out), 0);
    ASSERT_TRUE(eventually([&] { return Thread::controlWaiters() > waiting; }));
    EXPECT_EQ(negotiator->assigned_queue.count(), 1) << "released while a cycle had the control";
    EXPECT_EQ(in_use(machines[0]), 1);
    negotiator->assigned_queue.stop();
    EXPECT_TRUE(Thread::hasControl());
    EXPECT_EQ(negotiator->assigned_queue.count(), 0);
    EXPECT_TRUE(logged(log, "Released processors held by step " + std::string(s->id().data())));
    s->contextLock(nullptr);
    EXPECT_EQ(s->_run_mach_count, 0);
    EXPECT_EQ(in_use(machines[0]), 0);
    EXPECT_EQ(s->state_code, Step::IDLE);
    s->contextUnLock(nullptr);
    MzLockOrder::set_mode(saved);
}

TEST_F(TimedQueuesTest, EndedJobsStepsAreTerminatedAfterTheKeepInterval) {
    LogCapture log(D_FULLDEBUG);
    negotiator->inactive_queue.set_interval(1);
    cmStep *s = started_step(machines[0]);
    cmJob *job = s->_cm_job;
    move(s, Step::RUNNING);
    move(s, Step::COMPLETED);
    ASSERT_EQ(negotiator->inactive_queue.count(), 1);
    EXPECT_TRUE(eventually(
        [&] { return logged(log, "Terminating job " + std::string(job->id().data())); }));
    // The timer's thread changes the job tree and the step under their locks.
    EXPECT_TRUE(eventually([&] {
        mz_read_lock(negotiator->update_queues_lock, "Update Queues", "test");
        int jobs = negotiator->jobpath.count();
        mz_unlock(negotiator->update_queues_lock, "Update Queues", "test");
        return jobs == 0;
    }));
    s->contextLock(nullptr);
    EXPECT_EQ(s->state_code, Step::TERMINATED);
    s->contextUnLock(nullptr);
    EXPECT_EQ(negotiator->inactive_queue.count(), 0);
}

// An ended job's steps end under their own locks; they leave the step and
// job indexes, which sit above the records in the lock order, once their
// locks are given up. Run with the check ending the process on a break.
TEST_F(TimedQueuesTest, EndedStepsLeaveTheIndexesAfterTheirLocks) {
    cmStep *s = started_step(machines[0]);
    cmJob *job = s->_cm_job;
    string id = s->id();
    move(s, Step::RUNNING);
    move(s, Step::COMPLETED);
    ASSERT_EQ(negotiator->inactive_queue.count(), 1);
    const int steps = negotiator->global_steppath.count();
    const MzLockOrderMode saved = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    negotiator->inactive_queue.process(job);
    MzLockOrder::set_mode(saved);
    EXPECT_EQ(negotiator->global_steppath.count(), steps - 1);
    EXPECT_EQ(negotiator->jobpath.count(), 0);
    EXPECT_EQ(negotiator->inactive_queue.count(), 0);
    s->contextLock(nullptr);
    EXPECT_EQ(s->state_code, Step::TERMINATED);
    EXPECT_EQ(s->_cm_job, nullptr);
    s->contextUnLock(nullptr);
}

// A due job whose processing throws, in the action run as the timer runs it
// (holding the timer's lock) on a thread of its own: "Update Queues" is free
// again for any other thread, the caller holds the timer's lock again, and
// the entry's reference went back with that lock given up.
TEST_F(TimedQueuesTest, AnInactiveJobWhoseProcessingThrowsLeavesTheLocksAsTheyWere) {
    class Counted : public cmJob {
      public:
        int get_ref(const char *) override { return ++refs; }
        int rel_ref(const char *) override {
            timer_at_release = lock->state();
            return --refs;
        }
        Semaphore *lock = nullptr;
        std::string timer_at_release;
        int refs = 0;
    };
    class Throwing : public InactiveQueue {
      public:
        using TimeDelayQueue::timer_lock;
        int process(Context *) override {
            processed++;
            throw std::runtime_error("the processing failed");
        }
        std::string act_under_hold() {
            MZ_WRITE_LOCK(timer_lock(), "interval timer");
            try {
                IntervalAction();
            } catch (const std::runtime_error &) {
                thrown = true;
            }
            std::string state = timer_lock().state();
            if (state == "Locked Exclusive") MZ_UNLOCK(timer_lock(), "interval timer");
            return state;
        }
        int processed = 0;
        bool thrown = false;
    };
    Counted c;
    Throwing q;
    c.lock = &q.timer_lock();
    // Queued a minute ahead, so that the timer sleeps, then due.
    ASSERT_EQ(q.enqueue(&c), 1);
    c.inactive_due_time.tv_sec = time(nullptr) - 1;
    std::string timer_after;
    std::thread timer([&] { timer_after = q.act_under_hold(); });
    timer.join();
    EXPECT_TRUE(q.thrown);
    EXPECT_EQ(q.processed, 1);
    EXPECT_EQ(timer_after, "Locked Exclusive");
    const bool queues_free = negotiator->update_queues_lock.try_p();
    EXPECT_TRUE(queues_free) << "\"Update Queues\" left held";
    // Given back either way, so that the fixture can end.
    negotiator->update_queues_lock.v();
    EXPECT_EQ(c.refs, 0);
    EXPECT_EQ(c.timer_at_release, "Unlocked");
    ASSERT_TRUE(q.timer_lock().try_p());
    q.timer_lock().v();
    EXPECT_EQ(q.dequeue(&c), 1);
}

// The orders of the fixture's negotiator, but a step limit notice fails to
// be made.
class LimitNoticeThrows : public NegotiatorOrders {
  public:
    LimitNoticeThrows() : _saved(NegotiatorOrders::current()) { setCurrent(this); }
    ~LimitNoticeThrows() override { setCurrent(_saved); }
    OutboundTransAction *stepLimit(int, const string &) override {
        throw std::runtime_error("no notice");
    }
    OutboundTransAction *sendAllJobs(int code) override { return _saved->sendAllJobs(code); }
    OutboundTransAction *enableNegotiatorQueue(int code) override {
        return _saved->enableNegotiatorQueue(code);
    }
    OutboundTransAction *sendAllReservations() override { return _saved->sendAllReservations(); }
    OutboundTransAction *verifyJobs() override { return _saved->verifyJobs(); }
    OutboundTransAction *preemptJob(const string &id, const string &reason) override {
        return _saved->preemptJob(id, reason);
    }
    void queueJobTerminate(cmMachine *schedd, cmStep *step, const string &requester,
                           int mode) override {
        _saved->queueJobTerminate(schedd, step, requester, mode);
    }

  private:
    NegotiatorOrders *_saved;
};

// A wall-clock limit whose notice throws, processed on a thread of its own:
// "Update Queues" and the step's lock are free again for any other thread,
// and the queue's reference on the step went back (the sanitizer build
// finds the step leaked otherwise).
TEST_F(TimedQueuesTest, AWallClockLimitWhoseNoticeThrowsLeavesTheLocksFree) {
    cmStep *s = started_step(machines[0], 600);
    ASSERT_EQ(negotiator->wallclock_hard_queue.count(), 1);
    bool thrown = false;
    {
        LimitNoticeThrows orders;
        std::thread timer([&] {
            try {
                negotiator->wallclock_hard_queue.process(s);
            } catch (const std::runtime_error &) {
                thrown = true;
            }
        });
        timer.join();
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(negotiator->wallclock_hard_queue.count(), 0);
    // Each given back either way, so that the fixture can end.
    const bool queues_free = negotiator->update_queues_lock.try_p();
    EXPECT_TRUE(queues_free) << "\"Update Queues\" left held";
    negotiator->update_queues_lock.v();
    const bool step_free = s->stepLock().try_p();
    EXPECT_TRUE(step_free) << "the step's lock left held";
    s->stepLock().v();
}

// The queue's timer reads its first step's end time without the control
// while a report or an order moves that time (here a step past its limit,
// moved again and queued again, so that the timer wakes at each move): the
// thread sanitizer's build sees the two overlap if they are not atomic.
TEST_F(TimedQueuesTest, AnEndTimeMovedWhileTheTimerReadsItIsReadWhole) {
    cmStep *s = started_step(machines[0], 600);
    ASSERT_EQ(negotiator->wallclock_hard_queue.count(), 1);
    s->adj_expected_end_time(-700);
    for (int i = 0; i < 200; ++i) {
        s->adj_expected_end_time(-1);
        negotiator->scheduler->manage_wallclockqueue(s);
    }
    // The timer takes the step out of the queue before it queues the
    // step's limit order: both are waited for.
    EXPECT_TRUE(eventually([&] {
        return negotiator->wallclock_hard_queue.count() == 0 &&
               machines[0]->startd_queue->pending() >= 1;
    }));
}

TEST(InactiveQueueInterval, NextIntervalIsTheFirstDueTimeCappedAtADay) {
    struct Case {
        long due;
        bool any;
        int ms;
    } cases[] = {
        {0, false, 86400000},  // nothing queued
        {1002, true, 2000},    // due in 2 s
        {1000 + 86400, true, 86400000},
        {1000 + 3 * 86400, true, 86400000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(InactiveQueue::next_interval_ms(c.due, c.any, 1000), c.ms);
}

TEST_F(TimedQueuesTest, CheckpointTakesTheStepOffTheWallClockAndMovesItsEnd) {
    cmStep *s = started_step(machines[0], 600);
    s->editStepVars().wall_clock_limit._soft = 300;
    s->_soft_limit_end_time = s->_expected_end_time - 300;
    negotiator->scheduler->manage_wallclockqueue(s);
    const int hard = s->_expected_end_time, soft = s->_soft_limit_end_time;
    struct Case {
        int start, end;
        int moved;
    } cases[] = {{100, 100, 0}, {100, 150, 50}, {200, 100, 0}};
    int total = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.end - c.start);
        CmCkptUpdateData u;
        u.start_time = c.start;
        u.end_time = c.end;
        EXPECT_EQ(negotiator->wallclock_hard_queue.count(), 1);
        u.processCkptStart(s);
        EXPECT_EQ(negotiator->wallclock_hard_queue.count(), 0);
        EXPECT_EQ(negotiator->wallclock_soft_queue.count(), 0);
        u.processCkptStart(s);  // not queued: nothing changes
        u.processCkptEnd(s);
        total += c.moved;
        EXPECT_EQ(s->_expected_end_time, hard + total);
        EXPECT_EQ(s->_soft_limit_end_time, soft + total);
        EXPECT_EQ(negotiator->wallclock_hard_queue.count(), 1) << "queued again";
        EXPECT_EQ(negotiator->wallclock_soft_queue.count(), 1);
    }
}

// A due context whose action throws, run as the timer runs the action
// (holding the timer's lock): the caller holds the lock again afterwards,
// and the reference the queue took on the context for the action is given
// back, with the lock given up.
TEST(NegotiatorTimedQueue, AnActionThatThrowsGivesItsReferenceBackAndTheCallersHold) {
    class Counted : public Context {
      public:
        int get_ref(const char *) override { return ++refs; }
        int rel_ref(const char *) override {
            lock_at_release = lock->state();
            return --refs;
        }
        Semaphore *lock = nullptr;
        std::string lock_at_release;
        int refs = 0;
        long due = 0;
    };
    class Throwing : public NegotiatorTimedQueue {
      public:
        Throwing() : NegotiatorTimedQueue([](void *a, void *b) { return a == b ? 0 : 1; }) {}
        using TimeDelayQueue::timer_lock;
        long get_timestamp(Context *c) override { return static_cast<Counted *>(c)->due; }
        void set_timestamp(Context *) override {}
        int process(Context *) override { throw std::runtime_error("the action failed"); }
        std::string act_under_hold() {
            MZ_WRITE_HOLD(hold, timer_lock(), "interval timer");
            try {
                IntervalAction();
            } catch (const std::runtime_error &) {
                thrown = true;
            }
            return timer_lock().state();
        }
        bool thrown = false;
    };
    Counted c;
    Throwing q;
    c.lock = &q.timer_lock();
    c.due = static_cast<long>(time(nullptr)) + 3600;  // not due while queued: the timer sleeps
    ASSERT_EQ(q.enqueue(&c), 1);
    c.due = static_cast<long>(time(nullptr)) - 1;
    EXPECT_EQ(q.act_under_hold(), "Locked Exclusive");
    EXPECT_TRUE(q.thrown);
    EXPECT_EQ(c.refs, 0);
    EXPECT_EQ(c.lock_at_release, "Unlocked");
    ASSERT_TRUE(q.timer_lock().try_p());
    q.timer_lock().v();
    EXPECT_EQ(q.dequeue(&c), 1);
}

}  // namespace
