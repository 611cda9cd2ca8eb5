// The dispatch of a scale-across step: the main cluster's order (110)
// names the clusters that take part; each of their negotiators sends the
// machines it gives the step (109); the step starts once every cluster has
// sent its machines, and is vacated when they do not all come within
// SCALE_ACROSS_TIMEOUT seconds or their dispatch times disagree.
#include "schedd/steps/ScheddScaleAcross.h"

#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdStep.h"
#include "schedd/peers/ScheddInbound.h"
#include "schedd/peers/ScheddNotices.h"
#include "schedd/records/ScheddStep.h"

namespace {

// Queues tx to the cluster's negotiator; the caller's reference stays its.
void queue_to(MzMCluster *cluster, OutboundTransAction *tx) {
    // The holder takes a reference of its own for the length of the call, so a transaction passed
    // in straight from new stays alive until queueCM has returned.
    static const char *sig = "queue_to(MzMCluster*, OutboundTransAction*)";
    RefHolder<OutboundTransAction> hold(tx, sig);
    cluster->queueCM(tx);
}

// The connection comes from one of the cluster's configured central
// managers with a daemon's credential.
bool from_negotiator_of(const MzStream &s, MzMCluster *cluster) {
    // Both tests are needed: a daemon's credential alone could belong to another cluster's daemon.
    // A cluster with no configured central managers matches nobody, so its messages are refused.
    if (!PeerIdentity::isDaemonIdentity(s)) return false;
    std::vector<std::string> hosts;
    for (int i = 0; i < cluster->cm_hosts.size(); i++) hosts.push_back(cluster->cm_hosts[i].data());
    return !hosts.empty() && PeerIdentity::isOneOf(s, hosts);
}

// May return null when neither configuration exists; the caller tests for it before asking for the
// cluster.
MzConfig *the_config() {
    return MzNetProcess::theConfig ? MzNetProcess::theConfig : MzConfig::installed();
}

}  // namespace

// --- LocalResourcesTx ---

LocalResourcesInboundTransaction::~LocalResourcesInboundTransaction() {
    for (MzMachine *m : machines) m->rel_ref("LocalResourcesInboundTransaction");
}

// The reference keeps the machine alive after the step it was read with is released; the
// destructor gives it back. Null is ignored.
void LocalResourcesInboundTransaction::takeMachine(MzMachine *m) {
    if (!m) return;
    m->get_ref("LocalResourcesInboundTransaction");
    machines.push_back(m);
}

// Only the daemon credential can be tested here, since the cluster's name has not been read yet.
// receiveLocalResources compares the sender with that cluster's own hosts later.
int LocalResourcesInboundTransaction::commandFilter() {
    return PeerIdentity::isDaemonIdentity(*_stream) ? 0 : 1;
}

int LocalResourcesInboundTransaction::validateFailure() {
    dprintfx(D_ALWAYS | D_SECURITY,
             "%s: Command %d from user %s on %s refused: it is accepted only from the negotiator "
             "of a configured cluster.\n",
             dprintf_command(), command(),
             _stream->isAuthenticated() ? _stream->userName().data() : "(unknown)",
             _peer ? _peer->name().data() : "(unknown)");
    scheddRefuse(*_stream);
    return 1;
}

// If one of the four contexts is not set, the result is 0 and nothing is read from the stream or
// answered.
void LocalResourcesInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ LocalResourcesTx\n");
    ScheddRegistry *registry = ScheddRegistry::current();
    ScheddStepOrders *orders = ScheddStepOrders::current();
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    ScheddCmReports *reports = ScheddCmReports::current();
    _result = registry && orders && spool && reports
                  ? ScheddScaleAcross(*registry, *orders, *spool, *reports)
                        .receiveLocalResources(*_stream, _peer, this)
                  : 0;
}

