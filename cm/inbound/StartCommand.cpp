// The external scheduler's start request: the request's checks, the machine
// checks, the layout check, the placement of the step node by node with the
// counters it raises (and gives back when a node cannot be placed), and the
// resume of a Preempted step on the machines it had.
#include "cm/backfill/FullMachinePrefix.h"
#include "cm/inbound/StartCommand.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>

#include "cm/state/ClassRec.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/StepCountSupport.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmStepAdapters.h"
#include "cm/scheduler/StepNodes.h"
#include "coremz/config/Expr.h"
#include "coremz/config/ExprCache.h"
#include "coremz/config/ExprEval.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

namespace {

// Step variable bits of the data-staging steps.
constexpr int DSTG_FLAGS = 0x800 | 0x1000;
// Node usage of a step that uses its machines alone.
constexpr int NOT_SHARED = 3;

// Either bit is enough. The answer decides which starter limit check_mach applies and which
// preempted counter decrement_preempted_initiators changes.
bool dstg_step(const cmStep *s) { return (s->stepVars().flags & DSTG_FLAGS) != 0; }

// One node with an index of 0 or more is enough for the whole step; check_mach then leaves out the
// requirements of all its nodes.
bool has_host_list(cmStep *s) {
    for (Node *n : nodes_of(s))
        if (n->host_list_index >= 0) return true;
    return false;
}

// Returns a plain pointer into the machine's adapter list, without a reference, or null when no
// name matches.
MzAdapter *adapter_named(cmMachine *m, const string &name) {
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
         a = m->adapter_list._list.next(cur))
        if (a->name == name) return a;
    return nullptr;
}

// The slot indexes the used and subsystem arrays of verifyUsage, which also tests slots 2 and 3 by
// number. A new protocol needs larger arrays there, and changing the order here changes which
// protocols must stand alone.
int protocol_slot(const string &p) {
    if (p.caseCompare("MPI") == 0) return 0;
    if (p.caseCompare("VOLI") == 0) return 1;
    if (p.caseCompare("MPI_VOLI") == 0) return 2;
    if (p.caseCompare("PVM") == 0) return 3;
    return -1;
}

// Lets the log lines of the layout walk print a null machine entry.
const char *mname(cmMachine *m) { return m != nullptr ? m->name().data() : "(none)"; }

// The window lists are parallel: the same length, and when given, at
// least one window per machine entry.
bool windows_fit(const StartParms &p) {
    // With 4 machine entries, 8 devices pass if the other lists also hold 8; 3 devices fail, and 0
    // pass for a request that names no windows. Later code relies on the equal lengths when it
    // reads several lists at one index.
    const int n = p.devices.size();
    if (p.protocols.size() != n || p.subsystems.size() != n || p.windows.size() != n ||
        p.memory.size() != n)
        return false;
    return n == 0 || n >= p.machines.size();
}

// The scheduler's adapter check of the node on the machine, for now.
// The adapter check of the step's node on m; the allocation it filled (one
// reference for the caller) or null when the check failed.
Machine_Allocation *adapters_fit(ReservationContext *negotiator, cmStep *step, Node *node,
                                 cmMachine *m, int mpl) {
    static const char *sig = "adapters_fit";
    if (negotiator->scheduler == nullptr) return nullptr;
    // The holder owns the allocation until detach passes its reference to the caller. The caller
    // gives it back with rel_ref under the name "adapters_fit", the same tag it was taken under.
    RefHolder<Machine_Allocation> alloc(new Machine_Allocation, sig);
    alloc->machine = m;
    // Only a result above 0 counts as a fit; with 0 or less the allocation is dropped here.
    if (negotiator->scheduler->check_adapter_usage(step, node, alloc.get(), 0, mpl) > 0)
        return alloc.detach();
    alloc.release();
    return nullptr;
}

// The usage of adapter a in the node's entry for machine m, made when the
// entry holds none (the entry then holds its one reference).
MzAdapterUsage *entry_usage(cmStep *step, size_t node_index, cmMachine *m, MzAdapter *a,
                            bool fresh) {
    // The entry for m must exist already, so add_to_node has to run first; otherwise the result is
    // null.
    if (step->_node_usages.size() <= node_index) return nullptr;
    for (NodeMachineUsage &u : step->_node_usages[node_index]) {
        if (u.machine != m) continue;
        // With fresh set, a new usage is made even if the adapter has one in this entry.
        // assign_step_ext needs that to keep one usage per window, while assign_step reuses the
        // usage it finds.
        if (!fresh)
            for (MzAdapterUsage *x : u.adapter_usages)
                if (x->adapter == a) return x;
        MzAdapterUsage *x = new MzAdapterUsage;
        x->get_ref("StartCommand");
        x->adapter = a;
        u.adapter_usages.push_back(x);
        return x;
    }
    return nullptr;
}

// Gives back and drops every adapter usage of the step.
void remove_adapters(cmStep *step) {
    // Covers the nodes placed earlier as well as the one that failed, since their entries hold
    // usages too.
    for (std::vector<NodeMachineUsage> &node : step->_node_usages)
        for (NodeMachineUsage &u : node) release_step_adapters(u, true, true);
}

// check_mach on m with the locks it needs: the class index, then the
// machine (the caller holds the step's lock). The class index sits above
// the records: a caller that can takes it before the step's lock and says
// so (classes_held).
int check_mach_locked(cmStep *step, cmMachine *m, std::vector<cmMachine *> &accepted,
                      const char *sig, bool classes_held = false) {
    ReservationContext *negotiator = ReservationContext::the();
    // The optional lets the lock be taken on a condition and still be released at the return.
    // Locals are destroyed in reverse order, so the machine is given up before the class index.
    std::optional<SemaphoreHolder> classes;
    if (negotiator != nullptr && !classes_held)
        classes.emplace(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath", sig);
    TracedMachineHold machine(m, sig);
    return StartCommand::check_mach(step, m, accepted);
}

}  // namespace

