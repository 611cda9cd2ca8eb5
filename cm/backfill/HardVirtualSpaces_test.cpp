// The time axis: the virtual-space table's additions, moves and removals
// against a plain model, and the cluster availability space against the
// amounts recomputed from its holders.
#include <algorithm>
#include <random>
#include <set>

#include "cm/backfill/Accumulator.h"
#include "cm/testing/BackfillTestCluster.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/SchedWindowAllocation.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/state/cmReservation.h"
#include "testing/LogCapture.h"

namespace {

// The fixtures drive the scheduler `hard` and read the results from two shared places: the table
// returned by `virtual_spaces()` and the per-machine counters read with `getVirtual(k)`. The
// table's `current_index` and `last_index` select the spaces a charge applies to, so code that
// changes them for one charge puts them back afterwards. `space()` gathers the holders that exist
// when it builds the availability space, so tests create steps and reservations first and add
// later allocations by hand. `NOW` is 1000000, which is why log texts contain times such as
// 1000005.
typedef PreemptResourcesTracker PRT;

// A planned allocation pinned at a space, without a container.
class PinnedAllocation : public ResourceAllocation {
  public:
    // The fixed end and the null container keep these allocations out of the counters; only their
    // index matters, since it blocks removal and movement of a space and must follow renumbering.
    long expectedEndTime() override { return getStartTime() + 10; }
    ResourceUpdatingContainer *createResourceUpdatingContainer() override { return nullptr; }
};

class SpaceTableTest : public BackfillTestCluster {};

// Random additions, moves and removals against a model: a list of times by
// index and the index of each pinned allocation.
TEST_F(SpaceTableTest, RandomSequencesMatchAPlainModel) {
    VirtualSpaces *vs = virtual_spaces();
    space();  // empty: no holders
    std::mt19937 rng(42);
    // The model begins with one entry for V0, so model index k and space index k name the same
    // space throughout.
    std::vector<long> model{NOW};
    std::vector<std::unique_ptr<PinnedAllocation>> pins;
    std::vector<int> pin_index;
    int max_count = 1;
    // Predicts the index of an addition and renumbers the expected pins. The search starts after
    // V0, and `upper_bound` goes past equal times: with offsets 0, 10, 10, 20, adding 10 gives
    // index 3, and a pin at 3 moves to 4 while a pin at 2 stays.
    auto insert_at = [&](long t) {
        size_t n = std::upper_bound(model.begin() + 1, model.end(), t) - model.begin();
        model.insert(model.begin() + static_cast<long>(n), t);
        for (int &p : pin_index)
            if (p >= static_cast<int>(n)) p++;
        return static_cast<int>(n);
    };
    for (int step = 0; step < 400; step++) {
        SCOPED_TRACE(step);
        const int op = static_cast<int>(rng() % 4);
        const long t = NOW + static_cast<long>(rng() % 50) - 5;  // some before now
        // Indices run from -1 to the table's size, so values just outside both ends are tried
        // along with V0 and every valid space.
        const int i = static_cast<int>(rng() % (model.size() + 1)) - (rng() % 5 == 0 ? 1 : 0);
        const bool in_use = std::find(pin_index.begin(), pin_index.end(), i) != pin_index.end();
        if (op == 0) {
            int r = hard->addVirtualSpace(t);
            if (t < NOW) {
                EXPECT_EQ(r, -1);
            } else {
                // `insert_at` changes the model as well as giving the expected index, so it must
                // run exactly once for each accepted addition and not at all for a refused one.
                EXPECT_EQ(r, insert_at(t));
            }
        } else if (op == 1) {
            // A removal returns 1 even when it is refused, so the return value cannot show whether
            // anything happened. The comparison of the whole table below does that.
            EXPECT_EQ(hard->removeVirtualSpace(i), 1);
            if (i >= 1 && i < static_cast<int>(model.size()) && !in_use) {
                model.erase(model.begin() + i);
                for (int &p : pin_index)
                    if (p > i) p--;
            }
        } else if (op == 2) {
            int r = hard->moveVirtualSpace(i, t);
            if (i < 1 || i >= static_cast<int>(model.size()) || in_use || t < NOW) {
                EXPECT_EQ(r, -1);
            } else if (t == model[static_cast<size_t>(i)]) {
                // This case needs its own branch because erasing and reinserting would carry the
                // space past its equals: with offsets 0, 10, 10, moving V1 to 10 would give 2,
                // while the table answers 1.
                EXPECT_EQ(r, i) << "a move to its own time does nothing";
            } else {
                // The entry is erased before the new position is sought, so the returned index
                // counts the table without the moved space. With offsets 0, 10, 20, 30, moving V1
                // to 25 leaves 0, 20, 30 and gives index 2, not 3.
                model.erase(model.begin() + i);
                for (int &p : pin_index)
                    if (p > i) p--;
                EXPECT_EQ(r, insert_at(t));
            }
        } else if (model.size() > 1 && rng() % 2 == 0) {
            // Pin an allocation at a space (at most one per space).
            int k = 1 + static_cast<int>(rng() % (model.size() - 1));
            if (std::find(pin_index.begin(), pin_index.end(), k) == pin_index.end()) {
                pins.push_back(std::make_unique<PinnedAllocation>());
                pins.back()->virtual_space_index = k;
                // The list gets a raw pointer while `pins` keeps ownership. Membership in this
                // list is what lets the table find the allocation, both to refuse changes to its
                // space and to renumber it.
                negotiator->resource_list.insert(pins.back().get());
                pin_index.push_back(k);
            }
        } else if (!pins.empty()) {
            // Unpin the oldest.
            negotiator->resource_list.fast_remove(
                negotiator->resource_list.locate(pins.front().get()));
            pins.erase(pins.begin());
            pin_index.erase(pin_index.begin());
        }
        max_count = std::max(max_count, vs->count);
        // This one is fatal because the loop below uses the table's count to index the model.
        ASSERT_EQ(vs->count, static_cast<int>(model.size()));
        EXPECT_EQ(vs->time(0), NOW) << "V0 stays";
        std::set<int> slots;
        for (int k = 0; k < vs->count; k++) {
            EXPECT_EQ(vs->time(k), model[static_cast<size_t>(k)]) << "V" << k;
            slots.insert(vs->slot(k));
        }
        EXPECT_EQ(static_cast<int>(slots.size()), vs->count) << "one slot per space";
        // The highest slot number stays below the largest count reached so far: after a peak of 7
        // spaces, slots 0 to 6 must suffice however many additions and removals follow.
        EXPECT_LT(*slots.rbegin(), max_count) << "freed slots are reused";
        for (size_t k = 0; k < pins.size(); k++)
            EXPECT_EQ(pins[k]->virtual_space_index, pin_index[k]);
    }
}

TEST_F(SpaceTableTest, RefusalsLogAndChangeNothing) {
    space();
    // The pin sits at V2 of three spaces, which leaves V0 as the protected space, V1 as free and
    // V2 as occupied, so each kind of refusal can be provoked.
    PinnedAllocation pin;
    ASSERT_EQ(hard->addVirtualSpace(NOW + 10), 1);
    ASSERT_EQ(hard->addVirtualSpace(NOW + 20), 2);
    pin.virtual_space_index = 2;
    negotiator->resource_list.insert(&pin);
    struct Case {
        int what;  // 0 remove, 1 move
        int index;
        long t;
        const char *line;
    } cases[] = {
        {0, 0, 0,
         "BF PR: VR ERROR: remove V0 failed - virtual space V0 is not allowed to be removed\n"},
        {0, 3, 0,
         "BF PR: VR ERROR: remove V3 failed - virtual space is outside currently allocated range "
         "[V0, V2]\n"},
        {0, 2, 0,
         "BF PR: VR ERROR: remove V2 failed - ResourceAllocation present at this virtual space\n"},
        {1, 0, NOW + 5,
         "BF PR: VR ERROR: move V0 to time 1000005 failed - virtual space V0 is not allowed to be "
         "moved\n"},
        {1, -1, NOW + 5,
         "BF PR: VR ERROR: move V-1 to 1000005 failed - virtual space is outside currently "
         "allocated range [V0, V2]\n"},
        {1, 2, NOW + 5,
         "BF PR: VR ERROR: move V2 to time 1000005 failed - ResourceAllocation present at this "
         "virtual space\n"},
        {1, 1, NOW - 1,
         "BF PR: VR ERROR: move V1 to time 999999 failed - requested time is before now, "
         "1000000\n"},
    };
    VirtualSpaces *vs = virtual_spaces();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh capture for each case means a matching line must come from that case and not
        // from an earlier one.
        LogCapture log(D_ALWAYS);
        if (c.what == 0)
            EXPECT_EQ(hard->removeVirtualSpace(c.index), 1);
        else
            EXPECT_EQ(hard->moveVirtualSpace(c.index, c.t), -1);
        EXPECT_TRUE(log.contains(c.line));
        ASSERT_EQ(vs->count, 3);
        EXPECT_EQ(vs->time(1), NOW + 10);
        EXPECT_EQ(vs->time(2), NOW + 20);
        EXPECT_EQ(pin.virtual_space_index, 2);
    }
    // A result of 0 covers more than an occupied space: V0 gives 0 with no allocation pinned
    // there, and so does V3, which is outside the table. Only V1 is a valid, movable space without
    // an allocation.
    EXPECT_EQ(hard->isEmptyVirtualSpace(0), 0);
    EXPECT_EQ(hard->isEmptyVirtualSpace(1), 1);
    EXPECT_EQ(hard->isEmptyVirtualSpace(2), 0);
    EXPECT_EQ(hard->isEmptyVirtualSpace(3), 0);
}

