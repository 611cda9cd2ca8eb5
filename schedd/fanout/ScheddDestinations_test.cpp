// The machines a job command about a running step goes to: the row of
// each status for remove (53), verify (55), vacate (56) and complete
// (89), and what sendCommands sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/DispatchedStep.h"
#include "schedd/records/QdClusterAttribute.h"
#include "testing/MzTestCluster.h"

namespace {

// Records what would be sent instead of sending it: one entry in sent per command, but the machine
// names of successive commands run together in one list.
class RecordingDaemon : public QdDaemon {
  public:
    void sendHierJobCmd(string &, int command, Vector<string> &nodes, Vector<string> *second,
                        long) override {
        sent.push_back(command);
        for (int i = 0; i < nodes.size(); i++) destinations.push_back(nodes[i].data());
        if (second)
            for (int i = 0; i < second->size(); i++) secondary.push_back((*second)[i].data());
    }
    std::vector<int> sent;
    std::vector<std::string> destinations, secondary;
};

// A dispatched step on machines m0.. in the given statuses (no registry).
struct Dispatched : mztest::DispatchedStep {
    explicit Dispatched(const std::vector<int> &statuses) : DispatchedStep(statuses, 2) {}
};

// Each row gives the command, the status before, the list the name must land on, the result and
// the status after. For example {56, 14, SECOND, 1, 0}: a vacate for a machine in status 14 resets
// it to 0, names it on the secondary list and needs no answer. The last row checks that a command
// outside the four changes nothing and gives 1.
TEST(DestinationNodes, TheRowOfEachCommandAndStatus) {
    enum { NONE, DEST, SECOND };
    struct Case {
        int command;
        int status;
        int list;
        int result;
        int status_after;
    } cases[] = {
        {53, 0, SECOND, 1, 13},  {53, 14, SECOND, 1, 13}, {53, 11, SECOND, 1, 11},
        {53, 13, SECOND, 1, 13}, {53, 4, DEST, 0, 8},     {53, 1, DEST, 0, 8},
        {53, 20, DEST, 0, 8},    {53, 12, NONE, 0, 12},   {55, 0, SECOND, 1, 0},
        {55, 11, SECOND, 1, 11}, {55, 13, SECOND, 1, 13}, {55, 4, DEST, 1, 4},
        {55, 15, DEST, 1, 15},   {56, 11, SECOND, 1, 0},  {56, 14, SECOND, 1, 0},
        {56, 0, SECOND, 1, 0},   {56, 3, DEST, 0, 10},    {56, 18, DEST, 0, 10},
        {56, 12, SECOND, 0, 12}, {56, 15, SECOND, 0, 15}, {56, 13, NONE, 0, 13},
        {89, 0, NONE, 1, 11},    {89, 13, NONE, 1, 11},   {89, 11, NONE, 1, 11},
        {89, 4, DEST, 0, 4},     {17, 4, NONE, 1, 4},
    };
    RecordingDaemon daemon;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " with status " + std::to_string(c.status));
        // A fresh step for each row, since a call can change the status or leave a verify mark
        // that would alter the next row.
        Dispatched d({c.status});
        Vector<string> dest(0, 5), second(0, 5);
        EXPECT_EQ(c.result, daemon.getDestinationNodes(c.command, d.record, d.machines[0],
                                                       d.status(0), dest, second));
        EXPECT_EQ(c.list == DEST ? 1 : 0, dest.size());
        EXPECT_EQ(c.list == SECOND ? 1 : 0, second.size());
        EXPECT_EQ(c.status_after, d.status(0)->state_code);
    }
}

// Status 4 alone would give 0 and one destination, as in the table above; the flag turns that into
// 1 and none.
TEST(DestinationNodes, ANoAllocateStepNeedsNoRemoveAnswer) {
    RecordingDaemon daemon;
    Dispatched d({4});
    d.step->flags |= Step::FLAG_NO_ALLOCATE;
    Vector<string> dest(0, 5), second(0, 5);
    EXPECT_EQ(1,
              daemon.getDestinationNodes(53, d.record, d.machines[0], d.status(0), dest, second));
    EXPECT_EQ(0, dest.size());
}

// Both calls return 1, so only the size of the list tells a queued verify from a suppressed one.
// Requeueing with 4, the status the machine already has, is enough to drop the mark.
TEST(DestinationNodes, AVerifyAlreadyQueuedIsNotSentAgain) {
    RecordingDaemon daemon;
    Dispatched d({4});
    Vector<string> dest(0, 5), second(0, 5);
    EXPECT_EQ(1,
              daemon.getDestinationNodes(55, d.record, d.machines[0], d.status(0), dest, second));
    EXPECT_EQ(1, dest.size());
    Vector<string> again(0, 5);
    EXPECT_EQ(1,
              daemon.getDestinationNodes(55, d.record, d.machines[0], d.status(0), again, second));
    EXPECT_EQ(0, again.size());
    // Once the machine's status changes the mark is gone.
    d.record->requeueStep(0, 4);
    Vector<string> later(0, 5);
    daemon.getDestinationNodes(55, d.record, d.machines[0], d.status(0), later, second);
    EXPECT_EQ(1, later.size());
}

