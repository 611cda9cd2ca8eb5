// The schedds' step reports as the negotiate thread applies them: each
// report from each state it meets, the queues the step lands in, what an
// ended run gives back, the hold on vacate, removal of removed and
// remove-pending steps, and a rejection without a machine to blame.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/inbound/StepDaemonReports.h"
#include "cm/outbound/StepLimitOutboundTransaction.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/config/MzConfig.h"
#include "cm/state/cmQueueSupport.h"
#include "coremz/model/Node.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/datum.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

// A machine that keeps the codes of the orders queued to its schedd (and
// the limit kinds of those to its startd).
class RecordingSchedd : public cmMachine {
  public:
    // Built under a name of the test's choice and found by that name once it is registered with
    // Machine::add_machine.
    explicit RecordingSchedd(const char *name) : cmMachine(name) {}
    int queueSchedd(OutboundTransAction *tx) override {
        // The code is read before the reference pair: the callers pass a new transaction and keep
        // no pointer to it, so taking and giving back one reference ends it. Reading it afterwards
        // would touch a deleted object.
        codes.push_back(tx->command());
        tx->get_ref("test");
        tx->rel_ref("test");
        return 1;
    }
    int queueStartd(OutboundTransAction *tx) override {
        // Only step limit orders are recorded. Any other order to the startd is let go without a
        // trace, so an empty list does not prove that nothing was sent.
        if (auto *l = dynamic_cast<StepLimitOutboundTransaction *>(tx))
            limits.push_back(l->limit_kind);
        tx->get_ref("test");
        tx->rel_ref("test");
        return 1;
    }
    std::vector<int> codes;
    std::vector<int> limits;
};

// Counts the lines that contain part, not its occurrences, so a line with the text twice counts
// once. Expecting exactly 1 also catches a message logged twice.
int count_lines(LogCapture &log, const std::string &part) {
    int n = 0;
    for (const std::string &l : log.lines()) n += l.find(part) != std::string::npos;
    return n;
}

class StepReportWorkTest : public NegotiatorFixture {
  protected:
    // The reports' work runs in a transaction's body, with the control.
    bool runs_with_control() const override { return true; }

    void SetUp() override {
        NegotiatorFixture::SetUp();
        // The fixture's schedd is replaced by the recording one before any step exists, so that
        // the steps made later belong to the recorder and orders such as JobFlagsCommand end up in
        // its list.
        Machine::remove_machine(schedd);
        recorder = new RecordingSchedd("sched1");
        schedd = recorder;
        Machine::add_machine(schedd);
        exec = new RecordingSchedd("m1");
        Machine::add_machine(exec);
    }
    void TearDown() override {
        // Steps of a run sit in the queues of exec. They are moved to Terminated while that
        // machine is still registered, and only then is it removed and the fixture taken down.
        for (cmStep *s : admitted)
            if (s->state_code != Step::TERMINATED) move(s, Step::TERMINATED);
        Machine::remove_machine(exec);
        NegotiatorFixture::TearDown();
    }

    // An admitted step moved to state (through Pending on m1 for the
    // states of a run).
    cmStep *step_in(int number, int state, int flags = 0, bool two_nodes = false) {
        // number gives each step its own owner and job, so several steps in one test do not share
        // a user record with its limits.
        std::string owner = "u" + std::to_string(number);
        cmJob *job = routed_job(owner.c_str(), {{"batch", "lab", Step::IDLE}}, number);
        cmStep *s = steps_of(job)[0];
        // Added before initialize(), so that the step's machine table gets room for both nodes.
        if (two_nodes) s->addNode(new Node);
        EXPECT_EQ(1, s->initialize());
        string id = s->id();
        // The reports look a step up by its id in global_steppath, so it has to be entered there
        // as well as queued.
        EXPECT_EQ(1, negotiator->global_steppath.enqueue(s, &id));
        admitted.push_back(s);
        EXPECT_EQ(1, negotiator->add_step_queue(s));
        if (state != Step::IDLE) {
            // The machine is assigned before the move to Pending, because a pending or running
            // step is queued on its machine.
            s->_first_machine = exec;
            s->_run_mach[0] = exec;
            s->_run_mach_count = 1;
            move(s, Step::PENDING);
            // Gives the step the dispatch time that reports are compared with and that an ended
            // run clears.
            s->dispatched(time(nullptr));
            if (state != Step::PENDING) move(s, state);
        }
        // Set after the last move, so the queues are chosen without them. This is how a test gets
        // a Running step that already has FLAG_USER_HOLD instead of one in the hold queue.
        s->flags |= flags;
        return s;
    }
    void move(cmStep *s, int state) {
        // The same order as in the reports: locked, out of the queues, changed, and back in. A
        // step that is already in the wanted state is only requeued.
        s->contextLock(nullptr);
        negotiator->dequeue_step(s);
        if (s->state_code != state) s->changeState(state);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    }
    // Applies a report as the negotiate thread does (the reference the
    // hand-off carries is taken here).
    void apply(cmStep *s, int code) {
        // The step must outlive the call even if the report drops its last other reference;
        // processPendingStatusUpdate gives this one back.
        s->get_ref("test");
        negotiator->processPendingStatusUpdate(s, static_cast<AllCommands>(code));
    }

