// The outbound schedd's part in a job for another cluster
// (RemoteJobSender.h).
#include "schedd/multicluster/RemoteJobSender.h"

#include <sys/wait.h>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddRemoteJobs.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepHost.h"
#include "schedd/multicluster/ClusterExits.h"
#include "schedd/multicluster/RemoteJobAnswers.h"
#include "schedd/multicluster/RemoteJobForward.h"
#include "schedd/multicluster/RemoteJobIntake.h"
#include "schedd/multicluster/RemoteJobLocal.h"
#include "schedd/multicluster/RemoteJobMove.h"
#include "schedd/multicluster/RemoteJobOutbound.h"
#include "schedd/multicluster/RemoteJobSettings.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/CountedJobRef.h"

// ---- sending a job

namespace {

// A SubmitRemoteJobOutboundTransaction on the queue toward the first of
// targets; false when the cluster has no port for other clusters.
bool queue_submit(ScheddJob *record, const std::vector<std::string> &targets,
                  const std::string &cluster, const string &commandName) {
    static const char *sig = "queue_submit()";
    SubmitRemoteJobOutboundTransaction *tx = new SubmitRemoteJobOutboundTransaction(
        MZ_CMD_REMOTE_JOB, record, targets, cluster, commandName);
    RefHolder<SubmitRemoteJobOutboundTransaction> hold(tx, sig);
    return RemoteScheddQueues::enQueue(cluster, targets[0], tx);
}

}  // namespace

int RemoteJobSender::send(ClusterInfo *clusterInfo, ScheddJob *record, string &commandName) {
    static const char *sig = "int QdDaemon::sendRemoteJob()";
    if (!clusterInfo || !record || clusterInfo->cluster_list.size() < 1) {
        dprintfx(D_ALWAYS,
                 "(MUSTER)sendRemoteJob: %s: Internal error, job does not have a clusterInfo "
                 "object.  Cannot process it as a remote job.\n",
                 commandName.data());
        return 1;
    }
    if (clusterInfo->metric_request == 1) {
        int rc = startMetricThread(record);
        if (rc != 0 && !RemoteJobMove::isMoving(record->job()))
            tellRemoteJobCommand(
                record->job(), 1, -1,
                string::format("%s: 2539-827 The job %s requested %s decision, but an error "
                               "occurred invoking the %s installation exit.\n",
                               commandName.data(), record->job() ? record->job()->id().data() : "",
                               "cluster_metric", "cluster_metric"));
        return rc;
    }
    std::string cluster = clusterInfo->cluster_list[0].data();
    dprintfx(D_MUSTER, "(MUSTER)Received request to send job to cluster %s\n", cluster.c_str());
    string own = _registry.scheddHostName();
    clusterInfo->outbound_schedds.insert(own);
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster.c_str()), sig);
    std::vector<std::string> targets;
    if (c && !c->local)
        for (int i = 0; i < c->inbound_hosts.size(); i++)
            targets.push_back(c->inbound_hosts[i].data());
    QdJob *job = record->job();
    // A failure here is a submitted job's last answer (a move's handler
    // tells its own command).
    auto refused = [&](const string &text) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, text.data());
        if (!RemoteJobMove::isMoving(job)) tellRemoteJobCommand(job, 1, -4, text);
        return -4;
    };
    if (targets.empty())
        return refused(string::format(
            "%s: 2512-259 No inbound_hosts are configured for the remote cluster \"%s\".\n",
            commandName.data(), cluster.c_str()));
    // Told before the job is queued: the queue's answers come after it.
    string handed = string::format("Job %s assigned to local outbound Schedd %s.\n",
                                   job ? job->id().data() : "", own.data());
    dprintfx(D_MUSTER, "(MUSTER) %s", handed.data());
    tellRemoteJobCommand(job, 0, 0, handed);
    if (RemoteJobSettings::isThisSchedd(targets[0], cluster)) {
        // This machine is the cluster's first inbound schedd: the inbound
        // work is done here, with no connection.
        RemoteOnLocalOutboundTransaction *tx = new RemoteOnLocalOutboundTransaction(
            MZ_CMD_REMOTE_JOB, record, std::vector<std::string>(), cluster, commandName);
        RefHolder<RemoteOnLocalOutboundTransaction> hold(tx, sig);
        if (!RemoteOnLocalOutboundTransaction::enQueue(tx))
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: The schedd is ending: job %s stays in the spool until the "
                     "next start.\n",
                     sig, record->job() ? record->job()->id().data() : "");
    } else if (!queue_submit(record, targets, cluster, commandName)) {
        return refused(string::format(
            "%s: 2512-259 No inbound_hosts are configured for the remote cluster \"%s\": it has "
            "no port for other clusters (secure_schedd_port).\n",
            commandName.data(), cluster.c_str()));
    }
    return 0;
}

