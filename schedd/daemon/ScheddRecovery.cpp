// Start-up recovery from the job queue and the removal of job files from
// the spool directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "util/BTree.h"
#include "coremz/model/Job.h"
#include "coremz/model/Reservation.h"
#include "coremz/spool/FairShareQueue.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/ReservationQueue.h"
#include "coremz/spool/SyncWorkers.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/SpoolBatch.h"
#include <cerrno>

#include "schedd/daemon/QdDaemon.h"
#include "schedd/intake/ScheddIntake.h"
#include "schedd/multicluster/RemoteJobMove.h"
#include "schedd/records/DispatchTimeText.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/ScheddStepHold.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

string spool_dir() {
    return MzNetProcess::theConfig ? MzNetProcess::theConfig->param_string("SPOOL") : string();
}

// The job queue key a spool file name stands for: the part before the
// first ".", without the leading letters j, o and b, read as a decimal
// number (no digits: 0).
int key_of_file(const char *base) {
    std::string head(base);
    size_t dot = head.find('.');
    if (dot != std::string::npos) head.resize(dot);
    size_t i = 0;
    while (i < head.size() && (head[i] == 'j' || head[i] == 'o' || head[i] == 'b')) i++;
    return atoi(head.c_str() + i);
}

// The spool's job files ("job<key>..." other than the job queue's pair):
// their paths and the keys they stand for, in the directory's order. false
// when the directory cannot be listed.
bool job_files(std::vector<std::pair<string, int>> &out) {
    string dir = spool_dir();
    DIR *d = opendir(dir.data());
    if (!d) return false;
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        const char *base = e->d_name;
        if (strncmp(base, "job", 3) != 0) continue;
        if (strcmp(base, "job_queue.dir") == 0 || strcmp(base, "job_queue.pag") == 0) continue;
        out.push_back({dir + "/" + base, key_of_file(base)});
    }
    bool listed = errno == 0;
    closedir(d);
    return listed;
}

string spool_file(const char *fmt, int key, int index) {
    char buf[64];
    snprintf(buf, sizeof buf, fmt, key, index);
    return spool_dir() + buf;
}

struct JobStatusThread {
    ScheddStep *record;
    MzMachine *machine;
};

// Applies one stored status (the step reference taken for it is given back
// by startJobStatusCommand).
void job_status_thread(void *arg) {
    JobStatusThread *t = static_cast<JobStatusThread *>(arg);
    QdDaemon::startJobStatusCommand(t->record, t->machine);
    delete t;
}

}  // namespace

int QdDaemon::reservationFromSpool(Reservation *r) {
    static const char *sig = "static int QdDaemon::reservationFromSpool(Reservation*)";
    QdDaemon *d = theQdDaemon;
    if (!d || !r) return 0;
    BT_Path::List list(0, 5);
    if (d->globalScheddReservationTreePath.locate_value(list, &r->id) != nullptr) {
        // A second record of the same reservation: not added, and freed.
        RefHolder<Reservation> unused(r, sig);
        return 0;
    }
    d->globalScheddReservationTreePath.insert_element(list, r);
    r->get_ref(sig);
    dprintfx(D_RESERVATION | D_QUEUE,
             "RES: QdDaemon::reservationFromSpool: Reservation %s has been added to "
             "globalScheddReservationTreePath(size=%d).\n",
             r->id.data(), d->globalScheddReservationTree.count());
    return 0;
}

void QdDaemon::readReservationQueue() {
    static const char *sig = "void QdDaemon::readReservationQueue()";
    dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n",
             sig, globalScheddReservationTreeLock.reader_count());
    PlainHold tree(globalScheddReservationTreeLock, PlainHold::WRITE);
    dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", sig,
             globalScheddReservationTreeLock.reader_count());
    dprintfx(D_RESERVATION, "RES: Calling QdDaemon::readReservationQueue\n");
    if (!reservationQueue || reservationQueue->scan(&QdDaemon::reservationFromSpool) == -1) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read reservation data from spool due to spool eror. "
                 "\nThis process will exit now.\n");
        tree.release();  // exit unwinds nothing
        exit(28);
    }
    dprintfx(D_RESERVATION,
             "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n", sig,
             (long long)reservationQueue->dataSize(), (long long)reservationQueue->fileSize());
    dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", sig,
             globalScheddReservationTreeLock.reader_count());
    tree.release();
}

