// A negotiator that lost its steps (it was started again) takes them back
// from a schedd's resend of all its jobs: each step in its state, the steps
// on machines back on the machines the schedd's record names and charged
// there, the ended ones never Idle again, and nothing counted twice when
// the schedd sends its jobs once more. A record that should name machines
// and names none is not taken as "no machines": the step is left out and
// the schedd is asked again, a bounded number of times.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/inbound/JobControlCommands.h"
#include "cm/outbound/JobNotRunCommand.h"
#include "cm/outbound/JobTerminateGroup.h"
#include "cm/state/ClassRec.h"
#include "cm/state/cmFairShare.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/backfill/Hard.h"
#include "cm/scheduler/Scheduler.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Status.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/JobControlParms.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

// A schedd machine that keeps the orders queued to it. The Not Run orders
// keep their text; with keep_removals the removals wait until removals()
// sends them as the negotiator sends them, over a socket pair, outside the
// step locks they were queued under, and reads them back as the schedd
// reads them.
class RecordingSchedd : public cmMachine {
  public:
    explicit RecordingSchedd(const char *name) : cmMachine(string(name)) {}
    ~RecordingSchedd() override {
        for (JobTerminateGroup *g : waiting) {
            g->cancel();
            g->rel_ref("test");
        }
    }
    int queueSchedd(OutboundTransAction *tx) override {
        codes.push_back(tx->command());
        tx->get_ref("test");
        JobTerminateGroup *group = dynamic_cast<JobTerminateGroup *>(tx);
        if (group != nullptr && keep_removals) {
            waiting.push_back(group);
            return 1;
        }
        if (JobNotRunCommand *not_run = dynamic_cast<JobNotRunCommand *>(tx))
            texts.push_back(not_run->messages().data());
        tx->rel_ref("test");
        return 1;
    }
    // The removals queued since the last call, each "step id|requester|mode"
    // as the schedd read it.
    std::vector<std::string> removals() {
        std::vector<std::string> out;
        std::vector<JobTerminateGroup *> groups;
        groups.swap(waiting);
        for (JobTerminateGroup *g : groups) {
            deliver(g, out);
            g->rel_ref("test");
        }
        return out;
    }
    std::vector<int> codes;
    std::vector<std::string> texts;  // the Not Run orders' texts
    bool keep_removals = false;

  private:
    static void deliver(JobTerminateGroup *group, std::vector<std::string> &out) {
        FileDesc *a = nullptr, *b = nullptr;
        ASSERT_EQ(0, FileDesc::socketpair(a, b));
        a->setTimeout(2000);
        b->setTimeout(2000);
        MzStream negotiator_end(a), schedd_end(b);
        // The schedd's answer waits in the pair before the order goes.
        schedd_end.encode();
        int one = 1;
        ASSERT_TRUE(schedd_end.route(one) && schedd_end.endofrecord(1));
        EXPECT_EQ(1, group->executeCommand(&negotiator_end));
        schedd_end.decode();
        int code = 0, mode = -1;
        string id, requester;
        ASSERT_TRUE(schedd_end.skiprecord() && schedd_end.route(code) && schedd_end.route(id) &&
                    schedd_end.route(requester) && schedd_end.route(mode));
        EXPECT_EQ(MZ_CMD_JOB_TERMINATE, code);
        out.push_back(std::string(id.data()) + "|" + requester.data() + "|" + std::to_string(mode));
    }
    std::vector<JobTerminateGroup *> waiting;
};

