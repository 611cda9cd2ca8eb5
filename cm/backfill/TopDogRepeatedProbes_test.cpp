// The full top-dog search with the scheduler's own placement: a probe made
// again where the last one was refused (the TD space did not move: the
// event probed has the time of the one before) takes that refusal instead
// of placing again. Whatever the search finds, its start and the windows
// on the axis are those of the search that places at every probe (a
// D_NEGOTIATE log turns the shortcut off); where the full search decides,
// so are the reasons the job query shows (in order), the schedule result
// and the count of placements.
//
// The cluster: m0 full until +100, m1 until +200 and m2 until +300 (four
// steps each, ending together: four events of one time); windows of r1
// (m0, from +400), r2 (m1, from +150) and r3 (m2, from +250), each for
// 100 s. A step bound firm to r1 that needs two machines is refused at
// every probe: by r1 holding m0 alone, and by r2 and r3 holding m1 and m2
// over some of the probes only, so that the reasons of one probe differ
// from those of the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/HardPlacementSteps.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/TopDog.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/BackfillTestCluster.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/StepScheduleResult.h"
#include "testing/LogCapture.h"

namespace {

// The scheduler's placement, counted outside the quick pass.
class CountingHard : public Hard {
  public:
    Accumulator *schedule_step(cmStep *step, int mode) override {
        if (!placement::QuickTopDogProbe::on) calls++;
        return Hard::schedule_step(step, mode);
    }
    int calls = 0;
};

class TopDogRepeatedProbesTest : public BackfillTestCluster {
  public:
    Hard *makeScheduler() override { return counting = new CountingHard; }

    void SetUp() override {
        BackfillTestCluster::SetUp();
        SchedulingReasons::clear();
        open_limits();
        negotiator->longest_wall_clock_limit = 600;
        for (int i = 0; i < 3; i++) {
            m(i)->max_starters = 4;
            m(i)->state_flags |= cmMachine::ON_SERVERPATH;
            negotiator->serverpath.do_enqueue(m(i), m(i));
        }
    }

    void TearDown() override {
        drop_windows();
        drop_reservations();
        for (int i = 0; i < 3; i++) negotiator->serverpath.do_dequeue(m(i));
        SchedulingReasons::clear();
        BackfillTestCluster::TearDown();
    }

    // The windows the search put on the axis, off it again (and off the
    // machines' counters), so that the next search starts from the same
    // axis.
    void drop_windows() {
        hard->clearReservationVirtualSpace();
        delete_windows();
    }

    // A step needing `machines` machines (one task each) for run seconds,
    // mapped on every machine; bound firm to reservation when named.
    cmStep *step_needing(int machines, int run, const char *reservation) {
        cmStep *s = make_step({}, Step::IDLE, run, false);
        s->_node_usages.clear();
        UiLink<Node> *cur = nullptr;
        Node *n = s->nodes._list.next(cur);
        n->min_instances = n->max_instances = machines;
        s->dropNodeMachines(0, s->_node_machines.size());
        s->_node_machines.resize(1);
        s->_node_machines[0] = new BitVector(64, 0);
        for (int i = 0; i < 3; i++) s->_node_machines[0]->set(m(i)->machine_index);
        s->max_cluster_tasks = s->max_cluster_tasks_virtual = 100000;
        if (reservation != nullptr) {
            s->reservation_id = reservation;
            s->reservation_binding = Reservation::BIND_FIRM;
        }
        return s;
    }