// A step's last interfering space is the one before the first space at or
// past the end of its run from the current space (the last space when none
// is), against a plain scan, with equal times, a run of 0 and ends before,
// at and past the spaces.
TEST_F(SpaceTableTest, TheLastInterferingSpaceIsTheOneBeforeTheRunsEnd) {
    VirtualSpaces *vs = virtual_spaces();
    space();  // empty: no holders
    for (long t : {10, 20, 20, 40, 70}) hard->addVirtualSpace(NOW + t);
    // Recomputes the answer by scanning from V0. The offsets are 0, 10, 20, 20, 40, 70: an end at
    // +20 stops at V2, the first of the equal pair, and gives V1; an end at +71 finds no stop and
    // gives V5. An end at V0's own time gives 0 rather than -1.
    auto plain = [&](long end) {
        for (int i = 0; i < vs->count; i++)
            if (vs->time(i) >= end) return i == 0 ? 0 : i - 1;
        return vs->count - 1;
    };
    // The computation reads its starting point from the shared range, so the test overwrites it
    // for each case and restores it at the end.
    const int saved_first = vs->current_index, saved_last = vs->last_index;
    for (int first = 0; first < vs->count; first++) {
        for (int run : {0, 1, 5, 10, 20, 30, 50, 60, 1000}) {
            SCOPED_TRACE("from V" + std::to_string(first) + " for " + std::to_string(run));
            cmStep *s = make_step({}, Step::IDLE, run, false);
            vs->current_index = vs->last_index = first;
            const int last = hard->computeLastInterferingVirtualSpace(s);
            // The end is built from what the step reports as remaining, not from `run`, so the
            // scan and the computation work from the same length.
            EXPECT_EQ(last, plain(vs->time(first) + s->expectedWallClockRemaining()));
        }
    }
    vs->current_index = saved_first;
    vs->last_index = saved_last;
}