bool logged(LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

struct SentStep {
    int state;
    std::vector<std::string> machines;  // the record's machines
    int nodes = 1;                      // node requirements
    int node_max = 1;                   // instances of each
};

class StepResyncTest : public NegotiatorFixture {
  protected:
    // A schedd's resynchronisation runs in a transaction's body.
    bool runs_with_control() const override { return true; }

    void SetUp() override {
        NegotiatorFixture::SetUp();
        negotiator->Max_CM_cycle_delay = 60;
        delete negotiator->scheduler;
        negotiator->scheduler = new HoldandDefer;
        home = new RecordingSchedd("sched3");
        home->state_flags |= cmMachine::CONNECTED | cmMachine::SCHEDD_UP;
        Machine::add_machine(home);
        for (const char *name : {"ex1", "ex2", "ex3"}) {
            cmMachine *m = new cmMachine(string(name));
            auto p = std::make_unique<MzRunpolicy>("general");
            p->runclasses.emplace_back("batch", 2);
            m->setOwnRunpolicy(std::move(p));
            m->set_initiators();
            Machine::add_machine(m);
            exec.push_back(m);
        }
    }

    void TearDown() override {
        terminate_held_steps();
        for (cmMachine *m : exec) Machine::remove_machine(m);
        Machine::remove_machine(home);
        NegotiatorFixture::TearDown();
    }

    // A job of the schedd on sched3 as its resend writes it.
    static Job *sent_job(int number, const std::vector<SentStep> &steps) {
        Job *job = new Job;
        job->schedd_host = "sched3";
        job->number = number;
        job->queue_date = 1000;
        Credential *cred = new Credential;
        cred->user_name = "bob";
        job->setCredential(cred);
        int n = 0;
        for (const SentStep &sent : steps) {
            JobStep *st = new JobStep;
            st->number = n++;
            st->editStepVars().step_class = "batch";
            st->editStepVars().group = "physics";
            st->editStepVars().wall_clock_limit._hard = 3600;
            st->state_code = sent.state;
            for (int k = 0; k < sent.nodes; k++) {
                Node *node = new Node;
                node->index = k;
                node->max_instances = sent.node_max;
                node->min_instances = sent.node_max;
                Task *task = new Task;
                task->num_tasks = 1;
                node->tasks.insert_last(task);
                st->addNode(node);
            }
            std::vector<Step::AssignedMachine> list;
            for (const std::string &m : sent.machines)
                list.push_back({string(m.c_str()), Status::RUNNING});
            st->setAssignedMachines(list);
            job->addStep(st);
        }
        job->get_ref("test");
        return job;
    }

    // The negotiator reads a resend (code 25) from sched3 and takes it in,
    // as SendAllJobs does.
    void resend(const std::vector<Job *> &sent) {
        datum block{nullptr, 0};
        {
            MzStream out(&block, 0);
            for (Job *j : sent) EXPECT_TRUE(Element::route_encode(out, j));
            Element *end = Element::allocate_int(sent.size());
            EXPECT_TRUE(Element::route_encode(out, end));
            end->deallocate();
            out.endofrecord(1);
        }
        for (Job *j : sent) j->rel_ref("test");
        Vector<cmJob *> got(0, 5);
        {
            MzStream in(&block, 1);
            in.setPeerMachine(home);
            EXPECT_EQ(1, negotiator->receive_steps(in, &got, 25));
        }
        std::free(block.dptr);
        negotiator->update_queues_lock.p();
        negotiator->process_received_steps(&got);
        home->verify_steps();
        negotiator->resend_incomplete(home);
        negotiator->update_queues_lock.v();
        for (int i = 0; i < got.size(); i++) got[i]->rel_ref("test");
    }

    // A cancel of one step from user's connection, its block naming
    // claimed as the user, run as the listener runs it; the answer.
    int cancel(const char *user, const char *step, const char *claimed) {
        MzCancelParms parms(0);
        parms.user_name = claimed;
        parms.steps.insert(string(step));
        FileDesc *a = nullptr, *b = nullptr;
        EXPECT_EQ(0, FileDesc::socketpair(a, b));
        a->setTimeout(2000);
        b->setTimeout(2000);
        MzStream client(a), server(b);
        client.encode();
        int code = 39;
        client.route(code);
        parms.route(client);
        client.endofrecord(1);
        server.decode();
        int got = 0;
        EXPECT_TRUE(server.skiprecord() && server.route(got));
        server.setRouteFlag(code);
        server.setIdentity(user, 1000, 1000, false);
        TransAction *tx = new RemoveCommand(server, home);
        tx->get_ref(nullptr);
        tx->reExecute();
        tx->rel_ref(nullptr);
        client.decode();
        int answer = -99;
        if (!(client.skiprecord() && client.route(answer))) answer = -99;
        return answer;
    }

    cmStep *held(const char *id) {
        string sid(id);
        cmStep *s = negotiator->global_steppath.find(&sid);
        if (s) s->rel_ref("test");  // the tree still holds it
        return s;
    }

    static std::vector<std::string> names(const std::vector<cmMachine *> &list) {
        std::vector<std::string> out;
        for (cmMachine *m : list) out.push_back(m->name().data());
        return out;
    }

    static bool in(BTreeManager<cmStep, cmStep> &q, cmStep *s) {
        cmStep *found = q.find_r(s);
        if (found) found->rel_ref(nullptr);
        return found != nullptr;
    }

    // What the machines hold, per machine: steps running and tasks running.
    std::vector<long> charges() {
        std::vector<long> v;
        for (cmMachine *m : exec) {
            v.push_back(m->steps_running.getReal());
            v.push_back(m->tasks_running.getReal());
        }
        return v;
    }

    RecordingSchedd *home = nullptr;
    std::vector<cmMachine *> exec;
};

// The same under either scheduler (true: the backfill one), whose charges
// take different ways.
class ResyncUnderEitherScheduler : public StepResyncTest,
                                   public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        StepResyncTest::SetUp();
        if (GetParam()) {
            delete negotiator->scheduler;
            negotiator->scheduler = new Hard;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Schedulers, ResyncUnderEitherScheduler, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Backfill" : "HoldAndDefer");
                         });

