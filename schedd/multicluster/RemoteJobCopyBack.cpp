/*
 * Sends the output files of a job that ran here back to the cluster it came from, and takes such
 * files in on that other side. copy_output_files_back chooses the candidate schedds and queues one
 * outbound transaction, which sends the job, waits for an ack, sends the files and waits for a
 * second ack; reInit repeats it or moves it to the next host. The inbound transaction follows the
 * same order and takes owner, cluster and paths from the spool record of SentRemoteJobs, not from
 * the job received. The two do_command methods answer each other's reads and writes, so they must
 * change together.
 */
#include "schedd/multicluster/RemoteJobCopyBack.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/SpoolDb.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepHost.h"
#include "schedd/multicluster/ClusterFileStaging.h"
#include "schedd/multicluster/RemoteJobOutbound.h"
#include "schedd/multicluster/RemoteJobSettings.h"
#include "schedd/multicluster/UserProxyProcess.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/CountedJobRef.h"

namespace {

const char *const out_sig = "virtual void CopyOutputFilesOutboundTx::do_command()";
const char *const in_sig = "virtual void CopyOutputFilesInboundTx::do_command()";
const char *const ctor_sig = "CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx()";
const char *const dtor_sig = "CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()";

// record, find and forget must open the same database, so its path is built in one place.
string store_base(const string &spoolDir) { return spoolDir + "/remote_sent_jobs"; }

// Writes length, colon, bytes, so a value may itself hold a colon without escaping: east becomes
// 4:east and an empty string 0:.
void put(std::string &out, const string &s) {
    out += std::to_string(s.length());
    out += ':';
    out.append(s.data(), s.length());
}

// Reads one field written by put and moves at past it; on failure at stays where it was. For
// 4:east with at 0, the colon is at 1, n is 4 and at ends at 6.
bool take(const std::string &in, size_t &at, string &s) {
    size_t colon = in.find(':', at);
    // One to nine digits are accepted, which keeps the strtoul below from overflowing; a missing
    // colon or an empty length fails here.
    if (colon == std::string::npos || colon == at || colon - at > 9) return false;
    for (size_t i = at; i < colon; i++)
        if (in[i] < '0' || in[i] > '9') return false;
    size_t n = std::strtoul(in.substr(at, colon - at).c_str(), nullptr, 10);
    // Compared with what is left after the colon, so nothing is added that could wrap: 9:east
    // fails because only 4 bytes follow.
    if (n > in.size() - colon - 1) return false;
    s = string(in.substr(colon + 1, n).c_str());
    if (size_t(s.length()) != n) return false;  // a NUL inside
    at = colon + 1 + n;
    return true;
}

// False means that no ack could be read, which callers must keep apart from an ack that was read
// and refuses.
bool read_ack(MzStream &s, int &value) {
    s.decode();
    return s.skiprecord() && s.route(value);
}

}  // namespace

// ---- the records of the jobs sent

std::mutex SentRemoteJobs::_lock;

// The layout is owner, cluster, number of pairs, then each local path followed by its remote one.
// Owner ann, cluster east and the pair /a, /b give 3:ann4:east1:12:/a2:/b. decode reads the same
// order, and records already in the spool must stay readable if this changes.
std::string SentRemoteJobs::encode(const Entry &e) {
    std::string out;
    put(out, e.owner);
    put(out, e.cluster);
    put(out, string(std::to_string(e.local.size()).c_str()));
    for (size_t i = 0; i < e.local.size(); i++) {
        put(out, e.local[i]);
        // A missing remote path is written as an empty field, so the pairs stay aligned when read
        // back.
        put(out, i < e.remote.size() ? e.remote[i] : string());
    }
    return out;
}

// False for bytes that are not exactly one encoded entry; e may then be partly filled and must not
// be used.
bool SentRemoteJobs::decode(const std::string &bytes, Entry &e) {
    size_t at = 0;
    string count;
    if (!take(bytes, at, e.owner) || !take(bytes, at, e.cluster) || !take(bytes, at, count))
        return false;
    char *end = nullptr;
    long n = std::strtol(count.data(), &end, 10);
    // The test of *end catches text after the number, as in 3x, and the one for empty catches a
    // field 0:, which strtol would read as zero. The bound holds before the loop starts to fill
    // the lists.
    if (count.empty() || *end != '\0' || n < 0 || n > 100000) return false;
    e.local.clear();
    e.remote.clear();
    for (long i = 0; i < n; i++) {
        string l, r;
        if (!take(bytes, at, l) || !take(bytes, at, r)) return false;
        e.local.push_back(l);
        e.remote.push_back(r);
    }
    // Bytes left over after the last pair mean that the count and the content disagree, so the
    // whole record is refused.
    return at == bytes.size();
}

