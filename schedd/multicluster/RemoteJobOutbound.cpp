#include "schedd/multicluster/RemoteJobOutbound.h"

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
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepHost.h"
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

#include "schedd/multicluster/RemoteJobForward.h"
#include "schedd/multicluster/RemoteJobLocal.h"
#include "schedd/records/CountedJobRef.h"
namespace {

const char *const ctor_sig = "RemoteJobOutboundTransaction::RemoteJobOutboundTransaction()";
const char *const dtor_sig = "RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()";
const char *const send_sig = "virtual void SubmitRemoteJobOutboundTransaction::do_command()";

}  // namespace

// ---- the command waiting for the job

RemoteJobCommand RemoteJobCommand::of(const Job *job) {
    RemoteJobCommand c;
    if (!job) return c;
    if (RemoteJobMove::isMoving(job)) {
        c.where = RemoteJobMove::requesterOf(job);
        c.command = MZ_CMD_MOVE_JOB;
    } else if (job->api_port > 0 && !job->submit_host.empty()) {
        c.where.orig_host = job->submit_host;
        c.where.socket_port = job->api_port;
        c.command = MZ_CMD_JOB_ARRIVED;
    }
    return c;
}

void RemoteJobCommand::tell(int dataKind, int rc, const string &text) const {
    if (where.orig_host.empty() || where.socket_port <= 0 || where.socket_port > 65535) return;
    // Only to a machine of this cluster.
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<ConfigStanza> machine = RefHolder<ConfigStanza>::adopt(
        c ? c->get_stanza(where.orig_host.data(), STANZA_MACHINE) : nullptr,
        "RemoteJobCommand::tell()");
    if (!machine) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) The waiting command on %s is not on a machine of this cluster: its "
                 "return data for command %d, rc %d, is dropped.\n",
                 where.orig_host.data(), command, rc);
        return;
    }
    machine.release();
    RemoteCmdAnswer *a = new RemoteCmdAnswer();
    a->request_id = where.request_id;
    a->return_kind = 1;
    a->data_kind = RemoteCmdAnswer::MESSAGES;
    a->command = command;
    a->rc = rc;
    a->final_flag = dataKind == 1 ? 1 : 0;
    if (!text.empty()) a->messages.insert(text);
    dprintfx(D_MUSTER, "(MUSTER) %s return data for command %d, rc %d, queued to %s:%d.\n",
             dataKind == 1 ? "final" : "intermediate", command, rc, where.orig_host.data(),
             where.socket_port);
    CommandAnswerQueues::queue(where.orig_host.data(), where.socket_port,
                               new RemoteReturnOutboundTransaction(a), dataKind == 1);
}

void tellRemoteJobCommand(Job *job, int dataKind, int rc, const string &text) {
    if (!job) return;
    if (dataKind == 1 && !RemoteJobAnswers::claimLast(job->id())) {
        dprintfx(D_MUSTER,
                 "(MUSTER) The last answer for job %s was given already: rc %d is not sent.\n",
                 job->id().data(), rc);
        return;
    }
    if (RemoteJobMove::isMoving(job)) {
        RemoteJobMove::report(job, dataKind, rc, text);
        return;
    }
    RemoteJobCommand c = RemoteJobCommand::of(job);
    if (dataKind == 1) job->api_port = 0;
    c.tell(dataKind, rc, text);
}

// ---- the queues toward other clusters' schedds

std::mutex RemoteScheddQueues::_lock;
std::map<std::string, MachineQueue *> RemoteScheddQueues::_queues;
int RemoteScheddQueues::_retry_delay_ms = MachineQueue::DEFAULT_RETRY_DELAY_MS;

