// The job completion walk over a table of step states (each ended step
// counted once, the job ended once and only after the walk), and the
// retries and give-up of the direct orders to startds.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Status.h"
#include "coremz/model/StepVars.h"
#include "coremz/spool/JobQueue.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/commands/ScheddHold.h"
#include "schedd/steps/ScheddJobEnd.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/fanout/ScheddStartdOrders.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/SpoolSchedd.h"
#include "testing/MzTestCluster.h"
#include "util/SimpleVector.h"

namespace {

// A daemon whose outgoing orders are written down instead of sent, so no startd ever answers and a
// step stays in the pending state its order left it in. Ends of jobs are recorded too, but still
// run for real, and a test can hold them at a gate to see what happens meanwhile.
class RecordingDaemon : public QdDaemon {
  public:
    // Recorded as code, step id and machine index: a completion order to the first machine of step
    // 0 of job hostA.1 reads "89:hostA.1.0:0". The tests match on this text.
    void queueStartdOrder(ScheddStep *r, int code, int i) override {
        std::lock_guard<std::mutex> l(m);
        orders.push_back(std::to_string(code) + ":" + r->stepId().data() + ":" + std::to_string(i));
    }
    // The leading "tree " keeps a fan-out message from being taken for a direct order by the
    // tests, which compare from the start of the text.
    void sendHierJobCmd(string &id, int command, Vector<string> &, Vector<string> *,
                        long) override {
        std::lock_guard<std::mutex> l(m);
        orders.push_back("tree " + std::to_string(command) + ":" + id.data());
    }
    // Counts the end as running, waits at the gate if it is shut, then does the real end. The
    // count goes down only after the real end returns, so it covers the whole of it.
    void stepsHaveTerminated(ScheddJob *jr) override {
        {
            std::unique_lock<std::mutex> l(m);
            ended.push_back(jr->jobId().data());
            end_threads.insert(std::this_thread::get_id());
            // Keeps the highest number of ends seen at once: a second end that enters before the
            // first has left makes it 2, and it stays 2 afterwards.
            if (++ending > most_ending) most_ending = ending;
            // A held end waits until the test opens the gate.
            gate_cv.wait(l, [this] { return !hold_ends; });
        }
        // Called with m released. Were it held here, a second thread would block on entry and
        // most_ending could not show two real ends overlapping.
        QdDaemon::stepsHaveTerminated(jr);
        std::lock_guard<std::mutex> l(m);
        ending--;
    }
    // The flag changes under the mutex the waiter tests it under, so a waiter cannot check it,
    // miss the notification and then sleep for good.
    void open_gate() {
        std::lock_guard<std::mutex> l(m);
        hold_ends = false;
        gate_cv.notify_all();
    }
    // For polling while an end thread may still be appending; once workers.synchronize() has
    // returned, the tests read the list directly.
    size_t ended_count() {
        std::lock_guard<std::mutex> l(m);
        return ended.size();
    }
    // The overrides write the members below under this mutex, because ends run on worker threads
    // while the test thread goes on.
    std::mutex m;
    std::condition_variable gate_cv;
    bool hold_ends = false;
    int ending = 0;
    int most_ending = 0;
    // A set, so its size is the number of different threads that ran ends, however many jobs each
    // one ended.
    std::set<std::thread::id> end_threads;
    std::vector<std::string> orders;
    std::vector<std::string> ended;
};

class JobEndUnitTest : public mztest::SpoolScheddOf<RecordingDaemon> {
  protected:
    // A job with one step per state; a step that is not Idle runs on one
    // machine per entry of machines (default one). The job's id.
    std::string make(std::vector<int> states, bool interactive, std::vector<int> machines = {}) {
        // The key gives the job its number, its queue key and its submission time: the first job
        // of a test is hostA.1, submitted at 1001. Tests rely on 1000 + next_key being the time of
        // the job made last.
        int key = ++next_key;
        QdJob *j = new QdJob();
        // The test's own reference keeps the job alive through the store and the insertion; it is
        // given back once both are done.
        j->get_ref("test");
        j->schedd_host = "hostA";
        j->number = key;
        j->queue_key = key;
        j->submit_time = 1000 + key;
        j->job_type = interactive ? Job::INTERACTIVE : Job::BATCH;
        for (size_t n = 0; n < states.size(); n++) {
            QdStep *s = new QdStep();
            s->number = int(n);
            s->state_code = states[n];
            s->dispatch_time = 1000;
            // The state plays no part here: an IDLE step gets a machine as well unless its entry
            // is 0. With machines {2} and two states, step 0 gets two machines and step 1 the
            // default one.
            int count = n < machines.size() ? machines[n] : 1;
            for (int i = 0; i < count; i++) {
                ScheddMachine *m = new ScheddMachine(string::format("m%d", i + 1));
                m->get_ref("test");
                s->addMachine(*m, Status::RUNNING);
                m->rel_ref("test");
            }
            j->addStep(s);
        }
        EXPECT_EQ(0, daemon.jobQueue->store(*j, 1));
        EXPECT_EQ(0, daemon.insertJob(j, 0));
        j->rel_ref("test");
        return string::format("hostA.%d", key).data();
    }
    // Gives -1 both when the registry no longer knows the step and when its record holds no step,
    // so a job that has left the registry reads as -1. The reference that findStep returns must be
    // given back on the path that found one.
    int stateOf(const std::string &job, int n) {
        ScheddStep *r = daemon.findStep(string((job + "." + std::to_string(n)).c_str()), "test");
        if (!r) return -1;
        int s = r->step() ? r->step()->state_code : -1;
        r->rel_stepRef("test");
        return s;
    }
    // A time of 0 makes completeJobCommand skip its comparison with the submission time. The id is
    // copied first because the command takes a non-const reference.
    int complete(const std::string &job, time_t when = 0) {
        string id(job.c_str());
        return daemon.completeJobCommand(id, when);
    }