TEST_P(ResyncUnderEitherScheduler,
       EachStateComesBackAsTheScheddHasItAndStepsOnMachinesStayCharged) {
    LogCapture log(D_ALWAYS);
    resend({sent_job(1, {{Step::RUNNING, {"ex1"}},
                         {Step::PENDING, {"ex2"}},
                         {Step::IDLE, {"ex3"}},  // a list left from an earlier run
                         {Step::COMPLETED, {"ex3"}},
                         {Step::REMOVED, {}},
                         {Step::REMOVE_PENDING, {}},
                         {Step::CANCELED, {}},
                         {Step::NOTRUN, {}}})});

    cmStep *running = held("sched3.1.0");
    cmStep *pending = held("sched3.1.1");
    ASSERT_NE(nullptr, running);
    ASSERT_NE(nullptr, pending);
    EXPECT_EQ(Step::RUNNING, running->state_code);
    EXPECT_EQ(std::vector<std::string>{"ex1"}, names(running->machineList()));
    EXPECT_TRUE(in(exec[0]->running_steps, running));
    // A pending step is on its way to its machine: Starting to the
    // negotiator.
    EXPECT_EQ(Step::STARTING, pending->state_code);
    EXPECT_TRUE(in(exec[1]->pending_steps, pending));
    // One step and its one task on each of ex1 and ex2; nothing on ex3.
    EXPECT_EQ((std::vector<long>{1, 1, 1, 1, 0, 0}), charges());
    EXPECT_FALSE(logged(log, "step discarded"));

    struct Want {
        const char *id;
        int state;
    } ended[] = {{"sched3.1.3", Step::COMPLETED},
                 {"sched3.1.4", Step::REMOVED},
                 // what the schedd still removes is removed to the negotiator
                 {"sched3.1.5", Step::REMOVED},
                 {"sched3.1.6", Step::CANCELED},
                 {"sched3.1.7", Step::NOTRUN}};
    for (const Want &w : ended) {
        cmStep *s = held(w.id);
        ASSERT_NE(nullptr, s) << w.id;
        EXPECT_EQ(w.state, s->state_code) << w.id;
        EXPECT_TRUE(in(negotiator->completedpath, s)) << w.id;
        EXPECT_FALSE(s->isSchedulable()) << w.id;
    }
    cmStep *idle = held("sched3.1.2");
    ASSERT_NE(nullptr, idle);
    EXPECT_EQ(Step::IDLE, idle->state_code);
    EXPECT_TRUE(idle->machineList().empty());
    EXPECT_FALSE(machines_assigned(idle));

    // The running and pending steps are not candidates for a start.
    EXPECT_FALSE(running->isSchedulable());
    EXPECT_FALSE(pending->isSchedulable());
    EXPECT_FALSE(in(running->_class_rec->waiting_queue, running));
    EXPECT_TRUE(home->codes.empty());

    // The schedd sends everything again (another reset): the held steps
    // are brought up to date; nothing is charged twice or comes back Idle.
    resend({sent_job(1, {{Step::RUNNING, {"ex1"}},
                         {Step::RUNNING, {"ex2"}},
                         {Step::IDLE, {}},
                         {Step::COMPLETED, {"ex3"}},
                         {Step::REMOVED, {}},
                         {Step::REMOVED, {}},
                         {Step::CANCELED, {}},
                         {Step::NOTRUN, {}}})});
    EXPECT_EQ(running, held("sched3.1.0"));
    EXPECT_EQ(Step::RUNNING, held("sched3.1.1")->state_code);
    EXPECT_TRUE(in(exec[1]->running_steps, held("sched3.1.1")));
    EXPECT_EQ((std::vector<long>{1, 1, 1, 1, 0, 0}), charges());
    EXPECT_EQ(Step::REMOVED, held("sched3.1.5")->state_code);
    for (const char *id : {"sched3.1.3", "sched3.1.4", "sched3.1.6", "sched3.1.7"})
        EXPECT_NE(Step::IDLE, held(id)->state_code) << id;
}

