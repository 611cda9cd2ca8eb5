// The values the machine listings show, taken from the negotiator's own
// records while a machine query is answered.
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>

#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

// Supplies the status values of a machine listing from the negotiator's live records, but only
// while a query is being answered on the current thread. StatusQueryScope raises this per-thread
// depth for its lifetime, and describeStatus looks at it to choose between the core machine's
// values and fresh ones. The fresh values are gathered into locals and reused per-thread lists,
// then passed to the visitor field by field.
thread_local int status_query_depth = 0;

// The lists of one machine's status values, kept for the thread from one
// machine to the next of a query (emptied, their room kept): ten lists
// made and freed for every machine of an answer were a tenth of it.
struct StatusLists {
    Vector<string> class_names{0, 5};
    Vector<int> configured{0, 5}, in_use{0, 5}, class_flags{0, 5};
    Vector<string> res_names{0, 5}, res_totals{0, 5}, res_avail{0, 5};
    Vector<int> res_flags{0, 5};
    Vector<string> mcm_texts{0, 5}, steps{0, 5};
    // Each list of the struct has to be named in one of these two loops; one left out would carry
    // the previous machine's values into the next.
    StatusLists &emptied() {
        for (Vector<string> *v :
             {&class_names, &res_names, &res_totals, &res_avail, &mcm_texts, &steps})
            v->resize(0);
        for (Vector<int> *v : {&configured, &in_use, &class_flags, &res_flags}) v->resize(0);
        return *this;
    }
};

string decimal(uint64_t v) {
    // The largest 64-bit value has 20 digits, so 24 bytes are enough. to_chars writes no
    // terminator, which is why the length is passed on below.
    char buf[24];
    char *end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return string(buf, static_cast<int>(end - buf));
}

// "<first>-<last>" runs of the set members, joined by ",".
string cpu_list(const BitArray &b) {
    string out;
    int n = b.size();
    for (int i = 0; i < n; i++) {
        if (!b.test(i)) continue;
        // j runs to the last member of the run starting at i: with 0 to 3 and 8 set, the first run
        // ends at 3 and the text becomes "0-3,8".
        int j = i;
        while (j + 1 < n && b.test(j + 1)) j++;
        if (!out.empty()) out += ",";
        char buf[32];
        if (j > i)
            snprintf(buf, sizeof buf, "%d-%d", i, j);
        else
            snprintf(buf, sizeof buf, "%d", i);
        out += buf;
        // Continues after the run; otherwise 1, 2 and 3 would each start a run of their own.
        i = j;
    }
    return out;
}

}  // namespace

// A count rather than a flag, so an inner scope that ends does not switch off the outer one. Being
// per thread, it must be lowered on the thread that raised it.
cmMachine::StatusQueryScope::StatusQueryScope() { status_query_depth++; }
cmMachine::StatusQueryScope::~StatusQueryScope() { status_query_depth--; }

