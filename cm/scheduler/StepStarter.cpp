// Starting steps: the classic assignment of machines to a step, the start
// order, the load-average move of machines that received work, and the
// release of collecting steps whose machine leaves the server path.
#include <algorithm>
#include <ctime>
#include <vector>

#include "cm/scheduler/StepStarter.h"

#include "cm/state/ClassRec.h"
#include "cm/outbound/JobStartCommand.h"
#include "cm/scheduler/MachineWalkOrder.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/StepCountSupport.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/debug.h"

namespace {

// No cluster counts as not being the main, so assign_step then does its local counting.
bool scale_across_main() {
    MzCluster *c = step_cluster();
    return c != nullptr && c->isScaleAcrossMain();
}

// A walk begins with a null cursor, so one call gives the first node, or null for a step without
// nodes.
Node *first_node(cmStep *s) {
    UiLink<Node> *cur = nullptr;
    return s->nodes._list.next(cur);
}

// Hands over the machines collected so far, for the moment a step first has enough of them. Empty
// slots are passed over, and a null vector means the caller does not want them.
void append_all(cmStep *s, Vector<cmMachine *> *machines) {
    if (machines == nullptr) return;
    for (int i = 0; i < s->_run_mach_count && s->_run_mach != nullptr; i++)
        if (s->_run_mach[i] != nullptr) machines->insert(s->_run_mach[i]);
}

// The node's consumables on the machine: each task's requirements times
// its task count.
void use_node_resources(Node *n, cmMachine *m, const string &id) {
    MzCluster *c = step_cluster();
    if (c == nullptr) return;
    UiLink<Task> *cur = nullptr;
    for (Task *t = n->tasks._list.next(cur); t != nullptr; t = n->tasks._list.next(cur)) {
        // Built afresh for each task, because useResources multiplies the whole list by that
        // task's own count: a task asking for 2 with num_tasks 4 is charged as 2, four times.
        ResourceReqList reqs;
        UiLink<ResourceReq> *rc = nullptr;
        // Amounts of zero or below ask for nothing and are left out before the cast to unsigned.
        for (ResourceReq *r = t->resources._list.next(rc); r != nullptr;
             r = t->resources._list.next(rc))
            if (r->amount > 0) reqs.add(r->name, static_cast<uint64_t>(r->amount));
        if (reqs.count() > 0) c->useResources(reqs, t->num_tasks, &m->resources, 0, id);
    }
}

// The step's adapter requirements on the allocation's machine: each usable
// adapter hands the requirements the adapter check entered for it to the
// machine's entry of the first node, for each of the node's initiators.
void assign_adapters(Machine_Allocation *alloc, cmStep *step, Node *node) {
    cmMachine *m = alloc->machine;
    // The last entry is the one assign_step has just pushed for this machine, so this may run only
    // after that push.
    NodeMachineUsage &usage = step->_node_usages[0].back();
    Vector<unsigned long> ids;
    if (MzCluster *c = step_cluster()) c->get_networkid_list_copy(ids);
    // The first known network serves as the default; 0 means there is none, and the adapters are
    // then left as they are.
    const unsigned long network = ids.size() > 0 ? ids[0] : 0;
    // A node reporting no initiators still counts as one, so the adapter is never assigned for
    // zero tasks.
    const int initiators = std::max(1, node->initiatorCount(0));
    alloc->eachSatisfiedReq(*m, [&](MzAdapter *a, AdapterReq *r, MzAdapter_Allocation *aa) {
        MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(a);
        // Only a switch adapter whose network is still unset gets the default; a known network id
        // is kept.
        if (sw != nullptr && network != 0 && sw->network_id == 0) sw->network_id = network;
        // One usage record per adapter: a second requirement met by the same adapter adds to the
        // record found here instead of opening another.
        MzAdapterUsage *u = nullptr;
        for (MzAdapterUsage *x : usage.adapter_usages)
            if (x->adapter == a) u = x;
        if (u == nullptr) {
            u = new MzAdapterUsage;
            // The reference belongs to the list of usages that the record joins on the next line.
            u->get_ref("cm::assign_step");
            usage.adapter_usages.push_back(u);
        }
        // A returned error is owned here, so it is logged and then deleted; the walk goes on with
        // the next requirement.
        MzError *e = a->assign(*r, u, initiators, aa, 0, initiators);
        if (e != nullptr) {
            dprintfx(D_ALWAYS, "%s\n", e->text().data());
            delete e;
        }
        dprintfx(D_NEGOTIATE,
                 "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, "
                 "tasks %d\n",
                 step->id().data(), r->sharing != AdapterReq::SHARED ? 1 : 0,
                 r->subsystem != AdapterReq::IP ? 1 : 0, r->comm.data(), 1);
    });
}

// The sum is capped, not wrapped: a limit of 0x7ffffff0 added to the present time gives
// 0x7fffffff.
int end_time(int64_t now, int limit) { return saturated_sum(now, 0, limit); }

}  // namespace

