/*
 * Carries out, on the schedd that holds a job, the orders that end the job's passage between
 * clusters, and sends one such order itself. Each inbound handler reads its items, acknowledges
 * them and then acts, so the sender learns that the order arrived, not what came of it. The two
 * job handlers look the job up in the registry, mail its owner and take its steps away through the
 * shared helpers; the cluster handler marks a peer down and leaves the vacating to a detached
 * thread. The sending side queues a move's outcome to another schedd of this cluster, where the
 * first handler receives it.
 */
#include "schedd/multicluster/RemoteJobEnd.h"

#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/multicluster/RemoteJobDistribution.h"
#include "schedd/multicluster/RemoteJobIntake.h"
#include "schedd/multicluster/RemoteJobMove.h"
#include "schedd/multicluster/RemoteJobForward.h"
#include "schedd/multicluster/RemoteJobOutbound.h"
#include "schedd/multicluster/PeerScheddVersions.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/CountedJobRef.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/ScheddStepHold.h"

namespace {

// Bit of the step record's flags: its end is not reported to the central
// manager.
const int NOT_REPORTED = 0x1;

const char *peer_name(const Machine *m) { return m ? m->name().data() : "(unknown)"; }

// Switches the stream to sending, so nothing more of the order can be read after it; callers must
// have read their items first. False means the reply could not be sent.
bool answer(MzStream &s, int value) {
    s.encode();
    int v = value;
    return s.route(v) && s.endofrecord(1);
}

// The owner's mail: to the first step's notification address when it has
// one, else to the submitting user at the submitting host; the job's name
// as its subject.
void mail_owner(QdJob *job, const string &text, const char *sig) {
    MzNetProcess *d = MzNetProcess::theMzNetProcess;
    ClusterInfo *info = job->clusterInfo();
    UiLink<Step> *cur = nullptr;
    Step *first = job->getFirstStep(cur);
    string notify;
    if (first) notify = static_cast<const string &>(first->stepVars().notify_user);
    string user, host;
    if (!notify.empty()) {
        // With a notification address the host stays empty, since the address stands alone.
        // Without cluster information the user is empty too, and only the job's submit host is
        // filled in.
        user = notify;
    } else {
        user = info ? info->submitting_user : string();
        host = job->submit_host;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: %s", sig, text.data());
    // The text is in the log by now, so without a process object only the mail is lost.
    if (!d) return;
    string subject = job->name, body = text;
    string cluster = info ? info->submitting_cluster : string();
    d->sendRemoteMail(user, host, subject, body, &cluster);
}

// The job id a command opens with, logged; false when it cannot be read
// (answered -1).
bool receive_job_id(MzStream &s, const char *sig, string &id) {
    // Leaves the stream in decode mode on success, so the caller can go on to read further items
    // of the same order. On failure the reply has already been sent and the caller just returns.
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", sig);
        answer(s, -1);
        return false;
    }
    dprintfx(D_PERF, "%s: job %s.\n", sig, id.data());
    return true;
}

// The job's record, with a reference; null, logged, when it is not here.
ScheddJob *find_job(string &id, const char *sig) {
    // A missing registry counts as a job that is not here. The caller has to give the returned
    // reference back, which both handlers do through a CountedJobRef.
    ScheddRegistry *d = ScheddRegistry::current();
    ScheddJob *record = d ? d->findJob(id) : nullptr;
    if (!record) dprintfx(D_ALWAYS, "%s: Job %s not found.\n", sig, id.data());
    return record;
}

// Every step of the job removed as by "miroz"; with unreported the ends
// are not reported to the central manager.
void remove_steps(QdJob *job, bool unreported, const char *sig) {
    ScheddRegistry *registry = ScheddRegistry::current();
    ScheddStepOrders *d = ScheddStepOrders::current();
    if (!registry || !d) return;
    // The ids are copied out before the first removal, so the walk over the job's step list is
    // finished before any removal can change that list.
    std::vector<string> ids;
    UiLink<Step> *cur = nullptr;
    for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur)) ids.push_back(st->id());
    for (const string &id : ids) {
        ScheddStep *record = registry->findStep(id, sig);
        // A step without a record is skipped and the rest are still removed.
        if (!record) continue;
        // The canceller and the flag are set under the same write hold as the removal, and before
        // it: the removal has to find the flag in place, or the end would be reported after all.
        ScheddStepHold hold(record, ScheddStepHold::WRITE, sig);
        d->recordCanceller(record, string("miroz"), sig);
        if (unreported) record->flags |= NOT_REPORTED;
        d->doJobRemoveCommand(record);
        // The hold goes before the reference, because it still works on the record that the
        // reference keeps alive.
        hold.release();
        record->rel_stepRef(sig);
    }
}

}  // namespace

