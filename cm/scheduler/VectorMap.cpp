// A step's vector map: once for all machines of the cluster, on which
// machines each node of the step could ever run and how many of its tasks
// each machine could take, independent of what runs there now. The
// placement looks only at machines whose bit is set; the texts collected
// become the step's static reasons.
//
// The map is rebuilt incrementally: a machine whose record has not changed
// since the map was built keeps its cached result, and a machine group is
// evaluated once, on its first machine met, its result handed to the other
// members that are not pending (each still tests its own REQUIREMENTS).
//
// This file holds the walk; the texts of the reasons are in
// VectorMapReasons.cpp, the map made from the cycle's snapshot in
// VectorMapFromSnapshot.cpp, what they share in VectorMapShared.h.
#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "cm/state/ClassRec.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/ReasonText.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/scheduler/StepNodes.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineGroup.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmStep.h"
#include "cm/scheduler/VectorMapBuild.h"
#include "cm/scheduler/VectorMapShapes.h"
#include "cm/scheduler/VectorMapShared.h"
#include "cm/scheduler/VectorMapSnapshot.h"
#include "coremz/config/ExprCache.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"

namespace vector_map {

// Instances of reqs the machine's and the cluster's resources (cl, may be
// null) can serve.
int how_many(cmMachine *m, MzCluster *cl, ResourceReqList &reqs) {
    uint64_t most = INT_MAX;
    for (int i = 0; i < reqs.count(); i++) {
        MzResourceReq *q = reqs.at(i);
        if (q->amount() == 0) continue;
        MzResource *r = m->resources.getResource(q->name(), 0);
        if (r == nullptr && cl != nullptr) r = cl->resources.getResource(q->name(), 0);
        if (r == nullptr) continue;
        // What could ever fit: the resource's whole amount.
        uint64_t n = r->initial / q->amount();
        if (n < most) most = n;
    }
    return static_cast<int>(most);
}

}  // namespace vector_map

using namespace vector_map;