// ------------------------------------------------------------ assign_step

int StepStarter::assign_step(Machine_Allocation *alloc, cmStep *step,
                             Vector<cmMachine *> *machines) {
    // Adds one machine to the step, charges it for the work and moves the step between the
    // collecting queues. The result is 1 when the step takes no more machines through these queues
    // and 0 while it may still get some. The machines vector receives those whose load average is
    // now due to be moved, and it may be null.
    static const char *sig =
        "int cm::assign_step(Machine_Allocation*, cmStep*, Vector<cmMachine*>*)";
    if (alloc == nullptr || alloc->machine == nullptr || step == nullptr)
        step_fatal("cm/StepStart", __LINE__, "%s: no allocation", sig);
    cmMachine *m = alloc->machine;
    const string sid = step->id();
    Node *node = first_node(step);
    if (node == nullptr) step_fatal("cm/StepStart", __LINE__, "Step %s has no nodes.", sid.data());

    // The machine joins the first node.
    if (step->_node_usages.empty()) step->_node_usages.resize(step->nodes._list.count());
    step->_node_usages[0].push_back({m, 1});
    m->state_flags |= cmMachine::STEPS_ASSIGNED;
    if (step->_run_mach != nullptr && step->_run_mach_count < step->_run_mach_size) {
        // The first machine given stays the step's first machine; later ones only join the array.
        if (step->_run_mach_count == 0) step->_first_machine = m;
        step->_run_mach[step->_run_mach_count] = m;
    }
    step->_run_mach_count++;
    dprintfx(D_FULLDEBUG | D_NEGOTIATE, "Machine %s assigned to step %s as processor %d.\n",
             m->name().data(), sid.data(), step->_run_mach_count);

    // The scale-across main charges nothing here: no initiators, running steps, adapters or
    // consumables are counted on the machine.
    if (!scale_across_main()) {
        RunClassRec *r = step_runclass(step, m, "cm/StepStart", __LINE__);
        r->initiators_in_use.increaseReal(1);
        m->steps_running.increaseReal(1);
        // Adapters are handled after the usage entry was pushed, because assign_adapters writes
        // into that entry.
        if (step->adapters._list.count() > 0) assign_adapters(alloc, step, node);
        use_node_resources(node, m, sid);
        dprintfx(D_RESOURCE | D_FULLDEBUG,
                 "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
                 sig, m->name().data(), sid.data(), Step::stateName(step->state_code),
                 step->mpl_id);
    }

    // The machine is recorded and charged by now, but the step must not reach the queue handling
    // below.
    if (step->isScaleAcross()) {
        dprintfx(D_FULLDEBUG, "SA: %s, scale across step won't be in assignedqueue.\n", sid.data());
        return 1;
    }

    const int min = node->min_instances, max = node->max_instances, n = step->_run_mach_count;
    // A step for one machine is complete at once and never enters a collecting queue, so there is
    // nothing to dequeue. This has to come before the checks below, which expect the step on a
    // queue.
    if (max == 1) {
        if (machines) machines->insert(m);
        return 1;
    }
    // Tested before the minimum check, since with 3/3 the third machine matches both, and the step
    // would otherwise go to the minimum queue with no further machine to come. None was handed
    // over earlier, so all are appended now.
    if (n == max && min == max) {
        if (!_context.assigned_queue.dequeue(step))
            step_fatal("cm/StepStart", __LINE__, "Step %s not in assigned servers queue.",
                       sid.data());
        append_all(step, machines);
        return 1;
    }
    // The step went to the minimum queue when it reached its minimum, so it must be there. Only
    // the newest machine is handed over, because the others were handed over then or one by one
    // since.
    if (n == max && min < max) {
        if (!_context.dequeue_minimum(step))
            step_fatal("cm/StepStart", __LINE__, "Step %s not in minimum servers queue.",
                       sid.data());
        if (machines) machines->insert(m);
        return 1;
    }
    // The minimum is reached but more machines are welcome, so the step changes queues. With a
    // minimum of 1 this happens on the first machine, before the step was ever on the assigned
    // queue, hence no dequeue in that case.
    if (n == min) {
        if (min != 1 && !_context.assigned_queue.dequeue(step))
            step_fatal("cm/StepStart", __LINE__, "Step %s not in assigned servers queue.",
                       sid.data());
        if (!_context.enqueue_minimum(step))
            step_fatal("cm/StepStart", __LINE__, "Step %s already in minimum servers queue.",
                       sid.data());
        append_all(step, machines);
        return 0;
    }
    // The first machine of a step that needs at least two; from here on the step waits on the
    // assigned queue.
    if (n == 1) {
        if (!_context.assigned_queue.enqueue(step))
            dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n",
                     "cm/StepStart", __LINE__, sid.data());
        return 0;
    }
    // Between minimum and maximum, each further machine is handed over by itself and the step
    // stays on the minimum queue.
    if (n > min) {
        if (machines) machines->insert(m);
        return 0;
    }
    // Between the first machine and the minimum, as with the second of 3, the step keeps waiting
    // and nothing is handed over yet.
    return 0;
}