    RecordingSchedd *recorder = nullptr;
    RecordingSchedd *exec = nullptr;
    std::vector<cmStep *> admitted;
};

enum Where { IDLE_Q, PENDING_Q, RUNNING_Q, COMPLETED_Q, HOLD_Q };

// Whether the tree holds the step (find adds a reference: it is let go).
bool holds(BTreeManager<cmStep, cmStep> &tree, cmStep *s) {
    cmStep *found = tree.find(s);
    if (found) found->rel_ref(nullptr);
    return found != nullptr;
}

bool in_queue(cm *n, cmMachine *exec, cmStep *s, Where w) {
    switch (w) {
        case IDLE_Q:
            // An idle step has no tree of its own to look in. It is taken as idle when it is
            // queued and in neither the hold nor the completed tree.
            return step_queued(s) && !holds(n->holdpath, s) && !holds(n->completedpath, s);
        case PENDING_Q:
            return holds(exec->pending_steps, s);
        case RUNNING_Q:
            return holds(exec->running_steps, s);
        case COMPLETED_Q:
            return holds(n->completedpath, s);
        case HOLD_Q:
            return holds(n->holdpath, s);
    }
    return false;
}

TEST_F(StepReportWorkTest, EachReportMovesTheStepFromTheStatesItAppliesToAndNoOther) {
    // A refused report is written as a row whose to equals its from, with the queue the step was
    // in already.
    struct Case {
        const char *name;
        int from;
        int code;
        int to;
        Where queue;
        bool run_ended;  // job key and dispatch time given back, cycle wanted
    };
    // The codes are those of the ReportKind table: 114 starting, 99 resumed, 9 started, 10
    // completed, 12 vacated, 8 removed and 11 rejected.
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
        // Taken before the report, since an ended run resets both fields and the key could not be
        // asked about afterwards.
        int key = s->job_key;
        int64_t dispatched = s->dispatch_time;
        // Cleared after step_in, so a 1 found below was set by the report and not by the
        // preparation.
        negotiator->cycle_wanted = 0;
        apply(s, c.code);
        EXPECT_EQ(c.to, s->state_code);
        EXPECT_TRUE(in_queue(negotiator, exec, s, c.queue));
        if (c.run_ended) {
            EXPECT_EQ(0, s->dispatch_time);
            EXPECT_EQ(cmStep::NO_JOB_KEY, s->job_key);
            // A step that was never dispatched, such as the one removed from Idle, may have no
            // key, and then there is nothing to look for.
            if (key != cmStep::NO_JOB_KEY) {
                EXPECT_FALSE(negotiator->jobKeyInUse(key));
            }
            EXPECT_EQ(1, negotiator->cycle_wanted.load());
            EXPECT_FALSE(holds(exec->pending_steps, s));
            EXPECT_FALSE(holds(exec->running_steps, s));
        } else {
            // cycle_wanted is not compared here, because this branch mixes refused reports with
            // accepted ones, and an accepted JobStarted sets it although no run has ended.
            EXPECT_EQ(dispatched, s->dispatch_time);
            EXPECT_EQ(key, s->job_key);
        }
    }
}

TEST_F(StepReportWorkTest, AStartedThenCompletedStepEndsCompletedWithItsCodeAndItsMachineFree) {
    cmStep *s = step_in(1, Step::PENDING);
    // Opened after step_in, so the state changes made while preparing the step are not counted.
    LogCapture log(D_ALWAYS);
    apply(s, 114);
    apply(s, 9);
    EXPECT_TRUE(in_queue(negotiator, exec, s, RUNNING_Q));
    // Stands for what receive_report would have stored, since apply() goes straight to the second
    // half.
    s->rare().carried_completion_code = 256;
    apply(s, 10);
    EXPECT_EQ(Step::COMPLETED, s->state_code);
    EXPECT_EQ(256, s->completion_code);
    // The carried code is used up; only completion_code still has it.
    EXPECT_EQ(0, s->carriedCompletionCode());
    EXPECT_EQ(0, exec->running_steps.count());
    EXPECT_EQ(0, exec->pending_steps.count());
    std::string id = s->id().data();
    // Each state change logs the previous, the current and the new state, so three lines prove the
    // whole path from Idle to Completed with no state in between.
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
    // Kept to show that the second removal, which returns before the date is looked at, leaves it
    // alone.
    int64_t date = removed->completion_date;
    EXPECT_NE(0, date);
    apply(removed, 8);
    EXPECT_EQ(Step::CANCELED, removed->state_code);
    EXPECT_EQ(date, removed->completion_date);
    EXPECT_TRUE(in_queue(negotiator, exec, removed, COMPLETED_Q));

    // Remove Pending: through Removed to Canceled, a set completion date kept.
    cmStep *pending = step_in(2, Step::REMOVE_PENDING);
    // Any nonzero date counts as set, so a value that the clock cannot give shows whether it was
    // overwritten.
    pending->completion_date = 12345;
    LogCapture log(D_ALWAYS);
    apply(pending, 8);
    EXPECT_EQ(Step::CANCELED, pending->state_code);
    EXPECT_EQ(12345, pending->completion_date);
    // One report makes both changes, so both lines must come from the single apply() above.
    EXPECT_EQ(1, count_lines(log, "->Remove Pending(cur)->Removed(new)"));
    EXPECT_EQ(1, count_lines(log, "->Removed(cur)->Canceled(new)"));

    // Completed: refused, nothing changes.
    cmStep *done = step_in(3, Step::RUNNING);
    // The removal arrives after the completion, as can happen when both are on their way; the
    // completed state wins.
    apply(done, 10);
    apply(done, 8);
    EXPECT_EQ(Step::COMPLETED, done->state_code);
    EXPECT_EQ(1, count_lines(log, "found already completed by JobRemoved command."));
}

