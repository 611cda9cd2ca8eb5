// The refusals of the cluster-wide check that the idle steps of one shape
// share in a pass of the backfill cycle.
//
// On a busy cluster most idle steps stop at the cluster-wide check (the
// class's machines and initiators with room, the job and task limits of the
// step's records, the floating resources), and every step of one shape is
// refused there the same way until something starts. A step whose refusal
// is known, because an earlier step of the same key was refused in this
// pass and nothing has changed since, is passed over before its vector map
// is made, before the check and before any placement: it takes what those
// would have left on it, from the first step refused, and its decision goes
// on from there as any refused step's does (preemption, the top-dog test,
// the reasons the job query shows).
//
// The key holds everything the vector map, the check and what they leave
// on the step read of it:
//  - the map's inputs, for a step never mapped (its map is made afresh,
//    from the shape's): the class (record and name), batch or interactive,
//    every node's instance counts, its REQUIREMENTS and every task's count,
//    kind and consumable requests, the task geometry and the node order;
//    for a step whose map is kept from an earlier cycle, the static reasons
//    it holds (the text object itself) and its count of usable machines;
//  - the check's inputs: those counts again, the blocking type and factor,
//    the node usage, the class record, each other record whose limits the
//    check or the static reasons read (the user's, the group's, the
//    class-user's and the schedd machine's, named only when one of their
//    limits is set, with the names the reason lines print), the schedd's
//    unavailable mark, whether a wall-clock limit is set, and the whole
//    flag word (the check sets and clears bits of it);
//  - the last virtual space the step's run interferes with (the range the
//    check's counters are read over).
// What is left out is read by neither: the step's id (the schedule
// result's text that names it is made again with the step's own id; a
// refusal whose texts name the step any other way is not kept), its
// wall-clock limit beyond the range above, its preferences, its owner
// when no limit of the user's is set.
//
// Only plain steps are passed over: idle, outside any reservation, not
// coscheduled, not scale-across, not data staging, no adapters, affinity
// or host list, all with every log line of the map and the check off (the
// lines of a passed-over step would be missing). A refusal is kept only
// when the step's map was made from its shape's, shared, or kept, and when
// the check refused it before any placement.
//
// Kept refusals are void when anything may change what the check reads or
// what a map would be: every decision that starts, preempts, plans a top
// dog or stages data, new jobs taken in, a new pass, a change of the time
// axis (its space count or its allocations) or of the machines (their
// count, the bit-map width, the requirement memo's generation).
//
// A step passed over is also decided no further than a refused step whose
// decision ends with its reasons: with preemption off and no top dog to be
// had (a preemption attempt or a top-dog search would read the machine its
// map named last in the schedule result). The vector map is made again in
// place for a step mapped in an earlier cycle: such a step is passed over
// only while its map is kept as it is.
#ifndef CM_HARDREFUSEDSHAPES_H
#define CM_HARDREFUSEDSHAPES_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/state/GlobalReasons.h"
#include "cm/state/SharedText.h"
#include "cm/state/cmStepNodeMap.h"
#include "cm/state/cmStepShapeToken.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/string.h"
#include "util/BitVector.h"

class cmStep;
class Hard;

class RefusedShapes {
  public:
    // What the map and the check left on the first step refused.
    struct Refusal {
        // The map (when it was made afresh).
        bool mapped = false;
        std::shared_ptr<const std::vector<BitVector>> vectors;
        int vector_count = 0;
        cmStepNodeMap node_map;
        std::shared_ptr<const std::vector<int>> qualified;
        int usable = 0;
        int map_machine_count = 0;
        int max_cluster_tasks = 0;
        int max_cluster_tasks_virtual = 0;
        bool undetermined = false;
        SharedText static_reasons;
        // The check (its reasons a kept record, which every step passed over
        // with this refusal holds until its own next check).
        GlobalReasons global;
        int flags = 0;
        int code = 0;
        // The schedule result's text, split where the step's id stood; or,
        // for a text made when it is read, what makes it and its numbers
        // (it is made from the step that holds it).
        string text_before_id;
        string text_after_id;
        bool names_id = false;
        StepScheduleResult::GlobalTextMaker maker = nullptr;
        int maker_numbers[2] = {0, 0};
        // The schedule result every step passed over with this refusal
        // holds (made from the above for the first of them).
        std::shared_ptr<StepScheduleResult> result;
        // The messages the first step of the key whose decision ended with
        // its reasons was left with, and what they were put together from
        // (its static reasons, the placement lines and its top-dog
        // refusal); null until then.
        std::shared_ptr<const string> messages;
        std::shared_ptr<const string> messages_reasons;
        string messages_placement;
        string messages_refusal;
        // Where those two were read when it was a text kept for every step
        // (the placement line, the global top-dog refusal), with its
        // version: the same place and version read the same (null: any
        // other text, compared by its letters).
        const string *messages_placement_at = nullptr;
        const string *messages_refusal_at = nullptr;
        uint64_t messages_placement_version = 0;
        uint64_t messages_refusal_version = 0;
    };

