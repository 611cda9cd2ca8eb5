// A step's vector map made from the cycle's snapshot of the machines
// (VectorMapSnapshot.h): the walk's visits, each evaluated machine's offer
// to the step and the step's nodes fitted to it, without a machine lock or
// an evaluation per machine.
#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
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
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"

using namespace vector_map;

namespace {

// The visits of a fresh map's walk, as the walk makes them: each machine
// of the table not yet met is evaluated, and the members of its group that
// are not pending and not yet met take its result.
void build_visits(Scheduler &s, NegotiatorContext *negotiator, int machine_count, int width,
                  VectorMapSnapshot &snap) {
    BitVector done(width, 0);
    std::vector<VectorMapSnapshot::Visit> &visits = snap.visits();
    std::vector<VectorMapSnapshot::Evaluated> &evaluated = snap.evaluated();
    std::vector<cmMachine *> takers;
    for (int idx = 0; idx < machine_count && idx < negotiator->machine_table.size(); idx++) {
        cmMachine *m = negotiator->machine_table[idx];
        if (m == nullptr || done.test(idx)) continue;
        SemaphoreHolder machine_lock(m->machine_lock, SemaphoreHolder::READ, "cm_machine",
                                     "do_create_vector_map");
        takers.assign(1, m);
        if (m->machine_group != nullptr) {
            for (cmMachine *x : s.broadcast_members(m)) {
                if (x == nullptr || x == m || x->machine_index < 0 ||
                    x->machine_index >= machine_count || done.test(x->machine_index))
                    continue;
                takers.push_back(x);
            }
        }
        VectorMapSnapshot::Evaluated e;
        e.machine = m;
        e.first = static_cast<int>(visits.size());
        const int which = static_cast<int>(evaluated.size());
        for (cmMachine *m2 : takers) {
            const int i2 = m2->machine_index < 0 ? idx : m2->machine_index;
            done.set(i2);
            visits.push_back({m2, i2, which});
        }
        e.end = static_cast<int>(visits.size());
        evaluated.push_back(e);
    }
    snap.set_built();
}

// What the map's walk reads of the step for an evaluated machine's offer.
std::string offer_key(cmStep *step, bool dstg_class, ResourceReqList &reqs) {
    std::string key = std::to_string(reinterpret_cast<uintptr_t>(step->_class_rec));
    key += ',';
    key += step->_class_rec != nullptr && step->_class_rec->name != nullptr ? step->_class_rec->name
                                                                            : "";
    key += is_interactive(step) ? "|i" : "|b";
    key += dstg_class ? "d|" : "|";
    for (int i = 0; i < reqs.count(); i++) {
        MzResourceReq *q = reqs.at(i);
        key += q->name().data();
        key += '=';
        key += std::to_string(q->amount());
        key += ',';
    }
    return key;
}

// The offer of an evaluated machine, read under its lock as the walk reads
// it.
VectorMapSnapshot::Offer offer_of(cmMachine *m, cmStep *step, bool dstg_class,
                                  const ResourceReqList &first_reqs, MzCluster *resource_cl) {
    VectorMapSnapshot::Offer o;
    o.known = true;
    SemaphoreHolder machine_lock(m->machine_lock, SemaphoreHolder::READ, "cm_machine",
                                 "do_create_vector_map");
    RunClassRec *rc = step->_class_rec ? m->runclasses.do_find(step->_class_rec->name) : nullptr;
    MzRunpolicy *policy = m->runpolicy();
    if (rc == nullptr) {
        o.code = -1;
    } else {
        const int mode = policy ? policy->machine_mode : MzRunpolicy::MODE_GENERAL;
        const bool inter = is_interactive(step);
        if ((inter && mode == MzRunpolicy::MODE_BATCH) ||
            (!inter && mode == MzRunpolicy::MODE_INTERACTIVE))
            o.code = -2;
    }
    if (o.code == 0) {
        ResourceReqList reqs = first_reqs;
        MzCluster::initializeResourceReqState(reqs, 0);
        o.resources = Scheduler::unservedScheduledResource(reqs, m, resource_cl) != nullptr
                          ? 0
                          : how_many(m, resource_cl, reqs);
        o.initiators = rc->initiators;
        int S = dstg_class ? m->max_dstg_starters : m->max_starters;
        if (S < 0) S = INT_MAX;
        o.starters = S;
    }
    machine_lock.release();
    return o;
}

}  // namespace