TEST_F(StepReportWorkTest, AVacateWithHoldPutsTheStepOnHoldOnceAndTellsItsSchedd) {
    cmStep *s = step_in(1, Step::RUNNING);
    // Set by hand in place of the receiving half, which sets it when the report asks for a hold.
    s->rare().hold_on_vacate = 1;
    LogCapture log(D_ALWAYS);
    apply(s, 12);
    // The flag is set while the step is still Running. The vacate then makes it Idle, and
    // requeueing with the flag takes it to Hold, which the two log lines below show one after the
    // other.
    EXPECT_EQ(Step::HOLD, s->state_code);
    EXPECT_TRUE(s->flags & Step::FLAG_USER_HOLD);
    EXPECT_NE(0, s->userHoldStart());
    EXPECT_EQ(0, s->holdOnVacate());
    EXPECT_TRUE(in_queue(negotiator, exec, s, HOLD_Q));
    // The one order is the JobFlagsCommand that tells the schedd about the hold.
    EXPECT_EQ((std::vector<int>{4}), recorder->codes);
    EXPECT_EQ(1, count_lines(log, "Running(cur)->Idle(new)"));
    EXPECT_EQ(1, count_lines(log, "Idle(cur)->Hold(new)"));

    // A step already on user hold while it runs: no second order.
    cmStep *held = step_in(2, Step::RUNNING, Step::FLAG_USER_HOLD);
    // The request is there but the flag is already set, so do_work logs that and goes on with the
    // plain vacate. The step still ends in Hold, because of its old flag.
    held->rare().hold_on_vacate = 1;
    apply(held, 12);
    EXPECT_EQ(Step::HOLD, held->state_code);
    EXPECT_EQ(1u, recorder->codes.size());
    EXPECT_EQ(1, count_lines(log, "already on user hold"));

    // A held step that is not running any more is not vacated.
    held->rare().hold_on_vacate = 1;
    // The request is cleared again, but Hold is not a dispatched state, so the vacate itself is
    // refused and the step stays where it was.
    apply(held, 12);
    EXPECT_EQ(Step::HOLD, held->state_code);
    EXPECT_EQ(1u, recorder->codes.size());
}

TEST_F(StepReportWorkTest, ARejectionWithoutAMachineToBlameStillReturnsTheStepToIdle) {
    // Two nodes on two machines: neither is taken in the named one's place.
    cmStep *s = step_in(1, Step::PENDING, 0, true);
    // A guard for the writes below: slot 1 exists only if the second node was added before
    // initialize().
    ASSERT_GE(s->_run_mach_size, 2);
    // Both slots have the same machine, which does not matter here. The node count of 2 rules out
    // the first fallback and the machine count of 2 rules out the last, so rejecting_machine()
    // returns null.
    s->_run_mach[1] = exec;
    s->_run_mach_count = 2;
    s->rare().rejecting_machine = "nosuchhost";
    // D_PROC is captured too; otherwise the expected 0 lines of the message about adding an entry
    // would prove nothing.
    LogCapture log(D_ALWAYS | D_PROC);
    apply(s, 11);
    EXPECT_EQ(Step::IDLE, s->state_code);
    // Cleared although nobody was blamed, so the name cannot be used for a later rejection.
    EXPECT_TRUE(s->rejectingMachine().empty());
    EXPECT_EQ(1, count_lines(log,
                             "Cannot find cm_machine for rejecting machine nosuchhost in "
                             "list of assigned machines"));
    EXPECT_EQ(1, count_lines(log, "Cannot find cm_machine for rejecting machine nosuchhost\n"));
    EXPECT_EQ(0, count_lines(log, "Adding rejected_step_mach"));
}