TEST_F(SpaceTableTest, AdditionsSortInAfterEqualTimesAndNeverBeforeV1) {
    space();
    PinnedAllocation pin;
    LogCapture log(D_FULLDEBUG);
    // The table develops by offset as 0, 0, then 0, 0, 50 with the pin at V2, then 0, 0, 50, 50.
    // Adding 20 pushes the pin to V3. Moving that space to 60 takes it from below the pin and sets
    // it above, so the pin falls to V2, and removing V1 brings it to V1.
    EXPECT_EQ(hard->addVirtualSpace(NOW), 1) << "at now: V1, V0 stays first";
    EXPECT_EQ(hard->addVirtualSpace(NOW + 50), 2);
    pin.virtual_space_index = 2;
    negotiator->resource_list.insert(&pin);
    EXPECT_EQ(hard->addVirtualSpace(NOW + 50), 3) << "after the equal time";
    EXPECT_EQ(hard->addVirtualSpace(NOW + 20), 2);
    EXPECT_EQ(pin.virtual_space_index, 3) << "renumbered with the new space below it";
    EXPECT_TRUE(log.contains("BF PR: VR add  V2 at time 1000020\n"));
    EXPECT_EQ(hard->moveVirtualSpace(2, NOW + 60), 4);
    EXPECT_EQ(pin.virtual_space_index, 2) << "the moved space passed it";
    EXPECT_TRUE(log.contains("BF PR: VR move V2 at time 1000020 to V4 at time 1000060\n"));
    EXPECT_EQ(hard->removeVirtualSpace(1), 1);
    EXPECT_EQ(pin.virtual_space_index, 1);
    EXPECT_TRUE(log.contains("BF PR: VR remove V1\n"));
}

// ------------------------------------------------------------ oracle

