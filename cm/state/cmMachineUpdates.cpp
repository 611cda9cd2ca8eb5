// The updates a machine's startd (code 20) and schedd (code 19) send: what
// changed for scheduling, the first availability of the startd, and the
// load-average bookkeeping for steps just started.
//
// The routed machine is decoded into a scratch machine of the record's
// name, never into the record itself: the routing carries the sender's
// whole machine (its state bits and schedd state among the values), and an
// update that does not decode to its end must leave the record as it was.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "cm/state/ClassRec.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/NegotiatorOrders.h"
#include "cm/state/cmFairShare.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineGroup.h"
#include "cm/state/cmMachineRecount.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ExprEval.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

const float MACHPRIO_UNEVALUABLE = -1000000000.0f;

// A machine of the record's name to decode an update into; one reference.
MzMachine *scratch_of(const cmMachine &m) {
    MzMachine *s = new MzMachine(m.name());
    s->get_ref("scratch machine");
    return s;
}

// The run-class records of a machine get a fresh negotiation.
void reset_negotiation(RunClassRec *r, void *, void *) {
    if (r == nullptr) return;
    r->negotiation_flags &= ~2;
    r->negotiation_mark = 0;
    r->deferral_start = 0;
}

// The starters in use of each class of m's run policy, as the startd's
// report (the steps it runs, ids) gives them: a step the negotiator has on
// m counts with the initiators it holds there (as increment_count charged
// them: per node placed there, its initiators times its instances on m);
// one it does not have there counts as one starter of the first class that
// is not for data staging, so that m is not accounted for while it runs.
// Called with "classpath" (write) and m's lock held.
void count_reported_starters(cmMachine *m, const Vector<string> &ids) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    MzRunpolicy *policy = m->runpolicy();
    if (negotiator == nullptr || policy == nullptr || policy->runclasses.empty()) return;
    std::set<std::string> reported;
    for (int i = 0; i < ids.size(); i++) reported.insert(ids[i].data());
    std::map<RunClassRec *, int> held;
    size_t known = 0;
    BTreeManager<cmStep, cmStep>::PathList list(0, 5);
    m->assigned_steps.do_scan(
        list,
        [&](cmStep *s, void *, void *) {
            if (!reported.count(s->id().data())) return;
            known++;
            RunClassRec *r =
                s->_class_rec != nullptr ? m->runclasses.do_find(s->_class_rec->name) : nullptr;
            if (r == nullptr) return;
            int initiators = 0;
            UiLink<Node> *cur = nullptr;
            size_t i = 0;
            for (Node *n = s->nodes._list.next(cur); n != nullptr && i < s->_node_usages.size();
                 n = s->nodes._list.next(cur), i++)
                for (const NodeMachineUsage &u : s->_node_usages[i])
                    if (u.machine == m) initiators += n->initiatorCount(0) * u.instances;
            held[r] += initiators;
        },
        nullptr, nullptr);
    int unknown = static_cast<int>(reported.size() - std::min(known, reported.size()));
    for (MzRunclass &e : policy->runclasses) {
        RunClassRec *r = m->get_runclass(negotiator->classpath.do_get(e.class_name.data()));
        e.starters_in_use = r != nullptr ? held[r] : 0;
        bool staging = r != nullptr && r->_class != nullptr && r->_class->data_stage_class;
        if (unknown > 0 && r != nullptr && !staging) {
            e.starters_in_use += unknown;
            unknown = 0;
        }
    }
}

}  // namespace

void cmMachine::update_status_from_startd(MzMachine *m) {
    if (m == nullptr) return;
    RequirementMemo::machinesChanged();
    set_cpus(m->cpus);
    set_disk(m->disk);
    set_load_average(m->load_average);
    set_real_memory(m->real_memory);
    set_swap_space(m->swap_space);
    set_keyboard_idle(m->keyboard_idle);
    set_tmp(m->tmp);
    set_startd_configtime(m->startd_configtime);
    set_startd_enteredstate(m->startd_enteredstate);
    set_startd_running(m->startd_running);
}