int ScheddScaleAcross::receiveLocalResources(MzStream &s, Machine *sender,
                                             LocalResourcesInboundTransaction *tx) {
    // Reads step id, cluster name, dispatch time and then a whole step, in that order, and answers
    // with one integer. The return value tells only whether that answer went out, not whether the
    // machines were accepted. A failure in the first three fields returns 0 at once, before a step
    // is looked up or locked, and sends no answer.
    static const char *sig =
        "int QdDaemon::receiveLocalResources(MzStream&, MzMachine*, "
        "LocalResourcesInboundTransaction*)";
    const char *from = sender ? sender->name().data() : "(unknown)";
    s.decode();
    string stepId, clusterName;
    int sent = 0;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step id from CM at %s.\n", sig, from);
        return 0;
    }
    if (!s.route(clusterName)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive cluster id from CM at %s.\n", sig, from);
        return 0;
    }
    if (!s.route(sent)) {
        dprintfx(D_ALWAYS,
                 "%s: Cannot receive dispatch_time from CM at %s on cluster %s for step %s.\n", sig,
                 from, clusterName.data(), stepId.data());
        return 0;
    }
    // The time travels as an int and is widened here to the type the cluster attribute keeps.
    int64_t dispatched = static_cast<int64_t>(sent);
    const char *cl = clusterName.data();

    // findStep's reference is given back at the end. The lock is taken only if the record has a
    // step, and it is held until the answer is sent, so two clusters reporting for the same step
    // are handled one after the other.
    ScheddStep *record = _registry.findStep(stepId, sig);
    QdStep *st = record ? record->step() : nullptr;
    if (st) record->Lock(sig);

    MzConfig *c = the_config();
    RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, sig);
    RefHolder<MzMCluster> cluster =
        RefHolder<MzMCluster>::adopt(local ? local->getRemoteCluster(clusterName) : nullptr, sig);
    local.release();

    // Stays -1, the refusal, unless every check below passes. It becomes 1 for accepted resources,
    // and startScaleAcrossStep's result replaces that when this message completes the set.
    int a = -1;
    RefHolder<QdClusterAttribute> attr;
    RefHolder<MzMCluster> stepCl;
    if (!cluster) {
        dprintfx(D_ALWAYS,
                 "%s: Transaction received from cluster %s, which is not a configured "
                 "cluster.\n",
                 sig, cl);
    } else if (!from_negotiator_of(s, cluster.get())) {
        // Nothing of it is recorded, and nothing is sent to the cluster.
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: Transaction from %s (user %s) names cluster %s, but does not come from a "
                 "negotiator of that cluster; it is refused.\n",
                 sig, from, s.isAuthenticated() ? s.userName().data() : "(unknown)", cl);
    } else if (!st) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s cannot be found for resources sent by CM at %s on cluster "
                 "%s.\n",
                 sig, stepId.data(), from, cl);
        // Besides the -1 answer, the cluster gets a separate notice that the step is gone here.
        queue_to(cluster.get(),
                 new JobStatusOutboundTransaction(MZ_CMD_REMOTE_JOB_REMOVED, stepId));
    } else if (st->state_code != Step::IDLE) {
        dprintfx(D_ALWAYS, "%s: Step %s is not ready to receive resources. Step is in %s state.\n",
                 sig, stepId.data(), Step::stateName(st->state_code));
        queue_to(cluster.get(), new ResetCMOutboundTransaction(MZ_CMD_REMOTE_SCHEDD_RESET));
    } else {
        // stepCluster positions the cursor and clusterAttribute reads the entry at it, so the two
        // calls must stay together in this order. The holders keep both objects alive until the
        // end of the method.
        QdStep::ClusterCursor cur = nullptr;
        stepCl = RefHolder<MzMCluster>(st->stepCluster(clusterName, cur), sig);
        attr = RefHolder<QdClusterAttribute>(stepCl ? st->clusterAttribute(cur) : nullptr, sig);
        if (!stepCl || !attr) {
            if (!stepCl)
                dprintfx(D_ALWAYS, "%s: Step cluster, %s, not found for step %s.\n", sig, cl,
                         stepId.data());
            else
                dprintfx(D_ALWAYS, "%s: Step cluster attribute for %s not found for step %s.\n",
                         sig, cl, stepId.data());
            _reports.tellCM(record, Step::REMOVED, cluster.get());
        } else if (attr->machines.count() > 0) {
            // A second delivery from the same cluster is refused and the machines of the first one
            // stay as they are.
            dprintfx(D_ALWAYS,
                     "%s: CM at %s on cluster %s unexpectedly sent resources for Step %s "
                     "(dispatched at %s). %d machines have already been received from cluster "
                     "%s.\n",
                     sig, from, cl, stepId.data(), dispatchTimeText(dispatched).data(),
                     attr->machines.count(), cl);
        } else {
            a = 1;
        }
    }
    cluster.release();

    // The step is read whole into a record of its own, so that the stream
    // stays in step whatever the answer; only its machines are taken, and
    // only when the resources are recorded.
    s.setRouteFlag(QdStep::LOCAL_RESOURCES_ROUTE_FLAG);
    RefHolder<QdStep> scratch(new QdStep(), sig);
    // e starts out as the scratch step, so decoding fills that object. Should the decoder hand
    // back a different element, the comparison fails, the message counts as not received and the
    // foreign element is discarded.
    Element *e = scratch.get();
    int ok = Element::route_decode(s, e) && e == scratch.get();
    s.setRouteFlag(0);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", sig,
                 stepId.data(), from, cl);
        if (e && e != scratch.get()) Element::discard(e);
        if (a == 1) st->removeDispatchData();
    } else if (a == 1) {
        for (int i = 0;; i++) {
            MzMachine *m = scratch->machineAt(i);
            if (!m) break;
            tx->takeMachine(m);
        }
    }

    if (ok && a == 1) {
        dprintfx(D_SCHEDD,
                 "%s: Received local resources from CM at %s on cluster %s for step %s "
                 "(dispatched at %s).\n",
                 sig, from, cl, stepId.data(), dispatchTimeText(dispatched).data());
        // A machine the attribute already has is skipped, so one listed twice in the message is
        // added once.
        for (MzMachine *m : tx->machines)
            if (!attr->machineStatus(m)) attr->machines.add(*m);
        // Where the cluster put its share of the tasks: the step's start
        // places them there.
        attr->takeTaskPlacements(*scratch);
        // Kept for each cluster, because startScaleAcrossStep later checks that the dispatch times
        // of all of them match.
        attr->dispatchTime = dispatched;
        attr->state = 1;
        // One cluster without machines is enough to keep the step waiting. With clusters A, B and
        // C, where A and B have sent, C's count of 0 sets missing and the answer stays 1; when C's
        // machines arrive, the same walk finds none missing. A cluster that sent an empty list
        // still counts as missing and may send again.
        bool missing = false;
        QdStep::ClusterCursor cur = nullptr;
        for (MzMCluster *c2 = st->firstStepCluster(cur); c2; c2 = st->nextStepCluster(cur)) {
            QdClusterAttribute *a2 = st->clusterAttribute(cur);
            if (!a2) break;
            if (a2->machines.count() == 0) {
                missing = true;
                break;
            }
        }
        // The wait flag is set by dispatchScaleAcross. If the machines arrive before the main
        // cluster's order, the flag is not set yet: they are only recorded, and
        // dispatchScaleAcross starts the step when it finds them all there.
        if (!missing && (st->flags & Step::FLAG_SCALE_ACROSS_WAIT)) {
            // Stopped before the start, so that the timeout does not act on a step whose machines
            // are all here.
            st->cancelSATimer();
            a = startScaleAcrossStep(record, st);
        }
    }

    scratch.release();

    s.encode();
    int answer = a;
    int rc = s.route(answer) && s.endofrecord(1);
    dprintfx(D_STREAM, "%s: Answered %d to CM at %s on cluster %s for step %s.\n", sig, a, from, cl,
             stepId.data());
    // A lost answer is only logged; machines recorded above stay recorded, and so does a start
    // already made.
    if (!rc)
        dprintfx(D_SCHEDD,
                 "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s "
                 "(dispatched at %s).\n",
                 sig, from, cl, stepId.data(), dispatchTimeText(dispatched).data());

    // The attribute and cluster are let go while the step is still locked, and the record's
    // reference goes last, since unlocking still needs the record.
    attr.release();
    stepCl.release();
    if (st) record->UnLock(sig);
    if (record) record->rel_stepRef(sig);
    return rc;
}

