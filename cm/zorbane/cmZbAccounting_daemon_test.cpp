// The use counters of a loaded Zorbane model and the tests that read them:
// requirement rules, charges and releases now and over the window, the
// carry-forward and the wipe, the reservation counters and include marks,
// the partition and component tests with their reasons, the checks of
// candidate wirings, and the switch settings of planned partitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/scheduler/Scheduler.h"
#include "cm/state/ClassRec.h"
#include "cm/state/cmStep.h"
#include "cm/testing/ZbSimFixture.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "testing/LogCapture.h"
#include "util/VirtualSpaces.h"

namespace {

// Copies the recorded reasons in the order they were added, so a test can compare the whole list
// at once and a later clear() does not disturb the copy.
std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const string &r : SchedulingReasons::reasons) out.push_back(r.data());
    return out;
}

// Spaces V0 .. V(n-1), the window from..n-1.
void spaces(int n, int from = 0) {
    // The spaces are shared by all counters and tests, so each call rebuilds them from a reset.
    // The loop starts at 1 because V0 gets no entry of its own here: spaces(3, 1) inserts the
    // times 100 and 200, then sets count 3, current index 1 and last index 2, a window of V1 and
    // V2.
    VirtualSpaces *vs = virtual_spaces();
    vs->reset(0);
    for (int i = 1; i < n; i++) {
        vs->times.insert(i * 100);
        vs->order.insert(i);
    }
    vs->count = n;
    vs->current_index = from;
    vs->last_index = n - 1;
}

// Real value, then the values of V0 .. V(count-1).
std::vector<int> values(cmZbCounter &c) {
    // The result has one number more than there are spaces. After spaces(3, 1) a charge over the
    // window reads {0, 0, 1, 1}: real 0, V0 0, V1 1, V2 1. Lists taken before and after a change
    // of the space count differ in length and never compare equal.
    std::vector<int> out{c.getReal()};
    for (int i = 0; i < virtual_spaces()->count; i++) out.push_back(c.getVirtual(i));
    return out;
}

// Walks from the head, since the list offers only a cursor. An index past the end gives the last
// element, and an empty list or a negative index gives null.
template <class T>
T *nth(ContextList<T> &list, int i) {
    UiLink<T> *cur = nullptr;
    T *e = nullptr;
    for (int k = 0; k <= i && k < list.count(); k++) e = list._list.next(cur);
    return e;
}

// Finds the first wiring whose mask covers the given position along its dimension, or null when
// there is no such row or wiring. The size test comes first so that a short mask is not read past
// its end. The pointer goes into the row itself, so the tests copy the wiring at once.
const cmZbWiring *first_with(std::vector<cmZbWiring> *row, int position) {
    if (row == nullptr) return nullptr;
    for (const cmZbWiring &w : *row)
        if (position < static_cast<int>(w.bp_mask.size()) && w.bp_mask[position]) return &w;
    return nullptr;
}

// Gives each test a freshly loaded machine of two base partitions along X, R000 and R100, with one
// virtual space, no recorded reasons and a step that has a class. The helpers build whole and
// small partitions and run the requirement calls in the order the model needs. Tests may leave
// components charged or marked, because the next test loads its own model.
struct Accounting : ::testing::Test {
    // The manager takes the model that t owns, so t has to stay declared before manager: members
    // are built in declaration order and destroyed in reverse.
    Accounting() : t(zbsim::generate(2, 1, 1)), manager(t.model.get()) {}
    void SetUp() override {
        ASSERT_TRUE(t.sim.ok());
        ASSERT_EQ(0, t.load());
        spaces(1);
        SchedulingReasons::clear();
        step._class_rec = &klass;
    }
    // The requirement list can still hold references to partitions of the finished test, so it is
    // emptied while the model is alive. The spaces and the reasons outlive the fixture and are put
    // back for the next test.
    void TearDown() override {
        step._class_rec = nullptr;
        t.model->initializeRequirementsOnResources(nullptr);
        spaces(1);
        SchedulingReasons::clear();
    }
    cmZbMachine &m() { return *t.model; }
    // The card is looked up by its short id, "N00", and not by its location, "R000-N00". The entry
    // found is used without a test, so both names must exist in the generated machine.
    cmZbNodeCard *nc(const char *bp, const char *id) {
        auto f = t.bp(bp)->nodeCardHash.find(string(id));
        return f->value;
    }
    cmZbWire *wire(const char *id) { return m().wireHash.find(string(id))->value; }
    // Both base partitions, torus along X.
    void whole(cmZbPartition *p) {
        // The defaults go in first, so that the connection and size set below are not overwritten
        // by them.
        p->setDefaultParameters();
        p->connection = ZB_TORUS;
        // The arguments are connection, dimension and number of base partitions. X asks for two,
        // while Y and Z ask for one each because the machine is only one deep there. Position 0
        // makes each choice cover R000.
        cmZbWiring x = *first_with(m().wirings(ZB_TORUS, 0, 2), 0);
        cmZbWiring y = *first_with(m().wirings(ZB_MESH, 1, 1), 0);
        cmZbWiring z = *first_with(m().wirings(ZB_MESH, 2, 1), 0);
        p->setWiring(x, y, z, false);
        // Two base partitions of 512 compute nodes each.
        p->size = 1024;
    }
    // n node cards of R000 from N00 (with one I/O node when size < 32).
    void small(cmZbPartition *p, int cards, int size) {
        // Fills the component lists by hand instead of through a wiring, so a small partition has
        // no wires or switches. For example small(p, 8, 256) takes N00 to N07, 32 compute nodes a
        // card.
        p->setDefaultParameters();
        p->small = 1;
        p->size = size;
        p->bps.push_back(t.bp("R000"));
        for (int i = 0; i < cards; i++) {
            char id[16];
            std::snprintf(id, sizeof id, "N%02d", i);
            p->ncs.push_back(nc("R000", id));
        }
        // Below 32 compute nodes the partition has only part of a card, and the I/O node says
        // which part. It is the first one, J00, so two partitions built this way collide until a
        // test swaps the I/O node of one of them.
        if (size < 32) p->ions.push_back(p->ncs[0]->ioNodes[0]);
    }
    // Requirements are cleared, then registered, then turned into use. Mind the direction of the
    // names: decreasing the resources raises the use counters. The real charge also empties the
    // requirement list, so each charge has to start again from the first call.
    void charge(cmZbPartition *p) {
        m().initializeRequirementsOnResources(p);
        m().increaseRequirementsOnResourcesBy(p);
        m().decreaseRealResourcesByRequirements(&step, p);
    }
    // Registers the same requirement again, because the charge did not keep it, and then takes it
    // off the use counters.
    void release(cmZbPartition *p) {
        m().initializeRequirementsOnResources(p);
        m().increaseRequirementsOnResourcesBy(p);
        m().increaseRealResourcesByRequirements(p);
    }

