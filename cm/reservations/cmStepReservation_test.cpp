// Reservations against steps and machines: the overlap of running steps
// with one-time and recurring reservations, a machine's rating and
// readiness for a reservation, and the reservation holding it in time.
#include <algorithm>
#include <ctime>

#include "cm/testing/BackfillTestCluster.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/TopDog.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmReservation.h"
#include "cm/zorbane/cmZbPartition.h"
#include "testing/LogCapture.h"
#include "util/VirtualSpaces.h"

namespace {

// Fixture with one step running on machine 0 and helpers that make reservations. Tests that loop
// over cases call TearDown and SetUp themselves between rows to get a fresh cluster and step, so
// both must stand being run repeatedly.
class ReservationTest : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        step = make_step({0}, Step::RUNNING, 100, false);
        // overlapWithReservation takes its machine names from this array, so it is filled by hand
        // to name the same machine 0 that make_step was given.
        step->_run_mach = new cmMachine *[1];
        step->_run_mach_size = 1;
        step->_run_mach[0] = m(0);
        step->_run_mach_count = 1;
    }
    void TearDown() override {
        // Every reservation a helper made is listed here, whether or not it went into a tree, so
        // both trees are asked to drop it. The fixture's own reference goes last, which keeps r
        // alive through the dequeues.
        for (cmReservation *r : made) {
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
            negotiator->active_reservation_path.dequeue(&id);
            r->rel_ref("test");
        }
        // Without this a second TearDown, run by the framework after a loop, would release the
        // same reservations again.
        made.clear();
        BackfillTestCluster::TearDown();
    }
    cmReservation *reservation(const char *id, std::vector<const char *> nodes,
                               bool in_tree = true) {
        cmReservation *r = new cmReservation;
        // The fixture's reference, released in TearDown. Tests that check display_ref count it
        // under the name test.
        r->get_ref("test");
        r->id = id;
        r->state = Reservation::WAITING;
        // Tests on windows rely on this length: a window begun at NOW + 100 is over at NOW + 600.
        r->duration = 500;
        for (const char *n : nodes) r->reserved_nodes.insert(string(n));
        // The id is the key, so it has to be set before this call.
        if (in_tree) negotiator->global_reservation_path.enqueue(r, &r->id);
        made.push_back(r);
        return r;
    }
    // A recurring reservation of six occurrences, every 1000 s from now +
    // 1000, whose current occurrence is the first.
    cmReservation *series(const char *id, std::vector<const char *> nodes) {
        cmReservation *r = reservation(id, nodes);
        r->reservation_type = Reservation::RECURRING;
        r->schedule = std::make_unique<RecurringSchedule>();
        r->schedule->duration = 500;
        for (int i = 0; i < 6; i++) r->schedule->starts.push_back(now + 1000 + 1000 * i);
        // Kept out of the tree: lookups find the series by its base id and reach the occurrence
        // through setFirstOccurrence.
        cmReservation *occ = reservation((std::string(id) + ".0").c_str(), nodes, false);
        occ->is_occurrence = 1;
        occ->occurrence_id = 0;
        // Equal to the first scheduled start, so the correction in occurrence_range and the lookup
        // by time agree with the schedule unless a test changes one of them.
        occ->start_time = now + 1000;
        occ->occurrence_start_time = now + 1000;
        r->setFirstOccurrence(occ);
        return r;
    }
    // Runs both overlap tests on the same setting. The answer for r itself goes into with; the
    // return value is the answer of the walk over the global tree, which finds r only if it was
    // enqueued.
    bool both(cmReservation *r, int add, bool &with) {
        with = step->overlapWith(r, add);
        return step->overlapWithReservation(add) != 0;
    }
    // Real time, needed for recurring reservations because their tests read the clock. One-time
    // cases use the fixed NOW, since no clock is read on that path. The first occurrence lies 1000
    // s ahead, so a slow run does not reach it.
    const long now = time(nullptr);
    cmStep *step = nullptr;
    std::vector<cmReservation *> made;
};

