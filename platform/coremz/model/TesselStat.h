// The workload figures of one step on one machine, as the machine's startd
// reports them for the statistics query (QueryTesselStat, 190): CPU time,
// real and virtual memory with their high water, and large page memory.
//
// The query is a QueryParms selecting step ids (BY_STEP). The answer is one
// record per step asked that runs on the machine, then an int: 0 figures
// follow, 2 a step asked does not run there, 3 the cluster does not
// enforce consumable resources, -6 nothing to report, -17 refused.
#ifndef COREMZ_TESSELSTAT_H
#define COREMZ_TESSELSTAT_H

#include <cstdint>

#include "coremz/wire/Context.h"

class TesselStat : public Context {
  public:
    // The ending codes of the answer.
    enum { FIGURES = 0, NOT_RUNNING = 2, NOT_ENFORCED = 3, NOTHING = -6, REFUSED = -17 };

    static constexpr int route_type = MZ_TesselStat;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "TesselStat"; }

    string step_id;
    int cpu_snapshot = 0;          // CPU use now, percent of one processor
    int64_t cpu_total = 0;         // CPU seconds so far
    int real_snapshot = 0;         // resident memory now, kilobytes
    int64_t real_high_water = 0;   // its highest value, kilobytes
    int64_t virtual_snapshot = 0;  // virtual memory now, kilobytes
    int64_t virtual_high_water = 0;
    int large_page_snapshot = 0;  // huge-page memory now, kilobytes

  protected:
    void describe(FieldVisitor &v) override {
        v.field(MZ_TesselStatStep, step_id);
        v.field(MZ_TesselStatCpuSnapshot, cpu_snapshot);
        v.field(MZ_TesselStatCpuTotal, cpu_total);
        v.field(MZ_TesselStatRealSnapshot, real_snapshot);
        v.field(MZ_TesselStatRealHighWater, real_high_water);
        v.field(MZ_TesselStatVirtualSnapshot, virtual_snapshot);
        v.field(MZ_TesselStatVirtualHighWater, virtual_high_water);
        v.field(MZ_TesselStatLargePageSnapshot, large_page_snapshot);
    }
};

#endif