    cmZbTestMachine t;
    cmZbPartitionManager manager;
    ClassRec klass{"batch"};
    cmStep step;
};

// Each row of the table gives the requirement expected on R000, its first two quarters, card N00
// and that card's first I/O node. Only the outermost component taken in full is exclusive; the
// ones around it just count a running step.
TEST_F(Accounting, EachKindOfPartitionRegistersItsRequirementOnItsComponents) {
    // q0 and q1 are counted once for each quarter touched, not for each card. Eight cards, N00 to
    // N07, reach into two quarters and give 1 and 1, while four cards stay in the first and give 1
    // and 0. The 16 node case leaves the card shared (nc_ex 0) and takes its I/O node instead
    // (io_ex 1).
    struct Case {
        const char *what;
        int cards, size;
        int bp_ex, bp_ru, q0, q1, nc_ex, nc_ru, io_ex;
    } cases[] = {
        {"whole", 0, 1024, 1, 1, 0, 0, 0, 0, 0},
        {"eight cards", 8, 256, 0, 1, 1, 1, 1, 1, 0},
        {"four cards", 4, 128, 0, 1, 1, 0, 1, 1, 0},
        {"16 compute nodes", 1, 16, 0, 1, 1, 0, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmZbHeldPartition p(t.model.get(), "P");
        // No cards in the row means the whole machine.
        if (c.cards == 0)
            whole(p.p);
        else
            small(p.p, c.cards, c.size);
        m().initializeRequirementsOnResources(nullptr);
        ASSERT_EQ(0, m().increaseRequirementsOnResourcesBy(p.p));
        cmZbBP *bp = t.bp("R000");
        EXPECT_EQ(c.bp_ex, bp->exclusive.getAmountRequirement());
        EXPECT_EQ(c.bp_ru, bp->steps_running.getAmountRequirement());
        EXPECT_EQ(c.q0, bp->quarters[0].steps_running.getAmountRequirement());
        EXPECT_EQ(c.q1, bp->quarters[1].steps_running.getAmountRequirement());
        cmZbNodeCard *n0 = nc("R000", "N00");
        EXPECT_EQ(c.nc_ex, n0->exclusive.getAmountRequirement());
        EXPECT_EQ(c.nc_ru, n0->steps_running.getAmountRequirement());
        EXPECT_EQ(c.io_ex, n0->ioNodes[0]->exclusive.getAmountRequirement());
        EXPECT_EQ(1, p->exclusive.getAmountRequirement());
        for (cmZbWire *w : p->wire_list) EXPECT_EQ(1, w->exclusive.getAmountRequirement());
        // One partition gives one list entry, however many components it registers on.
        EXPECT_EQ(1u, m().requirement_partitions.size());
        EXPECT_EQ(2, p->display_ref());  // the list holds it
        // The count is read before the list is initialized, so the 0 comes from the decrease
        // itself and not from the wipe that follows.
        m().decreaseRequirementsOnResourcesBy(p.p);
        EXPECT_EQ(0, bp->steps_running.getAmountRequirement());
        m().initializeRequirementsOnResources(nullptr);
        EXPECT_TRUE(m().requirement_partitions.empty());
        // Emptying the list gives its reference back, and only the holder's own is left.
        EXPECT_EQ(1, p->display_ref());
    }
}

TEST_F(Accounting, ChargesAndReleasesNowAndOverTheWindowNeverBelowZero) {
    // With three spaces every expected list below has four numbers: real, V0, V1, V2.
    spaces(3);
    cmZbHeldPartition p(t.model.get(), "PW");
    whole(p.p);
    cmZbBP *bp = t.bp("R100");
    cmZbWire *w = p->wire_list.front();
    charge(p.p);
    // A real charge counts now and in each space, because a step started now is taken to hold its
    // components through the whole window.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), values(bp->exclusive));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), values(w->exclusive));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), values(p->exclusive));
    // The charge also records who holds what: the step on the partition, and the partition's id on
    // its base partitions and wires.
    EXPECT_EQ(&step, p->step);
    EXPECT_EQ("PW", std::string(bp->current_partition_id.data()));
    EXPECT_EQ("PW", std::string(w->current_partition_id.data()));
    EXPECT_TRUE(m().requirement_partitions.empty());
    release(p.p);
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), values(bp->exclusive));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), values(p->exclusive));
    // A second release stops at 0 and is logged once for each counter
    // (exclusive and steps_running) until the next wipe.
    {
        LogCapture log(D_ALWAYS);
        release(p.p);
        release(p.p);
        EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), values(bp->exclusive));
        EXPECT_EQ(2, log.countLinesWith("a release of R100 would take its use below 0"));
    }
    // A requirement decreased below 0 charges nothing.
    m().initializeRequirementsOnResources(p.p);
    m().decreaseRequirementsOnResourcesBy(p.p);
    m().decreaseRealResourcesByRequirements(&step, p.p);
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), values(bp->exclusive));

    // Over the window from V1: now stays free.
    spaces(3, 1);
    // All counters are at 0 again here, so the ones seen below come from the virtual charge alone.
    m().initializeRequirementsOnResources(p.p);
    m().increaseRequirementsOnResourcesBy(p.p);
    m().decreaseVirtualResourcesByRequirements(p.p);
    EXPECT_EQ((std::vector<int>{0, 0, 1, 1}), values(bp->exclusive));
    EXPECT_EQ((std::vector<int>{0, 0, 1, 1}), values(p->exclusive));
    EXPECT_EQ(1u, m().requirement_partitions.size());  // the virtual ones keep the list
    // No partition is passed, so the release works from the requirements the virtual charge left
    // in place. The partition's own counter goes back to 0 too, though the call does not name it.
    m().increaseVirtualResourcesByRequirements(nullptr);
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), values(bp->exclusive));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), values(p->exclusive));

    // Carry-forward: V0 from the real value, each later space from the one
    // before.
    p->step = nullptr;
    m().initializeRequirementsOnResources(p.p);
    m().increaseRequirementsOnResourcesBy(p.p);
    // The window still starts at V1 here, yet V0 reads 1 below: a real charge is not limited to
    // the spaces from the current index on, as a virtual one is.
    m().decreaseRealResourcesByRequirements(nullptr, nullptr);
    spaces(3, 2);
    // Moving the window to V2 first confines the decrease to that one space, which leaves a gap
    // for the carry-forward to fill.
    bp->exclusive.decreaseVirtual(1);  // V2 back to 0
    EXPECT_EQ((std::vector<int>{1, 1, 1, 0}), values(bp->exclusive));
    // The order has to be ascending, as each space copies its predecessor. V0 takes the real 1, V1
    // takes it from V0, and V2 goes from 0 to 1 by copying V1.
    for (int n = 0; n < 3; n++) m().initializeVirtualResourcesFromVirtualSpace(n);
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), values(bp->exclusive));
    EXPECT_EQ(nullptr, p->step);  // a charge with no partition records no step
    EXPECT_EQ("PW", std::string(w->current_partition_id.data()));

    // The wipe: every counter 0 now and in every space, ids empty, the
    // include marks kept.
    bp->included = true;
    // The wipe works on the components of the model, so it needs neither a partition nor a
    // registered requirement.
    m().cleanPartitionData();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), values(bp->exclusive));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), values(w->exclusive));
    EXPECT_EQ("", std::string(bp->current_partition_id.data()));
    EXPECT_EQ("", std::string(w->current_partition_id.data()));
    EXPECT_TRUE(bp->included);
}

