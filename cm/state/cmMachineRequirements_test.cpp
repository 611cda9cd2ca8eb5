// The kept REQUIREMENTS results: the same answers as a fresh parse and
// evaluation over a table of texts and machines, only texts of the
// machine's fixed properties kept, every kept result dropped by a startd
// update, a scheduler told of changes or a new machine, and the vector map
// of a second step of the same text evaluating nothing yet giving the same
// map.
#include "cm/state/cmMachineRequirements.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/state/ServerPathMoves.h"
#include "coremz/config/ExprEval.h"
#include "coremz/wire/MzStream.h"
#include "testing/SchedulingFixture.h"

namespace {

class RequirementMemoTest : public SchedulingFixture {
  protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        RequirementMemo::mine().clear();
        step = loose_step();
        first_node(step)->initiator_count = 1;
        first_node(step)->min_instances = 1;
        struct Shape {
            const char *name;
            int64_t memory;
            int cpus;
            const char *arch;
            double load;
        };
        for (const Shape &s :
             {Shape{"small", 1024, 1, "x86_64", 0.5}, Shape{"big", 65536, 16, "x86_64", 12.0},
              Shape{"odd", 8192, 4, "ppc64", 2.0}}) {
            cmMachine *m = machine(s.name, {"batch"}, 2, false);
            m->real_memory = s.memory;
            m->cpus = s.cpus;
            m->architecture = s.arch;
            m->opsys = "Linux";
            m->load_average = s.load;
            table.push_back(m);
        }
    }

    // cmMachine::checkStepRequirements's answer from a parse of its own.
    int fresh(const char *text, cmMachine *m) {
        EXPR *e = scan_rhs("REQUIREMENTS", text);
        const int rc = m->requirementsResult(e, step);
        free_expr(e);
        return rc;
    }

    // A startd update that sets the machine's memory, as its startd sends
    // it.
    void startd_memory(cmMachine *m, int64_t memory) {
        MzMachine r{m->name()};
        r.set_startd_state(string("Idle"));
        r.set_load_average(m->load_average);
        r.set_cpus(m->cpus);
        r.set_real_memory(memory);
        r.set_disk(1 << 20);
        r.set_swap_space(1 << 20);
        datum block{nullptr, 0};
        {
            MzStream out(&block, 0);
            Element::route_encode(out, &r);
            out.endofrecord(1);
        }
        {
            MzStream in(&block, 1);
            EXPECT_EQ(m->startdInfo(in), 1);
        }
        std::free(block.dptr);
        ServerPathMoves::wait_idle();
    }

    cmStep *step = nullptr;
    std::vector<cmMachine *> table;
};

TEST_F(RequirementMemoTest, KeptResultsEqualAFreshEvaluationAndOnlyFixedPropertiesAreKept) {
    struct Case {
        const char *text;
        bool kept;
    };
    const Case cases[] = {
        {"(Memory >= 8192) && (Cpus >= 1)", true},
        {"Memory > 70000", true},
        {"(Arch == \"x86_64\") && (OpSys == \"Linux\")", true},
        {"Machine == \"odd\" || Machine == {\"small\" \"none\"}", true},
        {"(memory * 2 > disk) || (VIRTUALMEMORY < 0) || (Speed >= 0)", true},
        {"Memory / 0 > 1", true},  // no value: -8 on every machine
        {"LoadAvg < 4.0", false},  // the load moves as steps start
        {"Nonesuch == 1", false},  // undefined: the step or job may know it
        {"(Memory > 1) && (State == \"Idle\")", false},
    };
    RequirementMemo &memo = RequirementMemo::mine();
    for (const Case &c : cases) {
        ParsedExpr e = cached_rhs("REQUIREMENTS", c.text);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(RequirementMemo::machineOnly(e.get()), c.kept) << c.text;
        for (int round = 0; round < 2; round++) {
            const uint64_t before = memo.evaluations;
            RequirementMemo::Entry *x = memo.entry(e);
            for (cmMachine *m : table)
                EXPECT_EQ(memo.check(x, m, step), fresh(c.text, m))
                    << c.text << " on " << m->name().data();
            const uint64_t made = memo.evaluations - before;
            EXPECT_EQ(made, round == 1 && c.kept ? 0u : table.size())
                << c.text << " round " << round;
        }
    }
    // The answers themselves, for the first texts.
    ParsedExpr e = cached_rhs("REQUIREMENTS", "(Memory >= 8192) && (Cpus >= 1)");
    RequirementMemo::Entry *x = memo.entry(e);
    EXPECT_EQ(memo.check(x, table[0], step), -9);
    EXPECT_EQ(memo.check(x, table[1], step), 0);
    EXPECT_EQ(memo.check(x, table[2], step), 0);
    ParsedExpr bad = cached_rhs("REQUIREMENTS", "Memory / 0 > 1");
    EXPECT_EQ(memo.check(memo.entry(bad), table[0], step), -8);
}

