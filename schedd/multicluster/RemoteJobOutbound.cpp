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
#include "schedd/daemon/QdDaemon.h"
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

namespace {

const char *const ctor_sig = "RemoteJobOutboundTransaction::RemoteJobOutboundTransaction()";
const char *const dtor_sig = "RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()";
const char *const send_sig = "virtual void SubmitRemoteJobOutboundTransaction::do_command()";

// A spool file of the job by its key.
std::string spool_file(const RemoteJobSettings &s, const char *fmt, int key, int index) {
    char buf[1024];
    int n = snprintf(buf, sizeof buf, fmt, s.staging.spoolDir.data(), key, index);
    return n < 0 || n >= int(sizeof buf) ? std::string() : std::string(buf);
}

// One spooled file on the stream; false when it cannot be read or sent.
bool send_spool_file(MzStream &s, const std::string &path) {
    if (path.empty()) return false;
    FileDesc *fd = FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd) return false;
    NetFile f(path.c_str(), fd, &s);
    bool ok = f.send() >= 0;
    delete fd;
    return ok;
}

bool read_ack(MzStream &s, int &value) {
    s.decode();
    bool ok = s.skiprecord() && s.route(value);
    return ok;
}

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
    MzConfig *c = QdDaemon::theConfig;
    ConfigStanza *machine = c ? c->get_stanza(where.orig_host.data(), STANZA_MACHINE) : nullptr;
    if (!machine) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) The waiting command on %s is not on a machine of this cluster: its "
                 "return data for command %d, rc %d, is dropped.\n",
                 where.orig_host.data(), command, rc);
        return;
    }
    machine->rel_ref("RemoteJobCommand::tell()");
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
        q->get_ref(sig);
    }
    // The queue speaks to the host in the form its last known version
    // accepts (this schedd's own when none is known).
    Machine *m = PeerScheddVersions::machineOf(host);
    q->enQueue(tx, m);
    if (m) m->rel_ref(sig);
    q->rel_ref(sig);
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
    int n = _record->rel_ref(dtor_sig);
    if (n > 0)
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", dtor_sig,
                 _job_id.data(), n);
    else
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", dtor_sig,
                 _job_id.data(), n);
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
    QdDaemon *d = QdDaemon::theQdDaemon;
    if (_cleaned || !d || !_job) return;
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
    d->clearSpoolDirectory(_job, 1);
    int had = Thread::gainControl();
    if (d->jobQueue && d->jobQueue->terminate(*_job) < 0)
        dprintfx(D_ALWAYS, "(MUSTER) Cannot remove job %s from JobQueue (errno %d).\n",
                 _job_id.data(), errno);
    d->deleteJob(_job);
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
        local->get_ref(sig);
        bool queued = RemoteOnLocalOutboundTransaction::enQueue(local);
        local->rel_ref(sig);
        return queued ? 2 : 0;
    }
    _retry = 0;
    if (!RemoteScheddQueues::enQueue(_cluster, _targets[_index], this)) return 0;
    return 2;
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
        return;
    }
    Element *e = _job;
    if (!(_result = Element::route_encode(s, e))) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending remote job %s to remote Schedd %s.\n",
                 send_sig, _job_id.data(), _target.c_str());
        return;
    }
    if (!(_result = s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending endofrecord.\n", send_sig);
        return;
    }
    dprintfx(D_MUSTER, "%s: Receiving first ack.\n", send_sig);
    int ack = 1;
    if (!(_result = read_ack(s, ack))) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote inbound "
                 "Schedd.\n",
                 send_sig, _job_id.data());
        return;
    }
    if (ack != 1) {
        switch (ack) {
            case 2:
                dprintfx(D_ALWAYS,
                         "(MUSTER) %s: Remote Schedd %s received an invalid copy of Job %s.\n",
                         send_sig, _target.c_str(), _job_id.data());
                break;
            case 3:
                dprintfx(
                    D_ALWAYS,
                    "(MUSTER) %s: Remote Schedd %s was unable to insert Job %s into its Schedd "
                    "BTrees.\n",
                    send_sig, _target.c_str(), _job_id.data());
                break;
            case 4:
                dprintfx(D_ALWAYS,
                         "(MUSTER) %s: Remote Schedd %s was unable to find recently arrived job %s "
                         "in its job tree.\n",
                         send_sig, _target.c_str(), _job_id.data());
                break;
            case 5:
                dprintfx(D_ALWAYS,
                         "%s: 2512-258 Remote Schedd %s is not configured as an inbound_hosts for "
                         "this cluster.\n",
                         "mzsubmit", _target.c_str());
                break;
            case 6:
                dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s is in the drained state.\n",
                         send_sig, _target.c_str());
                break;
            default:
                break;
        }
        // The refusal is the inbound schedd's to tell, in its own words.
        _inbound_tells = true;
        unlock.locked = false;
        _record->UnLock(send_sig);
        // Not inserted or drained: the cluster may take it later.
        reportDistributeFail(ack == 3 || ack == 6 ? 1 : 0);
        if (!_distributing) cleanupJob(-1);
        return;
    }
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
    dprintfx(D_MUSTER, "%s: Sending executables.\n", send_sig);
    s.encode();
    bool sent = true;
    for (int i = 0; i < _job->executables.size() && sent && !_distributing; i++)
        sent = send_spool_file(s, spool_file(settings, "%s/job%06d.ickpt.%d", _job->queue_key, i));
    if (!sent) {
        _message = string::format(
            "%s: 2539-838 The remote Schedd %s cannot receive the executables from the outbound "
            "Schedd for job %s.\n",
            _command_name.data(), _target.c_str(), _job_id.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", send_sig, _message.data());
        unlock.locked = false;
        _record->UnLock(send_sig);
        cleanupJob(-1);
        return;
    }
    dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", send_sig);
    if (!send_spool_file(s, spool_file(settings, "%s/job%06d.jcf", _job->queue_key, 0))) {
        _message = string::format(
            "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
            "Schedd for job %s.\n",
            _command_name.data(), _target.c_str(), _job_id.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", send_sig, _message.data());
        unlock.locked = false;
        _record->UnLock(send_sig);
        reportDistributeFail(0);
        if (!_distributing) cleanupJob(-1);
        return;
    }
    int ack2 = 1;
    if (!read_ack(s, ack2)) {
        // The inbound schedd has the job's files: it is not sent again.
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cannot receive acknowledgement for job %s executables from remote "
                 "inbound Schedd.\n",
                 send_sig, _job_id.data());
        unlock.locked = false;
        _record->UnLock(send_sig);
        if (!_distributing) cleanupJob(-1);
        return;
    }
    if (ack2 == 0) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Received an ack indicating the remote inbound Schedd encountered an "
                 "error during routing of data for remote job %s.\n",
                 send_sig, _job_id.data());
        _inbound_tells = true;
        unlock.locked = false;
        _record->UnLock(send_sig);
        reportDistributeFail(0);
        if (!_distributing) cleanupJob(-1);
        return;
    }
    string text;
    int rc = 0;
    bool refused = false;
    if (!_distributing) {
        dprintfx(D_MUSTER, "%s: Sending cluster input files.\n", send_sig);
        if (Thread::loseControl()) regain.had = 1;
        rc = ClusterFileStaging::sendClusterInputFiles(settings.staging, *_job, s, text, &refused);
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: %s", send_sig, text.data());
        unlock.locked = false;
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
        return;
    }
    if (peer180) {
        dprintfx(D_FULLDEBUG, "%s: Receiving third ack.\n", send_sig);
        int ack3 = 0;
        bool read3 = read_ack(s, ack3);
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
                unlock.locked = false;
                _record->UnLock(send_sig);
                cleanupJob(-1);
                return;
            }
        } else {
            dprintfx(D_MUSTER, "(MUSTER) Job %s has been submitted to cluster \"%s\".\n",
                     _job_id.data(), _cluster.c_str());
        }
    }
    unlock.locked = false;
    _record->UnLock(send_sig);
    // A moved job stays here after this (the outcome of its move ends it):
    // it is marked as handed over first, so that a restart does not send
    // it again.
    if (!_distributing && _moving) RemoteJobAnswers::handOver(_job_id);
    // A distributed job stays: the main cluster keeps it.
    if (!_distributing) cleanupJob(0);
}

