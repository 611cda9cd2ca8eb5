// The Zorbane side of the negotiator's cycle against a running simulator
// (mzzbsim serve), for machines of 4x4x8 and 8x8x8 base partitions made by
// the simulator's generator, each with 500 partitions (a fifth whole base
// partitions of another site, the rest small partitions of one node card,
// a tenth of those ours and booted) and 1,000 idle Zorbane steps of mixed
// sizes, shapes and connections; reuse off and on. Lines printed:
//
//   <machine> <reuse> prepare_ms   the first load in scheduling mode (the
//                                  machine, its topology and wiring tables)
//   <machine> <reuse> prepare_kb   what the load added to the heap (to the
//                                  resident size under a sanitizer)
//   <machine> <reuse> floor_ms     one bare walk over the same machine and
//                                  partitions through the bridge calls (the
//                                  machine, every base partition with its
//                                  node cards, switch and wire, the
//                                  partitions of the cycle's state mask
//                                  and the jobs), the median of the rounds
//   <machine> <reuse> cycle_ms     the cycle start (cmZbCycleStart::run),
//                                  the median of the rounds after the first
//   <machine> <reuse> first_ms     the first cycle start (reuse off frees
//                                  our idle partitions there)
//   <machine> <reuse> ratio        cycle_ms / floor_ms (target at most 3)
//   <machine> <reuse> place_us     the placement of one idle step, the
//                                  mean over the 1,000
//   <machine> <reuse> placed       steps that found a partition
//
// ZB_BENCH_ROUNDS (default 7) sets the rounds; ZB_BENCH_MACHINES ("4x4x8
// 8x8x8") the machines. Nothing here runs in the test suite.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbBridgeData.h"
#include "cm/zorbane/cmZbCycleStart.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbManager.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "coremz/model/ZbManager.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"
#include "zbridge/ZbSimMachine.h"
#include "zbridge/ZbSimProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The heap in use (malloc's count; the resident size where a sanitizer's
// allocator keeps malloc's count at 0).
size_t heap_bytes() {
    struct mallinfo2 mi = mallinfo2();
    const size_t heap = mi.uordblks + mi.hblkhd;
    if (heap > 0) return heap;
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

std::string bp_id(int x, int y, int z) {
    char b[16];
    std::snprintf(b, sizeof b, "R%d%d%d", x, y, z);
    return b;
}

// The machine and its 500 partitions.
std::string description(int X, int Y, int Z) {
    std::ostringstream d;
    d << zbsim::generate(X, Y, Z);
    const int bps = X * Y * Z;
    auto bp = [&](int i) { return bp_id(i % X, (i / X) % Y, (i / X) / Y); };
    int made = 0;
    // 100 whole base partitions of another site.
    for (int i = 0; i < 100; i++, made++)
        d << "partition id=SITE" << i << " state=0 conn=0 desc=Site%20Partition small=0 "
          << "owner=root bps=" << bp(i % bps) << " ionodesets=8\n";
    // 400 small partitions of one node card, spread over the machine; every
    // tenth ours and booted.
    for (int i = 0; made < 500; i++, made++) {
        char nc[8];
        std::snprintf(nc, sizeof nc, "N%02d", i % 16);
        const bool ours = i % 10 == 0;
        d << "partition id=SMALL" << i << " state=" << (ours ? 2 : 0)
          << " conn=0 desc=" << (ours ? "Mirozen%20Partition" : "Site%20Partition")
          << " small=1 owner=root bps=" << bp((i / 16 * 7) % bps) << " nodecards=" << nc
          << " ionodes=" << nc << "-J00," << nc << "-J01 ionodesets=2\n";
    }
    return d.str();
}

// The bare walk: the same records through the same bridge calls, nothing
// kept.
int bare_walk() {
    int seen = 0;
    rm_ZB_t *zb = nullptr;
    if (rm_get_ZB_p.load()(&zb) != 0) return -1;
    int n = 0;
    zb_get(zb, 1002, &n);
    for (int i = 0, f = 1003; i < n; i++, f = 1004) {
        void *rec = nullptr;
        if (zb_get(zb, f, &rec) != 0 || rec == nullptr) break;
        string id;
        int state = 0;
        zb_get_text(rec, 2000, id);
        zb_get(rec, 2001, &state);
        rm_nodecard_list_t *cards = nullptr;
        if (rm_get_nodecards_p.load()(id.data(), &cards) == 0 && cards != nullptr) {
            int k = 0;
            zb_get(cards, 3000, &k);
            for (int j = 0, g = 3001; j < k; j++, g = 3002) {
                void *card = nullptr;
                if (zb_get(cards, g, &card) != 0 || card == nullptr) break;
                string cid;
                zb_get_text(card, 4000, cid);
                seen++;
            }
            rm_free_nodecard_list_p.load()(cards);
        }
        seen++;
    }
    zb_get(zb, 1005, &n);
    for (int i = 0, f = 1006; i < n; i++, f = 1007) {
        void *rec = nullptr;
        if (zb_get(zb, f, &rec) != 0 || rec == nullptr) break;
        string id;
        zb_get_text(rec, 6000, id);
        seen++;
    }
    zb_get(zb, 1008, &n);
    for (int i = 0, f = 1009; i < n; i++, f = 1010) {
        void *rec = nullptr;
        if (zb_get(zb, f, &rec) != 0 || rec == nullptr) break;
        string id;
        zb_get_text(rec, 7000, id);
        seen++;
    }
    rm_free_ZB_p.load()(zb);
    rm_partition_list_t *parts = nullptr;
    if (rm_get_partitions_p.load()(118, &parts) == 0 && parts != nullptr) {
        zb_get(parts, 9000, &n);
        for (int i = 0, f = 9001; i < n; i++, f = 9002) {
            void *rec = nullptr;
            if (zb_get(parts, f, &rec) != 0 || rec == nullptr) break;
            string id;
            int state = 0;
            zb_get_text(rec, 10000, id);
            zb_get(rec, 10001, &state);
            seen++;
        }
        rm_free_partition_list_p.load()(parts);
    }
    rm_job_list_t *jobs = nullptr;
    if (rm_get_jobs_p.load()(4095, &jobs) == 0 && jobs != nullptr) rm_free_job_list_p.load()(jobs);
    return seen;
}

// 1,000 idle Zorbane steps: sizes from 16 to 2048, a fifth by shape, the
// connections in turn.
std::vector<cmStep *> idle_steps(ClassRec *klass) {
    static const int sizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048};
    static const int conns[] = {ZB_MESH, ZB_TORUS, ZB_PREFER_TORUS};
    std::vector<cmStep *> out;
    for (int i = 0; i < 1000; i++) {
        cmStep *s = new cmStep;
        s->get_ref("bench");
        s->number = i;
        s->job_type = 4;
        s->JobIsZorbane = 1;
        s->_class_rec = klass;
        if (i % 5 == 4) {
            s->editStepVars().zb_shape.x = 1 + i % 2;
            s->editStepVars().zb_shape.y = 1;
            s->editStepVars().zb_shape.z = 1 + (i / 5) % 2;
        } else {
            s->editStepVars().zb_size = sizes[i % 8];
        }
        const int size = s->stepVars().zb_size;
        s->editStepVars().zb_connection = size > 0 && size < 512 ? ZB_MESH : conns[i % 3];
        out.push_back(s);
    }
    return out;
}

