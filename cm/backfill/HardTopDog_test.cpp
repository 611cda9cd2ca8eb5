// The top-dog search on a full cluster, the top dog's recording and its
// withdrawal, and the restoration of persistent top dogs.
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/testing/TopDogTestCluster.h"
#include "testing/LogCapture.h"

namespace {

// The ctime text of t, which ends the top-dog lines.
std::string when(long t) {
    char buf[64];
    time_t tt = t;
    return ctime_r(&tt, buf) != nullptr ? buf : "";
}

// Running steps: r0 on m0 ends at +100, r1 on m1 at +200, r2 on m2 at +300.
class TopDogSearchTest : public TopDogTestCluster {
  public:
    void SetUp() override {
        TopDogTestCluster::SetUp();
        r0 = running_step({0}, NOW + 100);
        r1 = running_step({1}, NOW + 200);
        r2 = running_step({2}, NOW + 300);
    }
    cmStep *r0 = nullptr, *r1 = nullptr, *r2 = nullptr;
};

TEST_F(TopDogSearchTest, AWideStepStartsAtTheEarliestEndThatFreesEnough) {
    VirtualSpaces *vs = virtual_spaces();
    cmStep *wide = make_step({}, Step::IDLE, 50, false);
    fit->width[wide] = 2;
    LogCapture log(D_ALWAYS);
    TopDog *td = search(wide);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->getStartTime(), NOW + 200) << "m0 and m1 are both free from +200";
    EXPECT_EQ(td->computed_at, NOW);
    EXPECT_EQ(wide->_top_dog, td);
    ASSERT_GE(td->virtual_space_index, 1);
    EXPECT_EQ(vs->time(td->virtual_space_index), NOW + 200);
    EXPECT_EQ(negotiator->resource_list.size(), 1);
    EXPECT_EQ(cls->top_dogs, 1);
    EXPECT_EQ(m(0)->top_dogs.count(), 1);
    EXPECT_EQ(m(1)->top_dogs.count(), 1);
    EXPECT_EQ(m(2)->top_dogs.count(), 0);
    EXPECT_GE(space()->findTopDogContainer(td), 0);
    EXPECT_EQ(space()->getStep(), nullptr);
    EXPECT_EQ(space()->best_accumulator, nullptr);
    EXPECT_EQ(vs->current_index, 0) << "the range is restored";
    EXPECT_EQ(vs->last_index, 0);
    // Its machines are held from its start to its end.
    const int k = td->virtual_space_index;
    EXPECT_EQ(m(0)->steps_running.getVirtual(k), 1);
    EXPECT_EQ(m(1)->steps_running.getVirtual(k), 1);
    EXPECT_EQ(m(2)->steps_running.getVirtual(k), 1) << "r2 still runs";
    EXPECT_EQ(m(0)->steps_running.getVirtual(0), 1) << "V0 is untouched";
    EXPECT_TRUE(log.contains(std::string("BF PR: TopDog = ") + wide->id().data() +
                             ", now = 1000000, future = 1000200, VS = " + std::to_string(k) +
                             "\n"));

    // A second wide step does not overlap the first: it starts when the
    // top dog ends.
    cmStep *next = make_step({}, Step::IDLE, 50, false);
    fit->width[next] = 2;
    TopDog *td2 = search(next);
    ASSERT_NE(td2, nullptr);
    EXPECT_EQ(td2->getStartTime(), NOW + 250);
    EXPECT_EQ(cls->top_dogs, 2);

    // A narrow short step fits before the first top dog, on m0.
    cmStep *narrow = make_step({}, Step::IDLE, 50, false);
    TopDog *td3 = search(narrow);
    ASSERT_NE(td3, nullptr);
    EXPECT_EQ(td3->getStartTime(), NOW + 100);
    // One that would run into the first top dog waits until the second ends.
    cmStep *longer = make_step({}, Step::IDLE, 150, false);
    TopDog *td4 = search(longer);
    ASSERT_NE(td4, nullptr);
    EXPECT_EQ(td4->getStartTime(), NOW + 300);
}

