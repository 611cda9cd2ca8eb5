// A machine's run classes and initiators, and the step requirements applied
// to its real and virtual amounts.
#include <new>
#include <optional>

#include "cm/state/ClassRec.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "cm/state/StarterReleases.h"
#include "coremz/config/Expr.h"
#include "coremz/config/ExprCache.h"
#include "coremz/config/ExprEval.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Vector.h"

namespace {

// Scan callback. The cast through void * is unchecked, so out must point to exactly a
// std::vector<RunClassRec *>. It appends, so a reused vector has to be cleared first.
void collect_runclass(RunClassRec *r, void *out, void *) {
    static_cast<std::vector<RunClassRec *> *>(out)->push_back(r);
}

bool is_dstg(const RunClassRec *r) { return r->_class != nullptr && r->_class->data_stage_class; }

const char *class_name_of(const RunClassRec *r) {
    return r->_class != nullptr && r->_class->name != nullptr ? r->_class->name : "";
}

// Points into the running scheduler's own counter. Null without a negotiator or a running
// scheduler; the callers then skip the idle counts and still do the machine's own accounting.
ResourceAmount<int> *idle_machines() {
    NegotiatorContext *n = NegotiatorContext::the();
    SchedulerHooks *s = n != nullptr ? n->runningScheduler() : nullptr;
    return s != nullptr ? &s->idle_machines : nullptr;
}

}  // namespace

// Copies the pointers, not the records. set_initiators relies on the copy: it dequeues and deletes
// records while looping over it.
std::vector<RunClassRec *> cmMachine::runclassRecords() {
    std::vector<RunClassRec *> out;
    runclasses.do_scan(collect_runclass, &out, nullptr);
    return out;
}

// Finds the record by class name and creates it on first use, so a lookup here can grow
// runclasses. set_initiators deletes a record again once it has no initiators and none in real
// use.
RunClassRec *cmMachine::get_runclass(ClassRec *c) {
    if (c == nullptr) return nullptr;
    RunClassRec *r = runclasses.do_find(c->name);
    if (r != nullptr) return r;
    r = new (std::nothrow) RunClassRec(c);
    if (r == nullptr) MZ_EXCEPT("No storage for a runclass.");
    runclasses.do_enqueue(r, c->name);
    return r;
}

// Takes no lock itself although it reads the negotiator's classpath; eachPolicyClass has
// classpath.lock held around its calls.
RunClassRec *cmMachine::runclass_of(const char *class_name) {
    NegotiatorContext *n = NegotiatorContext::the();
    if (n == nullptr || class_name == nullptr) return nullptr;
    ClassRec *c = n->classpath.do_get(class_name);
    return get_runclass(c);
}

// Calls f(entry, record) for the policy entries that yield a record, creating records through
// runclass_of. Pass classes_held as true when the caller already holds classpath.lock; otherwise
// it is taken for the whole loop. Without a policy or a negotiator, f is not called.
template <class F>
void cmMachine::eachPolicyClass(MzRunpolicy *policy, bool classes_held, const char *who, F f) {
    NegotiatorContext *n = NegotiatorContext::the();
    if (n == nullptr || policy == nullptr) return;
    std::optional<SemaphoreHolder> classes;
    if (!classes_held) classes.emplace(n->classpath.lock, SemaphoreHolder::WRITE, "classpath", who);
    for (MzRunclass &e : policy->runclasses) {
        RunClassRec *r = runclass_of(e.class_name.data());
        if (r != nullptr) f(e, r);
    }
}