int QdDaemon::jobFromSpool(Job *job) {
    QdDaemon *d = theQdDaemon;
    if (!d || !job) return 0;
    job->get_ref("static int QdDaemon::jobFromSpool(Job*)");
    d->recoveryList.insert_last(job);
    return 0;
}

// Every step requeued in its state once the job queue is read, its
// read-back mark cleared.
void QdDaemon::requeueAllSteps() {
    static const char *sig = "void QdDaemon::requeueAllSteps()";
    std::vector<ScheddStep *> records;
    dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", sig,
             registry.globalScheddTreeLock.value());
    PlainHold tree(registry.globalScheddTreeLock, PlainHold::READ);
    dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", sig,
             registry.globalScheddTreeLock.value());
    BT_Path::List path(0, 5);
    for (void *e = registry.ScheddStepTreePath.locate_first(path); e;
         e = registry.ScheddStepTreePath.locate_next(path)) {
        ScheddStep *r = static_cast<ScheddStep *>(e);
        r->get_stepRef("requeueAllSteps");
        records.push_back(r);
    }
    dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", sig,
             registry.globalScheddTreeLock.value());
    tree.release();
    for (ScheddStep *r : records) {
        r->Lock("requeueAllSteps");
        r->flags &= ~ScheddStep::FROM_SPOOL;
        if (QdStep *st = r->step()) requeueStep(r, st->state_code);
        r->UnLock("requeueAllSteps");
        r->rel_stepRef("requeueAllSteps");
    }
}

void QdDaemon::readJobQueue() {
    static const char *sig = "void QdDaemon::readJobQueue()";
    dprintfx(D_PERF, "Reading job queue\n");
    while (Job *j = recoveryList.delete_first())
        j->rel_ref("static int QdDaemon::jobFromSpool(Job*)");
    if (!jobQueue || jobQueue->scan(&QdDaemon::jobFromSpool) == -1) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read job data from spool due to spool error. This "
                 "process will exit now.\n");
        exit(28);
    }
    // A job queue that never handed out a number holds no job, so no job
    // files can belong beside it: beside a spool of jobs it is a queue that
    // was lost or replaced, and taking it as it is would drop every job.
    if (recoveryList.count() == 0 && jobQueue->lastCluster() == 0) {
        std::vector<std::pair<string, int>> files;
        if (!job_files(files) || !files.empty()) {
            std::set<int> jobs;
            for (auto &f : files) jobs.insert(f.second);
            dprintfx(D_ALWAYS,
                     "SPOOL ERROR: the job queue %s is new or empty, but the spool holds the "
                     "files of %d jobs (%s first); the job queue does not match the spool.\n",
                     jobQueuePath.data(), static_cast<int>(jobs.size()),
                     files.empty() ? "(unlisted)" : files[0].first.data());
            dprintfx(D_ALWAYS,
                     "SPOOL ERROR: failed to read job data from spool due to spool error. This "
                     "process will exit now.\n");
            exit(28);
        }
    }
    // A job whose files did not all arrive was never reported queued to its
    // client: it leaves the job queue, and its files go with the orphans.
    UiLink<Job> *cur = nullptr;
    while (Job *j = recoveryList.next(cur)) {
        QdJob *qj = dynamic_cast<QdJob *>(j);
        if (!qj || !qj->intake_incomplete) continue;
        recoveryList.delete_next(cur);
        RefHolder<Job> taken = RefHolder<Job>::adopt(j, "static int QdDaemon::jobFromSpool(Job*)");
        dprintfx(
            D_ALWAYS,
            "%s: Job %s was not completely received before the schedd stopped; it is removed.\n",
            sig, j->id().data());
        if (jobQueue->terminate(*j) < 0)
            dprintfx(D_ALWAYS, "%s: Cannot remove job %s from the job queue (errno %d).\n", sig,
                     j->id().data(), errno);
        // Its spool files go with the orphans below; copies of its cluster
        // input files made before the stop go now.
        string message;
        if (qj->deleteClusterFiles(message) != 0) dprintfx(D_ALWAYS, "%s: %s", sig, message.data());
    }
    // A job written with what its files hold and stopped before those were
    // known to be on disk (its client was not told it is queued): it stays
    // only if its files hold what was received.
    std::map<int, std::vector<JobQueue::FileCheck>> checks;
    if (jobQueue->fileChecks(checks) < 0) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read job data from spool due to spool error. This "
                 "process will exit now.\n");
        exit(28);
    }
    std::set<int> recovered;
    cur = nullptr;
    while (recovered.size() < checks.size()) {
        Job *j = recoveryList.next(cur);
        if (!j) break;
        auto found = checks.find(j->queue_key);
        if (found == checks.end()) continue;
        recovered.insert(j->queue_key);
        string why;
        if (scheddSpoolFilesMatch(found->second, why)) {
            if (jobQueue->forgetFileChecks(j->queue_key) < 0)
                dprintfx(D_ALWAYS, "%s: Cannot drop the file checks of job %s (errno %d).\n", sig,
                         j->id().data(), errno);
            continue;
        }
        recoveryList.delete_next(cur);
        RefHolder<Job> taken = RefHolder<Job>::adopt(j, "static int QdDaemon::jobFromSpool(Job*)");
        dprintfx(D_ALWAYS,
                 "%s: The spool files of job %s did not all reach the disk before the schedd "
                 "stopped (%s); the job was not reported queued and is removed.\n",
                 sig, j->id().data(), why.data());
        if (jobQueue->terminate(*j) < 0)
            dprintfx(D_ALWAYS, "%s: Cannot remove job %s from the job queue (errno %d).\n", sig,
                     j->id().data(), errno);
        QdJob *qj = dynamic_cast<QdJob *>(j);
        string message;
        if (qj && qj->deleteClusterFiles(message) != 0)
            dprintfx(D_ALWAYS, "%s: %s", sig, message.data());
    }
    // Checks whose job is not in the queue belong to nothing.
    for (auto &c : checks)
        if (!recovered.count(c.first)) jobQueue->clearJobQueueKey(c.first);
    if (removeJobFilesFromSpool() != 0)
        dprintfx(D_FULLDEBUG, "%s: Error during recovery processing of jcf and executable files.\n",
                 sig);
    while (Job *j = recoveryList.delete_first()) {
        RefHolder<Job> taken = RefHolder<Job>::adopt(j, "static int QdDaemon::jobFromSpool(Job*)");
        doScanQueueJob(j);
    }
    if (dprintf_flag_is_set(D_SPOOL))
        dprintfx(D_SPOOL, "%s: Job Queue scanned -- Data size = %lld, File size = %lld\n", sig,
                 (long long)jobQueue->dataSize(), (long long)jobQueue->fileSize());
    dprintfx(D_PERF, "Done reading job queue\n");
    requeueAllSteps();
    dprintfx(D_PERF, "Done requeuing all steps\n");
}

