// The division of a scale-across step over the local clusters' offers.
#include "cm/scaleacross/MetaScheduler.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "cm/scheduler/Scheduler.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/cmStep.h"
#include "cm/scheduler/StepNodes.h"
#include "coremz/model/Node.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// The tag this code passes with each reference it takes or gives back; taking and giving back
// under one tag keeps the two sides paired.
const char *const kRef = "MetaScheduler";

// Collects the list entries that are node sets, in list order, and passes over other kinds of task
// allocation. The pointers are borrowed: no reference is taken here, so the allocation must
// outlive the returned vector.
std::vector<TaskNodeAllocation *> groups_of(MetaResourceAllocation *a) {
    std::vector<TaskNodeAllocation *> out;
    UiLink<TaskAllocation> *cur = nullptr;
    while (TaskAllocation *t = a->_task_allocations._list.next(cur))
        if (auto *n = dynamic_cast<TaskNodeAllocation *>(t)) out.push_back(n);
    return out;
}

// A new allocation for the offer's cluster and start, without node sets;
// the caller holds its one reference.
MetaResourceAllocation *allocation_like(MetaResourceAllocation *offer) {
    auto *a = new MetaResourceAllocation();
    a->get_ref(kRef);
    a->_cluster_name = offer->_cluster_name;
    a->_start_time_delta = offer->_start_time_delta;
    a->_index_start_time_delta = offer->_index_start_time_delta;
    return a;
}

// Each call appends a separate node set, even when the allocation already has one with the same
// id. Both nodes and tasks per node are what the division gives to the step, not what the offer
// could hold.
TaskNodeAllocation *add_group(MetaResourceAllocation *a, int nodes, int tasks, int set) {
    auto *g = new TaskNodeAllocation();
    g->_node_count = nodes;
    g->_tasks_per_node = tasks;
    g->_node_set_id = set;
    a->_task_allocations.insert_last(g);
    return g;
}

// Gives back the one reference that each entry carries from allocation_like. The vector is emptied
// as well, so a second call on it does nothing and cannot release an allocation twice.
void release_all(std::vector<MetaResourceAllocation *> &v) {
    for (MetaResourceAllocation *a : v) a->rel_ref(kRef);
    v.clear();
}

// Hands the division to result (which takes its own references) after
// logging it.
void append_solution(std::vector<MetaResourceAllocation *> &division,
                     ContextList<MetaResourceAllocation> &result) {
    for (MetaResourceAllocation *a : division) {
        MetaScheduler::dprintf_MetaResourceAllocation(static_cast<long>(D_NEGOTIATE), a,
                                                      "solution ");
        result.insert_last(a);
    }
    // This must come after the insertions: until result has its own references, the one held by
    // division is what keeps each allocation alive. The caller's vector is empty afterwards.
    release_all(division);
}

void refuse(const string &why) {
    dprintfx(D_NEGOTIATE, "SA: %s", why.data());
    SchedulingReasons::add(why);
}

// A step whose tasks are tied to named hosts or to a geometry: no division
// across clusters can keep those ties.
bool bound_to_hosts(cmStep *step, const std::vector<Node *> &nodes) {
    // Either source counts as a host list: the step's own list, or a single node type with an
    // index of 0 or more. When a step has both a host list and a geometry, the message names the
    // host list.
    bool host_list = !step->host_list.empty();
    for (Node *n : nodes)
        if (n->host_list_index >= 0) host_list = true;
    if (!host_list && step->task_geometry.empty()) return false;
    string why;
    dprintfToBuf(why, 2,
                 "Step %s cannot be divided across clusters: its tasks are bound to a %s.\n",
                 step->id().data(), host_list ? "host list" : "task geometry");
    refuse(why);
    return true;
}

