// Steps a schedd sends again after the negotiator lost them (its restart, a
// resend of all jobs): a step that runs, or holds its machines otherwise,
// goes back on the machines its schedd's record names, so that its
// resources stay charged and nothing else is started there. A record that
// should name machines and does not is never taken as "no machines": the
// step is left out and its schedd is asked for its jobs again.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cm/state/NegotiatorContext.h"
#include "cm/state/NegotiatorOrders.h"
#include "cm/state/ResendReads.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Machine.h"
#include "coremz/model/Node.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

bool NegotiatorContext::state_holds_machines(int state) {
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        // Ending on its machines: taken in as Running.
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::RESUME_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            return true;
        default:
            return false;
    }
}

namespace {

const char *const RESYNC_SIG = "cm::take_reported_machines";

// The negotiator's machines for the names, in order, each once; names it
// does not know are logged and left out.
std::vector<cmMachine *> known_machines(const std::vector<Step::AssignedMachine> &list,
                                        const string &id) {
    std::vector<cmMachine *> out;
    for (const Step::AssignedMachine &a : list) {
        Machine *m = Machine::find_machine(a.name.data());
        cmMachine *cmm = dynamic_cast<cmMachine *>(m);
        if (cmm == nullptr) {
            dprintfx(D_ALWAYS, "Step %s names machine %s, which the negotiator does not know.\n",
                     id.data(), a.name.data());
        } else {
            bool seen = false;
            for (cmMachine *o : out) seen = seen || o == cmm;
            if (!seen) out.push_back(cmm);
        }
        // The machine table keeps the machine.
        if (m != nullptr) m->rel_ref(RESYNC_SIG);
    }
    return out;
}

}  // namespace

bool NegotiatorContext::record_names_machines(cmStep *report) {
    if (report == nullptr || !state_holds_machines(report->state_code)) return true;
    return !known_machines(report->assignedMachines(), report->id()).empty();
}

NegotiatorContext::ReportedMachines NegotiatorContext::take_reported_machines(cmStep *step,
                                                                              cmStep *report) {
    const string id = step->id();
    std::vector<Step::AssignedMachine> list = report->assignedMachines();
    // The negotiator writes its own machine list from here on.
    report->setAssignedMachines({});
    if (report != step) step->setAssignedMachines({});
    if (!state_holds_machines(report->state_code)) return MACHINES_NOT_NEEDED;
    if (machines_assigned(step) || !step->_node_usages.empty()) return MACHINES_NOT_NEEDED;

    std::vector<cmMachine *> machines = known_machines(list, id);
    if (machines.empty()) {
        dprintfx(D_ALWAYS,
                 "Step %s is %s at its schedd, but its record names no machine the negotiator "
                 "knows; the schedd's copy is asked for again.\n",
                 id.data(), Step::stateName(report->state_code));
        return MACHINES_MISSING;
    }

    // Node by node: each node takes up to its maximum of machines in
    // machine order, the last node what is left; one node instance a
    // machine, as the placements make them.
    int node_count = step->nodes._list.count();
    if (node_count <= 0) node_count = 1;
    step->_node_usages.assign(static_cast<size_t>(node_count), {});
    size_t next = 0;
    UiLink<Node> *cur = nullptr;
    Node *n = step->nodes._list.next(cur);
    for (int k = 0; k < node_count && next < machines.size(); k++) {
        int take = n != nullptr && n->max_instances > 0 ? n->max_instances : 1;
        if (k == node_count - 1) take = static_cast<int>(machines.size() - next);
        for (int i = 0; i < take && next < machines.size(); i++, next++)
            step->_node_usages[static_cast<size_t>(k)].push_back({machines[next], 1});
        if (n != nullptr) n = step->nodes._list.next(cur);
    }
    for (cmMachine *m : machines) {
        MZ_WRITE_HOLD(hold, m->machine_lock, "cm_machine");
        m->state_flags |= cmMachine::STEPS_ASSIGNED;
    }
    // The queue the step enters charges the machines (increment_count fills
    // the run machines from the node usages).
    step->_first_machine = machines[0];
    if (step->_run_mach != nullptr && step->_run_mach_size > 0) {
        for (int i = 0; i < step->_run_mach_size; i++) step->_run_mach[i] = nullptr;
    }
    step->_run_mach_count = 0;
    dprintfx(D_ALWAYS, "Step %s is taken back %s on %d machine(s), the first %s.\n", id.data(),
             Step::stateName(report->state_code), static_cast<int>(machines.size()),
             machines[0]->name().data());
    return MACHINES_TAKEN;
}