void QdDaemon::doScanQueueJob(Job *job) {
    QdJob *qj = dynamic_cast<QdJob *>(job);
    if (!qj) {
        dprintfx(D_ALWAYS, "doScanQueueJob: Job %s is not a schedd job; it is not recovered.\n",
                 job->id().data());
        return;
    }
    if (insertJob(qj, 1) != 0) return;
    // A job that had not left for its cluster yet goes on its way, and so
    // does a job being moved there.
    if (isOutboundRemoteJob(job) || RemoteJobMove::goesOnAtStart(job)) {
        resendRemoteJob(job);
        return;
    }
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        string id = s->id();
        if (s->dispatch_time)
            dprintfx(D_SCHEDD, "doScanQueue: Step %s was dispatched at %s.\n", id.data(),
                     dispatchLogTime(s->dispatch_time).data());
        ScheddStep *record = findStep(id, "doScanQueueStep");
        if (!record) continue;
        QdStep *st = record->step();
        int state = st ? st->state_code : s->state_code;
        record->Lock("doScanQueueJob");
        // A status stored but not yet applied before the stop is applied
        // now, each on a thread of its own that waits for this lock.
        for (int i = 0; st; i++) {
            Status *status = nullptr;
            MzMachine *m = st->machineAt(i, &status);
            if (!m) break;
            if (!status || status->pending_update == 0) continue;
            record->get_stepRef("doScanQueueJob");
            JobStatusThread *t = new JobStatusThread{record, m};
            int rc = workers.start(&job_status_thread, t, "startJobStatusCommand");
            if (rc < 0) {
                dprintfx(
                    D_ALWAYS,
                    "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                    id.data(), rc);
                delete t;
                record->rel_stepRef("doScanQueueJob");
                continue;
            }
            dprintfx(
                D_SCHEDD,
                "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n",
                rc);
        }
        dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", id.data(),
                 Step::stateName(state));
        switch (state) {
            case Step::PENDING:
            case Step::STARTING:
            case Step::RUNNING:
            case Step::COMPLETE_PENDING:
            case Step::REJECT_PENDING:
            case Step::REMOVE_PENDING:
            case Step::VACATE_PENDING:
            case Step::PREEMPTED:
            case Step::PREEMPT_PENDING:
            case Step::RESUME_PENDING:
                verifyJobStatus(record);
                break;
            case Step::COMPLETED:
            case Step::REMOVED:
                // The startds may still hold the step's files.
                if (st && st->machineCount() >= 1) {
                    SimpleVector<Vector<string>> lists(0, 5);
                    st->getStartdNodes(lists);
                    for (int i = 0; i < lists.size(); i++)
                        sendHierJobCmd(id, 17, lists[i], nullptr,
                                       static_cast<long>(st->dispatch_time));
                }
                break;
            default:
                // Requeued by its state once every job is read back.
                break;
        }
        record->UnLock("doScanQueueJob");
        record->rel_stepRef("doScanQueueStep");
    }
    // A job of another cluster whose steps had all ended sends its output
    // files home again: it was stopped before they went. Each state is read
    // under its record's lock: a stored status applied on its own thread
    // (above) may be changing it by now.
    bool allEnded = job->stepCount() > 0;
    cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr && allEnded; s = job->getNextStep(cur)) {
        ScheddStep *record = findStep(s->id(), "doScanQueueJob");
        int state;
        {
            ScheddStepHold hold(record, ScheddStepHold::READ, "doScanQueueJob");
            state = s->state_code;
        }
        if (record) record->rel_stepRef("doScanQueueJob");
        allEnded = state == Step::COMPLETED || state == Step::REMOVED || state == Step::NOTRUN;
    }
    if (allEnded && job->clusterInfo() && job->cluster_output_local.size() > 0) {
        string id = job->id();
        if (RefHolder<ScheddJob> r = RefHolder<ScheddJob>::adopt(findJob(id), "doScanQueueJob"))
            copyOutputFilesBack(r.get());
    }
}

