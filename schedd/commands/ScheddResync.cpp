#include "schedd/commands/ScheddResync.h"

#include <sched.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddRemoteJobs.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/history/ScheddHistoryAccess.h"
#include "schedd/intake/ScheddJobNotices.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/history/ScheddFairShare.h"
#include "schedd/peers/ScheddNotices.h"
#include "schedd/multicluster/RemoteJobIntake.h"
#include "schedd/multicluster/ScheddPeerContact.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddJobHold.h"
#include "schedd/records/ScheddStepHold.h"

namespace {

const char *peer_name(const Machine *m) { return m ? m->name().data() : "(unknown)"; }

void free_map(datum *&d) {
    if (!d) return;
    free(d->dptr);
    delete d;
    d = nullptr;
}

}  // namespace

namespace {

// Whether the stream comes from one of the peer cluster's central-manager
// hosts.
bool from_cm_host_of(const MzStream &stream, MzMCluster *c) {
    if (c == nullptr || c->local) return false;
    for (int i = 0; i < c->cm_hosts.size(); i++)
        if (PeerIdentity::isHost(stream, c->cm_hosts[i].data())) return true;
    return false;
}

}  // namespace

bool scheddPeerSpeaksFor(const MzStream &stream, const char *cluster) {
    static const char *sig = "bool scheddPeerSpeaksFor(const MzStream&, const char*)";
    RefHolder<MzMCluster> c = RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster), sig);
    if (!c) return true;
    if (c->local) return false;
    std::string proven = ClusterLink::peerCluster(const_cast<MzStream &>(stream));
    if (!proven.empty()) return proven == cluster && from_cm_host_of(stream, c.get());
    return PeerIdentity::isDaemonIdentity(stream) && from_cm_host_of(stream, c.get());
}

std::string scheddPeerClusterOf(const MzStream &stream) {
    static const char *sig = "std::string scheddPeerClusterOf(const MzStream&)";
    MzStream &st = const_cast<MzStream &>(stream);
    std::string proven = ClusterLink::peerCluster(st);
    auto is_cm_of = [&](MzMCluster *c) { return from_cm_host_of(stream, c); };
    if (!proven.empty()) {
        RefHolder<MzMCluster> c =
            RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(proven.c_str()), sig);
        return is_cm_of(c.get()) ? proven : std::string();
    }
    // The clusters of a scale-across set share one MUNGE key: a daemon's
    // credential from a central-manager host of a configured peer cluster
    // speaks for that cluster.
    if (!PeerIdentity::isDaemonIdentity(stream)) return std::string();
    std::string found;
    for (MzMCluster *c : MzMCluster::all_clusters()) {
        RefHolder<MzMCluster> held = RefHolder<MzMCluster>::adopt(c, sig);
        if (found.empty() && is_cm_of(c)) found = c->name().data();
    }
    return found;
}

namespace {

// The peer clusters whose queue a resend (181) holds, in the order they
// were held: a central-manager host can serve several configured peer
// clusters, and their enable (182) names none, so the one it ends is the
// held cluster of that host.
std::mutex resend_held_lock;
std::vector<std::string> resend_held;

void note_resend_held(const std::string &cluster) {
    std::lock_guard<std::mutex> g(resend_held_lock);
    for (const std::string &c : resend_held)
        if (c == cluster) return;
    resend_held.push_back(cluster);
}

// The cluster an enable from stream ends: the one its link proved, else
// the first held cluster one of whose central-manager hosts sent a
// daemon's credential, else (nothing held) the first such cluster.
std::string enabled_cluster_of(const MzStream &stream) {
    static const char *sig = "std::string enabled_cluster_of(const MzStream&)";
    std::string proven = ClusterLink::peerCluster(const_cast<MzStream &>(stream));
    std::string first = scheddPeerClusterOf(stream);
    if (first.empty() || !proven.empty()) {
        std::lock_guard<std::mutex> g(resend_held_lock);
        for (auto it = resend_held.begin(); it != resend_held.end(); ++it)
            if (*it == first) {
                resend_held.erase(it);
                break;
            }
        return first;
    }
    std::lock_guard<std::mutex> g(resend_held_lock);
    for (auto it = resend_held.begin(); it != resend_held.end(); ++it) {
        RefHolder<MzMCluster> c =
            RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(it->c_str()), sig);
        if (from_cm_host_of(stream, c.get())) {
            std::string held = *it;
            resend_held.erase(it);
            return held;
        }
    }
    return first;
}

}  // namespace