TEST_P(ResyncUnderEitherScheduler, AParallelStepGoesBackOnEveryMachineNodeByNode) {
    // One node of two instances, and two nodes of one instance each.
    resend({sent_job(
        2, {{Step::RUNNING, {"ex1", "ex2"}, 1, 2}, {Step::RUNNING, {"ex3", "ex1"}, 2, 1}})});
    cmStep *wide = held("sched3.2.0");
    cmStep *two_nodes = held("sched3.2.1");
    ASSERT_NE(nullptr, wide);
    ASSERT_NE(nullptr, two_nodes);
    EXPECT_EQ((std::vector<std::string>{"ex1", "ex2"}), names(wide->machineList()));
    EXPECT_EQ((std::vector<std::string>{"ex3", "ex1"}), names(two_nodes->machineList()));
    ASSERT_EQ(2u, two_nodes->_node_usages.size());
    EXPECT_EQ(exec[2], two_nodes->_node_usages[0][0].machine);
    EXPECT_EQ(exec[0], two_nodes->_node_usages[1][0].machine);
    // ex1 holds both steps, ex2 the first, ex3 the second.
    EXPECT_EQ((std::vector<long>{2, 2, 1, 1, 1, 1}), charges());
}

TEST_F(StepResyncTest, ARecordOnMachinesThatNamesNoneIsAskedForAgainNotDiscarded) {
    LogCapture log(D_ALWAYS);
    // Its only machine is not one the negotiator knows, and the other steps
    // name none at all (one ending on its machines is taken in as Running:
    // the same).
    resend({sent_job(3, {{Step::RUNNING, {"nosuchhost"}}}), sent_job(4, {{Step::RUNNING, {}}}),
            sent_job(5, {{Step::RUNNING, {"ex2"}}}), sent_job(9, {{Step::COMPLETE_PENDING, {}}})});
    EXPECT_EQ(nullptr, held("sched3.3.0"));
    EXPECT_EQ(nullptr, held("sched3.4.0"));
    EXPECT_EQ(nullptr, held("sched3.9.0"));
    ASSERT_NE(nullptr, held("sched3.5.0"));
    EXPECT_EQ(Step::RUNNING, held("sched3.5.0")->state_code);
    EXPECT_FALSE(logged(log, "step discarded"));
    EXPECT_TRUE(
        log.contains("Job sched3.4 is not taken in yet: the record of its step sched3.4.0 names no "
                     "machines.\n"));
    EXPECT_EQ((std::vector<int>{SendAllJobsCommand::SEND_ALL_JOBS,
                                EnableNegotiatorQueueOutboundTransaction::ENABLE_QUEUE}),
              home->codes);

    // The next copy names its machines: taken in, charged once.
    home->state_flags &= ~cmMachine::RESEND_ACTIVE;
    home->codes.clear();
    resend({sent_job(4, {{Step::RUNNING, {"ex1"}}}), sent_job(5, {{Step::RUNNING, {"ex2"}}})});
    ASSERT_NE(nullptr, held("sched3.4.0"));
    EXPECT_TRUE(in(exec[0]->running_steps, held("sched3.4.0")));
    EXPECT_EQ((std::vector<long>{1, 1, 1, 1, 0, 0}), charges());
    EXPECT_TRUE(home->codes.empty());
}

