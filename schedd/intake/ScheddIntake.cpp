#include "schedd/intake/ScheddIntake.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "coremz/api/MzSubmit.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/wire/Element.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddIntakeHost.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddRemoteJobs.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepHost.h"
#include "schedd/intake/ScheddJobFiles.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/intake/ScheddJobNotices.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/CountedJobRef.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// A job submitted for scale-across scheduling on the main cluster gets the
// cluster record its distribution to the other clusters needs, as a job
// made one by a modification does: submitted and sent by this cluster, by
// its owner, from this schedd. It stays this cluster's own job.
void give_scale_across_record(Job *job) {
    static const char *sig = "give_scale_across_record(Job*)";
    UiLink<Step> *cursor = nullptr;
    Step *first = job->getFirstStep(cursor);
    if (job->clusterInfo() || !first || !(first->stepVars().flags & StepVars::FLAG_SCALE_ACROSS))
        return;
    MzConfig *config = MzNetProcess::theConfig;
    // this_cluster and getMCluster hand out a reference each.
    RefHolder<MzCluster> c =
        RefHolder<MzCluster>::adopt(config ? config->this_cluster() : nullptr, sig);
    if (!c) return;
    string name;
    if (c->isScaleAcrossMain())
        if (RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(c->getMCluster(), sig)) {
            name = mc->name();
            mc.release();
        }
    c.release();
    if (name.empty()) return;
    ClusterInfo *info = new ClusterInfo();
    if (job->credential()) info->submitting_user = job->credential()->user_name;
    info->submitting_cluster = name;
    info->sending_cluster = name;
    info->schedd_host = job->schedd_host;
    info->schedd_history.insert(job->schedd_host);
    job->setClusterInfo(info);
    dprintfx(D_FULLDEBUG, "JOB_ARRIVED: Job %s.%d is a scale-across job of the main cluster %s.\n",
             job->schedd_host.data(), job->number, name.data());
}

const char *const arrived_sig = "void QdDaemon::jobArrivedFromSubmit(MzStream&)";

int send_ack(MzStream &s, int value) {
    s.encode();
    int ok = s.route(value) && s.endofrecord(1);
    s.decode();
    return ok;
}

Step *first_step(Job *job) {
    UiLink<Step> *cur = nullptr;
    return job->getFirstStep(cur);
}

// A job that cannot be read is refused with the reason: A1 = 2, then the
// reason in a record of its own. The rest of the job's record is read
// first, so that a client still writing it gets to the answer.
void refuse_unreadable_job(MzStream &s, const string &why) {
    s.decode();
    s.skiprecord();
    s.encode();
    int refused = MZ_SUBMIT_JOB_UNREADABLE;
    string reason = why;
    if (!s.route(refused) || !s.endofrecord(1) || !s.route(reason) || !s.endofrecord(1))
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot send the refusal to the submit process.\n");
}

// Why the job on s could not be read, for the client.
string unreadable_reason(MzStream &s) {
    string why = string("the job cannot be read: ") + route_failure_reason();
    if (uint32_t n = s.refusedItemSize())
        why += string::format(
            "; one of its values has %u bytes, more than the %u bytes a value may have", n,
            s.maxItemSize());
    return why;
}

// The job numbers handed out by GetJobid and not yet used by a job: each
// with the user who asked for it. A job that arrives with one of them,
// from that user, keeps it as its job queue key, so one submission takes
// one number. The oldest are forgotten once there are many (clients that
// asked and never sent a job).
class HandedOutNumbers {
  public:
    static HandedOutNumbers &instance() {
        static HandedOutNumbers numbers;
        return numbers;
    }
    void add(int number, const string &user) {
        std::lock_guard<std::mutex> l(_m);
        _numbers[number] = std::string(user.data());
        while (_numbers.size() > kMax) _numbers.erase(_numbers.begin());
    }
    void forget(int number) {
        std::lock_guard<std::mutex> l(_m);
        _numbers.erase(number);
    }
    // True (and the number is used up) when number was handed out to user.
    bool take(int number, const string &user) {
        std::lock_guard<std::mutex> l(_m);
        auto it = _numbers.find(number);
        if (it == _numbers.end() || it->second != user.data()) return false;
        _numbers.erase(it);
        return true;
    }