// ------------------------------------------------------------ check_mach

int StartCommand::check_mach(cmStep *step, cmMachine *m, std::vector<cmMachine *> &machines) {
    // Tests one machine for one task entry and stops at the first refusal. It raises no counter;
    // that is left to raise_counters. On success m is appended to machines, so a caller that
    // checks a request entry by entry gets a list with the same order and the same repeats, which
    // the layout check depends on.
    ReservationContext *negotiator = ReservationContext::the();
    if (negotiator == nullptr || step == nullptr || m == nullptr) return MACHINE_UNAVAILABLE;
    const char *name = m->name().data();
    if ((m->state_flags & cmMachine::ON_SERVERPATH) == 0) {
        dprintfx(D_ALWAYS, "Machine %s not available.\n", name);
        return MACHINE_UNAVAILABLE;
    }
    const char *cls = step->stepVars().step_class.data();
    RunClassRec *r = m->runclasses.do_find(cls);
    if (r == nullptr) {
        dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", cls, name);
        return NO_INITIATOR;
    }
    const int count = r->initiators_in_use.getReal();
    // The step needs one free initiator of its class: with 4 initiators, 3 in use pass and 4 in
    // use are refused.
    if (count >= r->initiators) {
        dprintfx(D_ALWAYS, "count %d max_count %d.\n", count, r->initiators);
        dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", cls, name);
        return NO_INITIATOR;
    }
    dprintfx(D_FULLDEBUG, "machine:%s class: %s starter_inuse=%d\n", name, cls, count);

    // Each node's requirements, parsed on their own as one expression.
    std::vector<Node *> nodes = nodes_of(step);
    if (!has_host_list(step) && !nodes.empty() && !nodes[0]->requirements.empty()) {
        // Which node the machine will serve is settled later, in start_step_ext, so here the
        // machine has to meet the requirements of each node of the step.
        for (Node *n : nodes) {
            const ParsedExpr e = cached_rhs("REQUIREMENTS", n->requirements.data());
            int value = 0;
            // An expression that cannot be parsed gives -1 and is refused just like one that
            // evaluates to false.
            int rc = e != nullptr ? evaluate_bool(e.get(), &value, m, step, step->job()) : -1;
            if (rc < 0 || !value) {
                dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", name);
                return REQ_NOT_MET;
            }
        }
    }

    // Initiators in use are summed over the classes of the machine's run policy, data-staging
    // classes apart from the rest. For example, 3 and 2 in use in two ordinary classes and 1 in a
    // staging class give starters 5 and dstg_starters 1. Classes missing from the index or from
    // the machine are skipped, and without a run policy both sums stay 0.
    int starters = 0, dstg_starters = 0;
    if (MzRunpolicy *policy = m->runpolicy()) {
        for (MzRunclass &rc : policy->runclasses) {
            ClassRec *c = negotiator->classpath.do_find(rc.class_name.data());
            if (c == nullptr) continue;
            RunClassRec *rec = m->get_runclass(c);
            if (rec == nullptr) continue;
            if (c->data_stage_class)
                dstg_starters += rec->initiators_in_use.getReal();
            else
                starters += rec->initiators_in_use.getReal();
        }
    }

    // A step is measured against the limit of its own kind only. With starters at 5 and
    // max_starters at 6 an ordinary step passes, however many staging starters are busy.
    if (!dstg_step(step)) {
        if (starters < m->max_starters) {
            machines.push_back(m);
            return START_OK;
        }
        dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", name,
                 starters, m->max_starters);
        return MACHINE_UNAVAILABLE;
    }
    if (dstg_starters < m->max_dstg_starters) {
        machines.push_back(m);
        return START_OK;
    }
    dprintfx(D_ALWAYS, "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n", name,
             dstg_starters, m->max_dstg_starters);
    return MACHINE_UNAVAILABLE;
}

// ------------------------------------------------------------ verifyUsage

