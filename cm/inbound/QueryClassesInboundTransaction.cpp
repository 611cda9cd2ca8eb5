/*
 * Answers a class query with four parallel vectors: class names, maximum slots, free slots and
 * constraint bits. do_command reads the parameters, then fills the vectors either by summing over
 * the machines heard from or, on a scale-across main cluster, from the class records alone. Both
 * paths find a class's row through index_of, so entry i of each vector describes the same class.
 * The vectors are sent once filling is done and its locks are released.
 */
#include "cm/inbound/QueryClassesInboundTransaction.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"

namespace {

bool listed(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); i++)
        if (list[i] == name) return true;
    return false;
}

// Turning "no limit" into INT_MAX lets the comparisons and minimums below work without a special
// case.
int unlimited_if_negative(int limit) { return limit < 0 ? INT_MAX : limit; }

// True only if this cluster belongs to a multicluster and is its scale-across main. A missing
// configuration, cluster or multicluster record gives false, which selects the count by machine.
bool scale_across_main() {
    ReservationContext *negotiator = ReservationContext::the();
    MzConfig *config = negotiator != nullptr ? negotiator->cm_config : nullptr;
    if (config == nullptr) config = MzNetProcess::theConfig;
    RefHolder<MzCluster> cluster = RefHolder<MzCluster>::adopt(
        config != nullptr ? config->this_cluster() : nullptr, "scale_across_main");
    if (!cluster) return false;
    bool main = false;
    if (cluster->multicluster) {
        RefHolder<MzMCluster> mc =
            RefHolder<MzMCluster>::adopt(cluster->getMCluster(), "scale_across_main");
        if (mc) main = cluster->isScaleAcrossMain() != 0;
    }
    return main;
}

}  // namespace

// A maxjobs of 0 admits no steps, so the class is full even when idle; a negative one means no
// limit. With maxjobs 5 the class is full from the fifth running step on. A null record is not
// full.
bool QueryClassesInboundTransaction::class_is_full(ClassRec *c) {
    return c != nullptr &&
           (c->maxjobs == 0 || (c->maxjobs > 0 && c->steps_running.getReal() >= c->maxjobs));
}

// Returns the row of name, adding a zeroed one if it is new. The four vectors must grow together
// here, or their indexes no longer match. log_format has to take exactly one string.
int QueryClassesInboundTransaction::index_of(const string &name, const char *log_format,
                                             int level) {
    for (int i = 0; i < class_names.size(); i++)
        if (class_names[i] == name) return i;
    class_names.insert(name);
    maximum_slots.insert(0);
    free_slots.insert(0);
    constraints.insert(0);
    dprintfx(level, log_format, name.data());
    return class_names.size() - 1;
}

