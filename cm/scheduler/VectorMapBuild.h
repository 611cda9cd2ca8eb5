// One step's vector map being made (Scheduler::do_create_vector_map): its
// state, shared by the phases of the making, and the text its reasons are
// put together in. Only VectorMap.cpp includes it.
#ifndef CM_VECTORMAPBUILD_H
#define CM_VECTORMAPBUILD_H

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cm/scheduler/VectorMapShared.h"
#include "cm/state/SharedText.h"
#include "coremz/config/ExprCache.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace vector_map {

// The text a map's static reasons are put together in: this thread's, which
// keeps its storage from map to map, or (for a map made while another is
// under way on the thread) one of its own.
class StaticReasonsBuffer {
  public:
    StaticReasonsBuffer() : _shared(!in_use()) {
        if (_shared) {
            in_use() = true;
            kept().clear();
        }
    }
    ~StaticReasonsBuffer() {
        if (_shared) in_use() = false;
    }
    StaticReasonsBuffer(const StaticReasonsBuffer &) = delete;
    StaticReasonsBuffer &operator=(const StaticReasonsBuffer &) = delete;

    string &text() { return _shared ? kept() : _own; }

  private:
    static bool &in_use() {
        static thread_local bool taken = false;
        return taken;
    }
    static string &kept() {
        static thread_local string text;
        return text;
    }

    bool _shared;
    string _own;
};

// Which of the map's log lines are on; asked once a map, since each
// question takes the log's locks.
struct MapLog {
    bool negotiate = dprintf_flag_is_set(D_NEGOTIATE);
    bool fulldebug = dprintf_flag_is_set(D_FULLDEBUG);
    bool either = dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG);
    bool reservation = dprintf_flag_is_set(D_RESERVATION | D_NEGOTIATE);
};

// One step's map being made: the vectors kept from before or made afresh,
// the text of its reasons and what the walk (or its shape's result) adds
// up, shared by the phases Scheduler::do_create_vector_map runs in turn.
class VectorMapBuild {
  public:
    VectorMapBuild(Scheduler &s, NegotiatorContext *negotiator, cmStep *step);

    // The vectors kept from before, dropped where they no longer fit the
    // step or the machine table; a fresh map set up.
    void keep_or_renew();
    // The first lines of the reasons and the cluster's bound on the tasks.
    void start_reasons();
    // A step the cluster could never hold gets an empty map (true).
    bool cluster_too_small();
    // What the walk reads: the node order, the affinity and adapter needs,
    // the parsed REQUIREMENTS, the shape the step may share.
    void prepare_walk();
    // The map taken from its shape's or walked, and kept for the shape.
    void share_or_walk();
    // The tail of the reasons and the end of the map.
    void finish();

  private:
    // The step's id, made only for a log line that is on (or a reason).
    const char *id() {
        if (id_text.empty()) id_text = step->id();
        return id_text.data();
    }
    void free_vectors() {
        step->dropNodeMachines(0, vectors.size());
        have = false;
    }
    void own_fresh_vectors();
    void grow_qualified();
    int check_requirements(cmMachine *m2);
    void keep_for_shape(const string &summary);
    // The step's static reasons and the map's last log lines.
    void end();

    Scheduler &s;
    NegotiatorContext *negotiator;
    cmStep *step;
    string id_text;
    const bool ar_log;
    std::vector<Node *> nodes;
    bool geometry = false;
    int V = 0;
    int machine_count = 0;
    SimpleVector<BitVector *> &vectors;
    bool have = false;
    bool fresh = false;
    bool qualified_deferred = false;

    int P = 0;
    int T = 0;
    // The lines are put together in this thread's text kept for them (the
    // numbers as %d gives them), then the step takes them by reference,
    // shared with every step of the cycle whose lines are the same: this
    // runs for every idle step of a cycle, and the steps of one shape
    // mostly get the same lines.
    StaticReasonsBuffer buffer;
    string &reasons;
    int C = 0;
    time_t now = 0;
    // The reasons of a step whose shape's steps already made the same text
    // this cycle: that text, taken as it is.
    SharedText *kept_reasons = nullptr;

    // The nodes in the order they are tried.
    std::vector<int> order;
    bool dstg_class = false;
    bool no_affinity = false;
    bool needs_allocation = false;
    std::optional<MapLog> log;
    bool host_list = false;
    const string *req_text = nullptr;
    ParsedExpr requirements;
    RequirementMemo::Entry *memo = nullptr;
    // The configuration's cluster, whose reference the walk's end gives
    // back (or the build's end, on a throw).
    RefHolder<MzCluster> resource_cl;

    // The machines the walk has met; made only for a walk (most steps take
    // their shape's result, and at 10,000 machines it is 1.25 KB a step).
    BitVector done;
    CodeCounts per_code;
    bool undetermined = false;
    int total_tasks = 0;
    std::vector<bool> flags;
    bool odd_code = false;

    VectorMapShapes *shapes = nullptr;
    std::string shape_key;
    uint64_t shape_generation = 0;
    VectorMapShapes::Result walk_result;
    bool copied = false;
    const VectorMapShapes::Result *shared = nullptr;
    int text_before = 0;
};

}  // namespace vector_map

#endif
