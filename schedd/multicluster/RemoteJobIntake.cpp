#include "schedd/multicluster/RemoteJobIntake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddIntakeHost.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepHost.h"
#include "schedd/intake/ScheddJobNotices.h"
#include "schedd/intake/ScheddIntake.h"
#include "schedd/multicluster/ClusterExits.h"
#include "schedd/multicluster/ClusterFileStaging.h"
#include "schedd/multicluster/RemoteCmdExecute.h"
#include "schedd/multicluster/RemoteJobOutbound.h"
#include "schedd/multicluster/RemoteJobLocal.h"
#include "schedd/multicluster/RemoteJobMove.h"
#include "schedd/multicluster/RemoteJobSettings.h"
#include "schedd/multicluster/UserProxyProcess.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/CountedJobRef.h"

namespace {

const char *const sig = "virtual void RemoteJobInboundTransaction::do_command()";

// The job's first step, or null.
Step *first_step(Job *job) {
    UiLink<Step> *cur = nullptr;
    return job ? job->getFirstStep(cur) : nullptr;
}

const char *peer_name(const Machine *m) { return m ? m->name().data() : "(unknown)"; }

// Gives up the transaction's reference to its user proxy, if one started.
struct ProxyRelease {
    UserProxyProcess *&p;
    ~ProxyRelease() {
        if (!p) return;
        int n = p->rel_ref(sig);
        dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", sig, n);
    }
};

}  // namespace

// ---- the list of jobs being received

std::mutex &RemoteJobInboundTransaction::InboundRemoteJobList::lock() {
    static std::mutex m;
    return m;
}

std::list<RemoteJobInboundTransaction::InboundRemoteJobList::Entry>
    &RemoteJobInboundTransaction::InboundRemoteJobList::ids() {
    static std::list<Entry> l;
    return l;
}

RemoteJobInboundTransaction::InboundRemoteJobList::InboundRemoteJobList(const string &id)
    : _id(id) {
    addJob(_id);
}

RemoteJobInboundTransaction::InboundRemoteJobList::~InboundRemoteJobList() { removeJob(_id); }

bool RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(const string &id) {
    std::lock_guard<std::mutex> hold(lock());
    for (const Entry &e : ids())
        if (e.id == id) return false;
    ids().push_back(Entry{id});
    return true;
}

int RemoteJobInboundTransaction::InboundRemoteJobList::addJob(const string &id) {
    while (!tryAddJob(id)) {
        // The transaction waited for may need the control to end.
        int had = Thread::loseControl();
        sleep(1);
        if (had) Thread::gainControl();
    }
    return 1;
}

int RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(const string &id) {
    std::lock_guard<std::mutex> hold(lock());
    for (auto it = ids().begin(); it != ids().end(); ++it)
        if (it->id == id) {
            ids().erase(it);
            break;
        }
    return 1;
}

void RemoteJobInboundTransaction::InboundRemoteJobList::handedOver(const string &id) {
    std::lock_guard<std::mutex> hold(lock());
    for (Entry &e : ids())
        if (e.id == id) e.handed_over = true;
}

bool RemoteJobInboundTransaction::InboundRemoteJobList::inIntake(const string &id) {
    std::lock_guard<std::mutex> hold(lock());
    for (const Entry &e : ids())
        if (e.id == id) return !e.handed_over;
    return false;
}

// ---- the transaction

RemoteJobInboundTransaction::RemoteJobInboundTransaction(MzStream &stream, Machine *peer)
    : InboundTransAction(stream, peer), _local_host(UserProxyProcess::localHostName()) {}

RemoteJobInboundTransaction::~RemoteJobInboundTransaction() {
    releaseRecord();
    if (_job) _job->rel_ref(sig);
}

bool RemoteJobInboundTransaction::sendAck(int value) {
    MzStream &s = *_stream;
    s.encode();
    int v = value;
    return s.route(v) && s.endofrecord(1);
}

void RemoteJobInboundTransaction::refuse(int ack, const string &text, int command,
                                         const char *sep) {
    sendAck(ack);
    dprintfx(D_ALWAYS, "(MUSTER) %s%s%s", sig, sep, text.data());
    report(text, command, -1);
}