  private:
    static constexpr size_t kMax = 4096;
    std::mutex _m;
    std::map<int, std::string> _numbers;
};

}  // namespace

bool scheddMaySubmit(const MzStream &stream, Machine *peer, Job *job, string &why) {
    if (!stream.isAuthenticated()) {
        why = "the connection is not authenticated";
        return false;
    }
    Credential *c = job->credential();
    bool same =
        c && c->user_name == stream.userName() && (c->uid < 0 || c->uid == stream.peerUid());
    if (same) return true;
    if (ScheddPeer::isClusterDaemon(stream, peer, MzNetProcess::theConfig)) return true;
    why = string::format("the job's owner %s is not the connection's user %s",
                         c ? c->user_name.data() : "(none)", stream.userName().data());
    return false;
}

GetJobidInboundTransaction::~GetJobidInboundTransaction() {}

// The number is drawn under the job queue's own lock.
void GetJobidInboundTransaction::set_thread_control() { Thread::loseControl(); }

void GetJobidInboundTransaction::do_command() {
    ScheddStepHost *d = ScheddStepHost::current();
    int state = d ? d->daemonState() : int(ScheddStepHost::DRAINED);
    bool drained = state == ScheddStepHost::DRAINED || state == ScheddStepHost::DRAINING;
    string name("Drained");
    int number = -1;
    if (!drained) {
        name = ScheddRegistry::current()->scheddHostName();
        number = ScheddIntakeHost::current()->createCluster();
        if (number < 0) {
            // The counter could not be put on disk: no number goes out.
            dprintfx(D_ALWAYS, "GET_JOBID: Cannot draw a job number from the JobQueue.\n");
            name = "";
        } else if (_stream->isAuthenticated()) {
            HandedOutNumbers::instance().add(number, _stream->userName());
        }
    }
    _stream->decode();
    _stream->skiprecord();
    _stream->encode();
    if (!_stream->route(name)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", name.data(),
                 number);
        if (number > 0) HandedOutNumbers::instance().forget(number);
        _result = 0;
        return;
    }
    if (!_stream->route(number) || !_stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
        if (number > 0) HandedOutNumbers::instance().forget(number);
        _result = 0;
        return;
    }
    _result = 1;
    if (drained) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else {
        dprintfx(D_SCHEDD, "GET_JOBID: Returned jobid %d.\n", number);
        dprintfx(D_PERF, "@@@ GetJobid jobid %d\n", number);
    }
}

JobArrivedInboundTransaction::~JobArrivedInboundTransaction() {}

// jobArrivedFromSubmit takes the control where it needs it.
void JobArrivedInboundTransaction::set_thread_control() { Thread::loseControl(); }

void JobArrivedInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ JobArrived\n");
    ScheddIntakeHost *host = ScheddIntakeHost::current();
    if (host && !host->jobArrivedFromSubmit(*_stream)) _result = 0;  // the connection is closed
}

JobQueue *ScheddJobIntake::queue() { return _spool.spoolJobQueue(); }

// Intake runs without the process-wide control while it waits for the
// client or the disk, so that submissions go on side by side; it holds the
// control (ControlHold) while it changes what the other handlers see (the
// trees, step states).

// A job queue that cannot drop the job is logged: the job would come back
// at the next start.
void ScheddJobIntake::withdraw(Job *job, bool stored) {
    ControlHold c;
    if (stored && queue() && queue()->terminate(*job) < 0)
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot remove job %s from JobQueue (errno %d).\n",
                 job->id().data(), errno);
    _steps.deleteJob(job);
}

// Spool files first (their clean-up looks the steps up), then the job.
void ScheddJobIntake::drop(Job *job, bool stored) {
    ControlHold c;
    _steps.clearSpoolDirectory(job, 1);
    withdraw(job, stored);
}

