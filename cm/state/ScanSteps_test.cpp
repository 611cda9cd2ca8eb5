// The step scans of the user commands on an in-process negotiator: a small
// set of jobs in the job and step trees, the schedds' step trees and the
// queues; steps selected by user, host, job, step, class-user record and
// queue, each collected with one reference that the caller gives back; the
// visitor's apply pass and its extension by coscheduled and recurring
// steps; the status broadcast over the reported machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "coremz/runtime/LockOrder.h"
#include "testing/NegotiatorFixture.h"
#include "cm/outbound/RefetchJobsOutboundTx.h"
#include "cm/state/ScanSteps.h"
#include "cm/inbound/UserCommand.h"
#include "cm/state/UserRec.h"
#include "testing/LogCapture.h"
#include "coremz/model/MzMCluster.h"

namespace {

using Ids = std::vector<std::string>;

Ids ids_of(Vector<cmStep *> &v) {
    Ids out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]->id().data());
    return out;
}

// A visitor that records what it is offered and refuses the steps named.
class Visitor : public ScanSteps {
  public:
    int check_step(cmStep *s) override {
        checked.push_back(s->id().data());
        return refused.count(s->id().data()) ? 0 : 1;
    }
    void process_step(cmStep *s) override { processed.push_back(s->id().data()); }
    std::set<std::string> refused;
    Ids checked, processed;
};

// A user command with the same recording check.
class Command : public UserCommand {
  public:
    explicit Command(MzStream &s) : UserCommand(s, nullptr) {}
    void do_command() override {}
    int check_step(cmStep *s) override {
        step_seen = 1;
        checked.push_back(s->id().data());
        return refused.count(s->id().data()) ? 0 : 1;
    }
    void process_step(cmStep *s) override { processed.push_back(s->id().data()); }
    std::set<std::string> refused;
    Ids checked, processed;
};

const char *scan_admin() {
    return "default: type = user\n"
           "default: type = group\n"
           "default: type = class\n"
           "small: type = class\n"
           "a1: type = machine\n"
           "a2: type = machine\n"
           "a3: type = machine\n"
           "a4: type = machine\n"
           "sched1: type = machine\n";
}

class ScanTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        configure("", scan_admin());
        // sched1.1: ann, two steps; sched1.2: bob, two steps; sched1.3: ann,
        // one step; sched1.4: ann, held but none of its steps is in the step
        // tree.
        job1 = make_job("ann", 2, 1);
        job2 = make_job("bob", 2, 2);
        job3 = make_job("ann", 1, 3);
        make_job("ann", 1, 4, false);
    }

    void TearDown() override {
        for (auto &undo : undo_list) undo();
        undo_list.clear();
        for (cmMachine *m : machines) Machine::remove_machine(m);
        NegotiatorFixture::TearDown();
        MzLockOrder::set_mode(saved_mode);
    }

    // The rest of the test, the negotiator's end included, checks the lock
    // order and ends on a break.
    void check_lock_order() {
        saved_mode = MzLockOrder::mode();
        MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    }
    MzLockOrderMode saved_mode = MzLockOrder::mode();

    cmJob *make_job(const char *owner, int steps, int number, bool in_step_tree = true) {
        cmJob *job = routed_job(
            owner, std::vector<StepSpec>(steps, StepSpec{"small", "physics", Step::IDLE}), number);
        if (in_step_tree)
            for (cmStep *s : steps_of(job)) {
                string id = s->id();
                EXPECT_EQ(1, negotiator->global_steppath.do_enqueue(s, &id)) << id.data();
                undo_list.push_back([this, id] { negotiator->global_steppath.do_dequeue(&id); });
            }
        return job;
    }
    cmJob *make_job_or_null(const char *owner, int steps, int number) {
        make_job(owner, steps, number);
        return dynamic_cast<cmJob *>(jobs.back());
    }

    // Puts a step in a queue ordered by the step, for the test's length.
    void put(BTreeManager<cmStep, cmStep> &q, cmStep *s) {
        ASSERT_EQ(1, q.do_enqueue(s, nullptr)) << s->id().data();
        undo_list.insert(undo_list.begin(), [&q, s] { q.do_dequeue(s); });
    }

    // The deferred queue releases its steps at their start date: one an
    // hour away stays for the test.
    void put(DeferredQueue &q, cmStep *s) {
        s->_deferred_until = static_cast<int>(time(nullptr)) + 3600;
        ASSERT_EQ(1, q.enqueue(s, nullptr)) << s->id().data();
        undo_list.insert(undo_list.begin(), [&q, s] { q.dequeue(s); });
    }

    cmMachine *machine(const char *name) {
        cmMachine *m = new cmMachine(name);
        Machine::add_machine(m);
        machines.push_back(m);
        return m;
    }

    cmStep *step(cmJob *job, int n) { return steps_of(job)[n]; }

    // The reference count of every step of the fixture's jobs.
    std::vector<int> counts() {
        std::vector<int> out;
        for (Job *j : jobs)
            for (cmStep *s : steps_of(j)) out.push_back(s->display_ref());
        return out;
    }

    datum block{nullptr, 0};
    MzStream stream{&block, 0};
    cmJob *job1 = nullptr, *job2 = nullptr, *job3 = nullptr;
    std::vector<std::function<void()>> undo_list;
    std::vector<cmMachine *> machines;
};