int QdDaemon::removeJobFilesFromSpool() {
    static const char *sig = "int QdDaemon::removeJobFilesFromSpool()";
    string dir = spool_dir();
    std::vector<std::pair<string, int>> files;
    if (!job_files(files)) {
        dprintfx(D_ALWAYS, "%s: Cannot list the spool directory %s.\n", sig, dir.data());
        return -1;
    }
    if (files.empty()) {
        dprintfx(D_MUSTER | D_FULLDEBUG, "%s: No job files were found in the %s directory.\n", sig,
                 dir.data());
        return 0;
    }
    std::vector<int> keys;
    keys.reserve(recoveryList.count());
    UiLink<Job> *cur = nullptr;
    for (Job *j = recoveryList.next(cur); j != nullptr; j = recoveryList.next(cur))
        keys.push_back(j->queue_key);
    std::sort(keys.begin(), keys.end());
    std::set<int> removed;
    bool kept = false;
    int count = 0;
    const bool trace = dprintf_flag_is_set(D_FULLDEBUG);
    for (auto &f : files) {
        const char *path = f.first.data();
        if (trace) dprintfx(D_FULLDEBUG, "%s: Processing file %s \n", sig, path);
        if (std::binary_search(keys.begin(), keys.end(), f.second)) {
            kept = true;
            continue;
        }
        dprintfx(D_FULLDEBUG,
                 "%s: Found job file that isn't owned by a current job, removing file %s.\n", sig,
                 path);
        if (unlink(path) == 0) count++;
        removed.insert(f.second);
    }
    if (!removed.empty())
        dprintfx(D_ALWAYS, "%s: Removed %d job files of %d jobs that are not in the job queue%s.\n",
                 sig, count, static_cast<int>(removed.size()),
                 kept ? "" : "; no job in the spool kept its files");
    return 0;
}

thread_local std::vector<QdDaemon::SpoolRemoval> *QdDaemon::roundRemovals = nullptr;