void run(int X, int Y, int Z, bool reuse, int rounds) {
    char label[64];
    std::snprintf(label, sizeof label, "%dx%dx%d reuse_%s", X, Y, Z, reuse ? "on" : "off");
    ZbSimProcess sim(description(X, Y, Z));
    if (!sim.ok()) {
        std::printf("%s error the simulator did not start\n", label);
        return;
    }
    ZbManager::configure(true, ZbSimProcess::library().c_str(), sim.config().c_str());
    ZbManager::setZbActive(false);
    cmZbCycleStart::partition_reuse = reuse;
    cmZbManager manager;
    std::unique_ptr<cmZbMachine> model(new cmZbMachine());
    cmZbPartitionManager pm(model.get());
    virtual_spaces()->reset(0);

    const size_t before = heap_bytes();
    Clock::time_point t = Clock::now();
    if (manager.loadResources(model.get(), 1) != 0) {
        std::printf("%s error the first load failed\n", label);
        ZbManager::configure(false, "", "");
        return;
    }
    const double prepare = ms_since(t);
    const size_t after = heap_bytes();

    ClassRec klass("bench");
    std::vector<cmStep *> steps = idle_steps(&klass);
    auto pass = [&]() {
        cmZbCycleStart c(&manager, model.get(), &pm);
        c.zorbane_steps = [&](std::vector<cmStep *> &out) {
            for (cmStep *s : steps) {
                s->get_ref("pass");
                out.push_back(s);
            }
        };
        c.starting_steps = [](std::vector<cmZbCycleStart::Starting> &) {};
        c.reserved_partitions = [](const string *, std::vector<ZbPartition *> &) {};
        Clock::time_point s = Clock::now();
        c.run(nullptr);
        return ms_since(s);
    };
    const double first = pass();
    std::vector<double> floor, cycle;
    for (int r = 0; r < rounds; r++) {
        Clock::time_point s = Clock::now();
        bare_walk();
        floor.push_back(ms_since(s));
        cycle.push_back(pass());
    }

    int placed = 0;
    t = Clock::now();
    for (cmStep *s : steps) {
        cmZbPartition *slot = nullptr;
        cmZbPlacement place(model.get(), &pm, slot);
        if (place.schedule(s, 0) == 0 && slot != nullptr) placed++;
        if (slot != nullptr) slot->rel_ref("bench");
    }
    const double place_us = ms_since(t) * 1000.0 / double(steps.size());

    const double f = median(floor), c = median(cycle);
    std::printf("%s prepare_ms %.1f\n", label, prepare);
    std::printf("%s prepare_kb %.0f\n", label, double(after > before ? after - before : 0) / 1024);
    std::printf("%s floor_ms %.2f\n", label, f);
    std::printf("%s first_ms %.2f\n", label, first);
    std::printf("%s cycle_ms %.2f\n", label, c);
    std::printf("%s ratio %.2f\n", label, f > 0 ? c / f : 0.0);
    std::printf("%s place_us %.1f\n", label, place_us);
    std::printf("%s placed %d\n", label, placed);
    std::fflush(stdout);

    for (cmStep *s : steps) {
        s->_class_rec = nullptr;
        s->rel_ref("bench");
    }
    cmZbCycleStart::partition_reuse = false;
    ZbManager::setZbActive(false);
    ZbManager::configure(false, "", "");
}

}  // namespace

int main() {
    const char *r = std::getenv("ZB_BENCH_ROUNDS");
    const int rounds = r != nullptr && std::atoi(r) > 0 ? std::atoi(r) : 7;
    const char *m = std::getenv("ZB_BENCH_MACHINES");
    std::istringstream machines(m != nullptr ? m : "4x4x8 8x8x8");
    std::string shape;
    while (machines >> shape) {
        int x = 0, y = 0, z = 0;
        if (std::sscanf(shape.c_str(), "%dx%dx%d", &x, &y, &z) != 3 || x < 1 || y < 1 || z < 1) {
            std::fprintf(stderr, "not a machine: %s\n", shape.c_str());
            return 2;
        }
        for (bool reuse : {false, true}) run(x, y, z, reuse, rounds);
    }
    return 0;
}