bool scheddPeerClusterCentralManager(const MzStream &stream, const Machine *peer) {
    std::string cluster = scheddPeerClusterOf(stream);
    if (cluster.empty()) {
        std::string proven = ClusterLink::peerCluster(const_cast<MzStream &>(stream));
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: %s is not the central manager of a configured peer cluster: the request "
                 "came neither over a link from one nor with a daemon's credential from one of "
                 "its central-manager hosts.\n",
                 dprintf_command(), proven.empty() ? peer_name(peer) : proven.c_str());
    }
    return !cluster.empty();
}

namespace {

// Between two jobs of a long answer, a handler that waits for the
// process-wide control (a submission) gets it: the control is given up
// until a waiter has taken it (or a few yields passed) and taken back.
void let_control_waiters_in() {
    if (!Thread::hasControl() || Thread::controlWaiters() == 0) return;
    Thread::loseControl();
    for (int i = 0; i < 64 && Thread::controlWaiters() > 0; i++) sched_yield();
    Thread::gainControl();
}

}  // namespace

// --- SendAllJobs ---

int sendAllJobs(MzNetProcess &process, ScheddRegistry &registry, ScheddRemoteJobs &remote,
                ScheddHistoryAccess &history, MzStream &stream) {
    static const char *sig = "int QdDaemon::sendAllJobs(MzStream&)";
    stream.encode();
    std::vector<ScheddJob *> jobs = registry.heldJobs(sig);
    int n = static_cast<int>(jobs.size());
    for (ScheddJob *r : jobs) {
        RefHolder<ScheddJob> held = RefHolder<ScheddJob>::adopt(r, sig);
        // Each job is written whole under the control, as before; between
        // jobs submissions go on (the central manager reads the answer more
        // slowly than it is written, so the writes wait meanwhile).
        let_control_waiters_in();
        // A job on its way to another cluster is not this cluster's to run;
        // one still being received from another cluster is not yet.
        if ((r->job() && remote.isOutboundRemoteJob(r->job())) ||
            RemoteJobInboundTransaction::InboundRemoteJobList::inIntake(r->jobId())) {
            n--;
            continue;
        }
        ScheddJobHold locked(r, ScheddJobHold::READ, sig);
        if (Job *j = r->job()) {
            stream.setRouteFlag(0x23000019);
            if (!Element::route_encode(stream, j))
                dprintfx(D_ALWAYS, "%s: Cannot route job %s.\n", sig, r->jobId().data());
        }
        locked.release();
    }
    FairShareHashtable *table = history.fairShareTable();
    if (FairShare::isOn) {
        if (table) {
            SendFairShareDataOutboundTransaction *f =
                new SendFairShareDataOutboundTransaction(table, -1);
            dprintfx(D_FAIRSHARE,
                     "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = "
                     "%d\n",
                     SendFairShareDataOutboundTransaction::cur_total_transactions.load());
            RefHolder<SendFairShareDataOutboundTransaction> hold(f, sig);
            process.queueNegotiator(f);
        }
    } else if (table && !table->waitToBeSent()) {
        table->setWaitToBeSent(true);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                 table->name().data());
    }
    return n;
}

SendAllJobsInboundTransaction::~SendAllJobsInboundTransaction() {}

int SendAllJobsInboundTransaction::commandFilter() {
    if (command() == MZ_CMD_REMOTE_SEND_ALL_JOBS)
        return scheddPeerClusterCentralManager(*_stream, _peer) ? 0 : 1;
    return InboundCmTransAction::commandFilter();
}