namespace vector_map {

// The map's walk result of a fresh, shared map of a step without affinity,
// adapter or host-list requests made from the cycle's snapshot: the
// visits in the walk's order, each evaluated machine's offer and each
// machine's REQUIREMENTS result as the walk would have read them, the
// step's nodes fitted to each offer. False when a result the walk would
// log as odd turns up (the walk then runs).
bool map_from_snapshot(Scheduler &s, NegotiatorContext *negotiator, cmStep *step,
                       const std::vector<Node *> &nodes, const std::vector<int> &order,
                       bool geometry, bool dstg_class, const string *req_text,
                       RequirementMemo::Entry *memo, MzCluster *resource_cl, int machine_count,
                       VectorMapShapes &shapes, uint64_t generation, VectorMapShapes::Result &out) {
    VectorMapSnapshot &snap = shapes.snapshot(generation, machine_count, s.bitmap_width);
    if (!snap.built()) build_visits(s, negotiator, machine_count, s.bitmap_width, snap);
    const int V = geometry ? 1 : static_cast<int>(nodes.size());
    const int P = nodes.empty() ? 0 : nodes.back()->initiatorCount(0);
    ResourceReqList first_reqs = first_task_reqs(nodes.empty() ? nullptr : nodes.front());
    std::vector<VectorMapSnapshot::Offer> &offers =
        snap.offers(offer_key(step, dstg_class, first_reqs));
    std::vector<int8_t> *met = req_text != nullptr ? &snap.requirements(req_text->data()) : nullptr;
    const std::vector<VectorMapSnapshot::Visit> &visits = snap.visits();
    const std::vector<VectorMapSnapshot::Evaluated> &evaluated = snap.evaluated();

    out.vectors.assign(static_cast<size_t>(V), BitVector(s.bitmap_width, 0));
    CodeCounts per_code;
    std::vector<bool> flags(static_cast<size_t>(V), false);
    // The step's row array as the map grows it (a deferred one would be
    // grown to the machines).
    const int qualified_size = geometry ? std::max(step->_node_qualified.size(), machine_count)
                                        : step->_node_qualified.size();
    for (size_t e = 0; e < evaluated.size(); e++) {
        const VectorMapSnapshot::Evaluated &ev = evaluated[e];
        VectorMapSnapshot::Offer &o = offers[e];
        if (!o.known) {
            o = offer_of(ev.machine, step, dstg_class, first_reqs, resource_cl);
            s.map_evaluations++;
        }
        out.last_machine = ev.machine->name().data();
        out.last_tasks = -1;
        // The evaluated machine's result for the step's nodes.
        int result = o.code, seq = -1;
        flags.assign(static_cast<size_t>(V), false);
        if (result == 0) {
            if (o.resources < P) {
                result = -3;
            } else if (P > o.initiators) {
                result = -5;
            } else {
                const int X = std::min(o.initiators, std::min(o.starters, o.resources));
                bool fitted = false;
                for (size_t k = 0; k < order.size(); k++) {
                    const int ni = order[k];
                    if (ni < 0 || ni >= static_cast<int>(nodes.size())) continue;
                    if (nodes[static_cast<size_t>(ni)]->initiatorCount(0) > X) continue;
                    fitted = true;
                    if (geometry) {
                        flags[0] = true;
                        seq = static_cast<int>(k);
                        break;
                    }
                    if (ni < V) flags[static_cast<size_t>(ni)] = true;
                }
                result = !fitted ? (X == o.initiators ? -5 : -3) : X;
            }
        }
        // The machines that take it, each with its own REQUIREMENTS.
        cmMachine *last_met = nullptr;
        int last_met_tasks = 0;
        for (int vi = ev.first; vi < ev.end; vi++) {
            const VectorMapSnapshot::Visit &v = visits[static_cast<size_t>(vi)];
            int r2 = result, seq2 = seq;
            if (r2 > 0 && met != nullptr) {
                int8_t &rc = (*met)[static_cast<size_t>(vi)];
                if (rc == VectorMapSnapshot::kUnknown) {
                    SemaphoreHolder machine_lock(v.machine->machine_lock, SemaphoreHolder::READ,
                                                 "cm_machine", "do_create_vector_map");
                    rc = static_cast<int8_t>(
                        memo != nullptr ? RequirementMemo::mine().check(memo, v.machine, step)
                                        : v.machine->checkStepRequirements(step));
                }
                if (rc != 0) {
                    r2 = rc;
                    seq2 = -1;
                }
            }
            if (r2 < 0) {
                if (r2 != -1 && r2 != -2 && r2 != -3 && r2 != -5 && r2 != -8 && r2 != -9)
                    return false;
                per_code.count(r2)++;
                if (r2 == -8) out.undetermined = true;
                if (per_code.first(r2)) out.text += refusal_line(r2, v.machine, step);
            }
            out.node_map.set(v.index, r2);
            for (int b = 0; b < V; b++) {
                if (r2 > 0 && flags[static_cast<size_t>(b)])
                    out.vectors[static_cast<size_t>(b)].set(v.index);
                else
                    out.vectors[static_cast<size_t>(b)].clear(v.index);
            }
            if (geometry && v.index < qualified_size)
                out.qualified.emplace_back(v.index, r2 > 0 ? seq2 : -1);
            if (r2 > 0) {
                out.total_tasks = out.total_tasks > INT_MAX - r2 ? INT_MAX : out.total_tasks + r2;
                out.usable++;
                last_met = v.machine;
                last_met_tasks = r2;
            }
        }
        if (last_met != nullptr) {
            out.last_machine = last_met->name().data();
            out.last_tasks = last_met_tasks;
        }
    }
    for (int c = 1; c <= 9; c++) out.counts[c] = per_code.of(-c);
    out.summary = summary_lines(per_code, step);
    return true;
}

}  // namespace vector_map