// Works in a fixed order: zero the records, fill them from the policy, drop unused ones, then sum
// and cap the totals. For 2 slots, 5 starters in use and RC_DRAINING, initiators is 2, free is 0,
// draining is 3 and max_starters becomes 2 + 3 = 5, if the policy maximum allows it.
void cmMachine::set_initiators(bool classes_held) {
    static const char *who = "void cmMachine::set_initiators()";
    dprintfx(D_MACHINE, "Updating initiators for %s\n", name().data());
    // A class that has left the policy is not visited below, so it keeps this 0 and can be
    // removed.
    for (RunClassRec *r : runclassRecords()) r->initiators = 0;
    MzRunpolicy *policy = runpolicy();
    int total_draining = 0;
    eachPolicyClass(policy, classes_held, who, [&](MzRunclass &e, RunClassRec *r) {
        // RC_DRAINING is not in this mask: a draining class keeps its slot count, while a down or
        // drained one drops to 0 at once.
        r->initiators =
            (e.state & (MzRunclass::RC_DOWN | MzRunclass::RC_DRAINED)) ? 0 : e.slot_count;
        int free = r->initiators - e.starters_in_use;
        int draining = 0;
        // More starters than slots. The excess counts as draining only in one of the three stop
        // states; otherwise 2 slots with 5 in use give free 0 and draining 0.
        if (free < 0) {
            if (e.state &
                (MzRunclass::RC_DOWN | MzRunclass::RC_DRAINING | MzRunclass::RC_DRAINED)) {
                draining = -free;
                total_draining += draining;
            }
            free = 0;
        }
        r->free_initiators_reported = free;
        r->negotiation_mark = 0;
        r->deferral_start = 0;
        dprintfx(D_ALWAYS, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n",
                 name().data(), e.class_name.data(), r->initiators, e.starters_in_use, draining);
    });
    // Runs after the policy has been applied, because only then does 0 mean that the class has no
    // slots. A record with a real in-use count stays, so the count is not lost, and a later call
    // removes it.
    for (RunClassRec *r : runclassRecords()) {
        if (r->initiators == 0 && r->initiators_in_use.getReal() == 0) {
            runclasses.do_dequeue(r->_class ? r->_class->name : nullptr);
            delete r;
        }
    }
    max_starters = 0;
    max_dstg_starters = 0;
    for (RunClassRec *r : runclassRecords()) {
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d   count=%d\n", class_name_of(r), r->initiators,
                 r->initiators_in_use.getReal());
        if (is_dstg(r))
            max_dstg_starters += r->initiators;
        else
            max_starters += r->initiators;
    }
    // Added before the cap, which keeps the policy maximum a hard limit: 2 + 3 draining is cut to
    // a maximum of 3. Added afterwards, the result would be 5.
    max_starters += total_draining;
    if (policy != nullptr) {
        if (max_starters > policy->max_starters) max_starters = policy->max_starters;
        if (max_dstg_starters > policy->max_dstg_starters)
            max_dstg_starters = policy->max_dstg_starters;
    }
    if (max_dstg_starters != 0) {
        dprintfx(D_MACHINE, "Max data staging starters is %d\n", max_dstg_starters);
        dprintfx(D_MACHINE, "Draining staging starters is %d\n", 0);
    }
    dprintfx(D_MACHINE, "Max starters is %d\n", max_starters);
    dprintfx(D_MACHINE, "Draining starters is %d\n", total_draining);
}