// A partition carries its own switch objects with the connections it wants, while the model has
// one switch for each id. The charge finds the model's switch by id and appends the connections
// that are not there yet.
TEST_F(Accounting, TheRealChargeCopiesTheSwitchSettingsIntoTheModel) {
    cmZbHeldPartition p(t.model.get(), "PS");
    whole(p.p);
    ASSERT_GT(p->switches.count(), 0);
    cmZbSwitch *ms = m().switchHash.find(nth(p->switches, 0)->id)->value;
    // Taken before the charge, so the test checks what was added and does not depend on the switch
    // starting without connections.
    const int before = ms->connections.count();
    charge(p.p);
    ASSERT_EQ(before + nth(p->switches, 0)->connections.count(), ms->connections.count());
    // New connections go to the end, so the last one belongs to this charge and must carry the
    // partition's id.
    ZbPortConnection *last = nth(ms->connections, ms->connections.count() - 1);
    EXPECT_EQ("PS", std::string(last->partition_id.data()));
    // The same settings again match what is there: nothing added.
    charge(p.p);
    EXPECT_EQ(before + nth(p->switches, 0)->connections.count(), ms->connections.count());
    m().cleanPartitionData();
    // The wipe drops the connections altogether, not just the partition ids on them.
    EXPECT_EQ(0, ms->connections.count());
}