void SendAllJobsInboundTransaction::log_trans_start() {
    MzNetProcess *d = ScheddRegistry::current() ? MzNetProcess::theMzNetProcess : nullptr;
    if (d && command() == MZ_CMD_SEND_ALL_JOBS) d->drainNegotiator();
    InboundCmTransAction::log_trans_start();
}

void SendAllJobsInboundTransaction::do_command() {
    static const char *sig = "virtual void SendAllJobsInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ SEND_ALL_JOBS from CM\n");
    ScheddRemoteJobs *d = ScheddRemoteJobs::current();
    MzStream &s = *_stream;
    int n = 0;
    if (command() == MZ_CMD_REMOTE_SEND_ALL_JOBS) {
        s.decode();
        string cluster;
        if (!(_result = s.route(cluster))) {
            dprintfx(D_ALWAYS, "%s: Failed to receive cluster name.\n", sig);
            return;
        }
        // A peer's central manager is given its own cluster's jobs only.
        if (!scheddPeerSpeaksFor(s, cluster.data())) {
            dprintfx(D_ALWAYS | D_SECURITY,
                     "%s: The central manager of cluster %s asked for the jobs of cluster %s; "
                     "nothing is sent.\n",
                     sig, scheddPeerClusterOf(s).c_str(), cluster.data());
            _result = 0;
            return;
        }
        // A peer cluster's resend: nothing goes to its negotiator meanwhile,
        // until it enables the queue again (182). The cluster is the one
        // the request names, checked above: the host of its central
        // manager may serve other peer clusters too.
        if (RefHolder<MzMCluster> c =
                RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster.data()), sig)) {
            if (c->drainNegotiator()) {
                note_resend_held(cluster.data());
                dprintfx(D_MUSTER,
                         "(MUSTER) %s: The queue toward cluster %s is held until it is enabled "
                         "again.\n",
                         sig, cluster.data());
            }
        }
        if (d) n = d->remoteSendAllJobs(s, cluster);
    } else if (d) {
        JobNoticeLink::allJobsAsked();
        n = sendAllJobs(*MzNetProcess::theMzNetProcess, *ScheddRegistry::current(), *d,
                        *ScheddHistoryAccess::current(), s);
    }
    s.encode();
    s.setRouteFlag(0);
    int type = MZ_IntegerElement;
    int count = n;
    _result = s.route(type) && s.route(count) && s.endofrecord(1);
    if (_result)
        dprintfx(D_SCHEDD, "%s: %s completed, sent %d jobs.\n", sig,
                 command() == MZ_CMD_REMOTE_SEND_ALL_JOBS ? "RemoteSendAllJobs" : "SendAllJobs", n);
    else
        dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n",
                 sig, peer_name(_peer),
                 command() == MZ_CMD_REMOTE_SEND_ALL_JOBS ? "RemoteSendAllJobs" : "SendAllJobs");
}

// --- EnableNegotiatorQueue ---

EnableNegotiatorQueueInboundTransaction::~EnableNegotiatorQueueInboundTransaction() {}

int EnableNegotiatorQueueInboundTransaction::commandFilter() {
    if (command() == MZ_CMD_REMOTE_ENABLE_NEGOTIATOR_QUEUE)
        return scheddPeerClusterCentralManager(*_stream, _peer) ? 0 : 1;
    return InboundCmTransAction::commandFilter();
}

void EnableNegotiatorQueueInboundTransaction::do_command() {
    static const char *sig = "virtual void EnableNegotiatorQueueInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ EnableNegotiatorQueue\n");
    MzStream &s = *_stream;
    s.encode();
    int ack = 1;
    _result = s.route(ack) && s.endofrecord(1);
    if (!_result)
        dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n", sig, peer_name(_peer));
    MzNetProcess *d = ScheddRegistry::current() ? MzNetProcess::theMzNetProcess : nullptr;
    if (!d) return;
    if (command() == MZ_CMD_ENABLE_NEGOTIATOR_QUEUE) {
        d->unBlockNegotiator();
    } else {
        // The peer's enable comes as its resend (181) came: over its link or
        // with a daemon's credential from its central manager's host; the
        // cluster whose queue that resend held is found the same way.
        const std::string cluster = enabled_cluster_of(*_stream);
        if (RefHolder<MzMCluster> c =
                RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster.c_str()), sig)) {
            if (c->unBlockNegotiator())
                dprintfx(D_MUSTER, "(MUSTER) %s: The queue toward cluster %s is enabled.\n", sig,
                         cluster.c_str());
        } else {
            dprintfx(D_ALWAYS, "%s: No peer cluster is known for %s; no queue is enabled.\n", sig,
                     peer_name(_peer));
        }
    }
}