// The receiving half: a report as a schedd writes it, read by its
// transaction on a memory stream from peer.
struct Sent {
    // The fields are written in the order the receiver reads them: id, dispatch time if with_time
    // is set, then the kind's own item. Leaving one out gives a truncated report.
    int code;
    std::string id;
    bool with_time;
    int64_t time;
    // Which item follows the time: none, number as an integer, or text as a string.
    enum { NONE, INT, STRING } extra;
    int number;
    std::string text;
};

class StepReportReceiveTest : public StepReportWorkTest {
  protected:
    // Runs the report; the transaction's result flag.
    int receive(const Sent &r, Machine *peer, int version = MzStream::OWN_VERSION) {
        // The writing stream fills the block and is closed at the end of the inner scope, before
        // the reading stream opens on the same bytes. The block belongs to this function and is
        // freed at the end, after the transaction has gone.
        datum block{nullptr, 0};
        {
            MzStream out(&block, 0);
            string id = r.id.c_str();
            out.route(id);
            // The time goes out as an int, the width in which receive_report reads it.
            int t = static_cast<int>(r.time);
            if (r.with_time) out.route(t);
            int n = r.number;
            string text = r.text.c_str();
            if (r.extra == Sent::INT) out.route(n);
            if (r.extra == Sent::STRING) out.route(text);
            out.endofrecord(1);
        }
        MzStream in(&block, 1);
        in.setRouteFlag(r.code);
        // Decides which items the receiver expects: a dispatch time above version 5 and a hold
        // flag above 191.
        in.setRemoteVersion(version);
        InboundScheddTransAction *tx = make(r.code, in, peer);
        // Keeps the transaction alive over do_command, so that its result flag can still be read.
        tx->get_ref("test");
        tx->do_command();
        // 1 means that the answer was written, not that the report was accepted. A stale
        // JobStarted gives 1 and hands nothing on.
        int result = tx->resultFlag();
        // Taken before the transaction's end taps the negotiate thread.
        last_handed = take_handed();
        tx->rel_ref("test");
        std::free(block.dptr);
        return result;
    }
    static InboundScheddTransAction *make(int code, MzStream &s, Machine *peer) {
        // 177 is the remote form of a vacate and shares its class with 12. Codes not listed, 11
        // among them, make a JobRejectedCommand.
        switch (code) {
            case 114:
                return new JobStartingInboundTransaction(s, peer);
            case 99:
                return new JobResumedInboundTransaction(s, peer);
            case 9:
                return new JobStartedCommand(s, peer);
            case 10:
                return new JobCompletedCommand(s, peer);
            case 12:
            case 177:
                return new JobVacatedCommand(s, peer);
            case 8:
                return new JobRemovedCommand(s, peer);
            default:
                return new JobRejectedCommand(s, peer);
        }
    }
    // The codes the last report handed to the negotiate thread.
    std::vector<int> handed() { return last_handed; }
    std::vector<int> last_handed;
    std::vector<int> take_handed() {
        SimpleVector<cmStep *> steps(0, 5);
        SimpleVector<AllCommands> codes(0, 5);
        // Takes the waiting updates out without applying them, so the step keeps its state and
        // only what the receiving half stored can be seen.
        int n = negotiator->pendingStatusUpdates(steps, codes);
        std::vector<int> out;
        for (int i = 0; i < n; i++) {
            out.push_back(codes[i]);
            // receive_report detached its reference into the queue, so whoever takes the step out
            // has to give it back.
            steps[i]->rel_ref("test");
        }
        return out;
    }
};

TEST_F(StepReportReceiveTest, AReportIsHandedOnOnlyWhenItsStepIsInAStateAndDispatchItConcerns) {
    struct Case {
        const char *name;
        int state;
        int code;
        int time_offset;  // added to the step's dispatch time
        bool handed;
        int reported;
        const char *line;
    };
    // Offsets other than 0 make a report stale. Starting and removed reports are accepted with
    // one, because their kinds have no check; started and completed reports are dropped. An empty
    // line means that no message is looked for.
    const Case cases[] = {
        {"started pending", Step::PENDING, 9, 0, true, Step::RUNNING, ": Running from Schedd"},
        {"started stale", Step::PENDING, 9, -60, false, 0, "differs from dispatch time in command"},
        {"started running", Step::RUNNING, 9, 0, false, 0, "not found in pending queue by"},
        {"starting pending", Step::PENDING, 114, 0, true, Step::STARTING, ": Starting from"},
        {"starting stale is not checked", Step::PENDING, 114, -60, true, Step::STARTING, ""},
        {"resumed", Step::RESUME_PENDING, 99, 0, true, Step::RUNNING, ""},
        {"completed stale", Step::RUNNING, 10, 5, false, 0, "differs from dispatch time"},
        {"removed idle", Step::IDLE, 8, 7, true, Step::REMOVED, ": Removed from Schedd"},
        {"rejected idle", Step::IDLE, 11, 0, false, 0, "not pending or running by JobRejected"},
        {"vacated idle", Step::IDLE, 12, 0, false, 0, "nor resume pending by JobVacated"},
        {"vacated running", Step::RUNNING, 12, 0, true, Step::IDLE, ": Idle from Schedd"},
    };
    int number = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *s = step_in(number++, c.state);
        LogCapture log(D_ALWAYS);
        // Gives each kind the item it reads: a completion code for 10, a machine name for 11 and a
        // hold flag for 12. Without it a vacate or rejection would fail as truncated before its
        // state was checked.
        auto kind = c.code == 10   ? Sent::INT
                    : c.code == 11 ? Sent::STRING
                    : c.code == 12 ? Sent::INT
                                   : Sent::NONE;
        // The number 0 serves both as completion code and as a hold flag that is off, and the text
        // names the step's own machine.
        Sent r{c.code, s->id().data(), true, s->dispatch_time + c.time_offset, kind, 0, "m1"};
        // The answer goes out before the state and time are checked, so the rows that are not
        // handed on also give 1.
        EXPECT_EQ(1, receive(r, schedd));
        std::vector<int> got = handed();
        if (c.handed) {
            EXPECT_EQ(std::vector<int>{c.code}, got);
            // The announced state is recorded at once, while state_code waits for the negotiate
            // thread.
            EXPECT_EQ(c.reported, s->recorded_state);
        } else {
            EXPECT_TRUE(got.empty());
        }
        if (*c.line) {
            EXPECT_EQ(1, count_lines(log, c.line));
        }
    }
}