// A reservation record names its components by id. The innermost kind it names is reserved in
// full, and the components around it are reserved in part. These counters are separate from the
// ones for running steps.
TEST_F(Accounting, ReservationPartitionsCountInTheReservationCountersAndIncludeMarks) {
    spaces(2);
    auto rec = [](std::vector<const char *> bps, std::vector<const char *> ncs,
                  std::vector<const char *> ions, int size) {
        ZbPartition *r = new ZbPartition();
        // The test holds this reference until the rel_ref loop at its end, since the records are
        // used in several calls.
        r->get_ref(nullptr);
        r->id = "RESP";
        for (const char *b : bps) r->base_partitions.insert(b);
        for (const char *n : ncs) r->node_cards.insert(n);
        for (const char *i : ions) r->ionode_names.insert(i);
        // Every record names the same wire, which is why W0 counts 3 after three charges.
        r->wires.insert("W0");
        r->size = size;
        return r;
    };
    ZbPartition *whole_rec = rec({"R000"}, {}, {}, 512);
    ZbPartition *card32 = rec({"R000"}, {"N01"}, {}, 32);
    ZbPartition *card16 = rec({"R000"}, {"N02"}, {"J01"}, 16);
    // The three records cover the three levels: the base partition alone, one full card of 32
    // compute nodes, and half a card given by one I/O node.
    ASSERT_EQ(0, m().decreaseRealResourcesByReservedPartition(whole_rec));
    ASSERT_EQ(0, m().decreaseRealResourcesByReservedPartition(card32));
    ASSERT_EQ(0, m().decreaseRealResourcesByReservedPartition(card16));
    cmZbBP *bp = t.bp("R000");
    EXPECT_EQ((std::vector<int>{1, 1, 1}), values(bp->reserved_whole));
    // The 2 comes from the two card records. The record for all of R000 counts only in
    // reserved_whole.
    EXPECT_EQ((std::vector<int>{2, 2, 2}), values(bp->reserved_part));
    EXPECT_EQ((std::vector<int>{1, 1, 1}), values(nc("R000", "N01")->reserved_whole));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), values(nc("R000", "N01")->reserved_part));
    EXPECT_EQ((std::vector<int>{1, 1, 1}), values(nc("R000", "N02")->reserved_part));
    // J01 is the second I/O node of its card, hence index 1.
    EXPECT_EQ((std::vector<int>{1, 1, 1}), values(nc("R000", "N02")->ioNodes[1]->reserved));
    EXPECT_EQ((std::vector<int>{3, 3, 3}), values(wire("W0")->reserved));
    ASSERT_EQ(0, m().increaseRealResourcesByReservedPartition(card16));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), values(nc("R000", "N02")->ioNodes[1]->reserved));
    // From here on only V1 is in the window, so the same record gives {0, 0, 1} and the real value
    // stays as it was.
    spaces(2, 1);
    ASSERT_EQ(0, m().decreaseVirtualResourcesByReservedPartition(card16));
    EXPECT_EQ((std::vector<int>{0, 0, 1}), values(nc("R000", "N02")->reserved_part));
    ASSERT_EQ(0, m().increaseVirtualResourcesByReservedPartition(card16));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), values(nc("R000", "N02")->reserved_part));

    // Absent record; an unknown name after the first base partition: what
    // came before stays applied.
    EXPECT_EQ(1, m().decreaseRealResourcesByReservedPartition(nullptr));
    ZbPartition *bad = rec({"R100", "R999"}, {}, {}, 1024);
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(1, m().decreaseRealResourcesByReservedPartition(bad));
        EXPECT_TRUE(
            log.hasLineWith("RES: decreaseRealResourcesByReservedPartition() ERROR: bp "
                            "\"R999\" not found in zb machine"));
        // A failed call is not rolled back. R100 comes before the unknown R999 and keeps its count
        // although the call returned 1.
        EXPECT_EQ(1, t.bp("R100")->reserved_whole.getReal());
        // The virtual release fails on the same name, and its message carries its own method name.
        EXPECT_EQ(1, m().increaseVirtualResourcesByReservedPartition(bad));
        EXPECT_TRUE(
            log.hasLineWith("RES: increaseVirtualResourcesByReservedPartition() ERROR: bp "
                            "\"R999\" not found in zb machine"));
    }

    // Include marks.
    m().initializeReservationIncludeResources();
    // Marks follow the same levels as the counters. The half card marks J01 as included, and N02
    // and R000 only as partly included; the other I/O node, J00, gets no mark.
    ASSERT_EQ(0, m().addReservationToIncludeResources("r.1", card16));
    EXPECT_TRUE(bp->partly_included);
    EXPECT_FALSE(bp->included);
    EXPECT_TRUE(nc("R000", "N02")->partly_included);
    EXPECT_FALSE(nc("R000", "N02")->included);
    EXPECT_TRUE(nc("R000", "N02")->ioNodes[1]->included);
    EXPECT_FALSE(nc("R000", "N02")->ioNodes[0]->included);
    EXPECT_TRUE(wire("W0")->included);
    ASSERT_EQ(0, m().addReservationToIncludeResources("r.1", whole_rec));
    EXPECT_TRUE(bp->included);
    // No record names N09. Including a whole base partition marks everything beneath it as well.
    EXPECT_TRUE(nc("R000", "N09")->ioNodes[0]->included);
    m().initializeReservationIncludeResources();
    EXPECT_FALSE(bp->included || bp->partly_included || nc("R000", "N02")->partly_included ||
                 nc("R000", "N09")->ioNodes[0]->included || wire("W0")->included);
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(1, m().addReservationToIncludeResources("r.2", nullptr));
        EXPECT_TRUE(
            log.hasLineWith("invoked with reservation r.2 which has NULL partition object"));
    }
    // Gives back the reference taken when each record was built; the records are not used after
    // this.
    for (ZbPartition *r : {whole_rec, card32, card16, bad}) r->rel_ref(nullptr);
}