void recount_reported_starters(cmMachine &m) {
    static const char *sig = "void recount_reported_starters(cmMachine&)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) return;
    bool accounted = false;
    {
        SemaphoreHolder servers(negotiator->serverpath.lock, SemaphoreHolder::READ, "serverpath",
                                sig);
        SemaphoreHolder classes(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath",
                                sig);
        SemaphoreHolder machine(m.machine_lock, SemaphoreHolder::WRITE, "cm_machine", sig);
        if (!(m.state_flags & cmMachine::STARTD_AVAIL) ||
            !(m.state_flags & cmMachine::NOT_ACCOUNTED))
            return;
        count_reported_starters(&m, m.step_list);
        m.check_initiators(true);
        accounted = !(m.state_flags & cmMachine::NOT_ACCOUNTED);
        if (accounted) m.update_serverpath();
    }
    if (accounted && negotiator->Max_CM_cycle_delay > 0) negotiator->requestCycle();
}

int cmMachine::startdInfo(MzStream &s) {
    static const char *sig = "Boolean cmMachine::startdInfo(MzStream&)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    dprintfx(D_FULLDEBUG, "STARTD update for \"%s\"\n", name().data());
    std::optional<SemaphoreHolder> servers;
    if (negotiator)
        servers.emplace(negotiator->serverpath.lock, SemaphoreHolder::READ, "serverpath", sig);
    // The initiators are counted under the class index, which comes before
    // the machine in the lock order: it is taken first, for the whole update.
    std::optional<SemaphoreHolder> classes;
    if (negotiator)
        classes.emplace(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath", sig);
    SemaphoreHolder machine(machine_lock, SemaphoreHolder::WRITE, "cm_machine", sig);
    if (cmMachineGroup *g = machine_group) {
        SemaphoreHolder group(g->group_lock, SemaphoreHolder::WRITE, "cmMachineGroup", sig);
        g->setPending(this);
    }
    if (!(state_flags & STARTD_AVAIL) && (state_flags & VERIFY_WANTED)) {
        queueStartd(NegotiatorOrders::current()->verifyJobs());
        state_flags &= ~VERIFY_WANTED;
        state_flags |= VERIFY_SENT;
    }

    const int old_smt = smt_state;
    std::vector<unsigned long> networks;
    RefHolder<MzMachine> update = RefHolder<MzMachine>::adopt(scratch_of(*this), "scratch machine");
    Element *target = update.get();
    s.decode();
    int rc = Element::route_decode(s, target);
    bool first = false;
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().data());
    } else {
        // The startd's own values: the record's schedd values, state bits,
        // lists from the configuration and reservations stay.
        update_status_from_startd(update.get());
        RequirementMemo::machinesChanged();
        set_startd_microsec_time(update->startd_microsec_time);
        set_startd_state(update->startd_state);
        set_startd_mzversion(update->startd_mzversion);
        set_startd_ckptversion(update->startd_ckptversion);
        set_free_real_memory(update->free_real_memory);
        set_total_real_memory(update->total_real_memory);
        set_large_page_size(update->large_page_size);
        set_large_page_count(update->large_page_count);
        set_large_page_free(update->large_page_free);
        set_large_page_real_memory(update->large_page_real_memory);
        if (!update->architecture.empty()) set_architecture(update->architecture);
        if (!update->opsys.empty()) set_opsys(update->opsys);
        step_list = update->step_list;
        // The adapters it reports; a change of their windows matters to the
        // scheduler like a new configuration.
        const int adapters_changed = mergeAdapters(*update, true, &networks);

        int cycle = 0;
        last_heard = static_cast<int>(time(nullptr));
        startd_up = 1;
        startd_update_time = static_cast<int64_t>(last_heard);
        may_be_down_notice = 0;
        if (!(state_flags & STARTD_AVAIL)) {
            state_flags |= STARTD_AVAIL;
            adjusted_loadavg = static_cast<float>(load_average);
            down_count = 0;
            loadavg_adjustments = 0;
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n",
                     name().data());
            cycle = 1;
        }
        int config_changed = 0;
        if (startd_configtime == 0) startd_config_time = startd_config_usec = -1;
        if (startd_configtime != startd_config_time || startd_microsec_time != startd_config_usec) {
            startd_config_time = startd_configtime;
            startd_config_usec = startd_microsec_time;
            set_initiators(negotiator != nullptr);
            if (negotiator && negotiator->runningScheduler())
                negotiator->runningScheduler()->inform_changes(this);
            config_changed = 1;
        } else if (adapters_changed && negotiator && negotiator->runningScheduler()) {
            negotiator->runningScheduler()->inform_changes(this);
        }
        if (state_flags & (NOT_ACCOUNTED | VERIFY_SENT)) {
            // The starters in use are the startd's: the steps it reports
            // running, as far as the negotiator holds them here.
            count_reported_starters(this, step_list);
            check_initiators(negotiator != nullptr);
        }
        if (update_from_context(config_changed)) {
            runclasses.do_scan(reset_negotiation, nullptr, nullptr);
            cycle = 1;
        }
        update_serverpath();
        if (cycle && !(state_flags & SERVERPATH_MOVE)) {
            dprintfx(D_NEGOTIATE, "StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
            if (negotiator && negotiator->Max_CM_cycle_delay > 0) negotiator->requestCycle();
        }
        if (!(state_flags & FIRST_STARTD_UPDATE)) {
            // The steps counted before this first update: their counters
            // were taken already, their bound CPUs are booked now; each
            // gives back the reference the list held.
            while (Step *t = unaccounted_recovery_steps_list.delete_first()) {
                bookCpuUsagesOf(dynamic_cast<cmStep *>(t), true);
                t->rel_ref("unaccounted_recovery_steps_list");
            }
            state_flags |= FIRST_STARTD_UPDATE;
            first = true;
        }
    }
    update.release();
    resetConsumableCpusToAll(negotiator);
    if (smt_state != old_smt) {
        dprintfx(D_FULLDEBUG, "smt status was changed on %s\n", name().data());
        if (negotiator && negotiator->runningScheduler())
            negotiator->runningScheduler()->inform_changes(this);
    }

    int processors = cpus;
    machine.release();
    classes.reset();
    servers.reset();
    if (rc) linkNamedReservations();
    if (first) cmFairShare::addProcessors(processors, name(), sig);
    addClusterNetworks(networks);
    if (negotiator && negotiator->schedulerType() == SchedulerHooks::BACKFILL)
        cmMachineGroup::regroup(this);
    return rc;
}