QdJob *ScheddJobIntake::receiveJob(MzStream &s) {
    s.decode();
    // Only a job is made from what arrives; anything else is refused before
    // it is made.
    QdJob *job = QdJob::receive(s);
    if (!job) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        string why = unreadable_reason(s);
        dprintfx(D_ALWAYS | D_SECURITY, "JOB_ARRIVED: Job from user %s refused: %s.\n",
                 s.userName().data(), why.data());
        refuse_unreadable_job(s, why);
        return nullptr;
    }
    return job;
}

bool ScheddJobIntake::mayTake(MzStream &s, QdJob *job, int &refusal) {
    // Who may submit: the owner itself (or a cluster daemon acting for a
    // user).
    string why;
    if (!scheddMaySubmit(s, s.peerMachine(), job, why)) {
        dprintfx(D_ALWAYS | D_SECURITY, "JOB_ARRIVED: Job %s.%d refused: %s.\n",
                 job->schedd_host.data(), job->number, why.data());
        send_ack(s, 0);
        return false;
    }
    // An interactive job's client hears of its steps on the job's submit
    // host: that is where the job came from (a cluster daemon may submit
    // for a user elsewhere).
    if (job->isInteractive() && !ScheddPeer::isHost(s, s.peerMachine(), job->submit_host.data()) &&
        !ScheddPeer::isClusterDaemon(s, s.peerMachine(), MzNetProcess::theConfig)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "JOB_ARRIVED: Job %s.%d refused: its submit host %s is not the host it came "
                 "from.\n",
                 job->schedd_host.data(), job->number, job->submit_host.data());
        send_ack(s, 0);
        return false;
    }
    // The answers of a job for another cluster go to the submitting
    // command's port on the job's submit host: only where the job came
    // from (a cluster daemon may hand a job on for a user elsewhere).
    if (job->clusterInfo() && job->api_port != 0 &&
        !ScheddPeer::isHost(s, s.peerMachine(), job->submit_host.data()) &&
        !ScheddPeer::isClusterDaemon(s, s.peerMachine(), MzNetProcess::theConfig))
        job->api_port = 0;
    // A job for another cluster is taken only by an outbound schedd for
    // it, which sends it on once it is stored.
    if (job->clusterInfo() && !_remote.admitRemoteJob(job, why, &refusal)) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d is for another cluster: %s.\n",
                 job->schedd_host.data(), job->number, why.data());
        send_ack(s, refusal);
        return false;
    }
    return true;
}

bool ScheddJobIntake::giveKey(MzStream &s, QdJob *job) {
    // The key that names the job's records and spool files is the job's
    // number when this schedd handed that number to this user for this
    // job; any other number (one the client chose, or one handed out before
    // a restart) is never trusted to name files, and the job gets a key of
    // its own, drawn without a sync of its own: the counter goes to disk
    // with the job, before the second acknowledgement.
    int key = -1;
    if (job->number > 0 && HandedOutNumbers::instance().take(job->number, s.userName()))
        key = job->number;
    else if (JobQueue *q = queue())
        key = q->getCluster(JobQueue::DEFERRED);
    if (key < 1) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot get a job queue key for job %s.%d.\n",
                 job->schedd_host.data(), job->number);
        send_ack(s, 0);
        return false;
    }
    job->queue_key = key;
    return true;
}