    int next_key = 0;
};

// Each case drives one branch of the walk: ended steps, steps being removed, and live steps with
// or without machines. In the interactive case the walk counts all three ended steps, and the job
// ends only once the count of the last one returns 0 and the loop is over.
TEST_F(JobEndUnitTest, CompletionWalksEveryStepByItsState) {
    const int R = Step::RUNNING, C = Step::COMPLETED, X = Step::REMOVED, N = Step::NOTRUN,
              RP = Step::REMOVE_PENDING, I = Step::IDLE;
    struct Case {
        const char *what;
        std::vector<int> states;
        bool interactive;
        std::vector<int> machines;
        std::vector<int> after;
        // One order is expected per machine of each live step: {C, X, R} with default machines
        // gives one, since only the running step is sent anything.
        size_t orders;
        bool jobEnds;
    } cases[] = {
        {"a running step on two machines: two complete orders", {R}, false, {2}, {4}, 2, false},
        {"ended batch steps are left alone and not counted again",
         {C, X, R},
         false,
         {},
         {C, X, 4},
         1,
         false},
        {"ended interactive steps are counted once; the job ends after the walk",
         {X, N, C},
         true,
         {},
         {X, N, C},
         0,
         true},
        {"a step without machines is removed at once and ends the job",
         {I},
         false,
         {0},
         {X},
         0,
         true},
        {"a step being removed is left to its removal", {RP}, false, {}, {RP}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one daemon, so the records of the case before must go or its orders
        // would be counted again.
        daemon.orders.clear();
        daemon.ended.clear();
        std::string job = make(c.states, c.interactive, c.machines);
        EXPECT_EQ(0, complete(job));
        // The end of a job runs on a worker thread; without this wait the list of ended jobs could
        // still be empty when it is compared.
        daemon.workers.synchronize();
        for (size_t n = 0; n < c.after.size(); n++)
            if (!c.jobEnds) {
                // Checked only while the job lives: an ended job has left the registry, and
                // stateOf would give -1 for its steps.
                EXPECT_EQ(c.after[n], stateOf(job, int(n))) << n;
            }
        EXPECT_EQ(c.orders, daemon.orders.size());
        // rfind with position 0 matches only at the start. The dot after the job id keeps an order
        // of hostA.10 from passing as one of hostA.1.
        for (const std::string &o : daemon.orders) EXPECT_EQ(0u, o.rfind("89:" + job + ".", 0));
        // Comparing the whole list catches a job that ended twice as well as one that did not end.
        EXPECT_EQ(c.jobEnds ? std::vector<std::string>{job} : std::vector<std::string>{},
                  daemon.ended);
        // A second completion of the same job is refused.
        if (!c.jobEnds) {
            // The walk leaves beingCompleted set to 1 when it finishes, so the job keeps refusing
            // although its steps are still pending.
            EXPECT_EQ(-1, complete(job));
        }
    }
}

// The ends of a large cancel come in many groups, one after the other; each
// group's jobs are handed over while the groups before still end. They end
// on one thread, one at a time, each once and in the order they came,
// instead of a thread per group contending for the same locks.
TEST_F(JobEndUnitTest, JobsHandedOverWhileOthersEndJoinTheRunningEndThreadInOrder) {
    std::vector<std::string> ids;
    std::vector<std::vector<ScheddJob *>> groups(4);
    for (size_t g = 0; g < groups.size(); g++)
        for (int n = 0; n < 3; n++) {
            // A step without machines leaves no startd to be told, so these twelve jobs need
            // nothing but their own end.
            ids.push_back(make({Step::IDLE}, false, {0}));
            string id(ids.back().c_str());
            ScheddJob *r = daemon.findJob(id);
            ASSERT_NE(nullptr, r);
            groups[g].push_back(r);  // its reference goes with the hand-over
        }
    {
        // The gate is shut before the first hand-over; otherwise the first group could be finished
        // before the others arrive.
        std::lock_guard<std::mutex> l(daemon.m);
        daemon.hold_ends = true;
    }
    // The first group's thread holds its first end until every group is
    // handed over.
    daemon.endJobs(groups[0]);
    // One recorded end means that the thread has taken the first group and now stands at the gate,
    // so the groups that follow really arrive during an end.
    ASSERT_TRUE(mztest::wait_for([&] { return daemon.ended_count() == 1; }, 10000));
    // These calls must return at once: the gate is still shut, so an endJobs that waited for the
    // running end would hang the test. Each finds the thread marked as running and only appends
    // its jobs; the nine are then taken together in the thread's second round.
    for (size_t g = 1; g < groups.size(); g++) daemon.endJobs(groups[g]);
    daemon.open_gate();
    daemon.workers.synchronize();
    EXPECT_EQ(ids, daemon.ended);
    EXPECT_EQ(1u, daemon.end_threads.size());
    EXPECT_EQ(1, daemon.most_ending);
    // Every job left the registry and the job queue.
    for (const std::string &id : ids) {
        string key(id.c_str());
        ScheddJob *r = daemon.findJob(key);
        // findJob hands out a reference with what it finds, so a job found against expectation is
        // released below.
        EXPECT_EQ(nullptr, r) << id;
        if (r) r->rel_ref("test");
    }
    std::unique_ptr<SimpleVector<Job *>> all(daemon.jobQueue->scan_all());
    ASSERT_TRUE(all);
    EXPECT_EQ(0, all->size());
    for (int i = 0; i < all->size(); i++) {
        (*all)[i]->get_ref("test");
        (*all)[i]->rel_ref("test");
    }
    // A job handed over once the thread is gone starts another (an id of a
    // thread that ended may be given again, so only its end is checked).
    std::string later = make({Step::IDLE}, false, {0});
    string key(later.c_str());
    // The reference from findJob passes to endJobs, which gives it back after the end; the test
    // must not release it.
    daemon.endJobs({daemon.findJob(key)});
    daemon.workers.synchronize();
    // The list was not cleared, so the new job has to be its thirteenth and last entry.
    EXPECT_EQ(later, daemon.ended.back());
}

TEST_F(JobEndUnitTest, CompletionRefusesUnknownJobsAndWrongSubmissionTimes) {
    EXPECT_EQ(-1, complete("hostA.99"));
    std::string job = make({Step::RUNNING}, false);
    // The time is compared before the job is marked as being completed. The refusal therefore
    // moves no step and sends no order, and the later call with the right time still works.
    EXPECT_EQ(-1, complete(job, 5));
    EXPECT_EQ(Step::RUNNING, stateOf(job, 0));
    EXPECT_TRUE(daemon.orders.empty());
    // The right time completes it.
    EXPECT_EQ(0, complete(job, 1000 + next_key));
    EXPECT_EQ(Step::COMPLETE_PENDING, stateOf(job, 0));
}

// Unlike completion, the check has no wildcard: a time of 0 is compared like any other. It changes
// neither the job nor its steps.
TEST_F(JobEndUnitTest, JobCheckComparesTheSubmissionTime) {
    std::string job = make({Step::IDLE}, false);
    string id(job.c_str());
    EXPECT_EQ(0, daemon.jobCheckCommand(id, 1000 + next_key));
    EXPECT_EQ(-1, daemon.jobCheckCommand(id, 1));
    string none("hostA.77");
    EXPECT_EQ(-1, daemon.jobCheckCommand(none, 0));
}

// The abort needs three things at once: an interactive step, the product flag and a running
// checkpoint. Each of the last three cases takes one of them away and expects a plain removal.
TEST_F(JobEndUnitTest, RemovalOfAnInteractiveStepWhoseCheckpointRunsAbortsTheCheckpointFirst) {
    struct Case {
        const char *what;
        bool interactive, product, running_ckpt;
        bool aborted;
    } cases[] = {
        {"interactive, checkpoint product, checkpoint running", true, true, true, true},
        {"no checkpoint running: removed at once", true, true, false, false},
        {"not the checkpoint product: removed at once", true, false, true, false},
        {"a batch step is removed at once", false, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        daemon.orders.clear();
        std::string job = make({Step::RUNNING}, c.interactive);
        std::string id = job + ".0";
        ScheddStep *r = daemon.findStep(string(id.c_str()), "test");
        ASSERT_NE(nullptr, r);
        QdStep *st = r->step();
        if (c.product) st->editStepVars().flags |= StepVars::FLAG_QUIESCOR_CKPT;
        st->ckpt_in_progress = c.running_ckpt ? 1 : 0;
        // terminateStep expects its caller to hold the step's lock, as the handler of terminate
        // orders does.
        r->Lock("test");
        // A vacate of an interactive step is a removal too.
        daemon.terminateStep(r, string("alice"), c.interactive ? 1 : 0);
        r->UnLock("test");
        bool abort_order = false;
        for (const std::string &o : daemon.orders)
            if (o == "94:" + id + ":0") abort_order = true;
        EXPECT_EQ(c.aborted, abort_order);
        // removeAfterCkpt is what remembers the removal while the checkpoint is being aborted;
        // after a plain removal it must stay clear.
        EXPECT_EQ(c.aborted ? 1 : 0, int(st->removeAfterCkpt));
        EXPECT_EQ(c.aborted ? 1 : 0, int(st->ckptAbortFlag));
        // An aborted checkpoint leaves the step running until it ends.
        if (c.aborted) {
            EXPECT_EQ(Step::RUNNING, st->state_code);
        } else {
            EXPECT_NE(Step::RUNNING, st->state_code);
        }
        // Released last, because st belongs to the record and is read up to this point.
        r->rel_stepRef("test");
    }
}

// The steps are batch steps, whose messages hold the cancellers' names as one ", "-separated list;
// an interactive step would get a line with the time instead. Names are compared as whole entries,
// so "ice" is added after "alice" although "alice" ends in it.
TEST_F(JobEndUnitTest, EachCancellersNameIsKeptOnceUntilTheMailUsesIt) {
    struct Case {
        const char *what;
        std::vector<const char *> cancels;  // "" stands for the mail reading the name
        const char *held;
    } cases[] = {
        {"one cancel", {"alice"}, "alice"},
        {"the same user twice", {"alice", "alice"}, "alice"},
        {"three times", {"alice", "alice", "alice"}, "alice"},
        {"again after the mail used the name", {"alice", "", "alice"}, "alice"},
        {"two users", {"alice", "bob"}, "alice, bob"},
        {"two users, the first again", {"alice", "bob", "alice", "bob"}, "alice, bob"},
        {"a name that ends another", {"alice", "ice"}, "alice, ice"},
        {"a name that starts another", {"bobby", "bob"}, "bobby, bob"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = make({Step::RUNNING}, false) + ".0";
        ScheddStep *r = daemon.findStep(string(id.c_str()), "test");
        ASSERT_NE(nullptr, r);
        r->Lock("test");
        for (const char *who : c.cancels) {
            // An empty entry never reaches recordCanceller. It clears the messages, after which
            // the same name counts as new and is stored again without a leading comma.
            if (*who == '\0')
                r->step()->clearMessages();
            else
                daemon.recordCanceller(r, string(who), "REMOVE_STEP");
        }
        string held;
        r->step()->getMessages(held);
        EXPECT_STREQ(c.held, held.data());
        r->UnLock("test");
        r->rel_stepRef("test");
    }
}

// reInit is called by hand with the attempt number, as no queue runs the order: 1 means try again,
// 0 means give up. For code 56 attempts 1 to 3 give 1 and attempt 4 gives 0.
TEST_F(JobEndUnitTest, DirectOrdersRetryAWhileThenGiveUp) {
    struct Case {
        int code;
        int retries;
        bool forced;  // the give-up ends the step on the machine by force
    } cases[] = {
        {56, 3, true},   // forced idle
        {89, 5, true},   // removed by force
        {95, 5, false},  // dropped: nothing changes
        {96, 5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        std::string job = make({Step::RUNNING}, false);
        ScheddStep *r = daemon.findStep(string((job + ".0").c_str()), "test");
        ASSERT_NE(nullptr, r);
        StartdStepOrderOutboundTransaction *t =
            new StartdStepOrderOutboundTransaction(c.code, r, 0);
        // The test's reference keeps the transaction alive through the give-up, until it is
        // released below.
        t->get_ref("test");
        for (int n = 1; n <= c.retries; n++) EXPECT_EQ(1, t->reInit(n)) << n;
        EXPECT_EQ(0, t->reInit(c.retries + 1));
        t->rel_ref("test");
        // Lets work that the give-up may have passed to worker threads finish before the machine's
        // status is read.
        daemon.workers.synchronize();
        Status *st = nullptr;
        r->ShareLock("test");
        r->step()->machineAt(0, &st);
        ASSERT_NE(nullptr, st);
        if (c.forced) {
            EXPECT_TRUE(st->isTerminated()) << st->state_code;
        } else {
            // When a preempt or resume order is dropped, both the status on the machine and the
            // step's own state must be as before.
            EXPECT_EQ(Status::RUNNING, st->state_code);
            EXPECT_EQ(Step::RUNNING, r->step()->state_code);
        }
        r->UnLock("test");
        r->rel_stepRef("test");
    }
}

}  // namespace

namespace {

// coscheduleAction takes a sibling's state and the way the other step ended, and gives the state
// the sibling is to be moved to, or -1 to leave it alone. A VACATE_PENDING sibling shows the
// difference: a removal still removes it, a vacate does nothing more to it.
TEST(CoscheduleAction, RemovalRemovesTheLiveSiblingsAndVacateOnlyTheDispatchedOnes) {
    const int X = Step::REMOVED, V = Step::VACATED, none = -1;
    struct Case {
        int state, onRemove, onVacate;
    } cases[] = {
        {Step::IDLE, X, none},
        {Step::REJECT_PENDING, X, none},
        {Step::VACATE_PENDING, X, none},
        {Step::HOLD, X, none},
        {Step::NOTQUEUED, X, none},
        {Step::PENDING, X, V},
        {Step::STARTING, X, V},
        {Step::RUNNING, X, V},
        {Step::PREEMPTED, X, V},
        {Step::PREEMPT_PENDING, X, V},
        {Step::RESUME_PENDING, X, V},
        {Step::COMPLETED, none, none},
        {Step::REMOVED, none, none},
        {Step::REMOVE_PENDING, none, none},
        {Step::COMPLETE_PENDING, none, none},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.onRemove, coscheduleAction(c.state, Status::REMOVED)) << c.state;
        EXPECT_EQ(c.onVacate, coscheduleAction(c.state, Status::VACATED)) << c.state;
        // A normal completion of one step must touch no sibling, whatever state that sibling is
        // in.
        EXPECT_EQ(none, coscheduleAction(c.state, Status::COMPLETED)) << c.state;
    }
}

}  // namespace

namespace {

// The five retries that reInit grants come on top of the first attempt, which makes six; the sixth
// call gives up.
TEST(ScheddHold, TheRequestNamesItsObjectAndIsTriedSixTimesInAll) {
    MzHoldParms *p = new MzHoldParms(2);
    p->jobs.insert(string("hostA.3"));
    ScheddHoldOutboundTransaction *t = new ScheddHoldOutboundTransaction(p);
    t->get_ref("test");
    EXPECT_EQ("hostA.3", std::string(t->heldName().data()));
    // Added after the transaction was built, and still seen by it: the transaction works on the
    // same parameters, not on a copy. Once a step is listed, its name is given in preference to
    // the job's.
    p->steps.insert(string("hostA.3.1"));
    EXPECT_EQ("hostA.3.1", std::string(t->heldName().data()));
    for (int n = 1; n <= 5; n++) EXPECT_EQ(1, t->reInit(n)) << n;
    EXPECT_EQ(0, t->reInit(6));
    t->rel_ref("test");
}

}  // namespace
