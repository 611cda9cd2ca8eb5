/*
 * Drives Scheduler::select with different SCHEDULER_TYPE settings and checks the scheduler it
 * installs and the state it leaves behind. A test first writes its settings with configure(), then
 * calls select, which both returns the scheduler and stores it in the fixture's negotiator. While
 * one is stored there, a later select hands back the same object, so a test that wants another
 * kind must delete it and null the pointer first. Class numbers and machine domains are checked as
 * side effects of select, so classes and machines have to be registered before that call.
 */
#include "cm/scheduler/Scheduler.h"

#include <gtest/gtest.h>

#include "cm/state/ClassRec.h"
#include "cm/backfill/Hard.h"
#include "testing/NegotiatorFixture.h"
#include "cm/state/cmMachine.h"
#include "testing/LogCapture.h"

namespace {

class SchedulerTest : public NegotiatorFixture {};

TEST_F(SchedulerTest, SchedulerTypeSelectsTheKind) {
    // The rows show that a type may be given by name, in either case ("api"), or by number (1 is
    // BACKFILL, 2 is API). A value that matches no kind, such as GANG or 7, ends as
    // HOLD_AND_DEFER.
    struct Case {
        const char *global;
        int kind;
        int external;
        // Null where the row makes no claim about the log.
        const char *line;
    } cases[] = {
        {"", Scheduler::HOLD_AND_DEFER, 0, "The Hold_and_Defer scheduler will be used.\n"},
        {"SCHEDULER_TYPE = BACKFILL\n", Scheduler::BACKFILL, 0,
         "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n"},
        {"SCHEDULER_TYPE = 1\n", Scheduler::BACKFILL, 0, nullptr},
        {"SCHEDULER_TYPE = api\n", Scheduler::API, 1,
         "The API scheduler will be used, the bitmap is currently 32 bit long .\n"},
        {"SCHEDULER_TYPE = 2\n", Scheduler::API, 1, nullptr},
        {"SCHEDULER_TYPE = GANG\n", Scheduler::HOLD_AND_DEFER, 0, nullptr},
        {"SCHEDULER_TYPE = 7\n", Scheduler::HOLD_AND_DEFER, 0, nullptr},
    };
    for (const Case &c : cases) {
        configure(c.global);
        delete negotiator->scheduler;
        negotiator->scheduler = nullptr;
        // Starts from the opposite of the expected value, so the later check passes only if select
        // really writes the flag: for an API row it goes in as 0 and must come out as 1.
        negotiator->external_scheduler = 1 - c.external;
        LogCapture log(D_ALWAYS);
        Scheduler *s = Scheduler::select(negotiator, config);
        // An ASSERT, because the checks below dereference s.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(negotiator->scheduler, s);
        EXPECT_EQ(s->kind(), c.kind) << c.global;
        EXPECT_EQ(negotiator->schedulerType(), c.kind);
        EXPECT_EQ(negotiator->external_scheduler, c.external) << c.global;
        EXPECT_EQ(s->machine_change_time, 1);
        EXPECT_EQ(s->placement_counter, 0);
        EXPECT_EQ(s->bitmap_width, 32);
        EXPECT_EQ(s->idle_machines.getReal(), 0);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.global;
        }
        // kind() is only what the object reports; the casts check the class that was actually
        // built.
        switch (c.kind) {
            case Scheduler::BACKFILL:
                EXPECT_NE(dynamic_cast<Hard *>(s), nullptr);
                break;
            case Scheduler::API:
                EXPECT_NE(dynamic_cast<API_scheduler *>(s), nullptr);
                break;
            default:
                EXPECT_NE(dynamic_cast<HoldandDefer *>(s), nullptr);
                break;
        }
    }
}

TEST_F(SchedulerTest, SchedulerTypeIsReadOnlyAtTheFirstConfiguration) {
    configure("SCHEDULER_TYPE = BACKFILL\n");
    Scheduler *first = Scheduler::select(negotiator, config);
    // The stored scheduler outlives the new setting: kind and flag stay those of BACKFILL.
    configure("SCHEDULER_TYPE = API\n");
    EXPECT_EQ(Scheduler::select(negotiator, config), first);
    EXPECT_EQ(negotiator->schedulerType(), Scheduler::BACKFILL);
    EXPECT_EQ(negotiator->external_scheduler, 0);
}