TEST_F(StepReportReceiveTest, ReportsCarryTheirOwnItemAndOldSendersNoDispatchTime) {
    // A completion code that cannot be read is 1000.
    cmStep *done = step_in(1, Step::RUNNING);
    // The missing item is not fatal for this kind alone: the report is answered and handed on with
    // 1000 in place of the code.
    EXPECT_EQ(
        1, receive({10, done->id().data(), true, done->dispatch_time, Sent::NONE, 0, ""}, schedd));
    EXPECT_EQ(std::vector<int>{10}, handed());
    EXPECT_EQ(1000, done->carriedCompletionCode());

    // A hold and vacate of a step already on user hold is a plain vacate.
    cmStep *held = step_in(2, Step::RUNNING, Step::FLAG_USER_HOLD);
    EXPECT_EQ(
        1, receive({12, held->id().data(), true, held->dispatch_time, Sent::INT, 1, ""}, schedd));
    EXPECT_EQ(std::vector<int>{12}, handed());
    // The receiving half drops the request under the step's read lock, so the negotiate thread
    // never sees a hold to apply.
    EXPECT_EQ(0, held->holdOnVacate());
    cmStep *hold = step_in(3, Step::RUNNING);
    EXPECT_EQ(
        1, receive({12, hold->id().data(), true, hold->dispatch_time, Sent::INT, 1, ""}, schedd));
    EXPECT_EQ(std::vector<int>{12}, handed());
    EXPECT_EQ(1, hold->holdOnVacate());
    // The remote form, from a main cluster's schedd, carries no hold flag
    // whatever the sender's version.
    cmStep *remote = step_in(6, Step::RUNNING);
    // Nothing follows the time. Were a hold flag expected for 177, the read would fail and the
    // result would be 0.
    EXPECT_EQ(1, receive({177, remote->id().data(), true, remote->dispatch_time, Sent::NONE, 0, ""},
                         schedd));
    // Handed on as 12, the code of the kind, so the negotiate thread treats both forms alike.
    EXPECT_EQ(std::vector<int>{12}, handed());
    EXPECT_EQ(0, remote->holdOnVacate());

    // The rejecting machine is kept for the negotiate thread.
    cmStep *rejected = step_in(4, Step::STARTING);
    EXPECT_EQ(1, receive({11, rejected->id().data(), true, rejected->dispatch_time, Sent::STRING, 0,
                          "m1"},
                         schedd));
    EXPECT_EQ(std::vector<int>{11}, handed());
    // Still set, because the name is cleared by JobRejectedCommand::do_work, which has not run
    // here.
    EXPECT_STREQ("m1", rejected->rejectingMachine().data());

    // Version 5 sends no dispatch time, and none is checked.
    cmStep *old = step_in(5, Step::PENDING);
    // The time 0 in the report is not written, since with_time is false. At version 5 the receiver
    // neither reads nor compares one.
    EXPECT_EQ(1, receive({9, old->id().data(), false, 0, Sent::NONE, 0, ""}, schedd, 5));
    EXPECT_EQ(std::vector<int>{9}, handed());
}