int StartCommand::verifyUsage(cmStep *step, const std::vector<cmMachine *> &machines,
                              const Vector<string> &devices, const Vector<string> &protocols,
                              const Vector<string> &subsystems) {
    static const char *fn = "StartCommand::verifyUsage";
    // The machine list has one entry per task, and each entry owns A consecutive places in the
    // window lists: 4 entries with 8 devices give A = 2. The test on M keeps an empty list from
    // dividing by zero. The checks below change nothing and return the code of the first one that
    // fails.
    const int M = static_cast<int>(machines.size());
    const int A = M > 0 ? devices.size() / M : 0;
    std::vector<Node *> nodes = nodes_of(step);

    int min_tasks = 0, max_tasks = 0, min_inst = 0, max_inst = 0;
    for (Node *n : nodes) {
        // A node of 2 to 3 instances with 4 initiators each adds 8 to min_tasks and 12 to
        // max_tasks, and 2 and 3 to the instance bounds. If it is the step's only node, a list of
        // 6 entries is refused below.
        const int ic = n->initiatorCount(0);
        min_tasks += n->min_instances * ic;
        max_tasks += n->max_instances * ic;
        min_inst += n->min_instances;
        max_inst += n->max_instances;
    }
    if (M < min_tasks || M > max_tasks) {
        dprintfx(D_FULLDEBUG, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", fn,
                 min_tasks, M, max_tasks);
        return BAD_LAYOUT;
    }

    // The task entries the layout walk looked at: their windows must name
    // adapters of their machines.
    std::vector<int> examined;
    // Type 0 gets both the adjacency test and the walk by whole instances. Type 1 skips both, so
    // examined stays empty and no adapter is looked up here; assign_step_ext does that lookup
    // itself. Other types are walked in blocks of the blocking factor.
    const int blocking = step->stepVars().blocking_type;
    if (blocking == 0) {
        std::set<cmMachine *> seen;
        for (int j = 0; j < M; j++) {
            // All entries of a machine must be adjacent. The list A A B B passes; A A B A fails at
            // j = 3, because A was seen before and the entry ahead of it is B.
            if (j > 0 && seen.count(machines[j]) && machines[j - 1] != machines[j]) {
                dprintfx(D_ALWAYS, "%s: Out of order node %s (follows %s)\n", fn,
                         mname(machines[j]), mname(machines[j - 1]));
                return OUT_OF_ORDER;
            }
            seen.insert(machines[j]);
        }
        const int distinct = static_cast<int>(seen.size());
        // Counts machines against instances over all nodes together, so two nodes of exactly one
        // instance each cannot both be put on one machine: distinct would be 1 and min_inst 2.
        if (distinct < min_inst || distinct > max_inst) {
            dprintfx(D_ALWAYS,
                     "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", fn,
                     min_inst, distinct, max_inst);
            return BAD_LAYOUT;
        }
    }
    if (blocking != 1) {
        // The factor is raised to at least 1, so that the walk moves forward with each block.
        const int B = blocking == 0 ? 0 : std::max(1, step->stepVars().blocking_factor);
        int i = 0;
        cmMachine *prev = nullptr;
        for (Node *n : nodes) {
            const int per = blocking == 0 ? n->initiatorCount(0) : B;
            for (int inst = 0; inst < n->max_instances && i < M; inst++) {
                cmMachine *m = machines[i];
                // prev is kept from one node to the next, so neighbouring instances need different
                // machines even across a node boundary. With 2 initiators per instance the list A
                // A A A fails at i = 2.
                if (blocking == 0 && m == prev) {
                    dprintfx(D_ALWAYS, "%s: Machine %s assigned to node after  %s\n", fn, mname(m),
                             mname(prev));
                    return BAD_LAYOUT;
                }
                for (int k = 0; k < per; k++) {
                    // With a factor of 4 and 6 entries, the second block covers entries 4 and 5
                    // and ends there. For type 0 a short last instance is an error instead.
                    if (i + k >= M) {
                        // A blocked list may end inside its last block.
                        if (blocking != 0) break;
                        dprintfx(D_ALWAYS, "%s: Found Machine %s instead of %d occurances of %s\n",
                                 fn, "(none)", per, mname(m));
                        return BAD_LAYOUT;
                    }
                    if (machines[i + k] != m) {
                        dprintfx(D_ALWAYS, "%s: Found Machine %s instead of %d occurances of %s\n",
                                 fn, mname(machines[i + k]), per, mname(m));
                        return BAD_LAYOUT;
                    }
                    // Remembers the entry for the adapter lookup after the walk; entries beyond
                    // the nodes' maximum instances are never added.
                    examined.push_back(i + k);
                }
                prev = m;
                i += per;
            }
        }
    }
    for (int j : examined)
        for (int a = 0; a < A; a++) {
            // Entry 3 with A = 2 owns places 6 and 7 of the device list.
            const int idx = j * A + a;
            if (idx >= devices.size()) continue;
            if (adapter_named(machines[j], devices[idx]) == nullptr) {
                dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n",
                         devices[idx].data(), mname(machines[j]));
                return NO_SUCH_ADAPTER;
            }
        }

    const int P = protocols.size();
    if (P == 0) {
        dprintfx(D_ALWAYS,
                 "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n", fn);
        return START_OK;
    }
    dprintfx(D_ALWAYS, "%s: Protocols = %d, Machines = %d\n", fn, P, M);
    // A is tested first, since the remainder cannot be taken with 0.
    if (A == 0 || P % A != 0) return BAD_WINDOW_LIST;
    // Each task must repeat the protocols of the first one, position by position. With A = 2, MPI
    // VOLI MPI VOLI passes, while MPI VOLI VOLI MPI fails at task 1, position 0.
    for (int t = 1; t < P / A; t++)
        for (int pos = 0; pos < A; pos++)
            if (protocols[t * A + pos] != protocols[pos]) {
                dprintfx(D_ALWAYS,
                         "Window %d on task %d has protocol %s but previous tasks had protocol "
                         "%s.\n",
                         pos, t, protocols[t * A + pos].data(), protocols[pos].data());
                return PATTERN_MISMATCH;
            }
    bool used[4] = {false, false, false, false};
    string subsystem[4];
    for (int k = 0; k < P; k++) {
        const int slot = protocol_slot(protocols[k]);
        if (slot < 0) return UNKNOWN_PROTOCOL;
        const string sub = k < subsystems.size() ? subsystems[k] : string();
        // The first window of a protocol fixes its subsystem and later windows of that protocol
        // must agree. Two protocols may differ: MPI over US beside VOLI over IP is accepted.
        if (!used[slot]) {
            used[slot] = true;
            subsystem[slot] = sub;
        } else if (subsystem[slot] != sub) {
            dprintfx(D_ALWAYS,
                     "The protocol for %s communication is specified as both IP and User\n",
                     protocols[k].data());
            return PROTOCOL_BOTH_MODES;
        }
    }
    // Adding the flags gives the number of different protocols, not of windows. MPI and VOLI may
    // be used side by side; MPI_VOLI and PVM are each refused beside another.
    const int kinds = used[0] + used[1] + used[2] + used[3];
    if (used[2] && kinds > 1) {
        dprintfx(D_ALWAYS, "MPI_VOLI cannot be specified with any other protocol\n");
        return PROTOCOL_NOT_ALONE;
    }
    if (used[3] && kinds > 1) {
        dprintfx(D_ALWAYS, "PVM cannot be specified with any other protocol\n");
        return PROTOCOL_NOT_ALONE;
    }
    // By now each used protocol has a single subsystem, so one test per slot covers all windows.
    for (int s = 0; s < 4; s++) {
        if (!used[s]) continue;
        if (subsystem[s].caseCompare("US") != 0 && subsystem[s].caseCompare("IP") != 0) {
            dprintfx(D_ALWAYS, "%s is an unrecognized protocol\n", subsystem[s].data());
            return BAD_SUBSYSTEM;
        }
    }
    dprintfx(D_ALWAYS, "%s successful\n", fn);
    return START_OK;
}