TEST_F(ScanTest, UserListCollectsTheOwnersStepsOncePerListedNameWithAReferenceEach) {
    std::vector<int> before = counts();
    Command cmd(stream);
    cmd.userlist.insert("ann");
    cmd.userlist.insert("carl");
    cmd.userlist.insert("ann");
    cmd.refused = {"sched1.1.1"};
    Vector<cmStep *> got(0, 5);
    cmd.scan_userlist(&got);
    EXPECT_EQ((Ids{"sched1.1.0", "sched1.1.0", "sched1.3.0", "sched1.3.0"}), ids_of(got));
    EXPECT_EQ(before[0] + 2, step(job1, 0)->display_ref());
    EXPECT_EQ(before[1], step(job1, 1)->display_ref());  // refused: nothing kept
    EXPECT_EQ(before[2], step(job2, 0)->display_ref());
    cmd.release_refs(&got);
    EXPECT_EQ(4, got.size());  // the entries stay
    EXPECT_EQ(before, counts());

    LogCapture log(D_ALWAYS);
    Command empty(stream);
    Vector<cmStep *> none(0, 5);
    empty.scan_userlist(&none);
    EXPECT_EQ(0, none.size());
    EXPECT_TRUE(log.contains("No users in the userlist\n"));
}

TEST_F(ScanTest, JobAndStepListsCollectWhatTheTreesHoldAndNameWhatIsMissing) {
    std::vector<int> before = counts();
    LogCapture log(D_ALWAYS);
    Command cmd(stream);
    for (const char *j : {"sched1.1", "sched1.9", "sched1.4", "sched1.3"}) cmd.joblist.insert(j);
    for (const char *s : {"sched1.2.1", "sched1.2.7", "sched1.1.0"}) cmd.steplist.insert(s);
    cmd.refused = {"sched1.3.0"};
    Vector<cmStep *> got(0, 5);
    cmd.scan_cmdjoblist(&got);
    cmd.scan_cmdsteplist(&got);
    // A step named through its job and through its own id is there twice.
    EXPECT_EQ((Ids{"sched1.1.0", "sched1.1.1", "sched1.2.1", "sched1.1.0"}), ids_of(got));
    EXPECT_TRUE(log.contains("Job sched1.9 does not exist\n"));
    EXPECT_TRUE(log.contains("Job sched1.4 does not exist\n"));   // held, no step in the tree
    EXPECT_FALSE(log.contains("Job sched1.3 does not exist\n"));  // seen, though refused
    EXPECT_TRUE(log.contains("Step sched1.2.7 does not exist\n"));
    EXPECT_EQ(before[0] + 2, step(job1, 0)->display_ref());
    EXPECT_EQ(before[4], step(job3, 0)->display_ref());

    // The apply pass offers each entry again, so the double entry is acted
    // on twice, and gives every reference back.
    cmd.checked.clear();
    cmd.process_step_list(&got);
    EXPECT_EQ((Ids{"sched1.1.0", "sched1.1.1", "sched1.2.1", "sched1.1.0"}), cmd.processed);
    EXPECT_EQ(before, counts());

    Command empty(stream);
    Vector<cmStep *> none(0, 5);
    empty.scan_cmdjoblist(&none);
    empty.scan_cmdsteplist(&none);
    EXPECT_EQ(0, none.size());
    EXPECT_TRUE(log.contains("No jobs in the joblist\n"));
    EXPECT_TRUE(log.contains("No steps in the steplist\n"));
}

