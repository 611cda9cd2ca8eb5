// The local clusters' offers of a scale-across step: one record per
// cluster, and an answer projected over the proposed starts of its window.
#include "cm/scaleacross/ScaleAcrossClusterResources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "coremz/model/MzMCluster.h"

namespace {

// Exercises the table of per-cluster records through its public calls and fields, with reference
// counts as the evidence of who holds what. The fixture keeps one cluster, the allocations and at
// most one scheduling aid, each under a reference of its own, so an object can still be counted
// after the store has given it back. The tests reach the cluster's record with do_get, fill its
// slots by projection or by hand, and then compare the filled starts and the counts. The last test
// covers the answers saved by start delta and the gathering of those that start now.
const char *const kTest = "test";

class Store : public ::testing::Test {
  protected:
    Store() {
        cluster = new MzMCluster(string("B"));
        cluster->get_ref(kTest);
    }
    // The store gives back its references first, while the test still holds its own, so nothing it
    // points to is gone before its record is emptied.
    ~Store() override {
        store.clear();
        for (MetaResourceAllocation *a : made) a->rel_ref(kTest);
        if (aid != nullptr) aid->rel_ref(kTest);
        cluster->rel_ref(kTest);
    }
    // The test's reference makes the count 1 before the store sees the allocation. A later count
    // of 3 therefore means two more holders, and 1 means the store has let go.
    MetaResourceAllocation *allocation(int start) {
        auto *a = new MetaResourceAllocation();
        a->get_ref(kTest);
        a->_start_time_delta = start;
        made.push_back(a);
        return a;
    }
    // After this call the aid has two references, the test's and the record's. The member is
    // overwritten without a release, so a caller that gives a second aid must first give back the
    // old one, as the case loop does.
    void give_aid(const std::vector<int> &releases, const std::vector<int> &consumes) {
        aid = new MetaResponseSchedulingAid();
        aid->get_ref(kTest);
        for (int r : releases) aid->_resource_release_time_deltas.insert(r);
        for (int c : consumes) aid->_resource_consume_time_deltas.insert(c);
        store.do_get(cluster)->setSchedulingAid(aid);
    }
    // Which of the deltas' slots hold a.
    std::vector<int> slots_of(MetaResourceAllocation *a) {
        // Slot u belongs to the proposed start deltas[u], so the answer is given in seconds and
        // not as indexes. A record must not have more slots than there are deltas, or the lookup
        // would run past the end.
        std::vector<int> out;
        auto &slots = store.do_get(cluster)->_delta_allocations;
        for (size_t u = 0; u < slots.size(); u++)
            if (slots[u] == a) out.push_back(deltas[u]);
        return out;
    }