// Running steps r1 (m0, end +100), r2 (m1, +200), r3 (m0 and m1, +200), the
// starting step st (m2, +300) and the top dog td (m2, from +150 to +250).
class AvailabilityTest : public BackfillTestCluster {
  public:
    // The running steps and the starting entry must exist before `space()` is called, as it
    // collects them then. The top dog comes afterwards and is registered by hand in three places:
    // a space at its start, the negotiator's resource list, and the availability space through its
    // container.
    void SetUp() override {
        BackfillTestCluster::SetUp();
        r1 = running_step({0}, NOW + 100);
        r2 = running_step({1}, NOW + 200);
        r3 = running_step({0, 1}, NOW + 200);
        st = make_step({2}, Step::IDLE, 300, false);
        entry.step = st;
        coll->starting_steps.push_back(&entry);
        PRT::decreaseVirtualResourcesWithLockingBy(st, PRT::TERMINATE);  // planned at V0
        space();
        tdstep = make_step({2}, Step::IDLE, 100, false);
        td = std::make_unique<TopDog>(tdstep);
        const int k = hard->addVirtualSpace(NOW + 150);
        td->virtual_space_index = k;
        td->setStartTime(NOW + 150);
        negotiator->resource_list.insert(td.get());
        space()->addResourceContainer(td->createResourceUpdatingContainer());
        // Registering the top dog charges no counters, so its step is charged here over its own
        // range. From V1 at +150 it runs to +250 with no later space, so the last index is V1 too.
        // The range then returns to V0 for the tests.
        VirtualSpaces *vs = virtual_spaces();
        vs->current_index = k;
        vs->last_index = hard->computeLastInterferingVirtualSpace(tdstep);
        PRT::decreaseVirtualResourcesWithLockingBy(tdstep, PRT::TERMINATE);
        vs->current_index = vs->last_index = 0;
    }
    void TearDown() override {
        // The availability space goes first, while the steps and the top dog its containers were
        // made from still exist. Clearing the pointer keeps the base teardown from meeting a
        // deleted object.
        delete negotiator->availability_space;
        negotiator->availability_space = nullptr;
        td.reset();
        BackfillTestCluster::TearDown();
    }
    // Holders of machine i at time t, from scratch.
    int expected(int i, long t) {
        int n = 0;
        if (i == 0) n += (NOW + 100 > t) + (NOW + 200 > t);
        if (i == 1) n += (NOW + 200 > t) * 2;
        if (i == 2) n += (NOW + 300 > t) + (NOW + 150 <= t && t < NOW + 250);
        return n;
    }
    // Checks every space, not just the moved one, so a move that leaves a neighbour with a wrong
    // amount is caught. The last check shows that the top dog's index was renumbered together with
    // its space.
    void expect_every_space() {
        VirtualSpaces *vs = virtual_spaces();
        for (int k = 0; k < vs->count; k++)
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(m(i)->steps_running.getVirtual(k), expected(i, vs->time(k)))
                    << "V" << k << " at +" << vs->time(k) - NOW << " machine m" << i;
        EXPECT_EQ(vs->time(td->virtual_space_index), NOW + 150);
    }
    cmStep *r1, *r2, *r3, *st, *tdstep;
    StartingCMStepContainer entry;
    std::unique_ptr<TopDog> td;
};

TEST_F(AvailabilityTest, ContainersAreSortedByEnd) {
    ClusterAvailabilityVSpace *s = space();
    ASSERT_EQ(s->container_count, 5);
    std::vector<long> ends;
    for (auto *c : *s->containers) ends.push_back(c->getExpectedEndTime() - NOW);
    EXPECT_EQ(ends, (std::vector<long>{100, 200, 200, 250, 300}));
    EXPECT_EQ((*s->containers)[0]->type(), ResourceUpdatingContainer::CM_STEP);
    EXPECT_EQ((*s->containers)[3]->type(), ResourceUpdatingContainer::TOP_DOG);
    EXPECT_EQ((*s->containers)[4]->type(), ResourceUpdatingContainer::STARTING_CM_STEP);
    // Of the five containers only the top dog's starts after V0.
    EXPECT_EQ(s->future_allocations.size(), 1u);
    EXPECT_EQ(s->findTopDogContainer(td.get()), 3);
    // r2 and r3 end together, so their mutual order is left open: whichever index r2 has of 1 and
    // 2, r3 must have the other.
    EXPECT_EQ(s->findCMStepContainer(r3), s->findCMStepContainer(r2) == 1 ? 2 : 1);
    EXPECT_EQ(s->findStartingCMStepContainer(st), 4);
    // The search goes by kind as well as by step: st has a container at 4, but as a starting step
    // it is not found among the running ones.
    EXPECT_EQ(s->findCMStepContainer(st), -1);
}

TEST_F(AvailabilityTest, MovingTheTDSpaceMatchesRecomputedAmounts) {
    expect_every_space();
    ClusterAvailabilityVSpace *s = space();
    // A space added at now sorts after V0 and becomes V1, which pushes the top dog's space to V2.
    // Making it the whole current range turns it into the TD space that `setCurrentIndex` moves.
    const int tds = hard->addVirtualSpace(NOW);
    ASSERT_EQ(tds, 1);
    EXPECT_EQ(td->virtual_space_index, 2) << "renumbered by the TD space";
    VirtualSpaces *vs = virtual_spaces();
    vs->current_index = vs->last_index = tds;
    expect_every_space();
    std::mt19937 rng(7);
    // Targets are event indices into the containers sorted by end, with -1 standing for now. The
    // fixed part jumps forwards and backwards, over several events and onto the same one (1, 1);
    // the random part stays within -1 to 4.
    std::vector<int> walk{0, 3, 1, 4, -1, 2, 4, 0, 3, -1, 1, 1, 2};
    for (int k = 0; k < 40; k++) walk.push_back(static_cast<int>(rng() % 6) - 1);
    for (int target : walk) {
        SCOPED_TRACE(target);
        const long before = vs->time(vs->current_index);
        s->setCurrentIndex(ClusterAvailabilitySpaceIter(target, s));
        const long want =
            target < 0 ? NOW : (*s->containers)[static_cast<size_t>(target)]->getExpectedEndTime();
        EXPECT_EQ(vs->time(vs->current_index), want);
        EXPECT_GE(vs->current_index, 1) << "never before V1";
        // The event index is compared only when the time changes. Going from event 1 to event 2,
        // both at +200, leaves the TD space where it is, and the index is then not checked.
        if (want != before) {
            EXPECT_EQ(s->current_index, target);
        }
        expect_every_space();
    }
}