void RemoteJobInboundTransaction::report(const string &text, int command, int rc, int dataKind) {
    if (_distributing) return;
    dprintfx(D_MUSTER, "(MUSTER) %s: %s return data for command %d, rc %d: %s", sig,
             dataKind == 1 ? "final" : "intermediate", command, rc, text.data());
    if (_peer_cluster.empty() || _peer_host.empty()) return;
    RemoteCmdAnswer *a = new RemoteCmdAnswer();
    a->return_kind = 0;
    a->data_kind = RemoteCmdAnswer::JOB_RESULT;
    a->command = command;
    a->rc = rc;
    a->final_flag = dataKind == 1 ? 1 : 0;
    if (!text.empty()) a->messages.insert(text);
    a->job_id = _job_id;
    a->dest_host = _answer_host;
    a->dest_port = _answer_port;
    a->previous_schedd = _origin_host;
    // To the schedd that sent the job, over the link it came by; the
    // records of one job go out in order on one queue.
    RemoteReturnOutboundTransaction *tx = new RemoteReturnOutboundTransaction(a);
    static const char *rsig = "RemoteJobInboundTransaction::report()";
    RefHolder<RemoteReturnOutboundTransaction> hold(tx, rsig);
    if (!RemoteScheddQueues::enQueue(_peer_cluster, _peer_host, tx))
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: No way back to the schedd on %s of cluster %s: the return data "
                 "for job %s is dropped.\n",
                 sig, _peer_host.c_str(), _peer_cluster.c_str(), _job_id.data());
}

void RemoteJobInboundTransaction::releaseRecord() {
    if (!_record) return;
    if (_locked) _record->UnLock(sig);
    _locked = false;
    releaseJobRef(_record, sig, _job_id);
    _record = nullptr;
}

void (*RemoteJobInboundTransaction::afterInsert)(QdJob *job) = nullptr;

void RemoteJobInboundTransaction::cleanupJob() {
    ScheddStepHost *d = ScheddStepHost::current();
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    if (!d || !spool || !_job) return;
    // Before the job has a key of this schedd's, no spool file and no job
    // queue record here is its own.
    const bool stored = _job->queue_key > 0;
    if (stored) d->clearSpoolDirectory(_job, 1);
    int had = Thread::gainControl();
    JobQueue *queue = spool->spoolJobQueue();
    if (queue && stored) queue->terminate(*_job);
    d->deleteJob(_job);
    if (!had) Thread::loseControl();
}

bool RemoteJobInboundTransaction::receiveJob(MzStream &s, int version,
                                             const std::string &peerCluster, const char *peerHost) {
    if (version >= 180) {
        int flag = 0;
        if (!s.route(flag)) {
            dprintfx(D_ALWAYS, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n",
                     sig, peerHost);
            _result = 0;
            return false;
        }
        _distributing = flag == 1;
    }
    QdJob *job = QdJob::receive(s);
    if (!job) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive job from outbound Schedd %s.\n", sig,
                 peerHost);
        _result = 0;
        return false;
    }
    _job = job;
    _job->get_ref(sig);
    _job_id = _job->id();
    // The key the job has in its sender's spool names nothing here: it gets
    // one of this schedd's once it is taken.
    _job->queue_key = 0;
    _origin_host = _job->schedd_host;
    // Where the job says its command waits, as it came (the last step
    // forgets the port).
    _answer_host = _job->submit_host;
    _answer_port = _job->api_port;
    _peer_cluster = peerCluster;
    _peer_host = peerHost ? peerHost : "";
    dprintfx(D_MUSTER, "RemoteJobCmd: job %s is received.\n", _job_id.data());
    return true;
}

void RemoteJobInboundTransaction::classify(Step *first, const std::string &peerCluster,
                                           const char *peerHost) {
    if (_distributing && first) first->editStepVars().sv_flags |= StepVars::SV_DISTRIBUTED;
    _info = _job->clusterInfo();
    if (_info) {
        // Who sent it is what the link proved, whatever the job says.
        _info->sending_cluster = peerCluster.c_str();
        _info->sending_schedd_host = peerHost;
        _command_type = _info->transfer_request == 1 ? MZ_CMD_MOVE_JOB : MZ_CMD_JOB_ARRIVED;
    } else {
        _command_type = MZ_CMD_JOB_ARRIVED;
    }
    _prefix = string(_command_type == MZ_CMD_MOVE_JOB ? "mzmovejob" : "mzsubmit") + ": ";
}