bool RemoteJobSender::admit(Job *job, string &why, int *refusal) {
    static const char *sig = "bool QdDaemon::admitRemoteJob()";
    ClusterInfo *info = job ? job->clusterInfo() : nullptr;
    if (refusal) *refusal = 0;
    if (!info) return true;
    RemoteJobSettings settings = RemoteJobSettings::current();
    if (settings.staging.clusterName.empty()) {
        why = "this cluster has no multicluster environment";
        return false;
    }
    bool any = false;
    for (int i = 0; i < info->cluster_list.size(); i++)
        if (info->cluster_list[i].caseCompare("any") == 0) any = true;
    if (any || info->cluster_list.size() != 1) {
        // Several names or "any": the cluster metric exit chooses.
        string message;
        int rc = ClusterExits::processClusterMetric(
            settings.exits, job->id(), [] { return 0; }, message);
        if (rc != 0) {
            why = message;
            if (why.length() > 0 && why[why.length() - 1] == '\n')
                why = why.substr(0, why.length() - 1);
            return false;
        }
        if (!settings.isOutbound) {
            why = "this schedd is not an outbound schedd of its cluster";
            return false;
        }
        if (any) {
            info->cluster_list.clear();
            for (MzMCluster *c : MzMCluster::all_clusters()) {
                RefHolder<MzMCluster> held = RefHolder<MzMCluster>::adopt(c, sig);
                if (!c->local) info->cluster_list.insert(c->name());
            }
        }
        info->submitting_cluster = settings.staging.clusterName;
        info->sending_cluster = settings.staging.clusterName;
        info->requested_cluster = "";
        info->schedd_host = _registry.scheddHostName();
        info->submitting_user = job->credential()->user_name;
        info->transfer_request = 0;
        info->metric_request = 1;
        info->schedd_history.clear();
        info->outbound_schedds.clear();
        return true;
    }
    std::string cluster = info->cluster_list[0].data();
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster.c_str()), sig);
    if (!c || c->local) {
        why = string::format("\"%s\" is not a configured remote cluster", cluster.c_str());
        return false;
    }
    if (c->inbound_hosts.size() < 1 || c->secure_port <= 0) {
        why =
            string::format("2512-259 No inbound_hosts are configured for the remote cluster \"%s\"",
                           cluster.c_str());
        return false;
    }
    if (!settings.isOutbound) {
        why =
            string::format("this schedd is not an outbound schedd for cluster %s", cluster.c_str());
        return false;
    }
    // A job another schedd of this cluster forwarded for a move keeps the
    // record that schedd made: where the job goes, its own schedd and the
    // waiting command.
    if (ForwardRemoteJobInboundTransaction::receiving() && info->transfer_request == 1) {
        // The same move forwarded again (its schedd restarted before it
        // heard the first forward end): the copy taken then is being sent
        // or was handed over, and a second would reach the other cluster
        // too. Its schedd is told so, and waits for the move's outcome.
        const string id = job->id();
        string key = id;
        RefHolder<ScheddJob> held = RefHolder<ScheddJob>::adopt(_registry.findJob(key), sig);
        const bool taking = held && held->job() && held->job()->intake_incomplete;
        const bool again =
            held || RemoteJobAnswers::awaitingMoveOutcome(id, cluster, job->schedd_host.data());
        held.release();
        if (taking) {
            why = string::format(
                "job %s is still being taken in from an earlier forward; it is "
                "tried again",
                id.data());
            if (refusal) *refusal = ForwardRemoteJobOutboundTransaction::FORWARD_BUSY;
            return false;
        }
        if (again) {
            why =
                string::format("job %s was forwarded here before and goes on from here", id.data());
            if (refusal) *refusal = ForwardRemoteJobOutboundTransaction::FORWARD_HELD_ALREADY;
            return false;
        }
        // Two forwards of it arriving at once: the one that cannot enter
        // it (the other did) is tried again.
        if (refusal) *refusal = ForwardRemoteJobOutboundTransaction::FORWARD_BUSY;
        return true;
    }
    // What the submitter said of where the job comes from is not taken.
    info->submitting_cluster = settings.staging.clusterName;
    info->sending_cluster = settings.staging.clusterName;
    info->requested_cluster = cluster.c_str();
    info->schedd_host = _registry.scheddHostName();
    info->submitting_user = job->credential()->user_name;
    info->transfer_request = 0;
    info->metric_request = 0;
    info->schedd_history.clear();
    info->outbound_schedds.clear();
    return true;
}

