// The checks of a step against one machine on hand-built machines and
// steps: check_machine's order of refusals, the memory rules, START and
// START_CLASS, the resource fit and the slot count, the adapter checks.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/ReasonText.h"
#include "cm/state/cmCpuManager.h"
#include "coremz/model/ClassRules.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "testing/LogCapture.h"
#include "testing/SchedulingFixture.h"

namespace {

// The collected reasons keep each text once, in the order first given,
// across clears and many texts.
TEST(SchedulingReasonsTest, EachTextOnceInTheOrderFirstAddedAcrossClears) {
    // The reasons are static and outlive a test, so both tests of this suite clear them at the
    // start and again at the end.
    SchedulingReasons::clear();
    const char *const given[] = {"a\n", "b\n", "a\n", "c\n", "b\n", "c\n", "d\n"};
    for (const char *t : given) SchedulingReasons::add(string(t));
    std::vector<std::string> got;
    for (const string &r : SchedulingReasons::reasons) got.push_back(r.data());
    EXPECT_EQ(got, (std::vector<std::string>{"a\n", "b\n", "c\n", "d\n"}));
    EXPECT_TRUE(SchedulingReasons::has("c\n"));

    // After a clear the same texts are new again, whatever the count.
    for (int round = 0; round < 3; round++) {
        SchedulingReasons::clear();
        EXPECT_FALSE(SchedulingReasons::has("a\n"));
        // Adds the first two, three or four texts of given, so round 1 repeats a and round 2
        // reaches c; the a added afterwards is a repeat in every round.
        for (int i = 0; i < 2 + round; i++) SchedulingReasons::add(string(given[i]));
        SchedulingReasons::add(string("a\n"));
        got.clear();
        for (const string &r : SchedulingReasons::reasons) got.push_back(r.data());
        std::vector<std::string> want{"a\n", "b\n"};
        if (round == 2) want.push_back("c\n");
        EXPECT_EQ(got, want) << "round " << round;
    }

    // Many distinct texts, each given twice.
    SchedulingReasons::clear();
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < 2000; i++)
            SchedulingReasons::add(
                string(("Machine node" + std::to_string(i) + " is full.\n").c_str()));
    ASSERT_EQ(SchedulingReasons::reasons.size(), 2000u);
    EXPECT_STREQ(SchedulingReasons::reasons[1234].data(), "Machine node1234 is full.\n");

    // A list put back behind the index (as the top-dog search restores the
    // reasons it saved): its texts are still found, and the ones it no
    // longer holds are new; one of the length indexed shows itself only by
    // the texts at the places indexed.
    for (const std::vector<std::string> &back :
         {std::vector<std::string>{"y\n", "z\n", "w\n"}, std::vector<std::string>{"y\n"},
          std::vector<std::string>{"y\n", "z\n"}}) {
        SchedulingReasons::clear();
        SchedulingReasons::add(string("x\n"));
        SchedulingReasons::add(string("y\n"));
        // reasons is emptied directly, without clear(), so the index still knows x and y while the
        // list no longer holds them. The three lists put back are longer than those two texts,
        // shorter, and of the same length.
        SchedulingReasons::reasons.clear();
        for (const std::string &t : back) SchedulingReasons::reasons.push_back(string(t.c_str()));
        // y is in each list put back and adds nothing; the first x is new, since the list no
        // longer has it, and the second repeats it.
        for (const char *t : {"y\n", "x\n", "x\n"}) SchedulingReasons::add(string(t));
        got.clear();
        for (const string &r : SchedulingReasons::reasons) got.push_back(r.data());
        std::vector<std::string> want = back;
        want.push_back("x\n");
        EXPECT_EQ(got, want);
    }
    SchedulingReasons::clear();
}

// A recording keeps every text the reasons do not hold yet, equal ones
// too, and nothing of those they hold; replayed in order it leaves the
// reasons as the adds themselves would have.
TEST(SchedulingReasonsTest, ARecordingReplayedGivesTheReasonsOfThePlainAdds) {
    const std::vector<std::string> before{"a\n", "b\n"};
    const std::vector<std::string> walk{"b\n", "c\n", "a\n", "c\n", "d\n", "b\n"};
    auto texts = [] {
        std::vector<std::string> got;
        for (const string &r : SchedulingReasons::reasons) got.push_back(r.data());
        return got;
    };
    SchedulingReasons::clear();
    for (const std::string &t : before) SchedulingReasons::add(string(t.c_str()));
    // The plain result is a, b, c, d: of the six texts walked, both b, the a and the second c add
    // nothing.
    for (const std::string &t : walk) SchedulingReasons::add(string(t.c_str()));
    const std::vector<std::string> plain = texts();

    SchedulingReasons::clear();
    for (const std::string &t : before) SchedulingReasons::add(string(t.c_str()));
    std::vector<string> recorded;
    // While recording points to a list, add() writes there and leaves reasons alone. It has to be
    // null again before the replay, which calls add() while going through that same list, and
    // before recorded goes out of scope.
    SchedulingReasons::recording = &recorded;
    for (const std::string &t : walk) SchedulingReasons::add(string(t.c_str()));
    SchedulingReasons::recording = nullptr;
    std::vector<std::string> got;
    for (const string &r : recorded) got.push_back(r.data());
    // c is recorded twice because a text is looked up in reasons and not in the recording; a and b
    // are held already and are left out.
    EXPECT_EQ(got, (std::vector<std::string>{"c\n", "c\n", "d\n"}));
    EXPECT_EQ(texts(), before) << "recording keeps nothing";
    for (const string &r : recorded) SchedulingReasons::add(r);
    EXPECT_EQ(texts(), plain);
    SchedulingReasons::clear();
}

