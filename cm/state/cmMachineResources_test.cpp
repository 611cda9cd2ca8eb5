/*
 * Checks how a machine's run-class records, starter maxima, accounting flags and charged amounts
 * follow its run policy. The usual path is to install a policy, call set_initiators so that the
 * records exist, set their counters by hand and then run the method under test. Results are read
 * from the machine, the scheduler's idle_machines and captured log lines. Loops over cases reuse
 * one machine, so what a case leaves behind carries into the next.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/backfill/Hard.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineRecount.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/model/MzRunpolicy.h"
#include "testing/LogCapture.h"
#include "util/VirtualSpaces.h"

namespace {

class MachineResourcesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        virtual_spaces()->reset(0);
        // The negotiator and its scheduler come before the machine's work: set_initiators creates
        // records only through the negotiator's classpath, and the idle counts live in the
        // scheduler.
        negotiator = std::make_unique<cm>();
        negotiator->scheduler = new Hard;
        machine = std::make_unique<cmMachine>("m1");
    }
    void TearDown() override {
        // The run-class records refer to ClassRec objects from the negotiator's classpath, so the
        // machine goes while those still exist.
        machine.reset();
        negotiator.reset();
        virtual_spaces()->reset(0);
    }
    // A policy of (class, slots, state, starters in use) entries.
    struct Entry {
        const char *name;
        // state holds MzRunclass::RC_ bits, or 0 for none. in_use is the policy entry's starter
        // count, which is separate from the record's initiators_in_use.
        int slots, state, in_use;
    };
    // Replaces the machine's whole policy but leaves the records as they were until set_initiators
    // runs. The INT_MAX defaults keep the maxima from cutting anything off.
    void policy(const std::vector<Entry> &entries, int max = INT_MAX, int dmax = INT_MAX) {
        auto p = std::make_unique<MzRunpolicy>("general");
        p->max_starters = max;
        p->max_dstg_starters = dmax;
        for (const Entry &e : entries) {
            p->runclasses.emplace_back(e.name, e.slots);
            p->runclasses.back().state = e.state;
            p->runclasses.back().starters_in_use = e.in_use;
        }
        machine->setOwnRunpolicy(std::move(p));
    }
    RunClassRec *rec(const char *cls) { return machine->runclasses.do_find(cls); }
    // Three spaces V0..V2, current range V0..V2.
    static void three_spaces() {
        VirtualSpaces *vs = virtual_spaces();
        vs->order.resize(0);
        for (int s : {0, 1, 2}) vs->order.insert(s);
        vs->count = 3;
        vs->current_index = 0;
        vs->last_index = 2;
    }
    std::unique_ptr<cm> negotiator;
    std::unique_ptr<cmMachine> machine;
};

// In order, the cases give 4 - 1 = 3 free; 2 - 5 raised to 0 with no draining; the same excess of
// 3 added to 2 for a maximum of 5; 0 slots with 1 draining; and 5 cut to the policy's 3.
TEST_F(MachineResourcesTest, InitiatorsFollowSlotsDrainStatesAndThePolicyMaximum) {
    struct Case {
        const char *what;
        Entry entry;
        int max;
        int initiators, free_reported, max_starters;
        const char *line;
    } cases[] = {
        {"plain slots",
         {"small", 4, 0, 1},
         INT_MAX,
         4,
         3,
         4,
         "machine m1,  class small, count = 4, inuse = 1, draining = 0\n"},
        {"in use above slots, no drain: free 0, draining 0",
         {"small", 2, 0, 5},
         INT_MAX,
         2,
         0,
         2,
         "machine m1,  class small, count = 2, inuse = 5, draining = 0\n"},
        {"draining adds the excess",
         {"small", 2, MzRunclass::RC_DRAINING, 5},
         INT_MAX,
         2,
         0,
         5,
         "machine m1,  class small, count = 2, inuse = 5, draining = 3\n"},
        {"down: no initiators, all in use draining",
         {"small", 2, MzRunclass::RC_DOWN, 1},
         INT_MAX,
         0,
         0,
         1,
         "machine m1,  class small, count = 0, inuse = 1, draining = 1\n"},
        {"the policy maximum caps draining too",
         {"small", 2, MzRunclass::RC_DRAINING, 5},
         3,
         2,
         0,
         3,
         "machine m1,  class small, count = 2, inuse = 5, draining = 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Keep the record alive across the down case (it has in-use 0 and
        // would otherwise be removed).
        LogCapture log(D_ALWAYS);
        policy({c.entry}, c.max);
        machine->set_initiators();
        // The policy entry's in_use does not keep a record, only the record's own real count does,
        // and that stays 0 here. The down case therefore loses its record while max_starters is
        // still 1 from the draining starter.
        RunClassRec *r = rec("small");
        if (c.initiators == 0) {
            EXPECT_EQ(r, nullptr) << "a record with no initiators and none in use goes";
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->initiators, c.initiators);
            EXPECT_EQ(r->free_initiators_reported, c.free_reported);
        }
        EXPECT_EQ(machine->max_starters, c.max_starters);
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST_F(MachineResourcesTest, ARunClassThatLeftThePolicyGoesOnlyOnceUnused) {
    policy({{"small", 2, 0, 0}, {"big", 1, 0, 0}});
    machine->set_initiators();
    ASSERT_NE(rec("big"), nullptr);
    // One initiator in real use is enough to hold the record when its class leaves the policy. It
    // then has 0 initiators and adds nothing to max_starters, which is the 2 of small.
    rec("big")->initiators_in_use.setReal(1, -1);
    policy({{"small", 2, 0, 0}});
    machine->set_initiators();
    ASSERT_NE(rec("big"), nullptr) << "still in use";
    EXPECT_EQ(rec("big")->initiators, 0);
    EXPECT_EQ(machine->max_starters, 2);
    rec("big")->initiators_in_use.setReal(0, -1);
    machine->set_initiators();
    EXPECT_EQ(rec("big"), nullptr);
    EXPECT_NE(rec("small"), nullptr);
}

TEST_F(MachineResourcesTest, DataStagingClassesCountSeparately) {
    // The flag sits on the ClassRec that the machine's record will refer to, so it is set before
    // set_initiators sums the classes. The 2 staging slots stay out of max_starters and are cut to
    // 1 by their own maximum.
    ClassRec *d = negotiator->classpath.do_get("stage");
    d->data_stage_class = 1;
    policy({{"small", 3, 0, 0}, {"stage", 2, 0, 0}}, INT_MAX, 1);
    machine->set_initiators();
    EXPECT_EQ(machine->max_starters, 3);
    EXPECT_EQ(machine->max_dstg_starters, 1) << "capped by the data-staging maximum";
}

// The second case fails on 3 against 2 with nothing preempted. In the third, the preempted count
// waives the exact match and the totals pass as 3 <= 1 + 2. The last has no class to compare,
// which counts as not accounted.
TEST_F(MachineResourcesTest, CheckInitiatorsAccountsAndLeavesNothingReportedFree) {
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        int counted;  // the record's real initiators in use
        int preempted;
        bool accounted;
    } cases[] = {
        {"in use matches", {{"small", 4, 0, 2}}, 2, 0, true},
        {"startd reports more than counted", {{"small", 4, 0, 3}}, 2, 0, false},
        {"preempted starters cover the difference", {{"small", 4, 0, 3}}, 2, 1, true},
        {"no run classes is never accounted", {}, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        // Set in advance, so that the accounted cases prove the flag is cleared and not merely
        // left unset.
        machine->state_flags = cmMachine::NOT_ACCOUNTED;
        machine->preempted_initiators = c.preempted;
        policy(c.entries);
        machine->set_initiators();
        if (!c.entries.empty()) rec("small")->initiators_in_use.setReal(c.counted, -1);
        machine->check_initiators();
        if (c.accounted) {
            EXPECT_FALSE(machine->state_flags & cmMachine::NOT_ACCOUNTED);
            EXPECT_FALSE(machine->state_flags & cmMachine::UNACCOUNTED);
            EXPECT_TRUE(log.contains("All initiators accounted for; machine m1\n"));
        } else {
            EXPECT_TRUE(machine->state_flags & cmMachine::UNACCOUNTED);
            EXPECT_TRUE(log.contains("All initiators NOT accounted for; machine m1\n"));
        }
        // Passing and failing cases alike end at 0, though set_initiators had left a free count,
        // such as 4 - 2 = 2 in the first.
        if (!c.entries.empty()) {
            EXPECT_EQ(rec("small")->free_initiators_reported, 0);
        }
    }
}

// Matching counts are not enough while VERIFY_SENT is set: the first check accounts for 2 against
// 2 but sets NOT_ACCOUNTED, because 2 <= 0 fails. With 2 preempted, 2 <= 2 clears VERIFY_SENT.
TEST_F(MachineResourcesTest, VerifySentStaysUntilTheStartersArePreempted) {
    policy({{"small", 4, 0, 2}});
    machine->set_initiators();
    rec("small")->initiators_in_use.setReal(2, -1);
    machine->state_flags = cmMachine::VERIFY_SENT;
    machine->check_initiators();
    EXPECT_TRUE(machine->state_flags & cmMachine::VERIFY_SENT);
    EXPECT_TRUE(machine->state_flags & cmMachine::NOT_ACCOUNTED);
    machine->preempted_initiators = 2;
    machine->check_initiators();
    EXPECT_FALSE(machine->state_flags & cmMachine::VERIFY_SENT);
}

TEST_F(MachineResourcesTest, TheFirstStarterOfAnIdleMachineLowersTheIdleCountOnce) {
    three_spaces();
    policy({{"small", 2, 0, 0}});
    machine->set_initiators();
    ResourceAmount<int> &idle = negotiator->scheduler->idle_machines;
    idle.setReal(5, 2);
    RunClassRec *r = rec("small");

    // One full charge: add the requirements, charge them to the real amounts, take them back. With
    // null steps decreaseRequirementsOnResources leaves the run class alone, so its requirement is
    // lowered by hand; otherwise the next round would charge 2 there.
    auto take_one_real = [&] {
        machine->steps_running.increaseRequirement(1);
        machine->tasks_running.increaseRequirement(1);
        r->initiators_in_use.increaseRequirement(1);
        machine->decreaseRealResourcesByRequirements(cmMachine::EXECUTE);
        machine->decreaseRequirementsOnResources(cmMachine::EXECUTE, nullptr, 1, 0, nullptr, 0);
        r->initiators_in_use.decreaseRequirement(1);
    };
    take_one_real();
    EXPECT_EQ(idle.getReal(), 4);
    for (int k = 0; k < 3; k++) EXPECT_EQ(idle.getVirtual(k), 4) << "space " << k;
    EXPECT_EQ(machine->tasks_running.getReal(), 1);
    EXPECT_EQ(machine->steps_running.getReal(), 1);
    EXPECT_EQ(r->initiators_in_use.getReal(), 1);
    EXPECT_EQ(machine->tasks_running.getAmountRequirement(), 0);
    // Free goes from 1 to 0 here, so the machine does not start out idle and the count stays at 4.
    take_one_real();
    EXPECT_EQ(idle.getReal(), 4) << "the machine was no longer idle";
    EXPECT_EQ(machine->tasks_running.getReal(), 2);

    // A virtual range V1..V2: V0 and the real amounts stay as they are.
    machine->tasks_running.setReal(0, 2);
    machine->steps_running.setReal(0, 2);
    r->initiators_in_use.setReal(0, 2);
    idle.setReal(5, 2);
    virtual_spaces()->current_index = 1;
    // Takes both slots at once, yet the idle count of a space drops by 1, since it counts machines
    // and not starters.
    machine->tasks_running.increaseRequirement(2);
    machine->decreaseVirtualResourcesByRequirements(cmMachine::EXECUTE);
    EXPECT_EQ(machine->tasks_running.getReal(), 0);
    EXPECT_EQ(machine->tasks_running.getVirtual(0), 0);
    EXPECT_EQ(machine->tasks_running.getVirtual(1), 2);
    EXPECT_EQ(machine->tasks_running.getVirtual(2), 2);
    EXPECT_EQ(idle.getReal(), 5);
    EXPECT_EQ(idle.getVirtual(0), 5);
    EXPECT_EQ(idle.getVirtual(1), 4);
    EXPECT_EQ(idle.getVirtual(2), 4);
    // Giving it back restores the spaces and the idle count.
    machine->increaseVirtualResourcesByRequirements(cmMachine::EXECUTE);
    // The requirement of 2 was not taken back after the charge, so the increase returns exactly
    // that amount.
    EXPECT_EQ(machine->tasks_running.getVirtual(1), 0);
    EXPECT_EQ(idle.getVirtual(1), 5);
    EXPECT_EQ(idle.getVirtual(2), 5);
}

TEST_F(MachineResourcesTest, ScheddAndReservedRolesMoveTheirOwnCounters) {
    machine->steps_scheduled.increaseRequirement(1);
    machine->decreaseRealResourcesByRequirements(cmMachine::SCHEDD);
    EXPECT_EQ(machine->steps_scheduled.getReal(), 1);
    EXPECT_EQ(machine->tasks_running.getReal(), 0);
    machine->decreaseRequirementsOnResources(cmMachine::SCHEDD, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(machine->steps_scheduled.getAmountRequirement(), 0);
    machine->reservation_use.increaseRequirement(1);
    machine->decreaseRealResourcesByRequirements(cmMachine::RESERVED);
    EXPECT_EQ(machine->reservation_use.getReal(), 1);
    machine->decreaseRequirementsOnResources(cmMachine::RESERVED, nullptr, 0, 0, nullptr, 0);
    // The requirement is already 0 after the first call; this one exercises the guard that keeps
    // it there.
    machine->decreaseRequirementsOnResources(cmMachine::RESERVED, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(machine->reservation_use.getAmountRequirement(), 0) << "never below 0";
}

TEST_F(MachineResourcesTest, TheMachineStanzaGivesPolicyAndResources) {
    ConfigStanza s("m1", STANZA_MACHINE, "admin", 7);
    // Five entries become three: bad(x) is refused for its count and the second small for its
    // name, so small keeps 2. A count of 0 is accepted for stage.
    s.set("class", "small(2) big bad(x) small(4) stage(0)");
    s.set("max_starters", "3");
    s.set("run_policy", "exclusive");
    s.set("start", "(LoadAvg < 2)");
    s.set("machine_mode", "batch");
    s.set("resources", "ConsumableCpus(8) Memory(4096) licenses");
    LogCapture log(D_ALWAYS);
    machine->readRunpolicy(s);
    MzRunpolicy *p = machine->runpolicy();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->runclasses.size(), 3u);
    EXPECT_EQ(p->runclasses[0].class_name, "small");
    EXPECT_EQ(p->runclasses[0].slot_count, 2);
    EXPECT_EQ(p->runclasses[1].slot_count, 1) << "a class without a count has one slot";
    EXPECT_EQ(p->runclasses[2].slot_count, 0);
    EXPECT_EQ(p->max_starters, 3);
    EXPECT_EQ(p->machine_mode, MzRunpolicy::MODE_BATCH);
    EXPECT_TRUE(machine->isExclusive());
    EXPECT_EQ(machine->getSTARTExpr(), "(LoadAvg < 2)");
    // readRunpolicy also takes in the stanza's resources: ConsumableCpus sets consumable_cpus, and
    // Memory is found in the resource list under a lower-case name.
    EXPECT_EQ(machine->consumable_cpus, 8);
    ASSERT_NE(machine->resources.getResource("memory", 0), nullptr);
    EXPECT_EQ(machine->resources.getResource("memory", 0)->initial, 4096u);
    EXPECT_EQ(machine->resources.getResource("licenses", 0), nullptr) << "no amount: ignored";
    auto logged = [&](const std::string &part) {
        for (const std::string &l : log.lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(logged("admin, line 7: class = \"bad(x)\" is not a whole number"));
    EXPECT_TRUE(logged("class = \"small(4)\" names an entry given before"));
}

}  // namespace

namespace {

// Here 0 means met, -9 false and -8 not parsed or not evaluated. The texts with a stray
// parenthesis have to end in -8 and not in 0, although some contain a true part such as 1 == 1.
TEST_F(MachineResourcesTest, RequirementsAreOneExpressionOfTheirOwn) {
    struct Case {
        std::string text;
        int want;
    } cases[] = {
        {"", 0},
        {"1 == 1", 0},
        {"(2 > 3)", -9},
        {"NoSuchAttribute > 3", -8},
        // Texts that would close a pasted "(%s)" and add terms of their own.
        {"1 == 2) || (1 == 1", -8},
        {"(1 == 2)) || ((1 == 1)", -8},
        {"1 == 1)", -8},
        {"(1 == 1", -8},
        {"1 == 1) REQUIREMENTS = (1", -8},
        // Longer than any fixed buffer: parsed whole, not cut.
        {std::string(30000, '(') + "1 == 2" + std::string(30000, ')'), -9},
        {"1 == 1 && " + std::string(30000, 'x') + " == 1)", -8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        cmStep step;
        Node *node = new Node;
        node->requirements = c.text.c_str();
        step.addNode(node);
        EXPECT_EQ(machine->checkStepRequirements(&step), c.want);
    }
}

}  // namespace

// After a restart the startd may report its steps before the schedd's
// resend brings them back: the machine stays off the server path until it
// counts them again against the steps held by then.
TEST_F(MachineResourcesTest, RecountAfterTheResendAccountsTheReportedSteps) {
    struct Case {
        const char *what;
        int flags;     // the machine's state before the recount
        int reported;  // steps the startd's last update named
        int counted;   // initiators the resend's steps hold now
        bool accounted_after;
    } cases[] = {
        {"every reported step is held again", cmMachine::STARTD_AVAIL | cmMachine::NOT_ACCOUNTED, 2,
         2, true},
        {"a reported step is still missing", cmMachine::STARTD_AVAIL | cmMachine::NOT_ACCOUNTED, 2,
         1, false},
        {"no startd update yet: left to that update", cmMachine::NOT_ACCOUNTED, 0, 0, false},
        {"accounted already: nothing to do", cmMachine::STARTD_AVAIL, 2, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        machine->state_flags = c.flags;
        machine->step_list.clear();
        for (int i = 0; i < c.reported; i++)
            machine->append_step(string(("a." + std::to_string(i) + ".0").c_str()));
        // The entry starts with 0 in use. Against 2 counted, check_initiators alone would fail the
        // class, so the first case passes only if the recount brings in the 2 reported steps.
        policy({{"small", 4, 0, 0}});
        machine->set_initiators();
        rec("small")->initiators_in_use.setReal(c.counted, -1);
        LogCapture log(D_ALWAYS);
        recount_reported_starters(*machine);
        EXPECT_EQ(!(machine->state_flags & cmMachine::NOT_ACCOUNTED), c.accounted_after);
        // The recount is expected to act only when both flags are set. check_initiators logs one
        // of the two lines whichever way it ends, so their absence shows that it did not run.
        const bool checked =
            (c.flags & cmMachine::STARTD_AVAIL) && (c.flags & cmMachine::NOT_ACCOUNTED);
        EXPECT_EQ(log.contains("All initiators accounted for; machine m1\n") ||
                      log.contains("All initiators NOT accounted for; machine m1\n"),
                  checked);
    }
}
