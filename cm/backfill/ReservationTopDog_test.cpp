// A WAITING reservation's window on the backfill time axis: the top-dog
// search plans no step onto its machines inside the window (the cluster is
// full until NOW + 50, the window runs from NOW + 100 to NOW + 200).
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/HardPlacementSteps.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/testing/TopDogTestCluster.h"
#include "cm/state/cmReservation.h"
#include "coremz/model/Machine.h"
#include "coremz/model/RecurringSchedule.h"
#include "testing/LogCapture.h"

namespace {

// The test placement, which also keeps off machines that a reservation
// holds anywhere in the spaces the step's run would touch.
class ReservedFitHard : public FitHard {
  public:
    Accumulator *schedule_step(cmStep *step, int mode) override {
        VirtualSpaces *vs = virtual_spaces();
        const int last = computeLastInterferingVirtualSpace(step);
        std::vector<cmMachine *> all = machines;
        machines.clear();
        for (cmMachine *m : all)
            if (m->reservation_use.getVirtual(vs->current_index, last) <= 0) machines.push_back(m);
        Accumulator *a = FitHard::schedule_step(step, mode);
        machines = all;
        return a;
    }
};

// The same placement after placing the reservations of the step's run on
// the axis first, as every placement does; it counts the probes made in a
// quick pass and in a full search.
class InterferingFitHard : public ReservedFitHard {
  public:
    Accumulator *schedule_step(cmStep *step, int mode) override {
        VirtualSpaces *vs = virtual_spaces();
        const int saved = vs->last_index;
        calculateInterfereTime(step, 0);
        (placement::QuickTopDogProbe::on ? quick : full)++;
        Accumulator *a = ReservedFitHard::schedule_step(step, mode);
        vs->last_index = saved;
        return a;
    }
    int quick = 0, full = 0;
};

class ReservationTopDogTest : public TopDogTestCluster {
  public:
    Hard *makeScheduler() override { return fit = interfering = new InterferingFitHard; }
    InterferingFitHard *interfering = nullptr;

    // The cluster is full until NOW + 50.
    void SetUp() override {
        TopDogTestCluster::SetUp();
        for (int i = 0; i < 3; i++) running_step({i}, NOW + 50);
    }

    void TearDown() override {
        delete_windows();
        drop_reservations();
        TopDogTestCluster::TearDown();
    }

    // A WAITING reservation of every machine from NOW + 100 for 100 s.
    void reserve_all(const char *id = "s0.1.r", long start = NOW + 100, int duration = 100) {
        reserve(id, start, duration, {0, 1, 2});
    }

    // The reservation windows in the list, as id@start after NOW, sorted.
    std::vector<std::string> windows_listed() {
        std::vector<std::string> axis;
        for (int i = 0; i < negotiator->resource_list.size(); i++)
            if (auto *a = dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i]))
                axis.push_back(std::string(a->reservation->id.data()) + "@" +
                               std::to_string(a->getStartTime() - NOW));
        std::sort(axis.begin(), axis.end());
        return axis;
    }

    // Drops the windows and the reservations made.
    void drop_windows_and_reservations() {
        hard->clearReservationVirtualSpace();
        drop_reservations();
    }

    // The search of a step of 100 s, once with a D_NEGOTIATE log (the full
    // search alone) and once without (the quick pass first), each on the
    // reservations that windows makes: both find start (after NOW, 0 for
    // none) and leave the same windows on the axis, and the quick pass
    // decides alone when alone says so.
    void expect_quick_pass_agrees(const std::function<void()> &windows, long start, bool alone) {
        std::vector<long> starts;
        std::vector<std::vector<std::string>> axes;
        for (uint64_t category : {D_NEGOTIATE, D_ALWAYS}) {
            windows();
            interfering->quick = interfering->full = 0;
            cmStep *s = make_step({}, Step::IDLE, 100, false);
            TopDog *td = nullptr;
            {
                LogCapture log(category);
                td = search(s);
            }
            starts.push_back(td != nullptr ? td->getStartTime() - NOW : 0);
            axes.push_back(windows_listed());
            if (category == D_NEGOTIATE) {
                EXPECT_EQ(interfering->quick, 0) << "a log on: the full search only";
            } else {
                EXPECT_GT(interfering->quick, 0) << "the quick pass ran";
                EXPECT_EQ(interfering->full == 0, alone);
            }
            if (td != nullptr) {
                hard->removeTopDogConsumer(td);
                delete td;
            }
            drop_windows_and_reservations();
        }
        EXPECT_EQ(starts[0], start) << "the full search";
        EXPECT_EQ(starts[1], start) << "the quick pass";
        EXPECT_EQ(axes[1], axes[0]);
    }
};

