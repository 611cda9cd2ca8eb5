/*
 * Takes an order naming a job held here and a list of clusters, and queues one submission of that
 * job per usable cluster. The inbound transaction finds the job and its steps, checks them under
 * the job's write hold, and lets distributeJob choose the clusters before it answers. A cluster
 * ruled out by configuration does not change the answer; it is reported to the central manager by
 * a separate outbound transaction. Submissions made here are marked as distributing, which lets a
 * later failure take the same reporting road. References on the job, steps, clusters and
 * transactions are counted by hand in places, so the order of release matters.
 */
#include "schedd/multicluster/RemoteJobDistribution.h"

#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/multicluster/RemoteJobOutbound.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddJobHold.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/ScheddStepHold.h"
#include "schedd/records/CountedJobRef.h"

namespace {

const char *const dj_sig = "virtual void DistributeJobInboundTransaction::do_command()";

// The first step's id of the job, "" without steps.
string first_step_id(QdJob *job) {
    UiLink<Step> *cur = nullptr;
    Step *st = job ? job->getFirstStep(cur) : nullptr;
    return st ? st->id() : string();
}

// Quietly does nothing without a running daemon or with an empty step id, so a job without steps
// yields no report.
void queue_fail(const string &stepId, const string &cluster, int reason) {
    MzNetProcess *d = MzNetProcess::theMzNetProcess;
    if (!d || stepId.empty()) return;
    static const char *sig = "queue_fail()";
    DistributeFailOutboundTransaction *tx =
        new DistributeFailOutboundTransaction(stepId, cluster, reason);
    // Keeps the transaction alive through queueNegotiator; this reference is dropped on return.
    RefHolder<DistributeFailOutboundTransaction> hold(tx, sig);
    d->queueNegotiator(tx);
}

}  // namespace

// ---- DistributeFail (183)

void DistributeFailOutboundTransaction::do_command() {
    // Step id, reason and cluster name travel in one record, in that order, and _result turns 0 at
    // the first part that fails.
    MzStream &s = *_stream;
    dprintfx(D_FULLDEBUG, "SA:%s:Distributing Step %s failed, report main CM.\n", "DistributeFail",
             _step_id.data());
    s.encode();
    if (!(_result = s.route(_step_id))) {
        dprintfx(D_FULLDEBUG, "SA:%s:can't send step id\n", "DistributeFail");
        return;
    }
    // route also fills its argument when decoding, so it gets a local copy rather than the member.
    int reason = _reason;
    if (!(_result = s.route(reason))) {
        dprintfx(D_FULLDEBUG, "SA:%s:can't send failed reason\n", "DistributeFail");
        return;
    }
    if (!(_result = s.route(_cluster) && s.endofrecord(1))) {
        dprintfx(D_FULLDEBUG, "SA:%s:can't send cluster name\n", "DistributeFail");
        return;
    }
    s.decode();
    int ack = 0;
    // Only the arrival of the ack counts; its value is not looked at.
    if (!(_result = s.skiprecord() && s.route(ack)))
        dprintfx(D_FULLDEBUG, "%s:can't receive ack\n", "DistributeFail");
}

// Returns 1 to go again and 0 to give up. Counting from 0 with a limit of 5, the first five calls
// return 1, and the sixth logs 6 and returns 0.
int DistributeFailOutboundTransaction::reInit(int) {
    if (++_retry <= DEFAULT_RETRY_LIMIT) return 1;
    dprintfx(D_ALWAYS,
             "SA:(%s): Sched tried to report failue of distribution of job %s to central manager "
             "%d times. Giving up.\n",
             "DistributeFail", _step_id.data(), _retry);
    return 0;
}

// Silent unless the submission is marked as distributing, as distributeJob does through
// setDistributing; other submissions have no distribution to report on.
void RemoteJobOutboundTransaction::reportDistributeFail(int reason) {
    if (!_distributing) return;
    queue_fail(first_step_id(_job), _target_cluster.c_str(), reason);
}

// ---- DistributeJob (173)