// ------------------------------------------------------------ start_step

void StepStarter::start_step(cmStep *step) {
    // Runs with the step's context lock held by the caller. The step leaves its queues, becomes
    // Pending, gets its dispatch and end times, is queued again, and only then is the start order
    // made and passed to its schedd.
    const string sid = step->id();
    const bool dump = dprintf_flag_is_set(D_QUEUE);
    if (dump) {
        dprintfx(D_QUEUE, "Starting step %s\n", sid.data());
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before starting step\n");
        _context.show_queues(step);
        dprintfx(D_QUEUE, "\n");
    }
    // Taken off before the state changes; enqueue_step puts the step back further down, once its
    // state and times are those of a started step.
    _context.dequeue_step(step);
    if (step->state_code != Step::PENDING) step->changeState(Step::PENDING);

    const int64_t now = time(nullptr);
    int64_t dispatch = now;
    MzCluster *cluster = step_cluster();
    if (step->isScaleAcross() && step->_scale_across_step_data != nullptr) {
        // A scale-across step starts under the dispatch time its main
        // cluster's commit ordered, on the main and on every local alike:
        // the main's schedd starts the step only when every cluster reports
        // that same time, so a clock read here (a second later, say) would
        // have the step vacated. The order is for this start only.
        ScaleAcrossStepData &sa = step->getScaleAcross();
        // Read and cleared in one go, so the value cannot reach a later start even though it is
        // used only below.
        const int64_t requested = static_cast<int64_t>(sa._requested_dispatch_time);
        sa._requested_dispatch_time = 0;
        // Only the logging is limited to a local cluster; the requested time is applied on the
        // main as well.
        if (cluster != nullptr && cluster->isScaleAcrossLocal() && !cluster->isScaleAcrossMain()) {
            char buf[NLS_TIME_SIZE];
            dprintfx(D_FULLDEBUG, "SA: start_and_end_time is \"%s\".\n",
                     NLS_Time_r(buf, static_cast<time_t>(now)));
            dprintfx(D_FULLDEBUG, "SA: requested time is \"%s\".\n",
                     requested != 0 ? NLS_Time_r(buf, static_cast<time_t>(requested)) : "UNKNOWN");
        }
        // Zero means no time was ordered, and the clock reading stays in force.
        if (requested != 0) dispatch = requested;
    }
    step->dispatched(dispatch);
    dprintfx(D_NEGOTIATE, "step %s dispatch time is %d\n", sid.data(), static_cast<int>(dispatch));

    step->_soft_limit_passed = 0;
    const int hard = static_cast<int>(step->stepVars().wall_clock_limit._hard);
    dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", sid.data(), hard);
    // Without a hard limit, -1, the end times keep their earlier values.
    if (hard != -1) {
        // The end counts from this cluster's clock and not from the dispatch time: with an order
        // an hour old and a limit of 600, the step ends 600 seconds from now.
        step->_start_end_time = end_time(now, hard);
        cmStep::set_end_time(step->_expected_end_time, step->_start_end_time);
        dprintfx(D_NEGOTIATE, "step %s end time is %d\n", sid.data(), step->_expected_end_time);
    }
    const int soft = static_cast<int>(step->stepVars().wall_clock_limit._soft);
    dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", sid.data(), soft);
    if (soft != -1) {
        cmStep::set_end_time(step->_soft_limit_end_time, end_time(time(nullptr), soft));
        dprintfx(D_NEGOTIATE, "step %s soft limit end time is %d\n", sid.data(),
                 step->_soft_limit_end_time);
    }

    step->start_count++;
    // Comes after the end times are set, so the step joins the wall-clock queues with the times of
    // this start and not those of an earlier one.
    if (_context.scheduler != nullptr) _context.scheduler->manage_wallclockqueue(step);
    _context.enqueue_step(step);
    if (dump) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after starting step\n");
        _context.show_queues(step);
        dprintfx(D_QUEUE, "\n");
    }
    // The machine list, the placement of the tasks and the version are brought up to date before
    // the order, because the order is made from the step.
    step->refreshMachineList();
    step->assignTaskInstances();
    step->updateOldestMZVersion();

    // The order picks its code and run clusters by the step's kind.
    JobStartCommand *order = JobStartCommand::make(step);
    queue_to_schedd(step->_schedd_machine, order);
}