namespace {

int times(int count, int inits) {
    if (count == INT_MAX) return INT_MAX;
    int64_t v = static_cast<int64_t>(count) * inits;
    return v < 0 || v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// What a fresh map's machine walk reads of the step, as one key: the
// numbers as their bytes (a key is only compared within the cycle), the
// names and the REQUIREMENTS text each ended by a zero byte.
std::string vector_map_shape(cmStep *step, const std::vector<Node *> &nodes,
                             const std::vector<int> &order, bool geometry, bool dstg_class,
                             const string *requirements) {
    std::string key;
    key.reserve(64 + 8 * nodes.size() + 4 * order.size() +
                (requirements != nullptr ? static_cast<size_t>(requirements->length()) : 0));
    auto add = [&key](auto v) { key.append(reinterpret_cast<const char *>(&v), sizeof v); };
    auto text = [&key](const char *t) {
        if (t != nullptr) key += t;
        key += '\0';
    };
    add(reinterpret_cast<uintptr_t>(step->_class_rec));
    text(step->_class_rec != nullptr ? step->_class_rec->name : nullptr);
    add(static_cast<uint8_t>((is_interactive(step) ? 1 : 0) | (geometry ? 2 : 0) |
                             (dstg_class ? 4 : 0)));
    add(static_cast<uint32_t>(nodes.size()));
    for (Node *n : nodes) {
        add(static_cast<int32_t>(n->initiatorCount(0)));
        add(static_cast<int32_t>(n->min_instances));
    }
    add(static_cast<uint32_t>(order.size()));
    for (int o : order) add(static_cast<int32_t>(o));
    ResourceReqList reqs = first_task_reqs(nodes.empty() ? nullptr : nodes.front());
    add(static_cast<uint32_t>(reqs.count()));
    for (int i = 0; i < reqs.count(); i++) {
        MzResourceReq *q = reqs.at(i);
        text(q->name().data());
        add(static_cast<uint64_t>(q->amount()));
    }
    add(static_cast<uint8_t>(requirements != nullptr ? 1 : 0));
    if (requirements != nullptr) key += requirements->data();
    return key;
}

// What the walk reads of a step for every machine it evaluates.
struct MapStep {
    cmStep *step;
    const std::vector<Node *> &nodes;
    const std::vector<int> &order;
    bool geometry;
    int V;
    int P;
    bool dstg_class;
    bool no_affinity;
    bool needs_allocation;
    const MapLog &log;
    MzCluster *resource_cl;
};

// One machine evaluated for the step, under the machine's lock: the tasks
// it could ever take (above 0) or the code of its refusal (below 0). flags
// marks the nodes that fit on it, seq a task-geometry step's sequence.
template <class Id>
int evaluate_machine(Scheduler &s, const MapStep &in, cmMachine *m, int idx,
                     std::vector<bool> &flags, int &seq, Id &id) {
    cmStep *step = in.step;
    const std::vector<Node *> &nodes = in.nodes;
    const std::vector<int> &order = in.order;
    const bool geometry = in.geometry;
    const int V = in.V, P = in.P;
    const bool dstg_class = in.dstg_class, no_affinity = in.no_affinity;
    const bool needs_allocation = in.needs_allocation;
    const MapLog &log = in.log;
    MzCluster *resource_cl = in.resource_cl;
    int result = 0;
    RunClassRec *rc = step->_class_rec ? m->runclasses.do_find(step->_class_rec->name) : nullptr;
    MzRunpolicy *policy = m->runpolicy();
    if (rc == nullptr) {
        result = -1;
    } else {
        const int mode = policy ? policy->machine_mode : MzRunpolicy::MODE_GENERAL;
        if (log.negotiate) {
            dprintfx(D_NEGOTIATE, "create_vector_map: pass runclass check\n");
            dprintfx(D_NEGOTIATE, "create_vector_map: machine %s mode is %s\n", m->name().data(),
                     mode == MzRunpolicy::MODE_BATCH
                         ? "batch"
                         : (mode == MzRunpolicy::MODE_INTERACTIVE ? "interactive" : "general"));
        }
        const bool inter = is_interactive(step);
        if ((inter && mode == MzRunpolicy::MODE_BATCH) ||
            (!inter && mode == MzRunpolicy::MODE_INTERACTIVE))
            result = -2;
    }
    int X = INT_MAX, Dtasks = INT_MAX, Atasks = INT_MAX;
    if (result == 0) {
        if (log.negotiate) dprintfx(D_NEGOTIATE, "create_vector_map: pass machine mode check\n");
        ResourceReqList reqs = first_task_reqs(nodes.empty() ? nullptr : nodes.front());
        MzCluster::initializeResourceReqState(reqs, 0);
        const int R = Scheduler::unservedScheduledResource(reqs, m, resource_cl) != nullptr
                          ? 0
                          : how_many(m, resource_cl, reqs);
        const int I = rc->initiators;
        if (R < P) {
            result = -3;
        } else if (P > I) {
            result = -5;
        } else {
            int S = dstg_class ? m->max_dstg_starters : m->max_starters;
            if (S < 0) S = INT_MAX;
            if (log.reservation)
                dprintfx(D_RESERVATION | D_NEGOTIATE,
                         "AR: %s: machine_max_starters = %d, initiators for job class %s "
                         "= %d\n",
                         m->name().data(), S, step->_class_rec->name, I);
            X = std::min(I, std::min(S, R));
        }
    }
    if (result == 0) {
        bool fitted = false;
        for (size_t k = 0; k < order.size(); k++) {
            const int ni = order[k];
            if (ni < 0 || ni >= static_cast<int>(nodes.size())) continue;
            Node *node = nodes[ni];
            const bool last = k + 1 == order.size();
            const int inits = node->initiatorCount(0);
            if (inits > X) continue;
            if (log.negotiate)
                dprintfx(D_NEGOTIATE,
                         "passed checking max count,consumable resource and "
                         "MAX_STARTERS\n");
            // The temporary allocation the affinity and adapter
            // tests fill; a step that asks for neither needs none.
            RefHolder<Machine_Allocation> alloc;
            if (needs_allocation) {
                alloc =
                    RefHolder<Machine_Allocation>(new Machine_Allocation, "do_create_vector_map");
                alloc->machine = m;
            }
            int A = INT_MAX;
            bool pass_over = false, stop = false;
            if (!no_affinity) {
                const int r = s.check_rset_usage(node, alloc.get(), 1, A);
                if (r != 0 && last) result = -6;
                if (r == -1) pass_over = true;
                if (r == -2) stop = true;
            }
            int D = INT_MAX;
            if (!pass_over && !stop) {
                D = step->adapters.count() > 0
                        ? s.check_adapter_usage(step, node, alloc.get(), 1, 2)
                        : INT_MAX;
                if (D <= 0) {
                    if (last) result = -7;
                    pass_over = true;
                } else if (log.negotiate) {
                    dprintfx(D_NEGOTIATE, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n",
                             m->name().data(), D);
                }
            }
            alloc.release();
            if (stop) break;
            if (pass_over) continue;
            Atasks = times(A, inits);
            Dtasks = times(D, inits);
            if (log.reservation)
                dprintfx(D_RESERVATION | D_NEGOTIATE,
                         "AR: Pass adapter check, max_adapter_tasks=%d\n", Dtasks);
            fitted = true;
            if (geometry) {
                flags[0] = true;
                seq = static_cast<int>(k);
                dprintfx(D_NEGOTIATE, "Step %s seq = %d, n = %d, machine index = %d\n", id(), seq,
                         ni, idx);
                break;
            }
            if (ni < V) flags[ni] = true;
        }
        if (result == 0) {
            if (!fitted)
                result = X == rc->initiators ? -5 : -3;
            else if (no_affinity)
                result = std::min(Dtasks, X);
            else
                result = std::min(X, std::min(Dtasks, Atasks));
        }
    }
    return result;
}

// What the walk of the machines adds up for the map.
struct WalkTally {
    BitVector &done;
    CodeCounts &per_code;
    bool &undetermined;
    int &total_tasks;
    bool &odd_code;
    string &reasons;
    VectorMapShapes::Result &walk_result;
};

// The walk of a fresh or kept map: each machine of the table not yet met,
// under its lock, keeps its cached result or is evaluated, and the result
// goes to it and, when evaluated now, to its group's other members that are
// not pending (each tested against its own REQUIREMENTS). keep_qualified:
// the task-geometry rows are kept in walk_result for the shape's steps.
template <class Id, class Requirements>
void walk_machines(Scheduler &s, NegotiatorContext *negotiator, const MapStep &map_step,
                   int machine_count, bool host_list, bool keep_qualified, std::vector<bool> &flags,
                   WalkTally &tally, Id &id, Requirements &check_requirements) {
    cmStep *step = map_step.step;
    const bool geometry = map_step.geometry;
    const int V = map_step.V;
    const MapLog &log = map_step.log;
    SimpleVector<BitVector *> &vectors = step->_node_machines;
    BitVector &done = tally.done;
    CodeCounts &per_code = tally.per_code;
    bool &undetermined = tally.undetermined;
    int &total_tasks = tally.total_tasks;
    bool &odd_code = tally.odd_code;
    string &reasons = tally.reasons;
    VectorMapShapes::Result &walk_result = tally.walk_result;
    std::vector<cmMachine *> takers;
    for (int idx = 0; idx < machine_count && idx < negotiator->machine_table.size(); idx++) {
        cmMachine *m = negotiator->machine_table[idx];
        if (m == nullptr || done.test(idx)) continue;
        SemaphoreHolder machine_lock(m->machine_lock, SemaphoreHolder::READ, "cm_machine",
                                     "do_create_vector_map");
        if (log.either)
            dprintfx(D_NEGOTIATE | D_FULLDEBUG, "create_vector_map is looking at machine %s.\n",
                     m->name().data());
        bool evaluate = true;
        int result = 0, seq = -1;
        flags.assign(V, false);
        if (m->changes_time < step->_map_time && step->recreate_step_vector == 0) {
            int cached = 0;
            if (step->_node_map.lookup(idx, cached) && cached != 0) {
                result = cached;
                evaluate = false;
            }
        } else {
            if (geometry && idx < step->_node_qualified.size()) step->_node_qualified[idx] = -1;
            for (int i = 0; i < V; i++)
                if (vectors[i]) vectors[i]->clear(idx);
        }
        if (evaluate) {
            s.map_evaluations++;
            StepScheduleResult::setupMachineScheduleResult(m->name());
            walk_result.last_machine = m->name().data();
            walk_result.last_tasks = -1;
            result = evaluate_machine(s, map_step, m, idx, flags, seq, id);
        }

        // The machines that take the result: m and, when m was evaluated
        // now, its group's other members that are not pending.
        takers.assign(1, m);
        if (evaluate && m->machine_group != nullptr && !host_list) {
            for (cmMachine *x : s.broadcast_members(m)) {
                if (x == nullptr || x == m || x->machine_index < 0 ||
                    x->machine_index >= machine_count || done.test(x->machine_index))
                    continue;
                if (log.negotiate)
                    dprintfx(D_NEGOTIATE, "broadcast map result to machine %s\n", x->name().data());
                takers.push_back(x);
            }
        }
        if (log.fulldebug) {
            dprintfx(D_FULLDEBUG, "broadcast attr max_machine_tasks   = %d\n", result);
            dprintfx(D_FULLDEBUG, "broadcast attr taskGeoSeq          = %d\n", geometry ? seq : -1);
        }
        cmMachine *last_met = nullptr;
        int last_met_tasks = 0;
        for (cmMachine *m2 : takers) {
            const int i2 = m2->machine_index < 0 ? idx : m2->machine_index;
            std::optional<SemaphoreHolder> member_lock;
            if (m2 != m)
                member_lock.emplace(m2->machine_lock, SemaphoreHolder::READ, "cm_machine",
                                    "do_create_vector_map");
            done.set(i2);
            int r2 = result, seq2 = seq;
            if (evaluate && r2 > 0) {
                const int rc = check_requirements(m2);
                if (rc != 0) {
                    r2 = rc;
                    seq2 = -1;
                }
            }
            if (r2 < 0) {
                per_code.count(r2)++;
                const char *mn = m2->name().data();
                if (r2 == -8) {
                    undetermined = true;
                    dprintfx(D_NEGOTIATE,
                             "\tRequirements cannot yet be determined for step %s on machine %s\n",
                             id(), mn);
                }
                if (per_code.first(r2)) {
                    if (r2 == -9)
                        dprintfx(D_NEGOTIATE, "\tRequirements fails for step %s\n on machine %s\n",
                                 id(), mn);
                    if (r2 == -1 || r2 == -2 || r2 == -3 || (r2 <= -5 && r2 >= -9)) {
                        reasons += refusal_line(r2, m2, step);
                    } else {
                        odd_code = true;
                        dprintfx(D_ALWAYS, "%s: Warning: machine %s max_total_tasks = %d\n",
                                 "void Scheduler::do_create_vector_map(cmStep*)", mn, r2);
                    }
                }
            }
            if (evaluate) {
                step->_node_map.set(i2, r2);
                for (int v = 0; v < V; v++) {
                    if (vectors[v] == nullptr) continue;
                    if (r2 > 0 && flags[v])
                        vectors[v]->set(i2);
                    else
                        vectors[v]->clear(i2);
                }
                if (geometry && i2 < step->_node_qualified.size()) {
                    step->_node_qualified[i2] = r2 > 0 ? seq2 : -1;
                    if (keep_qualified) walk_result.qualified.emplace_back(i2, r2 > 0 ? seq2 : -1);
                }
            }
            if (r2 > 0) {
                total_tasks = total_tasks > INT_MAX - r2 ? INT_MAX : total_tasks + r2;
                step->_machine_usable++;
                if (evaluate) {
                    if (log.reservation)
                        dprintfx(D_RESERVATION | D_NEGOTIATE,
                                 "AR: cm_step->max_machine_tasks[%d] = %d\n", i2, r2);
                    StepScheduleResult::storeMachineTasksMet(m2->name(), r2);
                    last_met = m2;
                    last_met_tasks = r2;
                }
            }
        }
        // The core's schedule result names the last machine that met tasks
        // as its current machine, with its count, as naming each in turn
        // would leave it.
        if (last_met != nullptr) {
            StepScheduleResult::setupMachineScheduleResult(last_met->name());
            StepScheduleResult::storeMachineTasksMet(last_met_tasks);
            walk_result.last_machine = last_met->name().data();
            walk_result.last_tasks = last_met_tasks;
        }
    }
}

// A map taken from its shape's: the shape's bits shared (or copied into
// the step's own), its machine results and task-geometry rows, its counts,
// and the text the steps of the same own lines and bound share (returned;
// empty the first time, when the shape's lines are added to reasons).
template <class OwnVectors, class GrowQualified>
SharedText *take_shape(cmStep *step, const VectorMapShapes::Result *r, VectorMapShapes &shapes,
                       const std::string &shape_key, int V, int machine_count, int C,
                       bool &qualified_deferred, WalkTally &tally, OwnVectors &own_fresh_vectors,
                       GrowQualified &grow_qualified) {
    SimpleVector<BitVector *> &vectors = step->_node_machines;
    CodeCounts &per_code = tally.per_code;
    bool &undetermined = tally.undetermined;
    int &total_tasks = tally.total_tasks;
    string &reasons = tally.reasons;
    // The shape's bits are shared, not copied: a step only reads
    // them until its map is made again.
    if (r->shared_vectors != nullptr && static_cast<int>(r->shared_vectors->size()) >= V) {
        step->shareNodeMachines(r->shared_vectors, V);
    } else {
        own_fresh_vectors();
        for (int v = 0; v < V && r->shared_vectors != nullptr &&
                        v < static_cast<int>(r->shared_vectors->size());
             v++)
            if (vectors[v] != nullptr) *vectors[v] = (*r->shared_vectors)[static_cast<size_t>(v)];
    }
    step->_node_map = r->node_map;
    if (qualified_deferred && r->shared_qualified != nullptr &&
        static_cast<int>(r->shared_qualified->size()) == machine_count) {
        // The shape's rows as a fresh array would hold them.
        step->_shared_qualified = r->shared_qualified;
        qualified_deferred = false;
    } else {
        grow_qualified();
        const int qualified_count = step->_node_qualified.size();
        int *qualified = qualified_count > 0 ? &step->_node_qualified[0] : nullptr;
        for (const auto &q : r->qualified)
            if (q.first >= 0 && q.first < qualified_count) qualified[q.first] = q.second;
    }
    // What follows the step's own lines is the shape's, and the
    // tail reads the cluster's bound: one text for the steps whose
    // own lines and bound are the same.
    std::string reasons_key = shape_key;
    reasons_key += '\0';
    reasons_key.append(reasons.data(), static_cast<size_t>(reasons.length()));
    reasons_key.append(reinterpret_cast<const char *>(&C), sizeof C);
    SharedText *kept_reasons = &shapes.reasons(reasons_key);
    if (kept_reasons->empty()) reasons += r->text;
    for (int c = 1; c <= 9; c++) per_code.count(-c) = r->counts[c];
    step->_machine_usable = r->usable;
    total_tasks = r->total_tasks;
    undetermined = r->undetermined;
    if (!r->last_machine.empty()) {
        StepScheduleResult::setupMachineScheduleResult(string(r->last_machine.c_str()));
        if (r->last_tasks != -1) StepScheduleResult::storeMachineTasksMet(r->last_tasks);
    }
    return kept_reasons;
}

// The end of a map: the step's static reasons (the text kept for its
// shape's steps, or its own), the log lines of its bits and reasons, and
// the request to make it again, answered.
template <class Id>
void end_map(cmStep *step, SharedText *kept_reasons, string &reasons, Id &id) {
    SimpleVector<BitVector *> &vectors = step->_node_machines;
    if (kept_reasons != nullptr && !kept_reasons->empty())
        step->_query_message = *kept_reasons;
    else
        step->_query_message.intern(reasons);
    const bool show = dprintf_flag_is_set(D_RESERVATION | D_NEGOTIATE);
    for (int i = 0; show && i < vectors.size(); i++) {
        if (vectors[i] == nullptr) continue;
        string bits;
        vectors[i]->output_vector(bits);
        dprintfx(D_RESERVATION | D_NEGOTIATE, "AR: Step %s vector[%d]: %s\n", id(), i, bits.data());
    }
    dprintfx(D_NEGOTIATE, "step machine_usable = %d\n", step->_machine_usable);
    if (dprintf_flag_is_set(D_NEGOTIATE))
        dprintfx(D_NEGOTIATE, "step %s static_reasons:\n%s\n", id(), step->_query_message.data());
    if (step->recreate_step_vector > 0) {
        dprintfx(D_NEGOTIATE, "Resetting recreate_step_vector to 0\n");
        step->recreate_step_vector = 0;
        step->dropShapeToken();
    }
    dprintfx(D_PERF_DETAIL, "do_create_vector_map: Exiting(%d)\n", 3268);
}

// The map's last lines: the summary per code, then how many machines can
// run the step and how many tasks in all.
void add_map_tail(cmStep *step, string &reasons, const string &summary, int P, int total_tasks,
                  int C) {
    reasons += summary;
    if (step->_machine_usable == 0) {
        reasons += "No machine can be used to run this job step.\n";
    } else {
        reasons += step->_machine_usable;
        reasons += " machine";
        reasons += plural_s(step->_machine_usable);
        reasons += " can run at least ";
        reasons += P;
        reasons += " tasks per machine, ";
        reasons += std::min(total_tasks, C);
        reasons += " tasks total.\n";
    }
}

// The main cluster of a scale-across setup makes no maps.
bool is_scale_across_main(NegotiatorContext *negotiator) {
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr,
        "do_create_vector_map");
    return cl && cl->isScaleAcrossMain();
}

}  // namespace