bool RemoteJobInboundTransaction::validArrival(Step *first, const RemoteJobSettings &settings) {
    if (!_info) {
        _message = string::format(
            "2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n",
            _job_id.data(), _local_host.data());
        refuse(ACK_NOT_VALID, _message, -1, " ");
        return false;
    }
    if (_command_type == MZ_CMD_JOB_ARRIVED && first &&
        (first->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) && !_distributing &&
        !settings.mainCluster) {
        _message = string::format(
            "2539-895 Cluster %s and cluster %s do not have the same main scale-across cluster "
            "configured.\n",
            _info->sending_cluster.data(), _info->requested_cluster.data());
        refuse(ACK_NOT_VALID, _message, -1, " ");
        return false;
    }
    return true;
}

bool RemoteJobInboundTransaction::insertAndLock(ScheddIntakeHost &intake,
                                                ScheddRegistry &registry) {
    int inserted;
    {
        int had = Thread::gainControl();
        inserted = intake.insertJob(_job, 0);
        if (!had) Thread::loseControl();
    }
    if (inserted == 0 && afterInsert) afterInsert(_job);
    if (inserted != 0) {
        _message = _prefix + string::format(
                                 "2539-841 The Schedd cannot insert job %s into the Schedd "
                                 "BTrees.\n",
                                 _job_id.data());
        refuse(ACK_NOT_INSERTED, _message, _command_type, " ");
        return false;
    }
    _record = registry.findJob(_job_id);
    if (!_record) {
        _message = _prefix + string::format(
                                 "2539-843 The Schedd cannot find the recently arrived job %s in "
                                 "the job tree. No further processing of the job will occur.\n",
                                 _job_id.data());
        refuse(ACK_NOT_FOUND, _message, _command_type);
        cleanupJob();
        return false;
    }
    _record->Lock(sig);
    _locked = true;
    return true;
}

bool RemoteJobInboundTransaction::mayTake(ScheddStepHost &d, MzStream &s,
                                          const std::string &peerCluster,
                                          const RemoteJobSettings &settings) {
    dprintfx(D_MUSTER, "(MUSTER) %s: Checking if this Schedd is in the drained state.\n", sig);
    const int state = d.daemonState();
    if (state == ScheddStepHost::DRAINED || state == ScheddStepHost::DRAINING) {
        _message = _prefix + string::format(
                                 "2539-844 The selected inbound Schedd %s is in the drained "
                                 "state.\n",
                                 _local_host.data());
        refuse(ACK_DRAINED, _message, _command_type);
        releaseRecord();
        cleanupJob();
        return false;
    }
    dprintfx(D_MUSTER,
             "(MUSTER) %s: Checking if this Schedd is an inbound Schedd for the sending cluster, "
             "%s, of job %s.\n",
             sig, peerCluster.c_str(), _job_id.data());
    bool refused = false;
    if (!settings.isInbound || !RemoteJobSettings::isScheddHostOf(s, peerCluster)) {
        _message = _prefix + string::format(
                                 "2539-845 The selected inbound Schedd %s is not configured to "
                                 "receive remote jobs from cluster %s.\n",
                                 _local_host.data(), peerCluster.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, _message.data());
        report(_message, _command_type, -1);
        refused = true;
    }
    if (!refused && _distributing) {
        dprintfx(D_MUSTER,
                 "(MUSTER) %s: Checking if this Schedd allows scale-across jobs. Job %s.\n", sig,
                 _job_id.data());
        if (!settings.localScaleAcross) {
            dprintfx(D_ALWAYS, "%s This cluster %s is not configured to allow scale-across jobs.\n",
                     sig,
                     settings.staging.clusterName.empty() ? "unknown"
                                                          : settings.staging.clusterName.data());
            refused = true;
        }
    }
    if (refused) {
        sendAck(ACK_NOT_INBOUND);
        releaseRecord();
        cleanupJob();
        return false;
    }
    return true;
}

bool RemoteJobInboundTransaction::acceptAndKey(ScheddIntakeHost &intake) {
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending first ack.\n", sig);
    if (!sendAck(_ack_value)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n",
                 sig, _job_id.data());
        releaseRecord();
        cleanupJob();
        return false;
    }
    // A key of this schedd's own names the job's files here. The job is
    // locked: the control is kept through the sync (taking it back under
    // the job's lock could wait for ever on a resend of all jobs, which
    // holds the control and waits for this job).
    _job->queue_key = intake.createCluster(false);
    dprintfx(D_MUSTER, "(MUSTER) %s: Setting the jobqueue_key for job, %s, to %d.\n", sig,
             _job_id.data(), _job->queue_key);
    if (_job->queue_key < 1) {
        _job->queue_key = 0;
        sendAck(0);
        releaseRecord();
        cleanupJob();
        return false;
    }
    return true;
}