TEST_F(TopDogSearchTest, SearchesWithoutASolutionLeaveNothing) {
    VirtualSpaces *vs = virtual_spaces();
    space();
    const int spaces = vs->count;
    const auto before = amounts();
    struct Case {
        const char *what;
        int width;
        bool refuse;
    } cases[] = {{"wider than the cluster", 4, false}, {"never placeable", 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = make_step({}, Step::IDLE, 50, false);
        fit->width[s] = c.width;
        fit->refuse = c.refuse;
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(search(s), nullptr);
        EXPECT_TRUE(log.contains(std::string("BF PR: TopDog = ") + s->id().data() +
                                 ", now = 1000000, NO SOLUTION :-(\n"));
        EXPECT_EQ(vs->count, spaces) << "the TD space is removed";
        EXPECT_EQ(amounts(), before);
        EXPECT_EQ(negotiator->resource_list.size(), 0);
        EXPECT_EQ(s->_top_dog, nullptr);
        EXPECT_EQ(cls->top_dogs, 0);
        EXPECT_EQ(space()->getStep(), nullptr);
    }
}

// A search that finds nothing leaves the reasons of every probe for the job
// query. Without a log the search runs a quick pass first and, finding
// nothing, the full search after it: the reasons, the table and the
// amounts are those of the full search alone (a D_NEGOTIATE log runs no
// quick pass).
TEST_F(TopDogSearchTest, ASearchWithoutASolutionKeepsTheReasonsOfAFullSearch) {
    VirtualSpaces *vs = virtual_spaces();
    space();
    const int spaces = vs->count;
    const auto before = amounts();
    fit->refuse = true;
    fit->reasons = true;
    std::vector<std::vector<std::string>> got;
    std::vector<int> calls;
    for (uint64_t category : {D_NEGOTIATE, D_ALWAYS}) {
        SCOPED_TRACE(category == D_NEGOTIATE ? "logged" : "quiet");
        cmStep *s = make_step({}, Step::IDLE, 50, false);
        SchedulingReasons::clear();
        SchedulingReasons::add("Kept from before.\n");
        fit->calls = 0;
        {
            LogCapture log(category);
            EXPECT_EQ(search(s), nullptr);
        }
        std::vector<std::string> texts;
        for (const string &r : SchedulingReasons::reasons) texts.push_back(r.data());
        got.push_back(texts);
        calls.push_back(fit->calls);
        EXPECT_EQ(vs->count, spaces) << "the TD space is removed";
        EXPECT_EQ(amounts(), before);
        EXPECT_EQ(negotiator->resource_list.size(), 0);
    }
    EXPECT_EQ(got[1], got[0]);
    ASSERT_GT(got[0].size(), 2u);
    EXPECT_EQ(got[0][0], "Kept from before.\n");
    EXPECT_GT(calls[1], calls[0]) << "the quick pass, then the full search";
    SchedulingReasons::clear();
}

// The quick pass searches each sub-interval forward from its first event,
// the full search (any D_NEGOTIATE log) by halving it. A one-task step
// waits for m0, whose steps end at +10, +20, ... +10k, among steps ending
// every 10 s on m1 and m2 (they stay busy until +1000): both searches give
// the same start and machine wherever the start lies among the events, and
// the quick pass probes no event past twice the index of the one found.
// With two networks the count of placements tried picks the fabrics, and
// the quick pass makes the full search's probes.
struct QuickPassRow {
    int k;        // m0's steps end at +10 .. +10k; 0: it runs one until +1000
    long start;   // the top dog's start after NOW
    bool binary;  // two networks
};

void PrintTo(const QuickPassRow &r, std::ostream *os) {
    *os << "k " << r.k << ", start +" << r.start << (r.binary ? ", two networks" : "");
}

class QuickPassTest : public TopDogTestCluster,
                      public ::testing::WithParamInterface<QuickPassRow> {};

TEST_P(QuickPassTest, FindsTheStartAndMachineOfTheFullSearch) {
    const QuickPassRow row = GetParam();
    if (row.k == 0) running_step({0}, NOW + 1000);
    for (int i = 1; i <= row.k; i++) running_step({0}, NOW + 10 * i);
    running_step({1}, NOW + 1000);
    running_step({2}, NOW + 1000);
    for (int i = 0; i < 12; i++) running_step({1 + i % 2}, NOW + 5 + 10 * i);
    if (row.binary) {
        Vector<unsigned long> networks(0, 5);
        networks.insert(1);
        networks.insert(2);
        cluster.set_networkid_list(networks);
    }
    const auto before = amounts();
    std::vector<long> starts;
    std::vector<std::vector<long>> probes;
    std::vector<std::vector<std::string>> hosts;
    for (uint64_t category : {D_NEGOTIATE, D_ALWAYS}) {
        cmStep *s = make_step({}, Step::IDLE, 50, false);
        fit->probed.clear();
        TopDog *td = nullptr;
        {
            LogCapture log(category);
            td = search(s);
        }
        ASSERT_NE(td, nullptr);
        starts.push_back(td->getStartTime() - NOW);
        probes.push_back(fit->probed);
        hosts.push_back(fit->placed_on[s]);
        hard->removeTopDogConsumer(td);
        delete td;
        EXPECT_EQ(amounts(), before) << "the top dog is withdrawn";
    }
    EXPECT_EQ(starts[0], row.start) << "the full search";
    EXPECT_EQ(starts[1], row.start) << "the quick pass";
    EXPECT_EQ(hosts[0], std::vector<std::string>{m(0)->name().data()});
    EXPECT_EQ(hosts[1], hosts[0]);
    const std::vector<ResourceUpdatingContainer *> &events = *space()->containers;
    if (row.binary) {
        EXPECT_EQ(probes[1], probes[0]) << "the probes of the full search";
    } else if (row.k > 0) {
        // m0's last step ends at event 2k - 1, after one step of m1 or m2
        // before each of m0's.
        const size_t found = static_cast<size_t>(2 * row.k - 1);
        ASSERT_EQ(events[found]->getExpectedEndTime(), NOW + row.start);
        const long bound = events[std::min(events.size() - 1, 2 * found)]->getExpectedEndTime();
        EXPECT_LE(*std::max_element(probes[1].begin(), probes[1].end()), bound);
        EXPECT_EQ(std::count(probes[1].begin(), probes[1].end(), NOW + row.start), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, QuickPassTest,
                         ::testing::Values(QuickPassRow{1, 10, false}, QuickPassRow{2, 20, false},
                                           QuickPassRow{3, 30, false}, QuickPassRow{7, 70, false},
                                           QuickPassRow{12, 120, false},
                                           QuickPassRow{0, 1000, false}, QuickPassRow{3, 30, true},
                                           QuickPassRow{12, 120, true}));

// A move of the availability space reports the machines it charges to the
// machine lists of the search under way, which read those again at the
// next probe and keep the others: r0's end frees a starter on m0.
TEST_F(TopDogSearchTest, AMoveOfTheSpaceVoidsTheFreeSlotsKeptForWhatItCharges) {
    VirtualSpaces *vs = virtual_spaces();
    ClusterAvailabilityVSpace *cas = space();
    const int first = vs->current_index, last = vs->last_index;
    placement::SlotMachines kept;
    placement::QuickTopDogProbe::machines = &kept;
    const int tds = hard->addVirtualSpace(NOW);
    vs->current_index = vs->last_index = tds;
    auto entry = [&](int i) {
        return placement::SlotMachines::Entry{m(i), m(i)->runclasses.do_find(cls->name)};
    };
    kept.begin_probe();
    const int m0 = kept.free_slots(entry(0), 1, false), m2 = kept.free_slots(entry(2), 1, false);
    EXPECT_EQ(kept.reads(), 2);
    cas->setCurrentIndex(ClusterAvailabilitySpaceIter(0, cas));  // r0 ends
    EXPECT_EQ(vs->time(vs->current_index), NOW + 100);
    kept.begin_probe();
    EXPECT_EQ(kept.free_slots(entry(0), 1, false), m0 + 1) << "m0 is read again";
    EXPECT_EQ(kept.free_slots(entry(2), 1, false), m2);
    EXPECT_EQ(kept.reads(), 3) << "m2 is kept";
    cas->setCurrentIndex(ClusterAvailabilitySpaceIter(-1, cas));
    placement::QuickTopDogProbe::machines = nullptr;
    hard->removeVirtualSpace(vs->current_index);
    vs->current_index = first;
    vs->last_index = last;
}

TEST_F(TopDogSearchTest, TheSearchStopsAtTheFastPathInterrupt) {
    cmStep *s = make_step({}, Step::IDLE, 50, false);
    const int spaces = (space(), virtual_spaces()->count);
    negotiator->fastpath_step_arrived = true;
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(search(s), nullptr);
    EXPECT_TRUE(negotiator->dispatch_interrupted.load());
    EXPECT_EQ(fit->calls, 0) << "no placement is tried";
    EXPECT_EQ(virtual_spaces()->count, spaces);
    EXPECT_TRUE(
        log.contains("FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n"));
    negotiator->fastpath_step_arrived = false;
    negotiator->dispatch_interrupted = false;
}

TEST_F(TopDogTestCluster, AnEmptyClusterMakesNoTopDog) {
    cmStep *s = make_step({}, Step::IDLE, 50, false);
    EXPECT_EQ(search(s), nullptr);
    EXPECT_EQ(virtual_spaces()->count, 1);
    EXPECT_EQ(fit->calls, 0);
}

TEST_F(TopDogSearchTest, WithdrawingATopDogLeavesEveryAmountAsBefore) {
    VirtualSpaces *vs = virtual_spaces();
    space();
    const int spaces = vs->count;
    const auto before = amounts();
    const int containers = space()->container_count;
    for (int width : {1, 2, 3}) {
        SCOPED_TRACE(width);
        cmStep *s = make_step({}, Step::IDLE, 50, false);
        fit->width[s] = width;
        s->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
        s->initializeScaleAcrossStepData();
        TopDog *td = search(s);
        ASSERT_NE(td, nullptr);
        EXPECT_NE(amounts(), before);
        hard->removeTopDogConsumer(td);
        EXPECT_EQ(s->getScaleAcross()._prior_top_dog_start, td->getStartTime());
        EXPECT_EQ(vs->count, spaces) << "its space is removed";
        EXPECT_EQ(amounts(), before);
        EXPECT_EQ(negotiator->resource_list.size(), 0);
        EXPECT_EQ(space()->container_count, containers);
        EXPECT_EQ(cls->top_dogs, 0);
        for (int i = 0; i < 3; i++) EXPECT_EQ(m(i)->top_dogs.count(), 0);
        EXPECT_EQ(s->_top_dog, nullptr);
        EXPECT_TRUE(s->_node_usages.empty()) << "the planned assignment is withdrawn";
        delete td;
    }
}

TEST_F(TopDogSearchTest, APreemptedStepGetsNoPlannedAssignment) {
    cmStep *s = make_step({1}, Step::PREEMPTED, 50, false);
    TopDog *td = search(s);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->getStartTime(), NOW + 100);
    ASSERT_EQ(s->_node_usages.size(), 1u);
    ASSERT_EQ(s->_node_usages[0].size(), 1u);
    EXPECT_EQ(s->_node_usages[0][0].machine, m(1)) << "its own machines are kept";
}

TEST_F(TopDogSearchTest, ACoscheduledSetGetsOneTopDogPerStepAtOneSpace) {
    cmStep *a = job_step(1, {}, Step::IDLE, 50);
    cmStep *b = job_step(2, {}, Step::IDLE, 50);
    for (cmStep *s : {a, b}) s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
    b->_considered_in_pass = 1;  // the set is counted once in its class
    fit->width[a] = 2;
    TopDog *last = search(a);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->_step, b) << "the last one made is returned";
    ASSERT_NE(a->_top_dog, nullptr);
    EXPECT_EQ(a->_top_dog->getStartTime(), NOW + 200);
    EXPECT_EQ(a->_top_dog->virtual_space_index, last->virtual_space_index);
    EXPECT_EQ(last->getStartTime(), NOW + 200);
    EXPECT_EQ(negotiator->resource_list.size(), 2);
    EXPECT_EQ(cls->top_dogs, 1);
}

TEST_F(TopDogTestCluster, TopDogDataIsLoggedAgainstTheLastCycle) {
    cmStep *s = make_step({0}, Step::IDLE, 50, false);
    TopDog td(s);
    td.setStartTime(NOW + 100);
    LogCapture log(D_NEGOTIATE);
    hard->printTopDogData(&td);
    std::string id = s->id().data();
    EXPECT_TRUE(
        log.contains("TD: Step " + id + " is a new top dog. Start time is " + when(NOW + 100)));
    hard->setTopDogData(&td);
    EXPECT_EQ(s->top_dog_mark, 1);
    EXPECT_EQ(s->top_dog_start, NOW + 100);
    EXPECT_EQ(s->_top_dog, nullptr) << "only a persistent top dog stays on its step";
    struct {
        long start;
        const char *line;
    } cases[] = {{NOW + 100, " remains a top dog, no change in start time."},
                 {NOW + 130, " remains a top dog, start time increased by 30 seconds."},
                 {NOW + 90, " remains a top dog, start time decreased by 10 seconds."}};
    for (auto &c : cases) {
        td.setStartTime(c.start);
        hard->printTopDogData(&td);
        EXPECT_TRUE(log.contains("TD: Step " + id + c.line + " Start time is " + when(c.start)))
            << c.line;
    }
    td.persistent = 1;
    hard->setTopDogData(&td);
    EXPECT_EQ(s->_top_dog, &td);
    hard->clearTopDogData(&td);
    EXPECT_EQ(s->top_dog_mark, 0);
    EXPECT_EQ(s->top_dog_start, 0);
    EXPECT_EQ(s->_top_dog, nullptr);
}

// ------------------------------------------------------------ persistent

class PersistentTopDogTest : public TopDogTestCluster {
  public:
    // A persistent top dog of a step on m0 starting at start.
    TopDog *persistent(long start, int fudge) {
        cmStep *s = make_step({0}, Step::IDLE, 50, false);
        s->_wall_clock_fudge = fudge;
        TopDog *td = new TopDog(s);
        td->setStartTime(start);
        td->persistent = 1;
        negotiator->persistent_top_dogs.insert(td);
        kept.push_back(td);
        return td;
    }
    void restore() {
        space();
        mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
        hard->initializePersistentTopDogs();
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "test");
    }
};