// The same conflict gives different texts, depending on where the window starts and on which of
// the two tests finds it. A refusal of a partition first records the component's reason and then
// the partition's.
TEST_F(Accounting, APartitionTestRefusesWithTheComponentsReasonThenThePartitionsOnce) {
    spaces(3);
    cmZbHeldPartition busy(t.model.get(), "PBUSY");
    whole(busy.p);
    cmZbHeldPartition cand(t.model.get(), "PCAND");
    whole(cand.p);
    // The busy partition planned only in V2 (the future part of the
    // window).
    VirtualSpaces *vs = virtual_spaces();
    // The window is narrowed to V2 before the charge, so PBUSY counts only there. Real, V0 and V1
    // stay at 0.
    vs->current_index = 2;
    m().initializeRequirementsOnResources(busy.p);
    m().increaseRequirementsOnResourcesBy(busy.p);
    m().decreaseVirtualResourcesByRequirements(busy.p);
    // Takes PBUSY off the requirement list, so that only its use in V2 can stand in the way of
    // PCAND.
    m().initializeRequirementsOnResources(nullptr);
    // The use in V2 is the same in both rows and V1 is free in both. The partition test still says
    // top-dog from index 0 and busy from index 1, so its text follows the index and not the use
    // found there.
    struct Case {
        int current;
        const char *first;
    } cases[] = {{0, "BP \"R000\" is set aside for top-dog.\n"}, {1, "BP \"R000\" is busy.\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.current);
        SchedulingReasons::clear();
        vs->current_index = c.current;
        EXPECT_EQ(1, m().test_schedule_with_requirements(&step, cand.p, false, 0, false));
        // The second call fails for the same reasons, and the list compared below still has just
        // two entries: a reason already recorded is not added again.
        EXPECT_EQ(1, m().test_schedule_with_requirements(&step, cand.p, false, 0, false));
        EXPECT_EQ((std::vector<std::string>{
                      c.first, "BP \"R000\" of Partition \"PCAND\" is not available.\n"}),
                  reasons());
    }
    // The checks: top-dog while the use at the current index is below 1.
    SchedulingReasons::clear();
    vs->current_index = 0;
    cmZbWiring x = *first_with(m().wirings(ZB_TORUS, 0, 2), 0);
    cmZbWiring y = *first_with(m().wirings(ZB_MESH, 1, 1), 0);
    cmZbWiring z = *first_with(m().wirings(ZB_MESH, 2, 1), 0);
    // This check takes wirings instead of a partition, so only the component's reason is recorded.
    // At index 1 it still says top-dog, where the partition test says busy, because it looks at
    // the use in the current space: V1 is 0 and V2 is 1.
    EXPECT_EQ(1, m().check_solution(x, y, z, &step, 0, false));
    EXPECT_EQ(std::vector<std::string>{"BP \"R000\" is set aside for top-dog.\n"}, reasons());
    SchedulingReasons::clear();
    vs->current_index = 1;
    EXPECT_EQ(1, m().check_solution(x, y, z, &step, 0, false));
    EXPECT_EQ(std::vector<std::string>{"BP \"R000\" is set aside for top-dog.\n"}, reasons());
    SchedulingReasons::clear();
    vs->current_index = 2;
    EXPECT_EQ(1, m().check_solution(x, y, z, &step, 0, false));
    EXPECT_EQ(std::vector<std::string>{"BP \"R000\" is busy.\n"}, reasons());
}

// The state is judged together with the type the step asks for, the manager's list of terminating
// partitions and the flag that ignores states.
TEST_F(Accounting, APartitionsStateDecidesWhetherItIsTestedAndHeld) {
    // Some refusals record nothing: the row with rc 1 and a null reason has a partition of the HTC
    // type while the step asks for HPC. States 3 and 4 pass here with the partition on the
    // manager's list, and states 5 and 6 pass only when the ignore flag is set.
    struct Case {
        int state;
        int type;  // the partition's; the step asks for HPC unless htc
        bool htc, on_list, ignore;
        int rc;
        const char *reason;  // null: none recorded
    } cases[] = {
        {0, ZB_HPC, false, false, false, 0, nullptr},
        {2, ZB_HPC, true, false, false, 1,
         "partition \"P\" is NOT in FREE state, so can not be used for HTC mode.\n"},
        {1, ZB_HPC, false, false, false, 1,
         "partition \"P\" is in \"CONFIGURING\" state and step is being scheduled in FUTURE but "
         "Mirozen does not own this partition so it cannot be used.\n"},
        {3, ZB_HPC, false, true, false, 0, nullptr},
        {4, ZB_HPC, false, true, false, 0, nullptr},
        {2, ZB_HPC, false, false, false, 0, nullptr},
        {2, ZB_HTC_SMP, false, false, false, 1, nullptr},
        {5, ZB_HPC, false, false, false, 1,
         "partition \"P\" is in \"ERROR\" state so it can not be used.\n"},
        {6, ZB_HPC, false, false, false, 1,
         "partition \"P\" is in \"NAV\" state so it can not be used.\n"},
        {5, ZB_HPC, false, false, true, 0, nullptr},
        {6, ZB_HPC, false, false, true, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.ignore ? " ignoring" : ""));
        SchedulingReasons::clear();
        // Each row gets a new partition under the same id, so no state or type is carried over
        // from the row before.
        cmZbHeldPartition p(t.model.get(), "P");
        whole(p.p);
        p->state = static_cast<zb_partition_state_t>(c.state);
        p->partition_type = static_cast<zb_partition_type_t>(c.type);
        // The list goes by the partition's name, so the entry is made separately from the
        // partition object.
        if (c.on_list) manager.addTerminatingAndAvailablePartition("P");
        step.editStepVars().zb_partition_type = c.htc ? ZB_HTC_SMP : ZB_HPC;
        // The partition of the previous row may still be registered; this lets go of it before the
        // next test.
        m().initializeRequirementsOnResources(nullptr);
        EXPECT_EQ(c.rc, m().test_schedule_with_requirements(&step, p.p, false, 0, c.ignore));
        if (c.reason) {
            EXPECT_EQ(std::vector<std::string>{c.reason}, reasons());
        } else {
            EXPECT_TRUE(reasons().empty());
        }
        // Every row uses the name "P", so an entry left on the list would change the outcome of
        // the rows that expect it absent.
        manager.reinitTerminatingAndAvailablePartitions();
    }
    step.editStepVars().zb_partition_type = ZB_HPC;
}

