// The backfill cycle with reservations on the scheduling benchmark's
// workloads (SchedWorkload.h), beside the same cycle without them:
//   FullPass/<size>/res<N>  one backfill cycle (MAX_TOP_DOGS 100) on a
//                           cluster full of running steps that holds N
//                           reservations: a quarter recurring (daily), a
//                           fifth ACTIVE, the rest WAITING, and every fifth
//                           with two idle steps bound to it;
//   MainPass/<size>         one backfill cycle with MAX_TOP_DOGS 0 on the
//                           empty cluster, the yardstick of the make;
//   Make/<size>/res100      one make request by count (10 machines, 25
//                           hours ahead for an hour) on the full cluster
//                           that holds 100 reservations.
// The WAITING and recurring reservations are made as the negotiator makes
// them (MakeReservationRequest, by count, windows from two to 26 hours
// ahead); the ACTIVE ones are set up as a restored ACTIVE reservation
// stands (its window begun, four machines each). A machine can be reserved
// only from the end of its last running step, and with four slots ending
// anywhere within a day few machines are free early on: the makes whose
// windows begin in the first hours of that range are answered -13 (no
// machines), one in five to one in seven of res100's (the counter
// "refused", and a line per set-up with the answers). Each iteration
// builds its negotiator afresh (not timed) and times one cycle or one
// request. RES_BENCH_SCALE divides every step and machine count (1: 100,000
// steps on 10,000 machines). Counters: the reservations made, the make
// requests refused, the steps bound, started and queued.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/sched/SchedWorkload.h"
#include "coremz/runtime/ControlHold.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"

namespace {

using sched_workload::Plan;

std::string scratch_root() { return std::string(MIROZ_BINARY_DIR) + "/bench-scratch"; }

class ReservationWorkload : public SchedWorkload {
  public:
    void TestBody() override {}
    std::string scratch_parent() const override { return scratch_root(); }

    // N reservations as the header says; the counts into made, refused,
    // bound.
    void reserve(int n) {
        saved = cmReservation::settings;
        cmReservation::settings.min_advance_time = 0;
        cmReservation::settings.max_reservations = -1;
        cmReservation::settings.remove_delay = 0;
        // The owner and its group may hold every reservation made here.
        if (UserRec *u = negotiator->do_get_user("u00")) u->max_reservations = 1 << 20;
        if (GroupRec *g = negotiator->do_get_group("No_Group")) g->max_reservations = 1 << 20;
        const int64_t now = time(nullptr);
        const int actives = n / 5;
        size_t next_idle = 0;
        for (int i = 0; i < n; i++) {
            cmReservation *r = nullptr;
            if (i < actives) {
                r = active_reservation(i, now);
            } else {
                // On the minute: a series' first occurrence must be one of
                // its recurrence's times.
                const int64_t start = (now + 7200 + int64_t(i) * 86400 / n) / 60 * 60;
                MakeReservationValues v = by_count(4, start);
                if (i % 4 == 3) {
                    v.recurring = 1;
                    v.recurrence = recurrence_at(v.start_time);
                }
                r = make(v);
            }
            if (r == nullptr) continue;
            if (i % 5 == 4) {
                for (int k = 0; k < 2 && next_idle < queued.size(); k++, next_idle++) {
                    cmStep *s = queued[next_idle];
                    s->contextLock(nullptr);
                    s->requested_reservation_id = r->id;
                    r->bind_step(s);
                    s->contextUnLock(nullptr);
                    bound++;
                }
            }
        }
        if (refused > 0) {
            std::string text;
            for (const auto &[rc, k] : answers)
                text += " " + std::to_string(k) + " x " + std::to_string(rc);
            std::fprintf(stderr, "reservation bench: %d of %d makes refused:%s\n", refused,
                         n - actives, text.c_str());
        }
    }

    // A make request by count of machines for an hour from start.
    MakeReservationValues by_count(int machines, int64_t start) {
        MakeReservationValues v;
        v.start_time = start;
        v.duration = 3600;
        v.data_type = RESERVATION_BY_NODE;
        v.number_of_nodes = machines;
        v.owner = "u00";
        v.group = "No_Group";
        v.administrator = 1;
        v.schedd_host = schedd->name();
        v.submit_host = schedd->name();
        v.number = ++number;
        return v;
    }

    // Runs a make request; the reservation made (null when refused).
    cmReservation *make(const MakeReservationValues &v, int *code = nullptr) {
        MakeReservationRequest req(negotiator, v);
        const int rc = req.run();
        if (code) *code = rc;
        if (rc != 0 || req.made == nullptr) {
            refused++;
            answers[rc]++;
            return nullptr;
        }
        req.made->get_ref("bench");
        kept.push_back(req.made);
        made++;
        return req.made;
    }

