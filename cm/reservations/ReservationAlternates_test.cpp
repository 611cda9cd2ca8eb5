// Alternate resources of a recurring request on three machines: which
// occurrences get alternates and with which machines, when the search fails
// (-13, -38) and that it then leaves nothing; a changed series' alternates
// computed again; overlap_resource with alternates.
#include "cm/reservations/ReservationAlternates.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/ReservationTestCluster.h"
#include "coremz/model/Machine.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/RefHolder.h"
#include "testing/LogCapture.h"

namespace {

using Names = std::vector<std::string>;

// Works on machines m0 to m2 and four occurrences. A test holds single machines over single
// occurrences with block(), describes the request with search() and gives its expectations as
// occurrence indices, which occurrence() turns into start times.
class ReservationAlternatesTest : public ReservationTestCluster {
  public:
    // Set in the constructor, so the value is in place before SetUp() runs.
    ReservationAlternatesTest() { limit = 20; }

    void SetUp() override {
        ReservationTestCluster::SetUp();
        // Occurrences two hours apart, half an hour each.
        for (int k = 0; k < 4; k++) schedule.starts.push_back(occurrence(k));
        schedule.duration = 1800;
    }

    // Start of occurrence k: occurrence(2) is now + 3600 + 14400 = now + 18000. With half an hour
    // per occurrence, 5400 seconds lie between the end of one and the start of the next, which the
    // window tests below rely on.
    int64_t occurrence(int k) const { return now + 3600 + int64_t(k) * 7200; }

    // A request by node count. block() starts from it too, with 0 nodes, and then switches it to a
    // host list.
    MakeReservationValues values(int nodes, int64_t start) {
        MakeReservationValues v = request();
        v.start_time = start;
        v.duration = 1800;
        v.data_type = RESERVATION_BY_NODE;
        v.number_of_nodes = nodes;
        return v;
    }

    // A one-time reservation of host over occurrence k's window.
    void block(const char *host, int k) {
        MakeReservationValues v = values(0, occurrence(k));
        v.data_type = RESERVATION_BY_HOSTLIST;
        v.node_list.push_back(string(host));
        // A fatal assertion in a helper ends the helper and not the test that called it, so the
        // message names the host and the occurrence that could not be held.
        ASSERT_EQ(0, make(v)) << host << " " << k;
    }

    // The horizon is a time, not an index. The node list stays empty here; a case with a host list
    // fills it in and changes data_type afterwards.
    AlternateSearch search(int nodes, int64_t horizon) {
        AlternateSearch s;
        s.hard = hard;
        // The search points at the fixture's schedule, so a test that wants other occurrences
        // assigns schedule.starts before the search runs. The first start below comes from
        // occurrence(0), so the replaced list has to begin there as well.
        s.schedule = &schedule;
        s.first = occurrence(0);
        s.duration = 1800;
        s.setup = 60;
        s.horizon = horizon;
        s.data_type = RESERVATION_BY_NODE;
        s.number_of_nodes = nodes;
        return s;
    }

    static Names names(const std::vector<cmMachine *> &ms) {
        Names out;
        for (cmMachine *x : ms) out.push_back(x->name().data());
        return out;
    }