TEST_F(StepReportReceiveTest, TruncatedUnknownAndForeignReportsChangeNothing) {
    cmStep *s = step_in(1, Step::PENDING);
    std::string id = s->id().data();
    int64_t t = s->dispatch_time;
    LogCapture log(D_ALWAYS | D_SECURITY);
    // Each entry stops just before one required item. The items before it are correct, so the
    // failure is due to the missing one.
    const Sent truncated[] = {
        {9, id, false, 0, Sent::NONE, 0, ""},  // no dispatch time
        {11, id, true, t, Sent::NONE, 0, ""},  // no rejecting machine
        {12, id, true, t, Sent::NONE, 0, ""},  // no hold flag
    };
    for (const Sent &r : truncated) {
        SCOPED_TRACE(r.code);
        // No answer is sent, unlike for the unknown step below, which gets its 1.
        EXPECT_EQ(0, receive(r, schedd));
        EXPECT_TRUE(handed().empty());
    }
    EXPECT_EQ(1, count_lines(log, "Cannot receive dispatch_time for step " + id));
    EXPECT_EQ(1, count_lines(log, "Cannot receive rejecting machine name"));
    EXPECT_EQ(1, count_lines(log, "Cannot receive hold_and_vacate flag"));

    // A step nobody knows: answered, nothing handed on.
    EXPECT_EQ(1, receive({9, "sched1.99.0", true, t, Sent::NONE, 0, ""}, schedd));
    EXPECT_TRUE(handed().empty());
    EXPECT_EQ(1, count_lines(log, "Step sched1.99.0 not found by JobStarted command."));

    // Another schedd's report about this step: refused without an answer.
    for (int code : {9, 8}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(0, receive({code, id, true, t, Sent::NONE, 0, ""}, exec));
        EXPECT_TRUE(handed().empty());
    }
    EXPECT_EQ(2, count_lines(log, "refused: the step belongs to the schedd on sched1."));
    EXPECT_EQ(Step::PENDING, s->state_code);
    // recorded_state is written after all checks, so none of the reports above reached that point.
    EXPECT_EQ(Step::PENDING, s->recorded_state);
}

// Runs a daemon report written by write, read from peer; its result flag.
template <class T, class W>
int run_report(int code, Machine *peer, W write) {
    // The counterpart of receive() for transactions that take a stream and a peer. write puts the
    // items on the stream and this function closes the record; the remote version is left as the
    // stream has it.
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        write(out);
        out.endofrecord(1);
    }
    MzStream in(&block, 1);
    in.setRouteFlag(code);
    T *tx = new T(in, peer);
    // Held until the flag has been read; giving it back ends the transaction, and the bytes are
    // freed after that.
    tx->get_ref("test");
    tx->do_command();
    int result = tx->resultFlag();
    tx->rel_ref("test");
    std::free(block.dptr);
    return result;
}

auto limit_report(const std::string &id, int type) {
    // Captures by value, because the arguments may be gone when the writer runs. The local copies
    // are there because route() needs variables it can refer to.
    return [=](MzStream &s) {
        string sid = id.c_str();
        int t = type;
        s.route(sid);
        s.route(t);
    };
}

TEST_F(StepReportWorkTest, AStepLimitFromTheStepsStartdIsPassedOnAndAnyOtherRefused) {
    cmStep *s = step_in(1, Step::RUNNING);
    std::string id = s->id().data();
    LogCapture log(D_ALWAYS | D_SECURITY);
    // Soft (any type but 2): forwarded as 3, the step marked.
    run_report<StepLimitInboundTransaction>(90, exec, limit_report(id, 7));
    // Type 7 arrives as 3 and, further down, type 2 stays 2, so the sender's value is not simply
    // copied.
    EXPECT_EQ(std::vector<int>{3}, exec->limits);
    EXPECT_EQ(1, s->_soft_limit_passed);
    run_report<StepLimitInboundTransaction>(90, exec, limit_report(id, 2));
    EXPECT_EQ((std::vector<int>{3, 2}), exec->limits);
    EXPECT_EQ(1, count_lines(log, "Step " + id + " exceeded the Hard Wall Clock limit"));
    // A step nobody knows: nothing sent.
    run_report<StepLimitInboundTransaction>(90, exec, limit_report("sched1.9.0", 2));
    // This case leaves no entry in exec->limits; the size of 2 checked at the end covers it
    // together with the refused report.
    EXPECT_EQ(1, count_lines(log, "Step sched1.9.0 not found by StepLimit command."));
    // From a machine the step does not run on: refused without an answer.
    EXPECT_EQ(0, run_report<StepLimitInboundTransaction>(90, schedd, limit_report(id, 2)));
    EXPECT_EQ(1, count_lines(log, "refused: the step does not run on that machine."));
    EXPECT_EQ(2u, exec->limits.size());
}

