// Making a reservation in the negotiator: the request's checks and limits,
// the candidate order, the host-list and count selections, and what a made
// reservation looks like (state, machines, mode, owner, counts, queues).
#include "cm/reservations/MakeReservation.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/testing/ReservationTestCluster.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/reservations/ReservationSelection.h"
#include "cm/state/cmReservation.h"
#include "coremz/model/Machine.h"
#include "coremz/model/StepVars.h"
#include "testing/LogCapture.h"
#include "util/VirtualSpaces.h"

namespace {

// Each test builds a request with by_node or by_hosts, may load the machines with busy or
// overlapping, and sends it through the base's make, which collects what was created in made. The
// cluster has three machines, m0 to m2. Counts are compared with base_total because the
// reservation total is a static of cmReservation and need not begin at zero.
class MakeReservationTest : public ReservationTestCluster {
  public:
    // A request that passes the checks as it stands, so a test can spoil one field and know what
    // was refused. Its window runs from now + 3600 to now + 5400; with the 60 seconds of setup, a
    // machine is needed from now + 3540.
    MakeReservationValues by_node(int n) {
        MakeReservationValues v = request();
        v.start_time = now + 3600;
        v.duration = 1800;
        v.data_type = RESERVATION_BY_NODE;
        v.number_of_nodes = n;
        return v;
    }

    MakeReservationValues by_hosts(std::vector<const char *> hosts) {
        // Only the times are wanted from by_node: the count stays zero because the host list
        // decides how many machines are taken.
        MakeReservationValues v = by_node(0);
        v.data_type = RESERVATION_BY_HOSTLIST;
        for (const char *h : hosts) v.node_list.push_back(string(h));
        return v;
    }

    // A running step on machine i that ends at end.
    void busy(int i, int64_t end) {
        // The step is put on the machine's running list by hand, after its end time is set. It is
        // also kept in on_machine, through which a test can reach the steps again, for instance to
        // mark them preemptable.
        cmStep *s = make_step({i}, Step::RUNNING, 100, false);
        s->_expected_end_time = static_cast<int>(end);
        m(i)->running_steps.enqueue(s, nullptr);
        on_machine.push_back(s);
    }

    // Reservations from base that overlap one another: m0 for 30 minutes,
    // m1 from 15 minutes in for 30, m0 again an hour in for 10, and m2 whose
    // setup begins before that one's end.
    void overlapping(int64_t base) {
        // The minutes become seconds here. A failed make is only noted and the rest go on, so
        // callers must check that four reservations were made before relying on the layout.
        auto at = [&](const char *host, int64_t start, int minutes) {
            MakeReservationValues v = by_hosts({host});
            v.start_time = start;
            v.duration = minutes * 60;
            EXPECT_EQ(0, make(v)) << host;
        };
        at("m0", base, 30);
        at("m1", base + 900, 30);
        at("m0", base + 3600, 10);
        // Starts at base + 4230, so its 60 seconds of setup begin at base + 4170, 30 seconds
        // before the m0 reservation ends at base + 4200.
        at("m2", base + 3600 + 600 + 30, 10);
    }