// ---- sending a job

namespace {

// A SubmitRemoteJobOutboundTransaction on the queue toward the first of
// targets; false when the cluster has no port for other clusters.
bool queue_submit(ScheddJob *record, const std::vector<std::string> &targets,
                  const std::string &cluster, const string &commandName) {
    static const char *sig = "queue_submit()";
    SubmitRemoteJobOutboundTransaction *tx = new SubmitRemoteJobOutboundTransaction(
        MZ_CMD_REMOTE_JOB, record, targets, cluster, commandName);
    tx->get_ref(sig);
    bool queued = RemoteScheddQueues::enQueue(cluster, targets[0], tx);
    tx->rel_ref(sig);
    return queued;
}

}  // namespace

int QdDaemon::sendRemoteJob(ClusterInfo *clusterInfo, ScheddJob *record, string &commandName) {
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
    string own = scheddHostName();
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
        tx->get_ref(sig);
        if (!RemoteOnLocalOutboundTransaction::enQueue(tx))
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: The schedd is ending: job %s stays in the spool until the "
                     "next start.\n",
                     sig, record->job() ? record->job()->id().data() : "");
        tx->rel_ref(sig);
    } else if (!queue_submit(record, targets, cluster, commandName)) {
        return refused(string::format(
            "%s: 2512-259 No inbound_hosts are configured for the remote cluster \"%s\": it has "
            "no port for other clusters (secure_schedd_port).\n",
            commandName.data(), cluster.c_str()));
    }
    return 0;
}