// Blocking and packing divide one node type only.
bool one_node_type(cmStep *step, const std::vector<Node *> &nodes) {
    // A step with no node type is refused too, so callers may read nodes[0] once this has returned
    // true.
    if (nodes.size() == 1) return true;
    string why;
    dprintfToBuf(why, 2,
                 "Step %s cannot be divided across clusters: a blocked step needs exactly one "
                 "node type, it has %d.\n",
                 step->id().data(), static_cast<int>(nodes.size()));
    refuse(why);
    return false;
}

}  // namespace

// Puts the offers with the most tasks first, so that the first-fit loops tend to reach a solution
// with few clusters. Equal totals are ordered by cluster name, which makes the outcome independent
// of the order in which offers arrived: totals b=8, a=16, c=8 give a, b, c. The returned pointers
// are borrowed from offers, which must stay unchanged while they are in use.
std::vector<MetaResourceAllocation *> MetaScheduler::sorted_offers(
    ContextList<MetaResourceAllocation> &offers) {
    std::vector<std::pair<int, MetaResourceAllocation *>> keyed;
    UiLink<MetaResourceAllocation> *cur = nullptr;
    while (MetaResourceAllocation *a = offers._list.next(cur))
        keyed.emplace_back(a->computeTotalTasks(), a);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &x, const auto &y) {
        if (x.first != y.first) return x.first > y.first;
        return std::strcmp(x.second->_cluster_name.data(), y.second->_cluster_name.data()) < 0;
    });
    std::vector<MetaResourceAllocation *> out;
    out.reserve(keyed.size());
    for (auto &k : keyed) out.push_back(k.second);
    return out;
}

void MetaScheduler::dprintf_MetaResourceAllocation(long flags, MetaResourceAllocation *a,
                                                   const char *prefix) {
    if (a == nullptr) return;
    for (TaskNodeAllocation *g : groups_of(a))
        dprintfx(static_cast<uint64_t>(flags),
                 "SA: %sTNA %2d node, %2d task/node, node_set_id %d [%s]\n", prefix, g->_node_count,
                 g->_tasks_per_node, g->_node_set_id, a->_cluster_name.data());
}

// Chooses the way of dividing from the blocking type: 0 divides by nodes, 1 packs, and any other
// value divides by blocks. A true return means a division was appended to result; on false, result
// is left as it was.
bool MetaScheduler::schedule_step(cmStep *step, ContextList<MetaResourceAllocation> &offers,
                                  ContextList<MetaResourceAllocation> &result) {
    dprintfx(D_ALWAYS, "SA: MetaScheduler::schedule_step()\n");
    if (step == nullptr) return false;
    const int blocking = step->stepVars().blocking_type;
    if (blocking == 0) {
        if (bound_to_hosts(step, nodes_of(step))) return false;
        return schedule_by_nodes(step, offers, result);
    }
    if (blocking != 1) return schedule_by_blocking(step, offers, result);
    return schedule_by_packing(step, offers, result);
}

// Tests node totals against the needs of two types, where n1_total counts nodes that can take type
// 1 and n2_total those that can take type 2 only. Type 1 nodes beyond n1_min may stand in for
// missing type 2 nodes. With n1_total=10, n2_total=3, n1_min=4, n1_max=6 and n2=5, two stand in,
// so assigned is 11 and leftover 2. Both outputs are written on success only.
bool MetaScheduler::check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max,
                                            int n2, int &assigned, int &leftover) {
    if (n1_total < n1_min) return false;
    if (n1_total - n1_min + n2_total < n2) return false;
    const int surplus2 = std::max(n2_total - n2, 0);
    const int deficit2 = std::max(n2 - n2_total, 0);
    // This cannot be negative: the two tests above ensure that the type 1 nodes cover n1_min and
    // whatever type 2 lacks. In the example it is 10 - 4 - 2 = 4.
    const int spare1 = n1_total - n1_min - deficit2;
    // Type 1 can grow from n1_min up to n1_max, and spare nodes past that limit have no use. In
    // the example 4 + 4 - 6 leaves 2 over.
    const int over1 = std::max(n1_min + spare1 - n1_max, 0);
    assigned = n1_total + n2_total - surplus2 - over1;
    leftover = surplus2 + over1;
    return true;
}

