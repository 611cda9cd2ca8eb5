/*
 * Tests the step sorters one by one and then the heuristic that combines them. The fixture creates
 * running candidates and keeps a container and a position record for each, so a test can hand the
 * positions to a sorter directly or the containers to a JobSortHeuristic. Expected orders follow
 * from the task counts, classes, owners and preemption history given to the candidates. The last
 * tests run the whole merge, with fixed seeds to make the draws repeatable.
 */
#include "cm/backfill/JobSortHeuristic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cm/testing/PreemptionTestCluster.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/StepSorter.h"
#include "coremz/model/MzResource.h"
#include "testing/LogCapture.h"

namespace {

// The fixture owns both vectors. They start out parallel, but a heuristic's sort() permutes
// containers only, after which equal indexes no longer match.
class SorterTest : public PreemptionTestCluster {
  public:
    // Position records go before the containers they point to, and both go before the base class
    // tears down its part.
    void TearDown() override {
        for (StepPosition *p : positions) delete p;
        positions.clear();
        for (ResourceUpdatingContainer *c : containers) delete c;
        containers.clear();
        PreemptionTestCluster::TearDown();
    }

    // A running candidate of tasks tasks on the machines listed.
    cmStep *candidate(int tasks, std::vector<int> on = {0}) {
        cmStep *s = make_step(on, Step::RUNNING, 100);
        UiLink<Node> *nc = nullptr;
        UiLink<Task> *tc = nullptr;
        // Fresh null cursors make next() return the first node and its first task. This count is
        // the candidate's weight in the task sorters.
        s->nodes._list.next(nc)->tasks._list.next(tc)->num_tasks = tasks;
        containers.push_back(new ResourceUpdatingCMStepContainer(s, NOW + 100, NOW, 1));
        // The size is read before the push, so the index passed equals the slot the record gets.
        positions.push_back(
            new StepPosition(containers.back(), static_cast<int>(positions.size())));
        return s;
    }

    // The sorter must be sorted before it is walked; the result lists steps so that tests can
    // compare them with the pointers candidate() returned.
    std::vector<cmStep *> order(StepSorter &s) {
        s.sort();
        std::vector<cmStep *> out;
        for (StepPosition *p : s) out.push_back(p->step);
        return out;
    }

    // The downcast holds because candidate() puts only ResourceUpdatingCMStepContainer objects
    // into the vector and sorting merely permutes them.
    std::vector<cmStep *> container_steps() {
        std::vector<cmStep *> out;
        for (ResourceUpdatingContainer *c : containers)
            out.push_back(static_cast<ResourceUpdatingCMStepContainer *>(c)->step);
        return out;
    }

    std::vector<ResourceUpdatingContainer *> containers;
    std::vector<StepPosition *> positions;
};

// The need is 5 and the weights are 2, 8, 5 and 3. Those that cover it come first in ascending
// order, 5 then 8; the rest follow in descending order, 3 then 2.
TEST_F(SorterTest, TasksSortersPutWhatCoversTheNeedFirstSmallestFirst) {
    cmStep *p = preemptor();
    cmStep *a = candidate(2), *b = candidate(8), *c = candidate(5), *d = candidate(3);
    UserRec_tasksRunning_Sorter users(p, positions, 5);
    EXPECT_EQ(order(users), (std::vector<cmStep *>{c, b, d, a}));
    GroupRec_tasksRunning_Sorter groups(p, positions, 5);
    EXPECT_EQ(order(groups), (std::vector<cmStep *>{c, b, d, a}));
    EXPECT_EQ(std::string(users.sorterName().data()), "UserRec_tasksRunning_Sorter req_inits=5");
    EXPECT_EQ(std::string(groups.getWeightString(positions[1]).data()), "8");
}

// Each candidate sits on one machine, so the node weights tie. The step preempted twice goes last;
// among the others a preemption at 400 comes before one at 500, and c precedes d by id.
TEST_F(SorterTest, EqualWeightsGoByPreemptionsThenLastPreemptionThenId) {
    cmStep *p = preemptor();
    cmStep *a = candidate(4), *b = candidate(4), *c = candidate(4), *d = candidate(4);
    a->_preempt_count = 2;
    b->_preempt_count = 1;
    b->preempt_time = 500;
    c->_preempt_count = 1;
    c->preempt_time = 400;
    d->_preempt_count = 1;
    d->preempt_time = 400;  // as c: the smaller id first
    NumberNodes_Sorter nodes(p, positions, 1);
    EXPECT_EQ(order(nodes), (std::vector<cmStep *>{c, d, b, a}));
}

// The classes alternate, giving three candidates under each rule. Only the split between the
// groups is checked, not the order inside them.
TEST_F(SorterTest, PartitionSortersPutEveryCandidateThePredicateHoldsForFirst) {
    ClassRec *medium = negotiator->classpath.do_get("medium");
    rule(big, cls, 0, 1);     // ALL over small
    rule(big, medium, 1, 1);  // ENOUGH over medium
    cmStep *p = preemptor();
    std::vector<cmStep *> all_rule, enough_rule;
    for (int i = 0; i < 6; i++) {
        cmStep *s = candidate(1 + i % 3);
        if (i % 2) {
            s->_class_rec = medium;
            enough_rule.push_back(s);
        } else {
            all_rule.push_back(s);
        }
    }
    ALL_ENOUGH_Sorter sorter(p, positions);
    std::vector<cmStep *> got = order(sorter);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        const bool all = std::find(all_rule.begin(), all_rule.end(), got[i]) != all_rule.end();
        EXPECT_EQ(all, i < 3) << i;
    }
    EXPECT_EQ(std::string(sorter.sorterName().data()), "ALL_ENOUGH_Sorter req=1");