// The reasons put together from their pieces read as their printf forms.
TEST(ReasonTextTest, SameTextAsThePrintfForm) {
    // The rows cover the smallest and largest int and long long, an empty name, a name with printf
    // conversions in it, which must come out unchanged, and a null name, which must read as
    // dprintfToBuf prints it. The smallest values are written as a subtraction because their
    // digits alone do not fit the signed type.
    struct Case {
        const char *name;
        int a, b, c, d;
        long long big;
    } cases[] = {
        {"m1", 4, 3, 3, 2, 0},
        {"node00042.cluster.example", 0, 0, -1, 1, -9223372036854775807LL - 1},
        {"", 2147483647, -2147483647 - 1, 10, 100, 9223372036854775807LL},
        {"a%sb%d", 1, 2, 3, 4, 5},
        {nullptr, 7, 8, 9, 10, 11},
    };
    for (const Case &c : cases) {
        string want;
        dprintfToBuf(want, 2,
                     "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is "
                     "reserved, %d is needed (%lld)\n",
                     c.name, c.a, c.b, c.c, c.d, c.big);
        const string got =
            (ReasonText() << "Machine " << c.name << " cannot be used: MAX_STARTERS = " << c.a
                          << ", " << c.b << " is in use, " << c.c << " is reserved, " << c.d
                          << " is needed (" << c.big << ")\n")
                .str();
        EXPECT_STREQ(got.data(), want.data());
        EXPECT_EQ(got.length(), want.length());
    }
    EXPECT_STREQ((ReasonText() << string("kept ") << 0).str().data(), "kept 0");
    // Long names: the text outgrows the place the object keeps for it
    // before, inside and after each piece.
    for (size_t len : {230, 239, 240, 241, 247, 248, 249, 300, 1000}) {
        const std::string name(len, 'n');
        string want;
        dprintfToBuf(want, 2, "Machine %s is %d, %s.\n", name.c_str(), -42, "down");
        const string got =
            (ReasonText() << "Machine " << string(name.c_str()) << " is " << -42 << ", "
                          << "down"
                          << ".\n")
                .str();
        EXPECT_STREQ(got.data(), want.data()) << len;
        EXPECT_EQ(got.length(), want.length()) << len;
    }
}

// One machine m1 with class batch and two initiators, and one step whose first node needs one
// initiator. As made, the step passes on the machine, so a test has to break only what it wants to
// see refused.
class CheckMachineTest : public SchedulingFixture {
  protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        m = machine("m1", {"batch"}, 2, false);
        step = loose_step();
        first_node(step)->initiator_count = 1;
    }
    // Clears first, so that the reasons seen afterwards are those of this one call. adapters_only
    // goes in as the flag that check_resources sets on a recheck.
    int check(bool adapters_only = false) {
        SchedulingReasons::clear();
        return scheduler.check_machine(step, m, adapters_only);
    }
    Hard scheduler;
    cmMachine *m = nullptr;
    cmStep *step = nullptr;
};

TEST_F(CheckMachineTest, AGoneMachineIsStillTestedForMemoryButNeverForStartOrAdapters) {
    m->state_flags |= cmMachine::SERVERPATH_MOVE;
    m->swap_space = 10;
    step->editStepVars().image_size = 100;
    // An expression with an undefined name would give a START reason if it were evaluated, and the
    // sn_all requirement added next finds no adapter, as the test gives the machine none. Neither
    // reason may appear.
    set_start(m, "Undefined_Thing > 3");
    AdapterReq *req = new AdapterReq;
    req->name = "sn_all";
    step->adapters.insert_last(req);
    EXPECT_EQ(check(), -1);
    EXPECT_TRUE(has_reason("Machine m1 is no longer available.\n"));
    EXPECT_TRUE(
        has_reason("Swap space (10 KB) of m1 does not meet image_size requirement (100 KB) "
                   "of Step " +
                   std::string(step->id().data()) + ".\n"));
    EXPECT_EQ(SchedulingReasons::reasons.size(), 2u) << "no START, reservation or adapter reason";
}

TEST_F(CheckMachineTest, RefusalsComeInOrderAndOnlyTheFirstIsGiven) {
    const std::string id = step->id().data();
    struct Case {
        const char *what;
        std::function<void()> set;
        std::string reason;
    } cases[] = {
        {"not shared",
         [&] {
             // These settings would fail the exclusive-use test as well, as the next case shows;
             // the single reason expected proves that the not-shared test comes first.
             step->node_usage = 3;
             m->steps_running.increaseReal(1);
             m->exclusive_use.increaseReal(1);
         },
         "Machine m1 is running steps. This step asks for not shared nodes.\n"},
        {"exclusive", [&] { m->exclusive_use.increaseReal(1); },
         "Machine m1 is being used exclusively by another step.\n"},
        {"START false", [&] { set_start(m, "Memory < 0"); },
         "The START expression of machine m1 could not be evaluated or evaluated to FALSE.\n"},
        {"START names nobody's variable", [&] { set_start(m, "(Nobody_Defines_This == 4)"); },
         "The START expression of machine m1 could not be evaluated or evaluated to FALSE.\n"},
        {"disk", [&] { step->editStepVars().disk = m->disk + 1; },
         "\tdisk space 1048576 does not meet required value 1048577\n"},
    };
    for (Case &c : cases) {
        step->node_usage = 0;
        step->editStepVars().disk = 0;
        m->steps_running.setReal(0);
        m->exclusive_use.setReal(0);
        set_start(m, "");
        c.set();
        EXPECT_EQ(check(), -1) << c.what;
        ASSERT_EQ(SchedulingReasons::reasons.size(), 1u) << c.what;
        EXPECT_EQ(std::string(SchedulingReasons::reasons[0].data()), c.reason) << c.what;
    }
    set_start(m, "");
    step->node_usage = 0;
    step->editStepVars().disk = 0;
    m->steps_running.setReal(0);
    m->exclusive_use.setReal(0);
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(SchedulingReasons::reasons.empty());
    (void)id;
}