void RemoteJobInboundTransaction::failTaken(const string &text) {
    refuse(0, text, _command_type);
    releaseRecord();
    cleanupJob();
}

bool RemoteJobInboundTransaction::receiveSubmitFiles(MzStream &s, ScheddIntakeHost &intake) {
    // The files come over the link with the job's lock given up: waiting
    // for the sender gives the control up, and it is never taken back
    // under the job's lock (a resend of all jobs may hold the control and
    // wait for this job).
    _record->UnLock(sig);
    _locked = false;
    bool received = true;
    string refusal;
    if (!_distributing) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Receiving executables.\n", sig);
        s.decode();
        if (!s.skiprecord() || !intake.receiveSubmitExecutables(s, _job)) {
            received = false;
            refusal = _prefix + string::format(
                                    "2539-838 The remote Schedd %s cannot receive the "
                                    "executables from the outbound Schedd for job %s.\n",
                                    _local_host.data(), _job_id.data());
        }
    }
    if (received) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Receiving users JCF.\n", sig);
        s.decode();
        if (!s.skiprecord() || !intake.receiveSubmitUsersJCF(s, _job)) {
            received = false;
            refusal = _prefix + string::format(
                                    "2539-839 The remote Schedd %s cannot receive the "
                                    "user's JCF from the outbound Schedd for job %s.\n",
                                    _local_host.data(), _job_id.data());
        }
    }
    _record->Lock(sig);
    _locked = true;
    if (!received) {
        failTaken(refusal);
        return false;
    }
    return true;
}

bool RemoteJobInboundTransaction::mapOwner(const std::string &peerCluster,
                                           const RemoteJobSettings &settings, int mapperResult,
                                           string &mappedName, string &mapperMessage) {
    dprintfx(D_MUSTER, "(MUSTER) %s: Calling mapUserCredential.\n", sig);
    if (string *err = ClusterExits::mapUserCredential(settings.exits, _job, mapperResult,
                                                      mappedName, mapperMessage)) {
        string text = *err;
        delete err;
        failTaken(text);
        return false;
    }
    // The cluster that sent the job says which of its users (as mapped
    // here) this cluster takes jobs of.
    if (!RemoteJobSettings::checkClusterUserExcludeInclude(
            *_job, peerCluster, settings.staging.clusterName.data(), _prefix, _message)) {
        failTaken(_message);
        return false;
    }
    _info->schedd_history.insert(_local_host);
    _record->UnLock(sig);
    _locked = false;
    return true;
}

bool RemoteJobInboundTransaction::reparsed(int rc, string &proxyMessage) {
    if (rc != 0) {
        _ack_value = 0;
        dprintfx(D_MUSTER, "(MUSTER) %s: Sending ack %d to sender.\n", sig, _ack_value);
        sendAck(_ack_value);
        if (_distributing)
            dprintfx(D_ALWAYS, "%s: %s Job %s is not accepted on this cluster.\n", sig,
                     proxyMessage.data(), _job_id.data());
        else
            report(proxyMessage, _command_type, -1);
        releaseRecord();
        cleanupJob();
        return false;
    }
    if (!proxyMessage.empty()) {
        report(proxyMessage, _command_type, 0, 0);
        proxyMessage = "";
    }
    _record->Lock(sig);
    _locked = true;
    if (!_distributing) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Setting job's scheddHost to %s.\n", sig,
                 _local_host.data());
        // The job keeps its name: the id's host stays the schedd that made it.
        if (_job->id_host.empty()) _job->id_host = _job->schedd_host;
        _job->schedd_host = _local_host;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending second ack.\n", sig);
    if (!sendAck(_ack_value)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n",
                 sig, _job_id.data());
        releaseRecord();
        cleanupJob();
        return false;
    }
    return true;
}

