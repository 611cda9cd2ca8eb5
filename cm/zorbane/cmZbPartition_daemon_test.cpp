// The negotiator's partitions against a running simulator: filling from
// the bridge's records (sizes, shapes, I/O nodes, types, descriptions,
// refreshes), from a reservation's record, and committing planned
// partitions to the bridge (ids, components, switch settings, boot,
// free, remove, owner and users), read back with the simulator's dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cm/state/cmStep.h"
#include "cm/testing/ZbSimFixture.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "testing/LogCapture.h"

namespace {

std::vector<std::string> names(const Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    return out;
}

// The machine of two base partitions along X with partitions already in
// the control system.
std::string machine_with(const std::string &partitions) {
    return zbsim::generate(2, 1, 1) + partitions;
}

const char *const PARTITIONS =
    "partition id=PW state=2 conn=1 desc=Mirozen%20Partition small=0 owner=ann users=bob "
    "boot=s bps=R000,R100 ionodesets=8\n"
    "partition id=PU state=0 conn=0 desc=Mirozen%20Partition small=0 owner=ann "
    "bps=R000,R999 ionodesets=6\n"
    "partition id=PS1 state=0 conn=0 desc=Mirozen%20Partition small=1 owner=ann boot=S "
    "bps=R000 nodecards=N00 ionodes=N00-J00 ionodesets=32\n"
    "partition id=PS2 state=0 conn=0 desc=Mirozen%20partition small=1 owner=ann boot=d "
    "bps=R100 nodecards=N03 ionodes=N03-J00,N03-J01 ionodesets=32\n"
    "partition id=PZ state=0 conn=0 desc=Mirozen%20Partition small=1 owner=ann "
    "bps=R000 nodecards=N05 ionodes=N05-J00 ionodesets=0\n"
    "partition id=PN state=0 conn=0 desc=Mirozen%20Partition small=1 owner=ann "
    "bps=R000 nodecards=N99 ionodesets=32\n";

TEST(ZbPartitionFillTest, PartitionsReadFromTheBridgeTakeSizeShapeAndIONodesFromTheMachine) {
    cmZbTestMachine t(machine_with(PARTITIONS));
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load());
    struct Case {
        const char *id;
        int size, sx, ionodes, names, type, small, ours;
    } cases[] = {
        // Two base partitions along X: 2x1x1, 2·n, p·size/n I/O nodes and
        // the eight names of one base partition for p = 8.
        {"PW", 1024, 2, 16, 8, ZB_HTC_SMP, 0, 1},
        // One base partition the model lacks: logged, size n; p = 6 has no
        // names.
        {"PU", 512, 1, 6, 0, ZB_HPC, 0, 1},
        // One card, one I/O node, n = 512, p = 32: 16 compute nodes; "S"
        // is no boot letter.
        {"PS1", 16, 0, 1, 1, ZB_HPC, 1, 1},
        // Two I/O nodes: 32; a description in another case is not ours.
        {"PS2", 32, 0, 2, 2, ZB_HTC_DUAL, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        cmZbHeldPartition p(t.model.get(), c.id);
        LogCapture log(D_ALWAYS);
        ASSERT_EQ(0, p->loadResources());
        EXPECT_EQ(c.size, p->size);
        if (!c.small) {
            EXPECT_EQ(c.sx, p->shape.x);
            EXPECT_EQ(1, p->shape.y);
        }
        EXPECT_EQ(c.ionodes, p->ionode_count);
        EXPECT_EQ(c.names, p->ionode_names.size());
        EXPECT_EQ(c.type, p->partition_type);
        EXPECT_EQ(c.ours != 0, p->made_by_negotiator);
        EXPECT_TRUE(p->loaded);
        EXPECT_TRUE(p->in_control_system);
        EXPECT_TRUE(
            log.hasLineWith(std::string("MZ: ZB: PT=") + c.id + " small=" + (c.small ? "T" : "F")));
    }
    cmZbHeldPartition pw(t.model.get(), "PW");
    ASSERT_EQ(0, pw->loadResources());
    EXPECT_EQ((std::vector<std::string>{"N00-J00", "N02-J00", "N04-J00", "N06-J00", "N08-J00",
                                        "N10-J00", "N12-J00", "N14-J00"}),
              names(pw->ionode_names));
    EXPECT_EQ(2u, pw->bps.size());
    cmZbHeldPartition pu(t.model.get(), "PU");
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(0, pu->loadResources());
    EXPECT_TRUE(log.hasLineWith("bp \"R999\" not found in internal structs"));
    cmZbHeldPartition ps(t.model.get(), "PS1");
    ASSERT_EQ(0, ps->loadResources());
    ASSERT_EQ(1u, ps->ions.size());
    EXPECT_EQ("R000-N00-J00", std::string(ps->ions[0]->location.data()));
}

TEST(ZbPartitionFillTest, AFillThatCannotBeSizedOrNamesAnUnknownCardFails) {
    cmZbTestMachine t(machine_with(PARTITIONS));
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load());
    {
        // p = 0 from the bridge: an error of the fill, not a division.
        cmZbHeldPartition p(t.model.get(), "PZ");
        LogCapture log(D_ALWAYS);
        EXPECT_NE(0, p->loadResources());
        EXPECT_TRUE(log.hasLineWith("cannot be sized"));
        EXPECT_TRUE(log.hasLineWith("failure reading partition data"));
        EXPECT_FALSE(p->loaded);
    }
    {
        cmZbHeldPartition p(t.model.get(), "PN");
        LogCapture log(D_ALWAYS);
        EXPECT_NE(0, p->loadResources());
        EXPECT_TRUE(log.hasLineWith("nodecard N99 not found in BP R000"));
    }
    {
        // Without a machine model nothing is sized and the fill succeeds.
        cmZbHeldPartition p(nullptr, "PZ");
        EXPECT_EQ(0, p->loadResources());
        EXPECT_EQ(0, p->size);
    }
    {
        // A partition the bridge does not have: 1, the object unchanged.
        cmZbHeldPartition p(t.model.get(), "NOPE");
        p->size = 7;
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(1, p->loadResources());
        EXPECT_EQ(7, p->size);
        EXPECT_TRUE(
            log.hasLineWith("Unable to read partition data from database "
                            "(rm_get_partition(NOPE) rmrc="));
    }
    {
        // The bridge failing in the middle of the record.
        cmZbHeldPartition p(t.model.get(), "PW");
        ASSERT_EQ(0, t.sim.ctl("fail rm_get_data 1 after 3"));
        EXPECT_NE(0, p->loadResources());
    }
}

