// The vector maps of one backfill cycle, shared by steps of one shape.
//
// A fresh vector map depends only on the machines and on what the map reads
// of the step: its class, the batch or interactive kind, its nodes' task
// counts and their order, the first task's consumable requests and the
// REQUIREMENTS text when its value depends on the machine alone. While a
// cycle runs (the cycle holds the server path, so no startd update changes
// a machine), the first step of a shape has its map made machine by machine
// and every later step of the shape takes a copy of the result: the bits,
// the per-machine task counts, the reasons and the counts of the refusals.
// The copy is void when a machine record may have changed (the requirement
// memo's generation), when machines were added or when the bit-map width
// grew; the next cycle starts empty. The first step of a shape is mapped
// from the cycle's snapshot of the machines (VectorMapSnapshot.h) where it
// may be, else by the walk.
#ifndef CM_VECTORMAPSHAPES_H
#define CM_VECTORMAPSHAPES_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/scheduler/CycleScope.h"
#include "cm/scheduler/VectorMapSnapshot.h"
#include "cm/state/SharedText.h"
#include "cm/state/cmStepNodeMap.h"
#include "coremz/runtime/string.h"
#include "util/BitVector.h"

class VectorMapShapes {
  public:
    // What the machine walk of a fresh map leaves, for the steps of one
    // shape.
    struct Result {
        // The bits by node as made; store() moves them into shared_vectors,
        // which the steps of the shape point into.
        std::vector<BitVector> vectors;
        std::shared_ptr<const std::vector<BitVector>> shared_vectors;
        cmStepNodeMap node_map;
        // Task geometry: (machine index, row) of every machine evaluated.
        std::vector<std::pair<int, int>> qualified;
        // Those rows as a fresh array of the machines holds them (-1 for the
        // others), made by store() for the steps of the shape to share.
        std::shared_ptr<const std::vector<int>> shared_qualified;
        // The reasons the walk appended (the first machine of each refusal
        // code) and the refusals counted per code (-1 .. -9).
        string text;
        int counts[10] = {};
        // The summary lines those counts make, once for the shape.
        string summary;
        int usable = 0;
        int total_tasks = 0;
        bool undetermined = false;
        // The schedule result's machine and tasks met the walk left.
        std::string last_machine;
        int last_tasks = -1;
    };

    // The shapes of the cycle under way on the calling thread, or null
    // outside a cycle.
    static VectorMapShapes *active();

    // Opened by a cycle for its duration; scopes do not nest (an inner one
    // keeps the outer's results).
    class Scope : public CycleScope<VectorMapShapes> {
      public:
        Scope();
        ~Scope();
    };

    // The result kept for key, or null. Every result is dropped first when
    // the machines may have changed since they were kept.
    const Result *find(const std::string &key, uint64_t generation, int machines, int width);
    void store(const std::string &key, Result result, uint64_t generation, int machines, int width);

    // The static reasons steps of a kept shape end with, by the shape's key
    // and the lines the step's own limits put before the shape's (key):
    // empty until the first such step has made them. Void with the kept
    // results.
    SharedText &reasons(const std::string &key) { return _reasons[key]; }

    // What the cycle's fresh maps read of the machines; void with the
    // kept results.
    VectorMapSnapshot &snapshot(uint64_t generation, int machines, int width) {
        check(generation, machines, width);
        return _snapshot;
    }

    // Maps made by a walk, made from the snapshot and copied (for the
    // tests and the log).
    long walked = 0;
    long summarised = 0;
    long copied = 0;
    long made() const { return walked + summarised; }

  private:
    void check(uint64_t generation, int machines, int width);
    std::unordered_map<std::string, Result> _results;
    std::unordered_map<std::string, SharedText> _reasons;
    VectorMapSnapshot _snapshot;
    uint64_t _generation = 0;
    int _machines = -1;
    int _width = -1;
};

#endif
