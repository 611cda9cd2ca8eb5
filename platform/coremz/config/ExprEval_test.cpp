// Evaluation of the daemons' expressions against machines, steps and jobs,
// and the statement contexts of the commands.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "coremz/config/ExprEval.h"
#include "testing/LogCapture.h"

namespace {

// A step as the negotiator's answers names: case-insensitive, each answer
// a new element (the caller's to free).
class StepLike : public Context {
  public:
    // The evaluator deallocates what it fetches, so a new element per call is needed; a shared one
    // would be let go again and again. Other names, such as Arch and Class, fall through to the
    // attributes added in SetUp.
    Element *fetch(const char *name) override {
        std::string n(name);
        for (char &c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n == "userqueuedjobs") return Element::allocate_int(3);
        if (n == "qdate") return Element::allocate_int(100);
        if (n == "jobiszorbane") return Element::allocate_int(0);
        return Context::fetch(name);
    }
    using Context::fetch;
};

class ExprEvalTest : public ::testing::Test {
  protected:
    // The values are picked to reach particular paths: Disk does not fit in 32 bits, Feature
    // becomes a set, and MZ_Version needs digit runs compared by value. Arch is on both machine
    // and step, so it shows which object was asked first.
    void SetUp() override {
        machine.addAttribute("LoadAvg", Element::allocate_float(1.5));
        machine.addAttribute("Arch", Element::allocate_string("x86_64"));
        machine.addAttribute("OpSys", Element::allocate_string("Linux"));
        machine.addAttribute("Machine", Element::allocate_string("node1"));
        machine.addAttribute("Memory", Element::allocate_int(4096));
        machine.addAttribute("Disk", new Int64Element(6000000000LL));
        machine.addAttribute("Feature", Element::allocate_array(std::vector<string>{"gpu", "ssd"}));
        machine.addAttribute("MZ_Version", Element::allocate_string("3.9.1"));
        step.addAttribute("Arch",
                          Element::allocate_string("ppc64"));  // hidden behind the machine's
        step.addAttribute("Class", Element::allocate_string("short"));
        job.addAttribute("step1", Element::allocate_int(0));
        job.addAttribute("step2", Element::allocate_int(1));
        job.addAttribute("machine.step1", Element::allocate_string("node1"));
    }

    // evaluate_bool's return and value, value preset to preset.
    std::pair<int, int> truth(const char *text, Context *c1, Context *c2 = nullptr,
                              Context *c3 = nullptr, int preset = -1) {
        EXPR *e = scan(text);
        EXPECT_NE(e, nullptr) << text;
        // The pair -99, -99 matches no expected result, so a text that does not parse also fails
        // the caller's comparison.
        if (e == nullptr) return {-99, -99};
        int value = preset;
        int rc = evaluate_bool(e, &value, c1, c2, c3);
        free_expr(e);
        // Only the sign of a failing return code is promised, so it is brought to -1. The value is
        // passed back as it stands, which lets a test see whether the preset was left alone.
        return {rc < 0 ? -1 : rc, value};
    }

