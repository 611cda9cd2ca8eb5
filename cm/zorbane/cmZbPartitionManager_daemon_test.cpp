// The partition manager against a running simulator: the table and its
// rebuild, the query loads, the terminating-and-available list, the
// partitions in use charged at the cycle start, and the collector run
// through its timer action.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cm/state/cmStep.h"
#include "cm/testing/ZbSimFixture.h"
#include "cm/zorbane/CleanZbPartitions.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/LogCapture.h"

namespace {

std::string dump(cmZbTestMachine &t) {
    std::string out;
    t.sim.ctl("dump", &out);
    return out;
}

bool in_bridge(cmZbTestMachine &t, const std::string &id) {
    return dump(t).find("partition " + id + " ") != std::string::npos;
}

std::string line(const char *id, int state, const char *desc, const char *rest = "") {
    return std::string("partition id=") + id + " state=" + std::to_string(state) +
           " conn=0 desc=" + desc + " small=0 owner=root bps=R000 ionodesets=8" + rest + "\n";
}

const char *const OURS = "Mirozen%20Partition";

std::string machine() {
    return zbsim::generate(2, 1, 1) + line("FREE0", 0, OURS) + line("HELD0", 0, OURS) +
           line("OTHER0", 0, "site%20partition") + line("READY2", 2, OURS) + line("ERR5", 5, OURS) +
           line("BUSY3", 3, OURS, " nodecards=N99") +
           "partition id=RB state=2 conn=0 desc=Mirozen%20Partition small=0 owner=root "
           "bps=R100 ionodesets=8\n"
           "job id=s.1.0 partition=READY2 state=2 dbid=17\n";
}

struct Manager : ::testing::Test {
    Manager() : t(machine()), pm(t.model.get()) {}
    void SetUp() override {
        ASSERT_TRUE(t.sim.ok());
        ASSERT_EQ(0, t.load());
    }
    cmZbTestMachine t;
    cmZbPartitionManager pm;
};

TEST_F(Manager, TheTableMakesFindsAndRemovesPartitions) {
    EXPECT_EQ(nullptr, pm.findPartition("P"));
    cmZbPartition *p = pm.getPartition("P");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(p, pm.getPartition("P"));
    EXPECT_EQ(p, pm.findPartition("P"));
    EXPECT_EQ(t.model.get(), p->zb_mach);
    EXPECT_EQ(1, p->display_ref());
    EXPECT_EQ(0, pm.removePartition("Q"));
    p->get_ref(nullptr);
    // The id given may be the partition's own: it is copied before the
    // table lets the partition go.
    EXPECT_EQ(1, pm.removePartition(p->id));
    EXPECT_EQ(1, p->display_ref());
    EXPECT_EQ(nullptr, pm.findPartition("P"));
    p->rel_ref(nullptr);
    cmZbPartition *q = pm.getPartition("Q");
    EXPECT_EQ(1, pm.removePartition(q->id));  // the table's was the only reference
    EXPECT_EQ(0u, pm.count());
}

TEST_F(Manager, TheRebuildReadsStates118AndSkipsWhatCannotBeFilled) {
    cmZbPartition *stale = pm.getPartition("STALE");
    stale->get_ref(nullptr);
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(0, pm.loadPartitions());
    // FREE ones (bit 0) and state 3 (bit 3) are not asked for; BUSY3 would
    // not fill anyway.
    for (const char *id : {"READY2", "ERR5", "RB"}) EXPECT_NE(nullptr, pm.findPartition(id)) << id;
    for (const char *id : {"FREE0", "HELD0", "BUSY3", "STALE"})
        EXPECT_EQ(nullptr, pm.findPartition(id)) << id;
    EXPECT_EQ(1, stale->display_ref());  // the table let it go
    stale->rel_ref(nullptr);
    // A failed read keeps the table.
    ASSERT_EQ(0, t.sim.ctl("fail rm_get_partitions 1"));
    EXPECT_EQ(1, pm.loadPartitions());
    EXPECT_TRUE(
        log.hasLineWith("ZB: ERROR - failed to read partition list (rm_get_partitions) from "
                        "bridge (rc=-1)"));
    EXPECT_EQ(3u, pm.count());
    // A record that cannot be filled is skipped with its message.
    ASSERT_EQ(0, t.sim.ctl("add partition id=BAD1 state=1 conn=0 desc=Mirozen%20Partition "
                           "small=1 owner=root bps=R000 nodecards=N77 ionodesets=32"));
    ASSERT_EQ(0, pm.loadPartitions());
    EXPECT_EQ(nullptr, pm.findPartition("BAD1"));
    EXPECT_TRUE(log.hasLineWith("Failed to initialize partition. Skipping current partition."));
}

TEST_F(Manager, TheQueryLoadsAllOrTheNamedPartitionsWithoutTouchingTheTable) {
    Vector<string> all;
    all.insert("ALL");
    ZbMachine *out = new ZbMachine();
    ASSERT_EQ(0, pm.loadPartitions(out, all));
    EXPECT_EQ(6, out->partitions.count());  // all but BUSY3, which does not fill
    delete out;
    Vector<string> named;
    named.insert("READY2");
    named.insert("NOSUCH");
    named.insert("FREE0");
    out = new ZbMachine();
    ASSERT_EQ(0, pm.loadPartitions(out, named));
    EXPECT_EQ(2, out->partitions.count());
    delete out;
    EXPECT_EQ(0u, pm.count());
    ASSERT_EQ(0, t.sim.ctl("fail rm_get_partitions 1"));
    out = new ZbMachine();
    EXPECT_EQ(1, pm.loadPartitions(out, all));
    delete out;
}

TEST_F(Manager, TheTerminatingListKeepsOnlyPartitionsStillEnding) {
    ASSERT_EQ(0, pm.loadPartitions());
    LogCapture log(D_FULLDEBUG);
    pm.addTerminatingAndAvailablePartition("");
    EXPECT_TRUE(log.hasLineWith("ZB: partition w/empty id \"\" not added"));
    for (const char *id : {"READY2", "READY2", "ERR5", "RB", "GONE"})
        pm.addTerminatingAndAvailablePartition(id);
    EXPECT_TRUE(log.hasLineWith("ZB: partition \"READY2\" is already on"));
    EXPECT_FALSE(pm.isOnTerminatingAndAvailablePartitions(""));
    // READY2 runs a bridge job, RB is ready for reuse, GONE left the bridge.
    pm.findPartition("READY2")->external_job_id = "s.1.0";
    pm.reinitTerminatingAndAvailablePartitions();
    EXPECT_TRUE(pm.isOnTerminatingAndAvailablePartitions("READY2"));
    EXPECT_TRUE(pm.isOnTerminatingAndAvailablePartitions("ERR5"));
    EXPECT_FALSE(pm.isOnTerminatingAndAvailablePartitions("RB"));
    EXPECT_FALSE(pm.isOnTerminatingAndAvailablePartitions("GONE"));
    EXPECT_TRUE(
        log.hasLineWith("ZB: partition \"GONE\" removed from terminatingAndAvailablePartitions"));
}

TEST_F(Manager, ThePartitionsInUseAreChargedAndGivenTheirBridgeJobs) {
    ASSERT_EQ(0, pm.loadPartitions());
    Vector<string> steps;
    Vector<int> db, st;
    t.manager.loadJobs(steps, db, st);
    cmStep mine;
    mine.requested_reservation_id = "res.1";
    pm.findPartition("RB")->step = &mine;
    LogCapture log(D_ALWAYS);
    string rid("res.1");
    ASSERT_EQ(0, pm.setupPartitionData(&t.manager, &rid));
    EXPECT_TRUE(log.hasLineWith("MZ: ZB: -R(zb_part=READY2)"));
    EXPECT_FALSE(log.hasLineWith("MZ: ZB: -R(zb_part=RB)"));
    EXPECT_EQ("s.1.0", std::string(pm.findPartition("READY2")->external_job_id.data()));
    EXPECT_EQ(2, t.bp("R000")->exclusive.getReal());  // READY2 and ERR5
    EXPECT_EQ(0, t.bp("R100")->exclusive.getReal());  // the reservation's own step
    // Without the reservation it counts.
    t.model->cleanPartitionData();
    ASSERT_EQ(0, pm.setupPartitionData(&t.manager, nullptr));
    EXPECT_EQ(1, t.bp("R100")->exclusive.getReal());
    pm.findPartition("RB")->step = nullptr;
}

TEST_F(Manager, TheCollectorRemovesOnlyTheNegotiatorsLeftOvers) {
    cmZbPartition *held = pm.getPartition("HELD0");
    (void)held;
    CleanZbPartitions timer;
    timer.setManager(&pm);
    ASSERT_EQ(0, t.sim.ctl("fail rm_remove_partition 1"));
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    timer.IntervalAction();
    // The first removal (FREE0) failed and the next one was still tried.
    EXPECT_TRUE(log.hasLineWith("ZB: ERROR - failed to remove partition FREE0 (rc=-1)"));
    EXPECT_TRUE(log.hasLineWith("ZB: partition ERR5 removed"));
    EXPECT_TRUE(log.hasLineWith("ZB: Partition cleanup completed, 1 partitions removed."));
    EXPECT_TRUE(in_bridge(t, "FREE0"));
    EXPECT_FALSE(in_bridge(t, "ERR5"));
    for (const char *id : {"HELD0", "OTHER0", "READY2", "BUSY3", "RB"})
        EXPECT_TRUE(in_bridge(t, id)) << id;
    timer.IntervalAction();
    EXPECT_FALSE(in_bridge(t, "FREE0"));
    EXPECT_TRUE(in_bridge(t, "HELD0"));
    // Zorbane not active: nothing is done.
    ASSERT_EQ(0, t.sim.ctl("add " + line("LATER", 0, OURS)));
    ZbManager::setZbActive(false);
    timer.IntervalAction();
    EXPECT_TRUE(in_bridge(t, "LATER"));
    ZbManager::setZbActive(true);
    timer.IntervalAction();
    EXPECT_FALSE(in_bridge(t, "LATER"));
    timer.setManager(nullptr);
}

TEST_F(Manager, APartitionBeingCommittedIsNeverCollected) {
    cmStep step;
    cmZbPartition *p = new cmZbPartition(t.model.get());
    p->get_ref(nullptr);
    p->id = "NEW1";
    p->setDefaultParameters();
    p->base_partitions.insert("R100");
    p->bps.push_back(t.bp("R100"));
    std::thread collector;
    {
        // The step start holds the write lock while it commits; the
        // collector runs meanwhile and waits for its look-up.
        MZ_WRITE_HOLD(hold, pm.lock, "zb_part_manager.lock");
        ASSERT_EQ(0, p->addPartition(&step));
        collector = std::thread([&] { pm.garbageCollector(); });
        EXPECT_EQ(p, pm.findPartition("NEW1"));
    }
    collector.join();
    EXPECT_TRUE(in_bridge(t, "NEW1"));
    // Once the table lets it go it is a left-over.
    pm.removePartition("NEW1");
    pm.garbageCollector();
    EXPECT_FALSE(in_bridge(t, "NEW1"));
    p->rel_ref(nullptr);
}

}  // namespace