TEST_F(ReservationTopDogTest, AWaitingWindowMovesATopDogPastItsEnd) {
    struct Case {
        const char *name;
        bool reserved;
        int run;
        long start;  // the top dog's start
    };
    const std::vector<Case> cases = {
        {"no reservation", false, 200, NOW + 50},
        {"a long step waits for the window's end", true, 200, NOW + 200},
        {"a short step runs before the window", true, 40, NOW + 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reserved && test_reservations.empty()) reserve_all();
        cmStep *s = make_step({}, Step::IDLE, c.run, false);
        TopDog *td = search(s);
        ASSERT_NE(td, nullptr);
        EXPECT_EQ(td->getStartTime(), c.start);
        // Its planned run stays clear of the reserved spaces.
        const int k = td->virtual_space_index;
        if (c.reserved) {
            EXPECT_EQ(m(0)->reservation_use.getVirtual(k), 0);
        }
        td->removeUsage();
        kept.push_back(td);
    }
}

// Without a log the search runs its quick pass with reservations on the
// axis too, placing none: a probe that would place one ends it and the
// full search decides. Either way the start and the windows on the axis are
// those of the full search (a D_NEGOTIATE log). The cluster is full until
// +50; a window of every machine from +120 to +320 comes on the axis with
// the search, and a second from +400 to +500 only with a probe at +320
// (which then finds no start up to the search's horizon).
TEST_F(ReservationTopDogTest, TheQuickPassPlacesNoReservationAndFindsTheFullSearchStart) {
    struct Row {
        const char *name;
        bool second;  // the window from +400
        long start;   // the top dog's start after NOW (0: none)
        bool alone;   // the quick pass decides alone
    };
    const std::vector<Row> rows = {
        {"the windows the search placed", false, 320, true},
        {"a window a probe would place", true, 0, false},
    };
    negotiator->longest_wall_clock_limit = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        expect_quick_pass_agrees(
            [&] {
                reserve_all("s0.1.r", NOW + 120, 200);
                if (row.second) reserve_all("s0.2.r", NOW + 400, 100);
            },
            row.start, row.alone);
    }
}

// The quick pass's start stands only when no window lies within the run of
// its sub-interval's last event, even past the range the search placed at
// its start. The cluster is full until +50, the search's horizon, so the
// search places the windows up to +150: on m0 from +60 to +70 and from +120
// to +500, on m1 from +130 to +510. The quick pass starts a step of 100 s
// on m2 at +50; the full search probes +70 first, and a window on m2 from
// +160 comes on the axis with that probe and moves the start the full
// search finds. Past +510 + 100, it stays off the axis.
TEST_F(ReservationTopDogTest, AQuickStartStandsOnlyWithNoWindowWithinTheLastEventsRun) {
    struct Row {
        const char *name;
        long later;  // the window on m2 from there, after NOW
        long start;  // the top dog's start after NOW
        bool alone;  // the quick pass decides alone
    };
    const std::vector<Row> rows = {
        {"a window past the last event's run", 650, 50, true},
        {"a window within the last event's run, past the range placed", 160, 500, false},
    };
    negotiator->longest_wall_clock_limit = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        expect_quick_pass_agrees(
            [&] {
                reserve("s0.1.r", NOW + 60, 10, {0});
                reserve("s0.2.r", NOW + 120, 380, {0});
                reserve("s0.3.r", NOW + 130, 380, {1});
                reserve("s0.4.r", NOW + row.later, 400, {2});
            },
            row.start, row.alone);
    }
}