void cmMachine::resetConsumableCpusToAll(NegotiatorContext *negotiator) {
    MzResource *r = resources.getResource("ConsumableCpus", 0);
    if (r == nullptr || !(r->flags & MzResource::RESOURCE_ALL) || cpus <= 0) return;
    dprintfx(D_FULLDEBUG,
             "Tessel(startdInfo): The ALL reserved word was specified. Setting initial resource "
             "value for ConsumableCpus to %d.\n",
             cpus);
    dprintfx(D_FULLDEBUG,
             "Tessel(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value "
             "=%d \n",
             static_cast<int>(r->initial), cpus);
    if (r->initial != static_cast<uint64_t>(cpus) && negotiator && negotiator->runningScheduler())
        negotiator->runningScheduler()->inform_changes(this);
    r->flags |= MzResource::RESOURCE_CHANGED;
    r->initial = static_cast<uint64_t>(cpus);
    consumable_cpus = cpus;
}

int cmMachine::update_from_context(int changed) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    dprintfx(D_MACHINE, "Updating from context for %s\n", name().data());
    float current = static_cast<float>(load_average);
    int64_t swap = swap_space, space = disk;
    if (swap - saved_swap >= 5121 || space - saved_disk >= 5121) changed = 1;
    float increment = negotiator ? static_cast<float>(negotiator->loadavg_increment) : 0.5f;
    if (current - adjusted_loadavg > increment ||
        (adjusted_loadavg - current > increment && loadavg_adjustments == 0)) {
        dprintfx(D_MACHINE,
                 "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
                 name().data(), current, adjusted_loadavg, increment);
        changed = 1;
        adjusted_loadavg = current;
    } else {
        dprintfx(D_MACHINE,
                 "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT "
                 "CHANGED\n",
                 name().data(), current, adjusted_loadavg, increment);
    }
    if (changed) {
        saved_swap = swap;
        saved_disk = space;
        if (loadavg_adjustments == 0) adjusted_loadavg = current;
    }
    if (loadavg_adjustments > 0) loadavg_adjustments--;
    return changed;
}

