// The schedds' step reports as the negotiate thread applies them: each
// report from each state it meets, the queues the step lands in, what an
// ended run gives back, the hold on vacate, removal of removed and
// remove-pending steps, and a rejection without a machine to blame.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cm/InboundScheddTransAction.h"
#include "cm/JobFlagsCommand.h"
#include "cm/cmQueueSupport.h"
#include "coremz/model/Node.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

// A schedd machine that keeps the orders queued to it.
class RecordingSchedd : public cmMachine {
  public:
    explicit RecordingSchedd(const char *name) : cmMachine(name) {}
    // The order is not sent. Its code is kept for the test to compare, and one reference is taken
    // and dropped again, so the recorder holds nothing once the call returns.
    int queueSchedd(OutboundTransAction *tx) override {
        codes.push_back(tx->command());
        tx->get_ref("test");
        tx->rel_ref("test");
        return 1;
    }
    std::vector<int> codes;
};

// Counts lines, not hits: the comparison adds 0 or 1 for each line, so a line that contains the
// text twice still counts once.
int count_lines(LogCapture &log, const std::string &part) {
    int n = 0;
    for (const std::string &l : log.lines()) n += l.find(part) != std::string::npos;
    return n;
}

class StepReportWorkTest : public NegotiatorFixture {
  protected:
    // The fixture's schedd is swapped for the recorder before a test makes its first job, so the
    // orders for the schedd of steps made by step_in() can be read from recorder->codes.
    void SetUp() override {
        NegotiatorFixture::SetUp();
        Machine::remove_machine(schedd);
        recorder = new RecordingSchedd("sched1");
        schedd = recorder;
        Machine::add_machine(schedd);
        exec = new cmMachine("m1");
        Machine::add_machine(exec);
    }
    // The steps are moved to Terminated while m1 is still listed, because move() takes them out of
    // the queues they are in, and for a run these are m1's own lists. The fixture is taken down
    // last.
    void TearDown() override {
        for (cmStep *s : admitted)
            if (s->state_code != Step::TERMINATED) move(s, Step::TERMINATED);
        Machine::remove_machine(exec);
        NegotiatorFixture::TearDown();
    }

    // An admitted step moved to state (through Pending on m1 for the
    // states of a run).
    cmStep *step_in(int number, int state, int flags = 0, bool two_nodes = false) {
        // Each number gives its own owner (3 gives "u3"), so steps made with different numbers in
        // one test do not share a user.
        std::string owner = "u" + std::to_string(number);
        cmJob *job = routed_job(owner.c_str(), {{"batch", "lab", Step::IDLE}}, number);
        cmStep *s = steps_of(job)[0];
        // The second node goes in before initialize(), so that the step is set up with both nodes;
        // the rejection test then checks that _run_mach has room for two machines.
        if (two_nodes) s->addNode(new Node);
        EXPECT_EQ(1, s->initialize());
        string id = s->id();
        EXPECT_EQ(1, negotiator->global_steppath.enqueue(s, &id));
        admitted.push_back(s);
        EXPECT_EQ(1, negotiator->add_step_queue(s));
        // A step wanted in Idle skips this block and is never dispatched. For any other state the
        // machine is filled in before the move to Pending, as the pending and running lists looked
        // at later belong to that machine. Asking for Running thus goes Idle, Pending, Running,
        // with the dispatch time set in between.
        if (state != Step::IDLE) {
            s->_first_machine = exec;
            s->_run_mach[0] = exec;
            s->_run_mach_count = 1;
            move(s, Step::PENDING);
            s->dispatched(time(nullptr));
            if (state != Step::PENDING) move(s, state);
        }
        // The flags are set after the moves, so a step can be running and carry the user hold flag
        // at once without the flag having had a say in how it was queued.
        s->flags |= flags;
        return s;
    }
    // The step leaves its queue under the old state and joins one under the new state; changing
    // the state first would make dequeue_step() look at a step whose state no longer fits its
    // queue. The step's lock is held over all three steps, and a step already in the wanted state
    // is only requeued.
    void move(cmStep *s, int state) {
        s->contextLock(nullptr);
        negotiator->dequeue_step(s);
        if (s->state_code != state) s->changeState(state);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    }
    // Applies a report as the negotiate thread does (the reference the
    // hand-off carries is taken here).
    void apply(cmStep *s, int code) {
        s->get_ref("test");
        negotiator->processPendingStatusUpdate(s, static_cast<AllCommands>(code));
    }