// ---- local processing: the inbound work done here

namespace {

// The queue of this schedd's own inbound work: one thread runs its
// transactions in order, with the process-wide control as a queue's
// thread does.
struct LocalQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<RemoteOnLocalOutboundTransaction *> waiting;
    std::thread worker;
    bool started = false;
    bool stopped = false;
};

LocalQueue &local_queue() {
    // Never destroyed: the thread is ended by stopQueue, not at exit.
    static LocalQueue *q = new LocalQueue();
    return *q;
}

void run_local_queue() {
    static const char *sig = "RemoteOnLocalOutboundTransaction queue";
    LocalQueue &q = local_queue();
    for (;;) {
        RemoteOnLocalOutboundTransaction *tx;
        {
            std::unique_lock<std::mutex> hold(q.m);
            q.cv.wait(hold, [&] { return q.stopped || !q.waiting.empty(); });
            if (q.stopped) return;
            tx = q.waiting.front();
            q.waiting.pop_front();
        }
        for (int failures = 1;; failures++) {
            tx->set_thread_control();
            tx->do_command();
            Thread::loseControl();
            if (tx->resultFlag() || tx->reInit(failures) != 1) break;
        }
        tx->rel_ref(sig);
    }
}

}  // namespace

thread_local bool RemoteOnLocalOutboundTransaction::_here = false;

bool RemoteOnLocalOutboundTransaction::processingHere() { return _here; }

bool RemoteOnLocalOutboundTransaction::enQueue(RemoteOnLocalOutboundTransaction *tx) {
    LocalQueue &q = local_queue();
    std::lock_guard<std::mutex> hold(q.m);
    if (q.stopped) return false;
    if (!q.started) {
        try {
            q.worker = std::thread(run_local_queue);
        } catch (const std::system_error &) {
            dprintfx(D_ALWAYS, "(MUSTER) The thread of the local remote-job queue cannot start.\n");
            return false;
        }
        q.started = true;
    }
    tx->get_ref("RemoteOnLocalOutboundTransaction::enQueue()");
    q.waiting.push_back(tx);
    q.cv.notify_one();
    return true;
}

void RemoteOnLocalOutboundTransaction::stopQueue() {
    LocalQueue &q = local_queue();
    std::deque<RemoteOnLocalOutboundTransaction *> left;
    {
        std::lock_guard<std::mutex> hold(q.m);
        q.stopped = true;
        left.swap(q.waiting);
        q.cv.notify_all();
    }
    if (q.started && q.worker.joinable()) {
        // The transaction being run may need the control to end.
        int had = Thread::loseControl();
        q.worker.join();
        if (had) Thread::gainControl();
    }
    for (RemoteOnLocalOutboundTransaction *tx : left)
        tx->rel_ref("RemoteOnLocalOutboundTransaction::stopQueue()");
}

