/*
 * Checks the step limits of Scheduler against a hand-built step, its class, user, group and
 * class-user records, and a cluster with a pool of floating licenses. The fixture starts with room
 * to spare, and each case tightens a limit or two and compares the return code, the two maxima,
 * the reason texts and the query-reason bits. HoldandDefer serves as the scheduler without
 * backfill and Hard as the one with it. The table tests run SetUp and TearDown again for each row,
 * so that counts and limits do not carry over between rows through the step or its records.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/backfill/Hard.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "util/VirtualSpaces.h"

namespace {

// A step of two nodes: 2..3 instances of 2 tasks and 1..1 of 1 task (min
// nodes 3, min tasks 5, max nodes 4, max tasks 7), each task asking for
// one license.
class ClusterQuotasTest : public ::testing::Test {
  public:
    // Leaves the step clear of each limit: 10 machines and 20 initiators exceed its maxima of 4
    // nodes and 7 tasks, and 100 licenses cover one per task. An untouched fixture therefore
    // passes with the step's own maxima.
    void SetUp() override {
        virtual_spaces()->reset(0);
        negotiator = std::make_unique<cm>();
        step = std::make_unique<cmStep>();
        add_node(2, 3, 2);
        add_node(1, 1, 1);
        // Any value other than -1 passes the wall-clock test.
        step->editStepVars().wall_clock_limit._hard = 3600;
        // Type 0 is the one for which too few machines refuse the step, which the machine cases
        // rely on.
        step->editStepVars().blocking_type = 0;
        step->editStepVars().step_class = "small";
        // The class record is borrowed from the negotiator's class path. The user, group and
        // class-user records belong to the fixture, and the step merely points at all four.
        cls = negotiator->classpath.do_get("small");
        cls->maxjobs = -1;  // the class has no stanza here: no limits
        cls->max_total_tasks = -1;
        cls->num_node_avail.setReal(10, 0);
        cls->num_init_avail.setReal(20, 0);
        user = std::make_unique<UserRec>("ann", nullptr);
        group = std::make_unique<GroupRec>("physics", nullptr);
        uclass = std::make_unique<AuxClassRec>(cls, nullptr);
        // The class-user record needs its user as well as its class, since the refusal names both
        // ("small-ann").
        uclass->user = user.get();
        step->_class_rec = cls;
        step->_user_rec = user.get();
        step->_group_rec = group.get();
        step->_user_class_rec = uclass.get();
        cluster.resources.add("licenses", 100, MzResource::RESOURCE_FLOATING);
    }
    void TearDown() override {
        // The step goes before the negotiator because it points at a class record reached through
        // it.
        step.reset();
        negotiator.reset();
        virtual_spaces()->reset(0);
    }
    void add_node(int min, int max, int tasks) {
        Node *n = new Node;
        n->min_instances = min;
        n->max_instances = max;
        Task *t = new Task;
        t->num_tasks = tasks;
        t->resources.insert_last(new ResourceReq("licenses", 1));
        n->tasks.insert_last(t);
        step->addNode(n);
    }
    struct Result {
        int rc, nodes, tasks;
    };
    // Runs one check against the fixture's cluster. Setting resource_cluster keeps the scheduler
    // from looking for the configuration's cluster.
    Result check(Scheduler &s) {
        s.resource_cluster = &cluster;
        step->_global_reasons.clear();
        Result r{};
        r.rc = s.globalResource_check(step.get(), r.nodes, r.tasks);
        return r;
    }
    // The kept reasons as the log and a reader get them.
    std::string kept() const { return step->_global_reasons.text(*step).data(); }
    std::string refusal() const { return step->_global_reasons.refusal(*step).data(); }
    bool reason(const std::string &text) { return kept().find(text) != std::string::npos; }
    std::unique_ptr<cm> negotiator;
    std::unique_ptr<cmStep> step;
    ClassRec *cls = nullptr;
    std::unique_ptr<UserRec> user;
    std::unique_ptr<GroupRec> group;
    std::unique_ptr<AuxClassRec> uclass;
    // Not made anew by SetUp, unlike the step and the records; SetUp adds the licenses to this
    // same object each time it runs.
    MzCluster cluster;
};

TEST_F(ClusterQuotasTest, NodeTaskJobAndFloatingLimits) {
    struct Case {
        const char *what;
        std::function<void(ClusterQuotasTest &)> setup;
        int rc, nodes, tasks;
        const char *reason;
        uint32_t bits;  // query-reason bits expected set
    } cases[] = {
        {"nothing holds it back", [](ClusterQuotasTest &) {}, 0, 4, 7, nullptr, 0},
        {"fewer class machines than minimum nodes",
         [](ClusterQuotasTest &t) { t.cls->num_node_avail.setReal(2, 0); }, 1, 2, 7,
         "Not enough machines to start step .0, available = 2, needed = 3\n", 0},
        {"fewer class initiators than minimum tasks",
         [](ClusterQuotasTest &t) { t.cls->num_init_avail.setReal(4, 0); }, 1, 4, 4,
         "Not enough class initiators to start step .0, initiators available = 4, initiators "
         "needed = 5\n",
         0},
        {"no wall-clock limit: both maxima 0",
         [](ClusterQuotasTest &t) { t.step->editStepVars().wall_clock_limit._hard = -1; }, 1, 0, 0,
         "Step is not scheduled because wall_clock_limit is not specified.\n", 0},
        {"user's job limit comes before the class's",
         [](ClusterQuotasTest &t) {
             // Both the user's limit (1 of 1 running) and the class's limit of 0 would refuse the
             // step. The expected text names the user because that record is tested first.
             t.user->maxjobs = 1;
             t.user->steps_running.setReal(1, 0);
             t.cls->maxjobs = 0;
         },
         1, 0, 0, "maxjobs=1 is exceeded for user ann: 1 is running, 1 is reserved.\n", 0x08000000},
        {"group's job limit", [](ClusterQuotasTest &t) { t.group->maxjobs = 0; }, 1, 0, 0,
         "maxjobs=0 is exceeded for group physics: 0 is running, 0 is reserved.\n", 0x10000000},
        {"class-user job limit is not checked outside backfill",
         [](ClusterQuotasTest &t) { t.uclass->maxjobs = 0; }, 0, 4, 7, nullptr, 0},
        {"class's job limit",
         [](ClusterQuotasTest &t) {
             // Two running against a limit of 2 is already a refusal, since the step would be the
             // third.
             t.cls->maxjobs = 2;
             t.cls->steps_running.setReal(2, 0);
         },
         1, 0, 0, "maxjobs=2 is exceeded for class small: 2 is running, 2 is reserved.\n",
         0x04000000},
        {"user's total tasks",
         [](ClusterQuotasTest &t) {
             // 2 in use plus the minimum of 5 makes 7, over the limit of 6. The maximum falls from
             // 7 to 6 - 2 = 4 tasks, and the nodes keep their 4.
             t.user->max_total_tasks = 6;
             t.user->cur_total_tasks.setReal(2, 0);
         },
         1, 4, 4, "max_total_tasks(6) exceeded for user ann. 2 in use, 5 needed for this step.\n",
         0},  // the total-task bits are the backfill scheduler's
        {"a total-task limit that fits still lowers the maximum",
         [](ClusterQuotasTest &t) { t.group->max_total_tasks = 6; }, 0, 4, 6, nullptr, 0},
        {"floating resources",
         [](ClusterQuotasTest &t) { t.cluster.resources.getResource("licenses", 0)->initial = 4; },
         1, 4, 4, "Floating resources allow 4 tasks now, 5 needed for this step.\n", 0},
        {"floating resources that fit lower the maximum",
         [](ClusterQuotasTest &t) { t.cluster.resources.getResource("licenses", 0)->initial = 6; },
         0, 4, 6, nullptr, 0},
        {"a schedd marked unavailable passes the step over",
         [](ClusterQuotasTest &t) { t.step->_schedd_marks |= cmStep::SCHEDD_UNAVAILABLE; }, 1, 0, 0,
         "Schedd for step .0 is not available.\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The test framework has already run SetUp once; running it again gives this row new
        // records and a new step. After the last row the framework's own TearDown finds the
        // pointers already reset, which does no harm.
        SetUp();
        c.setup(*this);
        HoldandDefer s;
        Result r = check(s);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.nodes, c.nodes);
        EXPECT_EQ(r.tasks, c.tasks);
        // The refusal's whole line, made from what the check kept.
        EXPECT_EQ(refusal(), c.reason ? c.reason : "");
        // The closing line belongs to refusals alone; a passing check must leave no reasons at
        // all.
        if (c.rc) {
            EXPECT_TRUE(reason("Global resources could not meet the minimum nodes"));
        } else {
            EXPECT_TRUE(step->_global_reasons.empty()) << kept();
        }
        // The mask covers the four total-task bits (0xf00) and the class-user, class, user and
        // group job bits. The schedd job bit is outside it.
        EXPECT_EQ(static_cast<uint32_t>(step->flags) & 0x1C002F00u, c.bits);
        TearDown();
    }
}

TEST_F(ClusterQuotasTest, ARefusalsWholeTextAndScheduleResult) {
    // The reasons the job query shows and the step's global schedule
    // result, whole: each refusal's line and the closing line with the
    // maxima it leaves.
    struct Case {
        const char *what;
        std::function<void(ClusterQuotasTest &)> setup;
        const char *reasons;
        const char *global;  // null: none stored
    } cases[] = {
        {"fewer class machines than minimum nodes",
         [](ClusterQuotasTest &t) { t.cls->num_node_avail.setReal(2, 0); },
         "Not enough machines to start step .0, available = 2, needed = 3\n"
         "Global resources could not meet the minimum nodes and/or tasks requirements: maximum "
         "possible nodes = 2, max possible tasks = 7\n",
         "Not enough machines to start step .0, machines with available class initiators = 2, "
         "needed = 3\n"},
        {"fewer class initiators than minimum tasks",
         [](ClusterQuotasTest &t) { t.cls->num_init_avail.setReal(-4, 0); },
         "Not enough class initiators to start step .0, initiators available = -4, initiators "
         "needed = 5\n"
         "Global resources could not meet the minimum nodes and/or tasks requirements: maximum "
         "possible nodes = 4, max possible tasks = -4\n",
         "Not enough class initiators to start step .0, initiators available = -4, initiators "
         "needed = 5\n"},
        {"a group's total tasks and the floating resources",
         [](ClusterQuotasTest &t) {
             // Both limits refuse this step: 2 + 5 > 6 for the group and 5 > 3 for the licenses.
             // Only the group's line is expected, as the first refusal wins, but the licenses
             // still lower the maximum from 4 to 3 tasks. No schedule result is stored, since just
             // the machine and initiator refusals store one.
             t.group->max_total_tasks = 6;
             t.group->cur_total_tasks.setReal(2, 0);
             t.cluster.resources.getResource("licenses", 0)->initial = 3;
         },
         "max_total_tasks(6) exceeded for group physics. 2 in use, 5 needed for this step.\n"
         "Global resources could not meet the minimum nodes and/or tasks requirements: maximum "
         "possible nodes = 4, max possible tasks = 3\n",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.setup(*this);
        // Made current before the check, so that the result stored during the check can be read
        // back through current() below.
        StepScheduleResult::setupScheduleResult(step.get());
        HoldandDefer s;
        EXPECT_EQ(check(s).rc, 1);
        EXPECT_EQ(kept(), c.reasons);
        StepScheduleResult *r = StepScheduleResult::current();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->global_code, c.global != nullptr ? 725 : 0);
        // The text is made from the step at this moment, so it must be read before TearDown
        // destroys the step.
        EXPECT_EQ(std::string(r->globalText().data()), c.global != nullptr ? c.global : "");
        StepScheduleResult::setupScheduleResult(nullptr);
        TearDown();
    }
}

TEST_F(ClusterQuotasTest, ClassUserLimitsApplyOnlyUnderBackfill) {
    uclass->maxjobs = 1;
    uclass->steps_running.setReal(1, 0);
    // The class would refuse as well, so the expected text also proves the order of the two
    // records.
    cls->maxjobs = 0;
    Hard backfill;
    Result r = check(backfill);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(refusal(),
              "maxjobs=1 is exceeded for class-user small-ann: 1 is running, 1 is "
              "reserved.\n")
        << "the class-user record comes before the class";
    EXPECT_EQ(static_cast<uint32_t>(step->flags) & 0x1C002F00u, 0x2000u);

    // With both job limits lifted the check gets as far as the total tasks, where 0 in use plus 5
    // needed exceeds 3.
    uclass->maxjobs = -1;
    uclass->max_total_tasks = 3;
    cls->maxjobs = -1;
    r = check(backfill);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(refusal(),
              "max_total_tasks(3) exceeded for class-user small-ann. 0 in use, 5 needed for "
              "this step.\n");
    // Looks at the total-task bits alone: under backfill the passing job check does not clear the
    // class-user job bit left by the first check.
    EXPECT_EQ(static_cast<uint32_t>(step->flags) & 0xf00u, 0x800u);
    // Outside backfill the total-task bits are cleared.
    HoldandDefer classic;
    // The step still carries the 0x800 bit from the backfill check. This scheduler skips the
    // class-user record, so its limit of 3 no longer refuses the step, and the bit is cleared.
    r = check(classic);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(static_cast<uint32_t>(step->flags) & 0xf00u, 0u);
}

TEST_F(ClusterQuotasTest, TheKeptReasonsAreThoseOfTheLastCheck) {
    // A step is checked at every cycle and at every event its top-dog
    // search probes: the reasons of earlier checks do not pile up.
    HoldandDefer s;
    s.resource_cluster = &cluster;
    cls->num_node_avail.setReal(2, 0);
    int nodes = 0, tasks = 0;
    // Calls the check directly because the fixture's check() clears the reasons itself, which
    // would hide any that pile up.
    for (int i = 0; i < 3; i++) EXPECT_EQ(s.globalResource_check(step.get(), nodes, tasks), 1);
    const std::string once = "Not enough machines to start step .0, available = 2, needed = 3\n";
    const std::string text = kept();
    // The first and last match coincide only if the line occurs once, or not at all; the next
    // expectation rules out the latter.
    EXPECT_EQ(text.find(once), text.rfind(once)) << text;
    EXPECT_NE(text.find(once), std::string::npos);
    // A check that passes leaves none.
    cls->num_node_avail.setReal(10, 0);
    EXPECT_EQ(s.globalResource_check(step.get(), nodes, tasks), 0);
    EXPECT_TRUE(step->_global_reasons.empty());
}

TEST_F(ClusterQuotasTest, MostTasksPossibleOnTheCluster) {
    HoldandDefer s;
    s.resource_cluster = &cluster;
    // 100 licenses at one per task. The class's 20 free initiators do not matter here, as this
    // query does not read them.
    EXPECT_EQ(s.getMaxTasksPossibleOnCluster(step.get()), 100);
    user->max_total_tasks = 4;
    EXPECT_EQ(s.getMaxTasksPossibleOnCluster(step.get()), 4);
    // The limit of 4 is below the 5 minimum tasks, so a line is written. The match stops before
    // the name, which is taken from the job's credential and not from the user record.
    EXPECT_NE(std::string(step->_query_message.data()).find("max_total_tasks = 4 for user "),
              std::string::npos);
    cls->maxjobs = 0;
    // A job limit of 0 overrides the bound of 4, whatever the task limits allow.
    EXPECT_EQ(s.getMaxTasksPossibleOnCluster(step.get()), 0);
    EXPECT_NE(std::string(step->_query_message.data()).find("maxjob = 0 for class small\n"),
              std::string::npos);
}

}  // namespace