bool RemoteScheddQueues::enQueue(const std::string &cluster, const std::string &host,
                                 OutboundTransAction *tx) {
    static const char *sig = "RemoteScheddQueues::enQueue()";
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster.c_str()), sig);
    if (!c || c->secure_port <= 0) return false;
    std::string key = cluster + "/" + host + ":" + std::to_string(c->secure_port);
    MachineQueue *q;
    RefHolder<MachineQueue> q_ref;  // taken under the lock, so that clear() cannot free it
    {
        std::lock_guard<std::mutex> hold(_lock);
        auto it = _queues.find(key);
        if (it == _queues.end()) {
            q = new MachineQueue(host.c_str(), c->secure_port, MZ_SOCKET_STREAM);
            q->setRetryDelay(_retry_delay_ms);
            q->setConnectTimeout(10000);
            q->setTimeout(60000);
            q->setLinkOpener([cluster](int fd, int timeoutMs, std::string &why) -> FileDesc * {
                std::shared_ptr<ClusterKeys> k = ClusterCmQueue::keys();
                if (!k) {
                    ::close(fd);
                    why = "this process has no cluster key material";
                    return nullptr;
                }
                return ClusterLink::connect(fd, *k, cluster, timeoutMs, why);
            });
            _queues[key] = q;
        } else {
            q = it->second;
        }
        q_ref = RefHolder<MachineQueue>(q, sig);
    }
    // The queue speaks to the host in the form its last known version
    // accepts (this schedd's own when none is known).
    RefHolder<Machine> m = RefHolder<Machine>::adopt(PeerScheddVersions::machineOf(host), sig);
    q->enQueue(tx, m.get());
    return true;
}

void RemoteScheddQueues::clear() {
    RemoteOnLocalOutboundTransaction::stopQueue();
    std::map<std::string, MachineQueue *> queues;
    {
        std::lock_guard<std::mutex> hold(_lock);
        queues.swap(_queues);
    }
    for (auto &q : queues) q.second->rel_ref("RemoteScheddQueues::clear()");
}

void RemoteScheddQueues::setRetryDelay(int ms) {
    std::lock_guard<std::mutex> hold(_lock);
    _retry_delay_ms = ms;
}

// ---- the transaction

// A spool file of the job by its key.
std::string RemoteJobOutboundTransaction::spoolFile(const RemoteJobSettings &s, const char *fmt,
                                                    int key, int index) {
    char buf[1024];
    int n = snprintf(buf, sizeof buf, fmt, s.staging.spoolDir.data(), key, index);
    return n < 0 || n >= int(sizeof buf) ? std::string() : std::string(buf);
}

bool RemoteJobOutboundTransaction::sendSpoolFile(MzStream &s, const std::string &path) {
    if (path.empty()) return false;
    FileDesc *fd = FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd) return false;
    NetFile f(path.c_str(), fd, &s);
    bool ok = f.send() >= 0;
    delete fd;
    return ok;
}

bool RemoteJobOutboundTransaction::readAck(MzStream &s, int &value) {
    s.decode();
    bool ok = s.skiprecord() && s.route(value);
    return ok;
}

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int code, ScheddJob *record,
                                                           const std::vector<std::string> &targets,
                                                           const std::string &cluster,
                                                           const string &commandName)
    : OutboundTransAction(code, MZ_SOCKET_STREAM),
      _targets(targets),
      _cluster(cluster),
      _record(record),
      _command_name(commandName) {
    if (_record) {
        int n = _record->get_ref(ctor_sig);
        _job = _record->job();
        if (_job) _job_id = _job->id();
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", ctor_sig,
                 _job_id.data(), n);
    }
    ClusterInfo *info = _job ? _job->clusterInfo() : nullptr;
    _return_code = info && info->transfer_request == 1 ? MZ_CMD_MOVE_JOB : MZ_CMD_JOB_ARRIVED;
    // What the job is as it leaves: the move's end may come (144) while it
    // is still being sent, and change what the job says of itself.
    _moving = RemoteJobMove::isMoving(_job);
    _copy = _moving && !RemoteJobMove::isOwnMove(_job_id);
    if (_copy) RemoteJobMove::forwardedCopy(_job_id, true);
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() {
    if (_copy) RemoteJobMove::forwardedCopy(_job_id, false);
    if (!_record) return;
    releaseJobRef(_record, dtor_sig, _job_id);
}