// The quick pass's slot count gives a machine a reservation holds over the
// probe's range of spaces no free slot (every placement passes over it),
// and counts it as before outside the window: the window runs from NOW +
// 100 to NOW + 200 on m0 and m1, m2 is not reserved.
TEST_F(ReservationTopDogTest, TheSlotCountLeavesOutMachinesAReservationHoldsOverTheRange) {
    struct Row {
        const char *name;
        long from, to;  // the range of spaces, after NOW
        bool held;      // m0 and m1 are held over it
    };
    const std::vector<Row> rows = {
        {"before the window", 60, 90, false},
        {"running into the window", 60, 150, true},
        {"inside the window", 120, 180, true},
        {"after the window", 210, 250, false},
    };
    reserve("s0.1.r", NOW + 100, 100, {0, 1});
    hard->insert_reservation_virtual_space(NOW, NOW + 300, nullptr, -1, 0);
    VirtualSpaces *vs = virtual_spaces();
    const int first = vs->current_index, last = vs->last_index;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int a = hard->addVirtualSpace(NOW + row.from);
        const int b = hard->addVirtualSpace(NOW + row.to);
        vs->current_index = a;
        vs->last_index = b;
        placement::SlotMachines kept;
        kept.begin_probe();
        for (int i = 0; i < 3; i++) {
            const placement::SlotMachines::Entry e{m(i), m(i)->runclasses.do_find(cls->name)};
            const int free = kept.free_slots(e, 1, false);
            EXPECT_GT(free, 0) << "m" << i << " has room once the running steps end";
            placement::SlotMachines fresh;
            fresh.begin_probe();
            EXPECT_EQ(fresh.free_slots(e, 1, true), row.held && i < 2 ? 0 : free) << "m" << i;
        }
        vs->current_index = first;
        vs->last_index = last;
        hard->removeVirtualSpace(b);
        hard->removeVirtualSpace(a);
    }
    hard->clearReservationVirtualSpace();
}

// A move of the availability space into a reservation's window (from the
// running steps' ends at NOW + 50 to the end of one more step of m0 at NOW
// + 150) voids the free slots the search keeps for the window's machines
// and m0 only: what is kept afterwards is what a fresh count reads, and
// m2, which neither holds, is not read again.
TEST_F(ReservationTopDogTest, AMoveIntoAWindowVoidsTheSlotsKeptForItsMachinesOnly) {
    running_step({0}, NOW + 150);
    reserve("s0.1.r", NOW + 100, 100, {0, 1});
    hard->insert_reservation_virtual_space(NOW, NOW + 300, nullptr, -1, 0);
    VirtualSpaces *vs = virtual_spaces();
    ClusterAvailabilityVSpace *cas = space();
    const int first = vs->current_index, last = vs->last_index;
    int before = -1, inside = -1;
    for (int i = 0; i < cas->container_count; i++) {
        const long end = (*cas->containers)[i]->getExpectedEndTime();
        if (end == NOW + 50) before = i;
        if (end == NOW + 150) inside = i;
    }
    ASSERT_GE(before, 0);
    ASSERT_GT(inside, before);
    placement::SlotMachines kept;
    placement::QuickTopDogProbe::machines = &kept;
    const int tds = hard->addVirtualSpace(NOW);
    vs->current_index = tds;
    vs->last_index =
        hard->computeLastInterferingVirtualSpace(make_step({}, Step::IDLE, 150, false));
    auto entry = [&](int i) {
        return placement::SlotMachines::Entry{m(i), m(i)->runclasses.do_find(cls->name)};
    };
    cas->setCurrentIndex(ClusterAvailabilitySpaceIter(before, cas));
    kept.begin_probe();
    for (int i = 0; i < 3; i++) kept.free_slots(entry(i), 1, true);
    EXPECT_EQ(kept.reads(), 3);
    cas->setCurrentIndex(ClusterAvailabilitySpaceIter(inside, cas));
    kept.begin_probe();
    placement::SlotMachines fresh;
    fresh.begin_probe();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(kept.free_slots(entry(i), 1, true), fresh.free_slots(entry(i), 1, true))
            << "m" << i;
    EXPECT_EQ(kept.reads(), 5) << "m0 and m1 are read again, m2 is kept";
    EXPECT_EQ(kept.free_slots(entry(0), 1, true), 0) << "m0 is reserved inside the window";
    cas->setCurrentIndex(ClusterAvailabilitySpaceIter(-1, cas));
    placement::QuickTopDogProbe::machines = nullptr;
    hard->removeVirtualSpace(vs->current_index);
    vs->current_index = first;
    vs->last_index = last;
    hard->clearReservationVirtualSpace();
}