    // Keeps the order of the machines, so a comparison of the result also checks the order in
    // which they were chosen.
    std::vector<std::string> names(const std::vector<cmMachine *> &ms) {
        std::vector<std::string> out;
        for (cmMachine *x : ms) out.push_back(x->name().data());
        return out;
    }
};

TEST_F(MakeReservationTest, ByCountTakesFreeMachinesAndQueuesAWaitingReservation) {
    // The step ends exactly at the reservation's start, yet m1 is unusable: setup needs the
    // machine from now + 3540, 60 seconds before the step is done.
    busy(1, now + 3600);  // runs into the window
    MakeReservationValues v = by_node(2);
    v.users = {string("bob")};
    std::string id;
    ASSERT_EQ(0, make(v, &id));
    EXPECT_EQ("s0.1.r", id);
    cmReservation *r = indexed(id);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(Reservation::WAITING, r->state);
    EXPECT_EQ(Reservation::BIND_FIRM, r->mode);  // no binding asked: firm
    EXPECT_EQ("ann", std::string(r->last_modified_by.data()));
    EXPECT_EQ((std::vector<std::string>{"m0", "m2"}), reserved(r));
    // The index look-up must agree with the list of names: m0 is held, and m1, passed over as
    // busy, is not.
    EXPECT_TRUE(r->holdsMachineIndex(0));
    EXPECT_FALSE(r->holdsMachineIndex(1));
    EXPECT_EQ(1, r->users.size());
    EXPECT_EQ(60, r->setup_lead);
    EXPECT_TRUE(negotiator->reservation_queues->setup.holds(r));
    // One reservation is counted in two places, the cluster's total and the owner's own; the
    // limits test further down undoes both through releaseCounts.
    EXPECT_EQ(base_total + 1, cmReservation::cur_total_reservations);
    EXPECT_EQ(1, user->cur_total_reservations);
}

TEST_F(MakeReservationTest, TheSameRequestTwiceIsAnsweredZeroAndMadeOnce) {
    MakeReservationValues v = by_node(1);
    ASSERT_EQ(0, make(v));
    // Capturing begins after the first make, so the message can only come from the repeat. The
    // repeat passes the same values object; a newly built request with equal fields is not taken
    // for a repeat, as AMachineIsReservedOnceForAWindow shows.
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(0, make(v));
    EXPECT_EQ(1u, made.size());
    EXPECT_EQ(base_total + 1, cmReservation::cur_total_reservations);
    EXPECT_TRUE(log.contains("RES: MakeReservationCmd: reservation s0.1.r is already created.\n"));
}

TEST_F(MakeReservationTest, ARequestThatFailsAnyCheckMakesNothing) {
    struct Case {
        const char *what;
        int expect;
        std::function<void(MakeReservationValues &)> change;
    };
    // Each change is applied to a fresh by_node(1), so one fault alone explains the code. A start
    // of 1 << 32 would become 0 if cut to 32 bits, so it has to be refused before any narrowing.
    // Four machines are one more than the cluster has.
    const std::vector<Case> cases = {
        {"no start", -18, [](MakeReservationValues &v) { v.start_time = 0; }},
        {"no duration", -18, [](MakeReservationValues &v) { v.duration = 0; }},
        {"mode 16", -18, [](MakeReservationValues &v) { v.mode = 16; }},
        {"no owner", -18, [](MakeReservationValues &v) { v.owner = ""; }},
        {"no submit host", -18, [](MakeReservationValues &v) { v.submit_host = ""; }},
        {"no nodes", -18, [](MakeReservationValues &v) { v.number_of_nodes = 0; }},
        {"empty host list", -18,
         [](MakeReservationValues &v) { v.data_type = RESERVATION_BY_HOSTLIST; }},
        {"empty step id", -18,
         [](MakeReservationValues &v) { v.data_type = RESERVATION_BY_JOBSTEP; }},
        {"step not known", -15,
         [](MakeReservationValues &v) {
             // An id that is given but matches no step is answered -15, while an empty one in the
             // row above is a malformed request, -18.
             v.data_type = RESERVATION_BY_JOBSTEP;
             v.job_step = "s0.99.0";
         }},
        {"Zorbane c-nodes", -13,
         [](MakeReservationValues &v) {
             v.data_type = RESERVATION_BY_ZB_CNODE;
             v.number_of_zb_cnodes = 2;
         }},
        {"unknown data type", -13, [](MakeReservationValues &v) { v.data_type = 5; }},
        {"too close", -2, [this](MakeReservationValues &v) { v.start_time = now + 59; }},
        {"start past 32 bits", -18,
         [](MakeReservationValues &v) { v.start_time = int64_t(1) << 32; }},
        {"more machines than there are", -13,
         [](MakeReservationValues &v) { v.number_of_nodes = 4; }},
        {"host not in the cluster", -11,
         [](MakeReservationValues &v) {
             // m0 is known and could be reserved, but one unknown name refuses the whole list.
             v.data_type = RESERVATION_BY_HOSTLIST;
             v.node_list = {string("m0"), string("nohost")};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MakeReservationValues v = by_node(1);
        c.change(v);
        EXPECT_EQ(c.expect, make(v));
        // A refusal must leave no trace: no reservation handed back, the total unchanged and
        // nothing in the global path.
        EXPECT_TRUE(made.empty());
        EXPECT_EQ(base_total, cmReservation::cur_total_reservations);
        EXPECT_EQ(0, negotiator->global_reservation_path.count());
    }
}

TEST_F(MakeReservationTest, LimitsOfTheClusterOwnerAndGroup) {
    struct Case {
        const char *what;
        int cluster, user_max, group_max, user_duration, group_duration;
        int expect;
    };
    // -1 means no limit is set and 0 means none allowed, so an owner with 0 is refused even though
    // the group has 5. If owner and group both have -1, nobody has granted the right and the
    // answer is -19; a group limit alone is enough. The request lasts 1800 seconds: a limit of
    // 1799 refuses it and one of 1800 lets it through.
    const std::vector<Case> cases = {
        {"cluster allows none", 0, 5, 5, -1, -1, -1},
        {"owner allows none", -1, 0, 5, -1, -1, -7},
        {"group allows none", -1, 5, 0, -1, -1, -6},
        {"owner's duration", -1, 5, 5, 1799, -1, -20},
        {"group's duration", -1, 5, 5, -1, 1799, -20},
        {"neither may own reservations", -1, -1, -1, -1, -1, -19},
        {"group alone may", -1, -1, 5, 1800, 1800, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation::settings.max_reservations = c.cluster;
        user->max_reservations = c.user_max;
        group->max_reservations = c.group_max;
        user->max_reservation_duration = c.user_duration;
        group->max_reservation_duration = c.group_duration;
        EXPECT_EQ(c.expect, make(by_node(1)));
        EXPECT_EQ(c.expect == 0 ? 1u : 0u, made.size());
        // Takes a made reservation apart by hand so that its machines, counts and queue entries do
        // not weigh on a following row. Counts are released and both queues left while the
        // reference is still held; giving up the reference comes last because r may not outlive
        // it.
        for (cmReservation *r : made) {
            r->removeAllMachines();
            r->releaseCounts();
            // The copy serves as the key for the global path, so the look-up does not depend on a
            // string inside the reservation being removed.
            string id = r->id;
            negotiator->reservation_queues->setup.dequeueReservation(r);
            negotiator->global_reservation_path.dequeue(&id);
            r->rel_ref("test");
        }
        // The references are already given up, so the pointers must not stay in the list, and the
        // next row's size check needs it empty.
        made.clear();
    }
}

TEST_F(MakeReservationTest, TheStartMayBeExactlyTheAdvanceAhead) {
    cmReservation::settings.min_advance_time = 2;  // minutes
    MakeReservationValues v = by_node(1);
    // The setting is in minutes and the start in seconds: 2 minutes are 120 seconds, so 119 is
    // refused and 120 accepted. The bound itself is allowed.
    v.start_time = now + 119;
    EXPECT_EQ(-2, make(v));
    v.start_time = now + 120;
    EXPECT_EQ(0, make(v));
}

TEST_F(MakeReservationTest, JobStepRequestsAreRefusedByOwnerAndKind) {
    struct Case {
        const char *what;
        int administrator, mode;
        std::function<void(cmStep *)> change;
        int expect;
    };
    // Only the first row asks without administrator rights. The others set them to get past the
    // ownership check, so that the kind of step decides. The same recurring step is answered -40
    // with soft binding and -13 with firm, so the mode matters as well.
    const std::vector<Case> cases = {
        {"not the owner", 0, 0, [](cmStep *) {}, -19},
        {"coscheduled", 1, 0,
         [](cmStep *s) { s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE; }, -32},
        {"scale-across", 1, 0,
         [](cmStep *s) { s->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS; }, -41},
        {"recurring job, soft binding", 1, Reservation::BIND_SOFT,
         [](cmStep *s) { s->recurring = 1; }, -40},
        {"recurring job, firm binding", 1, Reservation::BIND_FIRM,
         [](cmStep *s) { s->recurring = 1; }, -13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = make_step({}, Step::IDLE, 100);
        // The step must be changed before the request is sent, since the request carries only its
        // id and the kind is read from the step itself.
        c.change(s);
        MakeReservationValues v = by_node(0);
        v.data_type = RESERVATION_BY_JOBSTEP;
        v.job_step = s->id();
        v.administrator = c.administrator;
        v.mode = c.mode;
        EXPECT_EQ(c.expect, make(v));
        EXPECT_TRUE(made.empty());
    }
}

TEST_F(MakeReservationTest, OnlyTheBackfillSchedulerMakesReservations) {
    hard->scheduler_type = Scheduler::API;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(-14, make(by_node(1)));
    // Put back before the expectations, so whatever runs after this call finds the backfill
    // scheduler again, whether or not they hold.
    hard->scheduler_type = Scheduler::BACKFILL;
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(
        log.contains("RES: MakeReservationCmd: RESERVATION_WRONG_SCHEDULER: Advance "
                     "Reservation does not support the API scheduler.\n"));
}

TEST_F(MakeReservationTest, CandidateOrder) {
    struct Case {
        const char *what;
        int reserved[2], prio[2];
        int64_t end[2];
        float machprio[2];
        int expect;  // <0: m0 first
    };
    // In each row the deciding key has to win against a later one where those differ. In the
    // first, m1 has the better rating, earlier end and higher MACHPRIO, yet m0 leads because it is
    // already reserved. In the last all keys tie and the name decides.
    const std::vector<Case> cases = {
        {"already reserved first", {1, 0}, {3, 4}, {9, 0}, {0, 9}, -1},
        {"higher rating", {0, 0}, {3, 4}, {0, 0}, {9, 0}, 1},
        {"earlier end of running steps", {0, 0}, {4, 4}, {50, 10}, {9, 0}, 1},
        {"higher MACHPRIO", {0, 0}, {4, 4}, {10, 10}, {1, 2}, 1},
        {"then the name", {0, 0}, {4, 4}, {10, 10}, {2, 2}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All four keys are written for both machines in every row, so nothing carries over from
        // the row before.
        for (int i = 0; i < 2; i++) {
            m(i)->already_reserved = c.reserved[i];
            m(i)->RESprio = c.prio[i];
            m(i)->latest_end_time = c.end[i];
            m(i)->machprio = c.machprio[i];
        }
        EXPECT_EQ(c.expect, RESmachine_prio_compare(m(0), m(1)));
        // Swapping the arguments must flip the sign; a sort using this comparison needs that to
        // give a consistent order.
        EXPECT_EQ(-c.expect, RESmachine_prio_compare(m(1), m(0)));
    }
}

TEST_F(MakeReservationTest, HostListSelection) {
    busy(1, now + 3600);
    m(2)->reservation_permitted = 0;
    // The window as a request from by_node would need it: the start at now + 3600 less 60 seconds
    // of setup, and the end after 1800 seconds. The step on m1 therefore reaches 60 seconds into
    // it.
    const int begin = static_cast<int>(now + 3540), end = static_cast<int>(now + 5400);
    struct Case {
        const char *what;
        std::vector<const char *> hosts;
        // How many of the listed hosts may be missed before the whole selection is given up.
        int tolerance;
        std::vector<std::string> expect;
        int rc;
    };
    // With m1 busy and m2 forbidding reservations, the word free can yield only m0. The three ways
    // to miss keep separate codes: -11 for an unknown name, -12 for a machine that forbids
    // reservations, -13 for one in use.
    const std::vector<Case> cases = {
        {"free machine", {"m0"}, 0, {"m0"}, 0},
        {"busy machine", {"m0", "m1"}, 0, {}, -13},
        {"forbids reservations", {"m2"}, 0, {}, -12},
        {"not a machine", {"nohost", "m0"}, 0, {}, -11},
        // A tolerated miss leaves a good selection standing.
        {"not a machine, tolerated", {"nohost", "m0"}, 1, {"m0"}, 0},
        // The busy m1 stops the scan: m1 and m2 count as missed.
        {"busy, beyond the tolerance", {"m0", "m1", "m2"}, 1, {}, -13},
        {"busy, within the tolerance", {"m0", "m1", "m2"}, 2, {"m0"}, 0},
        {"free", {"free"}, 0, {"m0"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<string> hosts;
        for (const char *h : c.hosts) hosts.push_back(string(h));
        // A value that no row expects, so a call that leaves rc unset is noticed.
        int rc = 99;
        auto got = selectMachinesForReservation(negotiator.get(), hosts, rc, begin, end, nullptr,
                                                cmMachine::RES_AVAILABLE, c.tolerance);
        EXPECT_EQ(c.expect, names(got));
        EXPECT_EQ(c.rc, rc);
    }
}

TEST_F(MakeReservationTest, FreeOnAClusterWithNoFreeMachineIsNotEnoughResources) {
    // The steps run to now + 7200, past the window's end at now + 5400, so no machine comes free
    // within it. The answer is -13 and not -11, which shows that free is not looked up as a host
    // name.
    for (int i = 0; i < 3; i++) busy(i, now + 7200);
    EXPECT_EQ(-13, make(by_hosts({"free"})));
    EXPECT_EQ(-13, make(by_node(1)));
    EXPECT_TRUE(made.empty());
}

TEST_F(MakeReservationTest, AnAdministratorMayTakeAMachineOfPreemptableSteps) {
    cmMachine::reservation_priority = "high";
    for (int i = 0; i < 3; i++) busy(i, now + 7200);
    for (cmStep *s : on_machine) s->preemptable = 1;
    // Preemptable steps and the high priority are not enough by themselves: the same host list is
    // refused until the request comes from an administrator.
    EXPECT_EQ(-13, make(by_hosts({"m0"})));
    MakeReservationValues v = by_hosts({"m0"});
    v.administrator = 1;
    EXPECT_EQ(0, make(v));
    // The setting is static and would reach later tests. It is reset before the ASSERT below,
    // which leaves the test when it fails.
    cmMachine::reservation_priority = "";
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ((std::vector<std::string>{"m0"}), reserved(made[0]));
}

// A machine one reservation holds is not free for another over the same
// window, and is again after it.
TEST_F(MakeReservationTest, AMachineIsReservedOnceForAWindow) {
    ASSERT_EQ(0, make(by_hosts({"m0"})));
    // by_hosts builds a new request, so this is a rival for the window and not a repeat that would
    // be answered 0.
    EXPECT_EQ(-13, make(by_hosts({"m0"})));
    MakeReservationValues later = by_hosts({"m0"});
    later.start_time = now + 3 * 3600;
    EXPECT_EQ(0, make(later));
    // By count the held machine is passed over.
    MakeReservationValues two = by_node(3);
    // The second reservation of m0 is hours later and does not matter here; the first leaves two
    // machines for this window, so three cannot be had but two can.
    EXPECT_EQ(-13, make(two));
    EXPECT_EQ(0, make(by_node(2)));
    ASSERT_EQ(3u, made.size());
    EXPECT_EQ((std::vector<std::string>{"m1", "m2"}), reserved(made[2]));
}

// A selection by count or host list places the window's reservations with
// their machines' reservation counters only; it must find what the whole
// placement finds. Reservations that overlap one another (one of them
// reaching into a window only through its setup time), and windows around
// and inside them.
TEST_F(MakeReservationTest, TheCountersOnlyPlacementFindsWhatTheWholeOneFinds) {
    const int64_t base = now + 3600;
    overlapping(base);
    ASSERT_EQ(4u, made.size());

    struct Case {
        const char *name;
        int64_t begin, end;
        std::vector<std::string> free;
    };
    // With setup the machines are held, in seconds from base: m0 from -60 to 1800, m1 from 840 to
    // 2700, m0 from 3540 to 4200 and m2 from 4170 to 4830. Ends are exclusive: a window ending at
    // -60 still finds m0 free, one ending at -59 does not.
    const std::vector<Case> cases = {
        {"before all", base - 7200, base - 3600, {"m0", "m1", "m2"}},
        {"ends as the first setup begins", base - 1800, base - 60, {"m0", "m1", "m2"}},
        {"reaches the first setup", base - 1800, base - 59, {"m1", "m2"}},
        {"over the first start", base - 600, base + 60, {"m1", "m2"}},
        {"where two overlap", base + 1000, base + 1700, {"m2"}},
        {"begins as the first ends", base + 1800, base + 2000, {"m0", "m2"}},
        {"between", base + 2700, base + 3540, {"m0", "m1", "m2"}},
        {"the setup of the last only", base + 3600 + 600, base + 3600 + 620, {"m0", "m1"}},
        {"over all", base - 600, base + 7200, {}},
        {"after all", base + 7200, base + 9000, {"m0", "m1", "m2"}},
    };
    VirtualSpaces *vs = virtual_spaces();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct Seen {
            std::vector<std::string> free;
            std::vector<int> held;   // each machine's reservation counter over the window
            std::vector<long> left;  // the axis' times when the reservations are off it
            long from = 0;           // the time of the window's first space
        };
        // Places the reservations, reads the results, then takes them off again. The free machines
        // and the counters must be read before the clearing, and the axis' times after it, because
        // only then do they show what a placement leaves behind.
        auto look = [&](bool counters_only) {
            Seen seen;
            VirtualRangeKeeper range;
            placeReservationsOfWindow(negotiator.get(), static_cast<long>(c.begin),
                                      static_cast<long>(c.end), nullptr, counters_only);
            seen.from = vs->time(vs->current_index);
            gatherMachinesAvailableForReservation(negotiator.get(), static_cast<int>(c.begin),
                                                  static_cast<int>(c.end), nullptr,
                                                  cmMachine::RES_AVAILABLE);
            seen.free = names(candidatesForReservation(negotiator.get()));
            for (int i = 0; i < 3; i++)
                seen.held.push_back(static_cast<int>(m(i)->reservation_use.getVirtual()));
            hard->clearReservationVirtualSpace();
            for (int i = 0; i < vs->count; i++) seen.left.push_back(vs->time(i));
            return seen;
        };
        const int spaces = vs->count;
        // Both placements work on the same axis one after the other, so the second starts with one
        // space more than the first did.
        const Seen whole = look(false);
        EXPECT_EQ(c.free, whole.free);
        EXPECT_EQ(c.begin, whole.from);
        // Each placement leaves the window's own first space behind.
        ASSERT_EQ(spaces + 1, vs->count);
        const Seen only = look(true);
        EXPECT_EQ(whole.free, only.free);
        EXPECT_EQ(whole.held, only.held);
        EXPECT_EQ(c.begin, only.from);
        ASSERT_EQ(spaces + 2, vs->count);
        // The second placement should differ from the first only by one more space at the window's
        // begin. With times 0, 10, 20 and a begin of 10 the result is 0, 10, 10, 20. The search
        // starts at the second entry so that nothing is inserted ahead of the axis' first space.
        std::vector<long> expected = whole.left;
        expected.insert(
            std::upper_bound(expected.begin() + 1, expected.end(), static_cast<long>(c.begin)),
            static_cast<long>(c.begin));
        EXPECT_EQ(expected, only.left);
    }
}

// A selection by named hosts places only the reservations of its window
// that hold one of them; each host list must be decided as with every
// reservation of the window placed. Windows over overlapping reservations
// (one reaching in through its setup time only).
TEST_F(MakeReservationTest, AHostListPlacesOnlyTheReservationsOfItsHosts) {
    const int64_t base = now + 3600;
    overlapping(base);
    ASSERT_EQ(4u, made.size());

    const std::vector<std::pair<int64_t, int64_t>> windows = {
        {base - 1800, base - 60},   {base - 1800, base - 59},
        {base - 600, base + 60},    {base + 1000, base + 1700},
        {base + 1800, base + 2000}, {base + 3600 + 600, base + 3600 + 620},
        {base - 600, base + 7200},  {base + 7200, base + 9000},
    };
    // One list names the machines in reverse, so the decision is also compared when the order of
    // the hosts is not that of the machines.
    const std::vector<std::vector<string>> lists = {{"m0"},       {"m1"},       {"m2"},
                                                    {"m0", "m2"}, {"m1", "m2"}, {"m2", "m1", "m0"}};
    VirtualSpaces *vs = virtual_spaces();
    for (const auto &w : windows)
        for (const std::vector<string> &hosts : lists) {
            SCOPED_TRACE(::testing::Message()
                         << "window " << (w.first - base) << ".." << (w.second - base)
                         << ", first host " << hosts[0].data() << " of " << hosts.size());
            // Runs the same decision twice over, with every reservation of the window placed or
            // only those holding a named machine. The code is appended to the names, so a
            // differing refusal shows up as well as a differing choice.
            auto decide = [&](bool named_only) {
                VirtualRangeKeeper range;
                NamedMachines named(&hosts);
                EXPECT_TRUE(named.all_known);
                EXPECT_EQ(hosts.size(), named.machines.size());
                // The restriction works by existing: it is not passed to the placement, so it must
                // be alive during that call. It is ended before the selection, which then runs the
                // same way in both cases. Declared after named, it is also destroyed before the
                // machines it was given.
                std::unique_ptr<Hard::OnlyReservationsHolding> only;
                if (named_only)
                    only = std::make_unique<Hard::OnlyReservationsHolding>(named.machines);
                placeReservationsOfWindow(negotiator.get(), static_cast<long>(w.first),
                                          static_cast<long>(w.second), nullptr, true);
                only.reset();
                int rc = 0;
                std::vector<std::string> got = names(selectMachinesForReservation(
                    negotiator.get(), hosts, rc, static_cast<int>(w.first),
                    static_cast<int>(w.second), nullptr, cmMachine::RES_AVAILABLE, 0));
                // Without this the reservations of one decision would still be on the machines
                // when the next one places its own.
                hard->clearReservationVirtualSpace();
                got.push_back(std::to_string(rc));
                return got;
            };
            const int spaces = vs->count;
            const std::vector<std::string> all = decide(false);
            const std::vector<std::string> named = decide(true);
            EXPECT_EQ(all, named);
            // Each placement leaves only the window's own first space.
            EXPECT_EQ(spaces + 2, vs->count);
        }
    // The make itself: a list naming a held machine is refused; one whose
    // machine only others' reservations of the window leave alone is not.
    MakeReservationValues held = by_hosts({"m2", "m0"});
    // The request covers base + 600 to base + 2400, and m0 is held until base + 1800. m2 is free
    // until base + 4170, but one held machine refuses the list; m2 alone is granted.
    held.start_time = base + 600;
    EXPECT_EQ(-13, make(held));
    MakeReservationValues other = by_hosts({"m2"});
    other.start_time = base + 600;
    EXPECT_EQ(0, make(other));
}

// A name that is not a machine, or the word for every free machine, leaves
// the placement whole.
TEST_F(MakeReservationTest, NamedMachinesKnowsEveryNameOrNone) {
    // The unknown list includes the real m0 and the machine list must still be empty: a partial
    // result could leave out reservations that matter. The word for free machines is given in
    // capitals, so its case must not count.
    const std::vector<string> unknown = {"m0", "nowhere"}, any_free = {"FREE"}, all = {"all"},
                              known = {"m1", "m0"};
    EXPECT_FALSE(NamedMachines(&unknown).all_known);
    EXPECT_TRUE(NamedMachines(&unknown).machines.empty());
    EXPECT_FALSE(NamedMachines(&any_free).all_known);
    EXPECT_FALSE(NamedMachines(&all).all_known);
    EXPECT_FALSE(NamedMachines(nullptr).all_known);
    NamedMachines k(&known);
    ASSERT_TRUE(k.all_known);
    // The machines come in the order of the list, not of the cluster.
    EXPECT_EQ((std::vector<std::string>{"m1", "m0"}), names(k.machines));
    // Every look-up is given back: the machines' counts are as before.
    const int before = m(0)->get_ref("test") - 1;
    m(0)->rel_ref("test");
    { NamedMachines again(&known); }
    EXPECT_EQ(before, m(0)->get_ref("test") - 1);
    m(0)->rel_ref("test");
}

}  // namespace