int RemoteJobOutboundTransaction::reInit(int) {
    // A transaction that ended the job's journey and then lost its
    // connection (or ended it, after the inbound schedd did) is not an
    // attempt that failed, and has nothing more to send: the queue lets it
    // go as done, without the log line of a give-up. Run once more, it
    // would put its command code alone on the next connection, ahead of
    // the next transaction's.
    if (_cleaned) return OutboundTransAction::REINIT_DONE;
    _attempts++;
    if (_index < _targets.size()) _target = _targets[_index];
    if (++_retry <= _retry_limit) return 1;
    dprintfx(D_ALWAYS,
             "(MUSTER) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, "
             "%d times.\n",
             _job_id.data(), _target.c_str(), _retry);
    int moved = reQueueTx();
    if (moved != 0) return moved;
    _message = string::format("%s: 2539-837 The job %s failed to connect to the remote Schedd.\n",
                              _command_name.data(), _job_id.data());
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", "RemoteJobOutboundTransaction::reInit()",
             _message.data());
    dprintfx(D_MUSTER, "(MUSTER) return data for command %d, rc -2: %s", _return_code,
             _message.data());
    if (_distributing) {
        dprintfx(D_FULLDEBUG, "SA: distributing scale across job failed\n");
        reportDistributeFail(0);
    } else {
        _failure_code = -2;
        cleanupJob(-1);
    }
    return 0;
}

void RemoteJobOutboundTransaction::cleanupJob(int rc) {
    ScheddStepHost *host = ScheddStepHost::current();
    if (_cleaned || !host || !_job) return;
    _cleaned = true;
    if (_moving) {
        // A moved job stays at its own schedd until the outcome of the move
        // reaches it (RemoveMovedJob: from here when the cluster it went to
        // gave its final answer, or below when sending it failed for good).
        // The copy another schedd of this cluster forwarded here to send on
        // goes either way once the waiting command is told.
        if (rc == 0) {
            // The command hears the outcome from the inbound schedd.
            dprintfx(
                D_MUSTER, "(MUSTER) Job %s was handed to cluster %s; %s.\n", _job_id.data(),
                _cluster.c_str(),
                _copy ? "the copy forwarded here goes" : "it stays here until that cluster has it");
        } else {
            string text = _message.empty() ? string::format(
                                                 "%s: 2512-374 Error occured processing remote job "
                                                 "%s.\n",
                                                 _command_name.data(), _job_id.data())
                                           : _message;
            if (_copy) {
                // The job's own schedd undoes its move and releases the
                // hold; the command is told from here unless the inbound
                // schedd tells it.
                if (!_inbound_tells) RemoteJobMove::report(_job, 1, -1, text);
                RemoveMovedJobOutboundTransaction::send(_job_id, -1, string(_cluster.c_str()),
                                                        _job->schedd_host,
                                                        "RemoteJobOutboundTransaction::cleanupJob");
            } else {
                RemoteJobMove::failed(_job, -1, text, "RemoteJobOutboundTransaction::cleanupJob",
                                      !_inbound_tells);
            }
        }
        if (!_copy) return;
    } else if (rc == 0 || _inbound_tells) {
        // Handed over, or refused there: the inbound schedd tells the
        // submitting command the outcome in its own words (RemoteJobAnswers).
        dprintfx(D_MUSTER, "(MUSTER) The outcome of job %s is the inbound schedd's to tell.\n",
                 _job_id.data());
    } else {
        tellRemoteJobCommand(_job, 1, _failure_code,
                             _message.empty()
                                 ? string::format("%s: 2512-374 Error occured processing remote "
                                                  "job %s.\n",
                                                  _command_name.data(), _job_id.data())
                                 : _message);
    }
    host->clearSpoolDirectory(_job, 1);
    int had = Thread::gainControl();
    JobQueue *queue = ScheddSpoolAccess::current()->spoolJobQueue();
    if (queue && queue->terminate(*_job) < 0)
        dprintfx(D_ALWAYS, "(MUSTER) Cannot remove job %s from JobQueue (errno %d).\n",
                 _job_id.data(), errno);
    host->deleteJob(_job);
    if (!had) Thread::loseControl();
    dprintfx(D_MUSTER, "(MUSTER) The local copy of job %s is removed.\n", _job_id.data());
}

