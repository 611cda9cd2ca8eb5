// The commit of a scale-across step's division to its local clusters.
#include "cm/scaleacross/ScaleAcrossCommit.h"

#include <cstring>

#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// Turns a division into messages in two stages. Under the step's lock it matches each allocation
// to a cluster the step was distributed to, updates the arrival states and totals, and builds a
// list of sends that own their messages. After the lock is given up it queues these sends one by
// one. A start now also stamps the dispatch time first, adds a shared start order to each send,
// and ends by giving the step its main node and starting it.
const char *const kWho =
    "void MetaScheduler::assign_and_start_step_main(cmStep*, ContextList<MetaResourceAllocation>&, "
    "int)";

// A new envelope for the step holding m (each holds its own reference).
MetaOrderForScheduling *envelope(const string &step_id, MetaData *m) {
    // The reference taken here passes to the caller, which must adopt it and not take another, or
    // the envelope would never be freed.
    auto *e = new MetaOrderForScheduling();
    e->get_ref(kWho);
    e->_step_id = step_id;
    e->setMetaData(m);
    return e;
}

}  // namespace

void ScaleAcrossCommit::assign_and_start_step_main(cmStep *step, ScaleAcrossStepData &data,
                                                   ContextList<MetaResourceAllocation> &division,
                                                   int start_time_delta, Services &services) {
    if (step == nullptr) return;
    const bool now = start_time_delta == 0;
    const string id = step->id();
    ScaleAcrossClusterStates &arrivals = data._arrival_states;
    if (now) {
        // This has to come first: it sets the step's _dispatch_time, which is copied below into
        // the main's own requested time and into the start order.
        step->dispatched(static_cast<long>(services.v0Time()));
        // The main starts its own share under the time it orders the locals.
        data._requested_dispatch_time = static_cast<time_t>(step->_dispatch_time);
        MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        // Every entry goes back to NOT_SENT, and the loop below raises the chosen ones to
        // RECEIVED, so a cluster without a share ends as NOT_SENT. The hold ends with this block,
        // before the lock is taken again.
        for (StepCluster *e : arrivals.entries()) arrivals.write(e, ScaleAcross::NOT_SENT);
    }
    // One start order, shared by every cluster's command.
    RefHolder<MetaOrderForScheduling> start;
    if (now) {
        auto *order = new MetaOrderStartStep();
        order->_dispatch_time = step->_dispatch_time;
        start = RefHolder<MetaOrderForScheduling>::adopt(envelope(id, order), kWho);
    }

    int total_nodes = 0, total_tasks = 0;
    // Each send holds its cluster and its messages until they are queued.
    struct Send {
        RefHolder<MzMCluster> cluster;
        std::vector<RefHolder<MetaData>> held;
        std::vector<MetaData *> messages;
        void add(RefHolder<MetaData> m) {
            // The pointer is read before the move, which would leave m empty.
            messages.push_back(m.get());
            held.push_back(std::move(m));
        }
    };
    std::vector<Send> sends;
    {
        MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        UiLink<MetaResourceAllocation> *cur = nullptr;
        while (MetaResourceAllocation *a = division._list.next(cur)) {
            StepCluster *entry = nullptr;
            for (StepCluster *e : arrivals.entries())
                if (e->cluster != nullptr &&
                    std::strcmp(e->cluster->name().data(), a->_cluster_name.data()) == 0) {
                    entry = e;
                    break;
                }
            if (entry == nullptr) {
                dprintfx(D_ALWAYS,
                         "SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster %s "
                         "in step_clusters\n",
                         a->_cluster_name.data());
                // Skipped before the counting, so its nodes and tasks do not enter the totals.
                continue;
            }
            const int nodes = static_cast<int>(a->getNodeCount());
            const int tasks = a->computeTotalTasks();
            total_nodes += nodes;
            total_tasks += tasks;
            // The start chosen for the whole step replaces the delta the allocation came with.
            // _index_start_time_delta is left alone, as the local cluster uses it to find its
            // placement again.
            a->_start_time_delta = start_time_delta;
            auto *assign = new MetaOrderAssignResources();
            assign->setAllocation(a);
            Send s;
            s.add(RefHolder<MetaData>::adopt(envelope(id, assign), kWho));
            if (now) {
                data._run_clusters.push_back(a->_cluster_name);
                arrivals.write(entry, ScaleAcross::RECEIVED);
                // The share goes in before the start order, since the cluster handles messages in
                // the order sent. This holder takes a further reference, because the start order
                // is shared, while the envelope above is adopted.
                s.add(RefHolder<MetaData>(start.get(), kWho));
            }
            // The cluster is referenced while the lock still protects the entry, so that it can be
            // used after the lock is gone.
            s.cluster = RefHolder<MzMCluster>(entry->cluster, kWho);
            sends.push_back(std::move(s));
            dprintfx(D_FULLDEBUG,
                     "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to "
                     "cluster %s, tasks/nodes [%d/%d], start_time_delta %d\n",
                     a->_cluster_name.data(), tasks, nodes, start_time_delta);
            string text, prefix("\t>>");
            a->format(text, prefix);
            dprintfx(D_FULLDEBUG | D_NEGOTIATE, "%s:\nResource Allocation is\n%s\n", kWho,
                     text.data());
        }
    }
    // Queued without the step's lock: a queue may block on its link, and
    // the answers are posted under that lock.
    for (Send &s : sends) {
        services.queue(s.cluster.get(), s.messages);
        // Given back as soon as this send is queued and not at the end, so that nothing is held
        // longer while a later queue blocks.
        for (RefHolder<MetaData> &m : s.held) m.release();
        s.cluster.release();
    }
    start.release();
    data._total_nodes = total_nodes;
    data._total_tasks = total_tasks;
    if (!now) return;
    services.assignMainNode(step);
    services.startStep(step);
}