bool ScheddJobIntake::insertAndStore(MzStream &s, QdJob *job, int refusal) {
    string id = job->id();
    int inserted;
    {
        ControlHold c;
        inserted = _host.insertJob(job, 0);
    }
    if (inserted != 0) {
        dprintfx(D_ALWAYS,
                 "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 job->schedd_host.data(), job->number);
        send_ack(s, refusal);
        return false;
    }
    int64_t data0 = 0, file0 = 0;
    bool spoolTrace = dprintf_flag_is_set(D_SPOOL);
    if (spoolTrace && queue()) {
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", job->name.data());
        data0 = queue()->dataSize();
        file0 = queue()->fileSize();
    }
    QdJob *qjob = dynamic_cast<QdJob *>(job);
    if (qjob && !job->isInteractive()) qjob->intake_incomplete = true;
    // Written, not yet synced: until the commit before the second
    // acknowledgement the record carries the intake mark, so a job cut off
    // before it never comes back, synced or not.
    if (!queue() || queue()->store(*job, 1, JobQueue::DEFERRED) < 0) {
        dprintfx(
            D_ALWAYS,
            "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
            id.data());
        send_ack(s, 0);
        ControlHold c;
        _steps.deleteJob(job);
        return false;
    }
    if (spoolTrace) {
        int64_t data1 = queue()->dataSize(), file1 = queue()->fileSize();
        dprintfx(
            D_SPOOL,
            "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
            "+%lld(%lld)\n",
            arrived_sig, job->name.data(), (long long)(data1 - data0), (long long)data1,
            (long long)(file1 - file0), (long long)file1);
    }

    // A1: entered and stored.
    if (!send_ack(s, 1)) {
        withdraw(job, true);
        return false;
    }
    return true;
}

bool ScheddJobIntake::receiveFiles(MzStream &s, QdJob *job) {
    if (job->isInteractive()) {
        int64_t now = time(nullptr);
        UiLink<Step> *cur = nullptr;
        for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
            st->start_time = now;
        return true;
    }
    bool ok = true;
    s.decode();
    if (!s.skiprecord() || !_host.receiveSubmitExecutables(s, job)) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive executables from request.\n");
        ok = false;
    }
    // Clients of protocol level 100 and above always send the flag.
    if (ok && s.remoteVersion() > 99) {
        int flag = 0;
        if (!s.skiprecord() || !s.route(flag)) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive JCF flag from request.\n");
            ok = false;
        } else if (flag) {
            dprintfx(D_MUSTER, "(MUSTER)JOB_ARRIVED: Receiving users JCF.\n");
            if (!s.skiprecord() || !_host.receiveSubmitUsersJCF(s, job)) {
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive users JCF from request.\n");
                ok = false;
            }
        }
    }
    if (!ok) {
        // The client is told the job failed: nothing of it stays, in the
        // trees, the spool or the job queue.
        drop(job, true);
        send_ack(s, 0);
        return false;
    }
    return true;
}

bool ScheddJobIntake::commit(MzStream &s, QdJob *job, const string &id) {
    // The job is complete on disk before the client is told so: its files
    // (their data and their names) and the job without the intake mark,
    // which also puts the records written at the first acknowledgement on
    // disk, all synced at once; the job's record carries what its files
    // hold, so a start-up after a crash in between can tell whether they
    // reached the disk. The directory's sync and the job queue's are shared
    // with the jobs arriving meanwhile.
    if (QdJob *qjob = dynamic_cast<QdJob *>(job)) qjob->intake_incomplete = false;
    int committed = job->isInteractive()
                        ? (queue()->update(*job, JobQueue::SYNCED_YIELDING) < 0 ? EIO : 0)
                        : scheddCommitJobWithFiles(queue(), job);
    if (committed != 0) {
        dprintfx(D_ALWAYS,
                 "JOB_ARRIVED: Cannot update job %s in JobQueue with its spool files, errno = %d. "
                 "No further processing will occur.\n",
                 id.data(), committed);
        drop(job, true);
        send_ack(s, 0);
        return false;
    }

    // A2: the files are in the spool.
    if (!send_ack(s, 1)) {
        drop(job, true);
        return false;
    }
    return true;
}

bool ScheddJobIntake::takeCredentials(MzStream &s, QdJob *job, const string &id) {
    // Only JobArrived sends them.
    if ((s.routeFlag() & 0xffffff) != 34) return true;
    s.decode();
    int count = -1;
    int got = s.skiprecord() && s.route(count);
    // Delegated credentials are not kept by this schedd: a count other
    // than none fails like a broken exchange.
    int r = !got ? -1 : (count == 0 ? 0 : -1);
    if (r < 0 && job->isInteractive()) {
        string message = string::format(
            "Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.",
            id.data(), job->name.data());
        ControlHold c;
        _files.dontRun(job, message);
        return false;
    }
    // The hold is stored by putJobOnUserHold; with no credentials the
    // job is as it was committed.
    if (r < 0) {
        ControlHold c;
        _files.putJobOnUserHold(job);
    }
    return true;
}