bool RemoteJobSender::isOutbound(Job *job) {
    ClusterInfo *info = job ? job->clusterInfo() : nullptr;
    if (!info || info->cluster_list.size() < 1) return false;
    // Taken in here from another cluster: it runs here.
    if (info->schedd_history.size() > 0) return false;
    RemoteJobSettings settings = RemoteJobSettings::current();
    return !settings.staging.clusterName.empty() &&
           info->submitting_cluster == settings.staging.clusterName &&
           info->cluster_list[0] != settings.staging.clusterName;
}

// A job being moved, read back at start-up: whether it is sent again from
// here (true); otherwise it was dealt with (logged). Handed over before
// the restart, the move's own job stays until the other cluster tells its
// outcome, and a copy forwarded here to send on goes (its job's schedd
// hears the outcome through the other cluster's answer). A move of this
// schedd's own that is not an outbound schedd is left to its outcome once
// a local outbound schedd took it, and forwarded again otherwise (an
// outbound schedd that has it already says so, and sends no second copy).
bool RemoteJobSender::resumeMove(ScheddJob *record) {
    static const char *sig = "resumeMove()";
    QdJob *job = record->job();
    const string id = job->id();
    const std::string cluster = job->clusterInfo()->cluster_list[0].data();
    const bool own = RemoteJobMove::isOwnMove(id);
    if (RemoteJobAnswers::handedOver(id)) {
        if (own) {
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: Job %s was handed to cluster %s before the restart; it stays "
                     "here until that cluster has it.\n",
                     sig, id.data(), cluster.c_str());
            return false;
        }
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: The copy of job %s forwarded here was handed to cluster %s before "
                 "the restart; it goes.\n",
                 sig, id.data(), cluster.c_str());
        _host.clearSpoolDirectory(job, 1);
        int had = Thread::gainControl();
        JobQueue *queue = _spool.spoolJobQueue();
        if (queue && queue->terminate(*job) < 0)
            dprintfx(D_ALWAYS, "(MUSTER) Cannot remove job %s from JobQueue (errno %d).\n",
                     id.data(), errno);
        _host.deleteJob(job);
        if (!had) Thread::loseControl();
        return false;
    }
    if (!own || RemoteJobSettings::current().isOutbound) return true;
    if (RemoteJobMove::wasForwarded(id)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Job %s was forwarded to a local outbound Schedd for cluster %s "
                 "before the restart; it stays here until the move's outcome comes.\n",
                 sig, id.data(), cluster.c_str());
        return false;
    }
    dprintfx(D_ALWAYS,
             "(MUSTER) %s: The forward of job %s to a local outbound Schedd for cluster %s did "
             "not end before the restart; it is forwarded again.\n",
             sig, id.data(), cluster.c_str());
    RemoteJobMove::forwardAgain(record);
    return false;
}

void RemoteJobSender::resend(Job *job) {
    static const char *sig = "void QdDaemon::resendRemoteJob(Job*)";
    string id = job->id();
    ScheddJob *record = _registry.findJob(id);
    if (!record) return;
    RefHolder<ScheddJob> held = RefHolder<ScheddJob>::adopt(record, sig);
    const std::string cluster = job->clusterInfo()->cluster_list[0].data();
    const bool moving = RemoteJobMove::isMoving(job);
    if (moving && !resumeMove(record)) return;
    dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s is sent to cluster %s again.\n", sig, id.data(),
             cluster.c_str());
    // The submitting command stopped waiting when this schedd ended: its
    // port may be another program's by now.
    if (!moving) job->api_port = 0;
    string command(moving ? "mzmovejob" : "mzsubmit");
    if (_remote.sendRemoteJob(job->clusterInfo(), record, command) != 0) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s cannot be sent to its cluster; it stays here.\n",
                 sig, id.data());
        // A move of this schedd's own ends there: the job is a job of this
        // cluster again.
        if (moving && RemoteJobMove::isOwnMove(id))
            RemoteJobMove::failed(record->job(), -4,
                                  string::format("%s: 2512-374 Error occured processing remote "
                                                 "job %s.\n",
                                                 command.data(), id.data()),
                                  sig);
    }
}

// ---- the cluster metric exit