TEST_F(ScanTest, HostListWalksTheStepsEachNamedScheddSentUpToTheFirstEmptyName) {
    cmMachine *sched2 = machine("sched2");
    cmMachine *runner = machine("a1");
    put(schedd->schedd_steppath, step(job1, 0));
    put(schedd->schedd_steppath, step(job1, 1));
    put(sched2->schedd_steppath, step(job2, 0));
    // Runs on a1, sent by sched1: found through sched1 only.
    put(runner->running_steps, step(job1, 0));
    std::vector<int> before = counts();

    struct Case {
        Ids hosts;
        Ids expected;
    } cases[] = {
        {{"nosuch", "sched2", "", "sched1"}, {"sched1.2.0"}},
        {{"sched1", "sched2"}, {"sched1.1.0", "sched1.1.1", "sched1.2.0"}},
        {{"a1"}, {}},
    };
    for (const Case &c : cases) {
        Command cmd(stream);
        for (const std::string &h : c.hosts) cmd.hostlist.insert(h.c_str());
        Vector<cmStep *> got(0, 5);
        cmd.scan_hostlist(&got);
        EXPECT_EQ(c.expected, ids_of(got)) << c.hosts[0];
        cmd.release_refs(&got);
        EXPECT_EQ(before, counts());
    }
    LogCapture log(D_ALWAYS);
    Command cmd(stream);
    cmd.hostlist.insert("");
    cmd.hostlist.insert("sched1");
    Vector<cmStep *> got(0, 5);
    cmd.scan_hostlist(&got);
    EXPECT_EQ(0, got.size());
    EXPECT_TRUE(log.contains("No hosts in the hostlist\n"));
}

TEST_F(ScanTest, ApplyPassSkipsStepsRefusedAgainOrTerminatedAndReleasesEveryEntry) {
    std::vector<int> before = counts();
    Visitor v;
    Vector<cmStep *> got(0, 5);
    for (cmStep *s : {step(job1, 0), step(job1, 1), step(job2, 0)})
        ScanSteps::update_step_list(s, &got, &v);
    EXPECT_EQ(3, got.size());
    v.refused = {"sched1.1.1"};
    step(job2, 0)->state_code = Step::TERMINATED;
    v.process_step_list(&got);
    EXPECT_EQ((Ids{"sched1.1.0"}), v.processed);
    EXPECT_EQ(before, counts());
}

TEST_F(ScanTest, AThrowFromTheApplyPassGivesBackTheReferenceOfEveryEntryOfTheList) {
    // The processing of the step named throws; the list holds one step
    // twice, so an entry's reference is counted per entry.
    class Throwing : public Visitor {
      public:
        void process_step(cmStep *s) override {
            Visitor::process_step(s);
            if (s->id() == string(throw_at.c_str())) throw std::runtime_error("processing failed");
        }
        std::string throw_at;
    };
    std::vector<int> before = counts();
    struct Case {
        std::string throw_at;
        Ids processed;
    } cases[] = {
        {"sched1.1.0", {"sched1.1.0"}},
        {"sched1.2.0", {"sched1.1.0", "sched1.1.1", "sched1.2.0"}},
        {"sched1.3.0", {"sched1.1.0", "sched1.1.1", "sched1.2.0", "sched1.1.1", "sched1.3.0"}},
    };
    for (const Case &c : cases) {
        Throwing v;
        v.throw_at = c.throw_at;
        Vector<cmStep *> got(0, 5);
        for (cmStep *s :
             {step(job1, 0), step(job1, 1), step(job2, 0), step(job1, 1), step(job3, 0)})
            ScanSteps::update_step_list(s, &got, &v);
        EXPECT_THROW(v.process_step_list(&got), std::runtime_error) << c.throw_at;
        EXPECT_EQ(c.processed, v.processed) << c.throw_at;
        EXPECT_EQ(before, counts()) << c.throw_at;
    }
}