TEST(ZbPartitionFillTest, ARefreshKeepsOneCopyOfEachUserAndTheRecordsComponentsAlone) {
    cmZbTestMachine t(machine_with(PARTITIONS));
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load());
    cmZbHeldPartition p(t.model.get(), "PW");
    ASSERT_EQ(0, p->loadResources());
    ASSERT_EQ(0, p->loadResources());
    ASSERT_EQ(0, p->loadResources());
    EXPECT_EQ(std::vector<std::string>{"bob"}, names(p->users));
    EXPECT_EQ((std::vector<std::string>{"R000", "R100"}), names(p->base_partitions));
    EXPECT_EQ(2u, p->bps.size());
    EXPECT_EQ(8, p->ionode_names.size());
    p->wipeResources();
    EXPECT_FALSE(p->loaded);
    EXPECT_EQ(0, p->base_partitions.size());
    EXPECT_TRUE(p->bps.empty());
    EXPECT_EQ(1024, p->size);  // the wipe keeps the size
}

TEST(ZbPartitionFillTest, AReservationRecordLinksTheModelsComponentsOrStopsAtTheFirstUnknown) {
    cmZbTestMachine t(zbsim::generate(2, 1, 1));
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load());
    ZbPartition *rec = new ZbPartition();
    rec->get_ref(nullptr);
    rec->id = "RES1";
    rec->base_partitions.insert("R100");
    rec->node_cards.insert("N02");
    rec->ionode_names.insert("J01");
    rec->wires.insert("W2");
    rec->size = 16;
    rec->small = 1;
    rec->owner = "ann";
    rec->users.insert("bob");
    {
        cmZbHeldPartition p(t.model.get());
        ASSERT_TRUE(p->initializeFromZbPartition(rec));
        EXPECT_EQ("RES1", std::string(p->id.data()));
        ASSERT_EQ(1u, p->ions.size());
        EXPECT_EQ("R100-N02-J01", std::string(p->ions[0]->location.data()));
        EXPECT_EQ(1u, p->wire_list.size());
        EXPECT_EQ(16, p->size);
        EXPECT_EQ(0, p->users.size());  // users are not copied
        EXPECT_TRUE(p->loaded);
    }
    struct Bad {
        const char *what, *text;
    } bad[] = {{"wire", "ERROR: wire \"WX\" not found in zb_mach"},
               {"bp", "ERROR: bp \"R999\" not found in zb_mach"},
               {"nc", "ERROR: nc \"N77\" not found in bp \"R100\" of zb_mach"},
               {"io", "ERROR: IONode \"J07\" not found in NC \"N02\" of zb_mach"}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        ZbPartition *r = new ZbPartition();
        r->get_ref(nullptr);
        r->base_partitions.insert(std::strcmp(b.what, "bp") == 0 ? "R999" : "R100");
        r->node_cards.insert(std::strcmp(b.what, "nc") == 0 ? "N77" : "N02");
        r->ionode_names.insert(std::strcmp(b.what, "io") == 0 ? "J07" : "J00");
        r->wires.insert(std::strcmp(b.what, "wire") == 0 ? "WX" : "W2");
        r->id = "BAD";
        cmZbHeldPartition p(t.model.get(), "KEEP");
        LogCapture log(D_ALWAYS);
        EXPECT_FALSE(p->initializeFromZbPartition(r));
        EXPECT_TRUE(log.hasLineWith(b.text));
        EXPECT_EQ("KEEP", std::string(p->id.data()));  // scalars unchanged
        r->rel_ref(nullptr);
    }
    {
        cmZbHeldPartition p(nullptr);
        LogCapture log(D_ALWAYS);
        EXPECT_FALSE(p->initializeFromZbPartition(rec));
        EXPECT_TRUE(log.hasLineWith("initializeFromZbPartition() ERROR: zb_mach == NULL"));
    }
    rec->rel_ref(nullptr);
}

TEST(ZbPartitionIdTest, IdsAreMzTwelveDigitsOfLocalTimeAndASequenceThatWrapsTo01) {
    std::vector<std::string> ids;
    for (int i = 0; i < 100; i++) {
        char *g = generatePartitionID();
        ids.push_back(g);
        std::free(g);
    }
    for (const std::string &id : ids) {
        ASSERT_EQ(16u, id.size()) << id;
        EXPECT_EQ("MZ", id.substr(0, 2));
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789", 2)) << id;
    }
    // The sequence is process-wide: find where this test's run of 100
    // passes 99, the next one is 01.
    int wraps = 0;
    for (size_t i = 1; i < ids.size(); i++) {
        const int a = std::atoi(ids[i - 1].substr(14).c_str()),
                  b = std::atoi(ids[i].substr(14).c_str());
        EXPECT_EQ(a == 99 ? 1 : a + 1, b);
        if (a == 99) wraps++;
    }
    EXPECT_EQ(1, wraps);
}

}  // namespace