// A top-dog search places the windows of its whole range once, at its
// start; its placements do not look again within that range. Once it has
// ended, or the windows have left the axis, a placement puts what it needs
// back: the window (NOW + 100 to NOW + 200) is on the axis after each.
TEST_F(ReservationTopDogTest, APlacementAfterASearchPutsTheWindowsBackItNeeds) {
    reserve_all("s0.1.r", NOW + 100, 100);
    auto windows = [&] {
        int k = 0;
        for (int i = 0; i < negotiator->resource_list.size(); i++)
            if (dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i])) k++;
        return k;
    };
    cmStep *s = make_step({}, Step::IDLE, 100, false);
    TopDog *td = search(s);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(windows(), 1) << "the search placed the window";
    EXPECT_FALSE(hard->windows_placed_over(NOW, NOW)) << "nothing is kept past the search";
    hard->removeTopDogConsumer(td);
    delete td;
    hard->clearReservationVirtualSpace();
    ASSERT_EQ(windows(), 0);
    VirtualSpaces *vs = virtual_spaces();
    const int first = vs->current_index, last = vs->last_index;
    hard->windows_placed_from = NOW;
    hard->windows_placed_to = NOW + 1000;
    hard->clearReservationVirtualSpace();
    EXPECT_FALSE(hard->windows_placed_over(NOW, NOW)) << "the windows left the axis";
    // A run from NOW into the window.
    hard->calculateInterfereTime(make_step({}, Step::IDLE, 150, false), 0);
    EXPECT_EQ(windows(), 1) << "the placement put the window back";
    vs->current_index = first;
    vs->last_index = last;
    hard->clearReservationVirtualSpace();
}