TEST_F(StepReportWorkTest, ACheckpointEndMovesTheEndTimesOnlyFromTheStepsSchedd) {
    cmStep *s = step_in(1, Step::RUNNING);
    // Round values, so the shift is easy to see: the checkpoint lasts from 100 to 160, and its 60
    // seconds turn 1000 into 1060 and 900 into 960.
    s->_expected_end_time = 1000;
    s->_soft_limit_end_time = 900;
    auto ended = [&](MzStream &out) {
        CkptUpdateData *d = new CkptUpdateData;
        // The reference keeps the data alive while it is encoded, and giving it back afterwards
        // deletes it.
        d->get_ref("test");
        d->step_id = s->id();
        d->event = CkptUpdateData::CKPT_END;
        d->start_time = 100;
        d->end_time = 160;
        Element *e = d;
        Element::route_encode(out, e);
        d->rel_ref("test");
    };
    LogCapture log(D_ALWAYS | D_SECURITY);
    // The refused report goes first, so the end times still have their starting values when they
    // are compared.
    EXPECT_EQ(0, run_report<CmCkptUpdateInboundTransaction>(93, exec, ended));
    EXPECT_EQ(1000, s->_expected_end_time);
    EXPECT_EQ(1, count_lines(log, "refused: the step belongs to another schedd."));
    EXPECT_EQ(1, run_report<CmCkptUpdateInboundTransaction>(93, schedd, ended));
    EXPECT_EQ(1060, s->_expected_end_time);
    EXPECT_EQ(960, s->_soft_limit_end_time);
}

TEST_F(StepReportWorkTest, AMovedSpoolMovesTheJobToTheNewScheddOnlyFromIt) {
    // Registered, because the report names the new schedd and it is looked up by that name.
    cmMachine *to = new cmMachine("sched2");
    Machine::add_machine(to);
    cmStep *s = step_in(1, Step::IDLE);
    std::string job = s->getCmJob()->id().data();
    // Hides the fixture's move() in this test. It reads job each time it is called, so changing
    // job further down changes the id that is sent, while the returned writer keeps its own
    // copies. The items are the job id, the old schedd and the new one.
    auto move = [&](const char *from, const char *dest) {
        return [=](MzStream &out) {
            string j = job.c_str(), a = from, b = dest;
            out.route(j);
            out.route(a);
            out.route(b);
        };
    };
    LogCapture log(D_ALWAYS | D_JOB | D_SECURITY);
    // The old schedd is not fenced: 4, nothing moves.
    run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "sched2"));
    EXPECT_EQ(1, count_lines(log, "Schedd sched1 is not currently fenced."));
    // Stays fenced for the rest of the test, so each later refusal comes from the condition named
    // above it.
    schedd->fenced = 1;
    // No machine for the new schedd: 3.
    run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "nosuchhost"));
    EXPECT_EQ(1, count_lines(log, "Couldn't find machine object for nosuchhost, sending ack = 3."));
    // Not from the new schedd: refused.
    EXPECT_EQ(0, run_report<MoveSpoolJobsInboundTransaction>(156, exec, move("sched1", "sched2")));
    EXPECT_EQ(1, count_lines(log, "refused: the sender is not the job's new schedd."));
    EXPECT_EQ(static_cast<cmMachine *>(schedd), s->_schedd_machine);
    // The new schedd fenced too: 5.
    to->fenced = 1;
    run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "sched2"));
    EXPECT_EQ(1, count_lines(log, "Schedd sched2 is currently fenced."));
    to->fenced = 0;
    // Moved: the job and its step belong to sched2.
    s->flags |= Step::FLAG_SCHEDD_DOWN;
    EXPECT_EQ(1, run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "sched2")));
    EXPECT_EQ(to, s->_schedd_machine);
    // The job keeps its schedd as a host name, separately from the step's machine pointer, so both
    // have to be checked.
    EXPECT_STREQ("sched2", s->getCmJob()->schedd_host.data());
    // It keeps its id, under which it and its step are still found.
    EXPECT_EQ(job, s->getCmJob()->id().data());
    {
        string key = job.c_str();
        cmJob *found = negotiator->jobpath.find(&key);
        EXPECT_EQ(s->getCmJob(), found);
        // find adds a reference, which is given back here.
        if (found) found->rel_ref("test");
    }
    EXPECT_FALSE(s->flags & Step::FLAG_SCHEDD_DOWN);
    EXPECT_EQ(Step::IDLE, s->state_code);
    EXPECT_TRUE(step_queued(s));
    // The step has left the old schedd's list and is in the new one's, not in both.
    EXPECT_EQ(1, to->schedd_steppath.count());
    EXPECT_EQ(0, schedd->schedd_steppath.count());
    // A job nobody knows: 2.
    job = "sched1.99";
    run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "sched2"));
    EXPECT_EQ(1, count_lines(log, "Couldn't find job sched1.99. Sending ack = 2."));
    Machine::remove_machine(to);
}

