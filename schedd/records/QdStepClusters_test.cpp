// The step's cluster list: its operations, its route in the spool form
// (and its absence from every other form), and the dispatch lists of a
// step spread over clusters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdStep.h"
#include "testing/ContextDump.h"
#include "testing/MzTestCluster.h"

namespace {

class StepClustersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string cfg = dir.path() + "/Miroz_config", admin = dir.path() + "/Miroz_admin";
        mztest::TestCluster::write_file(cfg, "ADMIN_FILE = " + admin + "\n");
        mztest::TestCluster::write_file(admin,
                                        "home: type = cluster\n\tlocal = true\n"
                                        "east: type = cluster\n\tinbound_schedd_port = 7001\n"
                                        "west: type = cluster\n"
                                        "north: type = cluster\n");
        ASSERT_EQ(0, config.config(cfg.c_str(), 0));
        MzConfig::setCurrent(&config);
        for (const char *n : {"east", "west", "north"}) {
            clusters.push_back(MzMCluster::find_cluster(n));
            ASSERT_NE(nullptr, clusters.back()) << n;
        }
        step = new QdStep();
        step->get_ref("test");
    }
    void TearDown() override {
        step->rel_ref("test");
        for (MzMCluster *c : clusters) c->rel_ref("test");
        MzConfig::setCurrent(nullptr);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        QdStep::ClusterCursor cur = nullptr;
        for (MzMCluster *c = step->firstStepCluster(cur); c; c = step->nextStepCluster(cur))
            out.push_back(c->name().data());
        return out;
    }
    QdClusterAttribute *attribute(const char *name) {
        QdStep::ClusterCursor cur = nullptr;
        return step->stepCluster(string(name), cur) ? step->clusterAttribute(cur) : nullptr;
    }
    void give_map(const char *name) {
        char bytes[] = "map";
        datum d{bytes, 3};
        attribute(name)->setJobMap(&d);
    }
    MzMachine *machine(const char *name) {
        MzMachine *m = new MzMachine(string(name));
        m->get_ref("test");
        held.push_back(m);
        return m;
    }
    // Writes the step under flag and reads it into a new step (read under
    // read_flag).
    QdStep *round_trip(uint32_t flag, uint32_t read_flag) {
        WireRecord w;
        {
            MzStream out(&w.block, 0);
            out.setRouteFlag(flag);
            Element *e = step;
            EXPECT_TRUE(Element::route_encode(out, e));
            out.endofrecord(1);
        }
        QdStep *got = new QdStep();
        got->get_ref("test");
        MzStream in(&w.block, 1);
        in.setRouteFlag(read_flag);
        Element *target = got;
        EXPECT_TRUE(Element::route_decode(in, target));
        return got;
    }

    mztest::TempDir dir{"mzclusters"};
    MzConfig config;
    std::vector<MzMCluster *> clusters;
    std::vector<MzMachine *> held;
    QdStep *step = nullptr;

  public:
    ~StepClustersTest() override {
        for (MzMachine *m : held) m->rel_ref("test");
    }
};

