// Forwarding a job to an outbound schedd of this cluster
// (RemoteJobForward.h).
#include "schedd/multicluster/RemoteJobForward.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/ClusterCmQueue.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/multicluster/ClusterExits.h"
#include "schedd/multicluster/ClusterFileStaging.h"
#include "schedd/multicluster/CommandAnswerQueues.h"
#include "schedd/multicluster/PeerScheddVersions.h"
#include "schedd/multicluster/RemoteCmdExecute.h"
#include "schedd/multicluster/RemoteJobAnswers.h"
#include "schedd/multicluster/RemoteJobCopyBack.h"
#include "schedd/multicluster/RemoteJobEnd.h"
#include "schedd/multicluster/RemoteJobIntake.h"
#include "schedd/multicluster/RemoteJobMove.h"
#include "schedd/multicluster/RemoteJobSettings.h"
#include "schedd/multicluster/UserProxyProcess.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/ScheddJob.h"

// ---- forwarding a job to an outbound schedd of this cluster (138)

std::mutex ForwardRemoteJobOutboundTransaction::_lock;
std::map<std::string, MachineQueue *> ForwardRemoteJobOutboundTransaction::_queues;

bool ForwardRemoteJobOutboundTransaction::enQueue(const std::string &host,
                                                  OutboundTransAction *tx) {
    static const char *sig = "ForwardRemoteJobOutboundTransaction::enQueue()";
    MzNetProcess *process = ScheddRegistry::current() ? MzNetProcess::theMzNetProcess : nullptr;
    if (!process || host.empty()) return false;
    MachineQueue *q;
    RefHolder<MachineQueue> held;
    {
        std::lock_guard<std::mutex> hold(_lock);
        auto it = _queues.find(host);
        if (it == _queues.end()) {
            q = new MachineQueue(host.c_str(), process->scheddPort(), MZ_SOCKET_STREAM);
            q->setTimeout(60000);
            _queues[host] = q;
        } else {
            q = it->second;
        }
        held = RefHolder<MachineQueue>(q, sig);
    }
    q->enQueue(tx, nullptr);
    held.release();
    return true;
}

bool ForwardRemoteJobOutboundTransaction::forward(ScheddJob *record,
                                                  const std::vector<string> &hosts,
                                                  const char *commandName) {
    static const char *sig = "ForwardRemoteJobOutboundTransaction::forward()";
    std::vector<std::string> targets;
    for (const string &h : hosts) targets.push_back(h.data());
    if (!record || targets.empty()) return false;
    ClusterInfo *info = record->job() ? record->job()->clusterInfo() : nullptr;
    std::string cluster = info && info->cluster_list.size() > 0 ? info->cluster_list[0].data() : "";
    RefHolder<ForwardRemoteJobOutboundTransaction> tx(
        new ForwardRemoteJobOutboundTransaction(MZ_CMD_FORWARD_REMOTE_JOB, record, targets, cluster,
                                                string(commandName)),
        sig);
    bool queued = enQueue(targets[0], tx.get());
    tx.release();
    return queued;
}

int ForwardRemoteJobOutboundTransaction::reQueueTx() {
    ScheddRegistry *d = ScheddRegistry::current();
    Vector<string> own(0, 5);
    if (d) own.insert(d->scheddHostName());
    while (++_index < _targets.size()) {
        if (RemoteJobSettings::hostIn(_targets[_index], own)) continue;
        _retry = 0;
        return enQueue(_targets[_index], this) ? 2 : 0;
    }
    return 0;
}

void ForwardRemoteJobOutboundTransaction::do_command() {
    static const char *fsig = "ForwardRemoteJobOutboundTransaction";
    MzStream &s = *_stream;
    _target = _index < _targets.size() ? _targets[_index] : std::string();
    _result = 1;
    if (!_job || _cleaned) return;
    dprintfx(D_MUSTER | D_SCHEDD, "(MUSTER) %s: Job %s queued to Schedd %s.\n", fsig,
             _job_id.data(), _target.c_str());
    s.setRouteFlag(routeFlag());
    RemoteJobSettings settings = RemoteJobSettings::current();
    auto fail = [&] {
        _message = string::format("%s: 2512-374 Error occured processing remote job %s.\n",
                                  _command_name.data(), _job_id.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fsig, _message.data());
        cleanupJob(-1);
    };
    s.encode();
    Element *e = _job;
    if (!(_result = Element::route_encode(s, e))) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending remote job %s to Schedd %s.\n", fsig,
                 _job_id.data(), _target.c_str());
        return;
    }
    if (!(_result = s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending endofrecord.\n", fsig);
        return;
    }
    int ack = 1;
    if (!(_result = readAck(s, ack))) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive acknowledgement for job %s from Schedd.\n",
                 fsig, _job_id.data());
        return;
    }
    if (ack == FORWARD_BUSY) {
        // An earlier forward of this move is still being taken in there:
        // once it has ended one way or the other, this one is answered.
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Schedd %s is still taking in job %s from an earlier forward; it is "
                 "forwarded again later.\n",
                 fsig, _target.c_str(), _job_id.data());
        _result = 0;
        return;
    }
    if (ack == FORWARD_HELD_ALREADY) {
        // Forwarded before (this schedd restarted before it heard the
        // forward end): the outbound schedd sends that copy on, or did.
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Schedd %s has job %s from an earlier forward; the move's outcome "
                 "comes from there.\n",
                 fsig, _target.c_str(), _job_id.data());
        if (_moving && !_copy) RemoteJobMove::forwarded(_job_id, true);
        return;
    }
    if (ack != 1) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Received ack %d indicating an error from the Schedd.\n",
                 fsig, ack);
        fail();
        return;
    }
    s.encode();
    bool sent = true;
    for (int i = 0; i < _job->executables.size() && sent; i++)
        sent = sendSpoolFile(s, spoolFile(settings, "%s/job%06d.ickpt.%d", _job->queue_key, i));
    if (!sent) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error routing executables.\n", fsig);
        fail();
        return;
    }
    int follows = 1;
    if (!s.route(follows)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending users JCF status to Schedd %s.\n", fsig,
                 _target.c_str());
        fail();
        return;
    }
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending endofrecord.\n", fsig);
        fail();
        return;
    }
    dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", fsig);
    if (!sendSpoolFile(s, spoolFile(settings, "%s/job%06d.jcf", _job->queue_key, 0))) {
        _message = string::format(
            "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
            "Schedd for job %s.\n",
            _command_name.data(), _target.c_str(), _job_id.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fsig, _message.data());
        cleanupJob(-1);
        return;
    }
    int ack2 = 1;
    if (!readAck(s, ack2)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cannot receive acknowledgement for job %s executables from remote "
                 "inbound Schedd.\n",
                 fsig, _job_id.data());
        return;
    }
    if (ack2 == 0) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Received an ack indicating an error from the remote inbound "
                 "Schedd.\n",
                 fsig);
        fail();
        return;
    }
    // Forwarded: the job stays here until its cluster has it. A restart
    // from now on leaves it to the outcome the outbound schedd passes on.
    if (_moving && !_copy && !RemoteJobMove::forwarded(_job_id, true))
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: The end of the forward of job %s cannot be recorded; after a "
                 "restart it is forwarded again.\n",
                 fsig, _job_id.data());
    dprintfx(D_MUSTER, "(MUSTER) %s: Job %s forwarded to Schedd %s.\n", fsig, _job_id.data(),
             _target.c_str());
}