// False means the job has no cluster output files and there is nothing to record; e is then
// untouched. A local path without a remote partner stands for both sides of its pair.
bool SentRemoteJobs::entryOf(Job &job, const string &cluster, Entry &e) {
    if (job.cluster_output_local.size() == 0) return false;
    e.owner = job.credential() ? job.credential()->user_name : string();
    e.cluster = cluster;
    e.local.clear();
    e.remote.clear();
    for (int i = 0; i < job.cluster_output_local.size(); i++) {
        e.local.push_back(job.cluster_output_local[i]);
        e.remote.push_back(i < job.cluster_output_remote.size() ? job.cluster_output_remote[i]
                                                                : job.cluster_output_local[i]);
    }
    return true;
}

// Returns 0 only when the entry was both stored and synced, otherwise the code of the step that
// failed. The database is opened anew for each call, and _lock keeps threads of this process from
// working on it at once.
int SentRemoteJobs::record(const string &spoolDir, const string &jobId, const Entry &e) {
    std::lock_guard<std::mutex> hold(_lock);
    SpoolDb db;
    int rc = db.open(store_base(spoolDir), O_RDWR | O_CREAT, 0600);
    if (rc != 0) return rc;
    std::string v = encode(e);
    rc = db.store(jobId, SpoolDb::Bytes(v.begin(), v.end()));
    if (rc == 0) rc = db.sync();
    if (rc == 0)
        db.close();
    else
        db.abandon();
    return rc;
}

// An unopened database, a missing record and one that does not decode all give false, and the
// inbound side refuses the files for each of them. With O_CREAT, a lookup made before any job was
// recorded creates the database.
bool SentRemoteJobs::find(const string &spoolDir, const string &jobId, Entry &e) {
    std::lock_guard<std::mutex> hold(_lock);
    SpoolDb db;
    if (db.open(store_base(spoolDir), O_RDWR | O_CREAT, 0600) != 0) return false;
    SpoolDb::Bytes v;
    bool ok = db.fetch(jobId, v) == 0 && decode(std::string(v.begin(), v.end()), e);
    db.close();
    return ok;
}

// The sync follows only a removal that returned 0. The caller gets no result, so a record that
// could not be removed simply stays.
void SentRemoteJobs::forget(const string &spoolDir, const string &jobId) {
    std::lock_guard<std::mutex> hold(_lock);
    SpoolDb db;
    if (db.open(store_base(spoolDir), O_RDWR | O_CREAT, 0600) != 0) return;
    if (db.remove(jobId) == 0 && db.sync() != 0) {
        db.abandon();
        return;
    }
    db.close();
}

// ---- the sending side (the cluster that ran the job)

CopyOutputFilesOutboundTransaction::CopyOutputFilesOutboundTransaction(
    ScheddJob *record, const std::vector<std::string> &machines, const std::string &cluster)
    : OutboundTransAction(MZ_CMD_COPY_OUTPUT_FILES, MZ_SOCKET_STREAM),
      _machines(machines),
      _cluster(cluster),
      _record(record) {
    // The reference taken here lasts as long as the transaction and is given back in the
    // destructor. _job_id is a copy, because log lines and the destructor still name the job after
    // cleanupJob has deleted it.
    if (!_record) return;
    int n = _record->get_ref(ctor_sig);
    _job = _record->job();
    if (_job) _job_id = _job->id();
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", ctor_sig, _job_id.data(),
             n);
}

CopyOutputFilesOutboundTransaction::~CopyOutputFilesOutboundTransaction() {
    if (!_record) return;
    releaseJobRef(_record, dtor_sig, _job_id);
}

