// The distribution of scale-across jobs on the main cluster (which local
// clusters get a copy, the order to the job's schedd, the reasons a
// requested cluster was left out) and the arrival of distributed steps: a
// local cluster reports each to the main, the main rebuilds a resent
// step's arrival states.
#include <optional>
#include <string>
#include <vector>

#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/daemon/cm.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/inbound/MetaTransaction.h"
#include "cm/outbound/DistributeJobOutboundTransaction.h"
#include "cm/state/MetaData.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/Listener.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// The routed flags word's mark of a step of a job the main cluster
// distributed to this cluster (the flag byte beside it is not routed).
constexpr int kFlagDistributed = 0x2000;

// Gives the timeout in seconds, falling back to the default when there is no configuration or it
// yields no cluster.
int scale_across_timeout(cm *n, const char *sig) {
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(n->cm_config ? n->cm_config->this_cluster() : nullptr, sig);
    return cl ? cl->scale_across_timeout : MzCluster::DEFAULT_SCALE_ACROSS_TIMEOUT;
}

// The format must take exactly one string. Lines accumulate in the step's message, so the caller
// holds the scale-across lock for writing and clears the message at the start of a round.
void add_line(cmStep *step, const char *fmt, const char *name) {
    string line;
    dprintfToBuf(line, 2, fmt, name);
    step->_distribution_message += line;
}

}  // namespace

// Decides for one cluster whether it gets a copy now. A reachable cluster with no state yet
// (negative) or NOT_SENT becomes SENT and joins names; one in another state is left alone. An
// unreachable cluster adds a reason to the message instead. The caller holds the scale-across lock
// for writing, since both the states and the message change here.
void cm::insert_sending_list(cmStep *step, MzMCluster *cluster, Vector<string> &names) {
    ScaleAcrossClusterStates &states = step->getScaleAcross()._arrival_states;
    int now = states.stateOf(cluster);
    bool up = cluster->flagIsSet(MzMCluster::CLUSTER_UP);
    if (up && cluster->flagIsSet(MzMCluster::CM_CONTACT_KNOWN)) {
        // Marking SENT right away also removes duplicates: with a cluster requested twice, the
        // second pass finds SENT and does not add the name again.
        if (now < 0 || now == ScaleAcross::NOT_SENT) {
            names.insert(cluster->name());
            states.state(cluster, ScaleAcross::SENT);
        }
        return;
    }
    add_line(step, up ? "Cluster %s: CM contact is unknown.\n" : "Cluster %s: cluster is down\n",
             cluster->name().data());
    // Only a cluster without a state gets NOT_SENT. One that was already SENT and has since gone
    // down keeps its state, although the reason line is still written.
    if (now < 0) states.state(cluster, ScaleAcross::NOT_SENT);
}