TEST_F(ScanTest, CoscheduledStepsAreTakenOnlyTogetherAndOnlyWhenEveryOneIsAccepted) {
    cmJob *job5 = make_job_or_null("dora", 3, 5);
    std::vector<cmStep *> s5 = steps_of(job5);
    s5[0]->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
    s5[1]->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
    std::vector<int> before = counts();

    struct Case {
        std::vector<cmStep *> start;
        std::set<std::string> refused;
        Ids expected;
    } cases[] = {
        {{s5[0]}, {}, {"sched1.5.0", "sched1.5.1"}},
        {{s5[1], step(job1, 0), s5[0]}, {}, {"sched1.5.0", "sched1.5.1", "sched1.1.0"}},
        {{s5[0], step(job1, 0)}, {"sched1.5.1"}, {"sched1.1.0"}},
        {{s5[2], step(job1, 1)},
         {"sched1.5.2"},
         {"sched1.5.2", "sched1.1.1"}},  // none coscheduled: as it was
    };
    for (const Case &c : cases) {
        Visitor v;
        Vector<cmStep *> got(0, 5);
        for (cmStep *s : c.start) {
            s->get_ref("test");
            got.insert(s);
        }
        v.refused = c.refused;
        v.check_for_coschedule_steps(&got);
        EXPECT_EQ(c.expected, ids_of(got)) << c.start[0]->id().data();
        for (int i = 0; i < got.size(); i++) got[i]->rel_ref("test");
        EXPECT_EQ(before, counts());
        EXPECT_EQ(0, s5[2]->recurring);
    }
}

TEST_F(ScanTest, AThrowWhileTheListIsExtendedLeavesTheCallersListAndEveryCountAsTheyWere) {
    // The ordinary step comes first, so the new list holds a reference
    // when the coscheduled job's check throws.
    class Throwing : public Visitor {
      public:
        int check_step(cmStep *s) override {
            if (s->id() == string("sched1.5.1")) throw std::runtime_error("check failed");
            return Visitor::check_step(s);
        }
    };
    cmJob *job5 = make_job_or_null("dora", 2, 5);
    std::vector<cmStep *> s5 = steps_of(job5);
    for (cmStep *s : s5) s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
    std::vector<int> before = counts();
    Throwing v;
    Vector<cmStep *> got(0, 5);
    for (cmStep *s : {step(job1, 0), s5[0]}) {
        s->get_ref("test");
        got.insert(s);
    }
    EXPECT_THROW(v.check_for_coschedule_steps(&got), std::runtime_error);
    EXPECT_EQ((Ids{"sched1.1.0", "sched1.5.0"}), ids_of(got));
    for (int i = 0; i < got.size(); i++) got[i]->rel_ref("test");
    EXPECT_EQ(before, counts());
}

TEST_F(ScanTest, ARecurringStepBringsEveryStepOfItsJobWhenTheCommandAcceptsThemAll) {
    cmJob *job6 = make_job_or_null("dora", 3, 6);
    std::vector<cmStep *> s6 = steps_of(job6);
    s6[0]->recurring = 1;
    std::vector<int> before = counts();
    {
        Command cmd(stream);
        cmd.steplist.insert("sched1.6.0");
        cmd.steplist.insert("sched1.2.0");
        Vector<cmStep *> got(0, 5);
        cmd.scan_cmdsteplist(&got);
        cmd.check_for_recurring_steps(&got);
        EXPECT_EQ((Ids{"sched1.6.0", "sched1.6.1", "sched1.6.2", "sched1.2.0"}), ids_of(got));
        for (cmStep *s : s6) EXPECT_EQ(1, s->recurring);
        cmd.process_step_list(&got);
        EXPECT_EQ(before, counts());
    }
    {
        // The walk stops at the first refusal: later steps are not offered.
        Command cmd(stream);
        cmd.steplist.insert("sched1.6.2");
        cmd.steplist.insert("sched1.2.0");
        cmd.refused = {"sched1.6.1"};
        Vector<cmStep *> got(0, 5);
        cmd.scan_cmdsteplist(&got);
        cmd.checked.clear();
        cmd.check_for_recurring_steps(&got);
        EXPECT_EQ((Ids{"sched1.2.0"}), ids_of(got));
        EXPECT_EQ((Ids{"sched1.6.0", "sched1.6.1"}), cmd.checked);
        cmd.release_refs(&got);
        EXPECT_EQ(before, counts());
    }
}

