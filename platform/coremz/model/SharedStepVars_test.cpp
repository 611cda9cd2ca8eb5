// A step's settings record held by several steps: a copy holds every value
// and sends the same bytes, records compare by value, and a change through
// the write accessor reaches only the step that makes it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/SharedStepVars.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/wire/RoutedList.h"
#include "testing/ContextDump.h"

namespace {

// Writes a distinct value into every field it is shown, nested records
// made and filled too.
class FillEveryField : public FieldVisitor {
  public:
    explicit FillEveryField(int seed) : seed(seed) {}
    // For a non-negative sum the result lies in 1 to 7, so no int field is left at zero and
    // neighbouring field numbers get different values: field 10 with seed 3 gives 13 % 7 + 1 = 7.
    void field(MZ_Specification specno, int &v) override { v = (specno + seed) % 7 + 1; }
    // Widened before the shift, so the field number lands above the low 20 bits without
    // overflowing an int, and the seed sits below it: field 3 with seed 5 gives 3145728 + 5 =
    // 3145733.
    void field(MZ_Specification specno, int64_t &v) override { v = (int64_t(specno) << 20) + seed; }
    void field(MZ_Specification specno, double &v) override {
        // Halves are exact in a double, so a copied value can be compared without rounding: field
        // 7 with seed 3 gives 6.5.
        v = static_cast<int>(specno) * 0.5 + seed;
    }
    void field(MZ_Specification specno, string &v) override {
        v = string("t") + static_cast<int>(specno) + "." + seed;
    }
    void field(MZ_Specification specno, Vector<string> &v) override {
        // Emptied first, so filling a record twice leaves the same list as filling it once.
        v.clear();
        v.insert(string("a") + static_cast<int>(specno));
        v.insert(string("b") + seed);
    }
    void field(MZ_Specification specno, Vector<int> &v) override {
        v.clear();
        v.insert(static_cast<int>(specno));
    }
    void object(MZ_Specification, Context *obj) override {
        // The same visitor, and so the same seed, goes down into a nested record. A null object
        // has nothing to fill, and a routed list is passed over, so its elements stay as they
        // were.
        if (obj != nullptr && dynamic_cast<RoutedList *>(obj) == nullptr) obj->visit_fields(*this);
    }