VectorMapBuild::VectorMapBuild(Scheduler &s, NegotiatorContext *negotiator, cmStep *step)
    : s(s),
      negotiator(negotiator),
      step(step),
      ar_log(dprintf_flag_is_set(D_RESERVATION | D_NEGOTIATE)),
      vectors(step->_node_machines),
      reasons(buffer.text()) {
    dprintfx(D_PERF_DETAIL, "do_create_vector_map: Entered\n");
    if (ar_log)
        dprintfx(D_RESERVATION | D_NEGOTIATE, "AR: Create_vector_map is called for step %s\n",
                 id());
    nodes = nodes_of(step);
    geometry = !step->task_geometry.empty();
    V = geometry ? 1 : static_cast<int>(nodes.size());
    machine_count = negotiator->MachineNumber;
    have = vectors.size() > 0 && vectors[0] != nullptr;
}

void VectorMapBuild::keep_or_renew() {
    int &bitmap_width = s.bitmap_width;
    if (have) {
        if (static_cast<int>(nodes.size()) > vectors.size()) {
            dprintfx(D_ALWAYS,
                     "Step previously had %d Node objects, reallocating step_vector with %d "
                     "entries\n",
                     vectors.size(), V);
            free_vectors();
        } else if (step->recreate_step_vector >= 1 || bitmap_width < machine_count) {
            dprintfx(D_NEGOTIATE, "create_vector_map: recreate_step_vector = %d\n",
                     step->recreate_step_vector);
            free_vectors();
        } else if (vectors[0]->size() < bitmap_width) {
            free_vectors();
        }
    }
    // The map kept from before is changed in place: bits shared with other
    // steps are copied first.
    if (have) step->ownNodeMachines();
    step->ownNodeQualified();
    // A map made afresh (no machine result kept from before) may be shared
    // with the other steps of its shape in this cycle; its own bit vectors
    // are made only where it does not share them (own_fresh_vectors).
    fresh = !have;
    if (!have) {
        dprintfx(D_FULLDEBUG,
                 "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
                 negotiator->serverpath.count(), machine_count, bitmap_width);
        while (machine_count >= bitmap_width) bitmap_width += 32;
        step->dropNodeMachines(0, vectors.size());
        vectors.resize(V);
        // A new map knows no machine yet.
        step->_node_map.clear();
        step->_map_time = 0;
    }
    // A task-geometry step without a row array yet may share its shape's;
    // its own is grown only where it does not.
    qualified_deferred = geometry && fresh && step->_node_qualified.size() == 0;
    if (!qualified_deferred) grow_qualified();
    step->_map_machine_count = machine_count;
}