// Takes the job out of the spool directory, the job queue and the schedd, at most once. do_command
// reaches it through After, once the job's lock is released, and reInit calls it when no host is
// left. If the daemon, spool or job is not there it returns before _cleaned is set, so a later
// call can still do the work.
void CopyOutputFilesOutboundTransaction::cleanupJob() {
    ScheddStepHost *d = ScheddStepHost::current();
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    if (_cleaned || !d || !spool || !_job) return;
    // Set before the removal starts: do_command and reInit test it, and after this neither may use
    // _job again.
    _cleaned = true;
    d->clearSpoolDirectory(_job, 1);
    // The job queue and the schedd's jobs are changed with control held. had remembers whether the
    // caller held it already, so control is left as it was found.
    int had = Thread::gainControl();
    JobQueue *queue = spool->spoolJobQueue();
    if (queue && queue->terminate(*_job) < 0)
        dprintfx(D_ALWAYS, "(MUSTER) Cannot remove job %s from JobQueue (errno %d).\n",
                 _job_id.data(), errno);
    d->deleteJob(_job);
    if (!had) Thread::loseControl();
    dprintfx(D_MUSTER, "(MUSTER) Job %s is removed after its output files.\n", _job_id.data());
}

// Reads user and host from the job, so it must run before cleanupJob: do_command leaves the
// cleanup to After, and reInit mails first. Without a daemon or a job it does nothing.
void CopyOutputFilesOutboundTransaction::mailOwner(const string &text) {
    MzNetProcess *d = ScheddStepHost::current() ? MzNetProcess::theMzNetProcess : nullptr;
    if (!d || !_job) return;
    ClusterInfo *info = _job->clusterInfo();
    string user = info ? info->submitting_user : string();
    string host = _job->submit_host;
    string subject = _job_id;
    string body = text;
    string cluster = _cluster.c_str();
    d->sendRemoteMail(user, host, subject, body, &cluster);
}