TEST_F(CheckMachineTest, MemoryRulesOfBothImageAlgorithms) {
    // Image and swap are in KB, real memory in MB and the large page size in bytes. Swap 1000 plus
    // 1 MB gives 1000 + 1024 = 2024, so 2024 fits and 2025 does not. Swap -5 counts as 0, leaving
    // 1024. Two free pages of 1 << 20 bytes are 2048 KB, so 2049 is refused. With large_page 2 the
    // large pages alone count: one page holds 1024 but not 1025, however much swap there is.
    struct Case {
        bool free_paging;
        int large_page;  // 0 N, 1 Y, 2 M
        long long swap, real_mb, lp_free, lp_size, image;
        int result;
        const char *reason_start;
    } cases[] = {
        // Swap alone counts without the free-paging algorithm.
        {false, 0, 2048, 100, 0, 0, 2048, 0, nullptr},
        {false, 0, 1000, 100, 0, 0, 2048, -1, "Swap space (1000 KB) of m1"},
        {false, 2, 1 << 20, 100, 100, 1 << 20, 10, -1, "Step "},
        // Swap and free real memory (MB) with it; negative terms are 0.
        {true, 0, 1000, 1, 0, 0, 2024, 0, nullptr},
        {true, 0, 1000, 1, 0, 0, 2025, -1, "Sum of swap space (1000 KB), and free real memory"},
        {true, 1, -5, 1, 0, 0, 1024, 0, nullptr},
        {true, 1, 0, 0, 2, 1 << 20, 2048, 0, nullptr},
        {true, 1, 0, 0, 2, 1 << 20, 2049, -1,
         "Sum of swap space (0 KB), free real memory (0 KB), "
         "and free Large Page memory (2048 KB)"},
        {true, 2, 1 << 20, 1 << 20, 1, 1 << 20, 1025, -1, "Step "},
        {true, 2, 0, 0, 1, 1 << 20, 1024, 0, nullptr},
    };
    for (const Case &c : cases) {
        // Outside a scope the check reads the configuration anew, so the text set here takes
        // effect in the very next call. Without the algorithm a step with large_page 2 is refused
        // outright, although 100 free pages would hold its 10 KB.
        configure(
            c.free_paging ? "VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n" : "",
            scheduling_admin());
        m->swap_space = c.swap;
        m->free_real_memory = c.real_mb;
        m->large_page_free = c.lp_free;
        m->large_page_size = c.lp_size;
        step->editStepVars().large_page = c.large_page;
        step->editStepVars().image_size = c.image;
        EXPECT_EQ(check(), c.result) << c.free_paging << " " << c.large_page << " " << c.image;
        if (c.reason_start) {
            ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
            // rfind with start 0 can match only at the beginning, so this tests a prefix and
            // leaves the rest of the text, such as the step's id, open.
            EXPECT_EQ(std::string(SchedulingReasons::reasons[0].data()).rfind(c.reason_start, 0),
                      0u)
                << SchedulingReasons::reasons[0].data();
        }
    }
}

// Inside a placement's check scope the image algorithm is read once: a
// new configuration takes effect in the next scope, and at once outside.
TEST_F(CheckMachineTest, ThePlacementScopeReadsTheImageAlgorithmOnce) {
    const char *free_paging = "VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n";
    // Fits by swap and free real memory, not by swap alone.
    m->swap_space = 1000;
    // Swap of 1000 KB and 1 MB of real memory make 2024 KB, exactly the image size, so the answer
    // shows which algorithm was used: 0 with real memory counted, -1 with swap alone.
    m->free_real_memory = 1;
    step->editStepVars().image_size = 2024;
    configure(free_paging, scheduling_admin());
    {
        const placement::CheckScope outer;
        EXPECT_EQ(check(), 0);
        configure("", scheduling_admin());
        EXPECT_EQ(check(), 0) << "the scope keeps the value it read";
        {
            const placement::CheckScope inner;
            EXPECT_EQ(check(), 0) << "a nested scope shares it";
        }
        // The end of the inner scope must not drop the value, since the outer one still lives; the
        // empty configuration set above would give -1 if it were read now.
        EXPECT_EQ(check(), 0);
    }
    EXPECT_EQ(check(), -1) << "outside a scope every call reads the configuration";
    {
        const placement::CheckScope next;
        EXPECT_EQ(check(), -1);
        // The reverse change: the scope has already read that the algorithm is not set, so it goes
        // on refusing until it ends.
        configure(free_paging, scheduling_admin());
        EXPECT_EQ(check(), -1);
    }
    EXPECT_EQ(check(), 0);
}

TEST_F(CheckMachineTest, StartClassRefusalOfALargePageStepAddsTheAlgorithmReasonToo) {
    ClassRec *batch = step->_class_rec;
    auto *rules = new StartClassRec;
    rules->class_names.insert_last(new string("batch"));
    rules->classes.insert_last(batch);
    rules->limits.insert(1);
    // The class owns its rules, so the old ones are deleted before the pointer is replaced. The
    // test deletes its own at the end and sets null, so that nothing later follows a pointer to
    // freed memory.
    delete batch->start_rules;
    batch->start_rules = rules;
    // One batch task in use reaches the limit of 1 and makes the START_CLASS rule refuse; the
    // large_page value set below brings the second reason with it.
    m->runclasses.do_find("batch")->initiators_in_use.increaseReal(1);
    configure("VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n", scheduling_admin());
    step->editStepVars().large_page = 2;
    EXPECT_EQ(check(), -1);
    ASSERT_EQ(SchedulingReasons::reasons.size(), 2u);
    EXPECT_NE(strstr(SchedulingReasons::reasons[0].data(), "START_CLASS[batch] constraint of 1"),
              nullptr);
    EXPECT_NE(strstr(SchedulingReasons::reasons[1].data(), "unless vm_image_algorithm"), nullptr);
    delete batch->start_rules;
    batch->start_rules = nullptr;
}