void VectorMapBuild::end() {
    auto idf = [this] { return id(); };
    end_map(step, kept_reasons, reasons, idf);
}

void VectorMapBuild::own_fresh_vectors() {
    if (!fresh) return;
    step->ownNodeMachines();
    for (int i = 0; i < V && i < vectors.size(); i++)
        if (vectors[i] == nullptr) vectors[i] = new BitVector(s.bitmap_width, 0);
}

void VectorMapBuild::grow_qualified() {
    qualified_deferred = false;
    if (!geometry || step->_node_qualified.size() >= machine_count) return;
    // Grown at once: one insert at a time copies the array at every
    // few machines.
    const int from = step->_node_qualified.size();
    if (step->_node_qualified.resize(machine_count) == machine_count) {
        // The elements are one array: filled at once, not one call each.
        std::fill_n(&step->_node_qualified[from], machine_count - from, -1);
    } else {
        for (int i = step->_node_qualified.size(); i < machine_count; i++)
            step->_node_qualified.insert(-1);
    }
}

void VectorMapBuild::start_reasons() {
    if (step->adapters.count() > 0)
        dprintfx(D_NEGOTIATE, "Step %s has adapter req't; count is %d\n", id(),
                 step->adapters.count());
    P = nodes.empty() ? 0 : nodes.back()->initiatorCount(0);
    T = 0;
    for (Node *n : nodes) T += n->min_instances * n->initiatorCount(0);
    reasons += "Minimum initiators needed: ";
    reasons += P;
    reasons += " per machine, ";
    reasons += T;
    reasons += " total.\n";

    C = s.getMaxTasksPossibleOnCluster(step, reasons);
    step->max_cluster_tasks = step->max_cluster_tasks_virtual = C;
    if (ar_log)
        dprintfx(D_RESERVATION | D_NEGOTIATE,
                 "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n",
                 id(), T, C);
    now = time(nullptr);
}