void NegotiatorContext::note_incomplete_record(cmMachine *schedd, const string &step_id) {
    if (schedd == nullptr) return;
    incomplete_records[schedd->name().data()]++;
    dprintfx(D_ALWAYS, "The record of step %s from the schedd on %s is incomplete.\n",
             step_id.data(), schedd->name().data());
}

void NegotiatorContext::resend_incomplete(cmMachine *schedd) {
    if (schedd == nullptr) return;
    std::string name = schedd->name().data();
    auto found = incomplete_records.find(name);
    if (found == incomplete_records.end()) {
        incomplete_resends.erase(name);
        return;
    }
    int records = found->second;
    incomplete_records.erase(found);
    int &asked = incomplete_resends[name];
    if (asked >= INCOMPLETE_RESEND_LIMIT) {
        dprintfx(D_ALWAYS,
                 "%d record(s) from the schedd on %s are still incomplete after %d resends; the "
                 "steps stay with the schedd until it reports them again.\n",
                 records, name.c_str(), asked);
        return;
    }
    asked++;
    bool active;
    {
        MZ_WRITE_HOLD(hold, schedd->machine_lock, "cm_machine");
        active = (schedd->state_flags & cmMachine::RESEND_ACTIVE) != 0;
        if (!active) schedd->state_flags |= cmMachine::RESEND_ACTIVE;
    }
    if (active) return;
    dprintfx(D_ALWAYS, "Asking the schedd on %s again for its jobs (%d incomplete record(s)).\n",
             name.c_str(), records);
    NegotiatorOrders *orders = NegotiatorOrders::current();
    schedd->queueSchedd(orders->sendAllJobs(MZ_CMD_SEND_ALL_JOBS));
    schedd->queueSchedd(orders->enableNegotiatorQueue(MZ_CMD_ENABLE_NEGOTIATOR_QUEUE));
}

namespace {

// Guards the counts of the answers being read against the waits for
// them; a leaf, held only to count and to wait.
std::mutex reads_mutex;
std::condition_variable reads_taken_in;

}  // namespace

void resend_read_begins(NegotiatorContext *negotiator) {
    std::lock_guard<std::mutex> l(reads_mutex);
    negotiator->resends_being_read++;
}

void resend_read_taken_in(NegotiatorContext *negotiator) {
    bool last;
    {
        std::lock_guard<std::mutex> l(reads_mutex);
        last = --negotiator->resends_being_read <= 0;
    }
    if (last) reads_taken_in.notify_all();
}

bool resend_reads_await(NegotiatorContext *negotiator, int ms) {
    std::unique_lock<std::mutex> l(reads_mutex);
    return reads_taken_in.wait_for(l, std::chrono::milliseconds(ms),
                                   [negotiator] { return negotiator->resends_being_read <= 0; });
}

bool NegotiatorContext::await_resends(int ms) {
    static const char *const sig = "bool cm::await_resends(int)";
    if (resends_being_read.load() <= 0) return true;
    bool taken = resend_reads_await(this, ms);
    if (!taken)
        dprintfx(D_ALWAYS, "%s: a schedd's jobs are still being read after %d ms.\n", sig, ms);
    else
        dprintfx(D_FULLDEBUG, "%s: waited for a schedd's jobs to be read in.\n", sig);
    return taken;
}
