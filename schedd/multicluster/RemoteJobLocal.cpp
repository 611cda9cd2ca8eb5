// This machine's inbound work for a job of its cluster (RemoteJobLocal.h).
#include "schedd/multicluster/RemoteJobLocal.h"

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
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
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
    ScheddRegistry *registry = ScheddRegistry::current();
    if (!registry || !_job || _cleaned) return;
    struct Here {
        Here() { _here = true; }
        ~Here() { _here = false; }
    } here;
    _target = registry->scheddHostName().data();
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
    if (process_remote_job(*MzNetProcess::theMzNetProcess, *ScheddCmReports::current(),
                           *ScheddSpoolAccess::current(), *ScheddStepHost::current(), _record,
                           message) < 0) {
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