// ------------------------------------------------------------ counters

int StartCommand::raise_counters(cmStep *step, cmMachine *m, int n, Placed &placed) {
    static const char *sig = "int StartCommand::raise_counters(cmStep*, cmMachine*, int)";
    // The lookup comes before the first change, so a NO_INITIATOR return leaves the counters
    // untouched and callers do not record the placement for undoing.
    RunClassRec *r = m->runclasses.do_find(step->stepVars().step_class.data());
    if (r == nullptr || r->_class == nullptr) {
        dprintfx(D_ALWAYS, "Server run class record not found for step %s\n", step->id().data());
        return NO_INITIATOR;
    }
    TracedMachineHold machine(m, sig);
    placed.machine = m;
    placed.initiators = n;
    // The assigned flag and the exclusive mark are saved as they were, because the undo puts the
    // old values back; the other counters are undone by adding and subtracting.
    placed.had_assigned = (m->state_flags & cmMachine::STEPS_ASSIGNED) != 0;
    placed.exclusive_before = m->exclusive_use.getReal();
    m->tasks_running.increaseReal(n);
    r->initiators_in_use.increaseReal(n);
    r->_class->num_init_avail.decreaseReal(n);
    // Tested after the raise: the machine no longer counts as available to the class once the
    // class's initiators or the machine's starters are used up. With 4 initiators, 2 in use and n
    // = 2, the count reaches 4 and num_node_avail drops by one. The outcome is kept in placed, so
    // that the undo raises it again only if this call lowered it.
    placed.nodes_lowered = r->initiators_in_use.getReal() >= r->initiators ||
                           m->tasks_running.getReal() >= m->max_starters;
    if (placed.nodes_lowered) r->_class->num_node_avail.decreaseReal(1);
    m->state_flags |= cmMachine::STEPS_ASSIGNED;
    // One per call, whatever n is, and lower_counters takes one back.
    m->steps_running.increaseReal(1);
    if (step->node_usage == NOT_SHARED) m->exclusive_use.setReal(1);
    dprintfx(D_FULLDEBUG | D_NEGOTIATE,
             "Runclass count %d, machine steps running %d, machine tasks running %d, runclass "
             "nodes available %d, runclass initiators available %d\n",
             r->initiators_in_use.getReal(), m->steps_running.getReal(), m->tasks_running.getReal(),
             r->_class->num_node_avail.getReal(), r->_class->num_init_avail.getReal());
    machine.release();
    return START_OK;
}

// Undoes one raise_counters from its record. Several records must be undone newest first, because
// each holds the values found at its own time. If a step that does not share is placed twice on a
// machine whose exclusive_use was 0, the records hold 0 and 1: undone backwards the value ends at
// 0, forwards it would end at 1.
void StartCommand::lower_counters(cmStep *step, const Placed &p) {
    static const char *sig = "void StartCommand::lower_counters(cmStep*, const Placed&)";
    cmMachine *m = p.machine;
    RunClassRec *r = m->runclasses.do_find(step->stepVars().step_class.data());
    TracedMachineHold machine(m, sig);
    dprintfx(D_FULLDEBUG | D_NEGOTIATE, "undoing mach_list = %s \n", m->name().data());
    m->exclusive_use.setReal(p.exclusive_before);
    m->steps_running.decreaseReal(1);
    if (!p.had_assigned) m->state_flags &= ~cmMachine::STEPS_ASSIGNED;
    m->tasks_running.decreaseReal(p.initiators);
    FullMachinePrefix::released();
    if (r != nullptr) {
        r->initiators_in_use.decreaseReal(p.initiators);
        if (r->_class != nullptr) {
            if (p.nodes_lowered) r->_class->num_node_avail.increaseReal(1);
            r->_class->num_init_avail.increaseReal(p.initiators);
        }
    }
}

// ------------------------------------------------------------ placement

void StartCommand::add_to_node(cmStep *step, size_t node_index, cmMachine *m) {
    // The outer list is indexed by node, so it is grown to reach this node. Each machine has one
    // entry per node and further placements only raise its instances: placing A, B and A leaves A
    // with 2 and B with 1.
    if (step->_node_usages.size() <= node_index) step->_node_usages.resize(node_index + 1);
    std::vector<NodeMachineUsage> &usages = step->_node_usages[node_index];
    for (NodeMachineUsage &u : usages)
        if (u.machine == m) {
            u.instances++;
            return;
        }
    usages.push_back({m, 1});
}