bool MetaScheduler::schedule_by_nodes(cmStep *step, ContextList<MetaResourceAllocation> &offers,
                                      ContextList<MetaResourceAllocation> &result) {
    const std::vector<Node *> nodes = nodes_of(step);
    const int types = static_cast<int>(nodes.size());
    // The tallies and the check below know two kinds of node at most. Refusing zero types here
    // also makes the read of nodes[0] valid.
    if (types != 1 && types != 2) {
        string why;
        dprintfToBuf(why, 2,
                     "Step %s cannot be divided across clusters: it has %d node types, only one "
                     "or two can be divided.\n",
                     step->id().data(), types);
        refuse(why);
        return false;
    }
    const int t1 = nodes[0]->initiatorCount(0);
    const int n1_min = nodes[0]->min_instances;
    const int n1_max = nodes[0]->max_instances;
    // A step with one type is treated as having a second type that needs 0 nodes. The same
    // arithmetic then serves both cases, and nodes too small for type 1 simply count as left over.
    const int t2 = types == 2 ? nodes[1]->initiatorCount(0) : 0;
    const int n2 = types == 2 ? nodes[1]->max_instances : 0;
    dprintfx(D_NEGOTIATE,
             "SA: MetaScheduler::schedule_by_nodes(t1=%d, n1_min=%d, n1_max=%d, t2=%d, n2=%d)\n",
             t1, n1_min, n1_max, t2, n2);

    const std::vector<MetaResourceAllocation *> sorted = sorted_offers(offers);
    const int count = static_cast<int>(sorted.size());
    // Per sorted offer, f counts the nodes with room for t1 tasks and s those with room for t2 but
    // not t1. No node is in both: with t1=8 and t2=4, a set of 8 or more per node goes to f, one
    // of 4 to 7 to s, and a smaller one to neither.
    std::vector<int> f(sorted.size(), 0), s(sorted.size(), 0);
    string reason, part;
    for (int c = 0; c < count; c++) {
        for (TaskNodeAllocation *g : groups_of(sorted[c])) {
            if (g->_tasks_per_node >= t1)
                f[c] += g->_node_count;
            else if (g->_tasks_per_node >= t2)
                s[c] += g->_node_count;
        }
        const string &name = sorted[c]->_cluster_name;
        // An offer without a cluster name is left out of the log and the reason text only. Its
        // tallies are already set, so it still takes part in the division.
        if (name.empty()) continue;
        dprintfx(D_FULLDEBUG,
                 "SA: cluster[%d] = %2d node for %2d task/node, %2d node for %2d task/node [%s]\n",
                 c, f[c], t1, s[c], t2, name.data());
        dprintfToBuf(part, 2, "\nCluster %s: can provide %d nodes with %d tasks per node",
                     name.data(), f[c], t1);
        reason += part;
        if (types == 2) {
            dprintfToBuf(part, 2, ", can provide %d nodes with %d tasks per node", s[c], t2);
            reason += part;
        }
    }

    // First fit.
    int n1_total = 0, n2_total = 0, assigned = 0, leftover = 0, k = -1;
    // Adds offers in sorted order until the running totals pass the check, so the solution is the
    // shortest prefix that works, offers 0 to k. The totals are kept, because the tightening below
    // adjusts them one exchange at a time. Without any offers k stays -1 and the step is refused.
    for (int c = 0; c < count; c++) {
        n1_total += f[c];
        n2_total += s[c];
        if (check_schedule_by_nodes(n1_total, n2_total, n1_min, n1_max, n2, assigned, leftover)) {
            k = c;
            break;
        }
    }
    if (k < 0) {
        for (int i = 0; i < types; i++) {
            dprintfToBuf(part, 2, "\nRequirements of Node Type %d :\n", i);
            reason += part;
            dprintfToBuf(part, 2, "   Minimum Instance(s) : %d\n", i == 0 ? n1_min : n2);
            reason += part;
            dprintfToBuf(part, 2, "   Number of Initiator(s)/Task(s)  : %d\n", i == 0 ? t1 : t2);
            reason += part;
            dprintfToBuf(part, 2,
                         "   Number of machine(s) meeting requirements of Node Type %d: %d\n", i,
                         i == 0 ? n1_total : n2_total);
            reason += part;
        }
        SchedulingReasons::add(reason);
        dprintfx(D_NEGOTIATE, "SA: no solution found; n1_total = %d, n2_total = %d\n", n1_total,
                 n2_total);
        return false;
    }
    dprintfx(D_NEGOTIATE,
             "SA: solution found w/ %d clusters; n1_total = %d, n2_total = %d, assigned = %d, "
             "leftover = %d\n",
             k + 1, n1_total, n2_total, assigned, leftover);

    // Tightening: a later offer that serves as well with no more left over
    // takes a chosen one's place.
    std::vector<int> slots;
    // Holds the same indices as slots, for a quick test that an offer is not chosen twice. Every
    // exchange has to update both.
    std::set<int> in_use;
    for (int c = 0; c <= k; c++) {
        slots.push_back(c);
        in_use.insert(c);
    }
    // Starts with the last slot, which holds the chosen offer with the fewest tasks. Example with
    // one type, n1_min = n1_max = 4 and f = 3, 3, 1: first fit takes offers 0 and 1, six nodes
    // with 2 left over; replacing offer 1 by offer 2 gives four nodes with none left over. The
    // number of clusters does not change.
    for (int slot = k; slot >= 0; slot--) {
        for (int j = k + 1; j < count; j++) {
            if (in_use.count(j) != 0) continue;
            // Read again for each candidate, since an exchange earlier in this inner loop may have
            // changed the slot.
            const int old = slots[static_cast<size_t>(slot)];
            const int try1 = n1_total - f[old] + f[j];
            const int try2 = n2_total - s[old] + s[j];
            int a = 0, l = 0;
            if (!check_schedule_by_nodes(try1, try2, n1_min, n1_max, n2, a, l)) continue;
            // A tie is accepted, so among equally good candidates the latest in sorted order ends
            // up in the slot.
            if (a < assigned || l > leftover) continue;
            slots[static_cast<size_t>(slot)] = j;
            in_use.erase(old);
            in_use.insert(j);
            n1_total = try1;
            n2_total = try2;
            assigned = a;
            leftover = l;
            dprintfx(D_FULLDEBUG,
                     "SA: replace cluster %d with %d;     n1_total = %d, n2_total = %d, "
                     "assigned = %d, leftover = %d\n",
                     old, j, n1_total, n2_total, assigned, leftover);
        }
    }

    std::vector<MetaResourceAllocation *> division;
    // Entry i of division belongs to slots[i]; the passes below rely on the two having the same
    // order.
    for (int p : slots) division.push_back(allocation_like(sorted[static_cast<size_t>(p)]));
    int given1 = 0, given2 = 0;
    // Sets too small for type 1 go to type 2 first, so the larger sets are asked only for what
    // type 2 still lacks. The new set records t2 tasks per node even where the offer has room for
    // more. With one node type n2 is 0 and this pass adds nothing.
    for (size_t i = 0; i < slots.size(); i++)
        for (TaskNodeAllocation *g : groups_of(sorted[static_cast<size_t>(slots[i])])) {
            if (g->_tasks_per_node < t2 || g->_tasks_per_node >= t1) continue;
            const int take = std::min(g->_node_count, n2 - given2);
            given2 += take;
            if (take > 0) add_group(division[i], take, t2, g->_node_set_id);
        }
    for (size_t i = 0; i < slots.size(); i++)
        for (TaskNodeAllocation *g : groups_of(sorted[static_cast<size_t>(slots[i])])) {
            if (g->_tasks_per_node < t1) continue;
            const int take1 = std::min(g->_node_count, n1_max - given1);
            const int take2 = std::min(g->_node_count - take1, n2 - given2);
            given1 += take1;
            given2 += take2;
            if (take1 > 0) add_group(division[i], take1, t1, g->_node_set_id);
            if (take2 > 0) add_group(division[i], take2, t2, g->_node_set_id);
        }
    append_solution(division, result);
    return true;
}