// Reservation windows as the cycle places them (a space at each start, the
// container charging each machine's reservation counter up to its end),
// two with one start, starts and ends on the steps' events and on each
// other's: wherever the TD space is moved, every space holds what the
// windows covering its time hold, the TD space included.
TEST_F(AvailabilityTest, MovingTheTDSpacePastReservationWindowsMatchesRecomputedCounters) {
    struct Window {
        int machine;
        long start, end;
    };
    const std::vector<Window> windows{{0, 150, 250}, {1, 100, 300}, {1, 150, 200},
                                      {2, 260, 400}, {0, 40, 100},  {2, 250, 260}};
    std::vector<cmReservation *> reservations;
    std::vector<ReservationAllocation *> placed;
    for (size_t i = 0; i < windows.size(); i++) {
        cmReservation *r = new cmReservation;
        // The test's own reference keeps each reservation alive until the matching `rel_ref` at
        // the end, after the allocations made from it are gone.
        r->get_ref("test");
        r->id = string(("h." + std::to_string(i) + ".r").c_str());
        r->start_time = NOW + windows[i].start;
        r->duration = windows[i].end - windows[i].start;
        reservations.push_back(r);
        auto *a = new ReservationAllocation(r, r->start_time);
        a->addMachine(m(windows[i].machine));
        placed.push_back(a);
    }
    // The scheduler is given a copy, so `placed` remains a complete list for the cleanup whatever
    // happens to the other vector.
    std::vector<ReservationAllocation *> list = placed;
    hard->addReservationVirtualSpace(list, false);
    ClusterAvailabilityVSpace *s = space();
    ASSERT_EQ(s->future_allocations.size(), windows.size() + 1) << "the windows and the top dog";
    VirtualSpaces *vs = virtual_spaces();
    // Counts the windows covering a time, again with the end excluded. On m1 windows 1 and 2
    // overlap, so the count is 2 at +150 and back to 1 at +200, when only the first still runs.
    auto reserved = [&](int i, long t) {
        int n = 0;
        for (const Window &w : windows)
            n += w.machine == i && NOW + w.start <= t && t < NOW + w.end;
        return n;
    };
    // Of spaces of one time only the last holds what starts then (a window
    // charges from its own space on, and a later space of the same time
    // sorts after it): the TD space, which sorts after them all, and every
    // space alone at its time are compared.
    auto expect_counters = [&] {
        for (int k = 0; k < vs->count; k++) {
            // Times are sorted, so comparing with the two neighbours is enough to find a
            // duplicate; the index tests guard the ends of the table.
            const bool alone = (k == 0 || vs->time(k - 1) != vs->time(k)) &&
                               (k + 1 == vs->count || vs->time(k + 1) != vs->time(k));
            if (!alone && k != vs->current_index) continue;
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(m(i)->reservation_use.getVirtual(k), reserved(i, vs->time(k)))
                    << "V" << k << " at +" << vs->time(k) - NOW << " machine m" << i;
        }
    };
    expect_counters();
    const int tds = hard->addVirtualSpace(NOW);
    vs->current_index = vs->last_index = tds;
    expect_counters();
    std::mt19937 rng(11);
    // Six windows join the five earlier containers, so there are 11 events, and the random targets
    // run from -1 to 10.
    const int events = s->container_count;
    std::vector<int> walk{events - 1, -1, 2, 5, 3, events - 1, 0, 4, 1, -1};
    for (int k = 0; k < 60; k++) walk.push_back(static_cast<int>(rng() % (events + 1)) - 1);
    for (int target : walk) {
        SCOPED_TRACE(target);
        s->setCurrentIndex(ClusterAvailabilitySpaceIter(target, s));
        expect_counters();
        expect_every_space();
    }
    s->setCurrentIndex(ClusterAvailabilitySpaceIter(-1, s));
    for (ReservationAllocation *a : placed) {
        // The negotiator's list and the availability space both refer to the allocation, and both
        // must drop it before it is deleted. The container's index is looked up anew each time
        // because every removal can shift those behind it.
        for (int i = 0; i < negotiator->resource_list.size(); i++)
            if (negotiator->resource_list[i] == a) {
                negotiator->resource_list.remove(i);
                break;
            }
        EXPECT_EQ(s->removeResourceContainer(s->findCMReservationContainer(a)), 1);
    }
    EXPECT_EQ(s->future_allocations.size(), 1u) << "the top dog";
    for (ReservationAllocation *a : placed) delete a;
    for (cmReservation *r : reservations) r->rel_ref("test");
}