    RecordingSchedd *recorder = nullptr;
    cmMachine *exec = nullptr;
    std::vector<cmStep *> admitted;
};

enum Where { IDLE_Q, PENDING_Q, RUNNING_Q, COMPLETED_Q, HOLD_Q };

// The pending and running queues are those of the machine given, the completed and hold queues
// those of the negotiator. Idle has no path of its own here: the step must count as queued and be
// in neither the hold nor the completed path.
bool in_queue(cm *n, cmMachine *exec, cmStep *s, Where w) {
    switch (w) {
        case IDLE_Q:
            return step_queued(s) && n->holdpath.find(s) == nullptr &&
                   n->completedpath.find(s) == nullptr;
        case PENDING_Q:
            return exec->pending_steps.find(s) != nullptr;
        case RUNNING_Q:
            return exec->running_steps.find(s) != nullptr;
        case COMPLETED_Q:
            return n->completedpath.find(s) != nullptr;
        case HOLD_Q:
            return n->holdpath.find(s) != nullptr;
    }
    return false;
}

// Each row puts a fresh step in one state, applies one report code and compares state, queue and
// run data. A refused report is a row whose end state equals its start state, with key and
// dispatch time expected unchanged.
TEST_F(StepReportWorkTest, EachReportMovesTheStepFromTheStatesItAppliesToAndNoOther) {
    struct Case {
        const char *name;
        int from;
        int code;
        int to;
        Where queue;
        bool run_ended;  // job key and dispatch time given back, cycle wanted
    };
    // For example "vacated from running" starts a step on m1, applies code 12 and expects Idle,
    // the idle queue, no job key, a dispatch time of 0 and a wanted cycle. Starting is expected in
    // the machine's pending list, not in its running list.
    const Case cases[] = {
        {"starting from pending", Step::PENDING, 114, Step::STARTING, PENDING_Q, false},
        {"starting from resume pending", Step::RESUME_PENDING, 114, Step::STARTING, PENDING_Q,
         false},
        {"starting from running refused", Step::RUNNING, 114, Step::RUNNING, RUNNING_Q, false},
        {"resumed", Step::RESUME_PENDING, 99, Step::RUNNING, RUNNING_Q, false},
        {"resumed from pending refused", Step::PENDING, 99, Step::PENDING, PENDING_Q, false},
        {"started from pending", Step::PENDING, 9, Step::RUNNING, RUNNING_Q, false},
        {"started from starting", Step::STARTING, 9, Step::RUNNING, RUNNING_Q, false},
        {"started when running refused", Step::RUNNING, 9, Step::RUNNING, RUNNING_Q, false},
        {"started when idle refused", Step::IDLE, 9, Step::IDLE, IDLE_Q, false},
        {"completed from running", Step::RUNNING, 10, Step::COMPLETED, COMPLETED_Q, true},
        {"completed from pending", Step::PENDING, 10, Step::COMPLETED, COMPLETED_Q, true},
        {"completed from remove pending", Step::REMOVE_PENDING, 10, Step::COMPLETED, COMPLETED_Q,
         true},
        {"completed when idle refused", Step::IDLE, 10, Step::IDLE, IDLE_Q, false},
        {"vacated from running", Step::RUNNING, 12, Step::IDLE, IDLE_Q, true},
        {"vacated when idle refused", Step::IDLE, 12, Step::IDLE, IDLE_Q, false},
        {"removed from running", Step::RUNNING, 8, Step::REMOVED, COMPLETED_Q, true},
        {"removed from idle", Step::IDLE, 8, Step::REMOVED, COMPLETED_Q, true},
        {"rejected from starting", Step::STARTING, 11, Step::IDLE, IDLE_Q, true},
        {"rejected when idle refused", Step::IDLE, 11, Step::IDLE, IDLE_Q, false},
    };
    int number = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *s = step_in(number++, c.from);
        // Key and dispatch time are read before the report, since an ended run is expected to
        // clear them and the old key is still needed to ask whether it was given back.
        int key = s->job_key;
        int64_t dispatched = s->dispatch_time;
        // Cleared after step_in() and for each row, so that a request left by the setup or by an
        // earlier row cannot satisfy the check for a wanted cycle.
        negotiator->cycle_wanted = 0;
        apply(s, c.code);
        EXPECT_EQ(c.to, s->state_code);
        EXPECT_TRUE(in_queue(negotiator, exec, s, c.queue));
        if (c.run_ended) {
            EXPECT_EQ(0, s->dispatch_time);
            EXPECT_EQ(cmStep::NO_JOB_KEY, s->job_key);
            // A step that had no key before the report has none to give back, so the lookup is
            // left out for it.
            if (key != cmStep::NO_JOB_KEY) {
                EXPECT_FALSE(negotiator->jobKeyInUse(key));
            }
            EXPECT_EQ(1, negotiator->cycle_wanted.load());
            // Both lists are checked because the rows start from pending as well as running
            // states, and an ended run may stay in neither.
            EXPECT_EQ(nullptr, exec->pending_steps.find(s));
            EXPECT_EQ(nullptr, exec->running_steps.find(s));
        } else {
            EXPECT_EQ(dispatched, s->dispatch_time);
            EXPECT_EQ(key, s->job_key);
        }
    }
}