bool VectorMapBuild::cluster_too_small() {
    if (T <= C) return false;
    if (step->isScaleAcross() && C > 0) {
        dprintfx(D_RESERVATION | D_NEGOTIATE,
                 "AR: Create_vector_map: step %s: 0 < max_tasks_possible_on_cluster < "
                 "min_tasks of step, we are still trying to create the vector_map since it's "
                 "a scale across step.\n",
                 id());
        return false;
    }
    dprintfx(D_RESERVATION | D_NEGOTIATE,
             "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, "
             "vector_map will not be created.\n",
             id());
    reasons += "The total resources in the cluster is not enough to run this step.\n";
    step->setMessages(reasons);
    own_fresh_vectors();
    grow_qualified();
    for (int i = 0; i < vectors.size(); i++)
        if (vectors[i]) vectors[i]->clearAll();
    if (geometry && step->_node_qualified.size() > 0)
        std::fill_n(&step->_node_qualified[0], step->_node_qualified.size(), -1);
    step->_map_time = static_cast<int>(now);
    end();
    return true;
}

int VectorMapBuild::check_requirements(cmMachine *m2) {
    if (req_text == nullptr) return 0;
    if (memo == nullptr) return m2->checkStepRequirements(step);
    if (log->negotiate) dprintfx(D_NEGOTIATE, "requirement str %s \n", req_text->data());
    return RequirementMemo::mine().check(memo, m2, step);
}