// ---- RemoveMovedJob (144)

void RemoveMovedJobInboundTransaction::do_command() {
    static const char *sig = "virtual void RemoveMovedJobInboundTransaction::do_command()";
    MzStream &s = *_stream;
    _result = 1;
    dprintfx(D_MUSTER, "%s: Received RemoveMovedJob command.\n", sig);
    string id;
    if (!receive_job_id(s, sig, id)) return;
    int rc = -1;
    if (!s.route(rc)) {
        dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", sig);
        answer(s, -1);
        return;
    }
    // Sent before the sender and the job are checked: 1 says that both items were read. An order
    // that is dropped below, or that names an unknown job, has been answered 1 as well.
    answer(s, 1);
    // Only a schedd of this cluster says how a move went: the outbound
    // schedd that sent the job.
    if (!s.isAuthenticated() || !PeerIdentity::isClusterDaemon(s, MzNetProcess::theConfig)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: The order for job %s from user %s on %s is dropped: only a daemon of this "
                 "cluster tells how a move went.\n",
                 sig, id.data(), s.isAuthenticated() ? s.userName().data() : "(not authenticated)",
                 peer_name(_peer));
        return;
    }
    ScheddJob *record = find_job(id, sig);
    if (!record) return;
    // Covers the use of the job and its cluster information below; each way out from here releases
    // it.
    CountedJobRef held(record, sig, id);
    QdJob *job = record->job();
    ClusterInfo *info = job ? job->clusterInfo() : nullptr;
    // Only for a job this schedd moved and whose move is not over: a copy
    // another schedd forwarded here to send on is not the moved job.
    if (!info || info->transfer_request != 1 || info->requested_cluster.empty() ||
        RemoteJobMove::isForwardedCopy(id)) {
        // A job submitted and kept here ends up in this branch: its transfer_request is not 1, so
        // even an outcome of 0 leaves its steps alone.
        dprintfx(D_ALWAYS,
                 "%s: Job %s is not being moved from here; the order from %s is dropped.\n", sig,
                 id.data(), peer_name(_peer));
        held.release();
        return;
    }
    if (rc == 0) {
        // The move this schedd made is over.
        RemoteJobMove::ownMove(id, false);
        string text, line;
        dprintfToBuf(line, 2, 20, 1, "\nMirozen Job step: %s\n", id.data());
        text += line;
        dprintfToBuf(line, 2, 54, 3, "Your job has been moved to cluster %s.\n",
                     info->requested_cluster.data());
        text += line;
        dprintfToBuf(line, 2, 54, 4, "The job will be cancelled on cluster %s.\n",
                     info->destination_cluster.data());
        text += line;
        mail_owner(job, text, sig);
        dprintfx(D_MUSTER, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n",
                 sig, id.data(), info->requested_cluster.data());
        // False lets the ends be reported to this cluster's central manager as usual, unlike the
        // removal of a duplicate. It comes after the mail, which still needs the job's first step
        // and cluster information.
        remove_steps(job, false, sig);
    } else {
        // Every code other than 0 comes here, negative ones included. With 5, for example, the
        // reason handed on ends in "reports return code 5."
        dprintfx(D_MUSTER,
                 "%s: Remove job failed for job %s. The job will be released from hold.\n", sig,
                 id.data());
        // The move is undone: the steps no longer marked, the job released
        // from the move's hold (the command heard the outcome already).
        RemoteJobMove::failed(
            job, rc,
            string::format("the schedd on %s reports return code %d.\n", peer_name(_peer), rc), sig,
            false);
    }
    held.release();
}