// Places one node on its machines when the request names no windows, leaving the choice of
// adapters to the scheduler's check. That check runs for the whole list before anything is
// changed, so a REQ_NOT_MET return has added no machine or usage to the step.
int StartCommand::assign_step(cmStep *step, const std::vector<cmMachine *> &list, Node *node,
                              size_t node_index) {
    static const char *sig = "int StartCommand::assign_step(cmStep*, UiList*, Node*)";
    ReservationContext *negotiator = ReservationContext::the();
    const bool adapters = step->adapters._list.count() > 0;
    // One allocation per machine, by the adapter check of the node there.
    std::vector<Machine_Allocation *> allocs;
    // Needed on two paths: after a refusal, for the allocations collected so far, and at the end,
    // once the usages have been filled from them.
    auto release_allocs = [&] {
        for (Machine_Allocation *a : allocs) a->rel_ref("adapters_fit");
        allocs.clear();
    };
    if (adapters) {
        for (cmMachine *m : list) {
            Machine_Allocation *a = negotiator != nullptr
                                        ? adapters_fit(negotiator, step, node, m, step->mpl_id)
                                        : nullptr;
            if (a == nullptr) {
                dprintfx(D_ALWAYS, "%s: Adapter check returns API_REQ_NOT_MET \n", sig);
                release_allocs();
                return REQ_NOT_MET;
            }
            allocs.push_back(a);
        }
    }
    // Cleared only after the checks above, which still pass the old value.
    step->mpl_id = 0;
    int k = 0;
    const int n = std::max(1, node->initiatorCount(0));
    for (size_t i = 0; i < list.size(); i++) {
        cmMachine *m = list[i];
        add_to_node(step, node_index, m);
        TracedMachineHold machine(m, sig);
        if (adapters) {
            // allocs runs parallel to list, so index i gives the allocation made for this machine.
            allocs[i]->eachSatisfiedReq(
                *m, [&](MzAdapter *a, AdapterReq *r, MzAdapter_Allocation *aa) {
                    // An adapter that meets several requirements of the step keeps a single usage
                    // in this entry, as fresh is false.
                    MzAdapterUsage *u = entry_usage(step, node_index, m, a, false);
                    if (MzError *e = a->assign(*r, u, n, aa, 0, n)) {
                        dprintfx(D_ALWAYS, "%s\n", e->text().data());
                        delete e;
                    }
                    dprintfx(D_NEGOTIATE,
                             "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, "
                             "instances %d\n",
                             step->id().data(), r->sharing == AdapterReq::NOT_SHARED ? 1 : 0,
                             r->subsystem == AdapterReq::US ? 1 : 0, r->instances);
                });
        }
        m->state_flags |= cmMachine::STEPS_ASSIGNED;
        // The array has a fixed size, so machines beyond _run_mach_size are not entered.
        // start_step_ext puts the count back after a failure, which drops the entries added here.
        if (step->_run_mach != nullptr && step->_run_mach_count < step->_run_mach_size)
            step->_run_mach[step->_run_mach_count++] = m;
        const int nth = k++;
        dprintfx(D_FULLDEBUG | D_NEGOTIATE,
                 "Machine %s assigned to step %s as machine %d, not shared = %d\n",
                 m->name().data(), step->id().data(), nth, step->node_usage == NOT_SHARED);
    }
    release_allocs();
    return START_OK;
}

// Places one node with the windows the request names. w is the next unused place in the window
// lists and is shared by all nodes: if the first node has 2 instances of 3 tasks with A = 2, it
// uses places 0 to 11 and the next node starts at 12. On failure the caller restores the step and
// the counters.
int StartCommand::assign_step_ext(cmStep *step, const std::vector<cmMachine *> &list, Node *node,
                                  size_t node_index, int &w, int A, const Vector<string> &devices,
                                  const Vector<string> &subsystems, const Vector<string> &protocols,
                                  const Vector<int> &windows, const Vector<uint64_t> &memory) {
    static const char *sig = "int StartCommand::assign_step_ext(...)";
    const int ic = node->initiatorCount(0);
    dprintfx(D_ALWAYS,
             "Processing %d node instances, %d tasks per node instance, each task using %d "
             "adapter usages, starting with %d\n",
             static_cast<int>(list.size()), ic, A, w);
    for (cmMachine *m : list) {
        add_to_node(step, node_index, m);
        if (step->_run_mach != nullptr && step->_run_mach_count < step->_run_mach_size)
            step->_run_mach[step->_run_mach_count++] = m;
        for (int j = 0; j < ic * A; j++, w++) {
            if (w >= devices.size()) return BAD_WINDOW_LIST;
            // Looked up again even after verifyUsage, which leaves entries out of its lookup under
            // some blocking types.
            MzAdapter *a = adapter_named(m, devices[w]);
            if (a == nullptr) {
                remove_adapters(step);
                dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n",
                         devices[w].data(), m->name().data());
                return NO_SUCH_ADAPTER;
            }
            const bool us = subsystems[w] == "US";
            MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(a);
            // User-space windows exist only on switch adapters; for IP any adapter of the machine
            // will do.
            if (us && sw == nullptr) {
                remove_adapters(step);
                dprintfx(D_ALWAYS, "Non-switch adapter requested\n");
                return BAD_SUBSYSTEM;
            }
            dprintfx(D_FULLDEBUG,
                     "%s: adapter %s, device %s, protocol %s, %s, window %d, instance %d\n", sig,
                     a->name.data(), devices[w].data(),
                     w < protocols.size() ? protocols[w].data() : "", subsystems[w].data(),
                     w < windows.size() ? windows[w] : -1, A > 0 ? j % A : 0);
            // The usage holds the window the request names; the step's
            // count takes it on the adapter when the step is counted.
            MzAdapterUsage *u = entry_usage(step, node_index, m, a, true);
            // A new usage is made for each window, so two tasks with different windows on one
            // adapter get two usages.
            if (u != nullptr) {
                u->adapter_name = a->name;
                u->protocol = w < protocols.size() ? protocols[w] : string();
                u->subsystem = us ? AdapterReq::US : AdapterReq::IP;
                u->sharing = AdapterReq::SHARED;
                u->instances = 1;
                if (us) {
                    u->window = w < windows.size() ? windows[w] : -1;
                    u->windows = 1;
                    u->memory = w < memory.size() ? int64_t(memory[w]) : 0;
                    if (sw->usableWindows(-1) > 0) sw->used_windows++;
                }
                dprintfx(D_FULLDEBUG, "%s: %s\n", sig, u->format().data());
            }
        }
        TracedMachineHold machine(m, sig);
        m->state_flags |= cmMachine::STEPS_ASSIGNED;
    }
    return START_OK;
}

