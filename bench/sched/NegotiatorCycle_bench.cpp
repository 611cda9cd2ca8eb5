// The negotiator's scheduling cycle on synthetic workloads (SchedWorkload.h):
//   Classic    the default scheduler's negotiation cycle;
//   MainPass   one backfill cycle with MAX_TOP_DOGS 0: every idle step
//              decided against the machines as they are now;
//   FullPass   one backfill cycle on a cluster full of running steps with
//              spread end times, MAX_TOP_DOGS 1, 10 and 100: the
//              availability space, the top-dog searches and the backfill
//              test all run;
//   LaterPass  a later backfill cycle over the same queue, MAX_TOP_DOGS 0:
//              the intake and a first cycle are not timed, then one in
//              twenty of the steps that cycle started ends (their schedd's
//              completion reports, applied as the negotiator applies them
//              between cycles), and the next cycle is timed. It starts
//              steps on the initiators the ended steps gave back and decides
//              every other idle step again, against the machines and with
//              the records of the first cycle's decisions: what each cycle
//              after the first is at a site whose queue is deeper than its
//              cluster, where a cycle sees a few steps end and most of the
//              queue wait again. "started" counts the steps it started,
//              "ended" those ended before it, "queued" the idle steps it
//              met.
// Each iteration builds its negotiator afresh (not timed) and times one
// cycle. Counters: the steps queued and started, the top dogs made, and the
// bytes held per queued step, measured around the intake by the heap's
// count of allocated bytes and by the resident size, and by the heap's count
// after the cycle (what the waiting steps hold once decided, with what the
// cycle keeps). Every debug category
// is off unless the case's name ends in "/log" (D_NEGOTIATE on, the text
// formatted and dropped).
//
// Nothing here opens a port or starts a daemon; the negotiator's private
// configuration is written below the build directory. scripts/sched-bench.sh
// builds and runs it and prints the table.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "bench/sched/SchedWorkload.h"
#include "coremz/runtime/ControlHold.h"

// ------------------------------------------------------ allocation count
namespace {
std::atomic<long long> g_allocations{0};
}

void *operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

