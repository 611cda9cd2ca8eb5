// A step's machines, its queued orders and its dependency.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/outbound/JobTerminateCommand.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"
#include "coremz/net/MachineQueue.h"
#include "testing/LogCapture.h"

namespace {

// Checks which machines a step counts as its own, how orders queued for it are tracked and
// withdrawn, when its dependency text can be evaluated, and how a job missing from the job tree
// ends the process. The fixture registers three machines under a negotiator, and step() builds
// steps placed on them by index. TearDown takes the machines out again before the fixture's
// members, the negotiator among them, are destroyed.
class StepMachinesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        negotiator = std::make_unique<cm>();
        for (const char *n : {"a1", "a2", "a3"}) {
            cmMachine *m = new cmMachine(n);
            Machine::add_machine(m);
            machines.push_back(m);
        }
    }
    void TearDown() override {
        for (cmMachine *m : machines) Machine::remove_machine(m);
    }
    // Each inner list is one node and holds indexes into machines: {{2, 1}} makes one node on a3
    // and a2, {{0}, {1}} makes two nodes with one machine each.
    std::unique_ptr<cmStep> step(std::vector<std::vector<int>> nodes) {
        auto s = std::make_unique<cmStep>();
        s->get_ref("test");
        for (auto &n : nodes) {
            std::vector<NodeMachineUsage> u;
            for (int i : n) u.push_back({machines[i], 1});
            s->_node_usages.push_back(u);
            s->addNode(new Node);
        }
        return s;
    }
    std::unique_ptr<cm> negotiator;
    std::vector<cmMachine *> machines;
};

TEST_F(StepMachinesTest, UsesAndSharesMachines) {
    auto s = step({{0}, {1}});
    auto t = step({{2, 1}});
    auto none = step({});
    EXPECT_EQ(s->usesMachine(static_cast<cmMachine *>(nullptr)), 0);
    EXPECT_EQ(s->usesMachine(machines[1]), 1);
    EXPECT_EQ(s->usesMachine(machines[2]), 0);
    EXPECT_EQ(none->usesMachine(machines[0]), 0);

    Vector<string> names(0, 5);
    names.insert(string("nowhere"));
    names.insert(string("elsewhere"));
    {
        // The capture lives only in this block, so the look-up that includes a2 further down adds
        // nothing to the count.
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(s->usesMachine(names), 0);
        int lines = 0;
        for (const std::string &l : log.lines())
            if (l.find("was not found.") != std::string::npos) lines++;
        EXPECT_EQ(lines, 2) << "one line per unknown name";
    }
    names.insert(string("a2"));
    EXPECT_EQ(s->usesMachine(names), 1);

    EXPECT_EQ(s->sharesMachinesWithStep(t.get()), 1);
    EXPECT_EQ(s->sharesMachinesWithStep(none.get()), 0);
    // The machines outlive the call, so a mark left on one would still be there for the next
    // comparison.
    for (cmMachine *m : machines) EXPECT_EQ(m->preempt_mark, 0) << "no mark is left";

    s->refreshMachineList();
    EXPECT_EQ(s->machineList().size(), 2u);
    s->removeMachines();
    EXPECT_EQ(s->usesMachine(machines[0]), 0);
    EXPECT_TRUE(s->machineList().empty());
}

TEST_F(StepMachinesTest, QueuedOrdersAreListedAndPurged) {
    auto s = step({{0}});
    MachineQueue *q = new MachineQueue("/nonexistent/miroz-test-socket", MZ_SOCKET_STREAM);
    q->drain();
    string reason("r");
    JobTerminateCommand *a = new JobTerminateCommand(s.get(), reason, 0);
    JobTerminateCommand *b = new JobTerminateCommand(s.get(), reason, 1);
    q->enQueue(a, nullptr);
    q->enQueue(b, nullptr);
    EXPECT_EQ(s->rareOrDefaults().active_orders.count(), 2);
    // An order that is not listed changes nothing.
    JobTerminateCommand *stray = new JobTerminateCommand(nullptr, reason, 0);
    // Keeps the stray alive through dequeued(), whatever that releases; the rel_ref below gives
    // this reference back.
    stray->get_ref("test");
    s->dequeued(stray);
    EXPECT_EQ(s->rareOrDefaults().active_orders.count(), 2);
    stray->rel_ref("test");
    // Purging has to clear both sides: the step's own list, which goes from 2 to 0, and the queue
    // that still holds the same two orders.
    s->purgeTransActions();
    EXPECT_EQ(s->rareOrDefaults().active_orders.count(), 0);
    EXPECT_EQ(q->pending(), 0) << "purged orders leave their queue unsent";
    q->rel_ref("test");
}

TEST(StepDependency, TheTextIsEvaluatedOnItsOwn) {
    struct Case {
        const char *text;
        int result;
    } cases[] = {
        {"", 1},         {"step1 == 0", 0},  // no such step yet: cannot be evaluated
        {"1 == 1", 1},   {"1 == 2", 1},      // evaluates; the value does not matter
        {"1) || (1", 0},                     // cannot close the expression and add terms
        {"(1 == 1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        cmStep s;
        s.flags |= Step::FLAG_DEPENDENCY;
        s.dependency = c.text;
        EXPECT_EQ(s.dependencyCanBeEvaluated(), c.result);
    }
    cmStep plain;
    // Put between parentheses as it stands, this text would read (1) || (1) and look valid. Here
    // the flag is not set, so the text that gives 0 in the table gives 1.
    plain.dependency = "1) || (1";
    EXPECT_EQ(plain.dependencyCanBeEvaluated(), 1) << "no dependency flag";
}

TEST(JobTermination, AJobMissingFromTheJobTreeEndsTheDaemonThroughItsExceptionRoutine) {
    // The statement runs in a child process, so the exit ends only that child; status 1 and the
    // message on stderr are both required.
    EXPECT_EXIT(
        {
            cm negotiator;
            cmJob *job = new cmJob;
            job->get_ref("test");
            job->steps_in_cm = 1;
            job->job_terminated();
        },
        ::testing::ExitedWithCode(1), "not in jobpath queue");
}

}  // namespace
