// The status-state rule that keeps a machine's step queue, the index
// forms, the registration and purge of a step's queued orders, and the
// status filter.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "schedd/fanout/OutboundStepTransAction.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/DispatchedStep.h"

namespace {

// A step of a job with machines m0.. in the given statuses, and its record.
struct Fixture : mztest::DispatchedStep {
    explicit Fixture(const std::vector<int> &statuses) : DispatchedStep(statuses, 7) {}
};

// Three outcomes are covered: 2 becomes the status and queues the step, 11 becomes the status but
// queues nothing, and 3 leaves both the status and the queue at 0. The call returns the status it
// ends with, not the code it was asked for, so 3 gives back 0.
TEST(StatusStateRule, DecidesTheStatusAndTheQueueByTheNewState) {
    struct Case {
        int c;
        int status_after;  // from a status of 0
        int queued;
    } cases[] = {
        {1, 1, 1},   {2, 2, 1},   {4, 4, 1},   {6, 6, 1},   {7, 7, 1},   {8, 8, 1},
        {10, 10, 1}, {14, 14, 1}, {18, 18, 1}, {19, 19, 1}, {20, 20, 1}, {0, 0, 0},
        {11, 11, 0}, {13, 13, 0}, {3, 0, 0},   {5, 0, 0},   {9, 0, 0},   {12, 0, 0},
        {15, 0, 0},  {16, 0, 0},  {17, 0, 0},  {21, 0, 0},  {30, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.c);
        // A fresh fixture for each case gives status 0 and an empty queue; an entry left by an
        // earlier case would add to the count.
        Fixture f({0});
        EXPECT_EQ(c.status_after, f.record->enqueueStep(f.machines[0], f.status(0), c.c));
        EXPECT_EQ(c.status_after, f.status(0)->state_code);
        EXPECT_EQ(c.queued, f.machines[0]->queuedCount(f.record));
    }
}

TEST(StatusStateRule, RequeueLeavesOneEntryOrNone) {
    Fixture f({0});
    ScheddMachine *m = f.machines[0];
    f.record->enqueueStep(m, f.status(0), 2);
    // The old entry must go before the new one is made; a plain enqueue from 2 to 4 would leave a
    // count of 2.
    f.record->requeueStep(m, f.status(0), 4);
    EXPECT_EQ(1, m->queuedCount(f.record));
    EXPECT_EQ(4, f.status(0)->state_code);
    f.record->requeueStep(m, f.status(0), 11);
    EXPECT_EQ(0, m->queuedCount(f.record));
    EXPECT_EQ(11, f.status(0)->state_code);
    // Puts an entry back, so that the zero count after the requeue to 12 shows a removal and not a
    // queue that was empty already.
    f.record->enqueueStep(m, f.status(0), 2);
    f.record->requeueStep(m, f.status(0), 12);
    EXPECT_EQ(0, m->queuedCount(f.record));
    // 12 does not become the status, and the 2 from before does not survive the requeue either.
    EXPECT_EQ(0, f.status(0)->state_code);
    // Enqueueing twice without a dequeue leaves two entries.
    f.record->enqueueStep(m, f.status(0), 1);
    f.record->enqueueStep(m, f.status(0), 1);
    EXPECT_EQ(2, m->queuedCount(f.record));
}

TEST(StatusStateRule, IndexFormsRefuseMissingMachinesAndStatuses) {
    Fixture f({4, 0});
    // The record was built from the stored statuses: the first machine's
    // queue holds the step, the second's does not.
    EXPECT_EQ(1, f.machines[0]->queuedCount(f.record));
    EXPECT_EQ(0, f.machines[1]->queuedCount(f.record));
    // With two machines the valid indexes are 0 and 1; 5 and -1 lie on either side of that range.
    EXPECT_EQ(17, f.record->enqueueStep(5, 1));
    EXPECT_EQ(17, f.record->enqueueStep(-1, 1));
    // A machine the step no longer has in its list.
    auto *a = f.step->machineStatusList._associations.delete_last();
    // The unlinked association belongs to the caller, so it is freed here. Index 1 was valid until
    // this entry left the list.
    delete a;
    EXPECT_EQ(17, f.record->enqueueStep(1, 1));
    f.record->dequeueStep(1);  // logged, nothing else
    EXPECT_EQ(1, f.machines[0]->queuedCount(f.record));
}

TEST(MachineStepQueue, ScanCallsEachQueuedStepWithTheLockFree) {
    Fixture f({1});
    Fixture g({0});
    // Static locals can be used in the lambdas without a capture. They outlive the test body, so
    // they are set again before use.
    static std::vector<ScheddStep *> seen;
    static ScheddMachine *machine;
    static bool lock_free;
    seen.clear();
    machine = f.machines[0];
    lock_free = true;
    machine->scanQueuedSteps([](ScheddStep *s) {
        seen.push_back(s);
        // Every count of 0 or more passes; the point is that the call can take the lock from
        // inside the callback.
        lock_free = lock_free && machine->queuedCount(s) >= 0;  // takes the lock
    });
    EXPECT_EQ(std::vector<ScheddStep *>{f.record}, seen);
    // Queues the second fixture's step on the first fixture's machine, so one queue holds steps of
    // two records, visited in the order they were queued.
    g.record->enqueueStep(machine, g.status(0), 2);
    seen.clear();
    machine->scanQueuedSteps([](ScheddStep *s) { seen.push_back(s); });
    EXPECT_EQ((std::vector<ScheddStep *>{f.record, g.record}), seen);
    EXPECT_TRUE(lock_free);
    seen.clear();
    g.machines[0]->scanQueuedSteps([](ScheddStep *s) { seen.push_back(s); });
    EXPECT_TRUE(seen.empty());
    // g is destroyed before f, so its entry is taken off f's machine first.
    g.record->dequeueStep(machine, g.status(0));
    // A step that is not queued releases nothing.
    int refs = g.record->display_ref();
    machine->dequeueStep(g.record);
    EXPECT_EQ(refs, g.record->display_ref());
}

// An order about a step; counts its purges and cancellations.
class CountingOrder : public OutboundStepTransAction {
  public:
    // The counters belong to the test and not to the order, because they are read after the order
    // is gone.
    CountingOrder(ScheddStep *s, std::atomic<int> *purged, std::atomic<int> *freed)
        : OutboundStepTransAction(56, MZ_SOCKET_STREAM, s, NO_REQUEUE),
          _purged(purged),
          _freed(freed) {}
    ~CountingOrder() override { (*_freed)++; }
    void do_command() override {}
    void purge() override { (*_purged)++; }
    void cancel_requeue() override { cancels++; }
    int cancels = 0;