void cmMachine::describeStatus(FieldVisitor &v) {
    if (status_query_depth == 0) {
        MzMachine::describeStatus(v);
        return;
    }
    // Encoding only: the values are made afresh and read by the visitor.
    int max_starters_v = -1, max_dstg = -1, prestarted = 0;
    string mode, start;
    thread_local StatusLists lists;
    // These references stay good only until the next describeStatus in a query on this thread,
    // which empties the same lists.
    StatusLists &l = lists.emptied();
    Vector<string> &class_names = l.class_names;
    Vector<int> &configured = l.configured, &in_use = l.in_use, &class_flags = l.class_flags;
    if (MzRunpolicy *p = runpolicy()) {
        max_starters_v = p->max_starters;
        max_dstg = p->max_dstg_starters;
        mode = p->machine_mode == MzRunpolicy::MODE_BATCH         ? "batch"
               : p->machine_mode == MzRunpolicy::MODE_INTERACTIVE ? "interactive"
                                                                  : "general";
        start = p->start_expr;
        for (const MzRunclass &c : p->runclasses) {
            // The four class lists are parallel: one insert into each per class keeps index i the
            // same class in all. The resource lists below follow the same rule.
            class_names.insert(c.class_name);
            configured.insert(c.slot_count);
            in_use.insert(c.starters_in_use);
            // Drained and draining classes are shown alike, under the one draining flag.
            int flags = (c.state & (MzRunclass::RC_DRAINED | MzRunclass::RC_DRAINING))
                            ? STATUS_CLASS_DRAINING
                            : 0;
            class_flags.insert(flags);
        }
    }
    // A negative startd_runs_here means no value of its own, and the configured one is shown; 0 is
    // a real answer and is kept.
    int runs_here = startd_runs_here >= 0 ? startd_runs_here : startd_configured;
    Vector<string> &res_names = l.res_names, &res_totals = l.res_totals, &res_avail = l.res_avail;
    Vector<int> &res_flags = l.res_flags;
    for (int i = 0; i < resources.count(); i++) {
        MzResource *r = resources.at(i);
        // Reading the in-use amount must not make one (the lock is shared).
        uint64_t used = r->mplCount() > 0 ? r->amount(0).getReal() : 0;
        // The amounts are unsigned, so use above the total must give 0 rather than wrap: 512 used
        // of 2048 leaves 1536, 5000 used of 4096 leaves 0.
        uint64_t avail = used >= r->initial ? 0 : r->initial - used;
        res_names.insert(r->name());
        res_totals.insert(decimal(r->initial));
        res_avail.insert(decimal(avail));
        int flags = (r->flags & (MzResource::RESOURCE_CHANGED | MzResource::RESOURCE_ALL))
                        ? STATUS_RESOURCE_FROM_STARTD
                        : 0;
        res_flags.insert(flags);
    }
    string cpu_text;
    // A manager with no available CPUs gives "()", while a machine without a manager gives an
    // empty text.
    if (CpuManager *c = cpuManager()) cpu_text = string("(") + cpu_list(c->availCpusBArray()) + ")";
    Vector<string> &mcm_texts = l.mcm_texts;
    if (McmManager *mm = mcmManager()) {
        for (MzMcm *m : mm->mcms()) {
            char head[32];
            snprintf(head, sizeof head, "MCM%d:", m->mcmId());
            mcm_texts.insert(string(head) + "\n\tCPUs: (" + cpu_list(m->cpus()) + ")\n");
        }
    }
    Vector<string> &steps = l.steps;
    {
        BTreeManager<cmStep, cmStep>::PathList path(0, 5);
        // The lock is held for this block only; the ids are copied out as strings, so no step is
        // touched after it is released.
        MZ_READ_HOLD(queue, running_steps.lock, "running_steps");
        for (void *x = running_steps.path.locate_first(path); x != nullptr;
             x = running_steps.path.locate_next(path)) {
            string id = static_cast<cmStep *>(x)->id();
            // A step met more than once in the index is listed once.
            if (!steps.find(id)) steps.insert(id);
        }
    }
    int submit_only = 0, reservations = reservation_permitted;
    string policy, power = power_mode_text;
    int stamp = static_cast<int>(time(nullptr));
    int rset = rset_support_type, smt = smt_state;
    v.field(MZ_MachineStatusMaxStarters, max_starters_v);
    v.field(MZ_MachineStatusMaxDstgStarters, max_dstg);
    v.field(MZ_MachineStatusPrestartedStarters, prestarted);
    v.field(MZ_MachineStatusMachineMode, mode);
    v.field(MZ_MachineStatusStartExpr, start);
    v.field(MZ_MachineStatusClassNames, class_names);
    v.field(MZ_MachineStatusClassConfigured, configured);
    v.field(MZ_MachineStatusClassInUse, in_use);
    v.field(MZ_MachineStatusClassFlags, class_flags);
    v.field(MZ_MachineStatusStartdRunsHere, runs_here);
    v.field(MZ_MachineStatusResourceNames, res_names);
    v.field(MZ_MachineStatusResourceTotals, res_totals);
    v.field(MZ_MachineStatusResourceAvailable, res_avail);
    v.field(MZ_MachineStatusResourceFlags, res_flags);
    v.field(MZ_MachineStatusRSetSupportType, rset);
    v.field(MZ_MachineStatusSmtState, smt);
    v.field(MZ_MachineStatusCpuText, cpu_text);
    v.field(MZ_MachineStatusMcmTexts, mcm_texts);
    v.field(MZ_MachineStatusSubmitOnly, submit_only);
    v.field(MZ_MachineStatusReservationPermitted, reservations);
    v.field(MZ_MachineStatusPowerPolicy, policy);
    v.field(MZ_MachineStatusPowerMode, power);
    v.field(MZ_MachineStatusTimeStamp, stamp);
    v.field(MZ_MachineStatusRunningSteps, steps);
}
