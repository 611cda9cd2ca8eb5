// What a job query says of the steps the default scheduler left waiting:
// the step's static reasons from its machine map (no machine runs its
// class, its requirements or consumable resources fit nowhere), and for
// the machines that could run it, why none takes it now (a drained or
// down startd, a recent rejection, full starters or class initiators).
#include <algorithm>
#include <ctime>
#include <vector>

#include "cm/scheduler/ClassicNegotiation.h"

#include "cm/state/ClassRec.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "util/BitVector.h"

namespace {

// Machines whose reasons one step's messages list at most.
constexpr int MACHINES_EXPLAINED = 32;

Node *first_node_of(cmStep *s) {
    UiLink<Node> *c = nullptr;
    return s->nodes._list.next(c);
}

bool waiting_idle(cmStep *s) {
    return s->state_code == Step::IDLE && s->_run_mach_count == 0 && !s->isScaleAcross();
}

}  // namespace

void ClassicNegotiation::explain_waiting_steps(time_t now) {
    if (_context.scheduler == nullptr) return;
    // Each waiting step with when it was last explained and its place in
    // the queues: the places break ties, so the steps come in the order a
    // stable sort by that time gives.
    struct Waiting {
        int64_t at;
        size_t place;
        cmStep *step;
    };
    std::vector<Waiting> steps;
    BT_Path::List cl(0, 5);
    for (void *e = _context.classpath.path.locate_first(cl); e != nullptr;
         e = _context.classpath.path.locate_next(cl)) {
        ClassRec *c = static_cast<ClassRec *>(e);
        BT_Path::List ql(0, 5);
        for (void *q = c->waiting_queue.path.locate_first(ql); q != nullptr;
             q = c->waiting_queue.path.locate_next(ql))
            steps.push_back({0, steps.size(), static_cast<cmStep *>(q)});
    }
    // The times read after the walk, each step asked for a few ahead: a
    // long queue's steps lie apart in memory.
    constexpr size_t AHEAD = 16;
    for (size_t i = 0; i < steps.size(); i++) {
        if (i + AHEAD < steps.size()) __builtin_prefetch(&steps[i + AHEAD].step->considered_at);
        steps[i].at = steps[i].step->considered_at;
    }
    // The steps explained longest ago first, so that a budget that runs
    // out leaves the others for the next cycles. The budget reaches few of
    // a long queue: a heap hands them out one by one instead of sorting
    // every step.
    auto later = [](const Waiting &a, const Waiting &b) {
        return a.at != b.at ? a.at > b.at : a.place > b.place;
    };
    std::make_heap(steps.begin(), steps.end(), later);
    int spent = 0;
    for (auto end = steps.end(); end != steps.begin() && spent < explain_budget; --end) {
        std::pop_heap(steps.begin(), end, later);
        RefHolder<cmStep> s((end - 1)->step, "cm::explain_waiting_steps");
        ContextHold locked(s.get(), ContextHold::WRITE);
        if (waiting_idle(s.get())) spent += explain_waiting_step(s.get(), now);
        locked.release();
        s.release();
    }
}

int ClassicNegotiation::explain_waiting_step(cmStep *step, time_t now) {
    static const char *sig = "int cm::explain_waiting_step(cmStep*, time_t)";
    int spent = 1;
    if (step->_map_machine_count < _context.MachineNumber || step->recreate_step_vector > 0 ||
        step->_map_time <= _context.scheduler->machine_change_time) {
        _context.scheduler->do_create_vector_map(step);
        spent += _context.MachineNumber;
    }
    string text = step->_query_message;
    Node *node = first_node_of(step);
    BitVector *usable = step->_node_machines.size() > 0 ? step->_node_machines[0] : nullptr;
    std::vector<string> reasons;
    int explained = 0;
    // One machine's share for the checks, used again for the next machine
    // while the check left nothing in it.
    RefHolder<Machine_Allocation> alloc;
    for (int i = 0; i < _context.machine_table.size() && explained < MACHINES_EXPLAINED; i++) {
        cmMachine *m = _context.machine_table[i];
        if (m == nullptr) continue;
        SemaphoreHolder machine(m->machine_lock, SemaphoreHolder::READ, "cm_machine", sig);
        string why;
        if (!(m->state_flags & cmMachine::ON_SERVERPATH) ||
            (m->state_flags & cmMachine::SERVERPATH_MOVE)) {
            // Off the server path: say why when the machine runs the class.
            // (Only looked up: the machine is read-locked, and a record
            // made here would say it runs a class it does not.)
            if (step->_class_rec != nullptr &&
                m->runclasses.do_find(step->_class_rec->name) != nullptr) {
                const char *state =
                    m->startd_state.empty() ? "not available" : m->startd_state.data();
                dprintfToBuf(why, 2, "Machine %s cannot be used: its startd is %s.\n",
                             m->name().data(), state);
                reasons.push_back(why);
                explained++;
            }
        } else if (node != nullptr && usable != nullptr && m->machine_index >= 0 &&
                   m->machine_index < usable->size() && usable->test(m->machine_index)) {
            SchedulingReasons::clear();
            if (!alloc) alloc = RefHolder<Machine_Allocation>(new Machine_Allocation, sig);
            alloc->machine = m;
            if (_context.scheduler->check_resources(node, alloc.get(), 0) != 0) {
                for (const string &r : SchedulingReasons::reasons) reasons.push_back(r);
                explained++;
            }
            if (!alloc->recycle()) alloc.release();
            SchedulingReasons::clear();
            spent++;
        }
        machine.release();
    }
    if (!reasons.empty() || step->_machine_usable > 0) {
        text += "Not enough resources to start now.\n";
        for (const string &r : reasons) text += r;
    }
    step->setMessages(text);
    step->considered_at = static_cast<int64_t>(now);
    return spent;
}