TEST_F(AvailabilityTest, EqualEndTimesCountAsOneEvent) {
    ClusterAvailabilityVSpace *s = space();
    const int tds = hard->addVirtualSpace(NOW);
    VirtualSpaces *vs = virtual_spaces();
    vs->current_index = vs->last_index = tds;
    LogCapture log(D_FULLDEBUG);
    s->setCurrentIndex(ClusterAvailabilitySpaceIter(1, s));  // the first of the two at +200
    EXPECT_TRUE(log.contains("BF PR: index 1 adjusted to 2\n"));
    const int at = vs->current_index;
    // m1 is held by r2 and r3 alone. Stopping after event 1 would release only one of them and
    // leave a count of 1 at a time when the machine is free.
    EXPECT_EQ(m(1)->steps_running.getVirtual(at), 0) << "both steps ending at +200 are free";
    EXPECT_EQ(m(0)->steps_running.getVirtual(at), 0);
}

TEST_F(AvailabilityTest, IndexAtTimeAndNextInterferenceEdges) {
    ClusterAvailabilityVSpace *s = space();
    // The answer is the last event whose end is not after the given time: +199 still gives 0,
    // while +200 gives 2, the second of the equal pair, and a time before the first end gives -1.
    // The result carries an index only, with a null space.
    struct {
        long t;
        int index;
    } at[] = {{NOW + 99, -1}, {NOW + 100, 0}, {NOW + 199, 0}, {NOW + 200, 2}, {NOW + 10000, 4}};
    for (auto &c : at) {
        EXPECT_EQ(s->computeIndexAtTime(c.t).index, c.index) << c.t - NOW;
        EXPECT_EQ(s->computeIndexAtTime(c.t).space, nullptr);
    }
    // The result is the first event, from the given one on, whose end plus the duration lies after
    // the limit. Event 3 gives 250 + 50 = 300, past 250. If no event qualifies the index is 5, one
    // past the last, and the starting event itself can be the answer, as the next checks show.
    EXPECT_EQ(s->nextInterference({0, s}, 50, NOW + 250).index, 3) << "200 + 50 is not after";
    EXPECT_EQ(s->nextInterference({0, s}, 50, NOW + 10000).index, 5);
    EXPECT_EQ(s->nextInterference({4, s}, 0, NOW).index, 4);
    EXPECT_EQ(s->nextInterference({4, s}, 0, NOW).space, s);
    EXPECT_EQ(hard->compute_top_dog_search_interval(*s), NOW + 300);
}

// A scheduler that places the step from a given time on.
class PlacingHard : public Hard {
  public:
    // The answer depends only on the time of the current space, so it changes once from no to yes
    // along the events. `calls` counts how often the search asks.
    Accumulator *schedule_step(cmStep *, int) override {
        calls++;
        VirtualSpaces *vs = virtual_spaces();
        return vs->time(vs->current_index) >= from ? new Accumulator(1) : nullptr;
    }
    long from = 0;
    int calls = 0;
};

class SearchTest : public AvailabilityTest {
  public:
    // Keeps a typed pointer to the scheduler handed to the fixture, so that a test can set `from`
    // and read `calls`.
    Hard *makeScheduler() override { return placing = new PlacingHard; }
    PlacingHard *placing = nullptr;
};

TEST_F(SearchTest, TheLowerBoundFindsTheFirstEventWithASolution) {
    ClusterAvailabilityVSpace *s = space();
    const int tds = hard->addVirtualSpace(NOW);
    VirtualSpaces *vs = virtual_spaces();
    vs->current_index = vs->last_index = tds;
    s->setStep(r1);
    placing->from = NOW + 250;
    auto it =
        std::lower_bound(s->begin(), s->end(), 1, [](int sol, int want) { return sol < want; });
    EXPECT_EQ(it.index, 3);
    EXPECT_EQ(s->best_index, 3);
    EXPECT_EQ(s->best_time, NOW + 250);
    EXPECT_NE(s->best_accumulator, nullptr);
    EXPECT_LE(placing->calls, 3) << "logarithmic probes";
    // A search leaves the TD space at its last probe, which need not be its result, so the found
    // event is set explicitly before the amounts are compared.
    s->setCurrentIndex(it);
    EXPECT_EQ(vs->time(vs->current_index), NOW + 250);
    expect_every_space();
    s->resetSchedulingState();
    EXPECT_EQ(s->best_accumulator, nullptr);
    s->setStep(nullptr);
}

TEST_F(SpaceTableTest, AnEmptySpaceHasNoSolution) {
    ClusterAvailabilityVSpace *s = space();
    EXPECT_EQ(s->empty, 1);
    EXPECT_EQ(s->container_count, 0);
    cmStep *x = make_step({0}, Step::IDLE, 10, false);
    s->setStep(x);
    EXPECT_EQ(s->solutionExistsAtCurrentIndex(), 0);
    // Even reading event 0 yields 0 here: there is no container behind that index, and the step is
    // not placed although m0 is idle.
    EXPECT_EQ(*ClusterAvailabilitySpaceIter(0, s), 0);
    s->setStep(nullptr);
}