    // The state kept refusals hold for.
    struct Epoch {
        int spaces = -1;
        uint64_t generation = 0;
        int machines = -1;
        int width = -1;
        // The resource-allocation list's length: a reservation window or a
        // top dog put on the axis changes what the check reads.
        int allocations = -1;
        bool operator==(const Epoch &o) const {
            return spaces == o.spaces && generation == o.generation && machines == o.machines &&
                   width == o.width && allocations == o.allocations;
        }
    };

    // The refusals of the cycle under way on the calling thread, or null.
    static RefusedShapes *active();
    // Drops every kept refusal of the cycle under way (none: nothing).
    static void voidActive();

    // Opened by a cycle for its duration; an inner one keeps the outer's.
    class Scope {
      public:
        Scope();
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

      private:
        std::unique_ptr<RefusedShapes> _own;
    };

    // A step's key: the numbers and records it is told apart by, compared
    // field by field, and a hash of its texts and of its nodes and tasks
    // (what the steps of a kept refusal share of them is compared again
    // with the entry's copy when it is found). The texts, nodes and tasks
    // are read through the step's token (cm/state/cmStepShapeToken.h),
    // written at its first key and again after a change of them.
    struct Key {
        uintptr_t static_reasons = 0;  // the kept map's reasons; 0: a fresh map
        uintptr_t class_rec = 0;
        uintptr_t user = 0;  // the limited records; 0 where no limit is set
        uintptr_t group = 0;
        uintptr_t user_class = 0;
        uintptr_t schedd = 0;
        uint64_t shape = 0;  // the hash of the texts, the nodes and their tasks
        int usable = 0;      // a kept map's usable machines
        int last_space = 0;
        int flags = 0;
        int blocking_type = 0;
        int blocking_factor = 0;
        int node_usage = 0;
        int total_tasks = 0;
        int nodes = 0;
        uint8_t marks = 0;  // the schedd's mark, no wall-clock limit, interactive
        bool operator==(const Key &o) const;
    };
    struct KeyHash {
        size_t operator()(const Key &k) const;
    };

    // The step's key; false when it may not be passed over. map_due: its
    // vector map would be made in this decision; last_space: the last
    // virtual space its run interferes with.
    static bool keyOf(Hard &hard, cmStep *step, bool map_due, int last_space, Key &out);

    // The refusal kept for the step's key (null when none, or when the step
    // differs from the refused one in the texts or the nodes of the key).
    Refusal *find(const Key &key, cmStep *step, const Epoch &epoch);
    // Keeps refusal for the steps of step's key; what is kept.
    Refusal *store(const Key &key, cmStep *step, Refusal refusal, const Epoch &epoch);
    void clear();

    // The refusal the step's map and check left, when it can be kept for
    // the steps of its key; false when not (id is the step's id).
    static bool capture(cmStep *step, bool map_due, const string &id, Refusal &out);
    // Leaves on step what the map (when due) and the check left on the
    // first step (the check's schedule result the one shared, made by the
    // first step passed over).
    static void applyMap(cmStep *step, const Refusal &r);
    static void applyCheck(cmStep *step, Refusal &r);

    // Steps passed over and refusals kept (for the tests and the log).
    long passed_over = 0;
    long kept = 0;
    // Tells this cycle's refusals from every other's (what a decision reads
    // once a cycle is kept under it).
    const uint64_t serial;

    RefusedShapes();

  private:
    struct Entry {
        // The texts, nodes and tasks of the step refused, as written by
        // the key's walk (the steps found alike share it from then on).
        std::shared_ptr<const cmStepShapeToken> token;
        Refusal refusal;
    };
    std::unordered_map<Key, Entry, KeyHash> _refusals;
    Epoch _epoch;
};

#endif
