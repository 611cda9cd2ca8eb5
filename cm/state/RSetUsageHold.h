// The references of a list of processor-affinity bindings (RSetUsagePair:
// the CPUs and the adapter usage of each task instance, one reference
// each), given back with the holder's scope, on every way out, pair by
// pair: the CPUs' reference, then the adapter's, under one label.
//
//     std::vector<RSetUsagePair> pairs;
//     RSetUsageHold held(pairs, "check_rset_usage");
//     machine->checkRSetUsage(..., pairs, ...);   // may throw
//
// A usage taken out of a pair (set to null there) is the taker's.
#ifndef CM_RSETUSAGEHOLD_H
#define CM_RSETUSAGEHOLD_H

#include <vector>

#include "cm/state/cmMachine.h"
#include "coremz/model/MzAdapter.h"

class RSetUsageHold {
  public:
    RSetUsageHold(std::vector<RSetUsagePair> &pairs, const char *label)
        : _pairs(pairs), _label(label) {}
    ~RSetUsageHold() { release(); }

    RSetUsageHold(const RSetUsageHold &) = delete;
    RSetUsageHold &operator=(const RSetUsageHold &) = delete;

    // Gives every reference still in the pairs back now (the pairs keep
    // their places, emptied).
    void release() {
        for (RSetUsagePair &p : _pairs) {
            if (CpuUsage *c = p.cpu) {
                p.cpu = nullptr;
                c->rel_ref(_label);
            }
            if (MzAdapterUsage *a = p.adapter) {
                p.adapter = nullptr;
                a->rel_ref(_label);
            }
        }
    }

  private:
    std::vector<RSetUsagePair> &_pairs;
    const char *_label;
};

#endif