TEST_F(SchedulerTest, InitialisationNumbersTheClassesInNameOrderExceptForTheExternalKind) {
    // Created out of name order on purpose: numbers 1, 2, 3 for big, medium, small can then come
    // only from sorting by name, not from the order of creation.
    for (const char *n : {"small", "big", "medium"}) negotiator->do_get_class(n);
    configure("SCHEDULER_TYPE = API\n");
    Scheduler::select(negotiator, config);
    EXPECT_EQ(negotiator->classpath.do_find("big")->class_number, 0)
        << "no initialisation for the external kind";

    // Without this the second select would return the API scheduler again and the classes would
    // stay unnumbered.
    delete negotiator->scheduler;
    negotiator->scheduler = nullptr;
    configure("SCHEDULER_TYPE = BACKFILL\n");
    Scheduler::select(negotiator, config);
    EXPECT_EQ(negotiator->classpath.do_find("big")->class_number, 1);
    EXPECT_EQ(negotiator->classpath.do_find("medium")->class_number, 2);
    EXPECT_EQ(negotiator->classpath.do_find("small")->class_number, 3);
}

TEST_F(SchedulerTest, MachinesOfTheServerPathFormDomainsByTheirClasses) {
    // Classes a..d are numbered 1..4 in name order first.
    for (const char *n : {"a", "b", "c", "d"}) negotiator->do_get_class(n);
    struct M {
        const char *name;
        std::vector<const char *> classes;
    } machines[] = {
        {"m1", {"a", "c"}},  // domain 1; c joins it
        {"m2", {"b"}},       // domain 2
        {"m3", {"c", "d"}},  // c is domain 1 now: joins it, and d with it
        {"m4", {}},          // no run classes: a domain of its own
        {"m5", {}},          // and another
    };
    std::vector<cmMachine *> made;
    float prio = 10;
    for (const M &d : machines) {
        cmMachine *m = new cmMachine(d.name);
        // Priorities run from 10 for m1 down to 6 for m5. The order matters to the result: m3
        // finds c already in domain 1 only because m1 was handled before it.
        m->machprio = prio--;  // server-path order is the table order
        for (const char *c : d.classes)
            m->runclasses.do_enqueue(new RunClassRec(negotiator->classpath.do_find(c)), c);
        negotiator->serverpath.do_enqueue(m, nullptr);
        made.push_back(m);
    }
    configure("SCHEDULER_TYPE = BACKFILL\n");
    LogCapture log(D_NEGOTIATE);
    Scheduler *s = Scheduler::select(negotiator, config);
    // m1 and m3 share domain 1 through c, m2 has domain 2, and m4 and m5 add one each: 4 for five
    // machines.
    EXPECT_EQ(s->number_of_domains, 4);
    EXPECT_TRUE(log.contains("For machine m3, existing domain is 1, its domain is 1\n"));
    EXPECT_TRUE(log.contains("For machine m4, existing domain is 0, its domain is 99999999\n"));
    EXPECT_EQ(negotiator->classpath.do_find("c")->class_number, 1);
    // d began as number 4 and was pulled into domain 1 by m3, which runs it together with c.
    EXPECT_EQ(negotiator->classpath.do_find("d")->class_number, 1);
    EXPECT_EQ(negotiator->classpath.do_find("b")->class_number, 2);
    for (cmMachine *m : made) negotiator->serverpath.do_dequeue(m);
}

TEST_F(SchedulerTest, InformChangesStampsTheSchedulerAndTheMachine) {
    configure("SCHEDULER_TYPE = BACKFILL\n");
    Scheduler *s = Scheduler::select(negotiator, config);
    s->inform_changes(schedd);
    // 1 is the value a newly selected scheduler starts with, so anything greater shows that the
    // call moved it.
    EXPECT_GT(s->machine_change_time, 1);
    EXPECT_EQ(schedd->changes_time, s->machine_change_time);

    API_scheduler api;
    cmMachine m("other");
    api.inform_changes(&m);
    EXPECT_EQ(api.machine_change_time, 1) << "the external scheduler ignores machine changes";
    EXPECT_EQ(m.changes_time, 0);
}

}  // namespace