// Sums the square of tasks per node divided by the node count over all sets; lower is better. It
// favours few tasks per node spread over large sets: one set of 4 nodes with 4 tasks weighs 16/4 =
// 4, one set of 2 nodes with 8 tasks weighs 64/2 = 32. Sets without nodes are skipped to avoid a
// division by zero.
double MetaScheduler::compute_schedule_by_blocking_weight(
    const std::vector<MetaResourceAllocation *> &division) {
    double weight = 0;
    for (MetaResourceAllocation *a : division)
        for (TaskNodeAllocation *g : groups_of(a))
            if (g->_node_count != 0)
                weight += static_cast<double>(g->_tasks_per_node * g->_tasks_per_node) /
                          static_cast<double>(g->_node_count);
    return weight;
}

// Places the blocks in sweeps over the chosen offers, giving a node at most one more block per
// sweep, so the load spreads before nodes fill up. The offers themselves are not changed, which
// lets the caller try many choices on the same sorted list. On success out gains allocations whose
// references pass to the caller; offers that received nothing are left out. On failure out is
// untouched.
bool MetaScheduler::assign_schedule_by_blocking(int tasks, int bf,
                                                const std::vector<MetaResourceAllocation *> &sorted,
                                                const std::vector<int> &chosen,
                                                std::vector<MetaResourceAllocation *> &out) {
    if (bf < 1) return false;
    int blocks_left = tasks / bf;
    dprintfx(D_FULLDEBUG,
             "SA: MetaScheduler::assign_schedule_by_blocking(tasks_requested = %d, "
             "blocking_factor = %d)\n",
             tasks, bf);
    // The working copy: per chosen offer its node sets with nothing placed,
    // each paired with the offer's set, whose tasks per node is the room.
    struct Work {
        RefHolder<MetaResourceAllocation> alloc;
        std::vector<RefHolder<TaskNodeAllocation>> groups;
        // Runs parallel to groups: room[i] is the full number of tasks a node of groups[i] can
        // hold, so the two vectors must grow together. What is already placed is in the set's own
        // tasks per node.
        std::vector<int> room;
    };
    std::vector<Work> work;
    for (int p : chosen) {
        MetaResourceAllocation *offer = sorted[static_cast<size_t>(p)];
        Work w{RefHolder<MetaResourceAllocation>::adopt(allocation_like(offer), kRef), {}, {}};
        for (TaskNodeAllocation *g : groups_of(offer)) {
            auto *copy = new TaskNodeAllocation();
            w.groups.emplace_back(copy, kRef);
            // Tasks per node is not copied, because in the working copy it counts what has been
            // placed; the offer's figure goes to room instead.
            copy->_node_count = g->_node_count;
            copy->_node_set_id = g->_node_set_id;
            w.room.push_back(g->_tasks_per_node);
        }
        work.push_back(std::move(w));
    }
    int remainder_left = tasks % bf;
    dprintfx(D_FULLDEBUG, "SA: blocks_to_assign = %d, remainder = %d\n", blocks_left,
             remainder_left);
    // Example with 10 tasks, a factor of 4 and one set of 3 nodes with room for 8: there are 2
    // blocks and a remainder of 2. The blocks split off 2 nodes with 4 tasks each. The walk then
    // reaches that new set and puts the remainder on one of its nodes, giving one node with 4
    // tasks and one with 6; the idle third node is dropped at the end.
    while (blocks_left > 0 || remainder_left > 0) {
        const int blocks_before = blocks_left, remainder_before = remainder_left;
        bool done = false;
        for (Work &w : work) {
            // Sets split off during this sweep are appended and visited
            // when the walk reaches them.
            for (size_t i = 0; i < w.groups.size() && !done; i++) {
                TaskNodeAllocation *g = w.groups[i].get();
                const int free = w.room[i] - g->_tasks_per_node;
                int count = 0, add = 0;
                // A set with room for a full block gets one on each of its nodes, or on as many as
                // there are blocks left.
                if (blocks_left > 0 && free >= bf) {
                    count = std::min(g->_node_count, blocks_left);
                    blocks_left -= count;
                    add = bf;
                } else if (remainder_left > 0 && free >= remainder_left) {
                    count = 1;
                    add = remainder_left;
                    remainder_left = 0;
                } else {
                    continue;
                }
                if (count <= 0) continue;
                TaskNodeAllocation *target = g;
                // Only some of the set's nodes get the addition, so these are split off into a set
                // of their own, since all nodes of a set share one figure for tasks per node. The
                // new set starts from the tasks already placed and keeps the node set id and room.
                if (count < g->_node_count) {
                    g->_node_count -= count;
                    dprintfx(D_FULLDEBUG,
                             "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s] "
                             "split\n",
                             g->_node_count, g->_tasks_per_node, g->_node_set_id,
                             w.alloc->_cluster_name.data());
                    target = new TaskNodeAllocation();
                    target->_node_count = count;
                    target->_tasks_per_node = g->_tasks_per_node;
                    target->_node_set_id = g->_node_set_id;
                    const int room = w.room[i];
                    w.groups.emplace_back(target, kRef);
                    w.room.push_back(room);
                }
                target->_tasks_per_node += add;
                dprintfx(D_FULLDEBUG,
                         "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s]\n",
                         target->_node_count, target->_tasks_per_node, target->_node_set_id,
                         w.alloc->_cluster_name.data());
                if (blocks_left == 0 && remainder_left == 0) done = true;
            }
            if (done) break;
        }
        dprintfx(D_FULLDEBUG, "SA: blocks_to_assign = %d, remainder = %d\n", blocks_left,
                 remainder_left);
        // A sweep that placed nothing would be followed by identical ones, so the loop has to end
        // here when the offers cannot hold the rest.
        if (blocks_left == blocks_before && remainder_left == remainder_before) break;
    }
    const bool placed = blocks_left == 0 && remainder_left == 0;
    dprintfx(D_FULLDEBUG, placed ? "SA: solution found.\n" : "SA: no solution found.\n");
    for (Work &w : work) {
        bool any = false;
        for (RefHolder<TaskNodeAllocation> &g : w.groups) {
            if (placed && g->_tasks_per_node > 0) {
                // Inserted while the holder still has its reference, which is given back just
                // below. Sets that received no tasks stay out of the division.
                w.alloc->_task_allocations.insert_last(g.get());
                any = true;
            }
            g.release();
        }
        if (any)
            out.push_back(w.alloc.detach());  // the out list's, given back by its owner
        else
            w.alloc.release();
    }
    return placed;
}