// ------------------------------------------------------------ load average

void StepStarter::adjust_loadavg(cmStep *step) {
    // Two lists matched by position: the machine and the number of tasks it received, which is its
    // instances of the node times the node's initiators, so 2 instances of 3 initiators count as
    // 6.
    Vector<cmMachine *> machines(0, 5);
    Vector<int> counts(0, 5);
    UiLink<Node> *cur = nullptr;
    size_t i = 0;
    for (Node *n = step->nodes._list.next(cur); n != nullptr;
         n = step->nodes._list.next(cur), i++) {
        // The usages are indexed like the nodes and may be fewer, as when no machine was assigned;
        // nodes past their end have nothing to add.
        if (i >= step->_node_usages.size()) break;
        for (const NodeMachineUsage &u : step->_node_usages[i]) {
            if (u.machine == nullptr) continue;
            machines.insert(u.machine);
            counts.insert(u.instances * n->initiatorCount(0));
        }
    }
    adjust_loadavg_machs(&machines, &counts);
}

namespace {
// Takes no lock itself and relies on the caller's hold of the server path.
void show_serverpath(NegotiatorContext *n, const char *title) {
    dprintfx(D_MACHINE, "%s", title);
    BT_Path::List list(0, 5);
    for (void *e = n->serverpath.path.locate_first(list); e != nullptr;
         e = n->serverpath.path.locate_next(list)) {
        cmMachine *m = static_cast<cmMachine *>(e);
        dprintfx(D_MACHINE, "  %s machprio=%f\n", m->name().data(), m->machprio);
    }
}
}  // namespace

// Moves each machine to the place its new load gives it. The path is ordered by priority and the
// load changes that priority, so a machine is taken out first, changed, and then put in again;
// changed in place, it would sit where later searches do not expect it.
void StepStarter::adjust_loadavg_machs(Vector<cmMachine *> *machines, Vector<int> *counts) {
    static const char *sig = "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";
    if (machines == nullptr) return;
    const bool show = dprintf_flag_is_set(D_MACHINE);
    if (show) {
        dprintfx(D_MACHINE, "\n");
        show_serverpath(&_context, "Server list order before update\n");
    }
    for (int i = 0; i < machines->size(); i++) {
        cmMachine *m = (*machines)[i];
        if (m == nullptr) continue;
        const TracedMachineHold machine_lock(m, sig);
        // The caller holds "serverpath" (the negotiation cycle holds it
        // throughout), so the index is changed without taking its lock.
        const uint64_t path_changes = _context.serverpath.tree.changes();
        const double prio_before = m->machprio;
        // A machine on the list must be on the path, by its flag and in the index alike; the flag
        // is tested first, so the index is not searched without it.
        if (!(m->state_flags & cmMachine::ON_SERVERPATH) || !_context.serverpath.do_dequeue(m))
            step_fatal("cm/StepStart", __LINE__, "Machine %s not found in server list.",
                       m->name().data());
        m->state_flags &= ~cmMachine::ON_SERVERPATH;
        // A missing or shorter count list means one task for the machine.
        int n = (counts != nullptr && i < counts->size()) ? (*counts)[i] : 1;
        m->adjust_loadavg(n);
        // A pending move keeps the machine off the path, though its load was raised all the same;
        // the flag is cleared so that it works only once. In the usual case the machine goes back
        // in at its new priority.
        if (!(m->state_flags & cmMachine::SERVERPATH_MOVE)) {
            if (!_context.serverpath.do_enqueue(m, m))
                step_fatal("cm/StepStart", __LINE__, "Machine %s already on server list.",
                           m->name().data());
            m->state_flags |= cmMachine::ON_SERVERPATH;
        } else {
            m->state_flags &= ~cmMachine::SERVERPATH_MOVE;
        }
        MachineWalkOrder::machine_moved(&_context, m, path_changes, prio_before);
    }
    if (show) {
        show_serverpath(&_context, "Server list order after update\n");
        dprintfx(D_MACHINE, "\n");
    }
}

