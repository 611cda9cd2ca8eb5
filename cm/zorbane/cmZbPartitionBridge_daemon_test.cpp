// Planned partitions committed to a running simulator and read back with
// its dump: the definition (ids and their retries, components, switch
// settings, images, boot letters), boot, free and removal, owner and
// users, and the HTC settings of an existing partition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/state/cmStep.h"
#include "cm/testing/ZbSimFixture.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "testing/LogCapture.h"

namespace {

// Copied into standard containers so that EXPECT_EQ compares a whole list at once, its length and
// order included.
std::vector<std::string> names(const Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    return out;
}

std::string dump(cmZbTestMachine &t) {
    std::string out;
    t.sim.ctl("dump", &out);
    return out;
}

// The dump's block of one partition (its line and the indented ones).
std::string block(cmZbTestMachine &t, const std::string &id) {
    const std::string d = dump(t);
    // The space after the id keeps a prefix from matching: looking for PLX finds "partition PLX "
    // but passes over "partition PLX2 ".
    size_t at = d.find("partition " + id + " ");
    // An empty result means the id is not in the dump, and the tests use it to show that a
    // definition is gone.
    if (at == std::string::npos) return "";
    // The block ends before the next line that starts with "partition "; the last partition has no
    // such line and runs to the end of the dump.
    size_t end = d.find("\npartition ", at + 1);
    return d.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int partitions_in(cmZbTestMachine &t) {
    const std::string d = dump(t);
    int n = 0;
    // The first search has no newline in front, so a partition on the dump's very first line
    // counts too. Later ones must follow a newline, and starting at at + 1 steps past the match
    // just counted.
    for (size_t at = d.find("partition "); at != std::string::npos;
         at = d.find("\npartition ", at + 1))
        n++;
    return n;
}

// The first wiring of the row whose mask covers the position; a position beyond the mask counts as
// not covered. The result points into the row, so it is good only while the row stays unchanged.
const cmZbWiring *first_with(std::vector<cmZbWiring> *row, int position) {
    if (row == nullptr) return nullptr;
    for (const cmZbWiring &w : *row)
        if (position < static_cast<int>(w.bp_mask.size()) && w.bp_mask[position]) return &w;
    return nullptr;
}

// A whole partition of both base partitions of the 2x1x1 machine, torus
// along X, planned with its switch settings.
void plan_whole(cmZbTestMachine &t, cmZbPartition *p) {
    p->setDefaultParameters();
    p->connection = ZB_TORUS;
    // Arguments are the connection, the dimension and the extent. X spans both base partitions as
    // a torus of 2; Y and Z have an extent of 1 and are asked for as meshes.
    const cmZbWiring *wx = first_with(t.model->wirings(ZB_TORUS, 0, 2), 0);
    const cmZbWiring *wy = first_with(t.model->wirings(ZB_MESH, 1, 1), 0);
    const cmZbWiring *wz = first_with(t.model->wirings(ZB_MESH, 2, 1), 0);
    // A fatal assertion returns from this helper only, so the calling test still runs on; it also
    // needs the helper to return void.
    ASSERT_TRUE(wx && wy && wz);
    // Copies are handed to setWiring, not the entries of the model's own rows.
    cmZbWiring x = *wx, y = *wy, z = *wz;
    p->setWiring(x, y, z, false);
}

// A small partition of one node card of R000 with one of its I/O nodes.
void plan_16(cmZbTestMachine &t, cmZbPartition *p) {
    // Filled in by hand with no call to setWiring, which is why the partition ends up without
    // switch settings. The base partition is entered twice, as a pointer into the model and by
    // name.
    p->setDefaultParameters();
    p->small = 1;
    p->size = 16;
    p->bps.push_back(t.bp("R000"));
    p->base_partitions.insert("R000");
    p->node_cards.insert("N00");
    p->ionode_names.insert("N00-J01");
}

// A new simulator and model for each test, so definitions and injected failures do not carry over
// between tests. A fatal failure in SetUp keeps the test body from running. The step is shared by
// the partitions of one test, so a type set on it stays set for the later ones.
struct Bridge : ::testing::Test {
    Bridge() : t(zbsim::generate(2, 1, 1)) {}
    void SetUp() override {
        ASSERT_TRUE(t.sim.ok());
        ASSERT_EQ(0, t.load());
    }
    cmZbTestMachine t;
    cmStep step;
};

TEST_F(Bridge, AWholePartitionIsDefinedWithItsSwitchesBootedFreedAndRemoved) {
    cmZbHeldPartition p(t.model.get(), "PHPC");
    plan_whole(t, p.p);
    ASSERT_EQ(2u, p->bps.size());
    ASSERT_GT(p->switches.count(), 0);
    ASSERT_EQ(0, p->addPartition(&step));
    std::string b = block(t, "PHPC");
    EXPECT_NE(std::string::npos, b.find("state=0 description=\"Mirozen Partition\" owner=root"))
        << b;
    EXPECT_NE(std::string::npos, b.find("bps: R000,R100")) << b;
    EXPECT_NE(std::string::npos, b.find("connection=1")) << b;
    // The torus closes through both X switches: a port connection on each,
    // read back the way it was written.
    EXPECT_NE(std::string::npos, b.find("switches: X_R000/")) << b;
    EXPECT_NE(std::string::npos, b.find(" X_R100/")) << b;
    // Reloaded from the bridge: its wires come from the settings.
    EXPECT_TRUE(p->in_control_system);
    // Two base partitions of 512 compute nodes each give 1024, and their two positions along X
    // give shape.x = 2.
    EXPECT_EQ(1024, p->size);
    EXPECT_EQ(2, p->shape.x);
    EXPECT_FALSE(p->wire_list.empty());

    ASSERT_EQ(0, p->createPartition());
    EXPECT_NE(std::string::npos, block(t, "PHPC").find("state=2"));
    // Brings the booted state into the object before the destroy, which skips its bridge call when
    // both the object and the bridge say FREE.
    ASSERT_EQ(0, p->loadResources());
    ASSERT_EQ(0, p->destroyPartition());
    EXPECT_TRUE(p->destroyed);
    EXPECT_FALSE(p->reusable);
    EXPECT_NE(std::string::npos, block(t, "PHPC").find("state=0"));
    // FREE on both sides: no bridge call (an injected failure stays unused).
    ASSERT_EQ(0, p->loadResources());
    ASSERT_EQ(0, t.sim.ctl("fail pm_destroy_partition 1"));
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(0, p->destroyPartition());
    EXPECT_TRUE(
        log.hasLineWith("ZB: PT: Partition PHPC is already free, no need to be destroyed."));
    ASSERT_EQ(0, p->removePartition());
    EXPECT_EQ("", block(t, "PHPC"));
    // The failure injected above is still pending: the destroy made no call.
    EXPECT_EQ(RM_FAILED, pm_destroy_partition_p.load()("PHPC"));
    // The injected failure was good for one call and is used up, so this call reaches the
    // simulator, which no longer knows the partition.
    EXPECT_EQ(RM_NOT_FOUND, pm_destroy_partition_p.load()("PHPC"));
}

TEST_F(Bridge, HtcStepsGetTheirBootLetterAndAnInvalidTypeLeavesNothing) {
    // A null boot marks a type that must be refused; an empty one is a type that is accepted but
    // has no boot letter. Type 5 is accepted and ends up as ZB_HPC, while 7 is an error.
    struct Case {
        int type;
        const char *boot;
        int rc;
    } cases[] = {{ZB_HPC, "", 0},     {ZB_HTC_SMP, "s", 0}, {ZB_HTC_DUAL, "d", 0},
                 {ZB_HTC_VN, "v", 0}, {5, "", 0},           {7, nullptr, 1}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Each case gets its own id, PT0 to PT5, so a block found in the dump can only come from
        // that case.
        const std::string id = "PT" + std::to_string(n++);
        cmZbHeldPartition p(t.model.get(), id.c_str());
        plan_whole(t, p.p);
        // addPartition takes the type from the step, not from the planned partition.
        step.editStepVars().zb_partition_type = c.type;
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(c.rc, p->addPartition(&step));
        if (c.boot == nullptr) {
            EXPECT_TRUE(log.hasLineWith("ZB: ERROR - The partition type 7 is invalid."));
            EXPECT_EQ("", block(t, id));
            continue;
        }
        const std::string b = block(t, id);
        // The closing space makes the empty letter a real check: "boot= " does not match "boot=s
        // ", while "boot=" alone would match every letter.
        EXPECT_NE(std::string::npos, b.find(std::string("boot=") + c.boot + " ")) << b;
        EXPECT_EQ(c.type == 5 ? ZB_HPC : c.type, p->partition_type);
        EXPECT_TRUE(p->removePartition() == 0);
    }
}

TEST_F(Bridge, ALinuxStepWithoutItsImagesWritesNothing) {
    cmZbHeldPartition p(t.model.get(), "PLX");
    plan_whole(t, p.p);
    p->linux_cn_load_image = "";
    step.editStepVars().zb_partition_type = ZB_HTC_LINUX_SMP;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(1, p->addPartition(&step));
    EXPECT_TRUE(
        log.hasLineWith("The bridge configuration file does not contain all required "
                        "parameter."));
    // Counting all partitions, rather than looking for PLX, also rules out a definition left under
    // another id.
    EXPECT_EQ(0, partitions_in(t));
    // With the images the Linux images are written.
    cmZbHeldPartition q(t.model.get(), "PLX2");
    plan_whole(t, q.p);
    // The step still asks for ZB_HTC_LINUX_SMP, so the image emptied on the first partition is
    // what separates the refusal from this success.
    ASSERT_EQ(0, q->addPartition(&step));
    EXPECT_NE(std::string::npos, block(t, "PLX2").find("boot=l "));
    EXPECT_EQ("/zb/lx-mloader", std::string(q->mloader_image.data()));
}

TEST_F(Bridge, ASmallPartitionOf16ComputeNodesCarriesItsIONodeAndNoSwitches) {
    cmZbHeldPartition p(t.model.get(), "P16");
    plan_16(t, p.p);
    ASSERT_EQ(0, p->addPartition(&step));
    const std::string b = block(t, "P16");
    EXPECT_NE(std::string::npos, b.find("small=1")) << b;
    EXPECT_NE(std::string::npos, b.find("nodecards: N00")) << b;
    // The line break right after the space proves the list is empty; "switches: " alone would also
    // match a partition with settings.
    EXPECT_NE(std::string::npos, b.find("switches: \n")) << b;
    // Read back: one card, its I/O node J01, 16 compute nodes.
    EXPECT_EQ(16, p->size);
    EXPECT_EQ(std::vector<std::string>{"N00-J01"}, names(p->ionode_names));
    ASSERT_EQ(1u, p->ions.size());
    // The name within the base partition is N00-J01; the location of the I/O node found in the
    // model puts R000 in front.
    EXPECT_EQ("R000-N00-J01", std::string(p->ions[0]->location.data()));
    EXPECT_EQ(0, p->switches.count());
}

TEST_F(Bridge, ADuplicateIdIsRetriedWithANewIdTenAreGivenUp) {
    {
        cmZbHeldPartition p(t.model.get(), "PDUP");
        plan_whole(t, p.p);
        // The code -6 is what addPartition takes as a duplicate id. It is injected for one call,
        // so the second try, under the new id, goes through.
        ASSERT_EQ(0, t.sim.ctl("fail rm_add_partition 1 rc -6"));
        LogCapture log(D_ALWAYS | D_ZORBANE);
        ASSERT_EQ(0, p->addPartition(&step));
        // The number logged is the tries still left: 9 after the first refusal.
        EXPECT_TRUE(log.hasLineWith("ZB: PT: partition ID PDUP is a duplicate, num_retries=9"));
        const std::string now = p->id.data();
        EXPECT_EQ("MZ", now.substr(0, 2));
        EXPECT_TRUE(log.hasLineWith("partition ID: new=" + now + " old=PDUP"));
        EXPECT_NE("", block(t, now));
        EXPECT_EQ("", block(t, "PDUP"));
    }
    const int before = partitions_in(t);
    cmZbHeldPartition q(t.model.get(), "PTEN");
    plan_whole(t, q.p);
    // Ten refusals use up every try: the counter is logged as 9, 8 and so on down to 0, ten lines
    // in all, and then addPartition gives up with 1.
    ASSERT_EQ(0, t.sim.ctl("fail rm_add_partition 10 rc -6"));
    LogCapture log(D_ALWAYS | D_ZORBANE);
    EXPECT_EQ(1, q->addPartition(&step));
    EXPECT_EQ(10, log.countLinesWith("is a duplicate, num_retries="));
    EXPECT_TRUE(log.hasLineWith("is a duplicate, num_retries=0"));
    EXPECT_EQ(before, partitions_in(t));
}

TEST_F(Bridge, ABootThatFailsRemovesTheDefinition) {
    cmZbHeldPartition p(t.model.get(), "PBOOT");
    plan_whole(t, p.p);
    ASSERT_EQ(0, p->addPartition(&step));
    ASSERT_EQ(0, t.sim.ctl("fail pm_create_partition 1"));
    LogCapture log(D_ALWAYS);
    // The definition was already in the bridge's database when the boot failed; createPartition
    // takes it out again itself, so the caller has nothing to remove.
    EXPECT_EQ(1, p->createPartition());
    EXPECT_TRUE(
        log.hasLineWith("ZB: ERROR - pm_create_partition failed for partition PBOOT, rc=-1"));
    EXPECT_EQ("", block(t, "PBOOT"));
}

TEST_F(Bridge, AFailedStateReadFailsTheDestroyAndLeavesTheMarks) {
    cmZbHeldPartition p(t.model.get(), "PRD");
    plan_whole(t, p.p);
    ASSERT_EQ(0, p->addPartition(&step));
    ASSERT_EQ(0, p->createPartition());
    // Set by hand in place of a reload, so that the object does not count as FREE when the destroy
    // begins.
    p->state = ZB_PARTITION_READY;
    ASSERT_EQ(0, t.sim.ctl("fail rm_get_partition 1"));
    EXPECT_EQ(1, p->destroyPartition());
    // The destroy reads the state from the bridge first and returns on the failed read, before it
    // sets destroyed or clears reusable. The partition stays booted, as the state=2 below shows.
    EXPECT_FALSE(p->destroyed);
    EXPECT_TRUE(p->reusable);
    EXPECT_NE(std::string::npos, block(t, "PRD").find("state=2"));
    // The first injected failure is spent, so another is needed to show that the change of type
    // depends on the same read.
    ASSERT_EQ(0, t.sim.ctl("fail rm_get_partition 1"));
    EXPECT_EQ(1, p->setPartitionTypeForHTC(ZB_HTC_SMP));
}

TEST_F(Bridge, OwnerUsersAndAdmission) {
    cmZbHeldPartition p(t.model.get(), "PUSR");
    plan_whole(t, p.p);
    ASSERT_EQ(0, p->addPartition(&step));
    ASSERT_EQ(0, p->setOwner("daemon"));
    EXPECT_NE(std::string::npos, block(t, "PUSR").find("owner=daemon"));
    ASSERT_EQ(0, p->addUser("nobody"));
    ASSERT_EQ(0, p->addUser("nobody"));  // already there: no second entry
    // A name that is no account here is left out.
    LogCapture log(D_ALWAYS);
    // An unknown account is logged and left out but is not an error: the result is still 0.
    EXPECT_EQ(0, p->addUser("no-such-account-x"));
    EXPECT_TRUE(log.hasLineWith("no account of this system"));
    // The space after the name shows that the list ends there, so the second addUser of nobody
    // left no double entry.
    EXPECT_NE(std::string::npos, block(t, "PUSR").find("users=nobody "));
    EXPECT_EQ(std::vector<std::string>{"nobody"}, names(p->users));

    // Admission: FREE and ours admits anyone; FREE and not ours, or busy,
    // only the owner and the listed users; neither owner nor users: anyone.
    struct Case {
        zb_partition_state_t state;
        bool ours;
        const char *owner, *user;
        bool admitted;
    } cases[] = {
        {ZB_PARTITION_FREE, true, "daemon", "bin", true},
        {ZB_PARTITION_FREE, false, "daemon", "bin", false},
        {ZB_PARTITION_FREE, false, "daemon", "nobody", true},
        {ZB_PARTITION_FREE, false, "daemon", "daemon", true},
        {ZB_PARTITION_READY, true, "daemon", "bin", false},
        {ZB_PARTITION_READY, true, "daemon", "daemon", true},
        {ZB_PARTITION_READY, true, "", "bin", false},
    };
    // These partitions exist as objects only and are not added to the bridge; checkUser decides
    // from the fields set here. In the last row the owner is empty but nobody is listed, so bin is
    // refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.owner) + "/" + c.user);
        cmZbHeldPartition q(t.model.get(), "X");
        q->state = c.state;
        q->made_by_negotiator = c.ours;
        q->owner = c.owner;
        q->users.insert("nobody");
        EXPECT_EQ(c.admitted, q->checkUser(c.user));
    }
    // Differs from the last row above by its empty user list: with no owner and no users even a
    // READY partition admits bin.
    cmZbHeldPartition empty(t.model.get(), "E");
    empty->state = ZB_PARTITION_READY;
    EXPECT_TRUE(empty->checkUser("bin"));

    // setUser on a busy partition: the owner changes nothing, another user
    // replaces the whole list.
    p->state = ZB_PARTITION_READY;
    ASSERT_EQ(0, p->setUser("daemon"));
    EXPECT_EQ(std::vector<std::string>{"nobody"}, names(p->users));
    ASSERT_EQ(0, p->setUser("bin"));
    EXPECT_EQ(std::vector<std::string>{"bin"}, names(p->users));
    EXPECT_NE(std::string::npos, block(t, "PUSR").find("users=bin "));
    // Replacing the users leaves the owner as it was.
    EXPECT_EQ("daemon", std::string(p->owner.data()));

    ASSERT_EQ(0, p->ClearUsers());
    EXPECT_EQ(0, p->users.size());
    EXPECT_NE(std::string::npos, block(t, "PUSR").find("users= "));
    ASSERT_EQ(0, p->ClearUsers());  // nothing to remove
}

TEST_F(Bridge, TheHtcModeAndImagesOfAFreePartition) {
    cmZbHeldPartition p(t.model.get(), "PHTC");
    plan_whole(t, p.p);
    ASSERT_EQ(0, p->addPartition(&step));
    ASSERT_EQ(0, p->setPartitionTypeForHTC(ZB_HTC_LINUX_SMP));
    EXPECT_EQ(ZB_HTC_LINUX_SMP, p->partition_type);
    // The images follow partition_type, so the type has to be set before this call. Going from
    // Linux to ZB_HTC_VN below shows that the Linux images are replaced again.
    ASSERT_EQ(0, p->SetImageForHTC());
    EXPECT_EQ("/zb/lx-cnload", std::string(p->cn_load_image.data()));
    ASSERT_EQ(0, p->setPartitionTypeForHTC(ZB_HTC_VN));
    ASSERT_EQ(0, p->SetImageForHTC());
    EXPECT_EQ("/zb/cnload", std::string(p->cn_load_image.data()));
    EXPECT_NE(std::string::npos, block(t, "PHTC").find("boot=v "));
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(1, p->setPartitionTypeForHTC(static_cast<zb_partition_type_t>(9)));
    EXPECT_TRUE(log.hasLineWith("ZB: ERROR - The partition type value is invalid"));
    ASSERT_EQ(0, p->createPartition());
    // The boot is read back into the object first; a type can be set only while the partition is
    // FREE, so the next call is refused.
    ASSERT_EQ(0, p->loadResources());
    EXPECT_EQ(1, p->setPartitionTypeForHTC(ZB_HTC_SMP));
    EXPECT_TRUE(log.hasLineWith("ZB: ERROR - Partition PHTC is not in FREE state"));
}

TEST_F(Bridge, DrainMarksAndClassesBarAPartition) {
    cmZbHeldPartition p(t.model.get(), "PDR");
    plan_whole(t, p.p);
    // Without a step only the drain marks count, and none is set yet.
    EXPECT_FALSE(p->isOnDrain(nullptr));
    // A step without a class may use no base partition.
    EXPECT_TRUE(p->isOnDrain(&step));
    // One marked base partition of the two is enough to bar the whole partition.
    t.bp("R100")->drained_mark = true;
    EXPECT_TRUE(p->isOnDrain(nullptr));
    // With no machine and no base partitions there is nothing to bar it, even for the step without
    // a class.
    cmZbHeldPartition lone(nullptr, "LONE");
    EXPECT_FALSE(lone->isOnDrain(&step));
}

}  // namespace