// Picks the target clusters under the scale-across lock, then queues one order to the job's schedd
// and starts the timer for the answers. The states, message and timer for the whole job live on
// its first step, so a job whose first step has no scale-across data is not distributed.
void cm::distribute_job(cmJob *job) {
    static const char *sig = "void cm::distribute_job(cmJob*)";
    if (job == nullptr) return;
    UiLink<Step> *cur = nullptr;
    cmStep *step = dynamic_cast<cmStep *>(job->getFirstStep(cur));
    if (step == nullptr || step->_scale_across_step_data == nullptr) return;
    if (job->clusterInfo() == nullptr) {
        dprintfx(D_ALWAYS, "SA: Distribute: cluster info of job %s is NULL, cannot distribute.\n",
                 job->id().data());
        return;
    }
    std::vector<string> requested;
    for (int i = 0; i < job->requested_clusters.size(); i++)
        requested.push_back(job->requested_clusters[i]);
    Vector<string> names(0, 5);
    {
        // The lock covers the choice of clusters and the message, and is released before the
        // schedd is looked up and the order queued. The failure path below takes it anew.
        MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        step->_distribution_message = string();
        // The word "any" has its meaning only as the sole entry. In a list of "any" and another
        // name it is looked up like a cluster name.
        if (requested.empty() || (requested.size() == 1 && requested[0] == string("any"))) {
            dprintfx(D_FULLDEBUG, "SA: Distribute: request cluster list is empty or 'any'.\n");
            for (MzMCluster *c : MzMCluster::all_clusters()) {
                RefHolder<MzMCluster> held = RefHolder<MzMCluster>::adopt(c, sig);
                // Without a named request, unsuitable clusters are passed over silently; the
                // branch for named clusters records a reason for each one it turns down.
                if (c->local || c->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN) ||
                    !c->flagIsSet(MzMCluster::SCALE_ACROSS_LOCAL))
                    continue;
                insert_sending_list(step, c, names);
            }
        } else {
            // The main-cluster test comes before the local one, so the main cluster gets its own
            // reason rather than being reported as not allowing scale-across jobs.
            for (const string &name : requested) {
                RefHolder<MzMCluster> c =
                    RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(name.data()), sig);
                if (!c)
                    add_line(step, "Cluster %s: unknown cluster\n", name.data());
                else if (c->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN))
                    add_line(step, "Cluster %s: the main cluster\n", name.data());
                else if (c->local || !c->flagIsSet(MzMCluster::SCALE_ACROSS_LOCAL))
                    add_line(step, "Cluster %s: does not allow scale-across jobs\n", name.data());
                else
                    insert_sending_list(step, c.get(), names);
            }
        }
        if (step->_distribution_message.length() > 0) {
            dprintfx(D_NEGOTIATE, "SA: Distribute: %s", step->_distribution_message.data());
        }
        // The query shows why the job went nowhere, or not everywhere.
        step->setMessages(step->_distribution_message);
    }
    // With no cluster newly marked SENT, no order is queued and no timer is armed; the reasons are
    // already stored on the step.
    if (names.size() == 0) return;
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        string list;
        for (int i = 0; i < names.size(); i++) list += names[i] + " ";
        dprintfx(D_FULLDEBUG, "SA: Distribute: job %s to clusters %s\n", job->id().data(),
                 list.data());
    }
    RefHolder<Machine> found =
        RefHolder<Machine>::adopt(Machine::find_machine(job->schedd_host.data()), sig);
    cmMachine *schedd = dynamic_cast<cmMachine *>(found.get());
    // Covers both a host that is not found and a machine object of another type.
    if (schedd == nullptr) {
        dprintfx(D_FULLDEBUG, "SA: Distribute: schedd_machine(%s)==NULL\n",
                 job->schedd_host.data());
        // Nothing is on its way to the clusters just set SENT: they go back
        // to NOT_SENT, so that no wait is left for them and the next
        // distribution names them again.
        MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        for (int i = 0; i < names.size(); i++) {
            RefHolder<MzMCluster> c =
                RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(names[i].data()), sig);
            if (c) step->getScaleAcross()._arrival_states.state(c.get(), ScaleAcross::NOT_SENT);
        }
        return;
    }
    schedd->queueSchedd(new DistributeJobOutboundTransaction(job, names));
    // The configured timeout is in seconds and the timer takes milliseconds: 300 becomes 300000.
    int seconds = scale_across_timeout(this, sig);
    ScaleAcrossStepData &sa = step->getScaleAcross();
    arm_scale_across_timer(sa._timer, sa._event, seconds * 1000, step->id(), D_FULLDEBUG);
}

// Bundles the messages into one transaction. A null cluster selects the main cluster's negotiator
// as the destination. A failure to queue is logged and also returned, so the caller can react to
// it.
int cm::queue_meta_command(MzMCluster *cluster, const std::vector<MetaData *> &messages) {
    RefHolder<MetaOutboundTransaction> tx(new MetaOutboundTransaction(), __PRETTY_FUNCTION__);
    for (MetaData *m : messages) tx->add(m);
    const int queued = cluster != nullptr ? tx->queueTo(cluster) : tx->queueMainCM();
    if (!queued)
        dprintfx(D_ALWAYS, "SA: the meta command to %s could not be queued.\n",
                 cluster != nullptr ? cluster->name().data() : "the main cluster");
    return queued;
}