int SubmitRemoteJobOutboundTransaction::reQueueTx() {
    static const char *sig = "virtual int SubmitRemoteJobOutboundTransaction::reQueueTx()";
    if (++_index >= _targets.size()) return 0;
    if (RemoteJobSettings::isThisSchedd(_targets[_index], _cluster)) {
        // The next inbound schedd is this one: the work is done here, and
        // that transaction tries no other schedd.
        _targets.clear();
        _index = 0;
        RemoteOnLocalOutboundTransaction *local = new RemoteOnLocalOutboundTransaction(
            MZ_CMD_REMOTE_JOB, _record, std::vector<std::string>(), _cluster, _command_name);
        RefHolder<RemoteOnLocalOutboundTransaction> hold(local, sig);
        return RemoteOnLocalOutboundTransaction::enQueue(local) ? 2 : 0;
    }
    _retry = 0;
    if (!RemoteScheddQueues::enQueue(_cluster, _targets[_index], this)) return 0;
    return 2;
}

namespace {

// What the inbound schedd's first answer other than 1 means, for the log.
void log_first_refusal(int ack, const std::string &target, const string &jobId) {
    switch (ack) {
        case 2:
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: Remote Schedd %s received an invalid copy of Job %s.\n",
                     send_sig, target.c_str(), jobId.data());
            break;
        case 3:
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: Remote Schedd %s was unable to insert Job %s into its Schedd "
                     "BTrees.\n",
                     send_sig, target.c_str(), jobId.data());
            break;
        case 4:
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: Remote Schedd %s was unable to find recently arrived job %s "
                     "in its job tree.\n",
                     send_sig, target.c_str(), jobId.data());
            break;
        case 5:
            dprintfx(D_ALWAYS,
                     "%s: 2512-258 Remote Schedd %s is not configured as an inbound_hosts for "
                     "this cluster.\n",
                     "mzsubmit", target.c_str());
            break;
        case 6:
            dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s is in the drained state.\n", send_sig,
                     target.c_str());
            break;
        default:
            break;
    }
}

}  // namespace

bool SubmitRemoteJobOutboundTransaction::sendJob(MzStream &s, bool peer180) {
    // What the inbound schedd says of the job comes back on its own
    // (RemoteJobAnswers): the job is recorded as it leaves.
    if (!_distributing) {
        RemoteJobAnswers::expect(_job_id, _cluster, _job->submit_host, _job->api_port,
                                 RemoteJobCommand::of(_job), _job->schedd_host, _expected);
        _expected = true;
    }
    int distributing = _distributing;
    if (peer180 && !(_result = s.route(distributing))) {
        dprintfx(D_ALWAYS, "SA:  %s: Error sending distributing %d to remote Schedd %s.\n",
                 send_sig, distributing, _target.c_str());
        return false;
    }
    Element *e = _job;
    if (!(_result = Element::route_encode(s, e))) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending remote job %s to remote Schedd %s.\n",
                 send_sig, _job_id.data(), _target.c_str());
        return false;
    }
    if (!(_result = s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending endofrecord.\n", send_sig);
        return false;
    }
    return true;
}

bool SubmitRemoteJobOutboundTransaction::firstAck(MzStream &s, bool &locked) {
    dprintfx(D_MUSTER, "%s: Receiving first ack.\n", send_sig);
    int ack = 1;
    if (!(_result = readAck(s, ack))) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote inbound "
                 "Schedd.\n",
                 send_sig, _job_id.data());
        return false;
    }
    if (ack == 1) return true;
    log_first_refusal(ack, _target, _job_id);
    // The refusal is the inbound schedd's to tell, in its own words.
    _inbound_tells = true;
    locked = false;
    _record->UnLock(send_sig);
    // Not inserted or drained: the cluster may take it later.
    reportDistributeFail(ack == 3 || ack == 6 ? 1 : 0);
    if (!_distributing) cleanupJob(-1);
    return false;
}

void SubmitRemoteJobOutboundTransaction::recordTaken(const RemoteJobSettings &settings) {
    // Taken there: its output files are awaited here, for this owner and
    // at these paths only.
    SentRemoteJobs::Entry awaited;
    if (!_distributing && SentRemoteJobs::entryOf(*_job, _cluster.c_str(), awaited)) {
        int rc = SentRemoteJobs::record(settings.staging.spoolDir, _job_id, awaited);
        if (rc != 0)
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: The record of job %s cannot be stored (errno %d); its output "
                     "files will be refused.\n",
                     send_sig, _job_id.data(), rc);
    }
    // Not the message text: a failure from here on names its own reason.
    const string assigned = string::format("Job %s assigned to remote inbound Schedd %s.\n",
                                           _job_id.data(), _target.c_str());
    dprintfx(D_MUSTER, "(MUSTER) return data for command %d, rc 0: %s", command(), assigned.data());
    if (!_distributing) tellRemoteJobCommand(_job, 0, 0, assigned);
}