    Context machine;
    StepLike step;
    Context job;
};

struct TruthCase {
    const char *text;
    int rc;     // 0 evaluated, -1 cannot be evaluated
    int value;  // the value (the preset -1 when it cannot be evaluated)
};

TEST_F(ExprEvalTest, RequirementsAgainstAMachine) {
    // Pool is defined nowhere, so the rows with it show when an undefined operand matters: after a
    // false && or a true || the result is known, otherwise it is not. "3.9.1" against "3.10" is
    // false for >= because the run 9 is less than 10. Ordering Memory against a string fails,
    // while == and != between them give an answer.
    const TruthCase cases[] = {
        {"REQUIREMENTS = (Arch == \"x86_64\") && (OpSys == \"Linux\")", 0, 1},
        {"REQUIREMENTS = (Arch == \"X86_64\") && (OpSys == \"linux\")", 0, 1},
        {"REQUIREMENTS = (Arch == \"x86_64\") && (OpSys != \"Linux\")", 0, 0},
        {"REQUIREMENTS = (Arch != \"x86_64\")", 0, 0},
        {"REQUIREMENTS = (Memory >= 4096)", 0, 1},
        {"REQUIREMENTS = (Memory >= 8192)", 0, 0},
        {"REQUIREMENTS = (Memory > 4095.5)", 0, 1},
        {"REQUIREMENTS = (Disk >= 5000000000)", 0, 1},
        {"REQUIREMENTS = (Disk < 2147483647)", 0, 0},
        {"REQUIREMENTS = (Feature == \"gpu\") && (Feature == \"SSD\")", 0, 1},
        {"REQUIREMENTS = (Feature == \"fpga\")", 0, 0},
        {"REQUIREMENTS = (Feature != \"fpga\")", 0, 1},
        {"REQUIREMENTS = (Machine == {\"node0\" \"node1\"} )", 0, 1},
        {"REQUIREMENTS = (Machine == {\"node0\" \"node2\"} )", 0, 0},
        {"REQUIREMENTS = (Machine != {\"node0\" \"node2\"})", 0, 1},
        {"REQUIREMENTS = ({\"node1\" \"node9\"} == Machine)", 0, 1},
        {"REQUIREMENTS = (Feature == {\"ssd\" \"gpu\"})", 0, 1},
        {"REQUIREMENTS = (Feature == {\"ssd\"})", 0, 0},
        {"REQUIREMENTS = (MZ_Version >= \"3.9\")", 0, 1},
        {"REQUIREMENTS = (MZ_Version >= \"3.10\")", 0, 0},
        {"REQUIREMENTS = (MZ_Version == \"3.9.1\")", 0, 1},
        {"REQUIREMENTS = (Memory == \"4096\")", 0, 0},
        {"REQUIREMENTS = (Memory != \"4096\")", 0, 1},
        {"REQUIREMENTS = (Memory >= \"4096\")", -1, -1},
        {"REQUIREMENTS = (Pool == 3)", -1, -1},
        {"REQUIREMENTS = (Arch == \"x86_64\") && (Pool == 3)", -1, -1},
        {"REQUIREMENTS = (Arch == \"ppc64\") && (Pool == 3)", 0, 0},
        {"REQUIREMENTS = (Arch == \"x86_64\") || (Pool == 3)", 0, 1},
        {"REQUIREMENTS = !(Pool == 3)", -1, -1},
        {"REQUIREMENTS = Arch", -1, -1},
        {"REQUIREMENTS = Feature", -1, -1},
        {"REQUIREMENTS = LoadAvg", 0, 1},
    };
    for (const TruthCase &c : cases) {
        // The preset is -1, a value evaluate_bool does not store, so a failing row also proves
        // that nothing was written.
        auto [rc, value] = truth(c.text, &machine);
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST_F(ExprEvalTest, NamesResolveThroughTheContextsInOrder) {
    // Arch is the machine's when the machine comes first, the step's when
    // the step does; a null context is passed over.
    EXPECT_EQ(truth("R = (Arch == \"x86_64\") && (Class == \"short\")", &machine, &step, &job),
              std::make_pair(0, 1));
    // With the step first its "ppc64" is found and the machine's "x86_64" is not reached.
    EXPECT_EQ(truth("R = (Arch == \"ppc64\")", &step, &machine), std::make_pair(0, 1));
    // The job is absent, so step1 is undefined; true && undefined stays undefined, and the preset
    // 1 must survive. The next check adds the job and gets a real 1.
    EXPECT_EQ(truth("R = (Arch == \"ppc64\") && (step1 == 0)", nullptr, nullptr, &step, 1),
              std::make_pair(-1, 1));
    EXPECT_EQ(truth("R = (Arch == \"ppc64\") && (step1 == 0)", nullptr, &step, &job),
              std::make_pair(0, 1));
    EXPECT_EQ(truth("R = (qdate == 100) && (QDATE == 100)", &machine, &step), std::make_pair(0, 1));
    // Neither of these two objects knows qdate, so the same name that had a value through the step
    // now fails.
    EXPECT_EQ(truth("R = (qdate == 100)", &machine, &job), std::make_pair(-1, -1));
    // An expression without names needs no object at all.
    EXPECT_EQ(truth("R = 1 < 2", nullptr), std::make_pair(0, 1));
}

TEST_F(ExprEvalTest, DependencyAgainstTheJob) {
    // step1 ended with 0, step2 with 1, step3 has not ended yet.
    const TruthCase cases[] = {
        {"DEPENDENCY = ((step1 == 0) || (step2 != 0))", 0, 1},
        {"DEPENDENCY = ((step1 == 0) && (step2 == 0))", 0, 0},
        {"DEPENDENCY = ((step1 != 0) && (step3 == 0))", 0, 0},
        {"DEPENDENCY = ((step3 == 0) || (step1 == 0))", 0, 1},
        {"DEPENDENCY = ((step3 == 0) || (step1 != 0))", -1, 1},
        {"DEPENDENCY = ((step3 == 0) && (step1 == 0))", -1, 1},
        {"DEPENDENCY = (step3 == 0)", -1, 1},
        {"DEPENDENCY = (machine.step1 == \"node1\")", 0, 1},
        {"DEPENDENCY = (step1 == 0) && (step2 >= 1) && !(step2 == 2)", 0, 1},
    };
    for (const TruthCase &c : cases) {
        // The preset is 1 here, so a failing row is expected to keep 1. An evaluation that failed
        // but stored 0 would show up. With step3 undefined, (step1 != 0) && (step3 == 0) is still
        // 0, because its left side is false.
        auto [rc, value] = truth(c.text, &job, nullptr, nullptr, 1);
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST_F(ExprEvalTest, MachprioAndSysprioValues) {
    EXPR *machprio = scan("MACHPRIO = 0 - (LoadAvg)");
    ASSERT_NE(machprio, nullptr);
    double prio = 0;
    EXPECT_EQ(evaluate_float(machprio, &prio, &machine), 0);
    EXPECT_DOUBLE_EQ(prio, -1.5);
    // A machine that does not report its load cannot be ranked by it.
    Context silent;
    // The 7 is a marker: if it is still there after the failure, the output was not written.
    prio = 7;
    EXPECT_LT(evaluate_float(machprio, &prio, &silent), 0);
    EXPECT_EQ(prio, 7);
    free_expr(machprio);

    // The value in a failing row is the 0 that the loop starts from. 2147483647 + 1 fails because
    // the 64-bit 2147483648 does not fit an int, yet taking 2 away brings it back to 2147483646. 0
    // - 100 / 3.0 is about -33.3 and is cut towards zero, to -33.
    struct {
        const char *text;
        int rc;
        int value;
    } ints[] = {
        {"SYSPRIO = 0", 0, 0},
        {"SYSPRIO = (UserQueuedJobs * 10) + QDate", 0, 130},
        {"SYSPRIO = 0 - QDate", 0, -100},
        {"SYSPRIO = QDate / 3", 0, 33},
        {"SYSPRIO = QDate / 3.0", 0, 33},
        {"SYSPRIO = 0 - QDate / 3.0", 0, -33},
        {"SYSPRIO = JobIsZorbane == 0", 0, 1},
        {"SYSPRIO = 2147483647 + 1", -1, 0},
        {"SYSPRIO = 2147483647 + 1 - 2", 0, 2147483646},
        {"SYSPRIO = -2147483648", 0, -2147483647 - 1},
        {"SYSPRIO = 1e10", -1, 0},
        {"SYSPRIO = UserHoldTime", -1, 0},
        {"SYSPRIO = QDate / 0", -1, 0},
        {"SYSPRIO = \"high\"", -1, 0},
    };
    for (const auto &c : ints) {
        EXPR *e = scan(c.text);
        ASSERT_NE(e, nullptr) << c.text;
        int value = 0;
        // step answers UserQueuedJobs with 3 and QDate with 100, whatever the case of the name, so
        // the second row gives 3 * 10 + 100 = 130.
        int rc = evaluate_int(e, &value, &step);
        EXPECT_EQ(rc < 0 ? -1 : rc, c.rc) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        // The single-result form gives the value, or a negative number.
        int direct = evaluate_int(e, &step);
        // In a row that succeeds the direct form may be negative as well, as with -100, so the
        // sign alone is tested only where failure is expected.
        if (c.rc == 0)
            EXPECT_EQ(direct, c.value) << c.text;
        else
            EXPECT_LT(direct, 0) << c.text;
        free_expr(e);
    }
}

TEST_F(ExprEvalTest, OperatorsComputeByValue) {
    // Results are read as double so that one table can hold integers, 64-bit integers, floats and
    // truth values. 0 - 9223372036854775807 - 1 is still the smallest 64-bit number, and only the
    // last - 1 overflows. -7 / 2 is -3, cut towards zero, while 7.0 / 2 keeps its half because one
    // operand is a float.
    struct {
        const char *text;
        int rc;
        double value;
    } cases[] = {
        {"X = 2 + 3 * 4", 0, 14},
        {"X = (2 + 3) * 4", 0, 20},
        {"X = 10 - 4 - 3", 0, 3},
        {"X = 10 - (4 - 3)", 0, 9},
        {"X = -2 * -3", 0, 6},
        {"X = 7 / 2", 0, 3},
        {"X = -7 / 2", 0, -3},
        {"X = 7.0 / 2", 0, 3.5},
        {"X = 1 / 0.0", -1, 0},
        {"X = 1.5e308 * 10", -1, 0},
        {"X = 2147483647 + 1", 0, 2147483648.0},
        {"X = 2147483648 - 1 == 2147483647", 0, 1},
        {"X = 9223372036854775807 + 1", -1, 0},
        {"X = 0 - 9223372036854775807 - 1 - 1", -1, 0},
        {"X = 3000000000 * 3", 0, 9000000000.0},
        {"X = 9007199254740993 > 9007199254740992.0", 0, 1},
        {"X = 1 == 1.0", 0, 1},
        {"X = !(1 == 2) && 1 < 2 || FALSE", 0, 1},
        {"X = TRUE + 1", 0, 2},
        {"X = \"a\" + 1", -1, 0},
        {"X = \"a\" < \"B\"", 0, 1},
        {"X = \"node9\" < \"node10\"", 0, 1},
        {"X = \"abc\" <= \"ABC\"", 0, 1},
        {"X = {1 2} == {2 1 1}", 0, 1},
        {"X = 2 == {1 2.0}", 0, 1},
        {"X = {1 2} < 3", -1, 0},
        {"X = -\"a\"", -1, 0},
        {"X = !\"a\"", -1, 0},
    };
    for (const auto &c : cases) {
        EXPR *e = scan(c.text);
        ASSERT_NE(e, nullptr) << c.text;
        double value = 0;
        // A null object is enough because no text in the table uses a name.
        int rc = evaluate_float(e, &value, nullptr);
        EXPECT_EQ(rc < 0 ? -1 : rc, c.rc) << c.text;
        EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        free_expr(e);
    }
}

TEST_F(ExprEvalTest, ValuesThatAreNotTruthsOrNumbersFail) {
    Context holder;
    // A Context is neither a number, a string nor an array, so looking it up gives an error
    // element, and comparing that with 1 is an error too.
    Context *object = new Context;  // the holder's to free
    holder.addAttribute("Object", object);
    holder.addAttribute("Text", Element::allocate_string("yes"));
    for (const char *text :
         {"X = Object", "X = Object == 1", "X = Text", "X = {1 2}", "X = Text && TRUE"}) {
        EXPR *e = scan(text);
        ASSERT_NE(e, nullptr) << text;
        int value = -1;
        // The set and the text do have values, but truth accepts neither, so the failure comes at
        // the last step, not during the look-up.
        EXPECT_LT(evaluate_bool(e, &value, &holder), 0) << text;
        EXPECT_EQ(value, -1) << text;
        free_expr(e);
    }
    EXPECT_EQ(object->display_ref(), 0);  // still there: evaluation left the object alone
}

// The element kinds of results, as the commands and the set reader see
// them.
TEST(ExprStatements, ContextEvaluatesNamedStatements) {
    CONTEXT *c = create_context();
    ASSERT_EQ(store_stmt_c(scan("Memory = 0"), c), 0);
    ASSERT_EQ(store_stmt_c(scan("DUMMY = (Memory >= 1024)"), c), 0);
    int err = -1;
    // DUMMY is worked out through the statement Memory: 0 >= 1024 is false, a defined value, so
    // err is 0 and the result is not null.
    ELEM *v = eval_c("DUMMY", c, nullptr, nullptr, &err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(err, 0);
    // Element types are compared with plain numbers in this test, so renumbering them in the
    // enumeration makes it fail.
    EXPECT_EQ(v->type, 21);
    EXPECT_EQ(v->i_val, 0);
    free_elem(v);

    // A statement of the same name (any case) replaces the first.
    ASSERT_EQ(store_stmt_c(scan("dummy = Memory + 1"), c), 0);
    // Still two, Memory and the new dummy. The old DUMMY was freed by the store, so a pointer to
    // it could no longer be used.
    EXPECT_EQ(c->statements.size(), 2u);
    v = eval_c("DUMMY", c, nullptr, nullptr, &err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, 20);
    EXPECT_EQ(v->i_val, 1);
    free_elem(v);

    // The expected type depends on the operands and not on the size of the result: Memory is the
    // integer 0, and times 2.5 it is still a float.
    struct {
        const char *stmt;
        int type;
    } kinds[] = {
        {"V = \"text\"", 18},     {"V = 0.5", 19},   {"V = 7", 20},
        {"V = 1 < 2", 21},        {"V = {1 2}", 25}, {"V = 3000000000", 27},
        {"V = Memory * 2.5", 19},
    };
    for (const auto &k : kinds) {
        // Each pass replaces the V of the pass before. The value from eval_c belongs to the caller
        // and is freed apart from the statement.
        ASSERT_EQ(store_stmt_c(scan(k.stmt), c), 0) << k.stmt;
        v = eval_c("V", c, nullptr, nullptr, &err);
        ASSERT_NE(v, nullptr) << k.stmt;
        EXPECT_EQ(v->type, k.type) << k.stmt;
        free_elem(v);
    }

    // Names the statements do not have come from the objects.
    Context bp;
    bp.addAttribute("Size", Element::allocate_int(512));
    bp.addAttribute("Tags", Element::allocate_array(std::vector<int>{1, 2}));
    ASSERT_EQ(store_stmt_c(scan("W = Size + Memory"), c), 0);
    // Size is not a statement and comes from bp as 512; Memory is one and adds its 0.
    v = eval_c("W", c, &bp, nullptr, &err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->i_val, 512);
    free_elem(v);
    ASSERT_EQ(store_stmt_c(scan("T = Tags"), c), 0);
    // bp is passed as the second object behind a null first one, which lookup has to step over.
    v = eval_c("T", c, nullptr, &bp, &err);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->type, EXPR_SET);
    ASSERT_EQ(v->member_count(), 2);
    EXPECT_EQ(v->members[0]->type, EXPR_INTEGER);
    EXPECT_EQ(v->members[1]->i_val, 2);
    free_elem(v);

    // No statement, an undefined name, statements naming each other.
    LogCapture quiet(D_ALWAYS);
    EXPECT_EQ(eval_c("Missing", c, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, 1);
    // Without bp nothing defines Size, so the same W that gave 512 is now undefined and comes back
    // as null.
    EXPECT_EQ(eval_c("W", c, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, 1);
    // A and B name each other without end. The depth limit turns the innermost look-up into an
    // error, which passes up through each + 1 to the top.
    ASSERT_EQ(store_stmt_c(scan("A = B + 1"), c), 0);
    ASSERT_EQ(store_stmt_c(scan("B = A + 1"), c), 0);
    EXPECT_EQ(eval_c("A", c, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, 1);
    // A null context counts as having no statement, and a null err is simply not written.
    EXPECT_EQ(eval_c("A", nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(store_stmt_c(nullptr, c), -1);
    free_context(c);
}

// Statements that name others more than once: each level doubles the work,
// so the evaluation is bounded in all, not only in depth. Found by the
// expression fuzz target (a statement naming itself several times ran for
// hours); the chain below stays within the bound and keeps its value.
TEST(ExprStatements, WorkOfStatementsNamingEachOtherIsBounded) {
    LogCapture quiet(D_ALWAYS | D_EXPR);
    CONTEXT *c = create_context();
    // Depth alone would allow about 3^32 evaluations here; the limit on look-ups in all ends it
    // after 4096. err starts at 0, so the 1 below must have been written by eval_c.
    ASSERT_EQ(store_stmt_c(scan("A = A + A + A"), c), 0);
    int err = 0;
    EXPECT_EQ(eval_c("A", c, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, 1);
    // scan_rhs takes the name apart from the text, where scan reads both from one statement. The 0
    // from the store also shows that the text parsed, since a null statement would give -1.
    ASSERT_EQ(store_stmt_c(scan_rhs("FUZZ", "F+UZUZ-UZ--T-FUZZ-FALT--w"), c), 0);
    EXPECT_EQ(eval_c("FUZZ", c, nullptr, nullptr, &err), nullptr);
    // Ten levels of two names each: 2^10 look-ups, a defined value.
    ASSERT_EQ(store_stmt_c(scan("L0 = 1"), c), 0);
    // L10 looks up L9 twice, L8 four times, and so on to L0 1024 times: 2046 look-ups in all,
    // below the limit of 4096. Lowering that limit under 2046 would break this chain.
    for (int i = 1; i <= 10; i++) {
        std::string s = "L" + std::to_string(i) + " = L" + std::to_string(i - 1) + " + L" +
                        std::to_string(i - 1);
        ASSERT_EQ(store_stmt_c(scan(s.c_str()), c), 0);
    }
    ELEM *v = eval_c("L10", c, nullptr, nullptr, &err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(v->i_val, 1024);
    free_elem(v);
    free_context(c);
}

// Objects that answer with new elements and objects that lend their own
// attributes are both evaluated without leaks or double frees (the
// sanitizer build checks).
TEST_F(ExprEvalTest, FetchedValuesAreFreedOnce) {
    // QDate and UserQueuedJobs come as new elements from the step, Arch from its attributes and
    // Feature from the machine, so one expression goes through each way of fetching.
    EXPR *e =
        scan("X = (QDate + UserQueuedJobs > 0) && (Arch == \"x86_64\") && (Feature == \"gpu\")");
    ASSERT_NE(e, nullptr);
    for (int i = 0; i < 1000; i++) {
        int value = 0;
        ASSERT_EQ(evaluate_bool(e, &value, &step, &machine), 0);
        // The false Arch comparison decides the result, but && does not skip its other operand, so
        // Feature is still fetched and let go in each round.
        ASSERT_EQ(value, 0);  // the step's Arch is ppc64
    }
    free_expr(e);
    // After a thousand evaluations the machine must still hold its own Feature array. One release
    // too many in a round would have destroyed it by now.
    Element *again = machine.fetch("Feature");
    ASSERT_NE(again, nullptr);
    string members;
    again->to_string(members);
    EXPECT_STREQ(members.data(), "gpu ssd");
    again->deallocate();
}

}  // namespace
