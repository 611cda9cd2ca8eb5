// The main cluster's synchronisation with its local clusters.
#include "cm/scaleacross/ScaleAcrossSync.h"

#include <algorithm>

#include "cm/state/MetaData.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/Event.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/debug.h"

namespace {

// Every reference in this code is taken under this tag. The clusters handed out by
// getScaleAcrossActiveSynchronizedClusters carry it too, so their caller has to give them back
// under the same text.
const char *const kRef = "ScaleAcrossSync";

// Clusters each held for the list's life: a throw while the orders go out
// gives every one back.
using Clusters = std::vector<RefHolder<MzMCluster>>;

// The clusters of the table in state s.
Clusters clusters_in(const ScaleAcrossClusterStates &states, ScaleAcross::ArrivalState s) {
    // The list keeps the table's order and takes one reference per match. The lock that guards the
    // table must be held while this runs, but the result can be used after it is dropped.
    Clusters out;
    for (StepCluster *e : states.entries())
        if (e->state == s && e->cluster != nullptr) out.emplace_back(e->cluster, kRef);
    return out;
}

// Destroying the holders gives the references back. The callers do this with neither table lock
// held.
void release(Clusters &v) { v.clear(); }

// Compares by pointer, so two objects with the same name would count as different clusters.
bool contains(const Clusters &v, MzMCluster *c) {
    return std::any_of(v.begin(), v.end(),
                       [c](const RefHolder<MzMCluster> &h) { return h.get() == c; });
}

}  // namespace

// Works in two stages, so that the step's lock and the cycle's lock are not held together. A
// cluster already in the cycle's table is put back to NOT_SENT rather than entered twice, so one
// that timed out earlier is asked again.
void ScaleAcrossSync::prepare_scale_across_step_main(cmStep *step, ScaleAcrossStepData &data,
                                                     Cycle &cycle) {
    Clusters arrived;
    {
        MZ_READ_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        arrived = clusters_in(data._arrival_states, ScaleAcross::RECEIVED);
    }
    {
        MZ_WRITE_HOLD(hold, cycle.lock, "_scale_across_lock");
        for (const RefHolder<MzMCluster> &c : arrived)
            cycle.states.state(c.get(), ScaleAcross::NOT_SENT);
    }
    release(arrived);
}