// Adds one machine's share to the totals. The caller holds the class index and the machine for
// reading while the records found here are used.
void QueryClassesInboundTransaction::AddMachineClasses(MzMachine *mz) {
    cmMachine *m = dynamic_cast<cmMachine *>(mz);
    ReservationContext *negotiator = ReservationContext::the();
    if (m == nullptr || negotiator == nullptr || m->startd_state == "Down") return;
    MzRunpolicy *policy = m->runpolicy();
    if (policy == nullptr) return;
    // A machine in one of these states still counts towards the maximum slots, but offers no free
    // ones.
    const bool no_new_work =
        m->startd_state == "Drain" || m->startd_state == "Suspend" || m->startd_state == "Flush";

    int running, dstg_running;
    // The starter limit is measured against steps under this scheduler type and against tasks
    // under the others.
    if (negotiator->schedulerType() == Scheduler::HOLD_AND_DEFER) {
        running = m->steps_running.getReal();
    } else {
        running = m->tasks_running.getReal();
    }
    dstg_running = m->dstg_tasks_run.getReal();
    const int starter_limit = unlimited_if_negative(policy->max_starters);
    const int dstg_limit = unlimited_if_negative(policy->max_dstg_starters);
    const bool full = starter_limit <= running;
    const bool dstg_full = dstg_limit <= dstg_running;

    for (const MzRunclass &rc : policy->runclasses) {
        const string &name = rc.class_name;
        if ((command_flags & QueryParms::BY_CLASS) && !listed(classlist, name)) continue;
        RunClassRec *r = m->runclasses.do_find(name.data());
        const int slots = rc.slot_count;
        const int used = r != nullptr ? r->initiators_in_use.getReal() : 0;
        // Data staging classes have their own starter limit and running count. A class without a
        // record on the machine is treated as an ordinary one with no slots in use.
        const bool dstg = r != nullptr && r->_class != nullptr && r->_class->data_stage_class;
        const int limit = dstg ? dstg_limit : starter_limit;
        const int in_use = dstg ? dstg_running : running;
        const bool is_full = dstg ? dstg_full : full;

        // Both bits are set when the starter limit alone keeps the slots from all being used, even
        // if starters are free now.
        int bits = limit < slots ? (NO_FREE_STARTER | STARTER_LIMIT) : 0;
        int free;
        if ((rc.state & MzRunclass::RC_DRAINED) || is_full || no_new_work) {
            free = 0;
            if (is_full) bits |= NO_FREE_STARTER;
        } else {
            // Free slots are the smaller of unused class slots and unused starters. With 4 slots,
            // 1 in use, a limit of 6 and 4 running, 3 slots are open but only 2 starters, so free
            // is 2 and NO_FREE_STARTER is set.
            const int available = std::max(0, slots - used);
            free = limit - in_use;
            if (free < 0) {
                free = 0;
                bits |= NO_FREE_STARTER;
            } else if (available > free || free == 0) {
                bits |= NO_FREE_STARTER;
            }
            free = std::min(free, available);
        }

        // maxjobs is compared with the class's own running count, not the machine's, so a full
        // class gets nothing free here whatever the machine could start.
        ClassRec *c = negotiator->classpath.do_find(name.data());
        if (class_is_full(c)) {
            bits |= CLASS_AT_MAXJOBS;
            free = 0;
            dprintfx(D_ALWAYS,
                     "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                     name.data(), c->steps_running.getReal(), c->maxjobs);
        }

        const int i = index_of(name, "QueryClasses: %s added to class_names\n", D_ALWAYS);
        free_slots[i] += free;
        // Taking the minimum also keeps an INT_MAX limit out of the sum. The bits are ORed, so one
        // constrained machine marks the class for the whole answer.
        maximum_slots[i] += std::min(limit, slots);
        constraints[i] |= bits;
    }
}

namespace {

struct ClusterScan {
    QueryClassesInboundTransaction *query;
    std::vector<ClassRec *> classes;
};

// Gathers bare pointers without taking references, so they may be used only while the class index
// stays locked.
void collect_class(ClassRec *c, void *scan, void *) {
    static_cast<ClusterScan *>(scan)->classes.push_back(c);
}

}  // namespace

// Fills the rows from the class records, without looking at machines. The read lock is held to the
// end of the method because the collected pointers depend on it.
void QueryClassesInboundTransaction::AddClusterClasses() {
    static const char *sig = "void QueryClassesInboundTransaction::AddClusterClasses()";
    ReservationContext *negotiator = ReservationContext::the();
    if (negotiator == nullptr) return;
    ClusterScan scan{this, {}};
    SemaphoreHolder classes(negotiator->classpath.lock, SemaphoreHolder::READ, "classpath", sig);
    negotiator->classpath.do_scan(collect_class, &scan, nullptr);
    for (ClassRec *c : scan.classes) {
        const string name(c->name);
        if ((command_flags & QueryParms::BY_CLASS) && !listed(classlist, name)) continue;
        // A negative maximum means no task limit and is sent as it is, with -1 for free. With a
        // maximum of 10 and 4 tasks running, free is 6.
        const int maximum = c->max_total_tasks;
        int free, bits;
        if (class_is_full(c)) {
            free = 0;
            bits = CLASS_AT_MAXJOBS;
            dprintfx(D_FULLDEBUG,
                     "SA: QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                     c->name, c->steps_running.getReal(), c->maxjobs);
        } else {
            // A class without a task limit has no limit on its free slots
            // either.
            free = maximum < 0 ? -1 : maximum - c->cur_total_tasks.getReal();
            bits = 0;
        }
        const int i = index_of(name, "SA: QueryClasses: %s added to class_names\n", D_FULLDEBUG);
        // Values are assigned, not added as for machines, since a record already holds the figures
        // for the whole class.
        maximum_slots[i] = maximum;
        free_slots[i] = free;
        constraints[i] = bits;
    }
}

void QueryClassesInboundTransaction::do_command() {
    static const char *sig = "void QueryClassesInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query classes command\n");
    dprintfx(D_PERF, "@@@ QueryClasses\n");
    QueryParms parms(0);
    _stream->decode();
    bool read = parms.route(*_stream) != 0;
    ReservationContext *negotiator = ReservationContext::the();
    // The requester still gets the ending integer, with no vectors before it.
    if (!read || negotiator == nullptr) {
        dprintfx(D_ALWAYS, "Cannot receive the parameters of the class query.\n");
        _stream->encode();
        send_ending_integer();
        return;
    }
    command_flags = parms.flags;
    classlist = parms.classes;
    _stream->setRouteFlag(ROUTE_FLAG);
    _stream->encode();

    if (scale_across_main()) {
        AddClusterClasses();
    } else {
        std::vector<cmMachine *> machines = configured_machines(*negotiator, sig);
        // Rows are created in the order classes are first met, so sorting the machines by name
        // keeps the answer's order from depending on how they were listed.
        std::sort(machines.begin(), machines.end(), [](cmMachine *a, cmMachine *b) {
            return strcmp(a->name().data(), b->name().data()) < 0;
        });
        for (cmMachine *m : machines) {
            // Declared ahead of the locks so that it is destroyed after them: the machine's lock
            // is released before the reference that keeps the machine.
            RefHolder<cmMachine> held = RefHolder<cmMachine>::adopt(m, sig);
            // The class index before the machine (the lock order).
            MZ_READ_HOLD(classes, negotiator->classpath.lock, "classpath");
            MZ_READ_HOLD(machine, m->machine_lock, "cm_machine");
            if (m->state_flags & cmMachine::HEARD_FROM) AddMachineClasses(m);
        }
    }

    // The receiver tells the vectors apart by their order. A failed send is logged and the rest
    // are still tried.
    if (!class_names.route(*_stream))
        dprintfx(D_ALWAYS, "QueryClasses: failed to send class_names\n");
    if (!maximum_slots.route(*_stream))
        dprintfx(D_ALWAYS, "QueryClasses: failed to send maximum_slots\n");
    if (!free_slots.route(*_stream))
        dprintfx(D_ALWAYS, "QueryClasses: failed to send free_slots\n");
    if (!constraints.route(*_stream))
        dprintfx(D_ALWAYS, "QueryClasses: failed to send constraints\n");
    send_ending_integer();
    // Clears the flag set before encoding, so it does not stay on the stream after this answer.
    _stream->setRouteFlag(0);
}