bool RemoteJobInboundTransaction::receiveInputFiles(MzStream &s, const RemoteJobSettings &settings,
                                                    UserProxyProcess *proxy, const char *peerHost,
                                                    string &proxyMessage) {
    dprintfx(D_MUSTER, "(MUSTER) %s: Receiving cluster input files.\n", sig);
    // The control is never taken back under the job's lock: a thread
    // with the control may be waiting for the job (the central
    // manager's resend of all jobs).
    _record->UnLock(sig);
    _locked = false;
    int had = Thread::loseControl();
    int rc =
        ClusterFileStaging::receiveClusterInputFiles(settings.staging, *_job, proxy, proxyMessage);
    if (had) Thread::gainControl();
    _record->Lock(sig);
    _locked = true;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, proxyMessage.data());
        // The sending schedd stopped the relay: the failure was its
        // own, and it tells the command. Any other failure was this
        // side's, also one of this side's user proxy that was not
        // ready (-1): the command hears why from here.
        if (proxy == nullptr || !proxy->senderStopped())
            report(_prefix + proxyMessage, _command_type, -1);
        // The connection ends here unless the relay stopped where both
        // sides knew it stopped (a result of -1: the sender was not
        // ready, or was answered that a file cannot be taken). Any
        // other failure leaves a sender that may still wait: for the
        // next file's readiness, or for the third answer. Its reads
        // meet the end of the connection, which tells it the job was
        // not taken here.
        const bool atRest =
            rc == -1 && proxy != nullptr && (proxy->senderStopped() || proxy->refusedSender());
        releaseRecord();
        cleanupJob();
        if (!atRest) {
            dprintfx(D_MUSTER, "(MUSTER) %s: Closing the connection to %s for job %s.\n", sig,
                     peerHost, _job_id.data());
            s.close();
        }
        return false;
    }
    if (!proxyMessage.empty()) report(proxyMessage, _command_type, 0, 0);
    return true;
}

void RemoteJobInboundTransaction::finish(int version, MzNetProcess &process,
                                         ScheddCmReports &reports, ScheddSpoolAccess &spool,
                                         ScheddStepHost &d) {
    string message;
    int rc = process_remote_job(process, reports, spool, d, _record, message);
    if (rc == 0) {
        if (_distributing) {
            // The main cluster keeps the job; the local negotiator has it.
            // The job's lock goes first: the tree comes before a job in
            // the lock order, and the control is never taken under a job.
            if (_locked) _record->UnLock(sig);
            _locked = false;
            int had = Thread::gainControl();
            d.deleteJob(_job);
            if (!had) Thread::loseControl();
            dprintfx(D_MUSTER, "SA: delete the distributing SA job %s\n", _job_id.data());
        }
        releaseRecord();
        // The last word for the command: the job has been submitted here.
        report(message, _command_type, 0);
        if (version >= 180) {
            dprintfx(D_FULLDEBUG, "SA %s: Sending third ack.\n", sig);
            sendAck(0);
        }
        return;
    }
    report(message, _command_type, -1);
    releaseRecord();
    cleanupJob();
    if (version >= 180) sendAck(1);
}

// The phases of the conversation in the order its header describes; each
// phase that ends it has answered the sender and cleaned up.
void RemoteJobInboundTransaction::do_command() {
    ScheddStepHost *d = ScheddStepHost::current();
    ScheddIntakeHost *intake = ScheddIntakeHost::current();
    ScheddRegistry *registry = ScheddRegistry::current();
    MzStream &s = *_stream;
    const std::string peerCluster = ClusterLink::peerCluster(s);
    const char *peerHost = peer_name(_peer);
    dprintfx(D_MUSTER, "(MUSTER) %s: Receiving remote job from %s.\n", sig, peerHost);
    s.decode();
    _result = 1;
    const int version = s.remoteVersion();
    if (!receiveJob(s, version, peerCluster, peerHost)) return;
    InboundRemoteJobList guard(_job_id);
    dprintfx(D_MUSTER, "RemoteJobCmd: remote job submitting operation will be synchronized.\n");
    ScheddCmReports *reports = ScheddCmReports::current();
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    MzNetProcess *process = MzNetProcess::theMzNetProcess;
    if (!d || !intake || !registry || !reports || !spool || !process) return;

    Step *first = first_step(_job);
    classify(first, peerCluster, peerHost);
    RemoteJobSettings settings = RemoteJobSettings::current();
    if (!validArrival(first, settings)) return;

    // The owner as this cluster knows them, through the mapper when one is
    // configured; the mapper is told the cluster the link proved.
    string user = _job->credential()->user_name;
    int mapperResult = 0;
    string mappedName, mapperMessage;
    if (!settings.exits.userMapper.empty())
        mapperResult = ClusterExits::userMapperProcess(
            settings.exits, user, string(peerCluster.c_str()), mappedName, mapperMessage);

    if (!insertAndLock(*intake, *registry)) return;
    if (!mayTake(*d, s, peerCluster, settings)) return;
    if (!acceptAndKey(*intake)) return;
    // Any failure from here sends 0, tells the command and removes the job.
    if (!receiveSubmitFiles(s, *intake)) return;
    if (!mapOwner(peerCluster, settings, mapperResult, mappedName, mapperMessage)) return;

    dprintfx(D_MUSTER, "(MUSTER) %s: Executing mzuserproxy to reparse user's JCF.\n", sig);
    UserProxyProcess *proxy = nullptr;
    string proxyMessage;
    int had = Thread::loseControl();
    int rc =
        ClusterFileStaging::startUserProxy(settings.staging, *_job, s, proxyMessage, &proxy, "-w");
    if (had) Thread::gainControl();
    ProxyRelease proxyRelease{proxy};
    if (!reparsed(rc, proxyMessage)) return;
    if (!_distributing && !receiveInputFiles(s, settings, proxy, peerHost, proxyMessage)) return;
    finish(version, *process, *reports, *spool, *d);
}

