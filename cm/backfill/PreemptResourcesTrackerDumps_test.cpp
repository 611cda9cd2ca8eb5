/*
 * Runs the resource tracker's analysis, inventory, step path and amount texts over a small cluster
 * and compares the lines they log or return with fixed expectations. Tests charge steps through
 * start() or change counters and lists by hand, then open a LogCapture and call a dump; the
 * capture must exist first, since the assertions read the lines from it. printAnalysis sets counts
 * computed from the steps against the real ones on the machines and returns true when they differ,
 * so EXPECT_FALSE means agreement. Steps still charged when a test ends are released by the
 * fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cm/testing/BackfillTestCluster.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "coremz/model/MzAdapter.h"
#include "testing/LogCapture.h"

namespace {

typedef PreemptResourcesTracker PRT;

class DumpsTest : public BackfillTestCluster {
  public:
    // Steps still counted end before the fixture goes.
    void TearDown() override {
        // The flag tells steps that still hold real resources from those a test has completed or
        // never started, so no count is taken down for a step that holds nothing.
        for (auto &s : steps)
            if (s->_cm_flags & cmStep::CM_REAL_RESOURCES) {
                s->state_code = Step::COMPLETED;
                s->decrement_count();
            }
        BackfillTestCluster::TearDown();
    }

    // Makes a Running step on the machines with the given indexes and charges it at once.
    // Decreasing resources means that fewer are free, so the machines' use counts go up.
    cmStep *start(std::vector<int> on) {
        cmStep *s = make_step(on, Step::RUNNING, 100);
        PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
        return s;
    }

    // Counts the lines that begin with the error mark; the same text further along a line does not
    // count.
    int mismatches(LogCapture &log) {
        int n = 0;
        for (const std::string &l : log.lines())
            if (l.find("BF PR: ERROR!!!") == 0) n++;
        return n;
    }
};

// m0, m1 and m2 begin with two steps each: a and b, b and c, c and d. That gives the (2, 2) looked
// for below. The analysis is repeated after each change of state, so a failure points to the
// transition that broke the counts.
TEST_F(DumpsTest, TheAnalysisFindsNoMismatchAfterStartsPreemptionsResumesAndCompletions) {
    cmStep *a = start({0});
    cmStep *b = start({0, 1});
    cmStep *c = start({1, 2});
    cmStep *d = start({2});
    {
        LogCapture log(D_ALWAYS);
        EXPECT_FALSE(PRT::printAnalysis());
        EXPECT_EQ(mismatches(log), 0);
        EXPECT_TRUE(log.contains("BF PR:   steps_running  (computed, real) = (2, 2)\n"));
    }
    // b is preempted: what it released is not counted any more.
    b->preempt_used_resources();
    // The release comes before the state change, and the analysis must agree both in Preempt
    // Pending and in Preempted, so b may not be computed as a full holder in either.
    b->state_code = Step::PREEMPT_PENDING;
    EXPECT_FALSE(PRT::printAnalysis());
    b->previous_state = Step::PREEMPT_PENDING;
    b->state_code = Step::PREEMPTED;
    EXPECT_FALSE(PRT::printAnalysis());
    // c completes, b is resumed, d is vacated and completes.
    c->state_code = Step::COMPLETED;
    c->decrement_count();
    b->previous_state = Step::PREEMPTED;
    b->state_code = Step::RUNNING;
    // The test sets the state fields directly, so it also clears the released mark by hand before
    // b is charged again.
    b->_preempt_released = 0;
    PRT::decreaseRealResourcesBy(b, PRT::TERMINATE);
    EXPECT_FALSE(PRT::printAnalysis());
    // Vacate Pending alone gives nothing back: d stays charged until decrement_count below, and
    // the analysis must still count it.
    d->state_code = Step::VACATE_PENDING;
    EXPECT_FALSE(PRT::printAnalysis());
    d->state_code = Step::COMPLETED;
    d->decrement_count();
    a->state_code = Step::COMPLETED;
    a->decrement_count();
    LogCapture log(D_ALWAYS);
    // Only b still runs here, so m0 and m1 hold one step each and m2 none. b is left for TearDown
    // to release.
    EXPECT_FALSE(PRT::printAnalysis());
    EXPECT_EQ(mismatches(log), 0);
    EXPECT_TRUE(log.contains("BF PR: Analysis for machine m2:\n"));
    EXPECT_TRUE(log.contains("BF PR:   virtuallyPreemptedStepCount     = (0)\n"));
}

TEST_F(DumpsTest, CountsThatDifferFromTheStepsAreReported) {
    make_step({0}, Step::IDLE, 100);  // an Idle step counts nothing
    // A Preempted step adds nothing to the computed side either: m1's tasks_running is expected as
    // (0, 2), where the 2 is the amount added by hand below.
    cmStep *p = make_step({1}, Step::PREEMPTED, 100);
    (void)p;
    // Three different counters are raised on three different machines with no step behind them,
    // which makes exactly three error lines. The member dstg_tasks_run is reported as
    // dstg_tasks_running.
    m(0)->steps_running.increaseReal(1);
    m(1)->tasks_running.increaseReal(2);
    m(2)->dstg_tasks_run.increaseReal(1);
    LogCapture log(D_ALWAYS);
    EXPECT_TRUE(PRT::printAnalysis());
    EXPECT_EQ(mismatches(log), 3);
    EXPECT_TRUE(log.contains("BF PR:   steps_running  (computed, real) = (0, 1)\n"));
    EXPECT_TRUE(log.contains("BF PR: ERROR!!! steps_running mismatch!\n"));
    EXPECT_TRUE(log.contains("BF PR:   tasks_running  (computed, real) = (0, 2)\n"));
    EXPECT_TRUE(log.contains("BF PR: ERROR!!! tasks_running mismatch!\n"));
    EXPECT_TRUE(log.contains("BF PR: ERROR!!! dstg_tasks_running mismatch!\n"));
}

TEST_F(DumpsTest, AmountTextsGiveTheRealValueThenEverySpace) {
    ResourceAmount<int> a(AMOUNT_USED);
    a.setReal(3, 0);
    // With one space the text holds two values, real and V0. A second argument of 1 pads each
    // number to two places and puts a blank after the comma; 0 drops both.
    EXPECT_EQ(std::string(PRT::resourceAmountToString(a, 1).data()), " 3,  3");
    EXPECT_EQ(std::string(PRT::resourceAmountToString(a, 0).data()), "3,3");
    ASSERT_EQ(hard->addVirtualSpace(NOW + 50), 1);
    ResourceAmount<int> b(AMOUNT_USED);
    b.setReal(12, 1);
    // Adds 1 in V1 alone, so real and V0 stay at 12 and V1 shows 13. This proves that the values
    // come in the order real, V0, V1.
    b.increaseVirtual(1, 1, 1);
    EXPECT_EQ(std::string(PRT::resourceAmountToString(b, 1).data()), "12, 12, 13");
    EXPECT_EQ(std::string(PRT::resourceAmountToString(b, 0).data()), "12,12,13");
    ResourceAmount<unsigned long> u(AMOUNT_USED);
    u.setReal(7, 1);
    EXPECT_EQ(std::string(PRT::resourceAmountToString(u).data()), " 7,  7,  7");
}

TEST_F(DumpsTest, TheInventoryListsRecordsMachinesSpacesAndTopDogs) {
    start({0});
    // Adds V1 at 1000050 but leaves the current range at V0..0, which is why the last expected
    // line still ends in V0..0.
    ASSERT_EQ(hard->addVirtualSpace(NOW + 50), 1);
    cmStep *waiting = make_step({}, Step::IDLE, 100);
    TopDog *td = new TopDog(waiting);
    // The top dog is placed in V1 by hand. Its expected end is its start plus the 100 given to
    // make_step: 1000050 + 100 = 1000150.
    td->virtual_space_index = 1;
    td->start_time = NOW + 50;
    negotiator->resource_list.insert(td);
    negotiator->userpath.enqueue(user.get(), user->name);
    LogCapture log(D_ALWAYS);
    PRT::printInventory();
    const std::string id = waiting->id().data();
    for (const std::string &line : std::vector<std::string>{
             "BF PR: inventory, START\n",
             "BF PR: inventory, ClassRec ::name                      = [small]\n",
             "BF PR: inventory, UserRec  ::name                      = [ann]\n",
             "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [m0]\n",
             "BF PR: inventory, V0: TIME = 1000000 vsMap[0] = 0\n",
             "BF PR: inventory, V1: TIME = 1000050 vsMap[1] = 1\n",
             "BF PR: inventory, TopDog in resource_allocation_list[0]=" + id +
                 " (0,0,0) VS=V1 start=1000050 end=" + std::to_string(NOW + 50 + 100) + "\n",
             "BF PR: inventory, virtual space = V0..0\n"})
        EXPECT_TRUE(log.contains(line)) << line;
    // The counts in the middle of this line are not part of the check, so it is matched by its
    // label and its closing class name instead of as a whole.
    bool run_class = false;
    for (const std::string &l : log.lines())
        run_class = run_class || (l.find("::RCR->count(r,v0,v1), name = ") != std::string::npos &&
                                  l.find(" [small]\n") != std::string::npos);
    EXPECT_TRUE(run_class);
    negotiator->userpath.dequeue(user->name);
    // The list must let go of the top dog before it is deleted, or the negotiator would keep a
    // dangling pointer into the fixture's teardown.
    negotiator->resource_list.clear();
    delete td;
}

// Each adapter of a machine with what the counted steps hold of it.
TEST_F(DumpsTest, TheInventoryListsEachAdapterWithItsUsesAndWindows) {
    MzSwitchAdapter *sw = new MzSwitchAdapter("sw0", "switch", 8);
    m(0)->adapter_list.insert_last(sw);
    MzAdapter *eth = new MzAdapter("eth0", "ethernet");
    eth->current = false;
    m(0)->adapter_list.insert_last(eth);
    cmStep *s = start({0});
    MzAdapterUsage *u = new MzAdapterUsage;
    u->get_ref("test");
    u->adapter = sw;
    u->sharing = AdapterReq::NOT_SHARED;
    // Two windows starting at 2 are windows 2 and 3, the pair expected in the usedWindowsReal
    // line.
    u->window = 2;
    u->windows = 2;
    // The adapter's own count gives the free windows: 8 - 4 = 4. Taken from the usage above it
    // would be 8 - 2 = 6, so the test tells the two sources apart.
    sw->used_windows = 4;
    s->_node_usages[0][0].adapter_usages.push_back(u);
    make_step({0}, Step::IDLE, 100);  // holds nothing
    LogCapture log(D_ALWAYS);
    PRT::printInventory();
    for (const char *line : {
             "BF PR: inventory,          ::adapter->name,type,isCur? = [sw0,switch,1]\n",
             "BF PR: inventory,          ::       ->use_count r,v0,v1= 1\n",
             "BF PR: inventory,          ::       ->exclusive r,v0,v1= 1\n",
             "BF PR: inventory,          ::       ->avail.windows r,v=  4,  4\n",
             "BF PR: inventory, (R)  usedWindowsReal =  2 3\n",
             "BF PR: inventory,          ::adapter->name,type,isCur? = [eth0,ethernet,0]\n",
             "BF PR: inventory,          ::       ->use_count r,v0,v1= 0\n",
         })
        EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(DumpsTest, TheStepPathMarksStartingStepsAndListsMachines) {
    cmStep *r = start({0, 1});
    cmStep *s = make_step({2}, Step::IDLE, 100);
    StartingCMStepContainer entry;
    entry.step = s;
    // Being in this list is what marks the Idle step with (s); the Running step r, which is not in
    // it, gets (r).
    coll->starting_steps.push_back(&entry);
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    PRT::printGlobalStepPath();
    EXPECT_TRUE(log.contains("BF PR: global_step_path:\n"));
    EXPECT_TRUE(log.contains("BF PR:   - " + std::string(r->id().data()) + "(r) Running\n"));
    EXPECT_TRUE(log.contains("BF PR:   - " + std::string(s->id().data()) + "(s) Idle\n"));
    EXPECT_TRUE(log.contains("BF PR: VR    m1 has 1 tasks wind={}\n"));
    EXPECT_TRUE(log.contains("BF PR: end of global_step_path\n"));
}

TEST_F(DumpsTest, AMachineIsPrintedOnlyWhileNoOneWritesIt) {
    mz_write_lock(m(1)->machine_lock, "cm_machine", "test");
    LogCapture log(D_ALWAYS);
    std::atomic<bool> done{false};
    // The dump needs a thread of its own because it blocks at m1 while this thread holds the write
    // lock.
    std::thread dump([&] {
        PRT::printInventory();
        done = true;
    });
    auto printed = [&](const char *name) {
        return log.contains(
            std::string("BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [") + name +
            "]\n");
    };
    // Waits up to 500 * 10 ms = 5 s for m0, and goes on as soon as its line appears.
    for (int i = 0; i < 500 && !printed("m0"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // EXPECT, not ASSERT: an early return would skip the unlock and the join, and destroying a
    // joinable std::thread ends the process.
    EXPECT_TRUE(printed("m0"));
    // Gives the dump time to pass m1 wrongly. A slow thread can hide such an error here but cannot
    // cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(printed("m1")) << "m1's lines wait for its writer";
    EXPECT_FALSE(done.load());
    // The unlock must come before the join, since the dump cannot finish while m1 is locked.
    mz_unlock(m(1)->machine_lock, "cm_machine", "test");
    dump.join();
    EXPECT_TRUE(printed("m1"));
}

}  // namespace