// ---- RemoveDuplicateRemoteJob (148)

void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
    static const char *sig =
        "virtual void RemoveDuplicateRemoteJobInboundTransaction::do_command()";
    MzStream &s = *_stream;
    _result = 1;
    dprintfx(D_MUSTER, "%s: Received RemoveDuplicateRemoteJob command.\n", sig);
    string id;
    if (!receive_job_id(s, sig, id)) return;
    // An unknown job is acknowledged too; the lookup comes afterwards and its failure is only
    // logged.
    answer(s, 1);
    ScheddJob *record = find_job(id, sig);
    if (!record) return;
    CountedJobRef held(record, sig, id);
    QdJob *job = record->job();
    if (job) {
        ClusterInfo *info = job->clusterInfo();
        // In this copy of the job the requested cluster is the one it was sent to, that is, this
        // one. The mail therefore names it both as the place of the clash and as the place of the
        // cancellation.
        string here = info ? info->requested_cluster : string();
        string text, line;
        dprintfToBuf(line, 2, 20, 1, "\nMirozen Job step: %s\n", id.data());
        text += line;
        dprintfToBuf(line, 2, 54, 6,
                     "This job has been submitted to cluster %s, but there is already a job with "
                     "the same name on that cluster.\n",
                     here.data());
        text += line;
        dprintfToBuf(line, 2, 54, 4, "The job will be cancelled on cluster %s.\n", here.data());
        text += line;
        mail_owner(job, text, sig);
        dprintfx(D_ALWAYS, "%s", text.data());
        // Runs after the owner's mail, which reads the address from the first step. True keeps the
        // ends of these steps from being reported.
        remove_steps(job, true, sig);
    }
    held.release();
}

// ---- ClusterFailure (187)

void ClusterFailureInboundTransaction::do_command() {
    static const char *sig = "virtual void ClusterFailureInboundTransaction::do_command()";
    MzStream &s = *_stream;
    _result = 1;
    dprintfx(D_PERF, "%s: received.\n", sig);
    s.decode();
    string name;
    Vector<string> ids(0, 5);
    // Both items must arrive before anything is changed: a name without its list neither marks the
    // cluster down nor vacates a step.
    if (!s.route(name) || !ids.route(s)) {
        dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", sig,
                 peer_name(_peer));
        _result = 0;
        return;
    }
    dprintfx(D_SCHEDD, "%s: Received cluster name %s from Central Manager on %s.\n", sig,
             name.data(), peer_name(_peer));
    // A failed acknowledgement is only logged; the cluster is still marked down and the steps are
    // still vacated.
    if (!answer(s, 1))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", sig, name.data());
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, sig);
    if (cl) {
        // A name that is not among the remote clusters marks nothing, but the steps named with it
        // are vacated all the same.
        RefHolder<MzMCluster> down = RefHolder<MzMCluster>::adopt(cl->getRemoteCluster(name), sig);
        if (down) down->set_cluster_up(false);
    }
    // On the heap because the detached thread outlives this call and its local id list. Once the
    // thread has started, the list is the thread's and must not be touched here.
    std::vector<string> *vacate = new std::vector<string>();
    for (int i = 0; i < ids.size(); i++) vacate->push_back(ids[i]);
    try {
        std::thread([vacate] { ScheddStepOrders::forceVacatesThread(vacate); }).detach();
    } catch (const std::system_error &e) {
        dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", sig,
                 e.code().value());
        // The thread never started, so nobody else has the list and it is freed here; the steps
        // are then not vacated by this order.
        delete vacate;
    }
}

void registerRemoteJobEndCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_REMOVE_MOVED_JOB,
                       &CommandDriver<RemoveMovedJobInboundTransaction>::run);
    t->registerCommand(MZ_CMD_REMOVE_DUPLICATE_REMOTE_JOB,
                       &CommandDriver<RemoveDuplicateRemoteJobInboundTransaction>::run);
    t->registerCommand(MZ_CMD_CLUSTER_FAILURE,
                       &CommandDriver<ClusterFailureInboundTransaction>::run);
    registerDistributionCommands(t);
    registerMoveJobCommands(t);
    registerForwardRemoteJobCommands(t);
    // The versions other clusters' schedds speak.
    registerProtocolResetCommand(t);
}