// Compares the starters in use given by the policy entries with the initiators counted in the
// records, first by class and then in total, and puts the result into state_flags. Preempted
// initiators may cover a difference: 3 in the policy against 2 counted passes with 1 preempted, as
// 3 <= 1 + 2. max_starters is not recomputed here.
void cmMachine::check_initiators(bool classes_held) {
    static const char *who = "void cmMachine::check_initiators()";
    MzRunpolicy *policy = runpolicy();
    int ok = 1;
    int starters = 0, inuse = 0, dstg_starters = 0, dstg_inuse = 0;
    // With no classes to compare, ok stays 1, so this is what keeps such a machine from passing as
    // accounted.
    bool have_classes = policy != nullptr && !policy->runclasses.empty();
    eachPolicyClass(policy, classes_held, who, [&](MzRunclass &e, RunClassRec *r) {
        dprintfx(D_MACHINE,
                 "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                 e.class_name.data(), r->initiators, e.starters_in_use);
        const bool dstg = is_dstg(r);
        const int real_inuse = r->initiators_in_use.getReal();
        if (dstg) {
            dstg_starters += e.starters_in_use;
            dstg_inuse += real_inuse;
        } else {
            starters += e.starters_in_use;
            inuse += real_inuse;
        }
        if (e.state & (MzRunclass::RC_DOWN | MzRunclass::RC_DRAINED)) r->initiators = 0;
        int avail = r->initiators - e.starters_in_use;
        if (avail < 0) avail = 0;
        r->free_initiators_reported = avail;
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d count=%d avail=%d\n", e.class_name.data(),
                 r->initiators, real_inuse, avail);
        const int preempted = dstg ? preempted_dstg_initiators : preempted_initiators;
        // A difference in either direction fails the class. The preempted count belongs to the
        // machine and not to one class, so a nonzero count waives this exact match and leaves the
        // decision to the totals.
        if (e.starters_in_use != real_inuse && preempted == 0) {
            dprintfx(D_MACHINE,
                     dstg ? "Class %s dstg initiators not accounted for.\n"
                          : "Class %s initiators not accounted for.\n",
                     e.class_name.data());
            ok = 0;
        }
        r->free_initiators_reported = 0;
    });
    bool accounted = false;
    if (ok && have_classes) {
        dprintfx(D_FULLDEBUG,
                 "cmMachine::check_initiator: total_dstg_starter_inuse=%d, "
                 "total_dstg_runclass_count=%d, machine dstg preempt count=%d\n",
                 dstg_starters, dstg_inuse, preempted_dstg_initiators);
        if (dstg_starters <= preempted_dstg_initiators + dstg_inuse) {
            dprintfx(D_ALWAYS, "All data stage initiators accounted for; machine %s\n",
                     name().data());
            state_flags &= ~(NOT_ACCOUNTED | UNACCOUNTED | UNACCOUNTED_SEEN);
        } else {
            dprintfx(D_ALWAYS, "All data stage initiators NOT accounted for; machine %s\n",
                     name().data());
            state_flags |= UNACCOUNTED;
        }
        dprintfx(D_FULLDEBUG,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, "
                 "machine preempt count=%d\n",
                 starters, inuse, preempted_initiators);
        if (starters <= preempted_initiators + inuse) {
            dprintfx(D_ALWAYS, "All initiators accounted for; machine %s\n", name().data());
            state_flags &= ~(NOT_ACCOUNTED | UNACCOUNTED | UNACCOUNTED_SEEN);
            accounted = true;
        }
    }
    if (!accounted) {
        dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().data());
        state_flags |= UNACCOUNTED;
    }
    // Stricter than the totals above, since only preempted initiators count here. With 2 starters,
    // 2 counted and none preempted, the machine is accounted for, yet NOT_ACCOUNTED is set again
    // and VERIFY_SENT stays. It has to come last, or the accounting would clear that flag.
    if (state_flags & VERIFY_SENT) {
        if (starters <= preempted_initiators && dstg_starters <= preempted_dstg_initiators) {
            state_flags &= ~VERIFY_SENT;
        } else {
            state_flags |= NOT_ACCOUNTED;
            dprintfx(D_ALWAYS,
                     "Machine %s has not yet verified all jobs after being down, not yet added "
                     "to server path\n",
                     name().data());
        }
    }
}

// ------------------------------------------------------- resource amounts

namespace {

// Free starters: entry 0 the real value, entry k + 1 virtual space k, for
// k = 0 .. last.
void free_real_and_all(Vector<int> &out, int max, ResourceAmount<int> &used, int last) {
    // The amounts hold what is in use, so free is the maximum minus that. It goes negative when
    // the maximum is below the use.
    out[0] = max - used.getReal();
    for (int k = 0; k <= last; k++) out[k + 1] = max - used.getVirtual(k);
}

// Free starters over the current range: entry i is space first + i.
void free_range(Vector<int> &out, int max, ResourceAmount<int> &used, int first, int last) {
    // The offset differs from free_real_and_all, as there is no real entry: for spaces 1 to 2,
    // entry 0 is space 1 and entry 1 is space 2.
    for (int k = first; k <= last; k++) out[k - first] = max - used.getVirtual(k);
}

// What one change of the virtual amounts by requirements works in: the free
// starters (s) and data-staging starters (d) before (0) and after (1), and
// the machine's run classes.
struct ChargeScratch {
    Vector<int> s0{0, 5}, s1{0, 5}, d0{0, 5}, d1{0, 5};
    std::vector<RunClassRec *> records;
};

}  // namespace