TEST_F(RequirementMemoTest, AMachineUpdateOrAToldChangeDropsTheKeptResults) {
    RequirementMemo &memo = RequirementMemo::mine();
    ParsedExpr e = cached_rhs("REQUIREMENTS", "Memory >= 4096");
    cmMachine *small = table[0];
    EXPECT_EQ(memo.check(memo.entry(e), small, step), -9);
    // The startd reports more memory.
    startd_memory(small, 16384);
    EXPECT_EQ(small->real_memory, 16384);
    uint64_t before = memo.evaluations;
    EXPECT_EQ(memo.check(memo.entry(e), small, step), 0);
    EXPECT_EQ(memo.evaluations, before + 1);
    // Kept again until a scheduler is told of a change (a reconfigured
    // machine), which drops them too.
    before = memo.evaluations;
    EXPECT_EQ(memo.check(memo.entry(e), small, step), 0);
    EXPECT_EQ(memo.evaluations, before);
    small->real_memory = 1024;  // changed behind the memo's back ...
    Hard scheduler;
    scheduler.inform_changes(small);  // ... and told
    EXPECT_EQ(memo.check(memo.entry(e), small, step), -9);
    // A machine made anew (which may take a freed number) drops them as
    // well.
    before = memo.evaluations;
    memo.check(memo.entry(e), small, step);
    EXPECT_EQ(memo.evaluations, before);
    machine("late", {"batch"}, 2, false);
    memo.check(memo.entry(e), small, step);
    EXPECT_EQ(memo.evaluations, before + 1);
}

TEST_F(RequirementMemoTest, ASecondStepOfTheSameTextGetsTheSameMapWithoutEvaluating) {
    const char *text = "(Memory >= 8192) && (Arch == \"x86_64\")";
    first_node(step)->requirements = text;
    cmStep *other = loose_step();
    first_node(other)->initiator_count = 1;
    first_node(other)->min_instances = 1;
    first_node(other)->requirements = text;
    Hard scheduler;
    RequirementMemo &memo = RequirementMemo::mine();
    scheduler.create_vector_map(step);
    const uint64_t after_first = memo.evaluations;
    EXPECT_GE(after_first, table.size());
    scheduler.create_vector_map(other);
    EXPECT_EQ(memo.evaluations, after_first) << "every machine's answer was kept";
    auto bits = [](cmStep *s) {
        string out;
        s->_node_machines[0]->output_vector(out);
        return std::string(out.data());
    };
    EXPECT_EQ(bits(other), bits(step));
    EXPECT_EQ(other->_node_map, step->_node_map);
    EXPECT_EQ(std::string(other->_query_message.data()), std::string(step->_query_message.data()));
    EXPECT_EQ(other->_node_map[table[0]->machine_index], -9);
    EXPECT_GT(other->_node_map[table[1]->machine_index], 0);
    EXPECT_EQ(other->_node_map[table[2]->machine_index], -9);
    EXPECT_NE(std::string(other->_query_message.data())
                  .find("Machine small cannot be used: REQUIREMENTS not met.\n"),
              std::string::npos);
    // With nothing kept the map is the same.
    memo.clear();
    cmStep *third = loose_step();
    first_node(third)->initiator_count = 1;
    first_node(third)->min_instances = 1;
    first_node(third)->requirements = text;
    scheduler.create_vector_map(third);
    EXPECT_EQ(bits(third), bits(step));
    EXPECT_EQ(std::string(third->_query_message.data()), std::string(step->_query_message.data()));
}

}  // namespace