void VectorMapBuild::prepare_walk() {
    if (geometry && step->_node_order.size() > 0) {
        for (int i = 0; i < step->_node_order.size(); i++) order.push_back(step->_node_order[i]);
    } else {
        for (int i = 0; i < static_cast<int>(nodes.size()); i++) order.push_back(i);
    }
    dstg_class = step->_class_rec && step->_class_rec->data_stage_class;
    no_affinity = step->stepVars().rset.empty() && step->stepVars().mcm_task_option < 0 &&
                  !step->pcore_req.taskAffinity();
    needs_allocation = !no_affinity || step->adapters.count() > 0;

    log.emplace();
    for (Node *n : nodes)
        if (n->host_list_index >= 0) host_list = true;
    // The step's REQUIREMENTS, parsed once for every machine; their results
    // on the machines are kept for the other steps of the same text where
    // they depend on the machine alone. A text that does not parse is
    // scanned (and refused) on each machine, as it always was.
    if (!nodes.empty() && !nodes.front()->requirements.empty()) {
        req_text = &nodes.front()->requirements;
        requirements = cached_rhs("REQUIREMENTS", req_text->data());
        if (requirements) memo = RequirementMemo::mine().entry(requirements);
    }
    resource_cl = RefHolder<MzCluster>::adopt(
        negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr,
        "do_create_vector_map");
    flags.assign(V, false);

    // The steps of one shape share the walk's result in a cycle: only with
    // every log line of the walk off, no affinity or adapter test (they
    // read the step's own allocations), no host list, and REQUIREMENTS
    // absent or of the machine alone.
    shapes = fresh ? VectorMapShapes::active() : nullptr;
    if (shapes != nullptr) {
        StepScheduleResult *sr = StepScheduleResult::current();
        const bool shareable =
            !needs_allocation && !host_list && !log->either && !log->reservation &&
            (req_text == nullptr || (memo != nullptr && memo->machine_only)) &&
            (sr == nullptr || (sr->machines.empty() && sr->current_machine.empty()));
        if (!shareable) shapes = nullptr;
    }
    shape_generation = RequirementMemo::generation();
}