// Every way out of the step reports gives back the references it took on
// the step, its job and the machines: refused, unknown, fenced and done.
TEST_F(StepReportWorkTest, EveryPathOfTheReportsGivesBackTheReferencesItTook) {
    cmMachine *to = new cmMachine("sched2");
    Machine::add_machine(to);
    cmStep *s = step_in(1, Step::RUNNING);
    cmJob *job = s->getCmJob();
    const std::string id = s->id().data();
    const std::string job_id = job->id().data();
    // Unlike in the test above, the job id is a parameter, so one writer serves the known and the
    // unknown job.
    auto move = [&](const char *from, const char *dest, std::string j) {
        return [=](MzStream &out) {
            string a = j.c_str(), b = from, c = dest;
            out.route(a);
            out.route(b);
            out.route(c);
        };
    };
    // The counts of the step, its job, the old schedd, the running machine and the new schedd, in
    // this order. The indexes 2 and 4 used below are the two schedds.
    auto refs = [&] {
        return std::vector<int>{s->display_ref(), job->display_ref(), schedd->display_ref(),
                                exec->display_ref(), to->display_ref()};
    };
    // Taken once everything is set up, so any difference later comes from a report.
    const std::vector<int> before = refs();
    LogCapture log(D_ALWAYS | D_JOB | D_SECURITY);
    // Step limits: passed on, refused from the wrong machine, unknown step.
    run_report<StepLimitInboundTransaction>(90, exec, limit_report(id, 2));
    run_report<StepLimitInboundTransaction>(90, schedd, limit_report(id, 2));
    run_report<StepLimitInboundTransaction>(90, exec, limit_report("sched1.9.0", 2));
    EXPECT_EQ(before, refs()) << "after the step limits";
    // Moved spools: old schedd not fenced, no new machine, wrong sender,
    // new schedd fenced, unknown job.
    run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "sched2", job_id));
    // Fenced after the first move report and left so, while the new schedd is fenced for one call
    // only; each call then leaves by a different way.
    schedd->fenced = 1;
    run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "nosuchhost", job_id));
    run_report<MoveSpoolJobsInboundTransaction>(156, exec, move("sched1", "sched2", job_id));
    to->fenced = 1;
    run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "sched2", job_id));
    to->fenced = 0;
    run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "sched2", "sched1.99"));
    // Shows that the unknown-job way out was really taken; equal counts alone would not.
    EXPECT_EQ(1, count_lines(log, "Couldn't find job sched1.99. Sending ack = 2."));
    EXPECT_EQ(before, refs()) << "after the refused moves";
    // A move done: the step holds its new schedd instead of the old one.
    EXPECT_EQ(
        1, run_report<MoveSpoolJobsInboundTransaction>(156, to, move("sched1", "sched2", job_id)));
    EXPECT_EQ(to, s->_schedd_machine);
    std::vector<int> moved = before;
    // The step gives up its reference on the old schedd and takes one on the new. The job, the
    // step itself and the running machine must be unchanged.
    moved[2]--;
    moved[4]++;
    EXPECT_EQ(moved, refs()) << "after the move";
    Machine::remove_machine(to);
}

TEST_F(StepReportWorkTest, NewJobsOfALocalScaleAcrossClusterSendTheirLocalCopiesJobMaps) {
    auto local_cluster = [&](bool on) {
        // this_cluster() returns the cluster with a reference, which is given back at the end.
        // Switching off puts a null multicluster in place, so the cluster is neither local nor
        // main.
        MzCluster *cl = negotiator->cm_config->this_cluster();
        cl->multicluster = on ? 1 : 0;
        MzMCluster *mc = nullptr;
        if (on) {
            mc = new MzMCluster("east");
            mc->setFlags(MzMCluster::SCALE_ACROSS_LOCAL, true);
        }
        cl->setMCluster(mc);
        cl->rel_ref("test");
    };
    struct Case {
        const char *name;
        bool local;
        int sv_flags;
        size_t maps;
    } cases[] = {
        {"local copy", true, StepVars::SV_SCALE_ACROSS | StepVars::SV_DISTRIBUTED, 1},
        {"not a local copy", true, StepVars::SV_SCALE_ACROSS, 0},
        {"plain step", true, 0, 0},
        {"no multicluster", false, StepVars::SV_SCALE_ACROSS | StepVars::SV_DISTRIBUTED, 0},
    };
    int number = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One recorder serves all rows, so the orders of the row before must go first.
        recorder->codes.clear();
        local_cluster(c.local);
        cmStep *s = step_in(number++, Step::IDLE);
        s->editStepVars().sv_flags |= c.sv_flags;
        // The stream has no bytes, which is enough because send_job_maps() is called directly and
        // the report is never read.
        datum none{nullptr, 0};
        MzStream in(&none, 1);
        in.setRouteFlag(7);
        JobNewCommand *tx = new JobNewCommand(in, schedd);
        tx->get_ref("test");
        cmJob *job = s->getCmJob();
        // The reference belongs to the jobs list of the transaction, under whose name it is taken;
        // the test does not give it back itself.
        job->get_ref("InboundScheddTransAction::jobs");
        tx->jobs.insert(job);
        tx->send_job_maps();
        tx->rel_ref("test");
        // Builds either one entry of 108 or an empty list, so an unexpected extra order fails the
        // row as well.
        EXPECT_EQ(std::vector<int>(c.maps, 108), recorder->codes);
    }
    // Puts the shared cluster back to having no multicluster before the fixture is taken down.
    local_cluster(false);
}

}  // namespace