void RemoteOnLocalOutboundTransaction::report(int dataKind, int command, int rc,
                                              const string &text) {
    dprintfx(D_MUSTER, "(MUSTER) return data for command %d, rc %d: %s", command, rc, text.data());
    _waiting.tell(dataKind, rc, text);
    // The last answer: nothing more goes to the command (the clean-up of
    // a failure finds no port).
    if (dataKind == 1) {
        _waiting = RemoteJobCommand();
        _job->api_port = 0;
    }
}

void RemoteOnLocalOutboundTransaction::do_command() {
    static const char *lsig = "virtual void RemoteOnLocalOutboundTransaction::do_command()";
    _result = 1;
    QdDaemon *d = QdDaemon::theQdDaemon;
    if (!d || !_job || _cleaned) return;
    struct Here {
        Here() { _here = true; }
        ~Here() { _here = false; }
    } here;
    _target = d->scheddHostName().data();
    // The waiting command as the job names it now: the outbound schedd's
    // host below is this one's.
    _waiting = RemoteJobCommand::of(_job);
    RemoteJobSettings settings = RemoteJobSettings::current();
    Credential *cred = _job->credential();
    string user = cred ? cred->user_name : string();
    ClusterInfo *info = _job->clusterInfo();
    string submitting;
    if (info) {
        submitting = info->submitting_cluster;
        info->sending_schedd_host = _target.c_str();
    }
    int mapperResult = 0;
    string mappedName, mapperMessage;
    if (!settings.exits.userMapper.empty())
        mapperResult = ClusterExits::userMapperProcess(settings.exits, user, submitting, mappedName,
                                                       mapperMessage);
    // A moved job whose work fails here stays as it was (its move fails);
    // any other is removed.
    auto failed = [&](const string &text, int command) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", lsig, text.data());
        _message = text;
        report(1, command, -1, text);
        cleanupJob(RemoteJobMove::isMoving(_job) ? -1 : 0);
    };
    struct Lock {
        ScheddJob *r;
        bool locked = false;
        void on() {
            r->Lock(lsig);
            locked = true;
        }
        void off() {
            if (locked) r->UnLock(lsig);
            locked = false;
        }
        ~Lock() { off(); }
    } lock{_record};
    lock.on();
    if (!info) {
        lock.off();
        failed(string::format(
                   "2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n",
                   _job_id.data(), _target.c_str()),
               -1);
        return;
    }
    if (string *err = ClusterExits::mapUserCredential(settings.exits, _job, mapperResult,
                                                      mappedName, mapperMessage)) {
        string text = *err;
        delete err;
        lock.off();
        failed(text, _return_code);
        return;
    }
    string prefix = _command_name + ": ";
    string refused;
    if (!RemoteJobSettings::checkClusterUserExcludeInclude(*_job, submitting.data(), _cluster,
                                                           prefix, refused)) {
        lock.off();
        failed(refused, _return_code);
        return;
    }
    info->schedd_history.insert(string(_target.c_str()));
    lock.off();

    dprintfx(D_MUSTER, "(MUSTER) %s: Executing mzuserproxy to reparse user's JCF.\n", lsig);
    MzStream none;  // the proxy reads nothing from a transaction stream here
    UserProxyProcess *proxy = nullptr;
    string text;
    int had = Thread::loseControl();
    int rc = ClusterFileStaging::startUserProxy(settings.staging, *_job, none, text, &proxy, "-rw");
    if (had) Thread::gainControl();
    struct ProxyRelease {
        UserProxyProcess *&p;
        ~ProxyRelease() {
            if (!p) return;
            int n = p->rel_ref(lsig);
            dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", lsig,
                     n);
        }
    } proxyRelease{proxy};
    if (rc != 0) {
        failed(text, _return_code);
        return;
    }
    if (!text.empty()) {
        report(0, _return_code, 0, text);
        text = "";
    }
    lock.on();
    dprintfx(D_MUSTER, "(MUSTER) %s: Setting job's scheddHost to %s.\n", lsig, _target.c_str());
    _job->schedd_host = _target.c_str();
    dprintfx(D_MUSTER, "(MUSTER) %s: Copying local cluster input files.\n", lsig);
    lock.off();
    had = Thread::loseControl();
    rc = ClusterFileStaging::copyLocalClusterInputFiles(settings.staging, *_job, proxy, text);
    if (had) Thread::gainControl();
    lock.on();
    if (rc != 0) {
        lock.off();
        failed(text, _return_code);
        return;
    }
    if (!text.empty()) {
        report(0, _return_code, 0, text);
        text = "";
    }
    // A move's waiting command hears its final answer from here: the job's
    // record of it is cleared as the job is taken in.
    // The job's record of its waiting command (a move's or a submission's)
    // is cleared as the job is taken in: the command hears the rest from
    // what is kept here.
    const bool moved = RemoteJobMove::isMoving(_job);
    string message;
    if (d->processRemoteJob(_record, message) < 0) {
        lock.off();
        failed(message, _return_code);
        return;
    }
    if (moved) RemoteJobMove::ownMove(_job_id, false);
    string assigned = string::format("Job %s assigned to remote inbound Schedd %s.\n",
                                     _job_id.data(), _target.c_str());
    dprintfx(D_MUSTER, "%s: %s", lsig, assigned.data());
    // The assignment before the last answer: the command stops listening
    // at the last.
    report(0, -1, 0, assigned);
    report(1, _return_code, 0, message);
    dprintfx(D_MUSTER, "(MUSTER) %s: Job %s is taken in here as a job of cluster %s.\n", lsig,
             _job_id.data(), _cluster.c_str());
}