void VectorMapBuild::share_or_walk() {
    const int bitmap_width = s.bitmap_width;
    auto idf = [this] { return id(); };
    if (shapes != nullptr) {
        shape_key = vector_map_shape(step, nodes, order, geometry, dstg_class, req_text);
        const VectorMapShapes::Result *r =
            shapes->find(shape_key, shape_generation, machine_count, bitmap_width);
        if (r != nullptr) {
            shapes->copied++;
        } else if (map_from_snapshot(s, negotiator, step, nodes, order, geometry, dstg_class,
                                     req_text, memo, resource_cl.get(), machine_count, *shapes,
                                     shape_generation, walk_result)) {
            // The first step of its shape: made from the cycle's snapshot
            // of the machines instead of the walk, and kept for the others.
            shapes->summarised++;
            shapes->store(shape_key, std::move(walk_result), shape_generation, machine_count,
                          bitmap_width);
            walk_result = VectorMapShapes::Result();
            r = shapes->find(shape_key, shape_generation, machine_count, bitmap_width);
        } else {
            walk_result = VectorMapShapes::Result();
        }
        if (r != nullptr) {
            copied = true;
            shared = r;
            WalkTally tally{done,     per_code, undetermined, total_tasks,
                            odd_code, reasons,  walk_result};
            auto own = [this] { own_fresh_vectors(); };
            auto grow = [this] { grow_qualified(); };
            kept_reasons = take_shape(step, r, *shapes, shape_key, V, machine_count, C,
                                      qualified_deferred, tally, own, grow);
        }
    }
    text_before = reasons.length();
    if (!copied) {
        own_fresh_vectors();
        grow_qualified();
        done.resize(bitmap_width);
    }
    if (!copied) {
        const MapStep map_step{step,
                               nodes,
                               order,
                               geometry,
                               V,
                               P,
                               dstg_class,
                               no_affinity,
                               needs_allocation,
                               *log,
                               resource_cl.get()};
        WalkTally tally{done, per_code, undetermined, total_tasks, odd_code, reasons, walk_result};
        auto check = [this](cmMachine *m2) { return check_requirements(m2); };
        walk_machines(s, negotiator, map_step, machine_count, host_list, shapes != nullptr, flags,
                      tally, idf, check);
    }
    resource_cl.release();
}

// The walk's result kept for the other steps of the shape.
void VectorMapBuild::keep_for_shape(const string &summary) {
    shapes->walked++;
    for (int v = 0; v < V; v++)
        walk_result.vectors.push_back(vectors[v] != nullptr ? *vectors[v] : BitVector());
    walk_result.node_map = step->_node_map;
    walk_result.text = string(reasons.data() + text_before);
    for (int c = 1; c <= 9; c++) walk_result.counts[c] = per_code.of(-c);
    walk_result.summary = summary;
    walk_result.usable = step->_machine_usable;
    walk_result.total_tasks = total_tasks;
    walk_result.undetermined = undetermined;
    shapes->store(shape_key, std::move(walk_result), shape_generation, machine_count,
                  s.bitmap_width);
}