// A search's horizon is the cluster's, not the cycle's: windows that an
// earlier search placed past its own horizon do not push the next one's on.
// The cluster is full until NOW + 50 and the longest limit is 100, so the
// base horizon is NOW + 150; a step of 100 s that fits nowhere (four
// machines wide) is searched three times over. Windows of every machine
// from +200 to +300 and from +350 to +450 lie past the base but inside the
// first search's range (to its horizon plus the run): each search must see
// the same horizon, probe the same times and leave the same windows.
TEST_F(ReservationTopDogTest, EachSearchOfACycleTakesTheSameHorizonWhateverTheOnesBeforePlaced) {
    negotiator->longest_wall_clock_limit = 100;
    reserve_all("s0.1.r", NOW + 200, 100);
    reserve_all("s0.2.r", NOW + 350, 100);
    auto windows = [&] {
        int k = 0;
        for (int i = 0; i < negotiator->resource_list.size(); i++)
            if (dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i])) k++;
        return k;
    };
    std::vector<long> horizons;
    std::vector<std::vector<long>> probes;
    std::vector<int> placed;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        cmStep *s = make_step({}, Step::IDLE, 100, false);
        fit->width[s] = 4;
        horizons.push_back(hard->compute_top_dog_search_interval(*space()) - NOW);
        fit->probed.clear();
        EXPECT_EQ(search(s), nullptr) << "four machines fit nowhere";
        probes.push_back(fit->probed);
        placed.push_back(windows());
    }
    EXPECT_EQ(horizons, std::vector<long>(3, 150));
    EXPECT_EQ(probes[1], probes[0]);
    EXPECT_EQ(probes[2], probes[0]);
    for (long t : probes[0]) EXPECT_LE(t, NOW + 150) << "no probe past the horizon";
    EXPECT_EQ(placed, std::vector<int>(3, 1)) << "the first window only, once";
    hard->clearReservationVirtualSpace();
}

// A reservation that holds machines before the base horizon still counts
// for it, already for the first search of the cycle: a step that can only
// start once the window has ended gets its top-dog start there. Every
// machine is reserved, from now or from inside the base range (the cluster
// full until NOW + 50, the longest limit 100), until NOW + 500; a short
// window of m0 from +200 to +210 ends the search's first sub-interval, so
// the events after it are searched only within the horizon.
TEST_F(ReservationTopDogTest, AStepThatCanOnlyStartAfterAWindowOverTheBaseRangeBecomesATopDog) {
    struct Row {
        const char *name;
        long start;  // the window's, after NOW; it ends at NOW + 500
    };
    const std::vector<Row> rows = {
        {"held from now", 0},
        {"from inside the base range", 100},
    };
    negotiator->longest_wall_clock_limit = 100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        reserve_all("s0.1.r", NOW + row.start, static_cast<int>(500 - row.start));
        reserve("s0.2.r", NOW + 200, 10, {0});
        cmStep *s = make_step({}, Step::IDLE, 100, false);
        fit->width[s] = 3;
        TopDog *td = search(s);
        ASSERT_NE(td, nullptr);
        EXPECT_EQ(td->getStartTime(), NOW + 500);
        hard->removeTopDogConsumer(td);
        delete td;
        drop_windows_and_reservations();
    }
}

// The quick pass looks a few events into a sub-interval first and takes a
// refusal there for every event before, but only up to where nothing
// begins to hold within the run. A window's setup lead holds its machines
// before its start, which the sub-interval's bounds do not count: m0 is
// free from +50, m1 and m2 stay busy (with steps ending every 30 s on m1),
// and a window of m0 starts at +400 with a lead of 150, holding m0 from
// +250. A step of 100 s fits on m0 from +50 up to the events before +150;
// at the sub-interval's last event (+200) its run meets the hold. Both
// searches start it at +50.
TEST_F(ReservationTopDogTest, AWindowsSetupLeadBoundsWhatOneRefusalRulesOut) {
    for (int i = 1; i < 3; i++) running_step({i}, NOW + 1000);
    for (int t = 80; t <= 200; t += 30) running_step({1}, NOW + t);
    expect_quick_pass_agrees([&] { reserve("s0.1.r", NOW + 400, 100, {0})->setup_lead = 150; }, 50,
                             true);
}