// ------------------------------------------------------------ start

int StartCommand::start_step(cmStep *step, std::vector<cmMachine *> &machines) {
    // Empty lists make A zero in start_step_ext: verifyUsage stops after the layout checks and
    // assign_step places the nodes.
    Vector<string> none_s(0, 5);
    Vector<int> none_i(0, 5);
    Vector<uint64_t> none_u(0, 5);
    return start_step_ext(step, machines, none_s, none_s, none_s, none_i, none_u);
}

// Idle steps are verified first and then placed node by node: the counters of the node's machines
// are raised, then the node is assigned. Each raise is recorded in placed, so a failure at a later
// node can undo the earlier ones. The negotiator is told of the start only when all nodes are
// placed. A Preempted step takes the separate path through reassign_step.
int StartCommand::start_step_ext(cmStep *step, std::vector<cmMachine *> &machines,
                                 const Vector<string> &devices, const Vector<string> &protocols,
                                 const Vector<string> &subsystems, const Vector<int> &windows,
                                 const Vector<uint64_t> &memory) {
    static const char *fn = "StartCommand::start_step_ext";
    ReservationContext *negotiator = ReservationContext::the();
    const string sid = step->id();
    dprintfx(D_FULLDEBUG, "%s: %s\n", fn, sid.data());

    // The machines and windows passed in are not used here, because the step goes back to the
    // machines it had. The resume order is queued only if that succeeded.
    if (step->state_code == Step::PREEMPTED) {
        int rc = reassign_step(step);
        if (rc == START_OK) {
            ResumeJobOutboundTransaction *order = new ResumeJobOutboundTransaction(sid);
            queue_to_schedd(step->_schedd_machine, order);
        }
        return rc;
    }
    std::vector<Node *> nodes = nodes_of(step);
    if (nodes.empty()) return START_OK;

    const int M = static_cast<int>(machines.size());
    const int A = M > 0 ? devices.size() / M : 0;
    // Fewer devices than machine entries, such as 3 for 4, divide to 0 and would otherwise look
    // like a request without windows.
    if (devices.size() > 0 && A == 0) return BAD_WINDOW_LIST;
    int rc = verifyUsage(step, machines, devices, protocols, subsystems);
    if (rc != START_OK) return rc;

    // What the step had before, so that a failure leaves it as it was.
    const StepMachineUsages usages_before = step->_node_usages;
    const int run_count_before = step->_run_mach_count;
    cmMachine *first_before = step->_first_machine;
    std::vector<Placed> placed;

    int i = 0, w = 0;
    for (size_t ni = 0; ni < nodes.size() && rc == START_OK; ni++) {
        Node *n = nodes[ni];
        const int ic = std::max(1, n->initiatorCount(0));
        std::vector<cmMachine *> list;
        // The list has an entry per task but a machine is taken once per instance, so the walk
        // jumps by ic: 2 instances of 4 tasks use entries 0 and 4. i runs on across the nodes, and
        // ic is at least 1 so that it advances.
        for (int inst = 0; inst < n->max_instances && i < M && rc == START_OK; inst++) {
            cmMachine *m = machines[i];
            dprintfx(D_FULLDEBUG | D_NEGOTIATE, "mach_list[%d] = %s added to node\n", i,
                     m->name().data());
            Placed p{};
            rc = raise_counters(step, m, n->initiatorCount(0), p);
            if (rc != START_OK) break;
            // Recorded only after a successful raise, so that the undo never lowers counters that
            // were not raised.
            placed.push_back(p);
            list.push_back(m);
            dprintfx(D_FULLDEBUG | D_NEGOTIATE, "(%d) %s (%s)\n", i, m->name().data(),
                     step->node_usage == NOT_SHARED ? "NOT SHARED" : "SHARED");
            i += ic;
        }
        if (rc != START_OK) break;
        rc = A == 0 ? assign_step(step, list, n, ni)
                    : assign_step_ext(step, list, n, ni, w, A, devices, subsystems, protocols,
                                      windows, memory);
    }
    if (rc != START_OK) {
        // Newest first, as the saved values in the records require.
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) lower_counters(step, *it);
        step->_node_usages = usages_before;
        step->_run_mach_count = run_count_before;
        step->refreshMachineList();
        step->_first_machine = first_before;
        dprintfx(D_ALWAYS, "%s: Cannot start step %s.  rc = %d\n", fn, sid.data(), rc);
        return rc;
    }
    step->refreshMachineList();
    step->_first_machine = machines.empty() ? nullptr : machines[0];
    if (negotiator != nullptr) negotiator->start_step(step);
    dprintfx(D_FULLDEBUG, "Started step %s\n", sid.data());
    return START_OK;
}

// ------------------------------------------------------------ resume

void StartCommand::decrement_preempted_initiators(cmStep *step, int sign) {
    // A sign of 1 takes the initiators off the preempted counters; -1 would add them. The change
    // is made per entry of _run_mach, so with 4 initiators a machine entered twice goes down by 8.
    static const char *sig = "void StartCommand::decrement_preempted_initiators(cmStep*)";
    std::vector<Node *> nodes = nodes_of(step);
    const int initiators = nodes.empty() ? 0 : nodes[0]->initiatorCount(0);
    for (int i = 0; i < step->_run_mach_count && step->_run_mach != nullptr; i++) {
        cmMachine *m = step->_run_mach[i];
        if (m == nullptr) continue;
        TracedMachineHold machine(m, sig);
        if (dstg_step(step)) {
            m->preempted_dstg_initiators -= sign * initiators;
            dprintfx(D_FULLDEBUG,
                     "decrement_preempted_initiators: dstg_preempted_initiators decremented to %d "
                     "on machine %s\n",
                     m->preempted_dstg_initiators, m->name().data());
        } else {
            m->preempted_initiators -= sign * initiators;
            dprintfx(D_FULLDEBUG,
                     "decrement_preempted_initiators: preempted_initiators decremented to %d on "
                     "machine %s\n",
                     m->preempted_initiators, m->name().data());
        }
    }
}