TEST_F(StepResyncTest, AScheddThatNeverCompletesItsRecordIsAskedABoundedNumberOfTimes) {
    LogCapture log(D_ALWAYS);
    for (int i = 0; i < cm::INCOMPLETE_RESEND_LIMIT + 2; i++) {
        home->state_flags &= ~cmMachine::RESEND_ACTIVE;
        resend({sent_job(6, {{Step::STARTING, {}}})});
    }
    EXPECT_EQ(size_t(2 * cm::INCOMPLETE_RESEND_LIMIT), home->codes.size());
    EXPECT_TRUE(
        log.contains("1 record(s) from the schedd on sched3 are still incomplete after 3 resends; "
                     "the steps stay with the schedd until it reports them again.\n"));
    EXPECT_EQ(nullptr, held("sched3.6.0"));
}

TEST_F(StepResyncTest, AHeldStepTheScheddReportsOnMachinesTakesTheMachinesOfTheReport) {
    // The negotiator has the step Idle; its schedd's copy says it runs.
    resend({sent_job(7, {{Step::IDLE, {}}})});
    ASSERT_EQ(Step::IDLE, held("sched3.7.0")->state_code);
    resend({sent_job(7, {{Step::RUNNING, {"ex3"}}})});
    cmStep *s = held("sched3.7.0");
    EXPECT_EQ(Step::RUNNING, s->state_code);
    EXPECT_TRUE(in(exec[2]->running_steps, s));
    EXPECT_EQ((std::vector<long>{0, 0, 0, 0, 1, 1}), charges());
}

// The negotiator removed a step and its schedd, started again, sends it
// as running (the removal was lost there) or idle: the removal goes to the
// schedd again, the step stays removed or being removed to the negotiator
// and is not taken back on machines; a schedd that has the removal gets no
// second one.
TEST_F(StepResyncTest, ARemovedStepTheScheddResendsAsNotRemovedGetsItsRemovalAgain) {
    LogCapture log(D_ALWAYS);
    resend({sent_job(8, {{Step::RUNNING, {"ex1"}}, {Step::RUNNING, {"ex2"}}}),
            sent_job(10, {{Step::REMOVED, {}}})});
    cmStep *cancelled = held("sched3.8.0");
    ASSERT_NE(nullptr, cancelled);
    {
        negotiator->update_queues_lock.p();
        string who("alice");
        cancelled->contextLock(nullptr);
        cancelled->terminate(who, 0);
        cancelled->contextUnLock(nullptr);
        negotiator->update_queues_lock.v();
    }
    ASSERT_EQ(Step::REMOVE_PENDING, cancelled->state_code);
    EXPECT_EQ(std::vector<int>{MZ_CMD_JOB_TERMINATE}, home->codes);
    home->codes.clear();

    struct Case {
        const char *what;
        std::vector<SentStep> steps8;  // 8.0 and 8.1 as the schedd has them
        int state10;                   // 10.0 (removed to the negotiator)
        size_t removals;               // orders sent again
    } cases[] = {
        {"both lost", {{Step::RUNNING, {"ex1"}}, {Step::RUNNING, {"ex2"}}}, Step::RUNNING, 2},
        {"forced idle", {{Step::IDLE, {}}, {Step::RUNNING, {"ex2"}}}, Step::IDLE, 2},
        {"both taken", {{Step::REMOVE_PENDING, {}}, {Step::RUNNING, {"ex2"}}}, Step::REMOVED, 0},
        {"ended", {{Step::REMOVED, {}}, {Step::RUNNING, {"ex2"}}}, Step::REMOVED, 0},
    };
    for (const Case &c : cases) {
        home->codes.clear();
        resend({sent_job(8, c.steps8), sent_job(10, {{c.state10, {"ex3"}}})});
        EXPECT_EQ(std::vector<int>(c.removals, MZ_CMD_JOB_TERMINATE), home->codes) << c.what;
        // Removed to the negotiator, or being removed again.
        int again = held("sched3.10.0")->state_code;
        EXPECT_TRUE(again == Step::REMOVED || again == Step::REMOVE_PENDING) << c.what;
        EXPECT_FALSE(held("sched3.10.0")->isSchedulable()) << c.what;
        EXPECT_EQ(Step::REMOVE_PENDING, held("sched3.8.0")->state_code) << c.what;
        // The removed step is not taken back on the machine its copy names.
        EXPECT_EQ((std::vector<long>{0, 0}), (std::vector<long>{charges()[4], charges()[5]}))
            << c.what;
    }
    EXPECT_TRUE(log.contains(
        "Step sched3.8.0 is Remove Pending to the negotiator but Running at its schedd; the "
        "removal is sent again.\n"));
}