void cm::distributed_step_arrived(const string &stepId) {
    dprintfx(D_FULLDEBUG, "SA: Step %s arrived\n", stepId.data());
    MetaResponseStepArrived *m = new MetaResponseStepArrived();
    m->_step_id = stepId;
    RefHolder<MetaOutboundTransaction> tx(new MetaOutboundTransaction(), __PRETTY_FUNCTION__);
    {
        // This holder lasts just long enough for the message to be added, so its reference is gone
        // before the transaction is queued.
        RefHolder<MetaResponseStepArrived> message(m, __PRETTY_FUNCTION__);
        tx->add(m);
    }
    // Set before queueing, because the transaction may be picked up as soon as it is in the queue.
    tx->_check_ack = 1;
    tx->queueMainCM();
}

// Puts this negotiator's own machine into the step's first node. Repeating the call is harmless to
// the list, as an entry that is already there is not added twice. processNewScaleAcrossStep calls
// it with the step's write lock held.
void cm::reassignStepMainNode(cmStep *step) {
    static const char *sig = "void MetaScheduler::reassign_step_main_node(cmStep*)";
    if (step == nullptr) return;
    if (step->nodes.count() > 0) {
        // The main node is the machine this negotiator runs on: a step that
        // comes back from its schedd holds it again in its first node.
        RefHolder<Machine> m =
            RefHolder<Machine>::adopt(Machine::get_machine(Listener::local_host().data()), sig);
        cmMachine *own = dynamic_cast<cmMachine *>(m.get());
        if (own != nullptr) {
            // A step without usages needs one node entry before element 0 can be referred to.
            if (step->_node_usages.empty()) step->_node_usages.resize(1);
            std::vector<NodeMachineUsage> &first = step->_node_usages[0];
            bool there = false;
            for (const NodeMachineUsage &u : first) there = there || u.machine == own;
            if (!there) first.push_back(NodeMachineUsage{own, 1});
            // The step is then one with machines assigned: its start
            // enters the queues with the main node as its first machine.
            if (step->_first_machine == nullptr) step->_first_machine = own;
        } else {
            dprintfx(D_ALWAYS, "%s: The machine %s of this negotiator is not known.\n", sig,
                     Listener::local_host().data());
        }
    }
    // Runs even when no machine was added, so the machine list is rebuilt from whatever usages the
    // step has.
    step->refreshMachineList();
}

// Takes in a step seen for the first time. On the main cluster the step's arrival states are
// reconciled and the job may be distributed again; elsewhere a distributed step is reported to the
// main cluster.
void cm::processNewScaleAcrossStep(cmStep *step) {
    static const char *sig = "void cm::processNewScaleAcrossStep(cmStep*)";
    if (step == nullptr || !step->isScaleAcross()) return;
    step->initializeScaleAcrossStepData();
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(cm_config ? cm_config->this_cluster() : nullptr, sig);
    if (cl && cl->isScaleAcrossMain()) {
        bool again;
        {
            MZ_WRITE_HOLD(hold, step->stepLock(), "Step");
            // A new step has no earlier copy, so it is reconciled with itself; a duplicate is
            // reconciled with the copy that arrived. The result is carried out of the block so
            // that distribute_job runs after the step's lock is released.
            again = step->reconcileStepClusters(step, scale_across_timeout(this, sig));
            int st = step->state_code;
            if (st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING ||
                st == Step::VACATE_PENDING)
                reassignStepMainNode(step);
        }
        if (again && step->_cm_job != nullptr) distribute_job(step->_cm_job);
    } else {
        // The routed mark is turned into the step's own SV_DISTRIBUTED flag, which the later test
        // reads. The flag may also be set already, as receiveJobMaps does for a job's first step,
        // and then the report is sent without the routed mark.
        if (step->stepVars().flags & kFlagDistributed)
            step->editStepVars().sv_flags |= StepVars::SV_DISTRIBUTED;
        if (step->stepVars().sv_flags & StepVars::SV_DISTRIBUTED)
            distributed_step_arrived(step->id());
    }
}