void cmMachine::adjust_loadavg(int n) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    float increment = negotiator ? static_cast<float>(negotiator->loadavg_increment) : 0.5f;
    double kept = static_cast<float>(load_average);
    if (loadavg_adjustments == 0)
        adjusted_loadavg = static_cast<float>(kept) + n * increment;
    else
        adjusted_loadavg += n * increment;
    loadavg_adjustments++;
    set_load_average(adjusted_loadavg);
    double value = 0;
    if (negotiator == nullptr || negotiator->machprio_expr == nullptr ||
        evaluate_float(negotiator->machprio_expr, &value, this) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name().data());
        machprio = MACHPRIO_UNEVALUABLE;
    } else {
        machprio = static_cast<float>(value);
        dprintfx(D_ALWAYS, "MACHPRIO for machine %s is %f\n", name().data(), machprio);
    }
    new_machprio = machprio;
    set_load_average(kept);
}

int cmMachine::scheddInfo(MzStream &s) {
    static const char *sig = "int cmMachine::scheddInfo(MzStream&)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", name().data());
    SemaphoreHolder machine(machine_lock, SemaphoreHolder::WRITE, "cm_machine", sig);
    s.decode();
    RefHolder<MzMachine> update = RefHolder<MzMachine>::adopt(scratch_of(*this), "scratch machine");
    Element *target = update.get();
    int rc = Element::route_decode(s, target);
    if (!rc) {
        update.release();
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        return 0;
    }
    if (fenced) {
        update.release();
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n",
                 name().data());
        return rc;
    }
    // The schedd's own values only.
    int reported = update->schedd_state;
    schedd_running = update->schedd_running;
    schedd_queued = update->schedd_queued;
    update.release();
    last_heard = static_cast<int>(time(nullptr));
    set_connected(1);
    bool up = (state_flags & SCHEDD_UP) != 0;
    bool reports_avail = reported == SCHEDD_AVAIL;
    bool reports_down = reported == SCHEDD_DOWN;
    schedd_state = reported;
    if ((reports_avail && !up) || (reports_down && up)) {
        // The queues come before the machine: the machine is given up and
        // taken again under them. A reset marks the schedd's steps under
        // the machine's lock (several records at once): the process-wide
        // control comes first of all.
        machine.release();
        ControlHold control;
        std::optional<SemaphoreHolder> queues;
        if (negotiator)
            queues.emplace(negotiator->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues",
                           sig);
        machine.reacquire();
        up = (state_flags & SCHEDD_UP) != 0;
        if (reports_down && up) schedd_down();
        if (reports_avail && !up) schedd_reset(MZ_CMD_SCHEDD_RESET);
    }
    return rc;
}

Element *cmMachine::fetch(const char *n) {
    if (n == nullptr) return MzMachine::fetch(n);
    auto is = [&](const char *v) { return strcasecmpx(n, v) == 0; };
    if (is("LoadAvg")) return allocate_float(load_average);
    if (is("Cpus")) return allocate_int(cpus);
    if (is("Memory")) return allocate_int64(real_memory);
    if (is("VirtualMemory")) return allocate_int64(swap_space);
    if (is("Disk")) return allocate_int64(disk);
    if (is("KeyboardIdle")) return allocate_int(keyboard_idle);
    if (is("Speed")) return allocate_float(machine_speed);
    if (is("Machine")) return allocate_string(name());
    if (is("Arch")) return allocate_string(architecture);
    if (is("OpSys")) return allocate_string(opsys);
    if (is("State")) return allocate_string(startd_state);
    return MzMachine::fetch(n);
}