TEST_F(CheckMachineTest, SnSingleAdapterFailuresAnswerOne) {
    auto add_req = [&](const char *name) {
        AdapterReq *r = new AdapterReq;
        r->name = name;
        step->adapters.insert_last(r);
    };
    // A machine without a switch adapter serves no sn_single.
    m->adapter_list.insert_last(new MzAdapter("en0", "net_ok"));
    // en0 serves net_ok, so of the two requirements the sn_single one alone fails, and that gives
    // 1. The sn_other requirement added later fails under another name and turns the answer into
    // -1.
    add_req("sn_single");
    add_req("net_ok");
    EXPECT_EQ(check(true), 1) << "a failing sn_single, then a passing one";
    EXPECT_TRUE(has_reason("Machine m1 cannot be used: cannot meet the adapter requirement.\n"));
    add_req("sn_other");
    EXPECT_EQ(check(true), -1) << "a later failure of another name overrides";
    MzSwitchAdapter *ok = new MzSwitchAdapter("sw0", "sn_ok", 4);
    m->adapter_list.insert_last(ok);
    // The adapter is on the right network but not ready, and that gives -1 and a reason naming it.
    // The old requirements are cleared so that they cannot be the cause of the failure.
    ok->ready = false;
    step->adapters.clearList();
    add_req("sn_ok");
    EXPECT_EQ(check(true), -1);
    EXPECT_TRUE(has_reason("Machine m1 cannot be used: adapter sw0 is not ready\n"));
}

TEST_F(CheckMachineTest, StartConstraintsOfTheRules) {
    StartClassRec rules;
    rules.class_names.insert_last(new string("allclasses"));
    rules.limits.insert(4);
    rules.class_names.insert_last(new string("batch"));
    rules.limits.insert(2);
    int all = 0, cls = 0;
    EXPECT_EQ(scheduler.getStartClassConstraints(&rules, step->_class_rec, all, cls), 1);
    EXPECT_EQ(all, 4);
    EXPECT_EQ(cls, 2);
    StartClassRec others;
    // Rules that name neither allclasses nor the step's class give 0 and set both limits to
    // INT_MAX, overwriting the 4 and 2 left from the call before. Null rules give 0 as well.
    others.class_names.insert_last(new string("other"));
    others.limits.insert(1);
    EXPECT_EQ(scheduler.getStartClassConstraints(&others, step->_class_rec, all, cls), 0);
    EXPECT_EQ(all, INT_MAX);
    EXPECT_EQ(cls, INT_MAX);
    EXPECT_EQ(scheduler.getStartClassConstraints(nullptr, step->_class_rec, all, cls), 0);
}

TEST_F(CheckMachineTest, StartClassLimitWithAndWithoutTheStepsOwnRequirement) {
    ClassRec *batch = step->_class_rec;
    auto *rules = new StartClassRec;
    rules->class_names.insert_last(new string("batch"));
    rules->classes.insert_last(batch);
    rules->limits.insert(3);
    delete batch->start_rules;
    batch->start_rules = rules;
    RunClassRec *r = m->runclasses.do_find("batch");
    // Limit 3 with two running: 2 is below 3 and passes. One requirement added makes 2 + 1 = 3,
    // which refuses when count_own is 1 and is ignored when it is 0. Three running refuse by
    // themselves, and the reason then shows req = 0.
    r->initiators_in_use.increaseReal(2);
    EXPECT_EQ(scheduler.checkStartClass(step, m, 0), 0) << "L - 1 running passes";
    r->initiators_in_use.increaseRequirement(1);
    EXPECT_EQ(scheduler.checkStartClass(step, m, 1), -1) << "the step's own requirement counts";
    EXPECT_EQ(scheduler.checkStartClass(step, m, 0), 0);
    r->initiators_in_use.increaseReal(1);
    SchedulingReasons::clear();
    EXPECT_EQ(scheduler.checkStartClass(step, m, 0), -1) << "L running refuses";
    EXPECT_TRUE(has_reason("Step " + std::string(step->id().data()) +
                           " cannot run on machine m1 because of the START_CLASS[batch] "
                           "constraint of 3 for class batch. Class batch tasks running = 3, req = "
                           "0.\n"));
    delete batch->start_rules;
    batch->start_rules = nullptr;
}

TEST_F(CheckMachineTest, AllClassesLimitLeavesTheExcludedClassesOut) {
    cmMachine *two = machine("m2", {"batch", "other"}, 4, false);
    ClassRec *batch = step->_class_rec;
    auto *rules = new StartClassRec;
    rules->class_names.insert_last(new string("allclasses"));
    // allclasses names no class, so its place in classes is filled with null to keep the list in
    // step with the names and limits.
    rules->classes.insert_last(nullptr);
    rules->limits.insert(3);
    rules->excluded_classes.insert_last(new string("other"));
    delete batch->start_rules;
    batch->start_rules = rules;
    two->runclasses.do_find("other")->initiators_in_use.increaseReal(1);
    // Three tasks run, one of them of the excluded class other, so 3 - 1 = 2 stays below 3. The
    // fourth task makes it 4 - 1 = 3 and refuses, and the reason gives that 3 as the total.
    two->tasks_running.increaseReal(3);
    EXPECT_EQ(scheduler.checkStartClass(step, two, 0), 0) << "3 running, 1 of them excluded";
    two->tasks_running.increaseReal(1);
    SchedulingReasons::clear();
    EXPECT_EQ(scheduler.checkStartClass(step, two, 0), -1);
    EXPECT_TRUE(has_reason("Step " + std::string(step->id().data()) +
                           " cannot run on machine m2 because of the START_CLASS[batch] constraint "
                           "of 3 for \"allclasses\". Total tasks running = 3, req = 0.\n"));
    delete batch->start_rules;
    batch->start_rules = nullptr;
}