  private:
    std::atomic<int> *_purged;
    std::atomic<int> *_freed;
};

TEST(ActiveOrders, PurgeReleasesEachListReferenceOnce) {
    Fixture f({0});
    std::atomic<int> purged{0}, freed{0};
    int before = f.record->display_ref();
    std::vector<CountingOrder *> orders;
    for (int i = 0; i < 3; i++) {
        CountingOrder *o = new CountingOrder(f.record, &purged, &freed);
        // Stands for the queue that would hold the order, and keeps it alive once the purge drops
        // the list's reference.
        o->get_ref("queue");
        o->enqueued(nullptr);
        orders.push_back(o);
    }
    EXPECT_EQ(before + 3, f.record->display_ref());  // each holds a step reference
    EXPECT_EQ(3, f.record->activeTransactions.count());
    // Empties the list and calls purge() once on each order; the orders themselves live on.
    f.record->purgeTransActions();
    EXPECT_EQ(3, purged.load());
    EXPECT_EQ(0, f.record->activeTransactions.count());
    for (CountingOrder *o : orders) {
        EXPECT_EQ(1, o->display_ref());  // the queue's only
        o->dequeued();                   // finds nothing, releases nothing
        EXPECT_EQ(1, o->display_ref());
        o->cancel();
        EXPECT_EQ(1, o->cancels);
        // The last reference: the order is deleted here and gives back its step reference, which
        // brings the record's count down to where it began.
        o->rel_ref("queue");
    }
    EXPECT_EQ(3, freed.load());
    EXPECT_EQ(before, f.record->display_ref());
}

class Limited : public OutboundStepTransAction {
  public:
    Limited(ScheddStep *s, Requeue mode) : OutboundStepTransAction(35, MZ_SOCKET_STREAM, s, mode) {
        setStepRetryLimit(2);
    }
    void do_command() override {}
};

TEST(ActiveOrders, BoundedRetryGivesUpPastTheLimit) {
    Fixture f({0});
    Limited *l = new Limited(f.record, OutboundStepTransAction::BOUNDED_REQUEUE);
    l->get_ref("test");
    EXPECT_EQ(1, l->reInit(1));
    EXPECT_EQ(1, l->reInit(2));
    // With a limit of 2, counts 1 and 2 are still retried and 3 is the first to be given up.
    EXPECT_EQ(0, l->reInit(3));
    l->rel_ref("test");
}

// The answer depends on all three values: with step 21 and current 18, a reported 4 is refused and
// 2 passes, while the same 18 and 4 pass when the step is 3.
TEST(FsmCheck, RefusesOnlyTheListedTransitions) {
    struct Case {
        int step, current, reported;
        bool ok;
    } cases[] = {
        {21, 18, 4, false}, {21, 18, 3, false}, {21, 18, 2, true},
        {3, 18, 4, true},   {21, 4, 3, true},   {0, 0, 0, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.ok, fsmCheck(c.step, c.current, c.reported))
            << c.step << " " << c.current << " " << c.reported;
}

}  // namespace