// ---- the last step: the job stored and announced here

int process_remote_job(MzNetProcess &process, ScheddCmReports &reports, ScheddSpoolAccess &spool,
                       ScheddStepHost &host, ScheddJob *record, string &message) {
    static const char *psig = "processRemoteJob";
    QdJob *job = record ? record->job() : nullptr;
    if (!job) return -1;
    string id = job->id();
    dprintfx(D_MUSTER, "(MUSTER) processRemoteJob: Checking job %s for submission.\n", id.data());
    Step *first = first_step(job);
    bool distributing = first && (first->stepVars().sv_flags & StepVars::SV_DISTRIBUTED);
    ClusterInfo *info = job->clusterInfo();
    bool moved = info && info->transfer_request == 1;
    const char *name = moved ? "mzmovejob" : "mzsubmit";
    RemoteJobSettings settings = RemoteJobSettings::current();
    if (info) {
        std::string from = info->sending_cluster.data();
        std::string to = info->cluster_list.size() > 0 ? info->cluster_list[0].data()
                                                       : settings.staging.clusterName.data();
        string prefix = string(name) + ": ";
        if (!RemoteJobSettings::checkClusterClassExcludeInclude(*job, from, to, prefix, message) ||
            !RemoteJobSettings::checkClusterGroupExcludeInclude(*job, from, to, prefix, message)) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", psig, message.data());
            return -1;
        }
    }
    if (moved) {
        // Here the steps are no longer being moved: they are this
        // cluster's to run.
        UiLink<Step> *cur = nullptr;
        for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
            st->flags &= ~RemoteJobMove::STEP_BEING_MOVED;
    }
    // The port the submitting or moving command waited on belongs to the
    // cluster it came from: here nobody follows the job's steps over it
    // (its owner is mailed as for any job).
    job->api_port = 0;
    if (!distributing) {
        UiLink<Step> *cur = nullptr;
        for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur)) {
            StepVars &v = st->editStepVars();
            if (v.checkpoint != 3 && v.checkpoint != 5) continue;
            string exe = job->executables.size() > 0 ? job->executables[0] : string();
            std::string dir = exe.data();
            size_t slash = dir.rfind('/');
            dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
            if (dir.size() >= 10240) {
                message = string::format("%s: 2512-034 File %s not found.\n", name, exe.data());
                return -1;
            }
            if (!v.execute_dir.empty() && v.execute_dir_source == StepVars::EXEC_DIR_FROM_JOB &&
                dir == v.execute_dir.data()) {
                v.execute_dir = "";
                v.execute_dir_source = StepVars::EXEC_DIR_NOT_SET;
            }
            struct stat sb;
            if (v.execute_dir.empty() && !exe.empty() && stat(exe.data(), &sb) != 0) {
                message = string::format("%s: 2512-034 File %s not found.\n", name, exe.data());
                return -1;
            }
        }
        // On disk, with the files it names, before the sender hears it was
        // taken. The caller holds the job's lock: the control is kept
        // through the sync (see createCluster).
        int named = scheddSyncJobFiles(job, false);
        int had = Thread::gainControl();
        // A job processed where it was submitted is in the job queue
        // already: its record is rewritten.
        const bool here = RemoteOnLocalOutboundTransaction::processingHere();
        JobQueue *jobQueue = spool.spoolJobQueue();
        int stored = named == 0 && jobQueue ? jobQueue->store(*job, here ? 0 : 1) : -1;
        if (!had) Thread::loseControl();
        if (stored < 0) {
            dprintfx(D_ALWAYS,
                     "(MUSTER) processRemoteJob: Cannot store job %s in JobQueue. No further "
                     "processing will occur.\n",
                     id.data());
            message = string::format("%s: 2512-373 Failure storing job %s in JobQueue.\n",
                                     "mzsubmit", id.data());
            return -1;
        }
    }
    // A job processed where it was submitted is its target cluster's, not
    // this schedd's own cluster's.
    string clusterName = settings.staging.clusterName;
    if (RemoteOnLocalOutboundTransaction::processingHere() && info && info->cluster_list.size() > 0)
        clusterName = info->cluster_list[0];
    message = string::format("Job %s has been submitted to cluster \"%s\"\n", id.data(),
                             clusterName.data());
    if (!info)
        dprintfx(D_ALWAYS,
                 "(MUSTER) processRemoteJob: Could not send remote return data \"%s\" to local "
                 "outbound schedd.\n",
                 message.data());
    else if (distributing)
        dprintfx(D_MUSTER, "SA: Job %s has been submitted to cluster \"%s\"\n", id.data(),
                 clusterName.data());
    else
        dprintfx(D_MUSTER, "(MUSTER) %s: return data for command %d, rc 0: %s", psig,
                 moved ? MZ_CMD_MOVE_JOB : MZ_CMD_JOB_ARRIVED, message.data());
    // The mark of a job the main cluster distributed here goes with its
    // steps to this cluster's negotiator, in their routed flags word
    // (0x2000); the flag byte beside it stays in this process.
    if (distributing) {
        UiLink<Step> *cur = nullptr;
        for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
            st->editStepVars().flags |= 0x2000;
    }
    // From here a resend of all jobs to the negotiator carries it too.
    RemoteJobInboundTransaction::InboundRemoteJobList::handedOver(id);
    if (!queueJobNotice(process, reports, record, false))
        dprintfx(D_ALWAYS,
                 "(MUSTER) processRemoteJob: Cannot queue job %s to the central "
                 "manager.\n",
                 id.data());
    // The submission counted the steps of a job processed where it was
    // submitted.
    if (!RemoteOnLocalOutboundTransaction::processingHere()) {
        host.countSubmittedSteps(job->stepCount());
    }
    return 0;
}