TEST_F(CheckMachineTest, TheClustersAllClassesRuleLimitsTheOtherClasses) {
    cmMachine *two = machine("m2", {"batch", "other"}, 4, false);
    two->runclasses.do_find("other")->initiators_in_use.increaseReal(1);
    // this_cluster() hands out a reference that the test has to give back, which the rel_ref at
    // the end does.
    MzCluster *cl = negotiator->cm_config->this_cluster();
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(scheduler.checkStartClass(step, two, 0), 0) << "no rule";
    auto rule = std::make_unique<StartClassRule>();
    rule->class_names.insert(string("batch"));
    rule->limits.insert(1);
    rule->class_names.insert(string("other"));
    rule->limits.insert(1);
    // The cluster takes over the rule; setting null under the same name later takes it away again.
    // The rule limits batch and other to one task each, but for a batch step only other is tested,
    // and its one running task reaches the limit.
    cl->setCMStartclass(string("allclasses"), std::move(rule));
    SchedulingReasons::clear();
    EXPECT_EQ(scheduler.checkStartClass(step, two, 0), -1) << "the step's own class is left out";
    EXPECT_TRUE(has_reason("Step " + std::string(step->id().data()) +
                           " cannot run on machine m2 because of the START_CLASS[\"allclasses\"] "
                           "constraint of 1 for class other. Class other tasks running = 1, req "
                           "= 0.\n"));
    {
        // A placement's scope looks the rule up once for all its checks.
        const placement::CheckScope scope;
        EXPECT_EQ(scheduler.checkStartClass(step, two, 0), -1);
        EXPECT_EQ(scheduler.checkStartClass(step, two, 0), -1);
        EXPECT_EQ(scheduler.checkStartClass(step, m, 0), 0) << "m1 runs no class other";
    }
    two->runclasses.do_find("other")->initiators_in_use.decreaseReal(1);
    EXPECT_EQ(scheduler.checkStartClass(step, two, 0), 0) << "below the limit";
    {
        const placement::CheckScope scope;
        EXPECT_EQ(scheduler.checkStartClass(step, two, 0), 0);
    }
    cl->setCMStartclass(string("allclasses"), nullptr);
    {
        const placement::CheckScope scope;
        // The new scope must look the rule up again and not use the one found in an earlier scope,
        // which the cluster has dropped.
        EXPECT_EQ(scheduler.checkStartClass(step, two, 0), 0) << "no rule any more";
    }
    cl->rel_ref("test");
}

// ---------------------------------------------------------- resource fit

class ResourceFitTest : public CheckMachineTest {
  protected:
    // Each call makes a new allocation for m, held by one reference that TearDown gives back. A
    // fresh one matters to check_resources: adapter usages left from an earlier check would make
    // it skip the adapter test.
    Machine_Allocation *alloc() {
        Machine_Allocation *a = new Machine_Allocation;
        a->machine = m;
        a->get_ref("test");
        held.push_back(a);
        return a;
    }
    void TearDown() override {
        for (Machine_Allocation *a : held) a->rel_ref("test");
        CheckMachineTest::TearDown();
    }
    int fit(int recheck = 0) {
        SchedulingReasons::clear();
        return scheduler.check_resources(first_node(step), alloc(), recheck);
    }
    int slots(int &n) {
        SchedulingReasons::clear();
        return scheduler.get_free_machine_slots(step, first_node(step), alloc(), n, 0);
    }
    std::vector<Machine_Allocation *> held;
};

// The checks of a placement's scope share one reference to the
// configuration's cluster, given back when the outermost scope ends;
// outside a scope each check gives back its own.
TEST_F(ResourceFitTest, ThePlacementScopeHoldsOneClusterReference) {
    MzCluster *cl = negotiator->cm_config->this_cluster();
    ASSERT_NE(cl, nullptr);
    const int held = cl->display_ref();
    int n = 0;
    fit();
    slots(n);
    EXPECT_EQ(cl->display_ref(), held) << "outside a scope";
    {
        const placement::CheckScope outer;
        fit();
        // One reference more is held even after the check is done. The checks in the inner scope,
        // among them checkStartClass, must not add a second one, and the end of the inner scope
        // must not give it back.
        EXPECT_EQ(cl->display_ref(), held + 1);
        {
            const placement::CheckScope inner;
            fit();
            slots(n);
            scheduler.checkStartClass(step, m, 0);
        }
        EXPECT_EQ(cl->display_ref(), held + 1) << "a nested scope shares it";
        slots(n);
        EXPECT_EQ(cl->display_ref(), held + 1);
    }
    EXPECT_EQ(cl->display_ref(), held) << "given back with the scope";
    cl->rel_ref("test");
}

