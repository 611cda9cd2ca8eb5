// The class checks of scale-across steps: the class's permission, the wall
// clock limits and their texts, the class default resources, and which
// steps the rule checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "schedd/intake/ScaleAcrossChecks.h"
#include "testing/MzTestCluster.h"

namespace {

// Each test gets its own configuration in a temporary directory, and steps built by makeStep that
// live until TearDown whatever jobs they are added to.
class ScaleAcrossChecksTest : public ::testing::Test {
  protected:
    // Class big allows scale-across jobs and sets 7200 seconds hard and 3600 soft, with node and
    // task defaults; small has neither the permission nor any resources; free allows the jobs
    // without a limit. No "default" class is written here, so the cases for the unnamed class
    // nosuch count on the configuration supplying one.
    void SetUp() override {
        std::string cfg = dir.path() + "/Miroz_config", admin = dir.path() + "/Miroz_admin";
        // The main file only points to the admin file, which holds the classes.
        mztest::TestCluster::write_file(cfg, "ADMIN_FILE = " + admin + "\n");
        mztest::TestCluster::write_file(admin,
                                        "big: type = class\n\tallow_scale_across_jobs = true\n"
                                        "\twall_clock_limit = 2:00:00,1:00:00\n"
                                        "\tresources = ConsumableCpus(2) ConsumableMemory(64 mb)\n"
                                        "\tnode_resources = Switches(1)\n"
                                        "small: type = class\n\twall_clock_limit = 10:00\n"
                                        "free: type = class\n\tallow_scale_across_jobs = true\n"
                                        "\twall_clock_limit = unlimited\n");
        ASSERT_EQ(0, config.config(cfg.c_str(), 0));
    }

    // A step of class cls with nodes of tasks; parallel makes its first
    // task of the first node the master task.
    Step *makeStep(const char *cls, int64_t hard, int64_t soft, int nodes = 1, int tasks = 2,
                   bool parallel = false) {
        Step *s = new Step();
        // The fixture's own reference, which TearDown gives back under the same label.
        s->get_ref("test");
        s->editStepVars().step_class = cls;
        s->editStepVars().wall_clock_limit._hard = hard;
        s->editStepVars().wall_clock_limit._soft = soft;
        // Must agree with the task types below: applyClassDefaultResources skips a master task
        // only when job_type is 1.
        s->job_type = parallel ? 1 : 0;
        s->name = "s";
        for (int n = 0; n < nodes; n++) {
            Node *node = new Node();
            for (int t = 0; t < tasks; t++) {
                Task *task = new Task();
                task->index = t;
                // Only task 0 of node 0 can become the master. Without parallel no task is one,
                // though all still carry the type PARALLEL.
                task->parallel_type = parallel && n == 0 && t == 0 ? Task::MASTER : Task::PARALLEL;
                node->addTask(task);
            }
            s->addNode(node);
        }
        steps.push_back(s);
        return s;
    }
    void TearDown() override {
        for (Step *s : steps) s->rel_ref("test");
    }

    // Gives "name=amount" in list order, so comparing the result also checks the order in which
    // resources were added.
    static std::vector<std::string> names(ContextList<ResourceReq> &l) {
        std::vector<std::string> out;
        UiLink<ResourceReq> *c = nullptr;
        for (ResourceReq *r = l._list.next(c); r; r = l._list.next(c))
            out.push_back(std::string(r->name.data()) + "=" + std::to_string(r->amount));
        return out;
    }
    // Counts from zero and returns null when the list is shorter than that.
    template <class T>
    static T *nth(ContextList<T> &l, int i) {
        UiLink<T> *c = nullptr;
        T *e = l._list.next(c);
        while (e && i-- > 0) e = l._list.next(c);
        return e;
    }