    void TearDown() override {
        if (negotiator->reservation_queues) negotiator->reservation_queues->stop();
        for (int i = negotiator->resource_list.size(); i-- > 0;) {
            if (auto *a = dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i])) {
                negotiator->resource_list.remove(i);
                delete a;
            }
        }
        for (cmReservation *r : kept) {
            r->unbind_all_steps();
            r->removeAllMachines();
            r->releaseCounts();
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
            r->rel_ref("bench");
        }
        kept.clear();
        cmReservation::clearReservationSpaces();
        cmReservation::settings = saved;
        SchedWorkload::TearDown();
    }

    int made = 0, refused = 0, bound = 0;

  private:
    // An ACTIVE reservation of four machines whose window began ten
    // minutes ago, as one restored from its schedd's copy stands.
    cmReservation *active_reservation(int i, int64_t now) {
        cmReservation *r = new cmReservation;
        r->get_ref("bench");
        r->id = string(
            (std::string(schedd->name().data()) + "." + std::to_string(900000 + i) + ".r").c_str());
        r->owner = "u00";
        r->start_time = now - 600;
        r->duration = 3600;
        for (int k = 0; k < 4; k++) {
            const size_t at = (static_cast<size_t>(i) * 4 + k) % machines.size();
            r->addMachine(machines[at]);
        }
        r->state = Reservation::ACTIVE;
        negotiator->global_reservation_path.enqueue(r, &r->id);
        kept.push_back(r);
        made++;
        return r;
    }

    // Daily at the start's minute and hour.
    static string recurrence_at(int64_t start) {
        time_t t = static_cast<time_t>(start);
        struct tm tm;
        localtime_r(&t, &tm);
        return string(
            (std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *").c_str());
    }

    std::vector<cmReservation *> kept;
    std::map<int, int> answers;  // the refused makes' answers, counted
    ReservationSettings saved;
    int number = 0;
};

enum Kind { MAIN_PASS, FULL_PASS, MAKE };

struct Case {
    std::string name;
    Kind kind;
    Plan plan;
    int reservations;
};

// SCHED_BENCH_DECISIONS=<directory>: each cycle case's decisions of its
// first iteration go to <directory>/<case name>.txt (slashes turned into
// dots), with the top dogs' machines and, with SCHED_BENCH_REASONS=1, the
// queued steps' query messages beside them, as in the cycle benchmark.
void write_decisions(const char *dir, const std::string &name, const std::string &text) {
    std::string file = name;
    for (char &ch : file)
        if (ch == '/') ch = '.';
    std::ofstream(std::string(dir) + "/" + file + ".txt") << text;
}

void run_case(benchmark::State &state, const Case &c) {
    double made = 0, refused = 0, bound = 0, started = 0, queued = 0, make_rc = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto w = std::make_unique<ReservationWorkload>();
        {
            sched_workload::QuietLog quiet(0);
            w->SetUp();
            w->build(c.plan);
            w->reserve(c.reservations);
            if (c.kind == MAKE) {
                // A day and an hour ahead: past the running steps' ends, so
                // that ten machines are free for it.
                MakeReservationValues v = w->by_count(10, time(nullptr) + 90000);
                int rc = 0;
                state.ResumeTiming();
                w->make(v, &rc);
                state.PauseTiming();
                make_rc += rc;
            } else {
                // With the process-wide control, as the dispatching thread
                // runs it.
                ControlHold control;
                state.ResumeTiming();
                w->negotiator->scheduler->do_dispatching();
                state.PauseTiming();
                if (const char *dir = std::getenv("SCHED_BENCH_DECISIONS"); dir && *dir && n == 0) {
                    write_decisions(dir, c.name, w->decisions());
                    if (w->top_dogs() > 0)
                        write_decisions(dir, c.name + "/topdogs", w->top_dog_machines());
                    if (const char *r = std::getenv("SCHED_BENCH_REASONS"); r && *r == '1')
                        write_decisions(dir, c.name + "/reasons", w->reasons());
                }
            }
            made += w->made;
            refused += w->refused;
            bound += w->bound;
            started += w->started();
            queued += static_cast<double>(w->queued.size());
            n++;
            w->TearDown();
        }
        w.reset();
        malloc_trim(0);
        state.ResumeTiming();
    }
    if (n == 0) return;
    state.counters["machines"] = c.plan.machines;
    state.counters["steps"] = c.plan.steps;
    state.counters["reservations"] = made / n;
    state.counters["refused"] = refused / n;
    state.counters["bound"] = bound / n;
    state.counters["queued"] = queued / n;
    state.counters["started"] = started / n;
    if (c.kind == MAKE) state.counters["make_rc"] = make_rc / n;
}

Plan plan_of(int steps, int machines, bool full, int top_dogs) {
    Plan s;
    s.steps = steps;
    s.machines = machines;
    s.scheduler = Scheduler::BACKFILL;
    s.full = full;
    s.max_top_dogs = top_dogs;
    s.group_size = 50;
    s.expressions = true;
    // SCHED_BENCH_SEED: another fixed workload of the same sizes (1 when
    // unset), as in the cycle benchmark.
    if (const char *v = std::getenv("SCHED_BENCH_SEED"); v && std::strtoull(v, nullptr, 10) > 0)
        s.seed = std::strtoull(v, nullptr, 10);
    return s;
}

std::vector<Case> cases(int scale) {
    const int steps = 100000 / scale > 0 ? 100000 / scale : 1;
    const int machines = 10000 / scale > 4 ? 10000 / scale : 4;
    auto k = [](int v) {
        return v >= 1000 && v % 1000 == 0 ? std::to_string(v / 1000) + "k" : std::to_string(v);
    };
    const std::string size = k(steps) + "x" + k(machines);
    std::vector<Case> out;
    out.push_back({"MainPass/" + size, MAIN_PASS, plan_of(steps, machines, false, 0), 0});
    for (int r : {0, 10, 100})
        out.push_back({"FullPass/" + size + "/res" + std::to_string(r), FULL_PASS,
                       plan_of(steps, machines, true, 100), r});
    out.push_back({"Make/" + size + "/res100", MAKE, plan_of(steps, machines, true, 100), 100});
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    mkdir(scratch_root().c_str(), 0700);
    const char *v = std::getenv("RES_BENCH_SCALE");
    static std::vector<Case> all = cases(v && std::atoi(v) > 0 ? std::atoi(v) : 1);
    for (const Case &c : all) {
        benchmark::RegisterBenchmark(c.name.c_str(),
                                     [&c](benchmark::State &st) { run_case(st, c); })
            ->Iterations(c.plan.steps <= 20000 ? 2 : 1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