bool SubmitRemoteJobOutboundTransaction::sendSubmitFiles(MzStream &s,
                                                         const RemoteJobSettings &settings,
                                                         bool &locked) {
    dprintfx(D_MUSTER, "%s: Sending executables.\n", send_sig);
    s.encode();
    bool sent = true;
    for (int i = 0; i < _job->executables.size() && sent && !_distributing; i++)
        sent = sendSpoolFile(s, spoolFile(settings, "%s/job%06d.ickpt.%d", _job->queue_key, i));
    if (!sent) {
        _message = string::format(
            "%s: 2539-838 The remote Schedd %s cannot receive the executables from the outbound "
            "Schedd for job %s.\n",
            _command_name.data(), _target.c_str(), _job_id.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", send_sig, _message.data());
        locked = false;
        _record->UnLock(send_sig);
        cleanupJob(-1);
        return false;
    }
    dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", send_sig);
    if (!sendSpoolFile(s, spoolFile(settings, "%s/job%06d.jcf", _job->queue_key, 0))) {
        _message = string::format(
            "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
            "Schedd for job %s.\n",
            _command_name.data(), _target.c_str(), _job_id.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", send_sig, _message.data());
        locked = false;
        _record->UnLock(send_sig);
        reportDistributeFail(0);
        if (!_distributing) cleanupJob(-1);
        return false;
    }
    int ack2 = 1;
    if (!readAck(s, ack2)) {
        // The inbound schedd has the job's files: it is not sent again.
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cannot receive acknowledgement for job %s executables from remote "
                 "inbound Schedd.\n",
                 send_sig, _job_id.data());
        locked = false;
        _record->UnLock(send_sig);
        if (!_distributing) cleanupJob(-1);
        return false;
    }
    if (ack2 == 0) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Received an ack indicating the remote inbound Schedd encountered an "
                 "error during routing of data for remote job %s.\n",
                 send_sig, _job_id.data());
        _inbound_tells = true;
        locked = false;
        _record->UnLock(send_sig);
        reportDistributeFail(0);
        if (!_distributing) cleanupJob(-1);
        return false;
    }
    return true;
}

bool SubmitRemoteJobOutboundTransaction::sendInputFiles(MzStream &s,
                                                        const RemoteJobSettings &settings,
                                                        int &regainHad, bool &locked) {
    string text;
    int rc = 0;
    bool refused = false;
    if (!_distributing) {
        dprintfx(D_MUSTER, "%s: Sending cluster input files.\n", send_sig);
        if (Thread::loseControl()) regainHad = 1;
        rc = ClusterFileStaging::sendClusterInputFiles(settings.staging, *_job, s, text, &refused);
    }
    if (rc == 0) return true;
    dprintfx(D_ALWAYS, "%s: %s", send_sig, text.data());
    locked = false;
    _record->UnLock(send_sig);
    // The inbound schedd answered that it could not take a file (-1),
    // or it ended the connection (it failed to take the files): the
    // failure was there, and it tells the command why. Any other
    // failure was this side's: the command hears it from here.
    const bool closed = s.closedByPeer();
    if (closed)
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Remote Schedd %s closed the connection: it did not take the "
                 "cluster input files of job %s.\n",
                 send_sig, _target.c_str(), _job_id.data());
    const bool theirs = (rc == -1 && refused) || closed;
    if (theirs) _inbound_tells = true;
    // A relay that failed otherwise than by a refusal both sides know
    // of leaves the connection in no known place: it is ended, as it
    // is once the inbound schedd ended it (the queue's next
    // transaction goes on a new connection).
    if (rc != -1 || closed) s.close();
    _message = !text.empty() ? text
                             : string::format(
                                   "%s: The cluster input files of job %s could not be sent "
                                   "to the remote Schedd %s.\n",
                                   _command_name.data(), _job_id.data(), _target.c_str());
    if (!theirs && !RemoteJobMove::isMoving(_job)) tellRemoteJobCommand(_job, 1, -1, _message);
    // A moved job stays here: its move failed. A submitted one goes.
    cleanupJob(RemoteJobMove::isMoving(_job) ? -1 : 0);
    return false;
}