TEST(SendCommands, OneCommandToTheMachinesThatMustAnswer) {
    RecordingDaemon daemon;
    {
        // Remove: the first machine runs it, the second has nothing, the
        // third has removed it.
        Dispatched d({4, 0, 13});
        // The rows give 0, 1 and 1, which combine to 0 because m0 still has to answer. No spool
        // batch is open, so the command goes out at once and can be checked right after the call.
        EXPECT_EQ(0, daemon.sendCommands(d.record, d.step, 53));
        EXPECT_EQ(std::vector<int>{53}, daemon.sent);
        EXPECT_EQ(std::vector<std::string>{"m0"}, daemon.destinations);
        EXPECT_EQ((std::vector<std::string>{"m1", "m2"}), daemon.secondary);
        // m1 went from 0 to 13 although no order was addressed to it: choosing the destinations
        // already updates the statuses.
        EXPECT_EQ(13, d.status(1)->state_code);
        EXPECT_EQ(8, d.status(0)->state_code);
        EXPECT_EQ(1, d.machines[0]->queuedCount(d.record));
    }
    // Only the commands are cleared; the names from the first block stay in the other two lists,
    // so the next block checks sent alone.
    daemon.sent.clear();
    {
        // Complete: nothing runs anywhere; nothing is sent.
        Dispatched d({0, 13});
        // Both rows give 1 and neither names a destination, so sendHierJobCmd is not called, yet
        // both statuses still move to 11.
        EXPECT_EQ(1, daemon.sendCommands(d.record, d.step, 89));
        EXPECT_TRUE(daemon.sent.empty());
        EXPECT_EQ(11, d.status(0)->state_code);
        EXPECT_EQ(11, d.status(1)->state_code);
    }
}

// A step spread over clusters: one command per cluster, to the machines
// that cluster gave the step.
TEST(SendCommands, AStepAcrossClustersGetsOneCommandPerCluster) {
    // The clusters must be declared in an administration file and loaded as the current
    // configuration, or find_cluster below would have nothing to find.
    mztest::TempDir dir{"mzdest"};
    std::string cfg = dir.path() + "/Miroz_config", admin = dir.path() + "/Miroz_admin";
    mztest::TestCluster::write_file(cfg, "ADMIN_FILE = " + admin + "\n");
    mztest::TestCluster::write_file(admin,
                                    "home: type = cluster\n\tlocal = true\n"
                                    "east: type = cluster\nwest: type = cluster\n");
    MzConfig config;
    ASSERT_EQ(0, config.config(cfg.c_str(), 0));
    MzConfig::setCurrent(&config);
    {
        // The inner block destroys the daemon before the configuration is taken away at the end.
        RecordingDaemon daemon;
        QdJob *job = new QdJob();
        job->get_ref("test");
        job->schedd_host = "hostA";
        QdStep *step = new QdStep();
        // The flag is one half of the condition for sending per cluster; the clusters added below
        // are the other half.
        step->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
        job->addStep(step);
        std::vector<ScheddMachine *> machines;
        // east gives a0 (running the step) and a1 (nothing there), west b0
        // (running it).
        const struct {
            const char *cluster, *machine;
            int status;
        } given[] = {{"east", "a0", 4}, {"east", "a1", 0}, {"west", "b0", 4}};
        for (const auto &g : given) {
            MzMCluster *c = MzMCluster::find_cluster(g.cluster);
            ASSERT_NE(nullptr, c);
            step->addStepCluster(c);
            c->rel_ref("test");
            // stepCluster sets the cursor to the named cluster's entry, and clusterAttribute uses
            // it to reach that cluster's own machine list. The machine is added there with its
            // starting status.
            QdStep::ClusterCursor cur = nullptr;
            step->stepCluster(string(g.cluster), cur);
            ScheddMachine *m = new ScheddMachine(string(g.machine));
            // The test keeps its own reference on each machine, so that machines[1] can still be
            // used for the check after the command and released last.
            m->get_ref("test");
            machines.push_back(m);
            step->clusterAttribute(cur)->machines.add(*m)->_attribute->state(g.status);
        }
        step->generateMachineList();
        ScheddStep *record = new ScheddStep(step);
        record->get_stepRef("test");

        // East gives 0 for a0 and 1 for a1, west gives 0 for b0, so the total is 0 with one
        // command each. Were the lists not cleared between clusters, a0 and a1 would show up a
        // second time with west's command.
        EXPECT_EQ(0, daemon.sendCommands(record, step, 53));
        EXPECT_EQ((std::vector<int>{53, 53}), daemon.sent);
        EXPECT_EQ((std::vector<std::string>{"a0", "b0"}), daemon.destinations);
        EXPECT_EQ(std::vector<std::string>{"a1"}, daemon.secondary);
        // The status changed through east's list is the one seen when asking the step for a1's
        // status.
        EXPECT_EQ(13, step->machineStatus(machines[1])->state_code);

        // The record leaves the machines' queues while it and the machines are still referenced;
        // only then are the references given back.
        record->leaveMachineQueues();
        record->rel_stepRef("test");
        job->rel_ref("test");
        for (ScheddMachine *m : machines) m->rel_ref("test");
    }
    // The current configuration is a local object, so the pointer to it is withdrawn before it
    // goes out of scope.
    MzConfig::setCurrent(nullptr);
}

}  // namespace