// Brings a Preempted step back to the machines still listed in its node usages. The step is moved
// to Resume Pending first, then its adapters are checked, and after that its windows are taken and
// the counters raised machine by machine. The resume order is left to the callers, who send it
// only on START_OK.
int StartCommand::reassign_step(cmStep *step) {
    static const char *fn = "StartCommand::reassign_step";
    ReservationContext *negotiator = ReservationContext::the();
    if (negotiator == nullptr) return NOT_RESUMABLE;
    const string sid = step->id();
    // Only a step the system preempted is resumed; anything else is left
    // exactly as it is.
    if (!negotiator->dequeue_systempreempted(step)) {
        dprintfx(D_ALWAYS,
                 " could not find step %s on system preempted steps queue. Request to restart "
                 "step will be ignored\n",
                 sid.data());
        return NOT_RESUMABLE;
    }
    decrement_preempted_initiators(step, 1);
    const string preemptor = step->_preemptor;
    step->_preemptor = "";
    // The step is off its queue while its state changes: dequeue, change, enqueue. The failure
    // path below keeps the same order.
    if (step->state_code != Step::RESUME_PENDING) step->changeState(Step::RESUME_PENDING);
    negotiator->enqueue_step(step);

    std::vector<Node *> nodes = nodes_of(step);
    std::vector<Placed> placed;
    int rc = START_OK;
    if (step->adapters._list.count() == 0) {
        dprintfx(D_ALWAYS, "%s: No adapter resources need to be assigned. \n", fn);
    } else {
        for (size_t ni = 0; ni < nodes.size() && rc == START_OK; ni++) {
            if (ni >= step->_node_usages.size()) break;
            for (const NodeMachineUsage &u : step->_node_usages[ni]) {
                // The allocation serves only as a yes or no here and is given back at once; the
                // usages the step already has are the ones taken below. All machines are checked
                // before the first counter is raised.
                Machine_Allocation *a = adapters_fit(negotiator, step, nodes[ni], u.machine, 0);
                if (a == nullptr) {
                    rc = REQ_NOT_MET;
                    break;
                }
                a->rel_ref("adapters_fit");
            }
        }
    }
    step->mpl_id = 0;
    for (size_t ni = 0; ni < nodes.size() && rc == START_OK; ni++) {
        if (ni >= step->_node_usages.size()) break;
        const int ic = nodes[ni]->initiatorCount(0);
        int k = 0;
        for (NodeMachineUsage &u : step->_node_usages[ni]) {
            if (u.machine == nullptr) continue;
            // The windows it had, given back at its preemption unless
            // preempted steps keep them.
            if (negotiator->preemption_support != 3) {
                TracedMachineHold machine(u.machine, fn);
                take_step_adapters(u, sid);
            }
            // With blocking type 0 the machine gets the node's initiator count. Otherwise it gets
            // the number of times add_to_node put it on this node, so a machine placed three times
            // is counted with 3.
            const int p = step->stepVars().blocking_type == 0 ? ic : u.instances;
            const int nth = k++;
            dprintfx(D_FULLDEBUG | D_NEGOTIATE,
                     "Machine %s reassigned to step %s as machine %d with %d processors\n",
                     u.machine->name().data(), sid.data(), nth, p);
            Placed pl{};
            rc = raise_counters(step, u.machine, p, pl);
            if (rc != START_OK) break;
            placed.push_back(pl);
        }
    }
    if (rc != START_OK) {
        // Back to Preempted, uncounted, in the system-preempted queue.
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) lower_counters(step, *it);
        negotiator->dequeue_step(step);
        // It was cleared before the attempt, and is put back before the step returns to its queue.
        step->_preemptor = preemptor;
        step->changeState(Step::PREEMPTED);
        negotiator->enqueue_step(step);
        dprintfx(D_ALWAYS, "%s: Cannot resume step %s.  rc = %d\n", fn, sid.data(), rc);
        return rc;
    }
    return START_OK;
}

// The caller must hold the class index for writing and hand over its holder: check_mach_locked is
// told not to take that lock again. The holder is released on both paths, after the machine checks
// and before the step is reassigned, so the caller must not count on it afterwards.
int StartCommand::resume_in_place(cmStep *step, SemaphoreHolder &classes) {
    static const char *sig = "int StartCommand::resume_in_place(cmStep*, SemaphoreHolder&)";
    if (step == nullptr || step->state_code != Step::PREEMPTED) {
        classes.release();
        return BAD_STATE;
    }
    step->refreshMachineList();
    std::vector<cmMachine *> held(step->machineList());
    std::vector<cmMachine *> accepted;
    // A step without machines has nowhere to resume, and the loop below would otherwise let it
    // pass unchecked.
    int rc = held.empty() ? MACHINE_UNAVAILABLE : START_OK;
    for (size_t i = 0; i < held.size() && rc == START_OK; i++) {
        // accepted is filled because check_mach needs a list; reassign_step works from the step's
        // own usages.
        rc = check_mach_locked(step, held[i], accepted, sig, true);
    }
    classes.release();
    // Reassigned before the order is made, so the schedd is never told to resume a step that was
    // refused here.
    if (rc == START_OK) rc = reassign_step(step);
    if (rc != START_OK) return rc;
    ResumeJobOutboundTransaction *order = new ResumeJobOutboundTransaction(step->id());
    order->setRouteLevels(3, 2);
    queue_to_schedd(step->_schedd_machine, order);
    return START_OK;
}

// ------------------------------------------------------------ do_command