TEST_F(ResourceFitTest, StartersFullRefusesWithOneReasonWhileOneSlotRemains) {
    m->max_starters = 4;
    m->tasks_running.increaseReal(3);
    // Three running and two needed make 5, above 4, so the fit refuses. The slot count does not
    // ask what the node needs: min(4, 2 free initiators, 4 - 3) = 1, with answer 0. increaseReal
    // moves the virtual count too, so the reason shows 3 twice.
    first_node(step)->initiator_count = 2;
    EXPECT_EQ(fit(), -1);
    ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
    EXPECT_STREQ(SchedulingReasons::reasons[0].data(),
                 "Machine m1 cannot be used: MAX_STARTERS = 4, 3 is in use, 3 is reserved, 2 is "
                 "needed\n");
    int n = -1;
    EXPECT_EQ(slots(n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fit(1), 0) << "the recheck skips the counts";
}

TEST_F(ResourceFitTest, ClassInitiatorsAndAMissingRunClass) {
    RunClassRec *r = m->runclasses.do_find("batch");
    // Both initiators of batch are in use, so one more makes 3, above 2. The slot count refuses
    // too, with a text of its own that has no needed part, as it does not look at the node's need.
    r->initiators_in_use.increaseReal(2);
    EXPECT_EQ(fit(), -1);
    EXPECT_TRUE(
        has_reason("Machine m1 cannot be used: class initiators = 2 for class batch, 2 is "
                   "in use, 2 is reserved, 1 is needed\n"));
    int n = 0;
    EXPECT_EQ(slots(n), -1);
    EXPECT_TRUE(has_reason(
        "Machine m1 cannot be used: class initiators = 2 for class batch, 2 is in use, 2 is "
        "reserved.\n"));
    r->initiators_in_use.setReal(0);
    cmStep *other = loose_step("other");
    first_node(other)->initiator_count = 1;
    SchedulingReasons::clear();
    // m1 has no run class for other; that is -1 as well, not the -2 of a refusal by check_machine.
    EXPECT_EQ(scheduler.check_resources(first_node(other), alloc(), 0), -1);
    EXPECT_TRUE(has_reason("Machine m1 does not support job class other.\n"));
}

// The run class a check finds follows the machine's run classes from one
// check to the next: taken away, put back with other limits, and asked by
// steps of two classes in turn.
TEST_F(ResourceFitTest, TheRunClassFoundFollowsTheMachinesRunClasses) {
    m->machine_index = 3;  // numbered, as every machine of a cycle is
    cmStep *other = loose_step("other");
    first_node(other)->initiator_count = 1;
    auto fit_of = [&](cmStep *s) {
        SchedulingReasons::clear();
        return scheduler.check_resources(first_node(s), alloc(), 0);
    };
    std::vector<RunClassRec *> taken;
    auto take_away = [&](const char *c) {
        // The record taken out stays alive in taken until the end of the test, where it is
        // deleted. put_back makes a new record, so an answer kept from the old one would show the
        // wrong limits.
        RunClassRec *r = m->runclasses.do_find(c);
        ASSERT_NE(r, nullptr);
        m->runclasses.do_dequeue(c);
        taken.push_back(r);
    };
    auto put_back = [&](const char *c, int initiators) {
        auto *r = new RunClassRec(negotiator->do_get_class(c));
        r->initiators = initiators;
        m->runclasses.do_enqueue(r, c);
    };
    struct Step {
        const char *what;
        std::function<void()> change;
        cmStep *asks;
        int want;
        const char *reason;
    } steps[] = {
        {"as made", [] {}, step, 0, nullptr},
        {"the other class", [] {}, other, -1, "Machine m1 does not support job class other.\n"},
        {"batch again", [] {}, step, 0, nullptr},
        {"batch taken away", [&] { take_away("batch"); }, step, -1,
         "Machine m1 does not support job class batch.\n"},
        {"batch back without initiators", [&] { put_back("batch", 0); }, step, -1,
         "Machine m1 cannot be used: class initiators = 0 for class batch, 0 is in use, 0 is "
         "reserved, 1 is needed\n"},
        {"other added", [&] { put_back("other", 1); }, other, 0, nullptr},
        {"batch replaced with room",
         [&] {
             take_away("batch");
             put_back("batch", 1);
         },
         step, 0, nullptr},
        {"other once more", [] {}, other, 0, nullptr},
    };
    // The rows build on each other and have to run in this order: the fourth removes batch, the
    // fifth brings it back with no initiators, where 0 < 0 + 1 refuses, and the seventh replaces
    // it with a record that has room for one task. The fit and the slot count must give the same
    // answer in each row.
    for (Step &st : steps) {
        st.change();
        EXPECT_EQ(fit_of(st.asks), st.want) << st.what;
        if (st.reason != nullptr) {
            EXPECT_TRUE(has_reason(st.reason)) << st.what;
        }
        int n = 0;
        SchedulingReasons::clear();
        EXPECT_EQ(scheduler.get_free_machine_slots(st.asks, first_node(st.asks), alloc(), n, 0),
                  st.want)
            << st.what << ": the slot count";
    }
    for (RunClassRec *r : taken) delete r;
}

// While the reasons are muted the checks answer as before and keep no
// reason; once unmuted the same refusals give their texts again.
TEST_F(ResourceFitTest, MutedChecksAnswerTheSameWithoutReasons) {
    struct Case {
        const char *what;
        std::function<void()> set;
        // Full starters and a full class answer -1; a false START and a gone machine are refused
        // by check_machine and come out as -2 from both checks.
        int fit, slots;
    } cases[] = {
        {"starters",
         [&] {
             m->max_starters = 1;
             m->tasks_running.increaseReal(1);
         },
         -1, -1},
        {"class", [&] { m->runclasses.do_find("batch")->initiators_in_use.increaseReal(2); }, -1,
         -1},
        {"START", [&] { set_start(m, "Memory < 0"); }, -2, -2},
        {"gone", [&] { m->state_flags |= cmMachine::SERVERPATH_MOVE; }, -2, -2},
    };
    for (Case &c : cases) {
        m->max_starters = 4;
        m->tasks_running.setReal(0);
        m->runclasses.do_find("batch")->initiators_in_use.setReal(0);
        m->state_flags &= ~cmMachine::SERVERPATH_MOVE;
        set_start(m, "");
        c.set();
        int n = 0;
        // muted is static, so it is set back before the same check runs again and once more after
        // the loop; left on, it would silence the tests that follow.
        SchedulingReasons::muted = true;
        EXPECT_EQ(fit(), c.fit) << c.what;
        EXPECT_EQ(slots(n), c.slots) << c.what;
        EXPECT_TRUE(SchedulingReasons::reasons.empty()) << c.what;
        SchedulingReasons::muted = false;
        EXPECT_EQ(fit(), c.fit) << c.what;
        EXPECT_FALSE(SchedulingReasons::reasons.empty()) << c.what;
    }
    SchedulingReasons::muted = false;
}

TEST_F(ResourceFitTest, AGoneMachineIsMinusTwoAndConsumablesAreCounted) {
    m->state_flags |= cmMachine::SERVERPATH_MOVE;
    int n = 0;
    EXPECT_EQ(fit(), -2);
    EXPECT_EQ(slots(n), -2);
    m->state_flags &= ~cmMachine::SERVERPATH_MOVE;

    // Three licences at two per task serve 3 / 2 = 1 instance, so one initiator fits and the slot
    // count drops to 1 although the class has two free. Two initiators would need four licences.
    m->resources.add("licence", 3);
    Task *t = new Task;
    t->num_tasks = 1;
    t->resources.insert_last(new ResourceReq("licence", 2));
    first_node(step)->tasks.insert_last(t);
    first_node(step)->initiator_count = 1;
    EXPECT_EQ(fit(), 0);
    EXPECT_EQ(slots(n), 0);
    EXPECT_EQ(n, 1) << "3 licences serve one task of 2";
    first_node(step)->initiator_count = 2;
    EXPECT_EQ(fit(), -1);
    EXPECT_TRUE(has_reason("Machine m1 does not have enough consumable resources.\n"));
}

TEST_F(ResourceFitTest, AdaptersRefuseInBothChecks) {
    AdapterReq *req = new AdapterReq;
    req->name = "sn_all";
    req->subsystem = AdapterReq::US;
    step->adapters.insert_last(req);
    // A switch adapter with 0 windows cannot serve the requirement. Both checks answer 1 and not
    // -1, as the adapters are all that fails, but each ends with its own wording.
    MzSwitchAdapter *sw = new MzSwitchAdapter("sw0", "sn_all", 0);
    m->adapter_list.insert_last(sw);
    EXPECT_EQ(fit(), 1) << "no free window: the adapter test fails";
    EXPECT_TRUE(has_reason("Machine m1 cannot be used: cannot meet the adapter requirement.\n"));
    int n = 0;
    EXPECT_EQ(slots(n), 1);
    EXPECT_TRUE(has_reason("Machine m1 cannot be used: adapter requirement cannot be met.\n"));
    sw->total_windows = 3;
    EXPECT_EQ(fit(), 0);
    EXPECT_EQ(slots(n), 0);
    EXPECT_EQ(n, 2) << "two class initiators are the lowest limit";
}

TEST_F(ResourceFitTest, AnAffinityRefusalStopsTheMachineWithItsReason) {
    // The machine supports no resource set: a step asking MCM affinity is
    // refused for good, the machine result says why.
    StepScheduleResult::setupScheduleResult(step);
    // The machine result has to exist before the check, as the refusal writes its numbered reason
    // there, apart from the SchedulingReasons text.
    StepScheduleResult::setupMachineScheduleResult(m->name());
    step->editStepVars().rset = "RSET_MCM_AFFINITY";
    EXPECT_EQ(fit(), -2);
    EXPECT_TRUE(has_reason("Machine m1 cannot be used: cannot meet the affinity requirement.\n"));
    auto &reasons = StepScheduleResult::current()->machines["m1"].reasons;
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].first, 731);
    EXPECT_STREQ(reasons[0].second.data(),
                 "This step cannot run on this machine since the step's rset request type "
                 "RSET_MCM_AFFINITY does not match with this machine's rset support type "
                 "RSET_NONE\n");
    int n = 0;
    EXPECT_EQ(slots(n), -2);
    EXPECT_EQ(n, 0);

    // A machine with consumable CPUs binds a consumable-CPUs step while its
    // CPUs last: four CPUs, two per task, the node wants one instance.
    step->editStepVars().rset = "RSET_CONSUMABLE_CPUS";
    Task *t = new Task;
    t->num_tasks = 1;
    t->resources.insert_last(new ResourceReq("ConsumableCpus", 2));
    first_node(step)->tasks.insert_last(t);
    // The support type has to match what the step asks, else the check would refuse as above. Four
    // CPUs at two per task have room for two instances, but just the one the node wants is bound,
    // on CPUs 0 and 1.
    m->rset_support_type = RSET_CONSUMABLE_CPUS;
    m->resources.add("ConsumableCpus", 4);
    m->setProcessorLayout(4, {}, {});
    // This allocation is kept in a variable because the check records the bound CPU usages in it,
    // and they are read afterwards.
    Machine_Allocation *a = alloc();
    SchedulingReasons::clear();
    EXPECT_EQ(scheduler.check_resources(first_node(step), a, 0), 0);
    ASSERT_EQ(a->cpu_usages.size(), 1u) << "one instance bound";
    string cpus;
    a->cpu_usages[0]->cpuBArray().output_vector(cpus);
    EXPECT_STREQ(cpus.data(), "0 1");
    // All CPUs in use now: not now (-1), with the CPU reason.
    cmCpuManager *c = dynamic_cast<cmCpuManager *>(m->cpuManager());
    ASSERT_NE(c, nullptr);
    // Only the CPUs in use change, not the machine's support type, so the refusal is the -1 of a
    // lack of room and not the -2 of a mismatch.
    c->usedCpusBArray().slot(0).setAll();
    reasons.clear();
    SchedulingReasons::clear();
    EXPECT_EQ(scheduler.check_resources(first_node(step), alloc(), 0), -1);
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons[0].first, 826);
    // The current result is static too, and is reset so that later tests do not write into this
    // step's result.
    StepScheduleResult::setupScheduleResult(nullptr);
}