// Once charged, a ready partition has a use of 1 on each of its components. Tested as held, that
// use is recognised as its own and does not count against it.
TEST_F(Accounting, AHeldReadyPartitionIsNotRefusedForItsOwnCharge) {
    spaces(1);
    cmZbHeldPartition p(t.model.get(), "PR");
    whole(p.p);
    p->state = ZB_PARTITION_READY;
    charge(p.p);
    // Drops the link the charge made, so the partition is ready and charged but belongs to no
    // step.
    p->step = nullptr;
    m().initializeRequirementsOnResources(nullptr);
    EXPECT_EQ(0, m().test_schedule_with_requirements(&step, p.p, false, 0, false));
    // Tested as not held, its own charge makes it busy.
    EXPECT_EQ(1, m().test_schedule_with_requirements(&step, p.p, true, 0, false));
    EXPECT_EQ("BP \"R000\" is busy.\n", reasons().front());
}

// Below 32 compute nodes a card is shared and the I/O node is the exclusive part. From 32 up the
// card itself is exclusive, so any step running on it is a conflict.
TEST_F(Accounting, SmallPartitionsShareCardsOnlyBelow32ComputeNodes) {
    cmZbHeldPartition a(t.model.get(), "A16");
    small(a.p, 1, 16);
    charge(a.p);
    cmZbHeldPartition b(t.model.get(), "B16");
    small(b.p, 1, 16);
    // small() gave B16 the same J00 that A16 holds. With J01 in its place the two share card N00
    // without touching the same I/O node.
    b->ions.clear();
    b->ions.push_back(nc("R000", "N00")->ioNodes[1]);
    m().initializeRequirementsOnResources(nullptr);
    EXPECT_EQ(0, m().test_schedule_with_requirements(&step, b.p, false, 0, false));
    cmZbHeldPartition c(t.model.get(), "C32");
    small(c.p, 1, 32);
    // C32 wants all of N00, where A16 already runs. The text counts quarters from one: N00 lies in
    // quarters[0] and is reported in "Q1".
    EXPECT_EQ(1, m().test_schedule_with_requirements(&step, c.p, false, 0, false));
    EXPECT_EQ((std::vector<std::string>{
                  "NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is busy.\n",
                  "NodeCard \"N00\" of BP \"R000\" of Partition \"C32\" is not available.\n"}),
              reasons());
    // The same I/O node is never shared.
    SchedulingReasons::clear();
    cmZbHeldPartition d(t.model.get(), "D16");
    small(d.p, 1, 16);
    // D16 keeps the J00 that small() chose, the one A16 is charged for. The card could be shared,
    // so the refusal names the I/O node.
    EXPECT_EQ(1, m().test_schedule_with_requirements(&step, d.p, false, 0, false));
    EXPECT_EQ((std::vector<std::string>{
                  "IONode \"J00\" of NC \"N00\" is busy.\n",
                  "IONode \"R000-N00-J00\" of Partition \"D16\" is not available.\n"}),
              reasons());
    // A base partition down: a small partition only warns.
    SchedulingReasons::clear();
    t.bp("R000")->state = ZB_BP_DOWN;
    // B16 passes as before, while the whole partition below is refused for the same base
    // partition.
    EXPECT_EQ(0, m().test_schedule_with_requirements(&step, b.p, false, 0, false));
    cmZbHeldPartition w(t.model.get(), "W");
    whole(w.p);
    EXPECT_EQ(1, m().test_schedule_with_requirements(&step, w.p, false, 0, false));
    // R000 also has A16 running on it, but the state is reported first.
    EXPECT_EQ("BP \"R000\" is not UP (state=\"DOWN\").\n", reasons().front());
}