bool MetaScheduler::schedule_by_blocking(cmStep *step, ContextList<MetaResourceAllocation> &offers,
                                         ContextList<MetaResourceAllocation> &result) {
    const std::vector<Node *> nodes = nodes_of(step);
    if (!one_node_type(step, nodes)) return false;
    // The minimum is the number of tasks to place here, while schedule_by_packing uses the
    // maximum.
    const int tasks = nodes[0]->min_instances;
    const int bf = step->stepVars().blocking_factor;
    dprintfx(D_NEGOTIATE,
             "SA: MetaScheduler::schedule_by_blocking(tasks_requested = %d, blocking_factor = "
             "%d)\n",
             tasks, bf);
    if (bf < 1) {
        string why;
        dprintfToBuf(why, 2,
                     "Step %s cannot be divided across clusters: its blocking factor %d is below "
                     "1.\n",
                     step->id().data(), bf);
        refuse(why);
        return false;
    }
    const int blocks = tasks / bf, remainder = tasks % bf;
    const std::vector<MetaResourceAllocation *> sorted = sorted_offers(offers);
    const int count = static_cast<int>(sorted.size());

    int available = 0, k = -1;
    bool remainder_available = false;
    for (int c = 0; c < count; c++) {
        for (TaskNodeAllocation *g : groups_of(sorted[static_cast<size_t>(c)])) {
            // Divided per node before multiplying, because a block cannot span nodes: 2 nodes of 6
            // tasks with a factor of 4 give 2 blocks, not 3.
            available += (g->_tasks_per_node / bf) * g->_node_count;
            // The remainder fits either in a spare block, as it is smaller than one, or in the
            // room that whole blocks leave on a node. With blocks=2, a remainder of 2 and a factor
            // of 4, one node of 10 tasks is enough, but 2 nodes of 4 are not: both blocks are used
            // and no room is left. Once true, the flag stays true for later offers.
            if (blocks < available || remainder <= g->_tasks_per_node % bf)
                remainder_available = true;
        }
        if (available >= blocks && remainder_available) {
            k = c;
            break;
        }
    }
    if (k < 0) {
        string text, part;
        for (MetaResourceAllocation *offer : sorted) {
            int own = 0;
            bool rest = false;
            for (TaskNodeAllocation *g : groups_of(offer)) {
                own += (g->_tasks_per_node / bf) * g->_node_count;
                if (g->_tasks_per_node % bf >= remainder) rest = true;
            }
            dprintfToBuf(part, 2, "\nCluster %s: can run %d full blocks with %d tasks per block",
                         offer->_cluster_name.data(), own, bf);
            text += part;
            if (rest) text += ", and the remainder block";
        }
        dprintfToBuf(part, 2,
                     "\nblocks_requested = %d, blocks_available = %d, remainder = %d, "
                     "remainder_available = %s\n",
                     blocks, available, remainder, remainder_available ? "TRUE" : "FALSE");
        text += part;
        dprintfx(D_NEGOTIATE, "SA: no solution found; %s", text.data());
        SchedulingReasons::add(text);
        return false;
    }
    dprintfx(D_NEGOTIATE, "SA: solution found w/ %d clusters\n", k + 1);
    std::vector<int> chosen;
    std::set<int> in_use;
    for (int c = 0; c <= k; c++) {
        chosen.push_back(c);
        in_use.insert(c);
    }
    std::vector<MetaResourceAllocation *> best;
    // The first fit above only counts, and this call makes the actual placement. If it fails, best
    // is still empty and there is nothing to release.
    if (!assign_schedule_by_blocking(tasks, bf, sorted, chosen, best)) {
        dprintfx(D_ALWAYS,
                 "SA: MetaScheduler::schedule_by_blocking() - ERROR: Solution w/ %d clusters "
                 "found, but assign_schedule_by_blocking couldn't find the assignment\n",
                 k + 1);
        return false;
    }
    double best_weight = compute_schedule_by_blocking_weight(best);
    dprintfx(D_NEGOTIATE, "SA: solution gives   weight %.2f\n", best_weight);

    // Tries each offer outside the first fit in each slot and keeps an exchange only if the weight
    // drops, so ties leave the earlier choice in place. Each trial builds a whole new placement,
    // because one exchange can move blocks and the remainder on the other clusters too.
    for (size_t slot = 0; slot < chosen.size(); slot++) {
        for (int j = k + 1; j < count; j++) {
            if (in_use.count(j) != 0) continue;
            const int old = chosen[slot];
            // The exchange is made before the trial, since the assignment reads chosen; it is
            // undone below unless the trial wins.
            chosen[slot] = j;
            in_use.erase(old);
            in_use.insert(j);
            std::vector<MetaResourceAllocation *> fresh;
            bool keep = false;
            if (!assign_schedule_by_blocking(tasks, bf, sorted, chosen, fresh)) {
                dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", old, j);
            } else {
                const double weight = compute_schedule_by_blocking_weight(fresh);
                dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight %.2f\n", old, j, weight);
                if (weight < best_weight) {
                    release_all(best);
                    // With best already emptied, the swap leaves fresh empty, so the release below
                    // touches only a division that lost.
                    best.swap(fresh);
                    best_weight = weight;
                    keep = true;
                    dprintfx(D_NEGOTIATE, "SA: replace cluster %d with %d\n", old, j);
                }
            }
            release_all(fresh);
            if (!keep) {
                chosen[slot] = old;
                in_use.erase(j);
                in_use.insert(old);
            }
        }
    }
    append_solution(best, result);
    return true;
}