TEST_F(StepReportWorkTest, AStartedThenCompletedStepEndsCompletedWithItsCodeAndItsMachineFree) {
    cmStep *s = step_in(1, Step::PENDING);
    // The capture opens after step_in(), so the setup's own move from Idle to Pending is not among
    // the lines counted below.
    LogCapture log(D_ALWAYS);
    apply(s, 114);
    apply(s, 9);
    EXPECT_TRUE(in_queue(negotiator, exec, s, RUNNING_Q));
    // A nonzero code, so the checks can tell a code taken over into completion_code from a field
    // that was never written. The carried copy is expected back at 0.
    s->_carried_completion_code = 256;
    apply(s, 10);
    EXPECT_EQ(Step::COMPLETED, s->state_code);
    EXPECT_EQ(256, s->completion_code);
    EXPECT_EQ(0, s->_carried_completion_code);
    EXPECT_EQ(0, exec->running_steps.count());
    EXPECT_EQ(0, exec->pending_steps.count());
    std::string id = s->id().data();
    // A state change line names three states: the one before the current, the current and the new
    // one. Pending therefore shows up as "cur" in the first line and as "old" in the second.
    EXPECT_EQ(1, count_lines(log, "MZ: Step " + id +
                                      ": state change Idle(old)->Pending(cur)->"
                                      "Starting(new)"));
    EXPECT_EQ(1, count_lines(log, "state change Pending(old)->Starting(cur)->Running(new)"));
    EXPECT_EQ(1, count_lines(log, "state change Starting(old)->Running(cur)->Completed(new)"));
}