TEST_F(ScanTest, EveryQueueScanOffersEachStepOncePerQueueInQueueOrder) {
    cmMachine *a1 = machine("a1");
    cmMachine *stray = machine("z9");  // not a machine of the configuration
    ClassRec *small = negotiator->do_get_class("small");
    ASSERT_NE(nullptr, small);
    put(a1->running_steps, step(job1, 0));
    put(a1->pending_steps, step(job1, 1));
    put(stray->running_steps, step(job3, 0));
    put(small->waiting_queue, step(job2, 0));
    put(small->not_queued_queue, step(job2, 1));
    put(negotiator->deferred_queue, step(job1, 0));
    put(negotiator->holdpath, step(job3, 0));
    put(negotiator->completedpath, step(job2, 0));
    std::vector<int> before = counts();

    Visitor v;
    Vector<cmStep *> got(0, 5);
    // The machine table is looked up under a step's lock too: the scan
    // takes no machine's lock while it holds the table's. The daemon
    // object's timers are stopped one after another as it goes.
    check_lock_order();
    negotiator->scan_steps(&got, &v);
    EXPECT_EQ((Ids{"sched1.1.0", "sched1.1.1", "sched1.2.0", "sched1.2.1", "sched1.1.0",
                   "sched1.3.0", "sched1.2.0"}),
              ids_of(got));
    v.process_step_list(&got);
    EXPECT_EQ(before, counts());
    // The queues' lock is free again.
    negotiator->update_queues_lock.p();
    negotiator->update_queues_lock.v();
}

TEST_F(ScanTest, UserRecordScanTakesEachClassUserRecordsQueuedThenNotQueuedSteps) {
    UserRec *ann = negotiator->do_get_user("ann");
    ClassRec *small = negotiator->do_get_class("small");
    ClassRec *other = negotiator->do_get_class("batch");
    ASSERT_TRUE(ann && small && other);
    AuxClassRec *s = ann->get_uclass(small);
    AuxClassRec *b = ann->get_uclass(other);
    ASSERT_TRUE(s && b);
    put(s->queued_queue, step(job1, 0));
    put(s->not_queued_queue, step(job1, 1));
    put(b->queued_queue, step(job3, 0));
    Command cmd(stream);
    cmd.refused = {"sched1.1.1"};
    Vector<cmStep *> got(0, 5);
    negotiator->scan_steps(&got, ann, &cmd);
    // "batch" before "small" in the user's records.
    EXPECT_EQ((Ids{"sched1.3.0", "sched1.1.0"}), ids_of(got));
    EXPECT_EQ((Ids{"sched1.3.0", "sched1.1.0", "sched1.1.1"}), cmd.checked);
    cmd.release_refs(&got);
}

TEST_F(ScanTest, StatusBroadcastCallsBackForReportedMachinesOfTheConfigurationUntilOneSaysStop) {
    cmMachine *a[4] = {machine("a1"), machine("a2"), machine("a3"), machine("a4")};
    cmMachine *stray = machine("z9");
    for (cmMachine *m : {a[1], a[2], a[3], stray}) m->state_flags |= cmMachine::HEARD_FROM;

    struct Calls {
        Ids names;
        int stop_at;
    } calls{{}, 2};
    auto cb = [](cmMachine *m, void *arg) -> int {
        Calls *c = static_cast<Calls *>(arg);
        c->names.push_back(m->name().data());
        return int(c->names.size()) == c->stop_at ? 0 : 1;
    };
    EXPECT_EQ(0, negotiator->send_status(cb, &calls));
    EXPECT_EQ((Ids{"a2", "a3"}), calls.names);

    calls = {{}, 99};
    EXPECT_EQ(1, negotiator->send_status(cb, &calls));
    EXPECT_EQ((Ids{"a2", "a3", "a4"}), calls.names);

    for (cmMachine *m : a) m->state_flags &= ~cmMachine::HEARD_FROM;
    calls = {{}, 1};
    EXPECT_EQ(1, negotiator->send_status(cb, &calls));
    EXPECT_TRUE(calls.names.empty());
    // The references the broadcast took are all back.
    for (cmMachine *m : a) EXPECT_EQ(1, m->display_ref()) << m->name().data();
}