    // Filled in SetUp() with four starts. The changed series below copies these starts into a
    // schedule of its own.
    RecurringSchedule schedule;
};

// One machine held over one occurrence; the second member is the index handed to occurrence(), not
// a time.
struct Blocker {
    const char *host;
    int occurrence;
};

// Each case makes its blockers, runs one search and compares the return code, the chosen machines
// and the alternates, then drops its blockers before the next case starts.
TEST_F(ReservationAlternatesTest, OccurrencesWhoseMachinesDifferGetAlternates) {
    struct Alternate {
        int occurrence;
        Names machines;
    };
    // A failing case expects an empty selection and no alternates, so it also shows that a first
    // selection and stale entries do not survive the failure.
    struct Case {
        const char *what;
        std::vector<Blocker> blockers;
        int nodes;
        Names first;  // the first selection handed in
        // The occurrence at the horizon still counts. With horizon 1, m0 held at occurrences 1 and
        // 3 gets an alternate for 1 and none for 3; with horizon 3 it gets one for each.
        int horizon;  // occurrence whose start is the horizon
        int rc;
        Names selection;
        std::vector<Alternate> alternates;
        // With a host list the machines are the requester's choice: a list held at one occurrence
        // ends in -13, whereas a first selection without this flag is exchanged for another
        // machine.
        bool host_list = false;  // first is the request's host list
    };
    // An alternate names the full set for its occurrence, not just the replacement. With m1 held
    // at 1 and m0 at 2, a request for two nodes selects m0 and m1; occurrence 1 then lists m0 and
    // m2, and occurrence 2 lists m1 and m2.
    const std::vector<Case> cases = {
        {"a first selection gives way to a set free for every occurrence",
         {{"m0", 1}},
         1,
         {"m0"},
         3,
         0,
         {"m1"},
         {}},
        {"a host list that is free throughout is kept",
         {{"m0", 1}},
         1,
         {"m2"},
         3,
         0,
         {"m2"},
         {},
         true},
        {"a host list held at one occurrence fails the request",
         {{"m2", 1}},
         1,
         {"m2"},
         3,
         -13,
         {},
         {},
         true},
        {"a set free for every occurrence is found without a first selection",
         {{"m0", 1}},
         1,
         {},
         3,
         0,
         {"m1"},
         {}},
        {"no machine free throughout: the held one is replaced there",
         {{"m0", 1}, {"m1", 2}, {"m2", 3}},
         1,
         {},
         3,
         0,
         {"m0"},
         {{1, {"m1"}}}},
        {"a subset of the first machines needs none", {{"m2", 1}}, 2, {}, 3, 0, {"m0", "m1"}, {}},
        {"one machine outside gives the whole list",
         {{"m1", 1}, {"m0", 2}},
         2,
         {},
         3,
         0,
         {"m0", "m1"},
         {{1, {"m0", "m2"}}, {2, {"m1", "m2"}}}},
        {"an occurrence without machines fails the request",
         {{"m0", 2}, {"m1", 2}, {"m2", 2}},
         1,
         {},
         3,
         -13,
         {},
         {}},
        {"nothing from the horizon on is looked at",
         {{"m1", 0}, {"m2", 0}, {"m0", 1}, {"m0", 3}},
         1,
         {},
         1,
         0,
         {"m0"},
         {{1, {"m1"}}}},
        {"up to the horizon every occurrence is looked at",
         {{"m1", 0}, {"m2", 0}, {"m0", 1}, {"m0", 3}},
         1,
         {},
         3,
         0,
         {"m0"},
         {{1, {"m1"}}, {3, {"m1"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const Blocker &b : c.blockers) block(b.host, b.occurrence);
        std::vector<cmMachine *> selection;
        // The outer loop runs over the names, so the selection keeps the order the case gives. A
        // name that matches none of the three machines is dropped without a failure.
        for (const std::string &h : c.first)
            for (int i = 0; i < 3; i++)
                if (h == m(i)->name().data()) selection.push_back(m(i));
        ReservationAlternates alternates;
        alternates.times.push_back(1);  // a stale entry is not kept
        alternates.machines.push_back({string("m9")});
        // Counted after the blockers are made and before the search, so the comparison at the end
        // of the case covers what the search opened.
        const int spaces = virtual_spaces()->count;
        LogCapture log(D_ALWAYS);
        AlternateSearch s = search(c.nodes, occurrence(c.horizon));
        // The host list goes in twice, as the first selection and as the request's node list.
        if (c.host_list) {
            s.data_type = RESERVATION_BY_HOSTLIST;
            for (const std::string &h : c.first) s.node_list.push_back(string(h.c_str()));
        }
        const int rc =
            selectAltResourceForRecurringReservation(negotiator.get(), s, selection, alternates);
        // The space count is compared after this call, so the check covers the search and this
        // clean-up together.
        hard->clearReservationVirtualSpace();
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.selection, names(selection));
        {
            std::vector<int64_t> times;
            std::vector<Names> lists;
            for (const Alternate &a : c.alternates) {
                times.push_back(occurrence(a.occurrence));
                lists.push_back(a.machines);
            }
            EXPECT_EQ(times, alternates.times);
            std::vector<Names> got;
            for (const auto &l : alternates.machines) {
                Names n;
                for (const string &x : l) n.push_back(x.data());
                got.push_back(n);
            }
            EXPECT_EQ(lists, got);
        }
        // The expected text has a fixed 2 in it. It fits the one such case, which holds all three
        // machines at occurrence 2; a new -13 case failing elsewhere needs the text to follow the
        // case.
        if (c.rc == -13 && !c.host_list) {
            EXPECT_TRUE(log.contains(
                "RES: MakeReservationCmd: selectAltResourceForRecurringReservation: No enough "
                "resource for 2 occurrence.\n"));
        }
        // The spaces opened for the occurrences are gone again.
        EXPECT_EQ(spaces, virtual_spaces()->count);
        // Without this the blockers would still hold their machines in the following cases and
        // change their results.
        dropMade();
    }
}

TEST_F(ReservationAlternatesTest, OccurrenceWindowsThatRunIntoEachOtherAreRefused) {
    // The second occurrence's setup begins before the first one ends.
    schedule.starts = {occurrence(0), occurrence(0) + 1800, occurrence(2)};
    // block() goes by occurrence(2), which is also the third start set above, so the hold still
    // falls on an occurrence. m1 and m2 are not held at all: the refusal comes from the windows
    // and not from a lack of machines.
    block("m0", 2);
    std::vector<cmMachine *> selection;
    ReservationAlternates alternates;
    EXPECT_EQ(-38, selectAltResourceForRecurringReservation(
                       negotiator.get(), search(1, occurrence(3)), selection, alternates));
    hard->clearReservationVirtualSpace();
    EXPECT_TRUE(selection.empty());
    EXPECT_TRUE(alternates.empty());
}

// A changed series' alternates: its own machines where they are free, an
// alternate of as many machines where not, none kept when an occurrence
// has too few; the series itself (and its occurrences) never hold it off.
TEST_F(ReservationAlternatesTest, AChangedSeriesGetsItsAlternatesAgain) {
    // The pairs hold an occurrence index and the machines expected to stand in there.
    struct Case {
        const char *what;
        std::vector<Blocker> blockers;
        Names own;
        int rc;
        std::vector<std::pair<int, Names>> alternates;
    };
    // In the last case m1 and m2 are held at occurrence 3, which leaves m0 alone for a series of
    // two machines, hence -13.
    const std::vector<Case> cases = {
        {"its machines free throughout", {{"m2", 1}}, {"m0"}, 0, {}},
        {"one machine held at one occurrence", {{"m0", 2}}, {"m0"}, 0, {{2, {"m1"}}}},
        {"two machines, one held", {{"m1", 1}}, {"m0", "m1"}, 0, {{1, {"m0", "m2"}}}},
        {"an occurrence with too few", {{"m1", 3}, {"m2", 3}}, {"m0", "m1"}, -13, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const Blocker &b : c.blockers) block(b.host, b.occurrence);
        // Counted: the machines it is linked to hold references on it.
        RefHolder<cmReservation> series(new cmReservation, "test");
        series->id = "s0.1.r";
        series->reservation_type = Reservation::RECURRING;
        series->state = Reservation::WAITING;
        series->start_time = occurrence(0);
        series->duration = 1800;
        series->setup_lead = 60;
        series->expiration = -1;
        auto list = std::make_unique<RecurringSchedule>();
        // The series owns its schedule through the unique_ptr, so it gets a separate list with the
        // same starts instead of a pointer to the fixture's.
        list->starts = schedule.starts;
        list->duration = 1800;
        series->schedule = std::move(list);
        std::vector<string> own;
        for (const std::string &h : c.own) own.push_back(string(h.c_str()));
        series->addMachines(own);
        // A stale alternate from before the change goes.
        std::vector<string> stale = {string("m9")};
        series->addAlternate(occurrence(1), stale);
        EXPECT_EQ(c.rc, recomputeSeriesAlternates(negotiator.get(), hard, series.get(),
                                                  occurrence(0), cmMachine::RES_AVAILABLE));
        hard->clearReservationVirtualSpace();
        std::vector<int64_t> times;
        std::vector<Names> lists;
        for (const auto &a : c.alternates) {
            times.push_back(occurrence(a.first));
            lists.push_back(a.second);
        }
        // The failing case expects empty lists here, so the stale m9 entry has to go on failure as
        // well as on success.
        EXPECT_EQ(times, series->alternate_times);
        std::vector<Names> got;
        for (const auto &l : series->alternate_machines) {
            Names n;
            for (const string &x : l) n.push_back(x.data());
            got.push_back(n);
        }
        EXPECT_EQ(lists, got);
        // The alternates are kept beside the series' own machines; computing them again leaves the
        // number of reserved nodes as it was, even where one of them is held.
        EXPECT_EQ(c.own.size(), static_cast<size_t>(series->reserved_nodes.size()));
        // The machines hold references on the series, so they are unlinked before the holder goes
        // out of scope and before the next case links a new series.
        series->removeAllMachines();
        dropMade();
    }
}

TEST_F(ReservationAlternatesTest, WindowsRunIntoEachOtherWithALongerSetupLead) {
    AlternateSearch s = search(1, occurrence(3));
    EXPECT_EQ(0, checkOccurrenceWindows(s));
    // Occurrences two hours apart, half an hour each: a setup lead of an
    // hour and a half exactly fits, one second more does not.
    s.setup = 5400;
    EXPECT_EQ(0, checkOccurrenceWindows(s));
    s.setup = 5401;
    // Capturing starts just before the failing call, after the two calls that return 0.
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(-38, checkOccurrenceWindows(s));
    EXPECT_TRUE(
        log.contains("RES: MakeReservationCmd: selectAltResourceForRecurringReservation: the "
                     "windows of occurrences 0 and 1 run into each other.\n"));
    // Occurrences after the expiration are not looked at.
    s.expiration = occurrence(0);
    // Occurrence 1 starts 7200 seconds after this expiration, so one window is left and there is
    // nothing to run into, although the setup lead is still 5401.
    EXPECT_EQ(0, checkOccurrenceWindows(s));
}

TEST(OverlapResourceTest, AnAlternateStandsInForTheReservationsMachines) {
    const int64_t t0 = 1000000, t1 = t0 + 7200, t2 = t0 + 14400;
    // Builds a reservation by hand. The host names go straight into reserved_nodes, so the
    // comparison runs without a cluster or any machine objects.
    auto machine_res = [](bool recurring, std::vector<const char *> own,
                          std::vector<std::pair<int64_t, std::vector<const char *>>> alts) {
        auto r = std::make_unique<cmReservation>();
        r->reservation_type = recurring ? Reservation::RECURRING : Reservation::ONE_TIME;
        for (const char *h : own) r->reserved_nodes.insert(string(h));
        for (auto &a : alts) {
            std::vector<string> names;
            for (const char *h : a.second) names.push_back(string(h));
            r->addAlternate(a.first, names);
        }
        return r;
    };
    auto series = machine_res(true, {"m0"}, {{t1, {"m1"}}});
    auto other_series = machine_res(true, {"m2"}, {{t2, {"m1"}}});
    auto on_m1 = machine_res(false, {"m1"}, {});
    auto on_m0 = machine_res(false, {"m0"}, {});
    // An alternate placed on a one-time reservation on purpose: it names m1 at t1, yet the
    // comparison has to go by m0.
    auto one_time_with_stray = machine_res(false, {"m0"}, {{t1, {"m1"}}});
    // Each side comes with its own start, which selects either the alternate of that time or the
    // reservation's own machines. The raw pointers belong to the unique_ptrs above, which outlive
    // the table.
    struct Case {
        const char *what;
        cmReservation *a;
        int64_t ta;
        cmReservation *b;
        int64_t tb;
        int expect;
    };
    // The two times need not agree. The series at t1 and the other series at t2 both resolve to m1
    // and give 1, while the other series at t0 resolves to m2 and gives 0.
    const std::vector<Case> cases = {
        {"own machines differ", series.get(), t0, on_m1.get(), t0, 0},
        {"own machines meet", series.get(), t0, on_m0.get(), t0, 1},
        {"the alternate meets", series.get(), t1, on_m1.get(), t1, 1},
        {"the alternate replaces the own machines", series.get(), t1, on_m0.get(), t1, 0},
        {"seen from the other side", on_m1.get(), t1, series.get(), t1, 1},
        {"two alternates meet", series.get(), t1, other_series.get(), t2, 1},
        {"an alternate against own machines", series.get(), t1, other_series.get(), t0, 0},
        {"a one-time reservation has no alternates", one_time_with_stray.get(), t1, on_m1.get(), t1,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expect, overlap_resource(c.a, c.ta, c.b, c.tb));
    }
}

// The second and third partitions are separate objects with the same component, so a result of 1
// shows that contents are compared and not addresses.
TEST(OverlapResourceTest, ZorbanePartitionsAreComparedByTheirComponents) {
    const int64_t t0 = 1000000, t1 = t0 + 7200;
    ZbPartition p1, p2, p3;
    p1.base_partitions = {string("R00")};
    p2.base_partitions = {string("R01")};
    p3.base_partitions = {string("R01")};
    cmReservation a, b;
    a.reservation_type = Reservation::RECURRING;
    a.zb_partition = &p1;
    // Times and partitions are parallel lists: entry 0 of one belongs to entry 0 of the other. At
    // t0 R00 meets R01 and gives 0; at t1 the alternate R01 meets R01 and gives 1.
    a.alternate_times = {t1};
    a.alternate_partitions = {&p3};
    b.zb_partition = &p2;
    EXPECT_EQ(0, overlap_resource(&a, t0, &b, t0));
    EXPECT_EQ(1, overlap_resource(&a, t1, &b, t1));
    // An alternate time without a partition leaves nothing to compare, which is answered with -1
    // and not with 0 for "no overlap".
    a.alternate_partitions = {nullptr};
    EXPECT_EQ(-1, overlap_resource(&a, t1, &b, t1));
    // The partitions are locals of this test, so the reservations drop their pointers to them
    // before they are destroyed.
    a.zb_partition = nullptr;
    b.zb_partition = nullptr;
}

}  // namespace