TEST_F(SpaceTableTest, RetrievalAdjustsPassedEndsAndSkipsWhatHoldsNothing) {
    cmStep *late = running_step({0}, NOW - 30);
    cmStep *bare = make_step({}, Step::RUNNING, 100);
    // This step has machines and a future end like an ordinary holder; the released flag alone
    // keeps it out of the space.
    cmStep *released = running_step({1}, NOW + 100);
    released->_preempt_released = 1;
    make_step({2}, Step::IDLE, 100);  // idle: holds nothing
    cmReservation *active = new cmReservation;
    active->id = "h.1.r";
    active->state = Reservation::ACTIVE;
    active->start_time = NOW - 10;
    active->duration = 500;
    active->addMachine(m(2));
    cmReservation *waiting = new cmReservation;
    waiting->id = "h.2.r";
    waiting->state = Reservation::WAITING;
    cmReservation *excluded = new cmReservation;
    excluded->id = "h.3.r";
    // The state differs from the waiting one, so this reservation is left out because of its
    // cleared `include_first_occurrence`.
    excluded->state = Reservation::SETUP;
    excluded->include_first_occurrence = 0;
    for (cmReservation *r : {active, waiting, excluded})
        negotiator->global_reservation_path.enqueue(r, &r->id);
    // The capture must begin before `space()`, because the messages are written while the holders
    // are being collected.
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    ClusterAvailabilityVSpace *s = space();
    ASSERT_EQ(s->container_count, 2);
    // An end already passed becomes one second after now, so the step still holds its machine at
    // V0 and is expected to free it at the next moment. The reservation's end is its start plus
    // its duration, -10 + 500 = +490.
    EXPECT_EQ((*s->containers)[0]->getExpectedEndTime(), NOW + 1);
    EXPECT_STREQ((*s->containers)[0]->name(), late->id().data());
    EXPECT_EQ((*s->containers)[1]->type(), ResourceUpdatingContainer::CM_RESERVATION);
    EXPECT_EQ((*s->containers)[1]->getExpectedEndTime(), NOW + 490);
    EXPECT_STREQ((*s->containers)[1]->name(), "h.1.r");
    EXPECT_EQ(s->findCMReservationContainer(active), 1);
    std::string sid = late->id().data();
    EXPECT_TRUE(log.contains("BF PR: expected_end_time for terminating job step " + sid +
                             ", 999970, is earlier than now, 1000000.\n"));
    EXPECT_TRUE(log.contains("BF PR: expected_end_time for job step " + sid +
                             " is adjusted to 1000001.\n"));
    EXPECT_TRUE(log.contains(std::string("BF PR: CAS skip step ") + bare->id().data() +
                             " in state Running that doesn't hold any resource.\n"));
    EXPECT_TRUE(log.contains("BF PR: total running steps = 2; total unique end times = 2\n"));
    delete negotiator->availability_space;
    negotiator->availability_space = nullptr;
    active->removeMachine(m(2));
    for (cmReservation *r : {active, waiting, excluded}) {
        // The key is copied and a reference taken first, so neither the key nor the reservation
        // can vanish while it is being dequeued.
        string id = r->id;
        r->get_ref("test");
        negotiator->global_reservation_path.dequeue(&id);
        r->rel_ref("test");
    }
}

// ------------------------------------------------------------ containers

class ContainerTest : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        space();
        ASSERT_EQ(hard->addVirtualSpace(NOW + 100), 1);
        ASSERT_EQ(hard->addVirtualSpace(NOW + 200), 2);
        step = make_step({0}, Step::RUNNING, 50, false);
    }
    // Reads one counter at V0, V1 and V2, which lie at +0, +100 and +200, so a vector shows at a
    // glance which spaces a container touched.
    std::vector<int> at(ResourceAmount<int> &a) {
        return {a.getVirtual(0), a.getVirtual(1), a.getVirtual(2)};
    }
    cmStep *step = nullptr;
};

TEST_F(ContainerTest, StepContainerSpansFromV0ToItsEnd) {
    struct Case {
        long end;
        std::vector<int> after;
    } cases[] = {
        {NOW - 10, {-1, 0, 0}},    // before V0: V0 alone
        {NOW, {-1, 0, 0}},         // at V0: V0 alone
        {NOW + 150, {-1, -1, 0}},  // up to the last space before its end
        {NOW + 200, {-1, -1, 0}},  // a space at its end is free
        {NOW + 999, {-1, -1, -1}}  // past every space: up to the last
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.end - NOW);
        ResourceUpdatingCMStepContainer box(step, c.end, NOW, 1);
        // Increasing gives resources back, which lowers the count of running steps. Nothing was
        // charged beforehand, so each space in the container's range shows -1, and the decrease
        // that follows brings it to 0 again.
        box.increaseVirtualResources();
        EXPECT_EQ(at(m(0)->steps_running), c.after);
        box.decreaseVirtualResources();
        EXPECT_EQ(at(m(0)->steps_running), (std::vector<int>{0, 0, 0}));
        box.active = 0;
        box.increaseVirtualResources();
        box.increaseVirtualResources(0, 2);
        EXPECT_EQ(at(m(0)->steps_running), (std::vector<int>{0, 0, 0})) << "inactive";
    }
    // Container updates work through the shared range, so they must leave it as they found it or
    // the next charge would go to the wrong spaces.
    EXPECT_EQ(virtual_spaces()->current_index, 0) << "the range is restored";
    EXPECT_EQ(virtual_spaces()->last_index, 0);
}