    // What one search of s leaves, as its step's decision would take it:
    // its start (or none), the reasons in order, the schedule result's
    // global text and machine entries, the placements counted and the
    // windows on the axis.
    struct Outcome {
        std::string start, text, axis;
        int64_t placements = 0;
        int calls = 0;
    };
    Outcome search(cmStep *s, uint64_t log) {
        SchedulingReasons::clear();
        counting->calls = 0;
        const int64_t counter = hard->placement_counter;
        StepScheduleResult::setupScheduleResult(s);
        TopDog *td = nullptr;
        {
            LogCapture capture(log);
            s->stepLock().pr_promote();
            td = hard->compute_top_dog_start_time(s);
            s->stepLock().v();
        }
        Outcome o;
        o.calls = counting->calls;
        o.start = td != nullptr ? "start +" + std::to_string(td->getStartTime() - NOW) : "none";
        o.placements = hard->placement_counter - counter;
        for (const string &r : SchedulingReasons::reasons) o.text += r.data();
        const StepScheduleResult *r = StepScheduleResult::current();
        o.text += "global: " + std::string(r->globalText().data()) + "\n";
        for (const auto &[machine, entry] : r->machines) {
            o.text += "entry " + machine + " met " + std::to_string(entry.tasks_met) + "\n";
            for (const auto &[code, why] : entry.reasons) o.text += why.data();
        }
        std::vector<std::string> axis;
        for (int i = 0; i < negotiator->resource_list.size(); i++)
            if (auto *a = dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i]))
                axis.push_back(std::string(a->reservation->id.data()) + "@" +
                               std::to_string(a->getStartTime() - NOW));
        std::sort(axis.begin(), axis.end());
        for (const std::string &w : axis) o.axis += "window " + w + "\n";
        StepScheduleResult::transferScheduleResult();
        if (td != nullptr) {
            hard->removeTopDogConsumer(td);
            delete td;
        }
        drop_windows();
        return o;
    }

    CountingHard *counting = nullptr;
};

TEST_F(TopDogRepeatedProbesTest, ARepeatedProbeTakesTheRefusalAndTheSearchLeavesWhatItLeftBefore) {
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 4; k++) running_step({i}, NOW + 100 * (i + 1));
    reserve("s0.1.r", NOW + 400, 100, {0}, Reservation::BIND_FIRM);
    reserve("s0.2.r", NOW + 150, 100, {1}, Reservation::BIND_FIRM);
    reserve("s0.3.r", NOW + 250, 100, {2}, Reservation::BIND_FIRM);
    struct Row {
        const char *name;
        int machines, run;
        const char *reservation;
        bool found;  // the search finds a start
    };
    const std::vector<Row> rows = {
        {"bound firm, refused at every probe", 2, 50, "s0.1.r", false},
        {"bound firm, placed on its machines", 1, 50, "s0.1.r", true},
        {"unbound, refused at every probe", 4, 50, nullptr, false},
        {"unbound, placed where the windows leave room", 2, 50, nullptr, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cmStep *s = step_needing(row.machines, row.run, row.reservation);
        const Outcome full = search(s, D_NEGOTIATE);
        const Outcome shortcut = search(s, 0);
        EXPECT_EQ(shortcut.start, full.start);
        EXPECT_EQ(shortcut.axis, full.axis);
        EXPECT_EQ(shortcut.start.rfind(row.found ? "start" : "none", 0), 0u) << shortcut.start;
        // Where the quick pass decides (an unbound step that finds a start)
        // it keeps no reasons and counts its placements its own way.
        if (row.reservation == nullptr && row.found) continue;
        // Elsewhere the full search decides and counts the placements of
        // every probe, and the reasons are those the job query shows.
        EXPECT_EQ(shortcut.text, full.text);
        EXPECT_EQ(shortcut.placements, full.placements);
        if (row.found) continue;
        EXPECT_LT(shortcut.calls, full.calls) << "some probe was made again";
        // The reasons of probes at different times: r2 holds m1 over some,
        // r3 holds m2 over others.
        if (row.reservation != nullptr) {
            for (const char *held : {"m1 because it would overlap with reservation s0.2.r",
                                     "m2 because it would overlap with reservation s0.3.r"})
                EXPECT_NE(full.text.find(held), std::string::npos) << full.text;
        }
    }
}

}  // namespace