// A step the negotiator holds Completed that its schedd sends again as
// neither ended nor ending (the schedd lost the end it reported): it stays
// Completed, is never charged or offered again, and its schedd is told to
// end it; a schedd that has it ended or ending is sent nothing.
TEST_F(StepResyncTest, ACompletedStepTheScheddResendsAsNotEndedStaysCompletedAndIsEndedThere) {
    LogCapture log(D_ALWAYS);
    resend({sent_job(12, {{Step::COMPLETED, {}}})});
    ASSERT_NE(nullptr, held("sched3.12.0"));
    ASSERT_EQ(Step::COMPLETED, held("sched3.12.0")->state_code);
    struct Case {
        const char *what;
        SentStep sent;
        size_t orders;  // removals sent to the schedd
    } cases[] = {
        {"running on its machine", {Step::RUNNING, {"ex1"}}, 1},
        {"pending on its machine", {Step::PENDING, {"ex1"}}, 1},
        {"idle after a failed verification", {Step::IDLE, {}}, 1},
        {"held", {Step::HOLD, {}}, 1},
        {"its end on its way", {Step::COMPLETE_PENDING, {"ex1"}}, 0},
        {"completed", {Step::COMPLETED, {}}, 0},
        {"removed meanwhile", {Step::REMOVED, {}}, 0},
    };
    for (const Case &c : cases) {
        home->codes.clear();
        resend({sent_job(12, {c.sent})});
        EXPECT_EQ(std::vector<int>(c.orders, MZ_CMD_JOB_TERMINATE), home->codes) << c.what;
        cmStep *s = held("sched3.12.0");
        ASSERT_NE(nullptr, s) << c.what;
        EXPECT_EQ(Step::COMPLETED, s->state_code) << c.what;
        EXPECT_TRUE(in(negotiator->completedpath, s)) << c.what;
        EXPECT_FALSE(s->isSchedulable()) << c.what;
        EXPECT_EQ(std::vector<long>(6, 0), charges()) << c.what;
    }
    EXPECT_TRUE(log.contains(
        "Step sched3.12.0 is Completed to the negotiator but Running at its schedd; the schedd "
        "is told to end it.\n"));
}

// A user's cancel reaches a schedd that loses it (it stops before the
// removal is on its disk) and sends the step again, running or waiting:
// every removal the negotiator sends again names the user of the cancel's
// connection, as the first did (never the name the request's block
// claims), so the schedd's mail and history name the same canceller. A
// schedd that has the removal is sent nothing.
TEST_F(StepResyncTest, ARemovalSentAgainNamesTheCancellerOfTheFirst) {
    home->keep_removals = true;
    resend({sent_job(8, {{Step::RUNNING, {"ex1"}}})});
    ASSERT_NE(nullptr, held("sched3.8.0"));
    ASSERT_EQ(0, cancel("bob", "sched3.8.0", "mallory"));
    ASSERT_EQ(Step::REMOVE_PENDING, held("sched3.8.0")->state_code);
    const std::string first = "sched3.8.0|bob|0";
    ASSERT_EQ(std::vector<std::string>{first}, home->removals());

    struct Case {
        const char *what;
        SentStep sent;  // 8.0 as the schedd sends it again
        bool again;     // the removal is sent again
    } cases[] = {
        {"lost, still running", {Step::RUNNING, {"ex1"}}, true},
        {"lost, idle after a failed verification", {Step::IDLE, {}}, true},
        {"lost, held", {Step::HOLD, {}}, true},
        {"lost again after the first resend", {Step::RUNNING, {"ex1"}}, true},
        {"taken", {Step::REMOVE_PENDING, {}}, false},
        {"ended", {Step::REMOVED, {}}, false},
    };
    for (const Case &c : cases) {
        resend({sent_job(8, {c.sent})});
        EXPECT_EQ(c.again ? std::vector<std::string>{first} : std::vector<std::string>{},
                  home->removals())
            << c.what;
        EXPECT_EQ(Step::REMOVE_PENDING, held("sched3.8.0")->state_code) << c.what;
        EXPECT_FALSE(held("sched3.8.0")->isSchedulable()) << c.what;
    }
}

