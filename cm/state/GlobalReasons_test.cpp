// A kept record of the cluster-wide check's reasons, held by many steps at
// once: each holder reads it with its own names, and a holder's own next
// check, its start or its removal leaves every other holder's as it was.
#include "cm/state/GlobalReasons.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmStep.h"

namespace {

class GlobalReasonsTest : public ::testing::Test {
  protected:
    void SetUp() override { negotiator = std::make_unique<cm>(); }
    void TearDown() override {
        steps.clear();
        users.clear();
        negotiator.reset();
    }
    // A step of the user named.
    cmStep *step_of(const char *user) {
        users.push_back(std::make_unique<UserRec>(user, nullptr));
        steps.push_back(std::make_unique<cmStep>());
        steps.back()->_user_rec = users.back().get();
        return steps.back().get();
    }
    static std::string text(const cmStep &s) { return s._global_reasons.text(s).data(); }

    std::unique_ptr<cm> negotiator;
    std::vector<std::unique_ptr<UserRec>> users;
    std::vector<std::unique_ptr<cmStep>> steps;
};

const char *const ANN_REFUSED =
    "maxjobs=2 is exceeded for user ann: 2 is running, 0 is reserved.\n"
    "Global resources could not meet the minimum nodes and/or tasks requirements: "
    "maximum possible nodes = 0, max possible tasks = 0\n";

TEST_F(GlobalReasonsTest, AKeptRecordIsReadByEachHolderAndChangedByNone) {
    struct Case {
        const char *what;
        // What happens to the second holder after the record is shared.
        std::function<void(cmStep *)> change;
        // What the second holder reads then ("-": it is gone).
        const char *second_reads;
    };
    const std::vector<Case> cases = {
        {"read alone", [](cmStep *) {},
         "maxjobs=2 is exceeded for user bob: 2 is running, 0 is reserved.\n"
         "Global resources could not meet the minimum nodes and/or tasks requirements: "
         "maximum possible nodes = 0, max possible tasks = 0\n"},
        {"its next check refuses it otherwise",
         [](cmStep *s) {
             s->_global_reasons.clear();
             s->_global_reasons.refuse(GlobalReasons::FLOATING, 3, 4);
             s->_global_reasons.close(1, 3);
         },
         "Floating resources allow 3 tasks now, 4 needed for this step.\n"
         "Global resources could not meet the minimum nodes and/or tasks requirements: "
         "maximum possible nodes = 1, max possible tasks = 3\n"},
        {"its next check changes only the closing line",
         [](cmStep *s) { s->_global_reasons.close(2, 5); },
         "maxjobs=2 is exceeded for user bob: 2 is running, 0 is reserved.\n"
         "Global resources could not meet the minimum nodes and/or tasks requirements: "
         "maximum possible nodes = 2, max possible tasks = 5\n"},
        {"it starts (its check passes it)", [](cmStep *s) { s->_global_reasons.clear(); }, ""},
        {"it is removed",
         [this](cmStep *s) {
             for (auto &owned : steps)
                 if (owned.get() == s) owned.reset();
         },
         "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *first = step_of("ann");
        cmStep *second = step_of("bob");
        cmStep *third = step_of("cay");
        first->_global_reasons.refuse(GlobalReasons::USER_JOBS, 2, 2, 0);
        first->_global_reasons.close(0, 0);

        const GlobalReasons kept = first->_global_reasons.kept();
        second->_global_reasons = kept;
        third->_global_reasons = kept;
        EXPECT_TRUE(second->_global_reasons.sharedWith(third->_global_reasons));
        EXPECT_FALSE(first->_global_reasons.sharedWith(kept)) << "a check's own record is copied";

        c.change(second);
        if (std::string(c.second_reads) != "-") {
            EXPECT_EQ(text(*second), c.second_reads);
            EXPECT_EQ(second->_global_reasons.empty(), *c.second_reads == '\0');
        }
        EXPECT_EQ(text(*third),
                  "maxjobs=2 is exceeded for user cay: 2 is running, 0 is reserved.\n"
                  "Global resources could not meet the minimum nodes and/or tasks requirements: "
                  "maximum possible nodes = 0, max possible tasks = 0\n");
        EXPECT_EQ(text(*first), ANN_REFUSED);
        EXPECT_EQ(kept.text(*first).data(), std::string(ANN_REFUSED));

        // The first step's own next check changes its record in place and
        // none of the kept one.
        first->_global_reasons.refuse(GlobalReasons::NO_WALL_CLOCK);
        EXPECT_EQ(kept.text(*first).data(), std::string(ANN_REFUSED));
        steps.clear();
        users.clear();
    }
}

// Assigning from a holder of its own record copies it: the two change
// apart. An empty record is kept as none.
TEST_F(GlobalReasonsTest, AnOwnRecordIsCopiedAndAnEmptyOneKeptAsNone) {
    cmStep *a = step_of("ann");
    cmStep *b = step_of("bob");
    a->_global_reasons.refuse(GlobalReasons::NO_WALL_CLOCK);
    b->_global_reasons = a->_global_reasons;
    EXPECT_FALSE(a->_global_reasons.sharedWith(b->_global_reasons));
    a->_global_reasons.refuse(GlobalReasons::FLOATING, 1, 2);
    EXPECT_EQ(text(*b), "Step is not scheduled because wall_clock_limit is not specified.\n");

    GlobalReasons none;
    EXPECT_TRUE(none.kept().empty());
    a->_global_reasons.clear();
    EXPECT_TRUE(a->_global_reasons.kept().empty());
    b->_global_reasons = none.kept();
    EXPECT_TRUE(b->_global_reasons.empty());
    EXPECT_EQ(text(*b), "");
}

// Threads that each hold the kept record, read it and check their own step
// again: no thread sees another's change (run under ThreadSanitizer).
TEST_F(GlobalReasonsTest, HoldersOnManyThreadsReadOneRecordAndChangeTheirOwn) {
    cmStep *first = step_of("ann");
    first->_global_reasons.refuse(GlobalReasons::USER_JOBS, 2, 2, 0);
    first->_global_reasons.close(0, 0);
    const GlobalReasons kept = first->_global_reasons.kept();
    constexpr int THREADS = 4;
    std::vector<cmStep *> own;
    for (int i = 0; i < THREADS; i++) own.push_back(step_of("ann"));
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([&, i] {
            cmStep *s = own[i];
            for (int round = 0; round < 200; round++) {
                s->_global_reasons = kept;
                if (text(*s) != ANN_REFUSED) mismatches[i]++;
                s->_global_reasons.close(round, round);
                GlobalReasons copy = s->_global_reasons;
                if (copy.sharedWith(kept)) mismatches[i]++;
            }
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < THREADS; i++) EXPECT_EQ(mismatches[i], 0) << i;
    EXPECT_EQ(kept.text(*first).data(), std::string(ANN_REFUSED));
}

}  // namespace