// Makes one attempt with the host at _index. A _result of 0 marks an attempt that failed, while
// after.clean marks an outcome that ends the job here. A return with clean still false keeps the
// job and its spool files for another attempt.
void CopyOutputFilesOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    _result = 1;
    // After cleanupJob _job still points at the deleted job, so _cleaned has to be tested as well
    // as the pointer.
    if (!_job || _cleaned) return;
    // Worked out on each attempt, since reInit may have moved _index to another host.
    _target = _index < _machines.size() ? _machines[_index].c_str() : "";
    RemoteJobSettings settings = RemoteJobSettings::current();
    const string &local = settings.staging.clusterName;
    s.setRouteFlag(routeFlag());
    dprintfx(D_MUSTER | D_SCHEDD, "(MUSTER) %s: Sending job %s to remote Schedd %s.\n", out_sig,
             _job_id.data(), _target.data());
    // Ended after the job's lock (declared before it): the control given up
    // for the exchange is taken back, and the job removed, only without
    // the lock. It is given up before the lock: every wait for the peer's
    // answer gives it up, and taking it back under the job's lock would
    // break the order.
    struct After {
        CopyOutputFilesOutboundTransaction *tx;
        bool clean = false;
        int had = 0;
        ~After() {
            if (had) Thread::gainControl();
            if (clean) tx->cleanupJob();
        }
    } after{this};
    after.had = Thread::loseControl();
    _record->Lock(out_sig);
    struct Unlock {
        ScheddJob *r;
        ~Unlock() { r->UnLock(out_sig); }
    } unlock{_record};
    s.encode();
    Element *e = _job;
    if (!(_result = Element::route_encode(s, e))) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending remote job %s to remote Schedd %s.\n",
                 out_sig, _job_id.data(), _target.data());
        return;
    }
    // Ends the record and sends it at once; otherwise this side could wait for the ack while the
    // receiver still waits for the rest of the job.
    if (!(_result = s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending endofrecord.\n", out_sig);
        return;
    }
    int ack = 0;
    // Without an ack the outcome is unknown: _result is 0 and clean stays false, so reInit can try
    // again.
    if (!(_result = read_ack(s, ack))) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n",
                 out_sig, _job_id.data(), _target.data());
        return;
    }
    // The receiver answers 2 to a job it does not take. That is final: the job is removed, but
    // _result stays nonzero, as the ack itself was read properly.
    if (ack != 1) {
        // The receiver stopped reading: no file goes across.
        string text;
        dprintfToBuf(text, 2, 54, 10,
                     "All output files for job %s have not been copied from cluster %s to cluster "
                     "%s Schedd %s.\n",
                     _job_id.data(), local.data(), _cluster.c_str(), _target.data());
        dprintfx(D_ALWAYS, "%s: %s", out_sig, text.data());
        mailOwner(text);
        after.clean = true;
        return;
    }
    _message = "";
    int rc = ClusterFileStaging::sendClusterOutputFiles(settings.staging, *_job, s, _message);
    // After -1 no second ack is awaited, and the inbound side likewise returns without sending one
    // when its own call gives -1.
    if (rc == -1) {
        dprintfx(D_ALWAYS, "%s: %s", out_sig, _message.data());
        after.clean = true;
        return;
    }
    if (rc != 0) {
        string text;
        dprintfToBuf(text, 2, 54, 10,
                     "All output files for job %s have not been copied from cluster %s to cluster "
                     "%s Schedd %s.\n",
                     _job_id.data(), local.data(), _cluster.c_str(), _target.data());
        text += _message;
        dprintfx(D_ALWAYS, "%s: %s", out_sig, text.data());
        mailOwner(text);
        // clean goes together with a _result of 0 here: the job is removed, and reInit then
        // returns 0 because of _cleaned instead of trying again.
        after.clean = true;
        // The conversation is out of step: the connection is not reused.
        _result = 0;
        return;
    }
    int ack2 = 0;
    // The files may have arrived, but nothing confirms it, so clean stays false and the job is
    // kept.
    if (!read_ack(s, ack2)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n",
                 out_sig, _job_id.data(), _target.data());
        _result = 0;
        return;
    }
    if (ack2 == 0) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Received an ack indicating the remote Schedd %s is not able to copy "
                 "files for job %s.\n",
                 out_sig, _target.data(), _job_id.data());
        // The owner hears of it too: the files did not arrive.
        string text;
        dprintfToBuf(text, 2, 54, 10,
                     "All output files for job %s have not been copied from cluster %s to cluster "
                     "%s Schedd %s.\n",
                     _job_id.data(), local.data(), _cluster.c_str(), _target.data());
        mailOwner(text);
    } else {
        dprintfToBuf(_message, 2, 54, 11,
                     "The output files for job %s have been successfully copied from cluster %s to "
                     "cluster %s Schedd %s.\n",
                     _job_id.data(), local.data(), _cluster.c_str(), _target.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", out_sig, _message.data());
        mailOwner(_message);
    }
    // Whatever the second ack said, the job is finished here; the ack decides only which mail the
    // owner gets.
    after.clean = true;
}

// Returns 1 to try the same host again, 2 when the transaction was queued for another host, and 0
// when it is over. With a _retry_limit of 2, the first two calls for a host return 1 and the third
// moves on. _retry counts for the current host, _attempts for all of them.
int CopyOutputFilesOutboundTransaction::reInit(int) {
    static const char *sig = "CopyOutputFilesOutboundTx::reInit()";
    if (_cleaned) return 0;
    _attempts++;
    if (++_retry <= _retry_limit) return 1;
    dprintfx(D_ALWAYS,
             "(MUSTER) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n", sig,
             _job_id.data(), _index < _machines.size() ? _machines[_index].c_str() : "", _retry);
    // Continues after the current host and passes over those enQueue does not accept. The list is
    // not started again from the top, so the transaction ends when it runs out. _retry is reset
    // before the hand-over, so the new host gets its full number of tries.
    while (++_index < _machines.size()) {
        _retry = 0;
        if (RemoteScheddQueues::enQueue(_cluster, _machines[_index], this)) return 2;
    }
    dprintfToBuf(_message, 2, 54, 9,
                 "The transaction to copy output files for job %s failed to connect to a remote "
                 "Schedd for cluster %s.\n",
                 _job_id.data(), _cluster.c_str());
    dprintfx(D_ALWAYS, "%s: %s", sig, _message.data());
    mailOwner(_message);
    cleanupJob();
    return 0;
}

// ---- the receiving side (the submitting cluster)