// --- RefetchJobsTx ---

RefetchJobsInboundTx::~RefetchJobsInboundTx() {}

void RefetchJobsInboundTx::do_command() {
    static const char *sig = "virtual void RefetchJobsInboundTx::do_command()";
    dprintfx(D_PERF, "@@@ RefetchJobsTx\n");
    MzStream &s = *_stream;
    s.decode();
    int listFlag = 0;
    Vector<string> clusters(0, 5);
    if (!(_result = s.route(listFlag)) || (listFlag == 1 && !(_result = clusters.route(s)))) {
        _result = 0;
        dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n", sig);
        return;
    }
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, sig);
    RefHolder<MzMCluster> mc =
        RefHolder<MzMCluster>::adopt(local ? local->getMCluster() : nullptr, sig);
    if (!mc) {
        dprintfx(D_FULLDEBUG, "%s: Multi-cluster environment is not configured.\n", sig);
    } else {
        // The peers' central managers are reset so that they ask for their
        // jobs again (181, 182): every peer taking part, up and in contact,
        // or those the list names (taken as up from now on).
        for (MzMCluster *peer : MzMCluster::all_clusters()) {
            RefHolder<MzMCluster> held = RefHolder<MzMCluster>::adopt(peer, sig);
            if (peer->local) continue;
            if (listFlag == 1) {
                bool named = false;
                for (int i = 0; i < clusters.size() && !named; i++)
                    named = clusters[i] == peer->name();
                if (!named) continue;
                // Named: up from now on. Its reset goes once its contact is
                // known, asked for here when it is not.
                peer->set_cluster_up(true);
                dprintfx(D_MUSTER, "%s: Queuing reset to cluster %s.\n", sig, peer->name().data());
                auto *tx = new ResetCMOutboundTransaction(MZ_CMD_REMOTE_SCHEDD_RESET);
                RefHolder<ResetCMOutboundTransaction> hold(tx, sig);
                ScheddPeerContact::queueWhenKnown(peer, tx);
                continue;
            } else if (!peer->flagIsSet(MzMCluster::SCALE_ACROSS_LOCAL)) {
                continue;
            }
            if (!peer->flagIsSet(MzMCluster::CLUSTER_UP) ||
                !peer->flagIsSet(MzMCluster::CM_CONTACT_KNOWN))
                continue;
            dprintfx(D_MUSTER, "%s: Queuing reset to cluster %s.\n", sig, peer->name().data());
            auto *tx = new ResetCMOutboundTransaction(MZ_CMD_REMOTE_SCHEDD_RESET);
            RefHolder<ResetCMOutboundTransaction> hold(tx, sig);
            peer->queueCM(tx);
        }
        mc.release();
    }
    local.release();
    s.encode();
    int ack = 1;
    _result = s.route(ack) && s.endofrecord(1);
}

// --- SendJobMapCmd ---

SendJobMapInboundTransaction::~SendJobMapInboundTransaction() {
    free_map(jobMap);
    free_map(credMap);
}

int SendJobMapInboundTransaction::commandFilter() {
    // A local cluster of a scale-across set sends the maps of its copy of
    // a job of this schedd.
    if (!scheddPeerClusterOf(*_stream).empty()) return 0;
    return InboundCmTransAction::commandFilter();
}