TEST_F(StepReportWorkTest, RemovalOfARemovedOrRemovePendingStepEndsCanceled) {
    // Removed: straight to Canceled, the queues as they were.
    cmStep *removed = step_in(1, Step::RUNNING);
    apply(removed, 8);
    ASSERT_EQ(Step::REMOVED, removed->state_code);
    // Kept from the first removal, to check that the second one does not stamp the step again.
    int64_t date = removed->completion_date;
    EXPECT_NE(0, date);
    apply(removed, 8);
    EXPECT_EQ(Step::CANCELED, removed->state_code);
    EXPECT_EQ(date, removed->completion_date);
    EXPECT_TRUE(in_queue(negotiator, exec, removed, COMPLETED_Q));

    // Remove Pending: through Removed to Canceled, a set completion date kept.
    cmStep *pending = step_in(2, Step::REMOVE_PENDING);
    pending->completion_date = 12345;
    LogCapture log(D_ALWAYS);
    apply(pending, 8);
    EXPECT_EQ(Step::CANCELED, pending->state_code);
    EXPECT_EQ(12345, pending->completion_date);
    // The patterns begin at the arrow, so the state before the current one is left open.
    EXPECT_EQ(1, count_lines(log, "->Remove Pending(cur)->Removed(new)"));
    EXPECT_EQ(1, count_lines(log, "->Removed(cur)->Canceled(new)"));

    // Completed: refused, nothing changes.
    cmStep *done = step_in(3, Step::RUNNING);
    apply(done, 10);
    apply(done, 8);
    EXPECT_EQ(Step::COMPLETED, done->state_code);
    EXPECT_EQ(1, count_lines(log, "found already completed by JobRemoved command."));
}

TEST_F(StepReportWorkTest, AVacateWithHoldPutsTheStepOnHoldOnceAndTellsItsSchedd) {
    cmStep *s = step_in(1, Step::RUNNING);
    s->_hold_on_vacate = 1;
    LogCapture log(D_ALWAYS);
    apply(s, 12);
    EXPECT_EQ(Step::HOLD, s->state_code);
    EXPECT_TRUE(s->flags & Step::FLAG_USER_HOLD);
    EXPECT_NE(0, s->_user_hold_start);
    EXPECT_EQ(0, s->_hold_on_vacate);
    EXPECT_TRUE(in_queue(negotiator, exec, s, HOLD_Q));
    // Exactly one order, code 4, is expected at the schedd for the hold.
    EXPECT_EQ((std::vector<int>{4}), recorder->codes);
    // The hold is expected as two state changes, first Running to Idle and then Idle to Hold, not
    // as one jump.
    EXPECT_EQ(1, count_lines(log, "Running(cur)->Idle(new)"));
    EXPECT_EQ(1, count_lines(log, "Idle(cur)->Hold(new)"));

    // A step already on user hold while it runs: no second order.
    cmStep *held = step_in(2, Step::RUNNING, Step::FLAG_USER_HOLD);
    held->_hold_on_vacate = 1;
    apply(held, 12);
    EXPECT_EQ(Step::HOLD, held->state_code);
    // The recorder serves both steps, so a size still at 1 is the first step's order alone.
    EXPECT_EQ(1u, recorder->codes.size());
    EXPECT_EQ(1, count_lines(log, "already on user hold"));

    // A held step that is not running any more is not vacated.
    held->_hold_on_vacate = 1;
    apply(held, 12);
    EXPECT_EQ(Step::HOLD, held->state_code);
    EXPECT_EQ(1u, recorder->codes.size());
}

TEST_F(StepReportWorkTest, ARejectionWithoutAMachineToBlameStillReturnsTheStepToIdle) {
    // Two nodes on two machines: neither is taken in the named one's place.
    cmStep *s = step_in(1, Step::PENDING, 0, true);
    // An assertion that ends the test, because the next line writes to index 1 of the array.
    ASSERT_GE(s->_run_mach_size, 2);
    // Both entries name m1, so the rejecting host matches neither of them.
    s->_run_mach[1] = exec;
    s->_run_mach_count = 2;
    s->_rejecting_machine = "nosuchhost";
    LogCapture log(D_ALWAYS | D_PROC);
    apply(s, 11);
    EXPECT_EQ(Step::IDLE, s->state_code);
    EXPECT_TRUE(s->_rejecting_machine.empty());
    EXPECT_EQ(1, count_lines(log,
                             "Cannot find cm_machine for rejecting machine nosuchhost in "
                             "list of assigned machines"));
    // The newline directly after the host name keeps this pattern from matching the longer message
    // above, which goes on with "in list of assigned machines".
    EXPECT_EQ(1, count_lines(log, "Cannot find cm_machine for rejecting machine nosuchhost\n"));
    EXPECT_EQ(0, count_lines(log, "Adding rejected_step_mach"));
}

}  // namespace