// Fills the offers in sorted order, each node to its limit, until every task has a place. It is
// all or nothing: result is added to only when the full number was reached. A request for 0 tasks
// skips the loop and succeeds with nothing added.
bool MetaScheduler::schedule_by_packing(cmStep *step, ContextList<MetaResourceAllocation> &offers,
                                        ContextList<MetaResourceAllocation> &result) {
    const std::vector<Node *> nodes = nodes_of(step);
    if (!one_node_type(step, nodes)) return false;
    const int tasks = nodes[0]->max_instances;
    dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_by_packing(tasks_requested = %d)\n", tasks);
    const std::vector<MetaResourceAllocation *> sorted = sorted_offers(offers);
    std::vector<MetaResourceAllocation *> division;
    int assigned = 0;
    string text;
    for (size_t c = 0; c < sorted.size() && assigned < tasks; c++) {
        MetaResourceAllocation *offer = sorted[c];
        std::vector<TaskNodeAllocation *> groups = groups_of(offer);
        // Sets with the most tasks per node come first, which keeps the number of nodes low within
        // the cluster. Only the local vector is reordered, not the offer.
        std::stable_sort(groups.begin(), groups.end(),
                         [](TaskNodeAllocation *x, TaskNodeAllocation *y) {
                             return x->_tasks_per_node > y->_tasks_per_node;
                         });
        MetaResourceAllocation *a = allocation_like(offer);
        division.push_back(a);
        int room_all = 0;
        for (TaskNodeAllocation *g : groups) {
            const int per = g->_tasks_per_node;
            // Besides having no room, such a set would cause a division by zero below.
            if (per <= 0) continue;
            // Added up before the test on take, so the reason text reports the offer's whole
            // capacity even when the step needs just part of it.
            room_all += g->_node_count * per;
            const int take = std::min(g->_node_count * per, tasks - assigned);
            if (take <= 0) continue;
            const int full = take / per;
            if (full > 0) {
                add_group(a, full, per, g->_node_set_id);
                assigned += full * per;
                dprintfx(D_FULLDEBUG,
                         "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                         static_cast<int>(c), full, per, g->_node_set_id,
                         offer->_cluster_name.data());
            }
            // What does not fill a node goes to one more node. With 10 tasks left and 3 nodes of
            // 4, take is 10: 2 full nodes and 1 with 2 tasks. A part arises only when the tasks
            // run out before the set does, so that extra node is always within the set's count.
            const int part = take % per;
            if (part > 0) {
                add_group(a, 1, part, g->_node_set_id);
                assigned += part;
                dprintfx(D_FULLDEBUG,
                         "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                         static_cast<int>(c), 1, part, g->_node_set_id,
                         offer->_cluster_name.data());
            }
        }
        dprintfToBuf(text, 2, "Cluster %s: can run %d tasks\n", offer->_cluster_name.data(),
                     room_all);
        SchedulingReasons::add(text);
    }
    if (assigned == tasks) {
        dprintfx(D_NEGOTIATE, "SA: solution found w/ %d clusters\n",
                 static_cast<int>(division.size()));
        append_solution(division, result);
        return true;
    }
    // The partial division is dropped and its references given back, while assigned still holds
    // the total that the offers could take, for the message below.
    release_all(division);
    dprintfToBuf(text, 2, "tasks_requested = %d, tasks_available = %d\n", tasks, assigned);
    dprintfx(D_NEGOTIATE, "SA: no solution found: %s", text.data());
    SchedulingReasons::add(text);
    return false;
}