// A machine's START, kept per machine: the same answers as a fresh
// evaluation for the step, kept only for texts of the machine's own values
// (LoadAvg among them), made again when the load moves or a record
// changes, and never kept for a step that answers a name itself.
TEST_F(RequirementMemoTest, KeptStartValuesEqualAFreshEvaluationForTheStep) {
    struct Case {
        const char *text;
        bool kept;
    };
    const Case cases[] = {
        {"(LoadAvg < 4.0) && (Cpus >= 1)", true},
        {"(loadavg * 2 < Memory) || (Arch == \"ppc64\")", true},
        {"LoadAvg / 0 > 1", true},  // not evaluable anywhere
        {"(LoadAvg < 64.0) && (State == \"Idle\")", false},
        {"UserQueuedJobs < 5", false},  // the step's own value
        {"Nonesuch == 1", false},
    };
    RequirementMemo &memo = RequirementMemo::mine();
    auto fresh_start = [&](const ParsedExpr &e, cmStep *s, cmMachine *m) {
        int v = -7;
        const int rc = evaluate_bool(e.get(), &v, s, m, nullptr);
        return rc < 0 ? -1 : v;
    };
    auto kept_start = [&](const ParsedExpr &e, cmStep *s, cmMachine *m) {
        int v = -7;
        const int rc = memo.start(e, s, m, &v);
        return rc < 0 ? -1 : v;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ParsedExpr e = cached_rhs("START", c.text);
        ASSERT_NE(e, nullptr);
        for (int round = 0; round < 2; round++) {
            const uint64_t before = memo.evaluations;
            for (cmMachine *m : table) {
                EXPECT_EQ(kept_start(e, step, m), fresh_start(e, step, m)) << m->name().data();
                int v = -7;
                const int rc = memo.start(string(c.text), step, m, &v);
                EXPECT_EQ(rc < 0 ? -1 : v, fresh_start(e, step, m)) << "by text";
            }
            const uint64_t made = memo.evaluations - before;
            if (c.kept) {
                EXPECT_EQ(made, round == 0 ? table.size() : 0u);
            } else {
                EXPECT_EQ(made, 0u) << "evaluated afresh, outside the memo";
            }
        }
    }

    ParsedExpr e = cached_rhs("START", "LoadAvg < 4.0");
    cmMachine *big = table[1];  // load 12
    EXPECT_EQ(kept_start(e, step, big), 0);
    // The load moves: made again.
    big->load_average = 1.0;
    EXPECT_EQ(kept_start(e, step, big), 1);
    // A changed record (a startd update, a scheduler told) drops it too.
    const uint64_t before = memo.evaluations;
    EXPECT_EQ(kept_start(e, step, big), 1);
    EXPECT_EQ(memo.evaluations, before);
    RequirementMemo::machinesChanged();
    EXPECT_EQ(kept_start(e, step, big), 1);
    EXPECT_EQ(memo.evaluations, before + 1);

    // A machine's text changes: its own parse is kept with the text.
    auto by_text = [&](const char *text, cmMachine *m) {
        int v = -7;
        const int rc = memo.start(string(text), step, m, &v);
        return rc < 0 ? -1 : v;
    };
    EXPECT_EQ(by_text("LoadAvg < 4.0", big), 1);
    EXPECT_EQ(by_text("LoadAvg > 4.0", big), 0);
    EXPECT_EQ(by_text("LoadAvg > ", big), -1) << "a text that does not parse";
    EXPECT_EQ(by_text("LoadAvg < 4.0", big), 1);

    // A step with a value of that name of its own is asked first.
    cmStep *own = loose_step();
    own->addAttribute("LoadAvg", Element::allocate_float(9.0));
    EXPECT_EQ(kept_start(e, own, big), 0);
    EXPECT_EQ(fresh_start(e, own, big), 0);
    EXPECT_EQ(kept_start(e, step, big), 1) << "the other step's value is the machine's";
}

// What the classic cycle reads to pass over a step without evaluating:
// nothing before a check or a step-first evaluation kept it, then exactly
// what they answered, and nothing again once a machine changed, the load
// moved or the text is not one the memo keeps.
TEST_F(RequirementMemoTest, KeptValuesAreWhatTheEvaluationsLeftAndNothingOnceStale) {
    RequirementMemo &memo = RequirementMemo::mine();
    cmMachine *small = table[0], *big = table[1];
    const ParsedExpr req = cached_rhs("REQUIREMENTS", "Memory >= 4096");
    const ParsedExpr loose = cached_rhs("REQUIREMENTS", "(Memory >= 4096) && (State == \"Idle\")");
    const ParsedExpr pref = cached_rhs("PREFERENCES", "(LoadAvg < 4.0) && (Cpus >= 8)");
    ASSERT_NE(req, nullptr);
    ASSERT_NE(loose, nullptr);
    ASSERT_NE(pref, nullptr);

    EXPECT_EQ(memo.keptCheck(req, small), 1) << "nothing kept yet";
    EXPECT_EQ(memo.keptStepFirst(pref, small), 2) << "nothing kept yet";
    EXPECT_EQ(memo.size(), 0u) << "asking makes no entry";

    for (cmMachine *m : table) {
        SCOPED_TRACE(m->name().data());
        const int rc = memo.check(memo.entry(req), m, step);
        EXPECT_EQ(memo.keptCheck(req, m), rc);
        memo.check(memo.entry(loose), m, step);
        EXPECT_EQ(memo.keptCheck(loose, m), 1) << "a text that names the state is not kept";
        int v = -7;
        ASSERT_EQ(memo.stepFirst(pref, step, m, &v), 0);
        EXPECT_EQ(memo.keptStepFirst(pref, m), v);
    }
    EXPECT_EQ(memo.keptCheck(req, small), -9);
    EXPECT_EQ(memo.keptCheck(req, big), 0);
    EXPECT_EQ(memo.keptStepFirst(pref, big), 0) << "load 12";

    big->load_average = 1.0;
    EXPECT_EQ(memo.keptStepFirst(pref, big), 2) << "the load moved";
    int v = -7;
    ASSERT_EQ(memo.stepFirst(pref, step, big, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(memo.keptStepFirst(pref, big), 1);

    RequirementMemo::machinesChanged();
    EXPECT_EQ(memo.keptCheck(req, small), 1);
    EXPECT_EQ(memo.keptStepFirst(pref, big), 2);

    // The step's own value of a name comes first: the caller asks.
    EXPECT_FALSE(RequirementMemo::answersOwnName(pref.get(), step));
    cmStep *own = loose_step();
    own->addAttribute("Cpus", Element::allocate_int(32));
    EXPECT_TRUE(RequirementMemo::answersOwnName(pref.get(), own));
    EXPECT_FALSE(RequirementMemo::answersOwnName(req.get(), own));
}