    // The schedd and user predicates.
    cmMachine *other = new cmMachine("s1");
    other->get_ref("test");
    cmMachine *kept = got[5]->_schedd_machine;
    // This candidate alone now differs from the preempting step in its machine, so the sorter has
    // to place it last.
    got[5]->_schedd_machine = other;
    Machine_stepsScheduled_Sorter schedds(p, positions);
    EXPECT_EQ(order(schedds).back(), got[5]);
    // The step gets its own machine back before the reference is released, so it does not keep
    // pointing at the substitute.
    got[5]->_schedd_machine = kept;
    other->rel_ref("test");
}

// Candidates 0, 3 and 6 belong to others and have 1, 2 and 3 tasks. The preempting user's five
// have 6, 4, 7, 5 and 1, so even the own candidate with 1 task must precede a stranger with 3.
TEST_F(SorterTest, TasksSortersOrderStrictlyWithCandidatesOfOtherUsers) {
    cmStep *p = preemptor();
    UserRec stranger("bob", nullptr);
    GroupRec outsiders("chemistry", nullptr);
    std::vector<cmStep *> mine;
    for (int i = 0; i < 8; i++) {
        cmStep *s = candidate(1 + (i * 5) % 7);
        if (i % 3 == 0) {
            s->_user_rec = &stranger;
            s->_group_rec = &outsiders;
        } else {
            mine.push_back(s);
        }
    }
    UserRec_tasksRunning_Sorter users(p, positions, 4);
    GroupRec_tasksRunning_Sorter groups(p, positions, 4);
    for (StepSorterImpl *sorter : std::vector<StepSorterImpl *>{&users, &groups}) {
        SCOPED_TRACE(sorter->sorterName().data());
        std::vector<cmStep *> got = order(*sorter);
        for (size_t i = 0; i < got.size(); i++) {
            const bool own = std::find(mine.begin(), mine.end(), got[i]) != mine.end();
            EXPECT_EQ(own, i < mine.size()) << "the preempting step's own candidates first";
        }
        LogCapture log(D_ALWAYS);
        // analyze() reports through the log, so its verdict is read from the captured lines. No
        // output at all passes as well.
        sorter->analyze();
        for (const std::string &l : log.lines())
            EXPECT_EQ(l.find("SWO broken"), std::string::npos) << l;
    }
}

// The weight is the task count times the amount per task: 2 * 1 = 2 and 3 * 2 = 6. Only 6 covers
// the need of 5 and leads; the candidate without the resource comes last although it has the most
// tasks.
TEST_F(SorterTest, AFloatingResourceSorterPutsCandidatesWithoutItLast) {
    cmStep *p = preemptor();
    cmStep *none = candidate(4);
    cmStep *some = candidate(2);
    cmStep *more = candidate(3);
    // The requirement goes on the same first task whose count candidate() set, since the two are
    // multiplied.
    auto wants = [](cmStep *s, int amount) {
        UiLink<Node> *nc = nullptr;
        UiLink<Task> *tc = nullptr;
        s->nodes._list.next(nc)->tasks._list.next(tc)->resources.insert_last(
            new ResourceReq(string("licence"), amount));
    };
    wants(some, 1);  // weight 2
    wants(more, 2);  // weight 6
    MzResource_floating_Sorter sorter(p, positions, "licence", 5);
    EXPECT_EQ(order(sorter), (std::vector<cmStep *>{more, some, none}));
    EXPECT_EQ(std::string(sorter.sorterName().data()),
              "MzResource_floating_Sorter name=licence req=5");
    EXPECT_EQ(std::string(sorter.getWeightString(positions[2]).data()), "6");
}

