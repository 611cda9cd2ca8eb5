/*
 * Checks which candidates ClusterAvailabilityPreemptSpace collects for one preempting step,
 * comparing the collected containers as short strings and, for most refusals, the log line that
 * tells the reason. The collect helper gives a step to a space, has it gather its containers and
 * renders them through describe. The tests build steps, class rules, top dogs and starting entries
 * on the cluster fixture, then ask for the preemptor's candidates. Table-driven tests share one
 * fixture across their cases, so each pass has to take its step or starting entry away before the
 * next one.
 */
#include "cm/backfill/ClusterAvailabilityPreemptSpace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/testing/PreemptionTestCluster.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/state/cmJob.h"
#include "testing/LogCapture.h"

namespace {

typedef PreemptResourcesTracker PRT;

// A candidate's kind and method as text: "r:1", "s", "t", "list(r:0,r:1)".
std::string describe(ResourceUpdatingContainer *c) {
    // A list is rendered by calling describe on its members, so a set of two vacated steps reads
    // "list(r:1,r:1)" and member order is part of what a test compares. Only placed steps show
    // their method; a top dog or starting step is a bare letter, so a wrong method on those would
    // not be noticed here.
    switch (c->type()) {
        case ResourceUpdatingContainer::CM_STEP:
            return "r:" + std::to_string(
                              static_cast<ResourceUpdatingCMStepContainer *>(c)->preempt_method);
        case ResourceUpdatingContainer::STARTING_CM_STEP:
            return "s";
        case ResourceUpdatingContainer::TOP_DOG:
            return "t";
        case ResourceUpdatingContainer::LIST: {
            std::string out = "list(";
            bool first = true;
            for (ResourceUpdatingContainer *e :
                 static_cast<ResourceUpdatingContainerList *>(c)->containers) {
                if (!first) out += ",";
                out += describe(e);
                first = false;
            }
            return out + ")";
        }
        default:
            return "?";
    }
}

class PreemptSpaceTest : public PreemptionTestCluster {
  public:
    // Runs one collection and returns its candidates in container order. Without a space argument
    // a local one is used, and its containers are deleted when it goes out of scope, which is why
    // text is returned and not pointers. A caller's own space keeps its containers until the
    // caller destroys it. The two expectations tie container_count and empty to the real size on
    // each use, for example 0 and 1 when nothing is found.
    std::vector<std::string> collect(cmStep *step, ClusterAvailabilityPreemptSpace *s = nullptr) {
        ClusterAvailabilityPreemptSpace own(hard);
        if (s == nullptr) s = &own;
        s->setStep(step);
        s->retrieveResourceContainers();
        std::vector<std::string> out;
        for (ResourceUpdatingContainer *c : *s->containers) out.push_back(describe(c));
        EXPECT_EQ(s->container_count, static_cast<int>(out.size()));
        EXPECT_EQ(s->empty, out.empty() ? 1 : 0);
        return out;
    }
};

TEST_F(PreemptSpaceTest, PlacedStepsAreCandidatesByStateAndRule) {
    // The expected method is not always the rule's: method 2 on a pending step gives r:1, and a
    // suspend rule (0) on a step already on its way out, such as remove pending, also gives r:1.
    // Suspendability is nevertheless judged by the rule, so a vacate-pending step that cannot be
    // suspended is skipped under method 0 although its container would have said r:1.
    struct Case {
        const char *what;
        int state;
        int method;  // of big's rule over small
        bool suspendable;
        std::vector<std::string> expected;
        const char *skip_line;  // logged for the step, or null
    } cases[] = {
        {"running, vacate", Step::RUNNING, 1, true, {"r:1"}, nullptr},
        {"running, suspend", Step::RUNNING, 0, true, {"r:0"}, nullptr},
        {"pending, remove", Step::PENDING, 2, true, {"r:1"}, nullptr},
        {"starting", Step::STARTING, 0, true, {"r:0"}, nullptr},
        {"resume pending", Step::RESUME_PENDING, 1, true, {"r:1"}, nullptr},
        {"remove pending, suspend rule", Step::REMOVE_PENDING, 0, true, {"r:1"}, nullptr},
        {"complete pending", Step::COMPLETE_PENDING, 0, true, {"r:1"}, nullptr},
        {"reject pending", Step::REJECT_PENDING, 1, true, {"r:1"}, nullptr},
        {"vacate pending", Step::VACATE_PENDING, 0, true, {"r:1"}, nullptr},
        {"running, suspend, not suspendable",
         Step::RUNNING,
         0,
         false,
         {},
         "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n"},
        {"running, vacate, not suspendable", Step::RUNNING, 1, false, {"r:1"}, nullptr},
        {"vacate pending, suspend, not suspendable",
         Step::VACATE_PENDING,
         0,
         false,
         {},
         "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n"},
        {"idle",
         Step::IDLE,
         1,
         true,
         {},
         "BF PR: retrieveResourceContainers() skip Idle step %s\n"},
        {"preempt pending", Step::PREEMPT_PENDING, 1, true, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The rules of the previous pass are dropped first, so that the method under test is the
        // one rule big has over the class.
        delete big->preempt_rules;
        big->preempt_rules = nullptr;
        rule(big, cls, 1, c.method);
        cmStep *r = make_step({0}, c.state, 100);
        r->suspendable = c.suspendable ? 1 : 0;
        cmStep *p = preemptor();
        LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
        EXPECT_EQ(collect(p), c.expected);
        // A null skip_line means that no line is looked for, not that none is logged; the
        // preempt-pending case is refused without its reason being checked.
        if (c.skip_line != nullptr) {
            char line[256];
            snprintf(line, sizeof line, c.skip_line, r->id().data());
            EXPECT_TRUE(log.contains(line)) << line;
        }
        done_with(p);
        // The index wants the address of the id, hence the named variable. Were the step left in
        // global_steppath, the next pass would collect it as a second candidate and its expected
        // list would no longer match.
        string id = r->id();
        negotiator->global_steppath.dequeue(&id);
    }
}

TEST_F(PreemptSpaceTest, PlacedStepsFailingACheckAreNotCandidates) {
    rule(big, cls, 1, 1);
    // Each case starts from a running step that would be collected as r:1 under the vacate rule
    // and spoils one property of it, so an empty result can be put down to that property. The
    // lambdas capture nothing, which lets them be stored as plain function pointers.
    struct Case {
        const char *what;
        void (*spoil)(cmStep *);
        const char *line;
    } cases[] = {
        {"preempted mpl", [](cmStep *s) { s->mpl_id = -1; },
         "BF PR: retrieveResourceContainers() skip Running step %s mpl=-1 resPr=F\n"},
        {"resources released", [](cmStep *s) { s->_preempt_released = 1; },
         "BF PR: retrieveResourceContainers() skip Running step %s mpl=0 resPr=T\n"},
        {"not preemptable", [](cmStep *s) { s->preemptable = 0; },
         "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n"},
        {"reservation", [](cmStep *s) { s->reservation_id = "r.1"; },
         "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n"},
        {"scale-across", [](cmStep *s) { s->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS; },
         "BF PR: retrieveResourceContainers() skip scale-across step %s\n"},
        {"same class", [](cmStep *s) { s->_class_rec = cm::thecm->classpath.do_get("big"); },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *r = make_step({0}, Step::RUNNING, 100);
        c.spoil(r);
        cmStep *p = preemptor();
        // The log is opened after the steps are built and before the collection, so the line that
        // is found stems from this pass.
        LogCapture log(D_NEGOTIATE | D_FULLDEBUG | D_RESERVATION);
        EXPECT_TRUE(collect(p).empty());
        if (c.line != nullptr) {
            char line[256];
            snprintf(line, sizeof line, c.line, r->id().data());
            EXPECT_TRUE(log.contains(line)) << line;
        }
        done_with(p);
        string id = r->id();
        negotiator->global_steppath.dequeue(&id);
    }
}

TEST_F(PreemptSpaceTest, StepsTheCollectionAlreadyPreemptsAreSkipped) {
    // Answers true for whatever step is asked about, which stands in for a start collection that
    // already preempts them. The running step is still expected as r:1 although the answers would
    // be true for it as well: these questions decide for the starting and remove-pending steps,
    // not for a step that is plainly running.
    class Preempting : public ClusterAvailabilityPreemptSpace {
      public:
        using ClusterAvailabilityPreemptSpace::ClusterAvailabilityPreemptSpace;
        bool onPreemptList(cmStep *) override { return true; }
        bool hasPreemptPendingEntry(cmStep *) override { return true; }
    };
    rule(big, cls, 1, 1);
    make_step({0}, Step::STARTING, 100);
    make_step({1}, Step::REMOVE_PENDING, 100);
    make_step({2}, Step::RUNNING, 100);
    cmStep *p = preemptor();
    LogCapture log(D_FULLDEBUG);
    Preempting space(hard);
    EXPECT_EQ(collect(p, &space), (std::vector<std::string>{"r:1"}));
    EXPECT_TRUE(log.contains("BF PR: retrieveResourceContainers() skip on preempt list step .1\n"));
    EXPECT_TRUE(log.contains("BF PR: retrieveResourceContainers() skip on preempt list step .2\n"));
}

TEST_F(PreemptSpaceTest, TopDogsAreCandidatesOnlyWhereTheyInterfere) {
    // The four top dogs differ in one respect each: a passes, b does not interfere, c is in the
    // preemptor's own class, and d cannot be suspended. Under vacate (method 1) a and d are
    // collected; the ids in the expected lines, .1 to .4, follow the order in which the steps are
    // made.
    rule(big, cls, 0, 1);
    cmStep *a = make_step({}, Step::IDLE, 100, false);
    cmStep *b = make_step({}, Step::IDLE, 100, false);
    cmStep *c = make_step({}, Step::IDLE, 100, false);
    c->_class_rec = big;  // no rule over its own class
    cmStep *d = make_step({}, Step::IDLE, 100, false);
    d->suspendable = 0;
    top_dog(a, true);
    top_dog(b, false);
    top_dog(c, true);
    top_dog(d, true);
    cmStep *p = preemptor();
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_EQ(collect(p), (std::vector<std::string>{"t", "t"})) << "a, and d under a vacate rule";
    EXPECT_TRUE(log.contains("BF PR:   - .1(t) is in A rule for current step and interferes.\n"));
    EXPECT_TRUE(log.contains("BF PR: retrieveResourceContainers() skip td step .2 !interfere\n"));
    EXPECT_TRUE(
        log.contains("BF PR: retrieveResourceContainers() skip td step .3 !preempt_rule\n"));

    // With the method changed to suspend (0) over the same top dogs, d drops out and a single "t"
    // is left. The same preemptor can be used again because a collection returns with the locks it
    // expects on entry.
    delete big->preempt_rules;
    big->preempt_rules = nullptr;
    rule(big, cls, 1, 0);
    LogCapture again(D_FULLDEBUG);
    EXPECT_EQ(collect(p), (std::vector<std::string>{"t"}));
    EXPECT_TRUE(
        again.contains("BF PR: retrieveResourceContainers() skip non-suspendable td step .4\n"));
}

TEST_F(PreemptSpaceTest, StartingStepsAreSkippedForEachReason) {
    rule(big, cls, 1, 0);
    // The rule suspends, so the suspendable check applies here too. The last case spoils nothing
    // and must be accepted, which shows that the refusals before it come from the spoiled property
    // and not from the setup.
    struct Case {
        const char *what;
        void (*spoil)(cmStep *);
        const char *line;
    } cases[] = {
        {"scale-across", [](cmStep *s) { s->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS; },
         "BF PR: retrieveResourceContainers() skip scale-across step %s\n"},
        {"data staging", [](cmStep *s) { s->editStepVars().flags |= 0x800; },
         "BF PR: retrieveResourceContainers() skip data staging-across step %s\n"},
        {"remove pending", [](cmStep *s) { s->state_code = Step::REMOVE_PENDING; },
         "BF PR: retrieveResourceContainers() skip remove-pending step %s\n"},
        {"not preemptable", [](cmStep *s) { s->preemptable = 0; },
         "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n"},
        {"reservation", [](cmStep *s) { s->reservation_id = "r.1"; },
         "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n"},
        {"no rule", [](cmStep *s) { s->_class_rec = cm::thecm->classpath.do_get("big"); },
         "BF PR: retrieveResourceContainers() skip starting step %s which is not in preempt "
         "rule\n"},
        {"not suspendable", [](cmStep *s) { s->suspendable = 0; },
         "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n"},
        {"accepted", [](cmStep *) {}, "BF PR:   - %s(s) is in E rule for current step\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = make_step({0}, Step::IDLE, 100, false);
        // Spoiled before it is entered as a starting step, so the entry is made from the step in
        // its final condition.
        c.spoil(s);
        starting(s, 0);
        cmStep *p = preemptor();
        LogCapture log(D_NEGOTIATE | D_FULLDEBUG | D_RESERVATION);
        const bool accepted = std::string(c.what) == "accepted";
        EXPECT_EQ(collect(p),
                  accepted ? std::vector<std::string>{"s"} : std::vector<std::string>{});
        char line[256];
        snprintf(line, sizeof line, c.line, s->id().data());
        EXPECT_TRUE(log.contains(line)) << line;
        // The entry would otherwise still be in the collection on the next pass, and the accepted
        // case would then have the earlier steps to consider as well.
        coll->starting_steps.clear();
        done_with(p);
    }
}

TEST_F(PreemptSpaceTest, ACoscheduledJobIsOneListCandidateOrNone) {
    rule(big, cls, 1, 1);
    cmJob *job = new cmJob;
    job->get_ref("test");
    std::vector<cmStep *> set;
    for (int i = 0; i < 3; i++) {
        // Members 0 and 1 run and member 2 is idle. The idle one is passed over without spoiling
        // the set, whereas a running member that fails a check removes the set as a whole, as the
        // second half shows with set[1].
        cmStep *s = make_step({i}, i == 2 ? Step::IDLE : Step::RUNNING, 100);
        s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
        s->_cm_job = job;
        job->steps._list.insert_last(s);
        set.push_back(s);
    }
    cmStep *p = preemptor();
    {
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(collect(p), (std::vector<std::string>{"list(r:1,r:1)"}))
            << "the Idle member is passed over, the set is one candidate";
    }
    set[1]->preemptable = 0;
    EXPECT_TRUE(collect(p).empty()) << "one member failing a check takes the set out";
    // Step and job point to each other, so both directions are undone before the reference is
    // released: the steps forget the job, and the job's list is emptied without deleting the
    // steps.
    for (cmStep *s : set) s->_cm_job = nullptr;
    while (job->steps._list.delete_first() != nullptr) {
    }
    job->rel_ref("test");
}

TEST_F(PreemptSpaceTest, NothingToPreemptLeavesTheSpaceEmptyAndTheLocksAsTheCycleHoldsThem) {
    rule(big, cls, 1, 1);
    make_step({0}, Step::IDLE, 100);
    cmStep *p = preemptor();
    EXPECT_TRUE(collect(p).empty());
    // Lock values read here: 0 is held for write, 1 is free. The early way out with no candidates
    // has to leave the same lock state as a full collection, because the scheduling cycle goes on
    // from it in either case.
    EXPECT_EQ(coll->lock.value(), 0) << "the collection is left locked for write";
    EXPECT_EQ(negotiator->global_steppath.lock.value(), 1) << "the step index is let go";
    EXPECT_EQ(p->stepLock().reader_count(), 1) << "the step's lock is taken back";
}

}  // namespace