    mztest::TempDir dir{"mzsachecks"};
    MzConfig config;
    std::vector<Step *> steps;
};

TEST_F(ScaleAcrossChecksTest, TheClassMustAllowScaleAcrossJobs) {
    // A text set beforehand shows whether the call wrote to message: it must still be there after
    // a success.
    string msg = "kept";
    EXPECT_TRUE(ScaleAcrossChecks::validClass(*makeStep("big", -1, -1), config, msg));
    EXPECT_STREQ("kept", msg.data());
    // The small stanza lacks the keyword altogether, so this covers refusal by default and not an
    // explicit false.
    EXPECT_FALSE(ScaleAcrossChecks::validClass(*makeStep("small", -1, -1), config, msg));
    EXPECT_STREQ("Class small does not allow jobs that require scale-across scheduling.\n",
                 msg.data());
    // A class the file does not name takes the default stanza, which does
    // not allow them either.
    EXPECT_FALSE(ScaleAcrossChecks::validClass(*makeStep("nosuch", -1, -1), config, msg));
    EXPECT_STREQ("Class nosuch does not allow jobs that require scale-across scheduling.\n",
                 msg.data());
}

TEST_F(ScaleAcrossChecksTest, WallClockLimitsAgainstTheClass) {
    // Limits are in seconds and -1 means not set. The expected text "kept" stands for a message
    // the call did not touch.
    struct Case {
        const char *cls;
        int64_t hard, soft;
        bool ok;
        const char *text;
    } cases[] = {
        {"big", 3600, 1800, true, "kept"},
        {"big", 7200, 3600, true, "kept"},  // equal is within
        {"big", -1, 4000, false,
         "The soft wall clock limit, 01:06:40 (4000 seconds), for step .0, exceeds the soft wall "
         "clock limit, 01:00:00 (3600 seconds), for class big. "},
        {"big", 90000, 4000, false,
         "The hard wall clock limit, 1+01:00:00 (90000 seconds), for step .0, exceeds the hard "
         "wall clock limit, 02:00:00 (7200 seconds), for class big. The soft wall clock limit, "
         "01:06:40 (4000 seconds), for step .0, exceeds the soft wall clock limit, 01:00:00 "
         "(3600 seconds), for class big. "},
        {"big", 8000, -1, false,
         "The hard wall clock limit, 02:13:20 (8000 seconds), for step .0, exceeds the hard "
         "wall clock limit, 02:00:00 (7200 seconds), for class big. "},
        {"free", 900000, 900000, true, "kept"},    // unlimited class
        {"nosuch", 900000, 900000, true, "kept"},  // default class: no limit set
    };
    // Message and step are new for each case, so no text carries over. The long form is checked
    // with 90000 seconds, one day and 3600 seconds, which gives 1+01:00:00. The steps belong to no
    // job, hence the bare ".0" as their id.
    for (const Case &c : cases) {
        string msg = "kept";
        Step *s = makeStep(c.cls, c.hard, c.soft);
        EXPECT_EQ(c.ok, ScaleAcrossChecks::validWallClockLimit(*s, config, msg))
            << c.cls << " " << c.hard << "," << c.soft;
        EXPECT_STREQ(c.text, msg.data()) << c.cls << " " << c.hard << "," << c.soft;
    }
}

TEST_F(ScaleAcrossChecksTest, DefaultResourcesGoOnlyWhereNoneWereAsked) {
    // No resources at all: node defaults on every node, task defaults on
    // every task.
    Step *plain = makeStep("big", -1, -1, 2, 2);
    ScaleAcrossChecks::applyClassDefaultResources(*plain, config);
    for (int n = 0; n < 2; n++) {
        Node *node = nth(plain->nodes, n);
        // Both nodes are checked, since the defaults given to the first must not count as the
        // step's own requests when the second is reached.
        EXPECT_EQ(std::vector<std::string>{"Switches=1"}, names(node->resources));
        for (int t = 0; t < 2; t++)
            EXPECT_EQ((std::vector<std::string>{"ConsumableCpus=2", "ConsumableMemory=64"}),
                      names(nth(node->tasks, t)->resources));
    }

    // "RDMA" alone counts as no node resource; a task with a resource of
    // its own keeps the step from the task defaults.
    Step *rdma = makeStep("big", -1, -1, 1, 2);
    Node *node = nth(rdma->nodes, 0);
    node->resources.insert_last(new ResourceReq("RDMA", 1));
    // Placed on the second task on purpose: the first has nothing of its own and must still stay
    // empty, which shows that the rule covers the whole step and not each task.
    nth(node->tasks, 1)->resources.insert_last(new ResourceReq("Licenses", 3));
    ScaleAcrossChecks::applyClassDefaultResources(*rdma, config);
    // The default stands after "RDMA" because add_resource inserts at the end of the list.
    EXPECT_EQ((std::vector<std::string>{"RDMA=1", "Switches=1"}), names(node->resources));
    EXPECT_TRUE(names(nth(node->tasks, 0)->resources).empty());
    EXPECT_EQ(std::vector<std::string>{"Licenses=3"}, names(nth(node->tasks, 1)->resources));

    // A node resource of its own keeps the node defaults away.
    Step *own = makeStep("big", -1, -1, 1, 1);
    nth(own->nodes, 0)->resources.insert_last(new ResourceReq("Switches", 4));
    ScaleAcrossChecks::applyClassDefaultResources(*own, config);
    // The step's amount of 4 stays alone; the class's Switches(1) is neither added beside it nor
    // merged into it.
    EXPECT_EQ(std::vector<std::string>{"Switches=4"}, names(nth(own->nodes, 0)->resources));
    // The two task defaults still arrive, as node and task defaults are withheld independently.
    EXPECT_EQ(2u, names(nth(nth(own->nodes, 0)->tasks, 0)->resources).size());

    // The master task of a parallel step gets no task defaults.
    Step *par = makeStep("big", -1, -1, 1, 2, true);
    ScaleAcrossChecks::applyClassDefaultResources(*par, config);
    EXPECT_TRUE(names(nth(nth(par->nodes, 0)->tasks, 0)->resources).empty());
    // The other task of the same node gets both defaults, so only the master is passed over.
    EXPECT_EQ(2u, names(nth(nth(par->nodes, 0)->tasks, 1)->resources).size());

    // A class without defaults changes nothing.
    Step *none = makeStep("small", -1, -1, 1, 1);
    // With neither resource keyword in the class both default lists are empty, and the call
    // returns before it walks the nodes.
    ScaleAcrossChecks::applyClassDefaultResources(*none, config);
    EXPECT_TRUE(names(nth(none->nodes, 0)->resources).empty());
}

TEST_F(ScaleAcrossChecksTest, TheRuleChecksScaleAcrossJobsStepByStep) {
    // Returns the job with one reference held, which the loop below gives back at the end of each
    // case.
    auto job_of = [&](std::vector<Step *> list) {
        Job *job = new Job();
        job->get_ref("test");
        for (Step *s : list) job->addStep(s);
        return job;
    };
    // The class and hard limit apply to the second step only. The start field is the beginning of
    // the expected message, not all of it.
    struct Case {
        const char *cls;
        int64_t hard;
        bool scaleAcross, distributed, main;
        int rc;
        const char *start;
    } cases[] = {
        {"small", -1, false, true, true, 0, ""},   // not a scale-across job
        {"small", -1, true, false, false, 0, ""},  // local cluster, not distributed
        {"small", -1, true, false, true, -4, "Class small does not"},
        {"small", -1, true, true, false, -4, "Class small does not"},
        {"big", 99999, true, false, true, 0, ""},  // limits only for distributed steps
        {"big", 99999, true, true, false, -5, "The hard wall clock limit"},
        {"big", 60, true, true, false, 0, ""},
    };
    for (const Case &c : cases) {
        // Of class big and without limits of its own, this step passes in every case, so a
        // non-zero result comes from the second step and shows that the walk goes past the first.
        Step *first = makeStep("big", -1, -1);
        Step *second = makeStep(c.cls, c.hard, -1);
        // Both steps get the same flags, although checkJob reads the scale-across one from the
        // first step alone; the distributed one is read from each.
        for (Step *s : {first, second}) {
            if (c.scaleAcross) s->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
            if (c.distributed) s->editStepVars().sv_flags |= StepVars::SV_DISTRIBUTED;
        }
        Job *job = job_of({first, second});
        string msg;
        EXPECT_EQ(c.rc, ScaleAcrossChecks::checkJob(*job, config, c.main, msg)) << c.cls;
        // Searching backwards from position 0 can match only at the very beginning, so this is a
        // prefix test.
        EXPECT_EQ(0, std::string(msg.data()).rfind(c.start, 0)) << msg.data();
        // Only an accepted distributed step got the class's defaults.
        bool gotDefaults = nth(first->nodes, 0)->resources.count() > 0;
        // Looks at the first step, which has been accepted even where the second fails: in the -5
        // case with 99999 against 7200 seconds it still holds its defaults.
        EXPECT_EQ(c.scaleAcross && c.distributed, gotDefaults) << c.cls;
        // Gives back only the job's reference; the steps are still held by the fixture until
        // TearDown.
        job->rel_ref("test");
    }
}

}  // namespace