  private:
    int seed;
};

// The length is given explicitly because encoded bytes may hold zeros, which would end a C string
// early. A failed encoding is reported with EXPECT, since ASSERT can't be used in a function that
// returns a value.
std::string bytes_of(StepVars &v) {
    WireRecord w;
    EXPECT_TRUE(encode_element(w, &v));
    return std::string(w.block.dptr, static_cast<size_t>(w.block.dsize));
}

// A record that holds only itself (the tests' records are freed by hand).
struct Owned {
    StepVars *v;
    // A new record starts without a holder, so the reference taken here is its first and the
    // release in the destructor is what frees it.
    explicit Owned(StepVars *v) : v(v) { v->get_ref("test"); }
    ~Owned() { v->rel_ref("test"); }
};

TEST(SharedStepVars, ACopyHoldsEveryValueAndSendsTheSameBytes) {
    // A record keeps only the address of the environment, so this vector has to outlive the
    // records made in the loop.
    Vector<string> env;
    struct Case {
        const char *what;
        std::function<void(StepVars &)> setup;
    };
    // The two fillings use seeds 3 and 5, which differ modulo 7, so an int field has another value
    // in each and a copy that yields a constant can't match both.
    const std::vector<Case> cases = {
        {"defaults", [](StepVars &) {}},
        {"every field",
         [](StepVars &v) {
             FillEveryField f(3);
             v.visit_fields(f);
         }},
        {"another filling",
         [](StepVars &v) {
             FillEveryField f(5);
             v.visit_fields(f);
         }},
        {"one limit and the environment",
         [&env](StepVars &v) {
             v.stack_proc_limit()._hard = 77;
             v.env_ref._index = 2;
             v.env_ref._env = &env;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Owned from(new StepVars);
        c.setup(*from.v);
        Owned copy(from.v->copyRecord());
        // Two different objects, so the equalities that follow don't compare a record with itself.
        EXPECT_NE(from.v, copy.v);
        EXPECT_TRUE(copy.v->sameValues(*from.v));
        EXPECT_EQ(field_dump(*from.v), field_dump(*copy.v));
        EXPECT_EQ(bytes_of(*from.v), bytes_of(*copy.v));
        // Compared by address: the copy names the same environment vector and doesn't make one of
        // its own.
        EXPECT_EQ(from.v->env_ref._env, copy.v->env_ref._env);
        // Copying must not create process limits in a record that had none, nor lose those that
        // were made.
        EXPECT_EQ(from.v->hasProcessLimits(), copy.v->hasProcessLimits());
    }
}

TEST(SharedStepVars, RecordsCompareByEveryValueTheyHold) {
    // Both vectors are empty, so the last case can differ only by which one is named: the
    // environment counts by identity, not by content.
    Vector<string> env, other_env;
    struct Case {
        const char *what;
        std::function<void(StepVars &)> change;
        bool same;
    };
    // The first three cases leave the records equal: a limit made by its accessor but never set,
    // or a text assigned the empty string, counts the same as one never touched.
    const std::vector<Case> cases = {
        {"nothing", [](StepVars &) {}, true},
        {"a limit made but left unset", [](StepVars &v) { v.core_proc_limit(); }, true},
        {"a text set to empty", [](StepVars &v) { v.comment = ""; }, true},
        {"the class", [](StepVars &v) { v.step_class = "small"; }, false},
        {"a number", [](StepVars &v) { v.blocking_factor = 3; }, false},
        {"a text made on first use", [](StepVars &v) { v.comment = "c"; }, false},
        {"the wall clock limit", [](StepVars &v) { v.wall_clock_limit._soft = 60; }, false},
        {"a process limit", [](StepVars &v) { v.saved_rss_limit()._soft = 9; }, false},
        {"what the user gave", [](StepVars &v) { v.user_specified()._flag = 1; }, false},
        {"a list", [](StepVars &v) { v.zb_user_list.insert(string("ann")); }, false},
        {"the environment named", [&](StepVars &v) { v.env_ref._env = &other_env; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Owned a(new StepVars), b(new StepVars);
        // Both records start from the same class and environment, which leaves the case's change
        // as the only difference between them.
        for (StepVars *v : {a.v, b.v}) {
            v->step_class = "batch";
            v->env_ref._env = &env;
        }
        c.change(*b.v);
        // The answer must be the same from either side, which matters where only one record has
        // had a limit or a text made, and the keys must be equal exactly when the values are.
        EXPECT_EQ(c.same, a.v->sameValues(*b.v));
        EXPECT_EQ(c.same, b.v->sameValues(*a.v));
        EXPECT_EQ(c.same, a.v->valueKey() == b.v->valueKey());
    }
}

TEST(SharedStepVars, AChangeThroughTheWriteAccessorLeavesTheOtherStepsRecordsAsTheyWere) {
    Step a, b, c;
    // The record has one holder here, so both edits write into it in place and no copy is made
    // before it is shared.
    a.editStepVars().step_class = "batch";
    a.editStepVars().wall_clock_limit._hard = 3600;
    b.shared_vars.share(a.shared_vars);
    c.shared_vars.share(a.shared_vars);
    ASSERT_EQ(3, a.shared_vars.holders());
    // The address shows later who still holds the original record, and the key, kept as a text,
    // shows that its values didn't move.
    const StepVars *shared = &a.stepVars();
    const std::string before = a.stepVars().valueKey();

    // A step that shares its record changes a copy of its own.
    b.editStepVars().step_class = "small";
    // The edit before this one already gave b its own record, so the count is back at one and this
    // write lands in that same copy.
    b.editStepVars().stack_proc_limit()._hard = 5;
    EXPECT_EQ("small", std::string(b.stepVars().step_class.data()));
    EXPECT_EQ(5, b.stepVars().stack_proc_limit()._hard);
    // Set on a before sharing, so it can have reached b only through the copy.
    EXPECT_EQ(3600, b.stepVars().wall_clock_limit._hard);
    EXPECT_FALSE(b.shared_vars.sharedWith(a.shared_vars));
    EXPECT_EQ(shared, &a.stepVars());
    EXPECT_EQ(shared, &c.stepVars());
    EXPECT_EQ(before, a.stepVars().valueKey());
    EXPECT_FALSE(c.stepVars().hasProcessLimits());
    // Making the copy gave up b's hold on the shared record: three holders become two.
    EXPECT_EQ(2, a.shared_vars.holders());
    EXPECT_EQ(1, b.shared_vars.holders());

    // So does the first holder, while another holds the record.
    a.editStepVars().hold = 1;
    // With two holders left, the edit moved a to a copy, and c remains alone with the original.
    EXPECT_EQ(0, c.stepVars().hold);
    EXPECT_EQ(shared, &c.stepVars());
    EXPECT_EQ(1, c.shared_vars.holders());

    // A record held by one is changed in place.
    const StepVars *own = &c.stepVars();
    c.editStepVars().hold = 2;
    EXPECT_EQ(own, &c.stepVars());
    EXPECT_EQ(1, a.stepVars().hold);
}

TEST(SharedStepVars, ADecodeIntoAStepThatSharesItsRecordLeavesTheOthersAlone) {
    // What a step update from the wire does: the step reads into its own.
    Step sent;
    sent.editStepVars().step_class = "small";
    sent.editStepVars().comment = "new";
    WireRecord w;
    ASSERT_TRUE(encode_element(w, &sent));

    Step *got = decode_object<Step>(w);
    ASSERT_NE(nullptr, got);
    // Taken before the step is used; the release at the end of the test is the last one and frees
    // it.
    got->get_ref("test");
    EXPECT_EQ("new", std::string(got->stepVars().comment.str().data()));
    Step other;
    other.editStepVars().step_class = "batch";
    // From here the step reads "batch" through the other step's record, so the second decode has
    // to part from that record before it writes.
    got->shared_vars.share(other.shared_vars);
    {
        // A fresh stream reads the same bytes from their beginning, and the non-null element makes
        // the decode fill the existing step.
        MzStream in(&w.block, 1);
        Element *e = got;
        ASSERT_TRUE(Element::route_decode(in, e));
    }
    EXPECT_EQ("small", std::string(got->stepVars().step_class.data()));
    EXPECT_EQ("batch", std::string(other.stepVars().step_class.data()));
    EXPECT_TRUE(other.stepVars().comment.empty());
    EXPECT_EQ(1, other.shared_vars.holders());
    got->rel_ref("test");
}

TEST(SharedStepVars, StepsOfOneRecordChangeTheirOwnOnSeveralThreadsAtOnce) {
    // Every step copies on its own thread while the others still read the
    // record they share: the count the copies take and give back is one.
    constexpr int N = 8;
    std::vector<Step *> steps;
    for (int i = 0; i < N; i++) steps.push_back(new Step);
    // Edited and shared before a thread starts, since share() requires that no other thread can
    // see the holder.
    steps[0]->editStepVars().step_class = "batch";
    for (int i = 1; i < N; i++) steps[i]->shared_vars.share(steps[0]->shared_vars);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; i++)
        threads.emplace_back([s = steps[i], i] {
            // The 50 compared is the priority a new record starts with; it must stay put however
            // many other steps have already copied. The loop bound is just a number of rounds.
            for (int k = 0; k < 50; k++) EXPECT_EQ(50, s->stepVars().user_priority);
            // Threads that find the count above one each take a copy, and a step left alone with
            // the record changes it in place, so any order must end with its own index.
            s->editStepVars().user_priority = i;
            EXPECT_EQ(i, s->stepVars().user_priority);
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(i, steps[i]->stepVars().user_priority);
        EXPECT_EQ("batch", std::string(steps[i]->stepVars().step_class.data()));
    }
    // No reference was ever taken on these steps, so they are deleted directly.
    for (Step *s : steps) delete s;
}

}  // namespace