void SendJobMapInboundTransaction::do_command() {
    static const char *sig = "virtual void SendJobMapInboundTransaction::do_command()";
    MzStream &s = *_stream;
    const char *from = peer_name(_peer);
    s.decode();
    if (!(_result = s.route(clusterName))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster_name from CM on %s.\n", sig, from);
        return;
    }
    if (!(_result = s.route(jobId))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job id from CM on %s for job %s.\n", sig, from,
                 jobId.data());
        return;
    }
    dprintfx(D_PERF, "@@@ SendJobMapCmd jobid %s\n", jobId.data());
    // A peer cluster's central manager sends the maps of its own cluster
    // only.
    const std::string sender = scheddPeerClusterOf(s);
    if (!sender.empty() && !scheddPeerSpeaksFor(s, clusterName.data())) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: SA: The central manager of cluster %s sent the maps of cluster %s for job "
                 "%s; they are not taken.\n",
                 sig, sender.c_str(), clusterName.data(), jobId.data());
        _result = 0;
        return;
    }
    int flag = 0;
    if (!(_result = s.route(flag))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job map flag from CM on %s for job %s.\n", sig,
                 from, jobId.data());
        return;
    }
    if (flag) {
        jobMap = new datum{nullptr, 0};
        if (!(_result = s.route(*jobMap))) {
            dprintfx(D_ALWAYS, "%s: SA: Failed to route job map buffer from CM on %s for job %s.\n",
                     sig, from, jobId.data());
            return;
        }
    }
    if (!(_result = s.route(flag))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n", sig,
                 from, jobId.data());
        return;
    }
    if (flag) {
        credMap = new datum{nullptr, 0};
        if (!(_result = s.route(*credMap))) {
            dprintfx(D_ALWAYS, "%s: SA: Failed to send cred map buffer from CM on %s for job %s.\n",
                     sig, from, jobId.data());
            return;
        }
    }
    int answer = 0;
    ScheddRegistry *d = ScheddRegistry::current();
    ScheddJob *r = d ? d->findJob(jobId) : nullptr;
    RefHolder<ScheddJob> held = RefHolder<ScheddJob>::adopt(r, sig);
    if (!r) {
        dprintfx(D_ALWAYS, "%s: SA: Job %s not found to receive data from cluster %s.\n", sig,
                 jobId.data(), clusterName.data());
    } else {
        // The step's record is looked up (under the tree lock) before the
        // job's lock is taken; the step's lock then follows the job's.
        Job *job = r->job();
        UiLink<Step> *cur = nullptr;
        QdStep *first = job ? dynamic_cast<QdStep *>(job->getFirstStep(cur)) : nullptr;
        ScheddStep *sr = first ? d->findStep(first, sig) : nullptr;
        ScheddJobHold job_locked(r, ScheddJobHold::WRITE, sig);
        ScheddStepHold step_locked(sr, ScheddStepHold::WRITE, sig);
        QdStep::ClusterCursor cc = nullptr;
        MzMCluster *cl = first ? first->stepCluster(clusterName, cc) : nullptr;
        QdClusterAttribute *a = cl ? first->clusterAttribute(cc) : nullptr;
        if (!cl) {
            dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", sig,
                     first ? first->id().data() : jobId.data(), clusterName.data());
        } else if (!a) {
            dprintfx(D_ALWAYS,
                     "%s: SA: Step %s does not contain an attribute object for cluster %s.\n", sig,
                     first->id().data(), clusterName.data());
        } else {
            // The attribute keeps copies; what was received goes with the
            // transaction.
            a->setJobMap(jobMap);
            if (credMap) a->setCredMap(credMap);
            ScheddSpoolAccess::current()->storeStep(first, sig);
            answer = 1;
        }
        if (sr) {
            step_locked.release();
            sr->rel_stepRef(sig);
        }
        job_locked.release();
        held.release();
    }
    s.encode();
    if (!(_result = s.route(answer) && s.endofrecord(1)))
        dprintfx(D_ALWAYS, "%s: SA: Failed to send ack to CM on %s for job %s.\n", sig, from,
                 jobId.data());
}