// Handles a step that arrives again while a copy of it is known. The known copy is the one kept up
// to date; the arrived one serves only as input to the reconciliation on the main cluster.
void cm::processDuplicateScaleAcrossStep(cmStep *known, cmStep *arrived) {
    static const char *sig = "void cm::processDuplicateScaleAcrossStep(cmStep*, cmStep*)";
    if (known == nullptr || !known->isScaleAcross()) return;
    known->initializeScaleAcrossStepData();
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(cm_config ? cm_config->this_cluster() : nullptr, sig);
    const bool main = cl && cl->isScaleAcrossMain();
    const bool distributed = (known->stepVars().sv_flags & StepVars::SV_DISTRIBUTED) != 0;
    // Stays null under a scheduler other than backfill; then no collection lock is taken and the
    // terminate handlers are skipped.
    JobStartPreemptCollection *c =
        schedulerType() == Scheduler::BACKFILL ? JobStartPreemptCollection::instance() : nullptr;
    bool again = false;
    {
        // The collection before the step's lock.
        std::optional<SemaphoreHolder> held;
        if (c != nullptr)
            held.emplace(c->lock, SemaphoreHolder::WRITE, "JobStartPreemptCollection", sig);
        MZ_WRITE_HOLD(hold, known->stepLock(), "Step");
        // An Idle step that comes back lets go of what a start waiting for
        // it counted on.
        if (c != nullptr && known->state_code == Step::IDLE && (main || distributed)) {
            int result = c->terminateSuccessEventHandler(known);
            // The second handler needs the first one's result, and both run under the collection's
            // and the step's locks.
            c->postTerminateSuccessEventHandler(known, result);
        }
        if (main) again = known->reconcileStepClusters(arrived, scale_across_timeout(this, sig));
    }
    // Both locks have been released here, before the job is distributed or the arrival reported.
    if (main) {
        if (again && known->_cm_job != nullptr) distribute_job(known->_cm_job);
    } else if (distributed) {
        distributed_step_arrived(known->id());
    }
}

// Reads two slots from the stream. Each starts with a specification number; 0 means the slot is
// empty and no buffer follows, otherwise a buffer with an encoded part of the job comes next.
// Numbers 0 and then nonzero thus lead to one buffer being applied. Returns 0 when the stream
// itself fails and 1 otherwise.
int cm::receiveJobMaps(MzStream &stream, cmJob *job) {
    static const char *sig = "int cm::receiveJobMaps(MzStream&, cmJob*)";
    const string id = job ? job->id() : string();
    UiLink<Step> *cur = nullptr;
    // The mark goes on before the slots are read, so it stays on the first step even if the stream
    // fails later.
    if (Step *first = job ? job->getFirstStep(cur) : nullptr)
        first->editStepVars().sv_flags |= StepVars::SV_DISTRIBUTED;
    for (int slot = 0; slot < 2; slot++) {
        int field = 0;
        if (!stream.route(field)) {
            dprintfx(D_ALWAYS, "%s: Error encountered routing mapping buffer for job %s.\n", sig,
                     id.data());
            return 0;
        }
        if (field == 0) continue;
        const char *name = specification_name(static_cast<MZ_Specification>(field));
        // Starts as null so that decoding allocates the memory, which is freed after use.
        datum buffer{nullptr, 0};
        if (!stream.route(buffer)) {
            dprintfx(D_ALWAYS, "%s: Error encountered routing %s buffer for job %s.\n", sig, name,
                     id.data());
            return 0;
        }
        // Without a job the buffer has still been read, which keeps the stream in step for
        // whatever follows.
        if (job != nullptr) {
            dprintfx(D_MUSTER, "%s: Applying %s buffer to scale across job %s.\n", sig, name,
                     id.data());
            MzStream in(&buffer, 1);
            Element *target = job;
            // A buffer that cannot be applied is logged and does not fail the call: it was already
            // taken whole from the outer stream, so the next slot can still be read.
            if (!Element::route_decode(in, target))
                dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", sig, name, id.data());
        }
        free(buffer.dptr);
    }
    return 1;
}