// An occurrence whose machines differ from the series' is placed on its
// alternate's machines, each looked up by name in the machine table: the
// window holds a reference on each while it is on the axis and none once
// it has left, the lookup's own given back. A series on m0 at +100 and
// +300, the one at +300 on m1 and m2.
TEST_F(ReservationTopDogTest, AnAlternatesMachinesAreHeldByItsWindowAlone) {
    for (int i = 1; i < 3; i++) ASSERT_EQ(Machine::add_machine(m(i)), 1);
    cmReservation *series = reserve("s0.1.r", NOW + 100, 50, {0});
    series->reservation_type = Reservation::RECURRING;
    series->schedule = std::make_unique<RecurringSchedule>();
    series->schedule->duration = 50;
    for (long t : {100, 300}) series->schedule->starts.push_back(NOW + t);
    series->alternate_times = {NOW + 300};
    series->alternate_machines = {{m(1)->name(), m(2)->name()}};
    const int before[] = {m(1)->display_ref(), m(2)->display_ref()};
    hard->insert_reservation_virtual_space(NOW, NOW + 500, nullptr, -1, 0);
    EXPECT_EQ(windows_listed(), (std::vector<std::string>{"s0.1.r@100", "s0.1.r@300"}));
    std::vector<std::string> held;
    for (int i = 0; i < negotiator->resource_list.size(); i++)
        if (auto *a = dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i]))
            if (a->getStartTime() == NOW + 300)
                for (cmMachine *x : a->machines) held.push_back(x->name().data());
    EXPECT_EQ(held, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(m(1)->display_ref(), before[0] + 1) << "the window's reference";
    EXPECT_EQ(m(2)->display_ref(), before[1] + 1) << "the window's reference";
    hard->clearReservationVirtualSpace();
    EXPECT_EQ(m(1)->display_ref(), before[0]) << "nothing is left held";
    EXPECT_EQ(m(2)->display_ref(), before[1]) << "nothing is left held";
    for (int i = 1; i < 3; i++) Machine::remove_machine(m(i));
}

}  // namespace