// ------------------------------------------------------------ release_assigned

void StepStarter::check_machine_assigned(cmStep *step, void *list, void *machine) {
    if (step == nullptr || list == nullptr || machine == nullptr) {
        char text[160];
        snprintf(text, sizeof text, "Invalid entry to check_machine_assigned (%p %p %p).",
                 static_cast<void *>(step), list, machine);
        mzexcept(text, "cm/StepStart", __LINE__);
    }
    auto *out = static_cast<std::vector<RefHolder<cmStep>> *>(list);
    // A read lock is enough, as the step's machines are only looked at here.
    ContextHold hold(step, ContextHold::READ);
    // Both bounds are needed, because assign_step goes on counting machines after the array is
    // full.
    for (int i = 0; i < step->_run_mach_count && i < step->_run_mach_size; i++)
        if (step->_run_mach[i] == machine) out->emplace_back(step, "cm::release_assigned");
}

void StepStarter::release_assigned(cmMachine *machine) {
    static const char *sig = "void cm::release_assigned(cmMachine*)";
    // Held for writing until the last step is queued again, so the queues do not change between
    // the scan and the requeueing.
    SemaphoreHolder queues_lock(_context.update_queues_lock, SemaphoreHolder::WRITE,
                                "Update Queues", sig);
    std::vector<RefHolder<cmStep>> steps;
    // The steps are read under their locks after the queue's leaf lock is
    // given up.
    std::vector<RefHolder<cmStep>> queued;
    // The holders keep each step alive once the scan is over and its lock is gone.
    _context.assigned_queue.scan(
        [](Context *c, void *list) {
            static_cast<std::vector<RefHolder<cmStep>> *>(list)->emplace_back(
                static_cast<cmStep *>(c), "cm::release_assigned");
        },
        &queued);
    for (RefHolder<cmStep> &s : queued) {
        check_machine_assigned(s.get(), &steps, machine);
        // Given up early; a step that holds the machine has its own second holder in the other
        // list by now.
        s.release();
    }
    for (RefHolder<cmStep> &held : steps) {
        cmStep *s = held.get();
        {
            ContextHold hold(s, ContextHold::WRITE);
            // Leaving the queue and joining again makes the step give back all its machines, not
            // just the one that leaves, so it starts collecting from zero.
            _context.dequeue_step(s);
            _context.enqueue_step(s);
            // The new time and the class flag ask for the step to be looked at again, since its
            // chances have changed.
            s->_rescan_time = _context.microsecondsSinceStart();
            if (s->_class_rec) s->_class_rec->flags |= ClassRec::FLAG_RESCAN;
        }
        held.release();
    }
    queues_lock.release();
}

// Does for all collecting steps what release_assigned does for those of one machine. The caller
// holds the update queues lock, which is not taken here.
void StepStarter::requeue_assigned_steps() {
    // Static, so the scan callback below can use it without a capture and still be passed as a
    // plain function.
    static const char *sig = "void cm::requeue_assigned_steps()";
    std::vector<RefHolder<cmStep>> steps;
    _context.assigned_queue.scan(
        [](Context *c, void *list) {
            static_cast<std::vector<RefHolder<cmStep>> *>(list)->emplace_back(
                static_cast<cmStep *>(c), sig);
        },
        &steps);
    for (RefHolder<cmStep> &held : steps) {
        cmStep *s = held.get();
        {
            ContextHold hold(s, ContextHold::WRITE);
            _context.dequeue_step(s);
            _context.enqueue_step(s);
        }
        // Called after the step's write lock has ended with the block above, while the holder
        // still keeps the step alive.
        _context.set_rescan_on(s, nullptr, nullptr);
        held.release();
    }
}