// --- the dispatch ---

int ScheddScaleAcross::dispatchScaleAcross(MzStream &stream, ScheddStep *record, QdStep *step,
                                           Vector<string> &clusters) {
    // Returns 1 while the step waits for machines, -1 when the wait cannot be set up, and
    // otherwise the result of starting the step at once.
    static const char *sig =
        "int QdDaemon::dispatchScaleAcross(MzStream&, ScheddStep*, QdStep*, Vector<string>&)";
    const string &id = record->stepId();
    // Set before anything else, because receiveLocalResources starts a step only when it carries
    // this flag.
    step->flags |= Step::FLAG_SCALE_ACROSS_WAIT;
    std::vector<MzMCluster *> dropped;
    std::vector<RefHolder<MzMCluster>> dropped_refs;  // one each, until its notice is sent
    QdStep::ClusterCursor cur = nullptr;
    for (MzMCluster *c = step->firstStepCluster(cur); c; c = step->nextStepCluster(cur)) {
        bool named = false;
        // If the step has clusters east, west and north and the order names east and west, north
        // is dropped. A name in the order that the step does not have is passed over silently.
        for (int i = 0; i < clusters.size() && !named; i++) named = clusters[i] == c->name();
        if (named) {
            dprintfx(D_MUSTER, "%s: Dispatching step %s on cluster %s.\n", sig, id.data(),
                     c->name().data());
        } else {
            dprintfx(D_MUSTER, "%s: Removing cluster %s from step %s.\n", sig, c->name().data(),
                     id.data());
            // Taking the cluster off the step may give up the step's own reference, yet the notice
            // below still needs the cluster. Removal itself waits until the walk is over, so the
            // cursor does not move through a changing list.
            dropped_refs.emplace_back(c, sig);
            dropped.push_back(c);
        }
    }
    step->removeStepClusters(dropped);
    for (RefHolder<MzMCluster> &c : dropped_refs) {
        dprintfx(D_MUSTER, "%s: Sending REMOVED status to cluster %s for step %s.\n", sig,
                 c->name().data(), id.data());
        _reports.tellCM(record, Step::REMOVED, c.get());
        c.release();
    }
    // The first cluster without machines settles it: one timer covers the whole step, so the rest
    // need not be looked at.
    for (MzMCluster *c = step->firstStepCluster(cur); c; c = step->nextStepCluster(cur)) {
        QdClusterAttribute *a = step->clusterAttribute(cur);
        if (a && a->machines.count() > 0) continue;
        if (!step->startSATimer(record)) {
            // Without its timer the step would wait for ever: the dispatch
            // is refused and the step given back.
            dprintfx(D_ALWAYS,
                     "%s: Step %s cannot wait for the machines of its clusters; the dispatch is "
                     "refused and the step is vacated.\n",
                     sig, id.data());
            _orders.vacateStep(record);
            return -1;
        }
        // Stored only now, after the flag is set, the unnamed clusters are gone and the timer
        // runs.
        _spool.storeStep(step, sig);
        return 1;
    }
    // Every cluster sent its machines before this order came, so no later message would trigger
    // the start; it has to happen here.
    step->cancelSATimer();
    // The caller's route flag is set aside during the start and put back afterwards, whatever the
    // result, so the caller goes on with the stream as it left it.
    uint32_t flag = stream.routeFlag();
    stream.setRouteFlag(0);
    int rc = startScaleAcrossStep(record, step);
    stream.setRouteFlag(flag);
    return rc;
}