// Charges the pending requirements to the real amounts. These count usage, so decreasing the
// resources raises them: a requirement of 1 takes tasks_running from 0 to 1. The requirements stay
// pending until decreaseRequirementsOnResources takes them back.
void cmMachine::decreaseRealResourcesByRequirements(_cm_machine_type role) {
    if (role == SCHEDD) {
        steps_scheduled.decreaseRealResourcesByRequirements();
        return;
    }
    if (role == RESERVED) {
        reservation_use.decreaseRealResourcesByRequirements();
        return;
    }
    if (role != EXECUTE) return;
    steps_running.decreaseRealResourcesByRequirements();
    exclusive_use.decreaseRealResourcesByRequirements();
    const int last = virtual_spaces()->last_index;
    Vector<int> s0(0, 5), s1(0, 5), d0(0, 5), d1(0, 5);
    free_real_and_all(s0, max_starters, tasks_running, last);
    free_real_and_all(d0, max_dstg_starters, dstg_tasks_run, last);
    tasks_running.decreaseRealResourcesByRequirements();
    dstg_tasks_run.decreaseRealResourcesByRequirements();
    free_real_and_all(s1, max_starters, tasks_running, last);
    free_real_and_all(d1, max_dstg_starters, dstg_tasks_run, last);
    for (RunClassRec *r : runclassRecords()) {
        if (is_dstg(r))
            r->decreaseRealResourcesByRequirements(d0, d1);
        else
            r->decreaseRealResourcesByRequirements(s0, s1);
    }
    if (ResourceAmount<int> *idle = idle_machines()) {
        // Free equal to the maximum means that no starter is in use, so this acts only on the step
        // from idle to busy: with a maximum of 2, on 2 to 1 but not on 1 to 0. Data-staging
        // starters play no part.
        if (s0[0] == max_starters && s1[0] < max_starters) idle->decreaseReal(1, -1);
        for (int k = 0; k <= last; k++)
            if (s0[k + 1] == max_starters && s1[k + 1] < max_starters)
                idle->decreaseVirtual(1, k, k);
    }
}

// Works on spaces current_index to last_index and leaves the real amounts alone. To undo a charge,
// the increase needs the same requirements and the same range as the decrease had.
void cmMachine::changeVirtualResourcesByRequirements(_cm_machine_type role, bool increase) {
    if (role == SCHEDD) {
        if (increase)
            steps_scheduled.increaseVirtualResourcesByRequirements();
        else
            steps_scheduled.decreaseVirtualResourcesByRequirements();
        return;
    }
    if (role == RESERVED) {
        if (increase)
            reservation_use.increaseVirtualResourcesByRequirements();
        else
            reservation_use.decreaseVirtualResourcesByRequirements();
        return;
    }
    if (role != EXECUTE) return;
    // Starters given back: the walk's record of full machines is void.
    if (increase) StarterReleases::note();
    auto apply = [increase](ResourceAmount<int> &a) {
        if (increase)
            a.increaseVirtualResourcesByRequirements();
        else
            a.decreaseVirtualResourcesByRequirements();
    };
    apply(steps_running);
    apply(exclusive_use);
    const int first = virtual_spaces()->current_index, last = virtual_spaces()->last_index;
    // The availability space changes one space at a time, many times a
    // search: the free-starter lists and the run-class list are kept per
    // thread and refilled (only the entries of the current range are read).
    thread_local ChargeScratch scratch;
    Vector<int> &s0 = scratch.s0, &s1 = scratch.s1, &d0 = scratch.d0, &d1 = scratch.d1;
    // Has to come before the task amounts change; otherwise before and after would be equal and no
    // change between idle and busy would be seen.
    free_range(s0, max_starters, tasks_running, first, last);
    free_range(d0, max_dstg_starters, dstg_tasks_run, first, last);
    apply(tasks_running);
    apply(dstg_tasks_run);
    free_range(s1, max_starters, tasks_running, first, last);
    free_range(d1, max_dstg_starters, dstg_tasks_run, first, last);
    std::vector<RunClassRec *> &records = scratch.records;
    // The list still holds pointers from the previous call, possibly to another machine's records
    // or to deleted ones, and the scan only appends.
    records.clear();
    runclasses.do_scan(collect_runclass, &records, nullptr);
    for (RunClassRec *r : records) {
        Vector<int> &b = is_dstg(r) ? d0 : s0;
        Vector<int> &a = is_dstg(r) ? d1 : s1;
        if (increase)
            r->increaseVirtualResourcesByRequirements(b, a);
        else
            r->decreaseVirtualResourcesByRequirements(b, a);
    }
    ResourceAmount<int> *idle = idle_machines();
    if (idle == nullptr) return;
    for (int k = first; k <= last; k++) {
        // Both values use the same max_starters, so equality with it means that the space has no
        // starter in use. The machine counts once however many starters move: 2 free to 0 takes 1
        // off the idle count, and 0 to 2 puts 1 back.
        const int before = s0[k - first], after = s1[k - first];
        if (!increase && before == max_starters && after < max_starters)
            idle->decreaseVirtual(1, k, k);
        if (increase && before < max_starters && after == max_starters)
            idle->increaseVirtual(1, k, k);
    }
}