int RemoteJobSender::startMetricThread(ScheddJob *record) {
    static const char *sig = "int QdDaemon::startMetricThread(ScheddJob*)";
    record->get_ref(sig);
    try {
        // The sender is the thread's own copy: the caller's goes with the
        // call.
        std::thread([sender = *this, record]() mutable {
            dprintfx(D_MUSTER, "(MUSTER) metricThread: Calling metricProcess.\n");
            sender.metricProcess(record);
            string id = record->job() ? record->job()->id() : string();
            releaseJobRef(record, "metricThread", id);
        }).detach();
    } catch (const std::system_error &) {
        record->rel_ref(sig);
        dprintfx(D_ALWAYS, "(MUSTER) %s: the metric thread cannot be started.\n", sig);
        return -1;
    }
    return 0;
}

void RemoteJobSender::metricProcess(ScheddJob *record) {
    static const char *sig = "void QdDaemon::metricProcess(ScheddJob*)";
    QdJob *job = record->job();
    ClusterInfo *info = job ? job->clusterInfo() : nullptr;
    if (!info) return;
    RemoteJobSettings settings = RemoteJobSettings::current();
    string id = job->id();
    std::vector<std::string> words{settings.exits.clusterMetric.data(), id.data(),
                                   std::to_string(info->cluster_list.size())};
    for (int i = 0; i < info->cluster_list.size(); i++)
        words.push_back(info->cluster_list[i].data());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string list;
    for (size_t i = 3; i < words.size(); i++) list += words[i] + " ";
    dprintfx(D_MUSTER,
             "(MUSTER) metricProcess: invoked program %s with jobid %s, size %s, cluster list : "
             "%s\n",
             words[0].c_str(), id.data(), words[2].c_str(), list.c_str());
    ClusterExits::Run r = ClusterExits::runChild(settings.exits.daemonUser.data(), words[0].c_str(),
                                                 argv.data(), settings.exits.timeoutSeconds, true);
    string message = string::format(
        "mzsubmit: 2539-827 The job %s requested %s decision, but an error occurred invoking the "
        "%s installation exit.\n",
        id.data(), "cluster_metric", "cluster_metric");
    bool failed = false;
    std::string chosen = r.out.data();
    chosen = chosen.substr(0, chosen.find('\n'));
    if (r.started != 0) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Process::open failed to spawn %s, errno=%d [%s].\n", sig,
                 words[0].c_str(), r.started, strerror(r.started));
        failed = true;
    } else if (r.timedOut) {
        dprintfx(D_ALWAYS, "(MUSTER) metricProcess: metric program did not end in %d seconds.\n",
                 settings.exits.timeoutSeconds);
        failed = true;
    } else {
        if (r.err.length() > 0)
            dprintfx(D_ALWAYS, "Cluster Metric: %s%s", r.err.data(),
                     r.err[r.err.length() - 1] == '\n' ? "" : "\n");
        int code = WIFEXITED(r.waitStatus) ? WEXITSTATUS(r.waitStatus) : -1;
        if (code > 128) code -= 256;
        dprintfx(code == 0 ? D_MUSTER : D_ALWAYS,
                 "(MUSTER) metricProcess: metric program exited with %d\n", code);
        if (code != 0) {
            failed = true;
        } else if (chosen.empty()) {
            message = string::format("%s The %s installation exit returned NULL cluster name.\n",
                                     "mzsubmit: ", "cluster_metric");
            failed = true;
        } else {
            dprintfx(D_MUSTER, "(MUSTER) metricProcess: metric returned cluster %s.\n",
                     chosen.c_str());
        }
    }
    if (!failed) {
        info->metric_request = 0;
        info->scheduling_cluster = chosen.c_str();
        info->submitting_cluster = settings.staging.clusterName;
        info->sending_cluster = settings.staging.clusterName;
        info->requested_cluster = chosen.c_str();
        info->cluster_list.clear();
        info->cluster_list.insert(string(chosen.c_str()));
        string command("mzsubmit");
        RefHolder<MzMCluster> c =
            RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(chosen.c_str()), sig);
        if (!c || c->local || c->inbound_hosts.size() < 1) {
            message = string::format(
                "%s: 2512-256 An outbound schedd for cluster \"%s\" is not configured.\n",
                "mzsubmit", chosen.c_str());
            failed = true;
        } else if (_remote.sendRemoteJob(info, record, command) != 0) {
            message = string::format("%s: 2512-374 Error occured processing remote job %s.\n",
                                     "mzsubmit", id.data());
            failed = true;
        }
    }
    if (!failed) return;
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, message.data());
    tellRemoteJobCommand(job, 1, -1, message);
    _host.clearSpoolDirectory(job, 1);
    int had = Thread::gainControl();
    if (JobQueue *queue = _spool.spoolJobQueue()) queue->terminate(*job);
    _host.deleteJob(job);
    if (!had) Thread::loseControl();
}