// The negotiator decided a step will not run and told its schedd, which
// lost the order and sends the step again as still waiting: the Not Run
// goes again with the negotiator's text, and the step stays Not Run, never
// offered or charged. A schedd that has the step ended is sent nothing,
// nor one that has it on machines (a Not Run would end it there under its
// running starter).
TEST_F(StepResyncTest, ANotRunTheScheddLostIsSentAgainWithTheNegotiatorsText) {
    LogCapture log(D_ALWAYS);
    resend({sent_job(14, {{Step::IDLE, {}}})});
    cmStep *step = held("sched3.14.0");
    ASSERT_NE(nullptr, step);
    const std::string text = "Step sched3.14.0 was marked \"not runnable\" due to dependency.\n";
    {
        // As the negotiator decides it: the text, the order, the state.
        negotiator->update_queues_lock.p();
        step->contextLock(nullptr);
        step->messages(string(text.c_str()));
        negotiator->send_job_not_run(step);
        negotiator->dequeue_step(step);
        step->changeState(Step::NOTRUN);
        negotiator->enqueue_step(step);
        step->contextUnLock(nullptr);
        negotiator->update_queues_lock.v();
    }
    ASSERT_EQ(std::vector<std::string>{text}, home->texts);

    struct Case {
        const char *what;
        SentStep sent;
        bool again;  // the Not Run is sent again
    } cases[] = {
        {"idle", {Step::IDLE, {}}, true},
        {"not yet expanded", {Step::UNEXPANDED, {}}, true},
        {"held", {Step::HOLD, {}}, true},
        {"deferred", {Step::DEFERRED, {}}, true},
        {"not run there too", {Step::NOTRUN, {}}, false},
        {"removed there", {Step::REMOVED, {}}, false},
        {"being removed there", {Step::REMOVE_PENDING, {}}, false},
        {"completed there", {Step::COMPLETED, {}}, false},
        {"running there", {Step::RUNNING, {"ex1"}}, false},
    };
    for (const Case &c : cases) {
        home->codes.clear();
        home->texts.clear();
        resend({sent_job(14, {c.sent})});
        EXPECT_EQ(c.again ? std::vector<int>{MZ_CMD_JOB_NOT_RUN} : std::vector<int>{}, home->codes)
            << c.what;
        EXPECT_EQ(c.again ? std::vector<std::string>{text} : std::vector<std::string>{},
                  home->texts)
            << c.what;
        EXPECT_EQ(Step::NOTRUN, held("sched3.14.0")->state_code) << c.what;
        EXPECT_FALSE(held("sched3.14.0")->isSchedulable()) << c.what;
        EXPECT_EQ(std::vector<long>(6, 0), charges()) << c.what;
    }
    EXPECT_TRUE(log.contains(
        "Step sched3.14.0 is Not Run to the negotiator but Hold at its schedd; the Not Run is "
        "sent again.\n"));
}