// ---- ForwardRemoteJobCmd (138)

void ForwardRemoteJobInboundTransaction::set_thread_control() { Thread::loseControl(); }

thread_local bool ForwardRemoteJobInboundTransaction::_receiving = false;

bool ForwardRemoteJobInboundTransaction::receiving() { return _receiving; }

void ForwardRemoteJobInboundTransaction::do_command() {
    static const char *fsig = "virtual void ForwardRemoteJobInboundTransaction::do_command()";
    MzStream &s = *_stream;
    ScheddIntakeHost *d = ScheddIntakeHost::current();
    if (!d) {
        _result = 0;
        return;
    }
    if (!s.isAuthenticated() || !PeerIdentity::isClusterDaemon(s, MzNetProcess::theConfig)) {
        // Only a schedd of this cluster hands jobs on: the job is read
        // past, never made, and refused.
        dprintfx(D_ALWAYS | D_SECURITY,
                 "(MUSTER) %s: A job forwarded by user %s is refused: only a daemon of this "
                 "cluster forwards jobs.\n",
                 fsig, s.isAuthenticated() ? s.userName().data() : "(not authenticated)");
        s.decode();
        int zero = 0;
        _result = s.skiprecord() && (s.encode(), s.route(zero)) && s.endofrecord(1);
        return;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Receiving a job forwarded by %s.\n", fsig,
             s.userName().data());
    _receiving = true;
    int arrived = d->jobArrivedFromSubmit(s);
    _receiving = false;
    if (!arrived) _result = 0;  // the connection is closed
}

void registerForwardRemoteJobCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_FORWARD_REMOTE_JOB,
                       &CommandDriver<ForwardRemoteJobInboundTransaction>::run);
}