int ScheddScaleAcross::startScaleAcrossStep(ScheddStep *record, QdStep *step) {
    // Reached from receiveLocalResources when the last cluster's machines arrive, or from
    // dispatchScaleAcross when they were all there already. Both cancel the timer first.
    static const char *sig = "int QdDaemon::startScaleAcrossStep(ScheddStep*, QdStep*)";
    const string &id = record->stepId();
    // Machines given under dispatch times that do not match are not started together: the step is
    // vacated and the caller gets -1.
    if (!step->matchingDispatchTimes()) {
        _orders.vacateStep(record);
        return -1;
    }
    dprintfx(D_MUSTER, "%s: All clusters are ready to start step %s.\n", sig, id.data());
    step->verify_content();
    // The order matters: the step's machine list is made first, then tasks are placed and the
    // master machine is moved to the front, and only then does the record build its own list.
    step->generateMachineList();
    step->placeTasksOnClusters();
    step->moveMasterMachineToFront();
    record->createMachineList();
    int rc = _orders.initiateStepStart(record, step);
    // Cleared whether or not the start worked, so a later delivery of machines cannot start the
    // step a second time through this wait.
    step->flags &= ~Step::FLAG_SCALE_ACROSS_WAIT;
    // Pending is reported only for a start that returned 1; any other result goes back to the
    // caller, and from receiveLocalResources on to the sending cluster as its answer.
    if (rc == 1) _reports.tellCM(record, Step::PENDING);
    return rc;
}