// The phases of an arrival in their order; each one that ends it has
// answered the client and removed what the job left.
int ScheddJobIntake::jobArrived(MzStream &s) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    QdJob *job = receiveJob(s);
    if (!job) return 0;
    job->get_ref(arrived_sig);
    struct Release {
        QdJob *j;
        ~Release() { j->rel_ref(arrived_sig); }
    } release{job};
    dprintfx(D_PERF, "@@@ JOB_ARRIVED from mzsubmit jobid %d sched %s\n", job->number,
             job->schedd_host.data());

    int refusal = 0;
    if (!mayTake(s, job, refusal)) return 1;
    const bool for_another_cluster = job->clusterInfo() != nullptr;
    give_scale_across_record(job);
    if (!giveKey(s, job)) return 1;
    string id = job->id();
    if (!insertAndStore(s, job, refusal)) return 1;
    if (!receiveFiles(s, job)) return 1;

    Step *first = first_step(job);
    QdStep *qfirst = dynamic_cast<QdStep *>(first);
    ScheddStep *stepRecord = qfirst ? _registry.findStep(qfirst, arrived_sig) : nullptr;
    if (!stepRecord) {
        dprintfx(D_ALWAYS,
                 "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n",
                 arrived_sig, first ? first->id().data() : "(none)", id.data());
        drop(job, true);
        send_ack(s, 0);
        return 1;
    }
    struct StepRelease {
        ScheddStep *r;
        bool locked = false;
        ~StepRelease() {
            if (locked) {
                dprintfx(D_RESERVATION, "AR: %s: step %s is unlocked.\n", arrived_sig,
                         r->step() ? r->step()->id().data() : "");
                r->UnLock(arrived_sig);
            }
            r->rel_stepRef(arrived_sig);
        }
    } stepRelease{stepRecord};

    if (!commit(s, job, id)) return 1;
    // The submitter's exported credentials.
    if (!takeCredentials(s, job, id)) return 1;

    // Status and command handlers wait for the first step until the notice
    // is queued. Taken only now: updating the whole job in the job queue
    // read-locks every step. The control first, as every handler takes it.
    // The job record is looked up before: the tree lock is above the step's.
    ScheddJob *record = _registry.findJob(id);
    // A job for another cluster is handed to that cluster's queue, and its
    // command told so, without the control: telling the command waits for
    // it without the control, which would then be taken back under the
    // step's lock.
    const bool with_control = !(for_another_cluster && record);
    if (with_control) Thread::gainControl();
    stepRecord->Lock(arrived_sig);
    stepRelease.locked = true;
    dprintfx(D_RESERVATION, "AR: %s: step %s is locked.\n", arrived_sig, first->id().data());

    if (!record) {
        string message = string::format(
            "Unable to find recently arrived job %s[%s] in job tree. No further processing will "
            "occur.\n",
            id.data(), job->name.data());
        dprintfx(D_ALWAYS, "%s", message.data());
        if (job->isInteractive()) {
            _files.dontRun(job, message);
        } else {
            _steps.clearSpoolDirectory(job, 1);
            if (queue()->terminate(*job) < 0)
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot remove job %s from JobQueue (errno %d).\n",
                         id.data(), errno);
        }
        return 1;
    }
    if (for_another_cluster) {
        string command("mzsubmit");
        if (_remote.sendRemoteJob(job->clusterInfo(), record, command) != 0) {
            // The tree lock is above the step's.
            stepRecord->UnLock(arrived_sig);
            stepRelease.locked = false;
            Thread::gainControl();
            _steps.clearSpoolDirectory(job, 1);
            if (queue()->terminate(*job) < 0)
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot remove job %s from JobQueue (errno %d).\n",
                         id.data(), errno);
            _steps.deleteJob(job);
        }
    } else if (!queueJobNotice(_process, _reports, record,
                               first->requested_reservation_id == "MAKERES"))
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot queue job %s to the central manager.\n", id.data());
    _steps.countSubmittedSteps(job->stepCount());

    releaseJobRef(record, arrived_sig, id);
    return 1;
}