// A step split between clusters keeps what its first task's requirements
// resolved to (trim may carry it to another node); any other step keeps
// nothing.
TEST_F(ResourceFitTest, AScaleAcrossStepsCheckKeepsItsTasksRequirementStates) {
    Task *t = new Task;
    t->resources.insert_last(new ResourceReq("ConsumableMemory", 2));
    first_node(step)->tasks.insert_last(t);
    m->resources.add("ConsumableMemory", 4);
    fit();
    // The first check resolves the requirements as well but keeps no states, because the flag is
    // not set yet; the second check differs by the flag alone.
    EXPECT_EQ(t->req_states.list(), nullptr) << "not a step across clusters";
    step->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
    fit();
    ASSERT_NE(t->req_states.list(), nullptr);
    MzResourceReq *r = t->req_states.list()->getResourceReq("ConsumableMemory", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state(), MzResourceReq::REQ_SATISFIED);
}

TEST_F(ResourceFitTest, NonStartedAdapterCheckTakesTheSmallestCountAndClearsTheRest) {
    for (const char *name : {"sn_a", "sn_b"}) {
        AdapterReq *r = new AdapterReq;
        r->name = name;
        r->subsystem = AdapterReq::US;  // one window per instance
        step->adapters.insert_last(r);
    }
    // a0 serves five instances of sn_a and b0 two of sn_b, so both requirements are met after the
    // second adapter and the result is min(5, 2) = 2. c0 could serve nine but is no longer asked;
    // its record is only cleared.
    MzSwitchAdapter *a = new MzSwitchAdapter("a0", "sn_a", 5);
    MzSwitchAdapter *b = new MzSwitchAdapter("b0", "sn_b", 2);
    MzSwitchAdapter *c = new MzSwitchAdapter("c0", "sn_b", 9);
    m->adapter_list.insert_last(a);
    m->adapter_list.insert_last(b);
    m->adapter_list.insert_last(c);
    Machine_Allocation *al = alloc();
    EXPECT_EQ(scheduler.check_adapter_usage(step, first_node(step), al, 0, 2), 2);
    EXPECT_EQ(al->getAdapterAllocation(*a)->satisfied_count, 1);
    EXPECT_EQ(al->getAdapterAllocation(*b)->satisfied_count, 1);
    EXPECT_EQ(al->getAdapterAllocation(*c)->satisfied_count, 0) << "the third is cleared";
    EXPECT_EQ(negotiator->check_adapter_usage(step, first_node(step), al, 0, 2), 2);
    step->_real_resources_decreased = 1;
    SchedulingReasons::clear();
    // An adapter that is not ready could serve nothing, so the INT_MAX shows that the adapters
    // were not asked at all.
    a->ready = false;
    EXPECT_EQ(scheduler.check_adapter_usage(step, first_node(step), al, 0, 2), INT_MAX);
    EXPECT_TRUE(SchedulingReasons::reasons.empty());
}