// ---- RemoveMovedJob (144), the sender

void RemoveMovedJobOutboundTransaction::do_command() {
    static const char *sig = "virtual void RemoveMovedJobOutboundTransaction::do_command()";
    MzStream &s = *_stream;
    s.encode();
    string id = _job_id;
    int rc = _rc;
    // Routing takes modifiable variables, hence the local copies; the members stay as they are for
    // a later attempt.
    if (!(_result = s.route(id) && s.route(rc) && s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", sig, _host.data());
        return;
    }
    s.decode();
    int ack = -1;
    // Moves on to the reply's record before reading from it. An unreadable reply counts as a
    // failed attempt.
    if (!s.skiprecord() || !s.route(ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", sig, _host.data());
        _result = 0;
        return;
    }
    // A reply of -1, which the receiver gives when an item is missing, is a failure like no reply.
    // A 1 shows that the order was read, not that the job was found or the move accepted.
    _result = ack == 1;
    if (_result)
        dprintfx(D_MUSTER,
                 "(MUSTER) %s: Job %s: the schedd on %s was told the move's outcome %d.\n", sig,
                 _job_id.data(), _host.data(), _rc);
}

int RemoveMovedJobOutboundTransaction::reInit(int) {
    static const char *sig = "virtual int RemoveMovedJobOutboundTransaction::reInit(int)";
    // Counts in its own member and ignores the argument. Calls one to five raise _retry to 1
    // through 5 and return 1 for another try; the sixth makes it 6, falls through and returns 0.
    if (++_retry <= 5) return 1;
    string text = string::format("%s: Could not send cancel order for job %s to schedd on %s.\n",
                                 sig, _job_id.data(), _host.data());
    dprintfx(D_ALWAYS, "%s", text.data());
    // The job stays held by its move in the other cluster: an
    // administrator has to decide.
    MzNetProcess *d = MzNetProcess::theMzNetProcess;
    // Without a process object the log line above is the only trace of the lost order.
    if (d) {
        string cluster = _cluster, none, none2, body = text;
        d->sendLocalMailAdmin(cluster, none, none2, text, body);
    }
    return 0;
}

// True means queued, not delivered: later failures show up in do_command and reInit, never in this
// return value.
bool RemoveMovedJobOutboundTransaction::send(const string &jobId, int rc, const string &cluster,
                                             const string &host, const char *who) {
    static const char *sig = "RemoveMovedJobOutboundTransaction::send";
    // Only to a machine of this cluster's configuration.
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<ConfigStanza> m = RefHolder<ConfigStanza>::adopt(
        c && !host.empty() ? c->get_stanza(host.data(), STANZA_MACHINE) : nullptr, sig);
    if (!m) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", who,
                 host.data());
        return false;
    }
    // The stanza served only to prove that the host is configured, so it is let go before the
    // transaction is built.
    m.release();
    RefHolder<RemoveMovedJobOutboundTransaction> tx(
        new RemoveMovedJobOutboundTransaction(jobId, rc, cluster, host), sig);
    // Goes through the enqueue function of the job forwarding transactions. The holder keeps the
    // transaction alive during the call.
    bool queued = ForwardRemoteJobOutboundTransaction::enQueue(host.data(), tx.get());
    // This side's reference ends here and the transaction may be gone at once, so the log lines
    // below use the arguments and not tx.
    tx.release();
    if (queued)
        dprintfx(D_MUSTER,
                 "(MUSTER) %s: RemoveMovedJob for job %s (rc %d) queued to the schedd on %s.\n",
                 who, jobId.data(), rc, host.data());
    else
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: RemoveMovedJob for job %s cannot be queued to the schedd on %s.\n",
                 who, jobId.data(), host.data());
    return queued;
}