namespace {

void logRemoval(const QdDaemon::SpoolRemoval &f) {
    const char *job = f.jobId.data(), *path = f.path.data();
    switch (f.kind) {
        case QdDaemon::SpoolRemoval::CHECKPOINT:
            dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", job,
                     f.step, path);
            break;
        case QdDaemon::SpoolRemoval::EXECUTABLE:
            dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", job, f.step,
                     path);
            break;
        case QdDaemon::SpoolRemoval::COMMAND_FILE:
            dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", job, path);
            break;
    }
}

}  // namespace

void QdDaemon::removeSpoolFiles(const std::vector<SpoolRemoval> &files) {
    if (files.empty()) return;
    // A removal waits for the disk (the directory's blocks, the inodes);
    // the files of a round are removed in a few slices side by side. The
    // workers run their call on each slice's number.
    const size_t slices = std::min<size_t>(8, files.size());
    std::vector<int> numbers, results;
    for (size_t n = 0; n < slices; n++) numbers.push_back(static_cast<int>(n));
    MZ_WRITE_LOCK(executableLock, "executable lock");
    SyncWorkers::instance().syncEach(numbers, results, [&files, slices](int n) {
        for (size_t i = static_cast<size_t>(n); i < files.size(); i += slices)
            if (unlink(files[i].path.data()) == 0) logRemoval(files[i]);
        return 0;
    });
    MZ_UNLOCK(executableLock, "executable lock");
}

void QdDaemon::spoolRound(const std::function<void()> &round) {
    std::vector<SpoolRemoval> files;
    {
        SpoolBatch batch;
        roundRemovals = &files;
        round();
        roundRemovals = nullptr;
    }
    removeSpoolFiles(files);
}

void QdDaemon::clearSpoolDirectory(Job *job, int final) {
    if (!job) return;
    int key = job->queue_key;
    string jobId = job->id();
    UiLink<Step> *cur = nullptr;
    Step *first = job->getFirstStep(cur);
    bool keep = final == 0 && first && !first->reservation_id.empty();
    // The end of a job on the job-end thread leaves its files to the
    // round, which removes them once the job's removal from the queue is
    // synced (a crash in between leaves files no job owns, which the next
    // start removes).
    std::vector<SpoolRemoval> *collect = final == 1 ? roundRemovals : nullptr;
    int i = 0;
    cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur), i++) {
        QdStep *qs = dynamic_cast<QdStep *>(s);
        ScheddStep *record = qs ? findStep(qs, "clearSpoolDirectory") : nullptr;
        if (!record) continue;
        string ckpt = spool_file("/job%06d.ckpt.%d", key, i);
        string exe = spool_file("/job%06d.ickpt.%d", key, i);
        if (collect) {
            collect->push_back({ckpt, SpoolRemoval::CHECKPOINT, jobId, i});
            collect->push_back({exe, SpoolRemoval::EXECUTABLE, jobId, i});
            record->rel_stepRef("clearSpoolDirectory");
            continue;
        }
        if (!keep) MZ_WRITE_LOCK(executableLock, "executable lock");
        // Removed without a look first: most steps have none of these files,
        // and a look is a call of its own per file.
        if (unlink(ckpt.data()) == 0)
            dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n",
                     jobId.data(), i, ckpt.data());
        if (!keep) {
            if (unlink(exe.data()) == 0)
                dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n",
                         jobId.data(), i, exe.data());
            MZ_UNLOCK(executableLock, "executable lock");
        }
        record->rel_stepRef("clearSpoolDirectory");
    }
    if (keep) return;
    string jcf = spool_file("/job%06d.jcf", key, 0);
    if (collect) {
        collect->push_back({jcf, SpoolRemoval::COMMAND_FILE, jobId, 0});
    } else if (unlink(jcf.data()) == 0) {
        dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", jobId.data(),
                 jcf.data());
    }
    // The copies of its cluster files, removed as the owner.
    if (QdJob *qj = dynamic_cast<QdJob *>(job)) {
        string message;
        qj->deleteClusterFiles(message);
    }
}

void QdDaemon::clearJobQueueKey(int key) {
    if (jobQueue && key >= 1) jobQueue->clearJobQueueKey(key);
}

void QdDaemon::initJobQueueTimer() {
    if (jobQueueTimer.queues.size() == 0) {
        JobQueue *queues[] = {reservationQueue, jobQueue, fairShareQueue};
        for (JobQueue *q : queues)
            if (q) jobQueueTimer.append(q);
    }
    jobQueueTimer.threshold = 50;
    jobQueueTimer.update_interval(43200000);
}