// Each row breaks one thing on a machine that otherwise passes, so the first reason recorded must
// belong to that fault.
TEST_F(Accounting, ComponentRefusalsCarryTheirOwnTexts) {
    spaces(2);
    // Each case sets its fault (on) and takes it back (off).
    struct Case {
        const char *what;
        // The lambdas capture nothing, which lets them convert to plain function pointers; the
        // fixture reaches them as an argument.
        void (*arrange)(Accounting &, bool on);
        const char *reason;
    } cases[] = {
        {"drained", [](Accounting &a, bool on) { a.t.bp("R000")->drained_mark = on; },
         "BP \"R000\" is on drain list.\n"},
        {"no class", [](Accounting &a, bool on) { a.step._class_rec = on ? nullptr : &a.klass; },
         "BP \"R000\" cannot be used by job class.\n"},
        {"requirements",
         [](Accounting &a, bool on) {
             // Asks for more memory than the generated base partitions have. The empty text
             // removes the requirement again.
             a.step.editStepVars().zb_requirements = on ? "(Memory >= 999999)" : "";
         },
         "BP \"R000\" does not pass zb_requirements check.\n"},
        {"reserved",
         [](Accounting &a, bool on) { a.t.bp("R000")->reserved_part.setReal(on ? 1 : 0); },
         "BP \"R000\" is set aside for advance reservation.\n"},
        {"not included", [](Accounting &a, bool on) { a.step.reservation_binding = on ? 1 : 0; },
         "BP \"R000\" is not included in advance reservation.\n"},
        {"wire down",
         [](Accounting &a, bool on) { a.wire("W0")->state = on ? ZB_WIRE_DOWN : ZB_WIRE_UP; },
         "Wire \"W0\" is not UP (state = DOWN).\n"},
        {"switch down",
         [](Accounting &a, bool on) {
             a.m().switchHash.find(string("X_R000"))->value->state =
                 on ? ZB_SWITCH_DOWN : ZB_SWITCH_UP;
         },
         "Switch \"X_R000\" is not UP (state = DOWN).\n"},
    };
    cmZbHeldPartition p(t.model.get(), "P");
    whole(p.p);
    // Without this pass a refusal in the loop could come from something other than the row's
    // fault.
    ASSERT_EQ(0, m().test_schedule_with_requirements(&step, p.p, false, 0, false));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the first reason is compared, so reasons of the row before must be gone.
        SchedulingReasons::clear();
        c.arrange(*this, true);
        EXPECT_EQ(1, m().test_schedule_with_requirements(&step, p.p, false, 0, false));
        ASSERT_FALSE(reasons().empty());
        EXPECT_EQ(c.reason, reasons().front());
        // Choosing resources for a reservation passes the include rule.
        if (std::string(c.what) == "not included") {
            EXPECT_EQ(0, m().test_schedule_with_requirements(&step, p.p, false, 1, false));
        }
        // The state-ignoring flag passes the states.
        if (std::string(c.what).find("down") != std::string::npos) {
            // The name search picks the two rows with a state to ignore, the wire and the switch.
            // The other faults are not states.
            EXPECT_EQ(0, m().test_schedule_with_requirements(&step, p.p, false, 0, true));
        }
        c.arrange(*this, false);
        // A pass here proves the fault was taken back, so the next row starts with a machine that
        // has no other fault.
        EXPECT_EQ(0, m().test_schedule_with_requirements(&step, p.p, false, 0, false));
    }
}

// The check looks at the extra split wires only when its last argument is true, so the same
// wirings can pass one way and fail the other.
TEST_F(Accounting, TheCheckOfWiringsWithExtraSplitWiresTestsThoseWiresToo) {
    cmZbWiring x = *first_with(m().wirings(ZB_MESH, 0, 2), 0);
    cmZbWiring y = *first_with(m().wirings(ZB_MESH, 1, 1), 0);
    cmZbWiring z = *first_with(m().wirings(ZB_MESH, 2, 1), 0);
    std::vector<int> xs{0, 1}, extended;
    // The positions 0 and 1 are the two base partitions along X. The extended order starts from
    // the wiring's own wires and must come out longer, or there would be no extra wire to take
    // down.
    m().wireOrderWithExtraSplitWires(x, xs, extended);
    ASSERT_GT(extended.size(), x.wire_order.size());
    std::vector<cmZbWire *> *line = m().line(0, 0, 0);
    // Orders hold indexes into the line of wires, not wires. The last index is one that was added,
    // so this wire is not in x itself.
    cmZbWire *extra = (*line)[extended.back()];
    extra->state = ZB_WIRE_DOWN;
    EXPECT_EQ(0, m().check_solution(x, y, z, &step, 0, false));
    EXPECT_EQ(1, m().check_solution(x, y, z, &step, 0, true));
    EXPECT_EQ(std::vector<std::string>{"Wire \"" + std::string(extra->id.data()) +
                                       "\" is not UP (state=\"DOWN\").\n"},
              reasons());
    // Three wirings of one base partition each: only R000 is checked.
    SchedulingReasons::clear();
    t.bp("R100")->drained_mark = true;
    cmZbWiring x1 = *first_with(m().wirings(ZB_MESH, 0, 1), 0);
    // The split wire is still down and the flag is true, so this pass also shows that a wiring of
    // one base partition does not take that wire in.
    EXPECT_EQ(0, m().check_solution(x1, y, z, &step, 0, true));
    // Passing false leaves the broken wire out, so the refusal can only come from R100 being on
    // the drain list.
    EXPECT_EQ(1, m().check_solution(x, y, z, &step, 0, false));
    EXPECT_EQ(std::vector<std::string>{"BP \"R100\" is on drain list.\n"}, reasons());
}