// ---- forwarding a job to an outbound schedd of this cluster (138)

std::mutex ForwardRemoteJobOutboundTransaction::_lock;
std::map<std::string, MachineQueue *> ForwardRemoteJobOutboundTransaction::_queues;

bool ForwardRemoteJobOutboundTransaction::enQueue(const std::string &host,
                                                  OutboundTransAction *tx) {
    static const char *sig = "ForwardRemoteJobOutboundTransaction::enQueue()";
    QdDaemon *d = QdDaemon::theQdDaemon;
    if (!d || host.empty()) return false;
    MachineQueue *q;
    {
        std::lock_guard<std::mutex> hold(_lock);
        auto it = _queues.find(host);
        if (it == _queues.end()) {
            q = new MachineQueue(host.c_str(), d->scheddPort(), MZ_SOCKET_STREAM);
            q->setTimeout(60000);
            _queues[host] = q;
        } else {
            q = it->second;
        }
        q->get_ref(sig);
    }
    q->enQueue(tx, nullptr);
    q->rel_ref(sig);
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
    ForwardRemoteJobOutboundTransaction *tx = new ForwardRemoteJobOutboundTransaction(
        MZ_CMD_FORWARD_REMOTE_JOB, record, targets, cluster, string(commandName));
    tx->get_ref(sig);
    bool queued = enQueue(targets[0], tx);
    tx->rel_ref(sig);
    return queued;
}