// The searches of a cycle walk the reservations only past what the walks
// before them left on the axis. The axis they leave (the windows, the
// spaces, every machine's reserved and running amounts in each space, the
// top dogs' starts) must be what walking every reservation at each search
// leaves, with steps placed between the searches, a bound step's
// placement lifting its reservation's window and putting it back, a
// reservation moved and the windows cleared. The cluster is full until
// NOW + 50; a window of m0 and m1 from +120 to +220, one of m2 from +600
// to +650 (past the first searches' range) and a series on m1 at +300,
// +700 and +1100 for 50 s each.
TEST_F(ReservationTopDogTest, SearchesLeaveTheAxisAsWalkingEveryReservationEachTimeWould) {
    enum Act { SEARCH, LIFT, MOVE, CLEAR };
    struct Row {
        const char *name;
        Act act;
        int run;    // SEARCH: the step's run
        int width;  // SEARCH: machines it needs
    };
    const std::vector<Row> acts = {
        {"a short step", SEARCH, 60, 1},
        {"a step too wide for the window's machines", SEARCH, 100, 3},
        {"the same range again", SEARCH, 60, 1},
        {"a long step reaching the far window", SEARCH, 700, 1},
        {"a shorter one within that range", SEARCH, 100, 2},
        {"a bound step's placement lifts its window and puts it back", LIFT, 0, 0},
        {"after the lift", SEARCH, 100, 1},
        {"the far window moves nearer", MOVE, 0, 0},
        {"after the move", SEARCH, 100, 1},
        {"the windows are cleared", CLEAR, 0, 0},
        {"after the clearing", SEARCH, 60, 2},
        {"a long step again", SEARCH, 900, 1},
    };
    negotiator->longest_wall_clock_limit = 100;
    VirtualSpaces *vs = virtual_spaces();
    // The axis as a list of lines, times after NOW.
    auto axis = [&](TopDog *td) {
        std::vector<std::string> out;
        out.push_back("top dog " +
                      (td != nullptr ? std::to_string(td->getStartTime() - NOW) : "-"));
        for (int k = 0; k < vs->count; k++) {
            std::string line = "space " + std::to_string(vs->time(k) - NOW) + ":";
            for (int i = 0; i < 3; i++)
                line += " " + std::to_string(m(i)->reservation_use.getVirtual(k)) + "/" +
                        std::to_string(m(i)->steps_running.getVirtual(k));
            out.push_back(line);
        }
        std::vector<std::string> windows;
        for (int i = 0; i < negotiator->resource_list.size(); i++)
            if (auto *a = dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i]))
                windows.push_back(std::string(a->reservation->id.data()) + "@" +
                                  std::to_string(a->getStartTime() - NOW) + " from " +
                                  std::to_string(vs->time(a->virtual_space_index) - NOW));
        std::sort(windows.begin(), windows.end());
        out.insert(out.end(), windows.begin(), windows.end());
        return out;
    };
    std::vector<std::vector<std::vector<std::string>>> runs;
    for (bool each_time : {true, false}) {
        SCOPED_TRACE(each_time ? "walked at each search" : "walked past what is placed");
        cmReservation *near = reserve("s0.1.r", NOW + 120, 100, {0, 1});
        cmReservation *far = reserve("s0.2.r", NOW + 600, 50, {2});
        cmReservation *series = reserve("s0.3.r", NOW + 300, 50, {1});
        series->reservation_type = Reservation::RECURRING;
        series->schedule = std::make_unique<RecurringSchedule>();
        series->schedule->duration = 50;
        for (long t : {300, 700, 1100}) series->schedule->starts.push_back(NOW + t);

        std::vector<TopDog *> dogs;
        std::vector<std::vector<std::string>> seen;
        for (const Row &a : acts) {
            SCOPED_TRACE(a.name);
            // Walking each time: nothing the walks before left is taken
            // as placed.
            if (each_time) hard->windows_on_axis = Hard::WindowsOnAxis{};
            TopDog *td = nullptr;
            switch (a.act) {
                case SEARCH: {
                    cmStep *s = make_step({}, Step::IDLE, a.run, false);
                    fit->width[s] = a.width;
                    td = search(s);
                    if (td != nullptr) dogs.push_back(td);
                    break;
                }
                case LIFT: {
                    cmStep *s = make_step({}, Step::IDLE, 50, false);
                    SimpleVector<ResourceAllocation *> removed;
                    cmReservation *held = nullptr;
                    hard->reservation_prepare_schedule_step(s, near, removed, held);
                    EXPECT_EQ(removed.size(), 1) << "the window was on the axis";
                    hard->reservation_post_schedule_step(removed, held);
                    break;
                }
                case MOVE:
                    far->start_time = NOW + 250;
                    cmReservation::noteChange();
                    break;
                case CLEAR:
                    hard->clearReservationVirtualSpace();
                    break;
            }
            seen.push_back(axis(td));
            if (!each_time && a.act == SEARCH) {
                EXPECT_TRUE(hard->windows_on_axis.begin == NOW && hard->windows_on_axis.end > NOW)
                    << "the search's walks are noted";
            }
        }
        runs.push_back(seen);
        for (TopDog *td : dogs) {
            hard->removeTopDogConsumer(td);
            delete td;
        }
        drop_windows_and_reservations();
    }
    ASSERT_EQ(runs[1].size(), acts.size());
    for (size_t i = 0; i < acts.size(); i++) EXPECT_EQ(runs[1][i], runs[0][i]) << acts[i].name;
    // The far window and the series' later occurrences came on the axis
    // with the long step's range only.
    auto has = [](const std::vector<std::string> &lines, const std::string &head) {
        for (const std::string &l : lines)
            if (l.rfind(head, 0) == 0) return true;
        return false;
    };
    EXPECT_FALSE(has(runs[1][0], "s0.2.r@600"));
    EXPECT_TRUE(has(runs[1][3], "s0.2.r@600"));
    EXPECT_TRUE(has(runs[1][3], "s0.3.r@700"));
    EXPECT_TRUE(has(runs[1][8], "s0.2.r@250")) << "the moved window is placed anew";
    EXPECT_TRUE(has(runs[1][10], "s0.1.r@120")) << "the cleared windows are placed again";
}