// Each row gives the step's end, the lengthening, the reservation's start, machines and state, and
// the id the step is bound to. The last two columns are the answers of overlapWith and
// overlapWithReservation. They differ in the first row only, where the end equals the start:
// overlapWith counts that as an overlap and the walk does not. In the lengthened row 100 + 10
// passes the start at 105.
TEST_F(ReservationTest, OneTimeReservations) {
    struct Case {
        const char *what;
        int64_t step_end;
        int add;
        int64_t start;
        std::vector<const char *> nodes;
        int state;
        const char *bound;
        bool with, any;
    } cases[] = {
        {"ends exactly at the start", NOW + 100, 0, NOW + 100, {"m0"}, 0, "", true, false},
        {"ends a second before", NOW + 100, 0, NOW + 101, {"m0"}, 0, "", false, false},
        {"lengthened into it", NOW + 100, 10, NOW + 105, {"m0"}, 0, "", true, true},
        {"runs into it", NOW + 100, 0, NOW + 50, {"m0"}, Reservation::ACTIVE, "", true, true},
        {"other machines", NOW + 100, 0, NOW + 50, {"m1", "m2"}, 0, "", false, false},
        {"canceled", NOW + 100, 0, NOW + 50, {"m0"}, Reservation::CANCEL, "", false, false},
        {"shared", NOW + 100, 0, NOW + 50, {"m0"}, Reservation::ACTIVE_SHARED, "", false, false},
        {"its own", NOW + 100, 0, NOW + 50, {"m0"}, 0, "h.1.r", false, false},
        {"saturated end", 0x7fffff00, 1000, 0x7ffffff0, {"m0"}, 0, "", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation *r = reservation("h.1.r", c.nodes);
        r->start_time = c.start;
        // Replaces the WAITING state set by the helper.
        r->state = c.state;
        step->reservation_id = c.bound;
        step->_expected_end_time = static_cast<int>(c.step_end);
        bool with;
        EXPECT_EQ(both(r, c.add, with), c.any);
        EXPECT_EQ(with, c.with);
        // The rows reuse the id h.1.r, so the old reservation must leave the tree before the next
        // one is made.
        TearDown();
        SetUp();
    }
}

// The step runs on m0 and the reservation names m9, so only the shared base partition bp2 can make
// them overlap. The log lines are compared as whole text, label included, which ties the test to
// the label strings in the methods.
TEST_F(ReservationTest, OneTimeLinesAndPartitions) {
    cmZbPartition *mine = new cmZbPartition;
    // Kept alive by the test until the end, when the step's pointer is cleared before this
    // reference is released.
    mine->get_ref("test");
    mine->base_partitions = {"bp1", "bp2"};
    step->_zb_partition = mine;
    ZbPartition theirs;
    theirs.base_partitions = {"bp2"};
    cmReservation *r = reservation("h.1.r", {"m9"});
    r->start_time = NOW + 50;
    r->zb_partition = &theirs;
    step->_expected_end_time = NOW + 100;
    LogCapture log(D_RESERVATION);
    bool with;
    EXPECT_TRUE(both(r, 0, with));
    EXPECT_TRUE(with);
    std::string sid = step->id().data();
    EXPECT_TRUE(log.contains("RES: bool cmStep::overlapWith(cmReservation*, int): step " + sid +
                             " overlaps with reservation h.1.r over ZB resources.\n"));
    // Logged only by the walk over the tree; NOW + 50 printed as a plain number.
    EXPECT_TRUE(log.contains("RES: reservation h.1.r start time 1000050.\n"));
    // The same reservation is now refused for its state, with a different wording in each method:
    // overlapWith says Ignore, the walk says Skip.
    r->state = Reservation::COMPLETE;
    EXPECT_FALSE(step->overlapWith(r, 0));
    EXPECT_TRUE(log.contains(
        "RES: Ignore overlap with reservation h.1.r which is in the COMPLETE state.\n"));
    EXPECT_FALSE(step->overlapWithReservation(0));
    EXPECT_TRUE(log.contains("RES: Skip reservation h.1.r which is in the COMPLETE state.\n"));
    r->zb_partition = nullptr;  // the reservation would release it
    step->_zb_partition = nullptr;
    mine->rel_ref("test");
}

// The step's end at now + 10000 lies past the last start at now + 6000, so the range covers
// occurrences 0 to 5 and the expected number is the lowest one that survives the filters. Bound to
// h.5.r.3 with 1 canceled, occurrence 0 is still hit; with 0, 1 and 2 canceled nothing below 3 is
// left.
TEST_F(ReservationTest, RecurringOccurrences) {
    struct Case {
        const char *what;
        const char *bound;
        std::vector<int> canceled;
        int expect_occurrence;  // -1 no overlap
    } cases[] = {
        {"first occurrence", "", {}, 0},
        {"canceled ones are passed", "", {0, 1}, 2},
        {"bound to occurrence 3: only those below", "h.5.r.3", {1}, 0},
        {"bound to 3, those below canceled", "h.5.r.3", {0, 1, 2}, -1},
        {"bound without an occurrence", "h.5.r", {}, -1},
        {"every occurrence canceled", "", {0, 1, 2, 3, 4, 5}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation *r = series("h.5.r", {"m0"});
        for (int k : c.canceled) r->canceled_occurrences.insert(k);
        step->reservation_id = c.bound;
        step->_expected_end_time = static_cast<int>(now + 10000);
        LogCapture log(D_RESERVATION);
        bool with;
        const bool any = both(r, 0, with);
        EXPECT_EQ(with, c.expect_occurrence >= 0);
        EXPECT_EQ(any, c.expect_occurrence >= 0);
        if (c.expect_occurrence >= 0) {
            // The occurrence number is visible only in the log, so the line is checked to prove
            // which occurrence was hit, not just that one was.
            std::string line = "RES: bool cmStep::overlapWith(cmReservation*, int): step " +
                               std::string(step->id().data()) +
                               " overlaps with reservation h.5.r occurrence id " +
                               std::to_string(c.expect_occurrence) + ".\n";
            EXPECT_TRUE(log.contains(line)) << line;
        }
        TearDown();
        SetUp();
    }
}

// Follows the order in which test_occurrence looks for machines: chosen alternate, scheduler's
// allocation, then the series' own m0. In the first row occurrence 0 moved to m9, so the hit comes
// at occurrence 1, whose alternate is m0. With a lead of 0 the alternates do not count yet and
// occurrence 0 is hit on m0. With a lead of 99999 all six are on m9 and none is hit.
TEST_F(ReservationTest, ChosenAlternatesAllocationsAndMissingPartitions) {
    struct Case {
        const char *what;
        int64_t lead;
        std::vector<std::vector<string>> alternates;  // for occurrences 0, 1, ...
        std::vector<int> canceled;
        bool allocation_for_first;  // the scheduler holds m1 for occurrence 0
        bool partition_alternate;   // occurrence 0's alternate is a partition
        int expect;
    } cases[] = {
        {"chosen: m9 then m0", 5000, {{"m9"}, {"m0"}}, {}, false, false, 1},
        {"not chosen yet: the series' machines", 0, {{"m9"}, {"m9"}}, {}, false, false, 0},
        {"chosen elsewhere everywhere",
         99999,
         {{"m9"}, {"m9"}, {"m9"}, {"m9"}, {"m9"}, {"m9"}},
         {},
         false,
         false,
         -1},
        {"the scheduler's allocation", 0, {}, {}, true, false, 1},
        {"a partition the step lacks, then a name", 5000, {}, {}, false, true, 1},
    };
    // Counted: each reservation holds a reference on its alternates' partitions.
    ZbPartition *part = new ZbPartition;
    part->get_ref("test");
    part->base_partitions = {"bp1"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation *r = series("h.5.r", {"m0"});
        r->setup_lead = c.lead;
        for (size_t k = 0; k < c.alternates.size(); k++) {
            std::vector<string> names = c.alternates[k];
            // Times must equal the scheduled starts exactly, since alternates are matched by
            // equality: k = 1 gives now + 2000, the start of occurrence 1.
            r->addAlternate(now + 1000 + 1000 * static_cast<int64_t>(k), names);
        }
        // The step has no partition, so occurrence 0 does not match and is not retried by name;
        // occurrence 1 has no alternate and is hit through the reserved m0.
        if (c.partition_alternate) r->addAlternate(now + 1000, part);
        std::unique_ptr<ReservationAllocation> a;
        if (c.allocation_for_first) {
            // Made for the time of occurrence 0 only. Its machine m1 hides the series' m0 there,
            // while occurrence 1 finds no allocation and is hit by name.
            a = std::make_unique<ReservationAllocation>(r, now + 1000);
            a->addMachine(m(1));
            negotiator->resource_list.insert(a.get());
        }
        step->_expected_end_time = static_cast<int>(now + 10000);
        bool with;
        const bool any = both(r, 0, with);
        EXPECT_EQ(with, c.expect >= 0);
        EXPECT_EQ(any, c.expect >= 0);
        // The list holds the bare pointer, so it is emptied before the allocation is destroyed,
        // and the allocation goes before TearDown releases the reservation it refers to.
        negotiator->resource_list.clear();
        a.reset();
        TearDown();
        SetUp();
    }
    // The test's own reference, dropped after the last reservation using the partition has been
    // released.
    part->rel_ref("test");
}

// Shows what the two lookups return and that their result carries a reference: each non-null one
// is released here, or the reservation would outlive the fixture.
TEST_F(ReservationTest, TheReservationOfAStep) {
    EXPECT_EQ(step->getReservation(), nullptr) << "no id";
    step->reservation_id = "h.9.r";
    EXPECT_EQ(step->getReservation(), nullptr) << "no such reservation";
    cmReservation *one = reservation("h.1.r", {"m0"});
    step->reservation_id = "h.1.r";
    cmReservation *got = step->getCurrentReservation();
    EXPECT_EQ(got, one);
    EXPECT_EQ(one->display_ref(), 3) << "test, tree and caller";
    got->rel_ref("test");
    cmReservation *s = series("h.5.r", {"m0"});
    // Bound to occurrence 2, yet getCurrentReservation gives the first occurrence held by the
    // series, and getReservation gives the series itself.
    step->reservation_id = "h.5.r.2";
    got = step->getCurrentReservation();
    EXPECT_EQ(got, s->firstOccurrence()) << "the current occurrence";
    got->rel_ref("test");
    got = step->getReservation();
    EXPECT_EQ(got, s);
    got->rel_ref("test");
}

// The step has 100 s to run, counted from the time of the current virtual space, which reset sets.
// Ending exactly at the limit counts as ending by it.
TEST_F(ReservationTest, TimeTestsAgainstTheCurrentSpace) {
    virtual_spaces()->reset(NOW);
    EXPECT_TRUE(step->willEndBy(NOW + 100));
    EXPECT_FALSE(step->willEndBy(NOW + 99));
    // 50 s before the largest time, so an end 100 s later lies beyond 0x7fffffff and the answer is
    // false although t is that maximum.
    virtual_spaces()->reset(0x7fffffff - 50);
    EXPECT_FALSE(step->willEndBy(0x7fffffff)) << "past the time range";
    virtual_spaces()->reset(NOW);
    // The step covers NOW up to but not including NOW + 100, so one second decides between this
    // region and the next. The last one ends just as the step begins.
    EXPECT_TRUE(step->overlapsTimeRegion(NOW + 99, NOW + 200));
    EXPECT_FALSE(step->overlapsTimeRegion(NOW + 100, NOW + 200));
    EXPECT_FALSE(step->overlapsTimeRegion(NOW - 10, NOW));
}

// ------------------------------------------------------------ machines

TEST_F(ReservationTest, MachineReadinessForAReservationStartingNow) {
    cmReservation *bound_res = reservation("h.1.r", {"m0"});
    (void)bound_res;
    struct Case {
        const char *what;
        int configured;
        const char *state;
        std::vector<int> steps;  // 0 preemptable, 1 not preemptable, 2 bound and not preemptable
        int expect;
        int nonpreemptable_lines;
    } cases[] = {
        {"no startd", 0, "Idle", {}, 2, 0},
        {"down", 1, "Down", {}, 2, 0},
        {"suspended", 1, "Suspend", {}, 6, 0},
        {"flushed", 1, "Flush", {}, 4, 0},
        {"draining without steps", 1, "Drain", {}, 5, 0},
        {"only preemptable steps", 1, "Busy", {0, 0}, 0, 0},
        {"a non-preemptable and a bound step", 1, "Busy", {1, 2}, 3, 1},
    };
    // Machine 1 is shared by the rows without a rebuild, so both startd fields are written each
    // time and the steps are taken off again at the end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine *mm = m(1);
        mm->startd_configured = c.configured;
        mm->startd_state = c.state;
        std::vector<cmStep *> on;
        for (int kind : c.steps) {
            cmStep *s = make_step({1}, Step::RUNNING, 100, false);
            s->preemptable = kind == 0;
            // Not preemptable either, but bound to a reservation; the last row has one step of
            // each kind and expects a single log line, so the bound step must not be reported.
            if (kind == 2) s->reservation_id = "h.1.r";
            mm->running_steps.enqueue(s, nullptr);
            on.push_back(s);
        }
        LogCapture log(D_RESERVATION);
        EXPECT_EQ(mm->prepareForReservationUse(), c.expect);
        int lines = 0;
        // Counts the lines instead of comparing their text, so the test depends on this phrase
        // only.
        for (const std::string &l : log.lines())
            if (l.find("is running nonpreemptable step") != std::string::npos) lines++;
        EXPECT_EQ(lines, c.nonpreemptable_lines);
        for (cmStep *s : on) mm->running_steps.dequeue(s);
    }
}

// The window asked for is NOW + 100 to NOW + 200. A step ending at NOW + 10 is gone before it
// starts; one ending at NOW + 500 is still there. So a preemptable step that ends early leaves the
// rating at 4, while a long one gives 3 or 2 depending on the priority setting and on who asks.
// The last row has a long non-preemptable step that does not lower the rating, because it is bound
// to an occurrence of the same reservation.
TEST_F(ReservationTest, MachineRatingForAReservation) {
    struct Case {
        const char *what;
        int permitted;
        int other_reservation;
        const char *priority;
        int who;
        std::vector<std::pair<int, int64_t>> steps;  // preemptable, end
        const char *bound_to;                        // reservation id of the first step
        int expect;
    } cases[] = {
        {"not permitted", 0, 0, "high", 4, {}, "", 0},
        {"another reservation", 1, 1, "high", 4, {}, "", 1},
        {"free", 1, 0, "high", 4, {{1, NOW + 10}}, "", 4},
        {"admin only", 1, 0, "HIGH", 3, {{1, NOW + 500}, {0, NOW + 10}}, "", 3},
        {"low priority", 1, 0, "low", 3, {{1, NOW + 500}, {0, NOW + 10}}, "", 2},
        {"not an administrator", 1, 0, "high", 4, {{1, NOW + 500}, {0, NOW + 10}}, "", 2},
        {"non-preemptable runs long", 1, 0, "high", 3, {{0, NOW + 500}}, "", 2},
        {"bound to an occurrence of it", 1, 0, "high", 4, {{0, NOW + 500}}, "h.1.r.2", 4},
    };
    cmReservation *existing = reservation("h.1.r", {"m0"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine *mm = m(0);
        mm->reservation_permitted = c.permitted;
        cmMachine::reservation_priority = c.priority;
        // Virtual use at space 0 stands in for another reservation. It is undone at the end of the
        // row, as the machine serves the following rows too.
        if (c.other_reservation) mm->reservation_use.increaseVirtual(1, 0, 0);
        std::vector<cmStep *> on;
        for (auto &st : c.steps) {
            cmStep *s = make_step({0}, Step::RUNNING, 100, false);
            s->preemptable = st.first;
            s->_expected_end_time = static_cast<int>(st.second);
            // Only the first step of a row is bound; later ones keep the id they were made with.
            if (on.empty()) s->reservation_id = c.bound_to;
            mm->running_steps.enqueue(s, nullptr);
            on.push_back(s);
        }
        EXPECT_EQ(mm->availableForReservation(NOW + 100, NOW + 200, existing, c.who), c.expect);
        // The rating is also left in the machine, and must agree with the returned value.
        EXPECT_EQ(mm->RESprio, c.expect);
        for (cmStep *s : on) mm->running_steps.dequeue(s);
        if (c.other_reservation) mm->reservation_use.decreaseVirtual(1, 0, 0);
    }
    // A static member, shared by all machines, so it is put back for the tests that follow.
    cmMachine::reservation_priority = "";
}

// The machine belongs to h.1.r alone. The second call must turn the flag back to 0, or the answer
// for one reservation would leak into the rating for the next.
TEST_F(ReservationTest, AlreadyReservedIsSetAfreshForEachReservation) {
    cmReservation *holding = reservation("h.1.r", {"m0"});
    cmReservation *other = reservation("h.2.r", {"m0"});
    holding->addMachine(m(0));
    m(0)->availableForReservation(NOW, NOW + 10, holding, 4);
    EXPECT_EQ(m(0)->already_reserved, 1);
    m(0)->availableForReservation(NOW, NOW + 10, other, 4);
    EXPECT_EQ(m(0)->already_reserved, 0);
    holding->removeMachine(m(0));
}

TEST_F(ReservationTest, AMissingReservationIsLoggedUnderEachMethodsOwnName) {
    struct Case {
        void (cmMachine::*call)(cmReservation *);
        const char *line;
    };
    // Pointers to members let one loop drive the three methods with null. The locking log is
    // switched on as well, so that a lock taken before the null test would show up as a line.
    const Case cases[] = {
        {&cmMachine::addReservation, "RES: cmMachine::addReservation: machine m0: cm_res==NULL\n"},
        {&cmMachine::removeReservation,
         "RES: cmMachine::removeReservation: machine m0: cm_res==NULL\n"},
        {&cmMachine::requeueReservation,
         "RES: cmMachine::requeueReservation: machine m0: cm_res==NULL\n"},
    };
    for (const Case &c : cases) {
        LogCapture log(D_RESERVATION | D_LOCKING);
        (m(0)->*c.call)(nullptr);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_FALSE(log.contains("lock for machine")) << c.line << " takes no lock";
    }
    // None of the null calls may have put an entry into the machine's tree.
    EXPECT_EQ(m(0)->reservation_path.count(), 0);
}

// Takes one machine through adding, listing, requeuing and removing, including a second add and a
// second removal, which must be logged and leave the tree as it was.
TEST_F(ReservationTest, ReservationTreeOfAMachine) {
    cmReservation *a = reservation("h.2.r", {"m0"});
    cmReservation *b = reservation("h.1.r", {"m0"});
    LogCapture log(D_RESERVATION | D_QUEUE);
    // Added in reverse order of id, so the sorted list expected below shows the tree's order and
    // not the order of insertion.
    a->addMachine(m(0));
    b->addMachine(m(0));
    // addMachine has already entered the reservation in the machine's tree, so this direct call
    // meets the duplicate.
    m(0)->addReservation(a);
    EXPECT_TRUE(
        log.contains("RES: ATTENTION: cmMachine::addReservation: reservation h.2.r was "
                     "already enqueued to reservation_path of machine m0(OK).\n"));
    m(0)->addReservation(nullptr);
    m(0)->build_reservation_list();
    ASSERT_EQ(m(0)->reservation_list.size(), 2);
    EXPECT_EQ(m(0)->reservation_list[0], "h.1.r");
    EXPECT_EQ(m(0)->reservation_list[1], "h.2.r");
    EXPECT_TRUE(a->holdsMachineIndex(m(0)->machine_index));
    EXPECT_FALSE(a->holdsMachineIndex(m(1)->machine_index));
    m(0)->requeueReservation(a);
    // Still two: requeuing neither loses the entry nor doubles it.
    EXPECT_EQ(m(0)->reservation_path.count(), 2);
    // Already takes the reservation out of the machine's tree, so the direct removal that follows
    // finds nothing and logs it.
    a->removeMachine(m(0));
    m(0)->removeReservation(a);
    EXPECT_TRUE(
        log.contains("RES: ATTENTION: cmMachine::removeReservation: reservation h.2.r is "
                     "not enqueued to reservation_path of machine m0.\n"));
    b->removeMachine(m(0));
    EXPECT_EQ(m(0)->reservation_path.count(), 0);
    // Checks the balance of references after the duplicate add and the duplicate removal: neither
    // may leave one over or drop one too many.
    EXPECT_EQ(a->display_ref(), 2) << "test and tree: the machine's references are gone";

    LogCapture log2(D_RESERVATION);
    EXPECT_EQ(m(0)->runningStepsEndtime(0, nullptr), 0);
    EXPECT_TRUE(
        log2.contains("RES: cmMachine::runningStepsEndtime: machine m0: There are no "
                      "running steps on this machine.\n"));
    EXPECT_FALSE(m(0)->runningBoundSteps("h.1.r"));
    // Bound to occurrence 4, but asked for by the base id, so the occurrence suffix must not stand
    // in the way of the match.
    step->reservation_id = "h.1.r.4";
    m(0)->running_steps.enqueue(step, nullptr);
    EXPECT_TRUE(m(0)->runningBoundSteps("h.1.r"));
    EXPECT_FALSE(m(0)->runningBoundSteps("h.2.r"));
    m(0)->running_steps.dequeue(step);
}

// At space 0 the answer comes from the active reservations; at later spaces it comes from the
// allocations in the resource list. The empty answer at space 1, while both active reservations
// still name m0, shows that the two sources are not mixed.
TEST_F(ReservationTest, TheReservationHoldingAMachineInTime) {
    EXPECT_EQ(m(0)->getOverlapReservationID(0), "");
    // Left out of the global tree and entered in the active one below. TearDown dequeues from
    // both, so no extra cleaning up is needed.
    cmReservation *x = reservation("h.2.r", {"m1", "m0"}, false);
    cmReservation *y = reservation("h.1.r", {"m0"}, false);
    negotiator->active_reservation_path.enqueue(x, &x->id);
    negotiator->active_reservation_path.enqueue(y, &y->id);
    EXPECT_EQ(m(0)->getOverlapReservationID(0), "h.1.r") << "the first in tree order";
    EXPECT_EQ(m(1)->getOverlapReservationID(0), "h.2.r");
    EXPECT_EQ(m(2)->getOverlapReservationID(0), "");
    EXPECT_EQ(m(0)->getOverlapReservationID(-1), "");

    space();
    // Asserted, not just expected, because the allocations below are tied to these index numbers.
    ASSERT_EQ(hard->addVirtualSpace(NOW + 100), 1);
    ASSERT_EQ(hard->addVirtualSpace(NOW + 200), 2);
    EXPECT_EQ(m(0)->getOverlapReservationID(1), "") << "no allocations";
    TopDog td(make_step({0}, Step::IDLE, 10, false));
    td.virtual_space_index = 1;
    ReservationAllocation ra(x, NOW + 200);
    ra.virtual_space_index = 2;
    ra.addMachine(m(0));
    // The list is given addresses of objects on the stack, so it has to be cleared before they go
    // out of scope.
    negotiator->resource_list.insert(&td);
    negotiator->resource_list.insert(&ra);
    EXPECT_EQ(m(0)->getOverlapReservationID(1), "") << "a top dog is no reservation";
    EXPECT_EQ(m(0)->getOverlapReservationID(2), "h.2.r");
    EXPECT_EQ(m(0)->getOverlapReservationID(3), "") << "beyond the table";
    negotiator->resource_list.clear();
}

// Two windows over one space on different machines: each machine names the
// window that holds it, whichever comes first in the allocation list; a
// window begun at an earlier space still names its machines at a later one,
// and a machine that no window holds names none.
TEST_F(ReservationTest, EachMachineNamesTheWindowThatHoldsIt) {
    cmReservation *x = reservation("h.1.r", {"m0"}, false);
    cmReservation *y = reservation("h.2.r", {"m1"}, false);
    // Must precede addVirtualSpace, so that the indexes returned start from 1.
    space();
    ASSERT_EQ(hard->addVirtualSpace(NOW + 100), 1);
    ASSERT_EQ(hard->addVirtualSpace(NOW + 300), 2);
    ASSERT_EQ(hard->addVirtualSpace(NOW + 700), 3);
    // Both begin at NOW + 100 and last 500 s, so they cover space 2 at NOW + 300 but not space 3
    // at NOW + 700.
    ReservationAllocation a(x, NOW + 100), b(y, NOW + 100);
    a.virtual_space_index = b.virtual_space_index = 1;
    a.addMachine(m(0));
    b.addMachine(m(1));
    negotiator->resource_list.insert(&a);
    negotiator->resource_list.insert(&b);
    const struct {
        int machine, space;
        const char *named;
    } cases[] = {
        {0, 1, "h.1.r"}, {1, 1, "h.2.r"}, {2, 1, ""},  // both begin at space 1
        {0, 2, "h.1.r"}, {1, 2, "h.2.r"},              // begun at an earlier space
        {0, 3, ""},      {1, 3, ""},                   // both ended (500 s) by then
    };
    for (const auto &c : cases)
        EXPECT_STREQ(m(c.machine)->getOverlapReservationID(c.space).data(), c.named)
            << "m" << c.machine << " at space " << c.space;
    negotiator->resource_list.clear();
}

// The overlap refusal names the window that holds the machine at the first
// space of the range where it is held, whatever a walk before found: the
// text follows the window that holds it, and stands once in the reasons
// however often the machine is refused, coming back once they are cleared.
TEST_F(ReservationTest, TheOverlapRefusalNamesTheWindowHoldingTheMachineNow) {
    cmReservation *x = reservation("h.1.r", {"m0"});
    cmReservation *y = reservation("h.2.r", {"m0"});
    space();
    ASSERT_EQ(hard->addVirtualSpace(NOW + 100), 1);
    ASSERT_EQ(hard->addVirtualSpace(NOW + 700), 2);
    VirtualSpaces *vs = virtual_spaces();
    ReservationAllocation a(x, NOW + 100), b(y, NOW + 700);
    a.virtual_space_index = 1;
    b.virtual_space_index = 2;
    a.addMachine(m(0));
    b.addMachine(m(0));
    // Marks m0 as used over spaces 1 to 2, matching the two windows, so space 0 stays free. The
    // refusal depends on this count, while the name in it comes from the allocations.
    m(0)->reservation_use.increaseVirtual(1, 1, 2);
    negotiator->resource_list.insert(&a);
    negotiator->resource_list.insert(&b);
    SchedulingReasons::clear();
    // A reference to the live list, so its size follows each call and each clear.
    const std::vector<string> &kept = SchedulingReasons::reasons;
    auto text = [](const char *id) {
        return std::string(
                   "This step cannot run on machine m0 because it would overlap with "
                   "reservation ") +
               id + "\n";
    };
    // Ranges are repeated and taken out of order on purpose, so that a name remembered from an
    // earlier row would show. For 0 to 2 the first space where the machine is held is 1, hence
    // h.1.r.
    const struct {
        int first, last;
        const char *named;  // "" when the machine is free over the range
    } cases[] = {
        {0, 0, ""},      {1, 1, "h.1.r"}, {2, 2, "h.2.r"}, {1, 1, "h.1.r"},
        {0, 2, "h.1.r"}, {2, 2, "h.2.r"}, {0, 0, ""},      {2, 2, "h.2.r"},
    };
    for (const auto &c : cases) {
        // The range is not passed as an argument; clear_of_reservations reads it from the shared
        // virtual spaces, so both indexes are set before the call.
        vs->current_index = c.first;
        vs->last_index = c.last;
        const size_t before = kept.size();
        const bool clear = placement::clear_of_reservations(step, m(0), 0, "%s %s");
        EXPECT_EQ(clear, *c.named == 0) << c.first << ".." << c.last;
        if (*c.named == 0) {
            // A machine that is free over the range must add no reason.
            EXPECT_EQ(kept.size(), before);
            continue;
        }
        const std::string want = text(c.named);
        EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                                [&](const string &r) { return want == r.data(); }),
                  1)
            << c.first << ".." << c.last;
    }
    EXPECT_EQ(kept.size(), 2u) << "each text once";
    SchedulingReasons::clear();
    // Removing the kept texts must also allow them to be entered again, otherwise a later refusal
    // would go without a reason.
    vs->current_index = vs->last_index = 2;
    EXPECT_FALSE(placement::clear_of_reservations(step, m(0), 0, "%s %s"));
    ASSERT_EQ(kept.size(), 1u) << "back after a clear";
    EXPECT_EQ(text("h.2.r"), kept[0].data());
    // Another reservation in the window's place at that space.
    b.reservation = x;
    // Same machine and same space as the call before, but the window now belongs to h.1.r. The new
    // text shows that the name is read from the window at the time of the refusal.
    EXPECT_FALSE(placement::clear_of_reservations(step, m(0), 0, "%s %s"));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(text("h.1.r"), kept[1].data());
    // Put back before the allocations are destroyed, so each one ends with the reservation it was
    // built with.
    b.reservation = y;
    SchedulingReasons::clear();
    // The virtual spaces and the resource list outlive this test body's locals: the range goes
    // back to 0 and the list drops its pointers to a and b.
    vs->current_index = vs->last_index = 0;
    negotiator->resource_list.clear();
}

}  // namespace