TEST_F(StepClustersTest, TheListOperations) {
    // Walks of a step without a list find nothing and make no list.
    QdStep::ClusterCursor cur = nullptr;
    EXPECT_EQ(nullptr, step->firstStepCluster(cur));
    EXPECT_EQ(nullptr, step->nextStepCluster(cur));
    EXPECT_EQ(nullptr, step->stepCluster(string("east"), cur));
    EXPECT_EQ(nullptr, step->clusterAttribute(cur));
    step->removeStepClusters(std::vector<string>{string("east")});
    EXPECT_EQ(nullptr, step->stepClusters());

    const struct {
        const char *what;
        void (*op)(QdStep *, std::vector<MzMCluster *> &);
        std::vector<std::string> after;
    } steps[] = {
        {"add east and west",
         [](QdStep *s, std::vector<MzMCluster *> &c) {
             s->addStepClusters(std::vector<MzMCluster *>{c[0], c[1]});
         },
         {"east", "west"}},
        {"east again",
         [](QdStep *s, std::vector<MzMCluster *> &c) { s->addStepCluster(c[0]); },
         {"east", "west"}},
        {"north and an unknown name, by name",
         [](QdStep *s, std::vector<MzMCluster *> &) {
             s->addStepClusters(std::vector<string>{string("north"), string("nowhere")});
         },
         {"east", "west", "north"}},
        {"remove west by object",
         [](QdStep *s, std::vector<MzMCluster *> &c) { s->removeStepCluster(c[1]); },
         {"east", "north"}},
        {"remove north and an absent one by name",
         [](QdStep *s, std::vector<MzMCluster *> &) {
             s->removeStepClusters(std::vector<string>{string("north"), string("west")});
         },
         {"east"}},
        {"add back, then remove all",
         [](QdStep *s, std::vector<MzMCluster *> &c) {
             s->addStepClusters(std::vector<MzMCluster *>{c[1], c[2]});
             s->removeAllStepClusters();
         },
         {}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.op(step, clusters);
        EXPECT_EQ(s.after, names());
    }
    ASSERT_NE(nullptr, step->stepClusters());  // the empty list stays

    // Each entry's attribute knows its cluster; the states follow.
    step->addStepClusters(std::vector<MzMCluster *>{clusters[0], clusters[1]});
    ASSERT_NE(nullptr, attribute("west"));
    EXPECT_EQ(clusters[1], attribute("west")->mCluster());
    step->markClusterStates(Step::PENDING);
    EXPECT_EQ(Step::PENDING, attribute("east")->state);
    EXPECT_EQ(Step::PENDING, attribute("west")->state);
    // Only the clusters that sent a job map stay.
    give_map("west");
    step->prepareStepClusters();
    EXPECT_EQ(std::vector<std::string>{"west"}, names());
    step->removeAllStepClusters();
    step->prepareStepClusters();
    EXPECT_TRUE(names().empty());
}

TEST_F(StepClustersTest, TheSpoolFormCarriesTheClustersThatHaveAJobMap) {
    step->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
    step->addStepClusters(std::vector<MzMCluster *>{clusters[0], clusters[1], clusters[2]});
    give_map("east");
    give_map("north");
    attribute("north")->dispatchTime = 1700000001;
    attribute("north")->machines.add(*machine("n1.north"));
    // What the spool says of the cluster itself does not change the
    // configured one.
    clusters[0]->inbound_port = 4444;
    QdStep *got = round_trip(QdStep::FULL_FORM_ROUTE_FLAG, QdStep::FULL_FORM_ROUTE_FLAG);
    clusters[0]->inbound_port = 7001;
    std::vector<std::string> kept;
    QdStep::ClusterCursor cur = nullptr;
    for (MzMCluster *c = got->firstStepCluster(cur); c; c = got->nextStepCluster(cur)) {
        kept.push_back(c->name().data());
        EXPECT_TRUE(c == clusters[0] || c == clusters[2]);  // the configured objects
    }
    EXPECT_EQ((std::vector<std::string>{"east", "north"}), kept);
    ASSERT_NE(nullptr, got->stepCluster(string("north"), cur));
    QdClusterAttribute *a = got->clusterAttribute(cur);
    EXPECT_EQ(1700000001, a->dispatchTime);
    EXPECT_EQ(1, a->machines.count());
    EXPECT_EQ(7001, clusters[0]->inbound_port);
    got->rel_ref("test");

    // Any other form carries no clusters, and a list in a step read under
    // another flag is dropped.
    got = round_trip(QdStep::SCALE_ACROSS_START_ROUTE_FLAG, QdStep::FULL_FORM_ROUTE_FLAG);
    EXPECT_EQ(nullptr, got->stepClusters());
    got->rel_ref("test");
    got = round_trip(QdStep::FULL_FORM_ROUTE_FLAG, QdStep::LOCAL_RESOURCES_ROUTE_FLAG);
    EXPECT_EQ(0, got->stepClusterCount());
    got->rel_ref("test");
    // A step that is not scale-across keeps no clusters in the spool.
    step->editStepVars().flags &= ~StepVars::FLAG_SCALE_ACROSS;
    got = round_trip(QdStep::FULL_FORM_ROUTE_FLAG, QdStep::FULL_FORM_ROUTE_FLAG);
    EXPECT_EQ(nullptr, got->stepClusters());
    got->rel_ref("test");
}

TEST_F(StepClustersTest, AClusterNoLongerConfiguredIsDroppedAndTheRestOfTheStepRead) {
    step->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
    step->number = 4;
    MzMCluster *gone = new MzMCluster(string("gone"));
    gone->get_ref("test");
    step->addStepCluster(gone);
    step->addStepCluster(clusters[1]);
    give_map("gone");
    give_map("west");
    QdStep *got = round_trip(QdStep::FULL_FORM_ROUTE_FLAG, QdStep::FULL_FORM_ROUTE_FLAG);
    EXPECT_EQ(4, got->number);
    QdStep::ClusterCursor cur = nullptr;
    EXPECT_EQ(clusters[1], got->firstStepCluster(cur));
    EXPECT_EQ(nullptr, got->nextStepCluster(cur));
    got->rel_ref("test");
    step->removeAllStepClusters();
    gone->rel_ref("test");
}

TEST_F(StepClustersTest, DispatchListsOfAStepSpreadOverClusters) {
    step->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
    step->dispatch_time = 1700000000;
    step->addStepClusters(std::vector<MzMCluster *>{clusters[0], clusters[1], clusters[2]});
    MzMachine *a1 = machine("a1"), *a2 = machine("a2"), *b1 = machine("b1");
    attribute("east")->machines.add(*a1)->_attribute->state(1);
    attribute("east")->machines.add(*a2);
    attribute("west")->machines.add(*b1);
    attribute("west")->machines.add(*a2);  // a machine both clusters list
    for (const char *n : {"east", "west", "north"}) attribute(n)->dispatchTime = 1700000000;

    // The merged list: cluster order, then machine order, each machine
    // once, sharing its cluster's status.
    step->generateMachineList();
    std::vector<std::string> merged;
    for (int i = 0; step->machineAt(i); i++) merged.push_back(step->machineAt(i)->name().data());
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b1"}), merged);
    EXPECT_EQ(attribute("east")->machineStatus(a1), step->machineStatus(a1));

    // One list of start-order destinations per cluster.
    SimpleVector<Vector<string>> lists(0, 5);
    step->getStartdNodes(lists);
    ASSERT_EQ(3, lists.size());
    EXPECT_EQ(2, lists[0].size());
    EXPECT_EQ(2, lists[1].size());
    EXPECT_EQ(string("b1"), lists[1][0]);
    EXPECT_EQ(0, lists[2].size());

    // The master task's machine leads its cluster and its cluster leads the
    // list.
    Node *node = new Node();
    Task *master = new Task();
    master->parallel_type = Task::MASTER;
    TaskInstance *ti = new TaskInstance();
    ti->machine_name = "b1";
    master->instances.insert_last(ti);
    node->tasks.insert_last(master);
    step->addNode(node);
    step->moveMasterMachineToFront();
    EXPECT_EQ(b1, step->machineAt(0));
    QdStep::ClusterCursor cur = nullptr;
    EXPECT_EQ(clusters[1], step->firstStepCluster(cur));

    // Times: all agree; one that differs is caught.
    EXPECT_TRUE(step->matchingDispatchTimes());
    attribute("north")->dispatchTime = 1700000009;
    EXPECT_FALSE(step->matchingDispatchTimes());

    // The dispatch forgotten: every cluster empty, state and time 0.
    attribute("west")->state = 1;
    step->removeDispatchData();
    for (const char *n : {"east", "west", "north"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(0, attribute(n)->machines.count());
        EXPECT_EQ(0, attribute(n)->state);
        EXPECT_EQ(0, attribute(n)->dispatchTime);
    }
    EXPECT_TRUE(step->matchingDispatchTimes() == (step->dispatch_time == 0));
}

// A step across clusters runs on what its clusters gave it: the machine
// its main cluster's dispatch named (the main node) leaves the step's
// list, the master task goes to the first cluster's first machine and the
// other tasks to where each cluster placed them, numbered across the step.
TEST_F(StepClustersTest, AStepAcrossClustersRunsOnItsClustersMachinesWithTheTasksTheyPlaced) {
    step->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
    step->addStepClusters(std::vector<MzMCluster *>{clusters[1], clusters[2]});
    MzMachine *main = machine("main"), *w1 = machine("w1"), *w2 = machine("w2"),
              *n1 = machine("n1");
    // As the dispatch leaves the step: its one machine the main node, the
    // master task and both tasks there.
    step->addMachine(*main, 0);
    auto make_node = [](const std::vector<std::string> &where) {
        Node *node = new Node();
        Task *master = new Task();
        master->parallel_type = Task::MASTER;
        TaskInstance *m = new TaskInstance();
        m->machine_name = where.empty() ? "" : where[0].c_str();
        master->addInstance(m);
        node->tasks.insert_last(master);
        Task *tasks = new Task();
        tasks->index = 1;
        tasks->parallel_type = Task::PARALLEL;
        for (size_t i = 0; i < where.size(); i++) {
            TaskInstance *ti = new TaskInstance();
            ti->task_id = int(i);
            ti->machine_name = where[i].c_str();
            tasks->addInstance(ti);
        }
        node->tasks.insert_last(tasks);
        return node;
    };
    step->addNode(make_node({"main", "main", "main"}));
    // west placed two tasks on w1 and one on w2 (and names a machine it did
    // not give the step, left out); north sent no placement.
    attribute("west")->machines.add(*w1);
    attribute("west")->machines.add(*w2);
    QdStep *sent = new QdStep();
    sent->get_ref("test");
    sent->addNode(make_node({"w1", "w1", "w2", "elsewhere"}));
    attribute("west")->takeTaskPlacements(*sent);
    sent->rel_ref("test");
    EXPECT_EQ(3u, attribute("west")->taskPlacements().size());
    attribute("north")->machines.add(*n1);

    step->generateMachineList();
    step->placeTasksOnClusters();
    step->moveMasterMachineToFront();
    std::vector<std::string> merged;
    for (int i = 0; step->machineAt(i); i++) merged.push_back(step->machineAt(i)->name().data());
    EXPECT_EQ((std::vector<std::string>{"w1", "w2", "n1"}), merged);
    EXPECT_EQ(nullptr, step->machineStatus(main));
    EXPECT_EQ(w1, step->masterMachine());
    EXPECT_TRUE(step->verifyMasterMachine());

    UiLink<Node> *nc = nullptr;
    Node *node = step->nodes._list.next(nc);
    ASSERT_NE(nullptr, node);
    UiLink<Task> *tc = nullptr;
    node->tasks._list.next(tc);
    Task *tasks = node->tasks._list.next(tc);
    ASSERT_NE(nullptr, tasks);
    std::vector<std::string> where;
    UiLink<TaskInstance> *ic = nullptr;
    for (TaskInstance *ti = tasks->instances.next(ic); ti; ti = tasks->instances.next(ic))
        where.push_back(std::to_string(ti->task_id) + "@" + ti->machine_name.data());
    EXPECT_EQ((std::vector<std::string>{"0@w1", "1@w1", "2@w2", "3@n1"}), where);

    // A dispatch forgotten forgets the placements too.
    step->removeDispatchData();
    EXPECT_TRUE(attribute("west")->taskPlacements().empty());
}

}  // namespace