namespace {

using sched_workload::Plan;

std::string scratch_root() { return std::string(MIROZ_BINARY_DIR) + "/bench-scratch"; }

class BenchWorkload : public SchedWorkload {
  public:
    void TestBody() override {}
    std::string scratch_parent() const override { return scratch_root(); }
};

enum Kind { CLASSIC, MAIN_PASS, FULL_PASS, LATER_PASS };

struct Case {
    std::string name;
    Kind kind;
    Plan plan;
    bool log = false;
};

const char *not_built() {
#if defined(MIROZ_BENCH_PendingCycle)
    return "the backfill cycle is not built in this tree (cm/PendingCycle.cpp)";
#elif defined(MIROZ_BENCH_PendingPlacement) || defined(MIROZ_BENCH_PendingPlacementMethods)
    return "the backfill placement is not built in this tree (cm/PendingPlacement*.cpp)";
#elif defined(MIROZ_BENCH_PendingStartColl)
    return "the start collection is not built in this tree (cm/PendingStartColl.cpp)";
#else
    return nullptr;
#endif
}
const char *top_dogs_not_built() {
#if defined(MIROZ_BENCH_PendingTopDog)
    return "the top-dog search is not built in this tree (cm/PendingTopDog.cpp)";
#else
    return nullptr;
#endif
}

// SCHED_BENCH_DECISIONS=<directory>: each case's decisions of its first
// cycle (SchedWorkload::decisions) go to <directory>/<case name>.txt, the
// slashes of the name turned into dots, so two trees' decisions can be
// compared with diff; a case that makes top dogs writes the machines each
// holds beside them (<case name>.topdogs.txt). With SCHED_BENCH_REASONS=1 every queued step's
// query messages go beside them (<case name>.reasons.txt).
void write_decisions(const char *dir, const std::string &name, const std::string &text) {
    std::string file = name;
    for (char &ch : file)
        if (ch == '/') ch = '.';
    std::ofstream(std::string(dir) + "/" + file + ".txt") << text;
}

void run_case(benchmark::State &state, const Case &c) {
    if (c.kind != CLASSIC) {
        const char *why = not_built();
        if (why == nullptr && c.kind == FULL_PASS) why = top_dogs_not_built();
        if (why != nullptr) {
            state.SkipWithError(why);
            for (auto _ : state) {
            }
            return;
        }
    }
    double started = 0, top_dogs = 0, queued = 0, heap = 0, resident = 0, allocs = 0, log_bytes = 0,
           held = 0, ended = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto w = std::make_unique<BenchWorkload>();
        long long log_total = 0;
        {
            sched_workload::QuietLog quiet(0);
            w->SetUp();
            const long long a0 = g_allocations.load();
            w->build(c.plan);
            allocs += static_cast<double>(g_allocations.load() - a0);
            int started_before = 0;
            size_t idle_before = w->queued.size();
            if (c.kind == LATER_PASS) {
                // The machines last changed a second before the first
                // cycle, as a site's machines report between cycles: a map
                // made in the second of a change counts as older than the
                // change, and whether the two passes share a clock second
                // must not decide that the later one makes every map again.
                w->negotiator->scheduler->machine_change_time -= 1;
                {
                    ControlHold control;
                    w->negotiator->scheduler->do_dispatching();
                }
                ended += w->end_started(20);
                started_before = w->started();
                idle_before = w->queued.size() - static_cast<size_t>(started_before);
            }
            {
                sched_workload::QuietLog cycle_log(c.log ? D_NEGOTIATE : 0);
                // With the process-wide control, as the dispatching thread
                // runs it.
                ControlHold control;
                state.ResumeTiming();
                w->negotiator->scheduler->do_dispatching();
                state.PauseTiming();
                held += static_cast<double>(sched_workload::heap_bytes() - w->heap_before_intake);
                log_total = cycle_log.sink->bytes;
            }
            if (const char *dir = std::getenv("SCHED_BENCH_DECISIONS"); dir && *dir && n == 0) {
                write_decisions(dir, c.name, w->decisions());
                if (w->top_dogs() > 0)
                    write_decisions(dir, c.name + "/topdogs", w->top_dog_machines());
                if (const char *r = std::getenv("SCHED_BENCH_REASONS"); r && *r == '1')
                    write_decisions(dir, c.name + "/reasons", w->reasons());
            }
            started += w->started() - started_before;
            top_dogs += w->top_dogs();
            queued += static_cast<double>(idle_before);
            heap += static_cast<double>(w->intake_heap);
            resident += static_cast<double>(w->intake_resident);
            log_bytes += static_cast<double>(log_total);
            n++;
            w->TearDown();
        }
        w.reset();
        malloc_trim(0);
        state.ResumeTiming();
    }
    if (n == 0) return;
    const double steps = c.plan.steps > 0 ? c.plan.steps : 1;
    state.counters["steps"] = c.plan.steps;
    state.counters["machines"] = c.plan.machines;
    state.counters["queued"] = queued / n;
    state.counters["started"] = started / n;
    state.counters["top_dogs"] = top_dogs / n;
    state.counters["heap_B_per_step"] = heap / n / steps;
    state.counters["rss_B_per_step"] = resident / n / steps;
    // After the cycle, everything the cycle left included.
    state.counters["held_B_per_step"] = held / n / steps;
    state.counters["allocs_per_step"] = allocs / n / steps;
    if (c.log) state.counters["log_bytes"] = log_bytes / n;
    if (c.kind == LATER_PASS) state.counters["ended"] = ended / n;
}

Plan plan_of(int steps, int machines, int scheduler, bool full, int top_dogs, int group_size,
             bool expressions) {
    Plan s;
    s.steps = steps;
    s.machines = machines;
    s.scheduler = scheduler;
    s.full = full;
    s.max_top_dogs = top_dogs;
    s.group_size = group_size;
    s.expressions = expressions;
    // SCHED_BENCH_SEED: another fixed workload of the same sizes (1 when
    // unset), so decisions can be compared over several workloads.
    if (const char *v = std::getenv("SCHED_BENCH_SEED"); v && std::strtoull(v, nullptr, 10) > 0)
        s.seed = std::strtoull(v, nullptr, 10);
    return s;
}

std::string size_name(int steps, int machines) {
    auto k = [](int v) {
        if (v >= 1000000 && v % 1000000 == 0) return std::to_string(v / 1000000) + "M";
        if (v >= 1000 && v % 1000 == 0) return std::to_string(v / 1000) + "k";
        return std::to_string(v);
    };
    return k(steps) + "x" + k(machines);
}