    ScaleAcrossClusterResources store;
    MzMCluster *cluster = nullptr;
    MetaResponseSchedulingAid *aid = nullptr;
    std::vector<MetaResourceAllocation *> made;
    const std::vector<int> deltas{0, 100, 200, 300};
};

TEST_F(Store, OneRecordPerClusterHoldingItsReference) {
    const int before = cluster->display_ref();
    ClusterMetaResourceAllocations *r = store.do_get(cluster);
    EXPECT_EQ(store.do_get(cluster), r);
    EXPECT_EQ(store._cluster_allocations.size(), 1u);
    EXPECT_EQ(r->_local_cluster, cluster);
    EXPECT_EQ(r->_scheduling_aid, nullptr);
    EXPECT_EQ(cluster->display_ref(), before + 1);
    // A null cluster gets a record of its own too, which is why the size then rises to 2.
    EXPECT_NE(store.do_get(nullptr), r);
    EXPECT_EQ(store._cluster_allocations.size(), 2u);
    store.clear();
    EXPECT_EQ(cluster->display_ref(), before);
}

// Release deltas {0, 100, 200, 300}, a run of 50 s, an allocation at 100.
TEST_F(Store, ProjectionWindowsWithAndWithoutAnAid) {
    struct Case {
        const char *what;
        bool with_aid;
        std::vector<int> releases, consumes;
        int start;
        // The deltas whose slots are expected to hold the allocation, in the order of the
        // fixture's deltas.
        std::vector<int> filled;
    };
    // An allocation counts for the proposed starts that see the same resources as its own start:
    // those between the same two releases and, with a run of 50 s, on the same side of the
    // consume. For the first case 100 ends at 150, before 180, and stays, while 0 lies before the
    // release at 100 and 300 is the next release. Without release deltas there is no window, so
    // even the starts before 250 are filled.
    const Case cases[] = {
        // 200 is in the release window [100, 300) but ends at 250, past the
        // consume at 180.
        {"consume at 180", true, {100, 300}, {180}, 100, {100}},
        {"no consumes", true, {100, 300}, {}, 100, {100, 200}},
        {"no aid", false, {}, {}, 100, {0, 100, 200, 300}},
        {"no aid, later start", false, {}, {}, 250, {0, 100, 200, 300}},
        // Before the first release: window [0, 100).
        {"start 0", true, {100, 300}, {}, 0, {0}},
        {"an empty aid", true, {}, {}, 100, {0, 100, 200, 300}},
    };
    for (const Case &c : cases) {
        // Each case starts from an empty table. The aid is set to null after its release, as a
        // case without an aid would otherwise leave the destructor a pointer to release a second
        // time.
        store.clear();
        if (aid != nullptr) aid->rel_ref(kTest);
        aid = nullptr;
        if (c.with_aid) give_aid(c.releases, c.consumes);
        store.do_get(cluster)->resetSlots(deltas.size());
        MetaResourceAllocation *a = allocation(c.start);
        store.projectMetaResourceAllocation(cluster, a, deltas, 50);
        EXPECT_EQ(slots_of(a), c.filled) << c.what;
    }
}

TEST_F(Store, ALaterProjectionReplacesOnlyTheSlotsItCovers) {
    // With a run of 0 s the starts 100 and 200 both lie in the window [100, 300) and both end
    // before the consume at 250, so the first projection fills two slots.
    give_aid({100, 300}, {250});
    store.do_get(cluster)->resetSlots(deltas.size());
    MetaResourceAllocation *first = allocation(100);
    MetaResourceAllocation *second = allocation(200);
    store.projectMetaResourceAllocation(cluster, first, deltas, 0);
    EXPECT_EQ(slots_of(first), (std::vector<int>{100, 200}));
    EXPECT_EQ(first->display_ref(), 3);  // the test's and two slots
    // A run of 60 s from 200 ends after the consume at 250: only 200 shares
    // its window.
    store.projectMetaResourceAllocation(cluster, second, deltas, 60);
    // The start at 200 now ends at 260, past 250, but the one at 100 ends at 160, so slot 100
    // keeps the first allocation. Slot 200 changes hands and gives back its reference, which takes
    // the first allocation from 3 to 2.
    EXPECT_EQ(slots_of(second), (std::vector<int>{200}));
    EXPECT_EQ(slots_of(first), (std::vector<int>{100}));
    EXPECT_EQ(first->display_ref(), 2);
    EXPECT_EQ(second->display_ref(), 2);
}

// Sizing happens inside the projection, so a caller need not call resetSlots for a new record.
// With no aid the one allocation then covers all four starts. With an empty list of deltas it
// takes no reference, and the count stays at 1.
TEST_F(Store, ARecordWithoutSlotsIsSizedFirst) {
    MetaResourceAllocation *a = allocation(0);
    // No slots at all (a cluster met only now): sized to the deltas.
    store.projectMetaResourceAllocation(cluster, a, deltas, 10);
    ASSERT_EQ(store.do_get(cluster)->_delta_allocations.size(), deltas.size());
    EXPECT_EQ(slots_of(a), deltas);
    // No deltas: nothing to fill.
    MetaResourceAllocation *b = allocation(0);
    store.projectMetaResourceAllocation(cluster, b, {}, 10);
    EXPECT_EQ(b->display_ref(), 1);
}

TEST_F(Store, TheRecordGivesBackEveryReference) {
    give_aid({100}, {200});
    MetaResourceAllocation *now = allocation(0);
    MetaResourceAllocation *later = allocation(100);
    ClusterMetaResourceAllocations *r = store.do_get(cluster);
    // The record takes references in three places: the saved allocations, the slots and the aid.
    // Each is filled here so that one clear has to empty them all.
    r->saveAllocation(now);
    r->resetSlots(2);
    r->setSlot(0, later);
    r->setSlot(1, later);
    r->setSlot(1, later);  // the same again keeps one reference for the slot
    // One reference is the test's and two are the slots', although setSlot was called three times.
    EXPECT_EQ(later->display_ref(), 3);
    EXPECT_EQ(aid->display_ref(), 2);
    store.clear();
    EXPECT_EQ(now->display_ref(), 1);
    EXPECT_EQ(later->display_ref(), 1);
    EXPECT_EQ(aid->display_ref(), 1);
}

}  // namespace

namespace {

TEST_F(Store, AnswersForNowAreSavedByDeltaTheLaterOneWinning) {
    // Saved out of order, 30, 0, 10, so that the expected 0, 10, 30 can only come from sorting by
    // start delta.
    MetaResourceAllocation *at30 = allocation(30), *at0 = allocation(0), *at10 = allocation(10);
    MetaResourceAllocation *again0 = allocation(0);
    store.saveMetaResourceAllocation(cluster, at30);
    store.saveMetaResourceAllocation(cluster, at0);
    store.saveMetaResourceAllocation(cluster, at10);
    std::vector<int> order;
    for (MetaResourceAllocation *a : store.do_get(cluster)->_saved_allocations)
        order.push_back(a->_start_time_delta);
    EXPECT_EQ(order, (std::vector<int>{0, 10, 30}));
    // The save also writes the cluster's name into the allocation, by which a later reader of a
    // mixed list can tell whose answer it is.
    EXPECT_STREQ(at30->_cluster_name.data(), "B");

    // A second answer with delta 0 takes the place of the first, so the size stays at 3 and the
    // replaced one is back to the test's single reference.
    store.saveMetaResourceAllocation(cluster, again0);
    ASSERT_EQ(store.do_get(cluster)->_saved_allocations.size(), 3u);
    EXPECT_EQ(store.do_get(cluster)->_saved_allocations[0], again0);
    EXPECT_EQ(at0->display_ref(), 1);  // given back

    // Only the start now is a candidate, one per cluster.
    MzMCluster *other = new MzMCluster(string("C"));
    other->get_ref(kTest);
    store.saveMetaResourceAllocation(other, allocation(0));
    ContextList<MetaResourceAllocation> now;
    store.nowCandidates(now);
    std::vector<std::string> names;
    UiLink<MetaResourceAllocation> *cur = nullptr;
    // The cursor starts at null and next returns null at the end of the list. B has answers saved
    // at 0, 10 and 30 but adds just the one at 0.
    while (MetaResourceAllocation *a = now._list.next(cur)) {
        EXPECT_EQ(a->_start_time_delta, 0);
        names.push_back(a->_cluster_name.data());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));
    now.clearList();
    store.clear();
    other->rel_ref(kTest);
}

}  // namespace