// A machine whose steps came back with its schedd's resend before its
// startd's first report (the restarted negotiator has a new record of it,
// its starters not yet accounted for) joins once the startd runs what the
// negotiator holds there: here one step still runs, and a second one, its
// user's cancel in flight when the negotiator went, is ended at its schedd
// and uncharged to the negotiator while its starter still runs. The free
// slot is offered once that starter has ended, not before, and not never.
TEST_F(StepResyncTest, AMachineIsAccountedForOnceItsStartdRunsWhatTheResendCharged) {
    FairShare::isOn = false;
    cmFairShare::number_of_processors = 0;
    resend({sent_job(10, {{Step::RUNNING, {"ex1"}}, {Step::REMOVE_PENDING, {}}})});
    ASSERT_NE(nullptr, held("sched3.10.0"));
    ASSERT_EQ((std::vector<long>{1, 1, 0, 0, 0, 0}), charges());
    cmMachine *ex1 = exec[0];
    ASSERT_TRUE(ex1->state_flags & cmMachine::NOT_ACCOUNTED);

    auto report = [&](const std::vector<const char *> &steps) {
        MzMachine r(string("ex1"));
        // Draining: the record does not join the server path.
        r.set_startd_state(string("Drain"));
        r.set_cpus(2);
        r.set_startd_configtime(1000);
        for (const char *id : steps) r.append_step(string(id));
        datum block{nullptr, 0};
        {
            MzStream out(&block, 0);
            EXPECT_TRUE(Element::route_encode(out, &r));
            out.endofrecord(1);
        }
        MzStream in(&block, 1);
        EXPECT_NE(0, ex1->startdInfo(in));
        std::free(block.dptr);
    };
    struct Case {
        const char *what;
        std::vector<const char *> running;  // what the startd reports
        bool accounted;
    } cases[] = {
        {"the cancelled step's starter still runs", {"sched3.10.0", "sched3.10.1"}, false},
        {"a start the negotiator has not charged", {"sched3.10.0", "sched3.99.0"}, false},
        {"the charged step is not running there", {}, false},
        {"the startd runs what the negotiator charged", {"sched3.10.0"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        report(c.running);
        EXPECT_EQ(c.accounted, !(ex1->state_flags & cmMachine::NOT_ACCOUNTED));
        EXPECT_EQ(c.accounted, log.contains("All initiators accounted for; machine ex1\n"));
        EXPECT_EQ(c.accounted ? 1 : 0, ex1->check_server_avail());
    }
    cmFairShare::number_of_processors = 0;
}

// A job query waits while a resend is read in: at once with none, woken
// when the last one being read is taken in (not the first of two), and
// given up after its bound.
TEST_F(StepResyncTest, AQueryWaitsUntilTheLastResendBeingReadIsTakenIn) {
    EXPECT_TRUE(negotiator->await_resends(0));
    SendAllJobsCommand::readBegins(negotiator);
    SendAllJobsCommand::readBegins(negotiator);
    std::atomic<int> result{-1};
    std::atomic<bool> waiting{false};
    std::thread query([&] {
        waiting = true;
        result = negotiator->await_resends(600000) ? 1 : 0;
    });
    while (!waiting) std::this_thread::yield();
    SendAllJobsCommand::takenIn(negotiator);
    EXPECT_EQ(-1, result.load()) << "one resend is still being read";
    SendAllJobsCommand::takenIn(negotiator);
    query.join();
    EXPECT_EQ(1, result.load());

    SendAllJobsCommand::readBegins(negotiator);
    LogCapture log(D_ALWAYS);
    EXPECT_FALSE(negotiator->await_resends(20));
    EXPECT_TRUE(logged(log, "a schedd's jobs are still being read after 20 ms"));
    SendAllJobsCommand::takenIn(negotiator);
    EXPECT_TRUE(negotiator->await_resends(0));
}

// A job query shows the machines the negotiator holds the step on.
TEST_F(StepResyncTest, TheJobQueryReplyCarriesTheStepsMachines) {
    resend({sent_job(8, {{Step::RUNNING, {"ex2", "ex3"}, 1, 2}, {Step::IDLE, {}}})});
    cmStep *s = held("sched3.8.0");
    ASSERT_NE(nullptr, s);
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        out.setRouteFlag(cmStep::QUERY_ROUTE_FLAG);
        Element *job = s->job();
        ASSERT_TRUE(Element::route_encode(out, job));
        out.endofrecord(1);
    }
    // Read back as a command reads it: core objects.
    Step::_allocFcn = nullptr;
    Job::_allocFcn = nullptr;
    Element *got = nullptr;
    {
        MzStream in(&block, 1);
        ASSERT_TRUE(Element::route_decode(
            in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    }
    std::free(block.dptr);
    Step::_allocFcn = cm::allocStep;
    Job::_allocFcn = cm::allocJob;
    Job *job = dynamic_cast<Job *>(got);
    ASSERT_NE(nullptr, job);
    UiLink<Step> *cur = nullptr;
    Step *first = job->getFirstStep(cur);
    Step *second = job->getNextStep(cur);
    ASSERT_NE(nullptr, second);
    ASSERT_EQ(2u, first->assignedMachines().size());
    EXPECT_STREQ("ex2", first->assignedMachines()[0].name.data());
    EXPECT_STREQ("ex3", first->assignedMachines()[1].name.data());
    EXPECT_EQ(Status::RUNNING, first->assignedMachines()[0].state);
    EXPECT_TRUE(second->assignedMachines().empty());
    Element::discard(got);
}

}  // namespace