bool SubmitRemoteJobOutboundTransaction::thirdAck(MzStream &s, bool &locked) {
    dprintfx(D_FULLDEBUG, "%s: Receiving third ack.\n", send_sig);
    int ack3 = 0;
    bool read3 = readAck(s, ack3);
    // The inbound schedd ends the connection instead of an answer when
    // the input files failed there: the job was not taken.
    if (!read3 && s.closedByPeer()) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Remote Schedd %s closed the connection: it did not take the "
                 "cluster input files of job %s.\n",
                 send_sig, _target.c_str(), _job_id.data());
        read3 = true;
        ack3 = 1;
        // This side of it ends too: the queue's next transaction goes
        // on a new connection.
        s.close();
    }
    if (!read3) {
        dprintfx(D_ALWAYS,
                 "SA: %s: Cannot receive acknowledgement for job %s from remote inbound "
                 "Schedd.\n",
                 send_sig, _job_id.data());
        // The job and its files are there: it is not sent again, and
        // the submitting command is told that its outcome is unknown.
        if (!_distributing && !RemoteJobMove::isMoving(_job))
            tellRemoteJobCommand(
                _job, 1, -1,
                string::format("%s: The remote Schedd %s did not say whether it took job %s; "
                               "look it up with mzq -X %s.\n",
                               _command_name.data(), _target.c_str(), _job_id.data(),
                               _cluster.c_str()));
    } else if (ack3 != 0) {
        dprintfx(D_ALWAYS, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n",
                 send_sig, _target.c_str(), _job_id.data());
        reportDistributeFail(0);
        if (!_distributing) {
            // The inbound schedd tells the command why.
            _inbound_tells = true;
            locked = false;
            _record->UnLock(send_sig);
            cleanupJob(-1);
            return false;
        }
    } else {
        dprintfx(D_MUSTER, "(MUSTER) Job %s has been submitted to cluster \"%s\".\n",
                 _job_id.data(), _cluster.c_str());
    }
    return true;
}

void SubmitRemoteJobOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    _target = _index < _targets.size() ? _targets[_index] : std::string();
    _result = 1;
    // Ended before (its connection closed after it was done): nothing is
    // sent again.
    if (!_job || _cleaned) return;
    s.setRouteFlag(routeFlag());
    dprintfx(D_MUSTER | D_SCHEDD, "(MUSTER) %s: Sending job %s to remote Schedd %s.\n", send_sig,
             _job_id.data(), _target.c_str());
    RemoteJobSettings settings = RemoteJobSettings::current();
    // Given up for the file transfer, the control is taken back only once
    // the job's lock is released (declared first, it is ended last).
    struct Regain {
        int had = 0;
        ~Regain() {
            if (had) Thread::gainControl();
        }
    } regain;
    // The job's lock is taken, and the job sent, without the control: the
    // sends of a distribution (one per cluster, each on its own queue)
    // share the job, and one that holds its lock takes the control back
    // with its peer's answer.
    regain.had = Thread::loseControl();
    _record->Lock(send_sig);
    struct Unlock {
        ScheddJob *r;
        bool locked = true;
        ~Unlock() {
            if (locked) r->UnLock(send_sig);
        }
    } unlock{_record};
    s.encode();
    bool peer180 = s.remoteVersion() >= 180;
    // Each phase that ends the conversation has released the job's lock
    // where it had to and cleaned up.
    if (!sendJob(s, peer180)) return;
    if (!firstAck(s, unlock.locked)) return;
    recordTaken(settings);
    if (!sendSubmitFiles(s, settings, unlock.locked)) return;
    if (!sendInputFiles(s, settings, regain.had, unlock.locked)) return;
    if (peer180 && !thirdAck(s, unlock.locked)) return;
    unlock.locked = false;
    _record->UnLock(send_sig);
    // A moved job stays here after this (the outcome of its move ends it):
    // it is marked as handed over first, so that a restart does not send
    // it again.
    if (!_distributing && _moving) RemoteJobAnswers::handOver(_job_id);
    // A distributed job stays: the main cluster keeps it.
    if (!_distributing) cleanupJob(0);
}