// The inner blocks end each heuristic before the candidates or limits change, because its sorters
// are chosen once, at construction.
TEST_F(SorterTest, TheHeuristicBuildsTheSortersOfTheLimitsTheStepRunsInto) {
    cmStep *p = preemptor();
    candidate(1);
    {
        JobSortHeuristic one(p, &containers);
        EXPECT_TRUE(one.sorters.empty()) << "one candidate: nothing to order";
        // sort() works in place, so a copy is needed to show that nothing moved.
        std::vector<ResourceUpdatingContainer *> before = containers;
        one.sort();
        EXPECT_EQ(containers, before);
    }
    candidate(2);
    candidate(3);
    {
        LogCapture log(D_FULLDEBUG);
        JobSortHeuristic plain(p, &containers);
        ASSERT_EQ(plain.sorters.size(), 2u);
        EXPECT_EQ(std::string(plain.sorters[0]->sorterName().data()), "ALL_ENOUGH_Sorter req=1");
        EXPECT_EQ(std::string(plain.sorters[1]->sorterName().data()),
                  "NumberNodes_Sorter req_nodes=1");
        EXPECT_TRUE(log.contains("BF PR: JSH - no global constraints found\n"));
    }
    // A limit of zero is reached with nothing running. For the step's single task the group is
    // short by 1 - (0 - 0) = 1, and the resource with a stock of 0 by 1 * 2 - 0 = 2.
    user->maxjobs = 0;
    group->max_total_tasks = 0;
    schedd->max_jobs_scheduled = 0;
    cluster.resources.add(string("licence"), 0, MzResource::RESOURCE_FLOATING);
    UiLink<Node> *nc = nullptr;
    UiLink<Task> *tc = nullptr;
    p->nodes._list.next(nc)->tasks._list.next(tc)->resources.insert_last(
        new ResourceReq(string("licence"), 2));
    {
        JobSortHeuristic limited(p, &containers);
        std::vector<std::string> names;
        for (StepSorter *s : limited.sorters) names.push_back(s->sorterName().data());
        // The expected names follow the order of the checks: step counts, task totals, floating
        // resources, then the general sorters. The exact comparison also shows that the untouched
        // limits add nothing.
        EXPECT_EQ(names,
                  (std::vector<std::string>{
                      "UserRec_stepsRunning_Sorter req=1", "Machine_stepsScheduled_Sorter req=1",
                      "GroupRec_tasksRunning_Sorter req_inits=1",
                      "MzResource_floating_Sorter name=licence req=2", "ALL_ENOUGH_Sorter req=1",
                      "NumberNodes_Sorter req_nodes=1"}));
    }
    // The limits are still exceeded here, which shows that the flag bypasses them.
    p->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
    JobSortHeuristic cosched(p, &containers);
    ASSERT_EQ(cosched.sorters.size(), 1u);
    EXPECT_EQ(std::string(cosched.sorters[0]->sorterName().data()), "ALL_ENOUGH_Sorter req=1");
    p->editStepVars().flags &= ~StepVars::FLAG_COSCHEDULE;
}

// The rules are swapped against the partition test, so medium is now the ALL class and c leads. a
// and b tie and go by id. With one sorter nothing is drawn, and the seed has no influence.
TEST_F(SorterTest, ACoscheduledStepTakesTheOrderOfItsOneSorter) {
    ClassRec *medium = negotiator->classpath.do_get("medium");
    rule(big, cls, 1, 1);
    rule(big, medium, 0, 1);
    cmStep *p = preemptor();
    p->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
    cmStep *a = candidate(1), *b = candidate(1), *c = candidate(1);
    c->_class_rec = medium;  // the only ALL candidate
    JobSortHeuristic h(p, &containers);
    h.sort(7);
    EXPECT_EQ(container_steps(), (std::vector<cmStep *>{c, a, b}));
    p->editStepVars().flags &= ~StepVars::FLAG_COSCHEDULE;
}

// A maxjobs of 0 adds a limit sorter to the two general ones, so at least three orders compete and
// the merge really draws.
TEST_F(SorterTest, TheMergeTakesEveryCandidateOnceForAnySeed) {
    user->maxjobs = 0;
    user->max_total_tasks = 2;
    cmStep *p = preemptor();
    // The task counts run 1, 5, 4, 3, 2 and then repeat, spread over three machines, so the
    // sorters meet ties as well as differences.
    for (int i = 0; i < 9; i++) candidate(1 + (i * 4) % 5, {i % 3});
    const std::vector<ResourceUpdatingContainer *> input = containers;
    std::vector<ResourceUpdatingContainer *> first_order;
    for (unsigned seed = 0; seed < 200; seed++) {
        SCOPED_TRACE(seed);
        // The previous round permuted the vector. Each seed needs the original order and a new
        // heuristic, whose records are not yet marked as taken.
        containers = input;
        JobSortHeuristic h(p, &containers);
        ASSERT_GE(h.sorters.size(), 3u);
        h.sort(seed);
        // Multisets ignore order but count entries, so a lost or doubled candidate shows.
        std::multiset<ResourceUpdatingContainer *> got(containers.begin(), containers.end());
        EXPECT_EQ(got, std::multiset<ResourceUpdatingContainer *>(input.begin(), input.end()));
        if (seed == 0) first_order = containers;
    }
    // Repeating a result takes the same input order as well as the same seed.
    containers = input;
    JobSortHeuristic again(p, &containers);
    again.sort(0);
    EXPECT_EQ(containers, first_order) << "the same seed draws the same sorters";
}

}  // namespace