// ---------------------------------------------------- machine allocation

TEST(MachineAllocationTest, AdapterAllocationsAreOnePerAdapterObject) {
    Machine_Allocation *a = new Machine_Allocation;
    a->get_ref("t");
    // Two adapters with the same name: the records are kept by adapter object, so x finds its
    // record again and y gets one of its own.
    MzAdapter x("eth0"), y("eth0");
    MzAdapter_Allocation *first = a->getAdapterAllocation(x);
    EXPECT_EQ(a->getAdapterAllocation(x), first);
    EXPECT_EQ(a->adp_allocations.size(), 1u);
    EXPECT_NE(a->getAdapterAllocation(y), first) << "same name, another adapter";
    EXPECT_EQ(a->adp_allocations.size(), 2u);
    AdapterAllocationTable other;
    // The swap moves the records without making new ones, and a record's owner_table has to follow
    // to the table that now holds it, there and back.
    a->swapAdpAllocations(other);
    EXPECT_EQ(a->adp_allocations.size(), 0u);
    EXPECT_EQ(first->owner_table, &other);
    a->swapAdpAllocations(other);
    EXPECT_EQ(first->owner_table, &a->adp_allocations);
    a->clearAdpAllocations();
    EXPECT_EQ(a->adp_allocations.size(), 0u);
    // rel_ref returns the count that is left; 0 means that the test held the last reference.
    EXPECT_EQ(a->rel_ref("t"), 0);
}

TEST(MachineAllocationTest, UsagesAreReferencedScrubbedAndCopied) {
    std::vector<CpuUsage *> cpus;
    for (int i = 0; i < 10; i++) {
        cpus.push_back(new CpuUsage);
        // The test keeps a reference of its own to each usage, so the counts can still be read
        // after the allocations have let go.
        cpus.back()->get_ref("test");
    }
    std::vector<CpuUsage *> with_null = {cpus[0], nullptr};
    std::vector<MzAdapterUsage *> none;
    Machine_Allocation *a = new Machine_Allocation;
    a->get_ref("t");
    a->addUsages(with_null.begin(), with_null.end(), none.begin(), none.end(), 2, -1);
    EXPECT_EQ(cpus[0]->display_ref(), 2);
    EXPECT_EQ(a->cpu_usages.size(), 2u) << "a null usage is stored";
    // Nine usages go in before the first two as one block, which leaves cpus[1] to cpus[9], then
    // cpus[0], then the null.
    std::vector<CpuUsage *> rest(cpus.begin() + 1, cpus.end());
    a->addUsages(rest.begin(), rest.end(), none.begin(), none.end(), 9, 0);
    EXPECT_EQ(a->cpu_usages.front(), cpus[1]) << "newest first";
    // With num_tasks 4 the scrub keeps the first four, cpus[1] to cpus[4], and gives back the
    // references to the rest; the null at the end has to be stepped over.
    a->num_tasks = 4;
    a->scrubUsages();
    ASSERT_EQ(a->cpu_usages.size(), 4u);
    EXPECT_EQ(a->cpu_usages[3], cpus[4]);
    EXPECT_EQ(cpus[4]->display_ref(), 2);
    EXPECT_EQ(cpus[5]->display_ref(), 1) << "released by the scrub";
    EXPECT_EQ(cpus[0]->display_ref(), 1);

    Machine_Allocation *b = new Machine_Allocation;
    b->get_ref("t");
    MzAdapter eth("eth0");
    b->getAdapterAllocation(eth);
    *b = *a;
    // The copy takes references of its own, so cpus[1] now has three: the test's, a's and b's.
    // Assigning b to itself below must leave it at three.
    EXPECT_EQ(cpus[1]->display_ref(), 3);
    EXPECT_EQ(b->num_tasks, 4);
    EXPECT_EQ(b->rset_instances, 9);
    EXPECT_EQ(b->adp_allocations.size(), 1u) << "the adapter allocations stay";
    *b = *b;
    EXPECT_EQ(cpus[1]->display_ref(), 3);
    b->rel_ref("t");
    a->rel_ref("t");
    EXPECT_EQ(cpus[1]->display_ref(), 1);
    for (CpuUsage *c : cpus) c->rel_ref("test");
}

TEST(MachineAllocationTest, FormatWithoutAdapterAllocations) {
    cmMachine m("fm1");
    Machine_Allocation a;
    // The machine must be set before format(), as the first line prints its name.
    a.machine = &m;
    Node n;
    string out, indent("  ");
    a.format(out, n, indent);
    EXPECT_STREQ(out.data(),
                 "  >>> fm1\truns 1 num_tasks(Note: for by_node step, this means "
                 "num_nodeInstance.)\n  \t Adapter Allocations number = 0\n");
}

}  // namespace