// The cases, named after the sizes they run at. SCHED_BENCH_SCALE divides
// every step and machine count (1: the sizes the aims are stated for);
// SCHED_BENCH_BACKFILL_SCALE divides those of the backfill cases further.
std::vector<Case> cases(int scale, int backfill_scale) {
    std::vector<Case> out;
    const int G = 50;  // machines per homogeneous group
    auto add = [&](const std::string &prefix, const std::string &suffix, Kind kind, Plan plan,
                   bool log = false) {
        const int d = kind == CLASSIC ? scale : scale * backfill_scale;
        plan.steps = plan.steps / d > 0 ? plan.steps / d : 1;
        plan.machines = plan.machines / d > 4 ? plan.machines / d : 4;
        out.push_back(
            {prefix + "/" + size_name(plan.steps, plan.machines) + suffix, kind, plan, log});
    };
    const int BF = Scheduler::BACKFILL, HD = Scheduler::HOLD_AND_DEFER;
    // The two sizes of the aims, homogeneous groups, with expressions.
    for (auto [steps, machines] : {std::pair{10000, 1000}, std::pair{100000, 10000}}) {
        add("Classic", "", CLASSIC, plan_of(steps, machines, HD, false, 0, G, true));
        add("MainPass", "", MAIN_PASS, plan_of(steps, machines, BF, false, 0, G, true));
        add("LaterPass", "", LATER_PASS, plan_of(steps, machines, BF, false, 0, G, true));
        for (int td : {1, 10, 100})
            add("FullPass", "/topdogs" + std::to_string(td), FULL_PASS,
                plan_of(steps, machines, BF, true, td, G, true));
    }
    // Distinct machines, and no expressions, at the smaller size.
    add("Classic", "/distinct", CLASSIC, plan_of(10000, 1000, HD, false, 0, 0, true));
    add("MainPass", "/distinct", MAIN_PASS, plan_of(10000, 1000, BF, false, 0, 0, true));
    add("Classic", "/noexpr", CLASSIC, plan_of(10000, 1000, HD, false, 0, G, false));
    add("MainPass", "/noexpr", MAIN_PASS, plan_of(10000, 1000, BF, false, 0, G, false));
    // What the log costs.
    add("Classic", "/log", CLASSIC, plan_of(10000, 1000, HD, false, 0, G, true), true);
    add("MainPass", "/log", MAIN_PASS, plan_of(10000, 1000, BF, false, 0, G, true), true);
    // Series: steps at 1k machines, machines at 10k steps. 1M steps hold
    // about 7 GB (some 7 KB a step), too much beside the other work of a
    // shared machine; SCHED_BENCH_SERIES_STEPS names other sizes.
    std::vector<int> steps_series = {1000, 10000, 100000, 200000};
    if (const char *list = std::getenv("SCHED_BENCH_SERIES_STEPS"); list && *list) {
        steps_series.clear();
        for (const char *p = list; *p;) {
            char *end = nullptr;
            long v = std::strtol(p, &end, 10);
            if (end == p) break;
            if (v > 0) steps_series.push_back(static_cast<int>(v));
            p = *end ? end + 1 : end;
        }
    }
    for (Kind kind : {CLASSIC, MAIN_PASS}) {
        const std::string k = kind == CLASSIC ? "Classic" : "MainPass";
        const int sched = kind == CLASSIC ? HD : BF;
        for (int steps : steps_series)
            add("SeriesSteps/" + k, "", kind, plan_of(steps, 1000, sched, false, 0, G, true));
        for (int machines : {100, 1000, 10000})
            add("SeriesMachines/" + k, "", kind,
                plan_of(10000, machines, sched, false, 0, G, true));
    }
    for (int steps : steps_series)
        add("SeriesSteps/LaterPass", "", LATER_PASS, plan_of(steps, 1000, BF, false, 0, G, true));
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    mkdir(scratch_root().c_str(), 0700);
    auto divisor = [](const char *name) {
        const char *v = std::getenv(name);
        return v && std::atoi(v) > 0 ? std::atoi(v) : 1;
    };
    static std::vector<Case> all =
        cases(divisor("SCHED_BENCH_SCALE"), divisor("SCHED_BENCH_BACKFILL_SCALE"));
    for (const Case &c : all) {
        // One cycle per iteration; small cases get a few to steady the
        // figure.
        const int iterations = c.plan.steps <= 2000 ? 5 : c.plan.steps <= 20000 ? 2 : 1;
        benchmark::RegisterBenchmark(c.name.c_str(),
                                     [&c](benchmark::State &st) { run_case(st, c); })
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