void StartCommand::do_command() {
    // code carries the outcome through the whole method: each check runs only while it is
    // START_OK, so the first refusal is the one answered. The locks and the step's reference are
    // given up before the answer is sent, so a slow requester does not hold them.
    static const char *sig = "StartCommand::do_command";
    ReservationContext *negotiator = ReservationContext::the();
    dprintfx(D_FULLDEBUG, "Got Start command\n");
    dprintfx(D_PERF, "@@@ Start\n");
    StartParms parms(0);
    _stream->decode();
    int code = START_OK;
    // The route comes first in the test, so the request is read even without a negotiator. A
    // missing negotiator ends up as BAD_REQUEST too, which lets the later checks use the pointer
    // without testing it.
    if (!parms.route(*_stream) || negotiator == nullptr) {
        dprintfx(D_ALWAYS, "Cannot receive the parameters of the Start command.\n");
        code = BAD_REQUEST;
    } else {
        dprintfx(D_FULLDEBUG, "After route of StartParms\n");
    }
    if (code == START_OK && !initialize_for_usercommand(&parms)) {
        dprintfx(D_ALWAYS, "Error found processing Start command\n");
        code = NOT_PREPARED;
    }
    if (code == START_OK && !negotiator->external_scheduler) {
        dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
        code = INTERNAL_SCHEDULER;
    }
    if (code == START_OK && !requesterIsAdministrator()) {
        dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n",
                 _user_name.data());
        code = NOT_ADMINISTRATOR;
    }
    // Must pass before the window lists are used: the log loop and assign_step_ext read several of
    // them at one index.
    if (code == START_OK && !windows_fit(parms)) {
        dprintfx(D_ALWAYS,
                 "Start command for step %s: %d devices, %d protocols, %d subsystems, %d windows "
                 "and %d memory entries for %d machine entries; refused.\n",
                 parms.step_id.data(), parms.devices.size(), parms.protocols.size(),
                 parms.subsystems.size(), parms.windows.size(), parms.memory.size(),
                 parms.machines.size());
        code = BAD_WINDOW_LIST;
    }
    RefHolder<cmStep> held_step;
    if (code == START_OK) {
        dprintfx(D_FULLDEBUG, "Received Start Command for step %s\n", parms.step_id.data());
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", sig);
        // adopt takes over the reference that comes with the lookup, without adding another. It
        // keeps the step alive while this method waits for the locks.
        held_step =
            RefHolder<cmStep>::adopt(negotiator->global_steppath.find_r(&parms.step_id), sig);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", sig);
        if (!held_step) {
            dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", parms.step_id.data());
            code = NOT_RESUMABLE;
        }
    }
    if (cmStep *step = held_step.get()) {
        // The order of the locks is Update Queues, class index, step, and then each machine inside
        // the checks. Code that takes several of them has to follow the same order, or two threads
        // could wait for each other.
        SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE,
                               "Update Queues", sig);
        const string sid = step->id();
        // The machines' checks count initiators under the class index,
        // which is taken before the step's lock and given up before the
        // start.
        SemaphoreHolder classes(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath",
                                sig);
        SemaphoreHolder step_hold(step->stepLock(), SemaphoreHolder::WRITE, sid.data(), sig);

        // Read only now, under the step's lock, since the step may have been started, changed or
        // taken off its queue after the lookup. Both loops below test code, so a step in the wrong
        // state has none of its machines checked.
        const int state = step->state_code;
        if (!step_queued(step) || (state != Step::IDLE && state != Step::PREEMPTED)) {
            dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", sid.data());
            code = BAD_STATE;
        }
        std::vector<cmMachine *> accepted;
        // A Preempted step is checked on the machines it had; those named in the request are
        // ignored.
        if (state == Step::PREEMPTED) {
            step->refreshMachineList();
            std::vector<cmMachine *> held(step->machineList());
            for (size_t i = 0; i < held.size() && code == START_OK; i++) {
                code = check_mach_locked(step, held[i], accepted, sig, true);
            }
        } else {
            for (int i = 0; i < parms.machines.size() && code == START_OK; i++) {
                RefHolder<Machine> found =
                    RefHolder<Machine>::adopt(Machine::find_machine(parms.machines[i].data()), sig);
                cmMachine *m = dynamic_cast<cmMachine *>(found.get());
                // The cast gives null both for an unknown name and for a machine of another type,
                // so one test covers the two.
                if (m == nullptr) {
                    dprintfx(D_ALWAYS, "Cannot find machine %s.\n", parms.machines[i].data());
                    found.release();
                    code = MACHINE_UNAVAILABLE;
                    break;
                }
                code = check_mach_locked(step, m, accepted, sig, true);
            }
        }
        classes.release();
        if (code == START_OK) {
            // Without devices the scheduler's adapter check finds the adapters; with them the step
            // gets exactly the windows named.
            if (parms.devices.size() == 0) {
                code = start_step(step, accepted);
            } else {
                for (int i = 0; i < parms.devices.size(); i++)
                    dprintfx(D_FULLDEBUG,
                             "Device = %s, Protocol = %s, Subsystem = %s, window = %d, Memory = "
                             "%llu\n",
                             parms.devices[i].data(), parms.protocols[i].data(),
                             parms.subsystems[i].data(), parms.windows[i],
                             static_cast<unsigned long long>(parms.memory[i]));
                code = start_step_ext(step, accepted, parms.devices, parms.protocols,
                                      parms.subsystems, parms.windows, parms.memory);
            }
        }
        // The step's lock is released before held_step drops its reference, as the lock must not
        // outlive the step it belongs to.
        step_hold.release();
        queues.release();
        held_step.release();
    }

    _stream->encode();
    // Sent for each outcome, refusals included. _result is cleared only when the answer itself
    // cannot be sent; a refused start is reported by the code alone.
    if (!_stream->route(code) || !_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Error sending ack for Start command.\n");
        _result = 0;
    }
}