TEST_F(PersistentTopDogTest, RestoredWithEnoughFudgeAndReleasedWithout) {
    TopDog *ahead = persistent(NOW + 500, 0);
    TopDog *covered = persistent(NOW - 10, 30);
    TopDog *short_of = persistent(NOW - 10, 5);
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    restore();
    VirtualSpaces *vs = virtual_spaces();
    EXPECT_EQ(negotiator->persistent_top_dogs.size(), 0);

    EXPECT_EQ(ahead->getStartTime(), NOW + 500) << "a start ahead is kept";
    ASSERT_GE(ahead->virtual_space_index, 1);
    EXPECT_EQ(vs->time(ahead->virtual_space_index), NOW + 500);

    EXPECT_EQ(covered->getStartTime(), NOW + 1) << "one second after now";
    EXPECT_EQ(covered->_step->_wall_clock_fudge, 19) << "30 less the 11 seconds of delay";
    ASSERT_GE(covered->virtual_space_index, 1);
    EXPECT_EQ(vs->time(covered->virtual_space_index), NOW + 1);
    EXPECT_EQ(m(0)->steps_running.getVirtual(covered->virtual_space_index), 1)
        << "its step is charged from its start";

    EXPECT_EQ(short_of->_step->_wall_clock_fudge, 0);
    EXPECT_EQ(short_of->persistent, 0);
    EXPECT_EQ(short_of->getStartTime(), NOW - 10) << "the old start is kept";
    EXPECT_EQ(negotiator->resource_list.locate(short_of), -1);
    EXPECT_TRUE(short_of->_step->_node_usages.empty()) << "its planned assignment is withdrawn";
    std::string id = short_of->_step->id().data();
    EXPECT_TRUE(
        log.contains("TD: remaining persistent fudge of 5s is not enough to account for "
                     "11s of increase in start time for step " +
                     id + "\n"));
    EXPECT_TRUE(log.contains("TD: top-dog " + id + " can not be moved to a new time.\n"));
    EXPECT_TRUE(log.contains("TD: top-dog " + id +
                             " can not be restored. releasing its "
                             "resources.\n"));
    EXPECT_EQ(negotiator->resource_list.size(), 2);
    EXPECT_EQ(cls->top_dogs, 2);
    EXPECT_EQ(vs->current_index, 0);
    EXPECT_EQ(vs->last_index, 0);
}

TEST_F(PersistentTopDogTest, AReleasedTopDogNamesTheOneItWouldRunInto) {
    TopDog *late = persistent(NOW - 10, 0);
    TopDog *next = persistent(NOW + 20, 0);
    LogCapture log(D_NEGOTIATE);
    restore();
    EXPECT_EQ(late->persistent, 0);
    EXPECT_TRUE(log.contains(std::string("TD: top-dog ") + late->_step->id().data() +
                             " with new start_time=1000001 end_time=1000051 interferes with "
                             "top-dog " +
                             next->_step->id().data() + " start_time=1000020 end_time=1000070\n"));
}

}  // namespace