TEST_F(ContainerTest, TopDogReservationWindowAndListContainers) {
    TopDog td(step);
    td.virtual_space_index = 1;
    td.setStartTime(NOW + 100);
    std::unique_ptr<ResourceUpdatingContainer> tdc(td.createResourceUpdatingContainer());
    EXPECT_EQ(tdc->type(), ResourceUpdatingContainer::TOP_DOG);
    EXPECT_EQ(tdc->getStartTime(), NOW + 100);
    EXPECT_EQ(tdc->getExpectedEndTime(), NOW + 150);
    tdc->decreaseVirtualResources();
    // The run covers +100 to +150, so V1 is charged and V2 at +200 is not. The increase below
    // undoes this, which the later list check on m0 relies on.
    EXPECT_EQ(at(m(0)->steps_running), (std::vector<int>{0, 1, 0})) << "from its own space";
    tdc->increaseVirtualResources();

    cmReservation *res = new cmReservation;
    res->get_ref("test");
    res->id = "h.7.r";
    // Added to the start at 1000100, this duration exceeds the largest 32-bit signed value, so the
    // end stays at 0x7fffffff instead of wrapping to a negative time.
    res->duration = 0x7ffffff0;
    ReservationAllocation ra(res, NOW + 100);
    ra.addMachine(m(1));
    ra.addMachine(m(2));
    ra.virtual_space_index = 1;
    EXPECT_EQ(ra.expectedEndTime(), 0x7fffffff) << "saturated";
    std::unique_ptr<ResourceUpdatingContainer> rc(ra.createResourceUpdatingContainer());
    EXPECT_STREQ(rc->name(), "h.7.r");
    rc->decreaseVirtualResources();
    EXPECT_EQ(at(m(1)->reservation_use), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(at(m(2)->reservation_use), (std::vector<int>{0, 1, 1}));
    // With an explicit range only those spaces are changed: V2 is given back while V1 stays
    // charged.
    rc->increaseVirtualResources(2, 2);
    EXPECT_EQ(at(m(1)->reservation_use), (std::vector<int>{0, 1, 0}));

    SchedWindowAllocation none(nullptr);
    ResourceUpdatingSchedWindowAllocationContainer wc(&none, none.expectedEndTime(), 1);
    const long t0 = time(nullptr);
    // With no window behind it the start follows the real clock rather than the fixed `NOW`; the
    // upper bound allows five seconds for a slow run.
    EXPECT_GE(wc.getStartTime(), t0);
    EXPECT_LE(wc.getStartTime(), t0 + 5);
    EXPECT_EQ(wc.getExpectedEndTime(), 0);

    auto *list = new ResourceUpdatingContainerList;
    list->containers.push_back(new ResourceUpdatingCMStepContainer(step, NOW + 999, NOW));
    list->containers.push_back(new ResourceUpdatingCMStepContainer(step, NOW + 999, NOW));
    std::unique_ptr<ResourceUpdatingContainer> lc(list);
    lc->increaseVirtualResources(1, 1);
    EXPECT_EQ(at(m(0)->steps_running), (std::vector<int>{0, -2, 0})) << "each element";
    // The two elements are still active, so it is the list's own flag that must stop the update
    // before it reaches them.
    lc->active = 0;
    lc->decreaseVirtualResources(1, 1);
    EXPECT_EQ(at(m(0)->steps_running), (std::vector<int>{0, -2, 0})) << "inactive list";
    res->rel_ref("test");
}

TEST_F(ContainerTest, AddAndRemoveKeepTheEndOrder) {
    ClusterAvailabilityVSpace *s = space();
    s->addResourceContainer(new ResourceUpdatingCMStepContainer(step, NOW + 50, NOW));
    s->addResourceContainer(new ResourceUpdatingCMStepContainer(step, NOW + 30, NOW));
    auto *same = new ResourceUpdatingCMStepContainer(step, NOW + 50, NOW + 10);
    s->addResourceContainer(same);
    ASSERT_EQ(s->container_count, 3);
    // The sorted ends are +30, +50, +50, and the newcomer takes the last place among its equals,
    // index 2.
    EXPECT_EQ((*s->containers)[2], same) << "after the containers of the same end";
    EXPECT_EQ(s->future_allocations.size(), 1u) << "it starts after V0";
    // Index 3 equals the count and is out of range, so the call returns 0 and removes nothing.
    // Removing index 2 must also drop the container from `future_allocations`, or that list would
    // keep an entry for a container no longer held.
    EXPECT_EQ(s->removeResourceContainer(3), 0);
    EXPECT_EQ(s->removeResourceContainer(2), 1);
    EXPECT_TRUE(s->future_allocations.empty());
    EXPECT_EQ(s->container_count, 2);
    EXPECT_EQ((*s->containers)[0]->getExpectedEndTime(), NOW + 30);
}

}  // namespace