CopyOutputFilesInboundTransaction::CopyOutputFilesInboundTransaction(MzStream &stream,
                                                                     Machine *peer)
    : InboundTransAction(stream, peer), _local_host(UserProxyProcess::localHostName()) {}

// Gives back the reference taken in do_command, under the same tag; _job is null when no job could
// be received.
CopyOutputFilesInboundTransaction::~CopyOutputFilesInboundTransaction() {
    if (_job) _job->rel_ref(in_sig);
}

// Sends the value as a record of its own, which is what read_ack expects on the other side.
bool CopyOutputFilesInboundTransaction::sendAck(int value) {
    MzStream &s = *_stream;
    s.encode();
    int v = value;
    return s.route(v) && s.endofrecord(1);
}

// The sender starts with the files as soon as it reads an ack of 1, so every check that can refuse
// the job has to come before that ack. A refusal sends 2 and leaves _result at 1; a job that
// cannot be read sets it to 0.
void CopyOutputFilesInboundTransaction::do_command() {
    MzStream &s = *_stream;
    // Taken from the link and not from the job, so what the job says about itself has no part in
    // the comparison with the recorded cluster below.
    const std::string peerCluster = ClusterLink::peerCluster(s);
    const char *peerHost = _peer ? _peer->name().data() : "(unknown)";
    dprintfx(D_MUSTER | D_SCHEDD, "(MUSTER) %s: Receiving remote job from %s.\n", in_sig, peerHost);
    _result = 1;
    s.decode();
    QdJob *job = QdJob::receive(s);
    if (!job) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive job from Schedd %s.\n", in_sig, peerHost);
        // Not a job: answered 2 (lost when the stream is gone).
        sendAck(2);
        _result = 0;
        return;
    }
    _job = job;
    _job->get_ref(in_sig);
    _job_id = _job->id();
    dprintfx(D_PERF, "(MUSTER) %s: job %s received.\n", in_sig, _job_id.data());
    RemoteJobSettings settings = RemoteJobSettings::current();
    ClusterInfo *info = _job->clusterInfo();
    // The cluster information is needed further down too, where a failed copy is mailed to the
    // submitting cluster.
    if (!info) {
        sendAck(2);
        dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n",
                 _job_id.data(), _local_host.data());
        return;
    }
    // Whose files and where they go is what this schedd recorded when it
    // sent the job, and only that cluster's schedds bring them back.
    SentRemoteJobs::Entry sent;
    if (!SentRemoteJobs::find(settings.staging.spoolDir, _job_id, sent)) {
        sendAck(2);
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Job %s from %s (cluster %s) was not sent from here; its output "
                 "files are refused.\n",
                 in_sig, _job_id.data(), peerHost, peerCluster.c_str());
        return;
    }
    // Both must hold: the link belongs to the recorded cluster, and the peer is one of its schedd
    // hosts. For a job sent to east, a schedd of north is refused, and so is a host of east that
    // is no schedd host.
    if (peerCluster != sent.cluster.data() ||
        !RemoteJobSettings::isScheddHostOf(s, sent.cluster.data())) {
        sendAck(2);
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Job %s was sent to cluster %s, not to %s (%s); its output files "
                 "are refused.\n",
                 in_sig, _job_id.data(), sent.cluster.data(), peerCluster.c_str(), peerHost);
        return;
    }
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // An unknown user makes getpwnam_r return 0 with found null, so both are tested. A uid of 0 is
    // refused as well, so that no output file is written as root.
    if (getpwnam_r(sent.owner.data(), &pw, buf, sizeof buf, &found) != 0 || !found ||
        found->pw_uid == 0) {
        sendAck(2);
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: The owner %s of job %s is not a user output files can be written "
                 "as.\n",
                 in_sig, sent.owner.data(), _job_id.data());
        return;
    }
    if (!sendAck(_ack_value)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n",
                 in_sig, _job_id.data());
        return;
    }
    // Written as the submitting user, to the places recorded here.
    Credential *cred = _job->credentialToChange();
    // Name and ids come from this host's user database, since the numeric ids that came with the
    // job may belong to a different user here.
    cred->user_name = found->pw_name;
    cred->uid = int(found->pw_uid);
    cred->gid = int(found->pw_gid);
    // The lists that came with the job are replaced as a whole, so the recorded paths are the ones
    // used. decode fills local and remote pair by pair, so one index serves both.
    _job->cluster_output_local.clear();
    _job->cluster_output_remote.clear();
    for (size_t i = 0; i < sent.local.size(); i++) {
        _job->cluster_output_local.insert(sent.local[i]);
        _job->cluster_output_remote.insert(sent.remote[i]);
    }
    _message = "";
    // Control is given up while the files come in, so that other threads can run, and taken back
    // only if it was held before.
    int had = Thread::loseControl();
    int rc = ClusterFileStaging::receiveClusterOutputFiles(settings.staging, *_job, s, _message);
    if (had) Thread::gainControl();
    if (rc == 0) {
        if (!sendAck(_ack_value))
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n",
                     in_sig, _job_id.data());
        // Reached only after a complete copy; after a failed one the record stays, so a further
        // attempt is still recognised.
        SentRemoteJobs::forget(settings.staging.spoolDir, _job_id);
        return;
    }
    dprintfx(D_ALWAYS, "%s: %s", in_sig, _message.data());
    if (rc == -1) return;
    if (MzNetProcess *d = ScheddStepHost::current() ? MzNetProcess::theMzNetProcess : nullptr) {
        string user = sent.owner, host = _job->submit_host, subject = _job_id, body = _message;
        string cluster = info->submitting_cluster;
        d->sendRemoteMail(user, host, subject, body, &cluster);
    }
    // No second ack was sent on this path, and the stream may hold unread file data, so the
    // attempt is marked as failed.
    _result = 0;
}