void DistributeJobInboundTransaction::do_command() {
    MzStream &s = *_stream;
    _result = 1;
    s.decode();
    if (!s.route(_job_id)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive job id\n", dj_sig);
        _result = 0;
        return;
    }
    Element *names = nullptr;
    // An element that is not a list can still have been allocated, so the failure path frees it
    // too. Nothing has been looked up yet, so returning here leaves no job or step reference
    // behind, and no answer is sent.
    if (!Element::route_decode(s, names) || !names || !names->to_vector(_clusters)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive cluster list\n", dj_sig);
        if (names) names->deallocate();
        _result = 0;
        return;
    }
    names->deallocate();
    ScheddRegistry *d = ScheddRegistry::current();
    _record = d ? d->findJob(_job_id) : nullptr;
    dprintfx(D_PERF, "@@@ DistributeJob %s\n", _job_id.data());
    // Answers: 0 the list was worked through, 1 no such job, 2 the job has no cluster information,
    // 3 this cluster has no multicluster configuration.
    int answer = 1;
    // Pairs each step with its record before the job is held, so findStep never runs under the
    // job's write hold taken here.
    if (_record && d) {
        if (QdJob *job = _record->job()) {
            UiLink<Step> *cur = nullptr;
            for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
                if (QdStep *qs = dynamic_cast<QdStep *>(st))
                    _steps.emplace_back(qs, d->findStep(qs->id(), dj_sig));
        }
    }
    if (_record) {
        // The job pointer is read again under the hold, since the read above was made without it.
        ScheddJobHold locked(_record, ScheddJobHold::WRITE, dj_sig);
        QdJob *job = _record->job();
        if (!job) {
            answer = 1;
            dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", dj_sig, _job_id.data());
        } else if (!job->clusterInfo()) {
            answer = 2;
            dprintfx(D_ALWAYS, "SA: %s: Job %s does not have cluster info\n", dj_sig,
                     _job_id.data());
        } else {
            MzConfig *c = MzNetProcess::theConfig;
            RefHolder<MzCluster> cl =
                RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, dj_sig);
            RefHolder<MzMCluster> local =
                cl ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), dj_sig)
                   : RefHolder<MzMCluster>();
            if (!local) {
                answer = 3;
                dprintfx(D_ALWAYS,
                         "%s: A mult-cluster environment is not configured for this cluster.\n",
                         "DistributeJob");
            } else {
                // Set before distributeJob creates the submissions, so the job already names this
                // cluster as its sender.
                job->clusterInfo()->sending_cluster = local->name();
                answer = distributeJob(local.get());
            }
        }
    } else {
        dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", dj_sig, _job_id.data());
    }
    // Reached with every answer, after the job's hold has ended; a step whose record was not found
    // has no reference to give back.
    for (auto &step : _steps)
        if (step.second) step.second->rel_stepRef(dj_sig);
    _steps.clear();
    s.encode();
    _result = s.route(answer) && s.endofrecord(1);
    // The job's reference goes last, as both the hold and distributeJob work through _record.
    if (_record) {
        releaseJobRef(_record, dj_sig, _job_id);
        _record = nullptr;
    }
}

// Runs under the job's write hold and uses the steps gathered by do_command. For a list of east,
// west and home, where west has no inbound hosts and home is the local cluster, it queues one
// submission for east, reports west and home with reason 0, and returns 0. The result is 0 even
// when no cluster was accepted.
int DistributeJobInboundTransaction::distributeJob(MzMCluster *) {
    static const char *sig = "DistributeJob";
    QdJob *job = _record->job();
    string list;
    std::vector<MzMCluster *> accepted;
    std::vector<SubmitRemoteJobOutboundTransaction *> submissions;
    string command(sig);
    const string firstStep = first_step_id(job);
    for (int i = 0; i < _clusters.size(); i++) {
        const string &name = _clusters[i];
        RefHolder<MzMCluster> c =
            RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(name.data()), sig);
        // Emptying the holder sends the local cluster down the same branch as an unknown name, so
        // a job is never distributed to its own cluster.
        if (c && c->local) c.release();
        if (!c) {
            dprintfx(D_ALWAYS, "%s: The remote cluster \"%s\" is not configured.\n", sig,
                     name.data());
            queue_fail(firstStep, name, 0);
            continue;
        }
        std::vector<std::string> targets;
        for (int j = 0; j < c->inbound_hosts.size(); j++)
            targets.push_back(c->inbound_hosts[j].data());
        if (targets.empty()) {
            dprintfx(D_ALWAYS | D_NLS, 1, 139,
                     "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster "
                     "\"%2$s\".\n",
                     sig, name.data());
            c.release();
            queue_fail(firstStep, name, 0);
            continue;
        }
        list += name + "  ";
        SubmitRemoteJobOutboundTransaction *tx = new SubmitRemoteJobOutboundTransaction(
            MZ_CMD_REMOTE_JOB, _record, targets, name.data(), command);
        tx->setDistributing(name.data());
        // This reference keeps the transaction alive until the last loop has queued it and logged
        // its count.
        int n = tx->get_ref(sig);
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", sig, n);
        accepted.push_back(c.detach());  // given back once the step has them
        submissions.push_back(tx);
    }
    dprintfx(D_FULLDEBUG, "SA: %s:sending %s to: %s\n", sig, _job_id.data(), list.data());
    // The steps learn their clusters before the first submission is queued, so no transaction can
    // start ahead of that.
    if (!accepted.empty()) {
        for (auto [qs, rec] : _steps) {
            ScheddStepHold hold(rec, ScheddStepHold::WRITE, sig);
            qs->addStepClusters(accepted);
        }
        for (MzMCluster *c : accepted) c->rel_ref(sig);
    }
    for (SubmitRemoteJobOutboundTransaction *tx : submissions) {
        const std::string cluster = tx->targetCluster();
        const std::string first = tx->firstTarget();
        if (first.empty() || !RemoteScheddQueues::enQueue(cluster, first, tx))
            dprintfx(D_ALWAYS,
                     "%s: No inbound Schedd is configured for cluster %s; the remote job "
                     "transaction cannot be queued.\n",
                     sig, cluster.c_str());
        // Logged before the release, because the transaction may be gone afterwards.
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", sig,
                 tx->display_ref() - 1);
        tx->rel_ref(sig);
    }
    return 0;
}

void registerDistributionCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_DISTRIBUTE_JOB, &CommandDriver<DistributeJobInboundTransaction>::run);
}