// The wiring is a chain of hops. Where two hops meet at a switch, the switch gets a connection
// from the port of the first to the port of the second; where they meet at a base partition,
// nothing is connected.
TEST_F(Accounting, TheWiringOfAPartitionSetsItsSwitches) {
    // One base partition: MESH gives no wires; TORUS along Y runs from the
    // base partition through its switch and back, one connection there.
    cmZbHeldPartition p(t.model.get(), "P1");
    cmZbWiring x = *first_with(m().wirings(ZB_MESH, 0, 1), 0);
    cmZbWiring y = *first_with(m().wirings(ZB_TORUS, 1, 1), 0);
    cmZbWiring z = *first_with(m().wirings(ZB_MESH, 2, 1), 0);
    p->setWiring(x, y, z, false);
    EXPECT_EQ(std::vector<cmZbBP *>{t.bp("R000")}, p->bps);
    // Both wires belong to Y: W4 leads from R000 to its switch and W5 leads back. X and Z add
    // none.
    ASSERT_EQ(2u, p->wire_list.size());
    EXPECT_EQ("W4", std::string(p->wire_list[0]->id.data()));
    EXPECT_EQ("W5", std::string(p->wire_list[1]->id.data()));
    ASSERT_EQ(1, p->switches.count());
    ZbSwitch *s = nth(p->switches, 0);
    EXPECT_EQ("Y_R000", std::string(s->id.data()));
    EXPECT_EQ(ZB_DIM_Y, s->dimension);
    ASSERT_EQ(1, s->connections.count());
    // The hop from the base partition comes in at S0, and the hop back to it goes out at S1.
    EXPECT_EQ(ZB_PORT_S0, nth(s->connections, 0)->from_port);
    EXPECT_EQ(ZB_PORT_S1, nth(s->connections, 0)->to_port);

    // Two along X: a connection at each switch where a hop enters and the
    // next leaves; the pair base partition to switch and back makes none at
    // the base partition. With the extra split wires their hops are
    // paired too.
    for (bool extra : {false, true}) {
        SCOPED_TRACE(extra);
        cmZbHeldPartition q(t.model.get(), "P2");
        cmZbWiring x2 = *first_with(m().wirings(ZB_MESH, 0, 2), 0);
        cmZbWiring y1 = *first_with(m().wirings(ZB_MESH, 1, 1), 0);
        q->setWiring(x2, y1, z, extra);
        EXPECT_EQ(2u, q->bps.size());
        size_t connections = 0;
        UiLink<ZbSwitch> *cur = nullptr;
        for (int i = 0; i < q->switches.count(); i++) {
            ZbSwitch *sw = q->switches._list.next(cur);
            EXPECT_EQ(ZB_DIM_X, sw->dimension);
            connections += static_cast<size_t>(sw->connections.count());
        }
        // Counts the expected connections from the wire list alone. A neighbouring pair meets at a
        // switch if the first wire does not end at a base partition and the second does not start
        // from one. W4 followed by W5 would count 1.
        size_t pairs = 0;
        for (size_t k = 1; k < q->wire_list.size(); k++)
            if (!q->wire_list[k - 1]->isToBP() && !q->wire_list[k]->isFromBP()) pairs++;
        EXPECT_EQ(pairs, connections);
        // Rules out the empty case, where 0 pairs would equal 0 connections.
        EXPECT_GT(connections, 0u);
        if (extra) {
            EXPECT_GT(q->wire_list.size(), x2.wire_order.size());
        }
    }
}

}  // namespace

namespace {

// A line of four along X: a partition of two base partitions that are not
// neighbours on the cable passes through the switch of one between them.
// That switch gets one connection from the port the first hop enters by to
// the port the second leaves by, both ports between switches.
TEST(ZbWiringTest, APassThroughSwitchJoinsTwoHops) {
    // Four in a line is enough to leave a base partition between the two chosen ones, which the
    // machine of two cannot do.
    cmZbTestMachine t(zbsim::generate(4, 1, 1));
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load());
    cmZbMachine &m = *t.model;
    int passes = 0;
    for (int conn : {ZB_MESH, ZB_TORUS}) {
        std::vector<cmZbWiring> *row = m.wirings(conn, 0, 2);
        // The model may have no wirings for this connection and length; the final check on passes
        // still requires that some were tested.
        if (row == nullptr) continue;
        for (cmZbWiring x : *row) {
            cmZbWiring y = *first_with(m.wirings(ZB_MESH, 1, 1), 0);
            cmZbWiring z = *first_with(m.wirings(ZB_MESH, 2, 1), 0);
            // A new partition for each wiring, so its switches hold the connections of this wiring
            // only.
            cmZbHeldPartition p(&m, "PP");
            p->setWiring(x, y, z, false);
            UiLink<ZbSwitch> *cur = nullptr;
            for (int i = 0; i < p->switches.count(); i++) {
                ZbSwitch *s = p->switches._list.next(cur);
                // A switch counts as the partition's own when its base partition is among those
                // the partition uses. What remains are switches the cable merely passes through.
                bool own = false;
                for (int k = 0; k < p->base_partitions.size(); k++)
                    if (p->base_partitions[k] == s->bp_id) own = true;
                if (own) continue;
                SCOPED_TRACE(std::string(x.toString(false).data()) + " " + s->id.data());
                passes++;
                ASSERT_EQ(1, s->connections.count());
                ZbPortConnection *c = nth(s->connections, 0);
                // Relies on the order of the port values: those up to ZB_PORT_MINUS_X are taken as
                // the ports between switches.
                EXPECT_LE(c->from_port, ZB_PORT_MINUS_X);
                EXPECT_LE(c->to_port, ZB_PORT_MINUS_X);
                EXPECT_NE(c->from_port, c->to_port);
            }
        }
    }
    // Without this the test would also pass if no wiring ever went through a foreign switch.
    EXPECT_GT(passes, 0);
}

}  // namespace