// ---- the start of a copy-back

bool copy_output_files_back(ScheddJob *record) {
    // True means a transaction is queued that removes the job itself when it is done. False means
    // nothing was queued and the job is left to the caller.
    static const char *sig = "bool QdDaemon::copyOutputFilesBack(ScheddJob*)";
    QdJob *job = record ? record->job() : nullptr;
    ClusterInfo *info = job ? job->clusterInfo() : nullptr;
    if (!info || job->cluster_output_local.size() == 0) return false;
    RemoteJobSettings settings = RemoteJobSettings::current();
    const string &home = info->submitting_cluster;
    // A job with no home cluster, or whose home is this cluster, has nowhere else to send its
    // files; without a name of its own this cluster cannot tell the difference.
    if (home.empty() || settings.staging.clusterName.empty() ||
        home == settings.staging.clusterName)
        return false;
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(home.data()), sig);
    std::vector<std::string> machines;
    // An unknown cluster, or one marked local, leaves the list empty, which is logged below.
    if (c && !c->local) {
        // The schedd that sent the job first: it holds the job's record.
        if (!info->schedd_host.empty() &&
            (RemoteJobSettings::hostIn(info->schedd_host.data(), c->outbound_hosts) ||
             RemoteJobSettings::hostIn(info->schedd_host.data(), c->inbound_hosts)))
            machines.push_back(info->schedd_host.data());
        // The other outbound hosts follow in their listed order, without repeats: with schedd_host
        // b and outbound hosts a, b, c the list becomes b, a, c. reInit walks it in this order.
        for (int i = 0; i < c->outbound_hosts.size(); i++) {
            std::string h = c->outbound_hosts[i].data();
            bool seen = false;
            for (const std::string &m : machines) seen = seen || m == h;
            if (!seen) machines.push_back(h);
        }
    }
    string id = job->id();
    if (machines.empty()) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: No schedd of cluster %s is known; the output files of job %s are "
                 "not copied back.\n",
                 sig, home.data(), id.data());
        return false;
    }
    CopyOutputFilesOutboundTransaction *tx =
        new CopyOutputFilesOutboundTransaction(record, machines, home.data());
    // This reference spans the call to enQueue, so the transaction stays valid until the result is
    // known; release then gives up this function's share of it.
    RefHolder<CopyOutputFilesOutboundTransaction> hold(tx, sig);
    bool queued = RemoteScheddQueues::enQueue(home.data(), machines[0], tx);
    hold.release();
    if (!queued) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: cluster %s has no port for other clusters; the output files of job "
                 "%s are not copied back.\n",
                 sig, home.data(), id.data());
        return false;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: The output files of job %s go back to cluster %s.\n", sig,
             id.data(), home.data());
    return true;
}