void ScaleAcrossSync::synchronizeWithLocalClusters(cmStep *step, ScaleAcrossStepData *data,
                                                   Cycle &cycle, Services &services) {
    Clusters to_sync, reached;
    // Both step and data are needed for a step's exchange; if either is null the dispatch cycle's
    // is run. That one goes by CLUSTER_UP alone and ignores the state in the table.
    if (step == nullptr || data == nullptr) {
        MZ_READ_HOLD(hold, cycle.lock, "_scale_across_lock");
        for (StepCluster *e : cycle.states.entries())
            if (e->cluster != nullptr && e->cluster->flagIsSet(MzMCluster::CLUSTER_UP))
                to_sync.emplace_back(e->cluster, kRef);
    } else {
        {
            MZ_READ_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
            reached = clusters_in(data->_arrival_states, ScaleAcross::RECEIVED);
        }
        // A step's exchange asks only clusters that have answered in this cycle. One in TIMEOUT
        // stays out even if the step arrived there; reached only decides which order a cluster
        // gets.
        MZ_READ_HOLD(hold, cycle.lock, "_scale_across_lock");
        to_sync = clusters_in(cycle.states, ScaleAcross::RECEIVED);
    }
    // Leaving here keeps synchronized, synchronize_step and t_now as they were, and no timer is
    // armed.
    if (to_sync.empty()) {
        dprintfx(D_NEGOTIATE, "SA: No synchronization required in this dispatch cycle\n");
        release(reached);
        return;
    }
    const string id = step != nullptr && data != nullptr ? step->id() : string();
    const char *shown = id.length() > 0 ? id.data() : "[dispatch cycle]";
    // Two orders are shared by all clusters. With B and C to synchronise and the step arrived at B
    // and D, B gets the order with the step's id, C the one without, and D none.
    RefHolder<MetaOrderSynchronize> cycle_order(new MetaOrderSynchronize(), kRef);
    RefHolder<MetaOrderSynchronize> step_order(new MetaOrderSynchronize(), kRef);
    step_order->_step_id = id;
    {
        MZ_WRITE_HOLD(hold, cycle.lock, "_scale_across_lock");
        cycle.synchronize_step = id;
    }
    dprintfx(D_NEGOTIATE, "SA: Synchronize with locals on %s\n", shown);
    for (const RefHolder<MzMCluster> &c : to_sync)
        dprintfx(D_NEGOTIATE, "SA:     synchronizing with cluster %s on %s\n", c->name().data(),
                 contains(reached, c.get()) ? shown : "[dispatch cycle]");
    for (const RefHolder<MzMCluster> &held : to_sync) {
        MzMCluster *c = held.get();
        {
            // SENT is entered before the order goes out, because the answer may be posted while
            // queue() is still running; the other way round SENT would overwrite it. The lock is
            // dropped before queue(), since posting an answer takes it too.
            MZ_WRITE_HOLD(hold, cycle.lock, "_scale_across_lock");
            cycle.states.state(c, ScaleAcross::SENT);
        }
        MetaData *order = contains(reached, c) ? step_order.get() : cycle_order.get();
        services.queue(c, {order});
    }
    // T/2 in milliseconds, so a time-out of one second still waits half a
    // second.
    const int T = std::max(services.timeoutSeconds(), 1);
    // A time-out of 30 gives 15000 ms; 0 or a negative value is raised to 1 and gives 500 ms. The
    // time counts from here, after the last order was queued.
    arm_scale_across_timer(cycle.timer, cycle.event, T * 500, cycle.states.name(), D_FULLDEBUG);
    for (;;) {
        if (!cycle.states.isPending()) {
            dprintfx(D_FULLDEBUG, "SA: Synchronize: all synchronize responses arrived\n");
            break;
        }
        dprintfx(D_FULLDEBUG, "SA: Synchronize: not all synchronize responses arrived\n");
        // Being woken does not mean that all have answered, so each turn looks at the timer and
        // the table again. The step's locks are given up only around the wait itself and are held
        // again before anything else is examined.
        if (cycle.timer.armed()) {
            if (step != nullptr) services.releaseForWait(step);
            cycle.states.wait();
            if (step != nullptr) services.retakeAfterWait(step);
        }
        if (cycle.timer.expired() != 0) {
            dprintfx(D_FULLDEBUG, "SA: Synchronize: timeout waiting for synchronize responses\n");
            cycle.states.timeout();
            break;
        }
        // Cancelled by someone else: nothing bounds the wait any more.
        if (!cycle.timer.armed()) break;
    }
    // Read after the wait, so it marks the end of the cycle's exchange. A step's exchange leaves
    // it alone.
    if (step == nullptr || data == nullptr) cycle.t_now = time(nullptr);
    {
        // The flag is set after a time-out as well: it says that the exchange is over, not that
        // every cluster answered. Who answered is in cycle.states.
        MZ_WRITE_HOLD(hold, cycle.lock, "_scale_across_lock");
        cycle.synchronized = true;
        cycle.timer.cancel();
        dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", cycle.states.name().data());
        cycle.event.reset();
    }
    release(to_sync);
    release(reached);
}

// Intersects two tables, each copied under its own lock. If B is RECEIVED in both, C timed out in
// the cycle and D is only SENT for the step, just B is added. Entries already in out are kept.
void ScaleAcrossSync::getScaleAcrossActiveSynchronizedClusters(cmStep *step,
                                                               ScaleAcrossStepData &data,
                                                               Cycle &cycle,
                                                               std::vector<MzMCluster *> &out) {
    Clusters reached, synced;
    {
        MZ_READ_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        reached = clusters_in(data._arrival_states, ScaleAcross::RECEIVED);
    }
    {
        MZ_READ_HOLD(hold, cycle.lock, "_scale_across_lock");
        synced = clusters_in(cycle.states, ScaleAcross::RECEIVED);
    }
    // The caller's list: one reference each, given back by the caller.
    for (const RefHolder<MzMCluster> &c : synced)
        if (contains(reached, c.get())) {
            // Taken while synced still holds the cluster, so it is not without a reference in
            // between.
            c->get_ref(kRef);
            out.push_back(c.get());
        }
    release(synced);
    release(reached);
}

// Only clusters in RECEIVED get the order; one that timed out is not told. The orders are queued
// without the lock, from a list copied beforehand.
void ScaleAcrossSync::unsynchronizeWithLocalClusters(Cycle &cycle, Services &services) {
    RefHolder<MetaOrderUnSynchronize> order(new MetaOrderUnSynchronize(), kRef);
    Clusters synced;
    {
        MZ_READ_HOLD(hold, cycle.lock, "_scale_across_lock");
        synced = clusters_in(cycle.states, ScaleAcross::RECEIVED);
    }
    for (size_t i = 0; i < synced.size(); i++) {
        dprintfx(D_NEGOTIATE, "SA: unsynchronize_cluster[%d] = %s\n", static_cast<int>(i),
                 synced[i]->name().data());
        services.queue(synced[i].get(), {order.get()});
    }
    release(synced);
    // Only the flag and the step id are reset. The table keeps its entries and their states.
    MZ_WRITE_HOLD(hold, cycle.lock, "_scale_across_lock");
    cycle.synchronized = false;
    cycle.synchronize_step = string();
}