void cmMachine::decreaseVirtualResourcesByRequirements(_cm_machine_type role) {
    changeVirtualResourcesByRequirements(role, false);
}

void cmMachine::increaseVirtualResourcesByRequirements(_cm_machine_type role) {
    changeVirtualResourcesByRequirements(role, true);
}

// Takes back pending requirements and leaves the amounts in use as they are. The run class's
// requirement is lowered only when step and other share one class record; with a null step it
// stays.
void cmMachine::decreaseRequirementsOnResources(_cm_machine_type role, cmStep *step, int tasks,
                                                int exclusive, cmStep *other, int dstg_tasks) {
    if (role == SCHEDD) {
        steps_scheduled.decreaseRequirement(1);
        return;
    }
    if (role == RESERVED) {
        if (reservation_use.getAmountRequirement() > 0) reservation_use.decreaseRequirement(1);
        return;
    }
    if (role != EXECUTE) return;
    steps_running.decreaseRequirement(1);
    tasks_running.decreaseRequirement(tasks);
    dstg_tasks_run.decreaseRequirement(dstg_tasks);
    if (exclusive && exclusive_use.getAmountRequirement() > 0) exclusive_use.decreaseRequirement(1);
    if (step != nullptr && other != nullptr && step->_class_rec != nullptr &&
        step->_class_rec == other->_class_rec) {
        RunClassRec *r = runclasses.do_find(step->_class_rec->name);
        if (r != nullptr) r->initiators_in_use.decreaseRequirement(is_dstg(r) ? dstg_tasks : tasks);
    }
}

// ------------------------------------------------------------- queries

bool cmMachine::isExclusive() {
    MzRunpolicy *p = runpolicy();
    return p != nullptr && strcasecmpx(p->name.data(), "exclusive") == 0;
}

// Returns a reference to the machine's own copy, not to the policy's text. Emptying the copy when
// there is no expression lets a later one be copied in.
string &cmMachine::getSTARTExpr() {
    MzRunpolicy *p = runpolicy();
    if (p == nullptr || p->start_expr.empty()) {
        start_expr_text = "";
        return start_expr_text;
    }
    if (start_expr_text.empty()) start_expr_text = p->start_expr;
    return start_expr_text;
}

// Gives 0 when the requirements hold or there are none, -9 when they are false and -8 when they
// cannot be parsed or evaluated. Only the first node is looked at.
int cmMachine::checkStepRequirements(cmStep *step) {
    if (step == nullptr) return 0;
    UiLink<Node> *cur = nullptr;
    Node *node = step->nodes._list.next(cur);
    if (node == nullptr || node->requirements.empty()) return 0;
    // The step's text is parsed on its own as the right-hand side: it must
    // be one whole expression, so it cannot close a surrounding statement
    // and add terms, and its length is not bounded by a buffer. The parse
    // is kept by its text for the other machines and steps.
    dprintfx(D_NEGOTIATE, "requirement str %s \n", node->requirements.data());
    ParsedExpr e = cached_rhs("REQUIREMENTS", node->requirements.data());
    return requirementsResult(e.get(), step);
}

// A null tree comes from a text that did not parse. It shares -8 with a failed evaluation, so a
// caller cannot tell the two apart.
int cmMachine::requirementsResult(const EXPR *e, cmStep *step) {
    if (e == nullptr) return -8;
    int value = 1;
    int rc = evaluate_bool(e, &value, this, step, step->job());
    if (rc < 0) return -8;
    return value ? 0 : -9;
}