// The walk's machine list is kept between walks: it follows every entry
// and removal of the machine table and every reading of the configuration.
TEST_F(ScanTest, StatusBroadcastFollowsTheMachineTableAndTheConfigurationBetweenWalks) {
    auto walk = [this]() {
        std::vector<cmMachine *> seen;
        auto cb = [](cmMachine *m, void *arg) -> int {
            static_cast<std::vector<cmMachine *> *>(arg)->push_back(m);
            return 1;
        };
        EXPECT_EQ(1, negotiator->send_status(cb, &seen));
        return seen;
    };
    cmMachine *a1 = machine("a1"), *a2 = machine("a2"), *a4 = machine("a4");
    for (cmMachine *m : {a1, a2, a4}) m->state_flags |= cmMachine::HEARD_FROM;
    EXPECT_EQ((std::vector<cmMachine *>{a1, a2, a4}), walk());
    EXPECT_EQ((std::vector<cmMachine *>{a1, a2, a4}), walk());

    // A machine entered, one taken out and one replaced by a new record.
    cmMachine *a3 = machine("a3");
    a3->state_flags |= cmMachine::HEARD_FROM;
    Machine::remove_machine(a4);
    machines.erase(std::find(machines.begin(), machines.end(), a4));
    a2->get_ref("test");
    Machine::remove_machine(a2);
    cmMachine *a2b = machine("a2");
    a2b->state_flags |= cmMachine::HEARD_FROM;
    EXPECT_EQ((std::vector<cmMachine *>{a1, a2b, a3}), walk());
    a2->rel_ref("test");
    machines.erase(std::find(machines.begin(), machines.end(), a2));

    // A configuration read again without a1 and a3.
    configure("",
              "default: type = user\ndefault: type = group\ndefault: type = class\n"
              "small: type = class\na2: type = machine\nsched1: type = machine\n");
    EXPECT_EQ((std::vector<cmMachine *>{a2b}), walk());
    for (cmMachine *m : {a1, a2b, a3}) EXPECT_EQ(1, m->display_ref()) << m->name().data();
}

TEST_F(ScanTest, RefetchOrderGoesOnlyToAnAvailableScheddAndNamesThePeerCluster) {
    cmMachine *down = machine("a1");
    MzMCluster peer("east");
    ASSERT_EQ(MzMachine::SCHEDD_DOWN, down->schedd_state);
    EXPECT_EQ(1, cm::sendRefetchTx(down, &peer));
    EXPECT_EQ(nullptr, down->schedd_queue);

    // The order's payload: a list of names holding the cluster's.
    Vector<string> names(0, 5);
    names.insert(peer.name());
    RefetchJobsOutboundTx tx(names);
    EXPECT_EQ(116, tx.command());
    datum out{nullptr, 0};
    {
        MzStream s(&out, 0);
        names.route(s);
        s.endofrecord(1);
    }
    MzStream in(&out, 1);
    Vector<string> got(0, 5);
    ASSERT_TRUE(got.route(in));
    ASSERT_EQ(1, got.size());
    EXPECT_STREQ("east", got[0].data());
    std::free(out.dptr);
}

TEST_F(ScanTest, ClusterStatusCallsBackOnceWithTheDaemon) {
    int calls = 0;
    cm *seen = nullptr;
    struct Arg {
        int *calls;
        cm **seen;
    } arg{&calls, &seen};
    negotiator->send_cluster_status(
        [](cm *c, void *a) -> int {
            Arg *x = static_cast<Arg *>(a);
            ++*x->calls;
            *x->seen = c;
            return 0;
        },
        &arg);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(negotiator, seen);
}

using ScanStepsDeathTest = ScanTest;

TEST_F(ScanStepsDeathTest, ANullArgumentToTheAcceptanceEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Visitor v;
    Vector<cmStep *> got(0, 5);
    EXPECT_DEATH(ScanSteps::update_step_list(nullptr, &got, &v),
                 "Invalid entry to update_step_list");
    EXPECT_DEATH(ScanSteps::update_step_list(step(job1, 0), &got, nullptr),
                 "Invalid entry to update_step_list");
}

}  // namespace