int ForwardRemoteJobOutboundTransaction::reQueueTx() {
    QdDaemon *d = QdDaemon::theQdDaemon;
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
    if (!(_result = read_ack(s, ack))) {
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
        sent = send_spool_file(s, spool_file(settings, "%s/job%06d.ickpt.%d", _job->queue_key, i));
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
    if (!send_spool_file(s, spool_file(settings, "%s/job%06d.jcf", _job->queue_key, 0))) {
        _message = string::format(
            "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
            "Schedd for job %s.\n",
            _command_name.data(), _target.c_str(), _job_id.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fsig, _message.data());
        cleanupJob(-1);
        return;
    }
    int ack2 = 1;
    if (!read_ack(s, ack2)) {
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

bool QdDaemon::admitRemoteJob(Job *job, string &why, int *refusal) {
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
                if (!c->local) info->cluster_list.insert(c->name());
                c->rel_ref(sig);
            }
        }
        info->submitting_cluster = settings.staging.clusterName;
        info->sending_cluster = settings.staging.clusterName;
        info->requested_cluster = "";
        info->schedd_host = scheddHostName();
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
        ScheddJob *held = findJob(key);
        const bool taking = held && held->job() && held->job()->intake_incomplete;
        const bool again =
            held || RemoteJobAnswers::awaitingMoveOutcome(id, cluster, job->schedd_host.data());
        if (held) held->rel_ref(sig);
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
    info->schedd_host = scheddHostName();
    info->submitting_user = job->credential()->user_name;
    info->transfer_request = 0;
    info->metric_request = 0;
    info->schedd_history.clear();
    info->outbound_schedds.clear();
    return true;
}

bool QdDaemon::isOutboundRemoteJob(Job *job) {
    ClusterInfo *info = job ? job->clusterInfo() : nullptr;
    if (!info || info->cluster_list.size() < 1) return false;
    // Taken in here from another cluster: it runs here.
    if (info->schedd_history.size() > 0) return false;
    RemoteJobSettings settings = RemoteJobSettings::current();
    return !settings.staging.clusterName.empty() &&
           info->submitting_cluster == settings.staging.clusterName &&
           info->cluster_list[0] != settings.staging.clusterName;
}

namespace {

// A job being moved, read back at start-up: whether it is sent again from
// here (true); otherwise it was dealt with (logged). Handed over before
// the restart, the move's own job stays until the other cluster tells its
// outcome, and a copy forwarded here to send on goes (its job's schedd
// hears the outcome through the other cluster's answer). A move of this
// schedd's own that is not an outbound schedd is left to its outcome once
// a local outbound schedd took it, and forwarded again otherwise (an
// outbound schedd that has it already says so, and sends no second copy).
bool resumeMove(ScheddJob *record) {
    static const char *sig = "resumeMove()";
    QdDaemon *d = QdDaemon::theQdDaemon;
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
        d->clearSpoolDirectory(job, 1);
        int had = Thread::gainControl();
        if (d->jobQueue && d->jobQueue->terminate(*job) < 0)
            dprintfx(D_ALWAYS, "(MUSTER) Cannot remove job %s from JobQueue (errno %d).\n",
                     id.data(), errno);
        d->deleteJob(job);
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

}  // namespace

void QdDaemon::resendRemoteJob(Job *job) {
    static const char *sig = "void QdDaemon::resendRemoteJob(Job*)";
    string id = job->id();
    ScheddJob *record = findJob(id);
    if (!record) return;
    const std::string cluster = job->clusterInfo()->cluster_list[0].data();
    const bool moving = RemoteJobMove::isMoving(job);
    if (moving && !resumeMove(record)) {
        record->rel_ref(sig);
        return;
    }
    dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s is sent to cluster %s again.\n", sig, id.data(),
             cluster.c_str());
    // The submitting command stopped waiting when this schedd ended: its
    // port may be another program's by now.
    if (!moving) job->api_port = 0;
    string command(moving ? "mzmovejob" : "mzsubmit");
    if (sendRemoteJob(job->clusterInfo(), record, command) != 0) {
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
    record->rel_ref(sig);
}

// ---- the cluster metric exit

int QdDaemon::startMetricThread(ScheddJob *record) {
    static const char *sig = "int QdDaemon::startMetricThread(ScheddJob*)";
    record->get_ref(sig);
    try {
        std::thread([this, record] {
            dprintfx(D_MUSTER, "(MUSTER) metricThread: Calling metricProcess.\n");
            metricProcess(record);
            string id = record->job() ? record->job()->id() : string();
            int n = record->rel_ref("metricThread");
            if (n > 0)
                dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", "metricThread",
                         id.data(), n);
            else
                dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
                         "metricThread", id.data(), n);
        }).detach();
    } catch (const std::system_error &) {
        record->rel_ref(sig);
        dprintfx(D_ALWAYS, "(MUSTER) %s: the metric thread cannot be started.\n", sig);
        return -1;
    }
    return 0;
}

void QdDaemon::metricProcess(ScheddJob *record) {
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
        } else if (sendRemoteJob(info, record, command) != 0) {
            message = string::format("%s: 2512-374 Error occured processing remote job %s.\n",
                                     "mzsubmit", id.data());
            failed = true;
        }
    }
    if (!failed) return;
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, message.data());
    tellRemoteJobCommand(job, 1, -1, message);
    clearSpoolDirectory(job, 1);
    int had = Thread::gainControl();
    if (jobQueue) jobQueue->terminate(*job);
    deleteJob(job);
    if (!had) Thread::loseControl();
}
