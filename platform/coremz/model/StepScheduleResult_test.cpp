// A schedule result many steps hold: each reads it as the result its own
// decision would have left, and a decision that writes after taking it
// gets a result of its own, leaving the shared one as it was.
#include "coremz/model/StepScheduleResult.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coremz/model/Step.h"

namespace {

string numbers_text(const Step *s, int available, int needed) {
    return string("step ") + (s != nullptr ? s->id() : string("?")) + ": " + available + " of " +
           needed + "\n";
}

struct Steps {
    std::vector<Step *> all;
    explicit Steps(int n) {
        for (int i = 0; i < n; i++) {
            Step *s = new Step;
            s->get_ref("test");
            s->number = 10 + i;
            all.push_back(s);
        }
    }
    ~Steps() {
        for (Step *s : all) s->rel_ref("test");
    }
};

struct Form {
    const char *what;
    std::function<std::shared_ptr<StepScheduleResult>()> shared;
    // What a step's own decision stores for the same refusal.
    std::function<void(Step *)> own;
};

const std::vector<Form> &forms() {
    static const std::vector<Form> all = {
        {"a text naming the step",
         [] {
             return StepScheduleResult::makeShared(725, string("Not enough for step "),
                                                   string(" now\n"), true);
         },
         [](Step *s) {
             StepScheduleResult::storeGlobalScheduleResult(725, "Not enough for step %s now\n",
                                                           s->id().data());
         }},
        {"a text naming no step",
         [] { return StepScheduleResult::makeShared(731, string("No room\n"), string(), false); },
         [](Step *) { StepScheduleResult::storeGlobalScheduleResult(731, "%s", "No room\n"); }},
        {"a text made when read",
         [] { return StepScheduleResult::makeShared(725, numbers_text, 2, 5); },
         [](Step *) { StepScheduleResult::storeGlobalScheduleResult(725, numbers_text, 2, 5); }},
        {"no global result",
         [] { return StepScheduleResult::makeShared(0, string(), string(), false); },
         [](Step *) {}},
    };
    return all;
}

TEST(SharedStepScheduleResultTest, EachHolderReadsItAsItsOwnDecisionLeavesIt) {
    for (const Form &f : forms()) {
        SCOPED_TRACE(f.what);
        Steps steps(4);
        ASSERT_STRNE(steps.all[0]->id().data(), steps.all[1]->id().data());
        const std::shared_ptr<StepScheduleResult> shared = f.shared();
        // Three steps passed over, the last decided in full.
        for (int i = 0; i < 3; i++) {
            StepScheduleResult::setupScheduleResult(steps.all[i]);
            ASSERT_TRUE(StepScheduleResult::takeShared(shared));
            EXPECT_EQ(nullptr, StepScheduleResult::currentIfMade());
            StepScheduleResult::transferScheduleResult();
        }
        Step *full = steps.all[3];
        StepScheduleResult::setupScheduleResult(full);
        f.own(full);
        StepScheduleResult::transferScheduleResult();
        const StepScheduleResult &own = *full->schedule_result;
        EXPECT_FALSE(own.shared());

        EXPECT_EQ(nullptr, shared->step);
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            Step *s = steps.all[i];
            ASSERT_EQ(shared.get(), s->schedule_result.get());
            EXPECT_EQ(own.global_code, shared->global_code);
            EXPECT_EQ(own.phase, shared->phase);
            EXPECT_TRUE(shared->machines.empty());
            // Its own id where the text names the step, as its own result
            // would read for it.
            std::string reads = own.globalText().data();
            const std::string full_id = full->id().data();
            if (const size_t at = reads.find(full_id); at != std::string::npos)
                reads.replace(at, full_id.size(), s->id().data());
            EXPECT_EQ(reads, shared->globalText(s).data());
        }
    }
}

TEST(SharedStepScheduleResultTest, ADecisionWritingAfterTakingItGetsItsOwn) {
    struct Case {
        const char *what;
        std::function<void()> then;
        bool replaces_global;  // the write stores a global result of its own
        int phase;
        size_t machines;
    };
    const std::vector<Case> cases = {
        {"a global text stored",
         [] { StepScheduleResult::storeGlobalScheduleResult(731, "%s", "other\n"); }, true, 0, 0},
        {"a machine's reason stored",
         [] {
             StepScheduleResult::setupMachineScheduleResult(string("m1"));
             StepScheduleResult::storeMachineResult(807, "%s", "busy\n");
         },
         false, 0, 1},
        {"handed over in another phase", [] { StepScheduleResult::_current_schedule_phase = 3; },
         false, 3, 0},
        {"read for writing", [] { (void)StepScheduleResult::current(); }, false, 0, 0},
    };
    for (const Form &f : forms()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f.what) + ", " + c.what);
            Steps steps(2);
            Step *s = steps.all[0];
            Step *other = steps.all[1];
            const std::shared_ptr<StepScheduleResult> shared = f.shared();
            const int code = shared->global_code;
            const std::string before = shared->globalText(other).data();
            // What the step reads while it holds the shared result.
            const std::string held = shared->globalText(s).data();
            StepScheduleResult::setupScheduleResult(s);
            ASSERT_TRUE(StepScheduleResult::takeShared(shared));
            c.then();
            StepScheduleResult::transferScheduleResult();
            StepScheduleResult::_current_schedule_phase = 0;

            const StepScheduleResult *r = s->schedule_result.get();
            ASSERT_NE(nullptr, r);
            EXPECT_NE(shared.get(), r);
            EXPECT_FALSE(r->shared());
            EXPECT_EQ(s, r->step);
            EXPECT_EQ(c.replaces_global ? 731 : code, r->global_code);
            EXPECT_EQ(c.replaces_global ? std::string("other\n") : held, r->globalText().data());
            EXPECT_EQ(c.phase, r->phase);
            EXPECT_EQ(c.machines, r->machines.size());

            // The shared one as it was.
            EXPECT_EQ(code, shared->global_code);
            EXPECT_EQ(before, shared->globalText(other).data());
            EXPECT_EQ(0, shared->phase);
            EXPECT_TRUE(shared->machines.empty());
            EXPECT_EQ(nullptr, shared->step);
        }
    }
}

// A shared result is taken only by a decision that has recorded nothing:
// one that has keeps its own, and none is taken outside a decision.
TEST(SharedStepScheduleResultTest, OnlyADecisionThatRecordedNothingTakesIt) {
    Steps steps(1);
    Step *s = steps.all[0];
    const std::shared_ptr<StepScheduleResult> shared = forms()[1].shared();
    EXPECT_FALSE(StepScheduleResult::takeShared(shared)) << "no decision set up";

    StepScheduleResult::setupScheduleResult(s);
    StepScheduleResult::storeGlobalScheduleResult(725, "%s", "mine\n");
    EXPECT_FALSE(StepScheduleResult::takeShared(shared));
    StepScheduleResult::transferScheduleResult();
    EXPECT_NE(shared.get(), s->schedule_result.get());
    EXPECT_STREQ("mine\n", s->schedule_result->globalText().data());
    EXPECT_FALSE(StepScheduleResult::takeShared(shared)) << "handed over";

    // Decided no further than its setup: a result of its own, empty.
    StepScheduleResult::setupScheduleResult(s);
    StepScheduleResult::transferScheduleResult();
    ASSERT_NE(nullptr, s->schedule_result);
    EXPECT_FALSE(s->schedule_result->shared());
    EXPECT_EQ(s, s->schedule_result->step);
    EXPECT_EQ(0, s->schedule_result->global_code);
    EXPECT_STREQ("", s->schedule_result->globalText().data());
}

}  // namespace