void VectorMapBuild::finish() {
    // The summary, per code: the shape's, made once, or this map's.
    string own_summary;
    if (shared == nullptr) own_summary = summary_lines(per_code, step);
    const string &summary = shared != nullptr ? shared->summary : own_summary;
    if (shapes != nullptr && !copied && !odd_code) keep_for_shape(summary);

    if (kept_reasons != nullptr && !kept_reasons->empty()) {
        step->_map_time = undetermined ? 0 : static_cast<int>(now);
        end();
        return;
    }
    add_map_tail(step, reasons, summary, P, total_tasks, C);
    step->_map_time = undetermined ? 0 : static_cast<int>(now);
    if (geometry && dprintf_flag_is_set(D_NEGOTIATE)) {
        dprintfx(D_NEGOTIATE, "Step %s node_qualified array:\n", id());
        string all;
        for (int i = 0; i < machine_count && i < step->nodeQualifiedCount(); i++) {
            all += step->nodeQualified(i);
            all += " ";
        }
        dprintfx(D_NEGOTIATE, "%s\n", all.data());
    }
    end();
    if (kept_reasons != nullptr) *kept_reasons = step->_query_message;
}

namespace {

// A step lock its caller holds for reading, held for writing for the
// scope: given up and taken for writing, then given up and taken for
// reading again on every way out.
class PromotedStepLock {
  public:
    explicit PromotedStepLock(cmStep *s) : _s(s) {
        _s->contextUnLock(nullptr);
        _s->contextLock(nullptr);
    }
    ~PromotedStepLock() {
        _s->contextUnLock(nullptr);
        _s->contextReadLock(nullptr);
    }
    PromotedStepLock(const PromotedStepLock &) = delete;
    PromotedStepLock &operator=(const PromotedStepLock &) = delete;

  private:
    cmStep *_s;
};

}  // namespace

std::vector<cmMachine *> Scheduler::broadcast_members(cmMachine *m) {
    std::vector<cmMachine *> out;
    cmMachineGroup *g = m != nullptr ? m->machine_group : nullptr;
    if (g == nullptr) return out;
    RefHolder<cmMachineGroup> held(g, "broadcast vector map");
    {
        SemaphoreHolder members(g->group_lock, SemaphoreHolder::READ, "group_lock",
                                "Scheduler::broadcast_members");
        out.reserve(g->members().size());
        for (cmMachine *x : g->members())
            if (x != nullptr && x != m && !g->isPending(x)) out.push_back(x);
    }
    held.release();
    return out;
}

void Scheduler::create_vector_map(cmStep *step) {
    static const char *sig = "void Scheduler::create_vector_map(cmStep*)";
    cmJob *job = step->getCmJob();
    if (!(step->stepVars().flags & StepVars::FLAG_COSCHEDULE) || job == nullptr) {
        do_create_vector_map(step);
        return;
    }
    // A coscheduled step is mapped with every coscheduled step of its job.
    // The caller holds the step's lock for reading: it is taken for writing
    // around its own map, and each other step is locked for its map.
    UiLink<Step> *cur = nullptr;
    for (cmStep *s = job->getFirstCoscheduleStep(cur); s != nullptr;
         s = job->getNextCoscheduleStep(cur)) {
        const string id = s->id();
        if (s == step) {
            dprintfx(D_LOCKING, "%s: promoting the lock of step %s\n", sig, id.data());
            {
                // The caller's read lock is back when the block ends.
                const PromotedStepLock promoted(s);
                do_create_vector_map(s);
            }
            dprintfx(D_LOCKING, "%s: demoted the lock of step %s\n", sig, id.data());
        } else {
            dprintfx(D_LOCKING, "%s: locking step %s\n", sig, id.data());
            {
                const ContextHold hold(s, ContextHold::WRITE);
                do_create_vector_map(s);
            }
            dprintfx(D_LOCKING, "%s: released step %s\n", sig, id.data());
        }
    }
}

void Scheduler::do_create_vector_map(cmStep *step) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    step->_machine_usable = 0;
    map_evaluations = 0;
    if (negotiator == nullptr) return;
    if (is_scale_across_main(negotiator)) return;
    VectorMapBuild map(*this, negotiator, step);
    map.keep_or_renew();
    map.start_reasons();
    if (map.cluster_too_small()) return;
    map.prepare_walk();
    map.share_or_walk();
    map.finish();
}
