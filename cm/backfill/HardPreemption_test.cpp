/*
 * Drives hard->schedule_step_using_preemption on a small cluster and checks which steps give way
 * to a new one. A test puts running, starting or top-dog steps on the machines, sets in placing
 * how many machines the new step needs and how requirement tests are answered, and then calls
 * attempt(). The outcome is read from three places: the counters and lists in placing, the
 * preemption record on each step, and the captured log summary. Machine counts are compared as
 * well, because a step chosen for preemption must stay charged to its machine. The last test
 * repeats the check on random clusters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cm/testing/PreemptionTestCluster.h"
#include "cm/state/cmJob.h"
#include "coremz/model/StepScheduleResult.h"
#include "testing/LogCapture.h"

namespace {

typedef PreemptResourcesTracker PRT;

class AttemptTest : public PreemptionTestCluster {
  public:
    void SetUp() override {
        PreemptionTestCluster::SetUp();
        rule(big, cls, 1, 1);  // big may vacate small, ENOUGH
    }

    // Runs one attempt with a fresh capture, so logged() and count_lines() see the lines of the
    // latest attempt only.
    bool attempt(cmStep *p) {
        // The old capture is destroyed first. Assignment alone would build the new one while the
        // old one still exists, and destroy the old one after that.
        log.reset();
        log = std::make_unique<LogCapture>(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
        return hard->schedule_step_using_preemption(p);
    }

    bool logged(const std::string &line) { return log->contains(line); }
    // Matches by prefix, so a caller can leave out the step id and count a message for all steps,
    // as with "PMPT LOG: PREEMPT. top-dog ".
    int count_lines(const std::string &start) {
        int n = 0;
        for (const std::string &l : log->lines())
            if (l.compare(0, start.size(), start) == 0) n++;
        return n;
    }
    // The record is the preemptor's id as text, so the ids are compared and not the pointers. A
    // step with no record holds an empty text and does not match.
    static bool preempted_by(cmStep *s, cmStep *p) {
        return std::string(s->_preemptor.data()) == std::string(p->id().data());
    }
    // Reads the count in virtual space 0 only; the test with a second space reads both itself.
    int used(int machine) { return m(machine)->steps_running.getVirtual(0); }

    std::unique_ptr<LogCapture> log;
};

TEST_F(AttemptTest, OneCandidateIsTestedOnceAndPreempted) {
    cmStep *r = running_step({0}, NOW + 100);
    // r holds machine 0, so two of the three machines are free and a need of 3 can be met only by
    // preempting r.
    placing->need = 3;
    cmStep *p = preemptor();
    ASSERT_TRUE(attempt(p));
    EXPECT_EQ(placing->placements, 1) << "only the test with every candidate preempted";
    EXPECT_EQ(placing->tests, 0);
    // In these summaries savings is |P_s| minus preempt: here 1 - 1 = 0, and with two candidates
    // of which one is kept, 2 - 1 = 1.
    EXPECT_TRUE(
        logged("BF PR: PREEMPT. |P_s|=1, preempt=1, binary search=1, minimization=0, "
               "savings=0\n"));
    EXPECT_EQ(placing->started, p);
    EXPECT_EQ(placing->handed, std::vector<cmStep *>{r}) << "the collection preempts it";
    EXPECT_TRUE(preempted_by(r, p));
    // Both kinds stay 0 for a preempted running step; a starting step gets _preemptor_kind 2 and a
    // top dog 3.
    EXPECT_EQ(r->_preempt_event_kind, 0);
    EXPECT_EQ(r->_preemptor_kind, 0);
    EXPECT_NE(std::string(r->preemption_log.data()).find("P#"), std::string::npos);
    ASSERT_EQ(p->_node_usages.size(), 1u);
    EXPECT_EQ(p->_node_usages[0].size(), 3u) << "the step is planned on the three machines";
    EXPECT_EQ(used(0), 1) << "the preemptee is charged until its preemption is reported";
}

TEST_F(AttemptTest, TwoCandidatesNeedOneBinarySearchTest) {
    cmStep *r1 = running_step({0}, NOW + 100);
    cmStep *r2 = running_step({1}, NOW + 100);
    // Machine 2 is free, so a need of 2 is met by preempting either one of the two steps.
    placing->need = 2;
    cmStep *p = preemptor();
    ASSERT_TRUE(attempt(p));
    EXPECT_EQ(placing->placements, 2) << "every candidate, then index 0";
    EXPECT_TRUE(
        logged("BF PR: PREEMPT. |P_s|=2, preempt=1, binary search=1, minimization=0, "
               "savings=1\n"));
    // The two candidates are alike, so the test accepts either one, but not both and not neither.
    EXPECT_NE(preempted_by(r1, p), preempted_by(r2, p)) << "exactly one is preempted";
    EXPECT_EQ(used(0), 1);
    EXPECT_EQ(used(1), 1) << "the candidate beyond the prefix was restored";
}

// All three machines are occupied and three are needed, yet steps can be spared because the
// requirement test gives the fixed answer of the case. With answer 1, two tests spare two steps
// and the last is kept untested; with answer 0, all three are tested and kept. Under the ALL rule
// nothing is tested.
TEST_F(AttemptTest, MinimisationSparesCandidatesWhileMoreThanOneIsKept) {
    struct Case {
        const char *what;
        int kind;    // of the rule
        int answer;  // of the requirement test
        int tests;
        const char *summary;
    } cases[] = {
        {"every test passes", 1, 1, 2,
         "BF PR: PREEMPT. |P_s|=3, preempt=1, binary search=3, minimization=2, savings=2\n"},
        {"no test passes", 1, 0, 3,
         "BF PR: PREEMPT. |P_s|=3, preempt=3, binary search=3, minimization=0, savings=0\n"},
        {"ALL rule on shared machines", 0, 1, 0,
         "BF PR: PREEMPT. |P_s|=3, preempt=3, binary search=3, minimization=0, savings=0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the cluster so that no step or charge of the previous case remains. The order
        // matters: the framework has already called SetUp once and calls TearDown once after the
        // body, so the calls stay paired.
        TearDown();
        SetUp();
        // Removes the ENOUGH rule that SetUp added, so that the rule of the case is the only one.
        delete big->preempt_rules;
        big->preempt_rules = nullptr;
        rule(big, cls, c.kind, 1);
        std::vector<cmStep *> rs;
        for (int i = 0; i < 3; i++) rs.push_back(running_step({i}, NOW + 100));
        placing->need = 3;
        placing->answer = c.answer;
        cmStep *p = preemptor();
        ASSERT_TRUE(attempt(p));
        EXPECT_EQ(placing->tests, c.tests);
        EXPECT_TRUE(logged(c.summary));
        int records = 0;
        for (cmStep *r : rs) records += preempted_by(r, p) ? 1 : 0;
        // Only the first case ends with one record. The third also has answer 1, but its kind 0
        // keeps all three.
        EXPECT_EQ(records, c.answer == 1 && c.kind == 1 ? 1 : 3);
        EXPECT_EQ(static_cast<int>(placing->handed.size()), records);
        for (int method : placing->methods) EXPECT_EQ(method, PRT::TERMINATE);
        for (int i = 0; i < 3; i++) EXPECT_EQ(used(i), 1) << "spared and kept are charged again";
    }
}

TEST_F(AttemptTest, StartingStepsAndTopDogsAreWithdrawnWithoutLoweringTheKeptCount) {
    // Each machine holds a different kind of candidate: a starting step on 0, a top dog on 1 and a
    // running step on 2. A need of 3 makes all of them give way.
    cmStep *s = make_step({0}, Step::IDLE, 100, false);
    PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
    starting(s);
    cmStep *t = make_step({1}, Step::IDLE, 100, false);
    PRT::decreaseRealResourcesBy(t, PRT::TERMINATE);
    TopDog *td = top_dog(t, true);
    // A start no recomputed top dog can have: the withdrawn one is told
    // from a new one made for t (which may reuse its address) by it.
    const long marked_start = NOW + 987654;
    td->start_time = marked_start;
    cmStep *r = running_step({2}, NOW + 100);
    placing->need = 3;
    cmStep *p = preemptor();
    ASSERT_TRUE(attempt(p));
    // td is not read after this point; the checks below recognise the old top dog by marked_start
    // alone.
    destroyed(td);
    EXPECT_TRUE(
        logged("BF PR: PREEMPT. |P_s|=3, preempt=3, binary search=3, minimization=0, "
               "savings=0\n"));
    EXPECT_EQ(placing->tests, 1) << "only the running step is tested";
    // Only the running step is handed over for preemption. The starting step is found in withdrawn
    // instead, though the summary counts all three as preempted.
    EXPECT_EQ(placing->handed, std::vector<cmStep *>{r});
    ASSERT_EQ(placing->withdrawn.size(), 1u);
    EXPECT_EQ(placing->withdrawn[0]->step, s);
    EXPECT_TRUE(preempted_by(r, p));
    EXPECT_TRUE(preempted_by(s, p));
    EXPECT_EQ(s->_preemptor_kind, 2);
    EXPECT_TRUE(s->_node_usages.empty()) << "the Idle starting step's plan is withdrawn";
    EXPECT_TRUE(preempted_by(t, p));
    EXPECT_EQ(t->_preemptor_kind, 3);
    int listed_for_t = 0;
    for (int i = 0; i < negotiator->resource_list.size(); i++) {
        TopDog *listed = dynamic_cast<TopDog *>(negotiator->resource_list[i]);
        if (listed == nullptr || listed->step() != t) continue;
        listed_for_t++;
        EXPECT_NE(listed->start_time, marked_start) << "the destroyed top dog is not listed";
        EXPECT_EQ(t->_top_dog, listed);
    }
    // None is accepted, since the new start time may not be found; two would mean that a second
    // entry for t was left in the list.
    EXPECT_LE(listed_for_t, 1);
    EXPECT_TRUE(logged("PMPT LOG: PREEMPT. starting step " + std::string(s->id().data()) +
                       " preempted by " + p->id().data() + ".\n"));
    EXPECT_TRUE(logged("PMPT LOG: PREEMPT. top-dog " + std::string(t->id().data()) +
                       " preempted by " + p->id().data() + ".\n"));
    // The top-dog search is asked for its new start time.
    EXPECT_EQ(
        count_lines("BF PR: Future start time successfully recomputed for top-dog " +
                    std::string(t->id().data()) + "\n") +
            count_lines("BF PR: ERROR: After preempting top-dog " + std::string(t->id().data()) +
                        ", can't recompute its future start time!!\n"),
        1);
    if (t->_top_dog != nullptr) {
        EXPECT_NE(t->_top_dog->start_time, marked_start);
    }
}

TEST_F(AttemptTest, CoscheduledTopDogsAreWithdrawnTogether) {
    cmJob *job = new cmJob;
    // The test holds its own reference while the steps point to the job, and gives it back at the
    // end.
    job->get_ref("test");
    std::vector<cmStep *> set;
    std::vector<TopDog *> tds;
    for (int i = 0; i < 2; i++) {
        cmStep *t = make_step({i}, Step::IDLE, 100, false);
        // A step counts as coscheduled only with both this flag and a job, so the two are set
        // together.
        t->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
        t->_cm_job = job;
        job->steps._list.insert_last(t);
        PRT::decreaseRealResourcesBy(t, PRT::TERMINATE);
        set.push_back(t);
        tds.push_back(top_dog(t, true));
    }
    set[1]->_considered_in_pass = 1;  // the secondary step of the set
    // The top dogs hold machines 0 and 1 and only machine 2 is free, so both must be withdrawn.
    placing->need = 3;
    cmStep *p = preemptor();
    ASSERT_TRUE(attempt(p));
    for (TopDog *td : tds) destroyed(td);
    EXPECT_EQ(count_lines("PMPT LOG: PREEMPT. top-dog "), 2);
    EXPECT_EQ(count_lines("BF PR: ERROR: After preempting top-dog ") +
                  count_lines("BF PR: Future start time successfully recomputed for top-dog "),
              1)
        << "only the primary step gets a new start time";
    EXPECT_EQ(
        count_lines("BF PR: ERROR: After preempting top-dog " + std::string(set[1]->id().data())) +
            count_lines("BF PR: Future start time successfully recomputed for top-dog " +
                        std::string(set[1]->id().data())),
        0);
    for (cmStep *t : set) {
        EXPECT_TRUE(preempted_by(t, p));
        // The links between steps and job are undone in both directions before the reference is
        // released, so neither is left pointing at the other.
        t->_cm_job = nullptr;
    }
    while (job->steps._list.delete_first() != nullptr) {
    }
    job->rel_ref("test");
}

TEST_F(AttemptTest, APreemptedStepIsResumedWithItsRecord) {
    std::vector<cmStep *> rs;
    for (int i = 0; i < 3; i++) rs.push_back(running_step({i}, NOW + 100));
    placing->need = 3;
    placing->answer = 1;
    cmStep *p = preemptor();
    // Set before the attempt, this makes p a step to resume: its own record is reset to "N/A" and
    // the tests use SUSPEND where a new step's use TERMINATE.
    p->state_code = Step::PREEMPTED;
    ASSERT_TRUE(attempt(p));
    EXPECT_EQ(std::string(p->_preemptor.data()), "N/A");
    EXPECT_EQ(p->_preempt_event_kind, 1);
    EXPECT_EQ(p->_preemptor_kind, 1);
    EXPECT_TRUE(p->_node_usages.empty()) << "a resumed step is not planned again";
    ASSERT_EQ(placing->methods.size(), 2u);
    for (int method : placing->methods) EXPECT_EQ(method, PRT::SUSPEND);
}

TEST_F(AttemptTest, AFalseResultLeavesThePlanThePhaseAndTheRangeAsBefore) {
    const int space1 = hard->addVirtualSpace(NOW + 50);
    ASSERT_EQ(space1, 1);
    VirtualSpaces *vs = virtual_spaces();
    struct Case {
        const char *what;
        const char *line;  // %s: the step id
    } cases[] = {
        {"reservation",
         "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n"},
        {"no rules", "BF PR: PREEMPT. %s has no preempt rules defined.\n"},
        {"nothing to preempt", "BF PR: PREEMPT. There is nothing to be preempted.\n"},
        {"no help", "BF PR: PREEMPT. If P_s is preempted, still no solution.\n"},
    };
    // Only machine 2 is free and the blocker on machine 1 cannot be preempted. At most two
    // machines can be had, so a need of 3 fails even when r gives way.
    cmStep *r = running_step({0}, NOW + 100);
    cmStep *blocker = running_step({1}, NOW + 100);
    blocker->preemptable = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        cmStep *p = preemptor(10);  // ends before V1: the range would narrow to V0
        if (what == "reservation") p->reservation_id = "r.1";
        if (what == "no rules") p->_class_rec = cls;
        // r is shared by all the cases, so the flag is set on each pass and not only in the case
        // that clears it.
        r->preemptable = what == "nothing to preempt" ? 0 : 1;
        placing->need = 3;
        // Phase and range get known values before each attempt, so a change left behind by a
        // failed one shows up below.
        StepScheduleResult::_current_schedule_phase = 1;
        vs->current_index = 0;
        vs->last_index = 1;
        const int before[2] = {m(0)->steps_running.getVirtual(0),
                               m(0)->steps_running.getVirtual(1)};
        EXPECT_FALSE(attempt(p));
        char line[256];
        snprintf(line, sizeof line, c.line, p->id().data());
        EXPECT_TRUE(logged(line)) << line;
        EXPECT_EQ(StepScheduleResult::_current_schedule_phase, 1);
        EXPECT_EQ(vs->current_index, 0);
        EXPECT_EQ(vs->last_index, 1);
        EXPECT_EQ(m(0)->steps_running.getVirtual(0), before[0]);
        EXPECT_EQ(m(0)->steps_running.getVirtual(1), before[1]);
        EXPECT_TRUE(p->_node_usages.empty());
        EXPECT_EQ(std::string(r->_preemptor.data()), "");
        done_with(p);
    }
    // The phase is static and would otherwise carry over into later tests of the same process.
    StepScheduleResult::_current_schedule_phase = 0;
}

// Small random clusters: each machine free, running a preemptable step or
// running one that is not; the step needs 1 to 3 machines.
class AttemptPropertyTest : public AttemptTest, public ::testing::WithParamInterface<int> {};

TEST_P(AttemptPropertyTest, TheStepFitsOnceTheKeptPreempteesGoAndThePlanStillChargesThem) {
    std::mt19937 gen(static_cast<unsigned>(GetParam()));
    std::vector<std::vector<cmStep *>> on(3);
    int preemptable_or_free = 0;
    for (int i = 0; i < 3; i++) {
        // 0 leaves the machine free, 1 and 2 give a preemptable step, and 3 one that is not, so
        // about half the machines hold a possible preemptee.
        const int what = std::uniform_int_distribution<int>(0, 3)(gen);
        if (what == 0) {
            preemptable_or_free++;
            continue;
        }
        cmStep *s = running_step({i}, NOW + 50 + 10 * i);
        if (what == 3) {
            s->preemptable = 0;
        } else {
            preemptable_or_free++;
        }
        on[static_cast<size_t>(i)].push_back(s);
    }
    placing->need = std::uniform_int_distribution<int>(1, 3)(gen);
    placing->answer = -1;
    // Taken before the attempt, which may change the machine counts.
    const bool fits_now = free_machines() >= placing->need;
    cmStep *p = preemptor();
    const bool result = attempt(p);
    if (fits_now) return;  // the cycle does not ask then
    // With one machine free, one preemptable and one blocked, a need of 2 must succeed (2 >= 2)
    // and a need of 3 must fail.
    EXPECT_EQ(result, preemptable_or_free >= placing->need);
    int released = 0;
    for (int i = 0; i < 3; i++) {
        bool all_go = true;
        for (cmStep *s : on[static_cast<size_t>(i)]) all_go = all_go && preempted_by(s, p);
        // A machine counts as released when it was free from the start or its step now carries p's
        // record.
        if (on[static_cast<size_t>(i)].empty() || all_go) released++;
        EXPECT_EQ(m(i)->steps_running.getVirtual(0), m(i)->steps_running.getReal())
            << "the plan charges every step still running";
    }
    if (result) {
        EXPECT_GE(released, placing->need) << "the step fits once the kept preemptees are gone";
        ASSERT_EQ(p->_node_usages.size(), 1u);
        EXPECT_EQ(static_cast<int>(p->_node_usages[0].size()), placing->need);
    } else {
        EXPECT_TRUE(p->_node_usages.empty());
    }
}

// Seeds 0 to 39. The engine's sequence is fixed by the standard but the distribution's is not, so
// a seed may give another cluster with another standard library.
INSTANTIATE_TEST_SUITE_P(Seeds, AttemptPropertyTest, ::testing::Range(0, 40));

}  // namespace
