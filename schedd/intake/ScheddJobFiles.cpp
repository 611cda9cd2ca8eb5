/*
 * Writes the files a submitted job brings into the spool, makes them durable later, and settles
 * jobs that are held or cannot run. The receiving methods sync nothing themselves: they note each
 * stored name with one DirectorySync shared by the process, and scheddSyncJobFiles or
 * scheddCommitJobWithFiles afterwards syncs file data and directory names together. Both rebuild
 * the file names from the job's queue_key and its number of executables, so neither may change
 * between receiving and syncing. The commit also stores sizes and checksums in the job queue,
 * which scheddSpoolFilesMatch can later compare with the spool.
 */
#include "schedd/intake/ScheddJobFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "coremz/runtime/FileDesc.h"
#include "coremz/model/Job.h"
#include "coremz/spool/GroupSync.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/SpoolDb.h"
#include "coremz/spool/SyncWorkers.h"
#include "coremz/net/Mailer.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/NetFile.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/records/QdStep.h"
#include "schedd/intake/ScheddIntake.h"
#include "schedd/records/ScheddStep.h"

namespace {

// Looked up at each call rather than kept, so a replaced theConfig counts from the next name on.
string spool_dir() {
    return MzNetProcess::theConfig ? MzNetProcess::theConfig->param_string("SPOOL") : string();
}

// A spool file name; false when it does not fit the name buffer.
bool spool_name(string &out, const char *fmt, int key, int index) {
    char buf[1024];
    // snprintf returns the length the whole name needs, not what it wrote, so a result of 1024 or
    // more means the name was cut. A cut name could point at another job's file, hence out is left
    // untouched then.
    int n = snprintf(buf, sizeof buf, fmt, spool_dir().data(), key, index);
    if (n < 0 || n >= int(sizeof buf)) return false;
    out = buf;
    return true;
}

// O_TRUNC lets a new attempt overwrite what an earlier one left under the same name. O_NOFOLLOW
// makes the open fail when the name itself is a symbolic link, so the data cannot land outside the
// spool that way.
const int file_flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;

// The names of the files jobs bring into the spool, made durable in groups
// before the jobs are acknowledged.
DirectorySync &spool_names() {
    // One object for the whole process, built at first use: a name noted while receiving must be
    // seen by whichever sync waits later.
    static DirectorySync names;
    return names;
}

}  // namespace

// Covers directory entries alone. The contents of the files need scheddSyncJobFiles or
// scheddCommitJobWithFiles.
int scheddSyncSpoolNames(bool yield) {
    spool_names().setDirectory(spool_dir());
    return spool_names().wait(yield);
}

namespace {

// The spool names of the files a job brought (executables, then the
// command file); false when one does not fit.
bool job_file_names(Job *job, std::vector<string> &names, string &jcf) {
    int key = job->queue_key;
    for (int i = 0; i < job->executables.size(); i++) {
        string name;
        // The pattern must stay the one initReceiveSubmitExecutable uses, or the syncs look for
        // files that were never written. Key 12 with index 1 gives job000012.ickpt.1; the width
        // pads but does not cut, so key 1234567 keeps its seven digits.
        if (!spool_name(name, "%s/job%06d.ickpt.%d", key, i)) return false;
        names.push_back(name);
    }
    // This pattern has no place for an index; the 0 is ignored.
    return spool_name(jcf, "%s/job%06d.jcf", key, 0);
}

// Opens the job's files for their syncs: every executable, and the command
// file when the job sent one. 0 or an errno value; paths[i] names fds[i].
int open_job_files(Job *job, std::vector<int> &fds, std::vector<string> &paths) {
    std::vector<string> names;
    string jcf;
    if (!job_file_names(job, names, jcf)) return ENAMETOOLONG;
    for (const string &name : names) {
        int fd = ::open(name.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // Descriptors opened before the failure stay in fds, and the caller must close them on
        // this path too. A missing executable is an error, since the job names it.
        if (fd < 0) return errno;
        fds.push_back(fd);
        paths.push_back(name);
    }
    int fd = ::open(jcf.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A job may come without a command file, so ENOENT here is no failure; any other error is.
    if (fd >= 0) {
        fds.push_back(fd);
        paths.push_back(jcf);
    } else if (errno != ENOENT) {
        return errno;
    }
    return 0;
}

// Size and checksum of what an open file holds. 0 or an errno value.
int file_check(int fd, int64_t &size, uint32_t &crc) {
    size = 0;
    crc = 0;
    char buf[65536];
    for (;;) {
        // size doubles as the read offset: pread leaves the descriptor's own position alone, and a
        // short read simply continues where it ended.
        ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(size));
        if (n < 0) {
            // A signal interrupted the read before any data came; the same offset is read again.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        // The running checksum goes back in as the start value, so the result covers the whole
        // file and not just its last 64 KB block.
        crc = spoolCrc32(crc, buf, static_cast<size_t>(n));
        size += n;
    }
}

// File checks carry bare names, because scheddSpoolFilesMatch refuses a name with a slash in it.
string base_name(const string &path) {
    const char *slash = strrchr(path.data(), '/');
    return slash ? string(slash + 1) : path;
}

}  // namespace

int scheddSyncJobFiles(Job *job, bool yield) {
    if (!job) return 0;
    std::vector<int> fds;
    std::vector<string> paths;
    int rc = open_job_files(job, fds, paths);
    if (rc == 0) {
        // Other threads may run while the disks work. Until control is back, only the local
        // descriptors and the shared name sync are used here, not the job.
        int had = yield ? Thread::loseControl() : 0;
        // The files' data on the spool's sync workers, their names here,
        // all at once.
        std::vector<int> results;
        spool_names().setDirectory(spool_dir());
        int named = SyncWorkers::instance().syncEach(fds, results, DirectorySync::syncData,
                                                     [] { return spool_names().wait(false); });
        if (had) Thread::gainControl();
        // The first failing file decides the result, and the names' result counts when all data
        // syncs succeeded: results {0, EIO} with ENOSPC for the names returns EIO.
        for (int r : results)
            if (rc == 0 && r != 0) rc = r;
        if (rc == 0) rc = named;
    }
    // Reached on every path, also when open_job_files stopped half way with some files open.
    for (int fd : fds) ::close(fd);
    if (rc != 0)
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot sync the files of job %d, errno = %d [%s]\n",
                 job->queue_key, rc, strerror(rc));
    return rc;
}

// Works in a fixed order: checksum the open files, write the job with these checks, sync
// everything at once, then drop the checks. If the process stops during the syncs, a record that
// reached the disk still says what its files must hold. Unlike scheddSyncJobFiles, a null job is
// an error here.
int scheddCommitJobWithFiles(JobQueue *queue, Job *job, bool yield) {
    if (!queue || !job) return EINVAL;
    // Copied early: once the record has been written, the job itself is not read again, also not
    // after control was given up.
    int key = job->queue_key;
    std::vector<int> fds;
    std::vector<string> paths;
    std::vector<JobQueue::FileCheck> checks;
    int rc = open_job_files(job, fds, paths);
    for (size_t i = 0; rc == 0 && i < fds.size(); i++) {
        JobQueue::FileCheck c;
        c.name = base_name(paths[i]);
        // The same descriptors are checksummed here and synced below, so both steps concern the
        // same files even if a name were replaced in between.
        rc = file_check(fds[i], c.size, c.crc);
        checks.push_back(c);
    }
    // Written, not synced: the syncs below all run at once.
    if (rc == 0 && queue->update(*job, checks, JobQueue::DEFERRED) < 0) rc = errno ? errno : EIO;
    if (rc == 0) {
        int had = yield ? Thread::loseControl() : 0;
        // Each file's data on a sync worker, and the spool directory's names
        // on one more (the descriptor -1 stands for it); the job queue here.
        std::vector<int> targets = fds;
        targets.push_back(-1);
        std::vector<int> results;
        spool_names().setDirectory(spool_dir());
        int queued = SyncWorkers::instance().syncEach(
            targets, results,
            [](int fd) { return fd < 0 ? spool_names().wait(false) : DirectorySync::syncData(fd); },
            [queue] { return queue->sync(JobQueue::SYNCED) < 0 ? (errno ? errno : EIO) : 0; });
        if (had) Thread::gainControl();
        // Same precedence as in scheddSyncJobFiles: file data and names first, the job queue's own
        // sync last.
        for (int r : results)
            if (rc == 0 && r != 0) rc = r;
        if (rc == 0) rc = queued;
    }
    for (int fd : fds) ::close(fd);
    // Every file is on disk: a start-up has nothing to check.
    if (rc == 0 && !checks.empty() && queue->forgetFileChecks(key) < 0)
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot drop the file checks of job %d, errno = %d\n", key,
                 errno);
    if (rc != 0)
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot sync job %d with its files, errno = %d [%s]\n", key,
                 rc, strerror(rc));
    return rc;
}

// Stops at the first file that differs and sets why for that one alone; why is untouched on
// success. An empty list matches.
bool scheddSpoolFilesMatch(const std::vector<JobQueue::FileCheck> &checks, string &why) {
    for (const JobQueue::FileCheck &c : checks) {
        string path = spool_dir() + "/" + c.name;
        // Only plain names of the spool are looked at.
        if (c.name.empty() || strchr(c.name.data(), '/') || c.name == "." || c.name == "..") {
            why = string::format("the name \"%s\" is not a spool file", c.name.data());
            return false;
        }
        int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            // Saved at once, since the calls that build the message may change errno.
            int err = errno;
            why = string::format("%s cannot be opened, errno = %d [%s]", path.data(), err,
                                 strerror(err));
            return false;
        }
        int64_t size = 0;
        uint32_t crc = 0;
        int rc = file_check(fd, size, crc);
        ::close(fd);
        if (rc != 0) {
            why =
                string::format("%s cannot be read, errno = %d [%s]", path.data(), rc, strerror(rc));
            return false;
        }
        // Size alone is not enough: "twx" in place of "two" has the same 3 bytes and is told apart
        // by the checksum.
        if (size != c.size || crc != c.crc) {
            why = string::format(
                "%s holds %lld bytes with checksum %08x, %lld bytes with checksum %08x were "
                "received",
                path.data(), (long long)size, crc, (long long)c.size, c.crc);
            return false;
        }
    }
    return true;
}

// Returns a descriptor the caller must delete, or null with errno set. Both names are built before
// anything is created, so a name that does not fit leaves no file behind.
FileDesc *ScheddJobFiles::initReceiveSubmitExecutable(int key, int index, string &tmpName,
                                                      string &finalName) {
    if (!spool_name(finalName, "%s/job%06d.ickpt.%d", key, index) ||
        !spool_name(tmpName, "%s/job%06d.ickpt.%d.tmp", key, index)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n",
             finalName.data(), key);
    return FileDesc::open(tmpName.data(), file_flags, 0700);
}

int ScheddJobFiles::receiveSubmitExecutables(MzStream &stream, Job *job) {
    int n = job->executables.size();
    // A job that announces no executables gets 0, the same answer as a failed transfer.
    if (n <= 0) return 0;
    std::vector<string> received;
    bool failed = false;
    for (int i = 0; i < n && !failed; i++) {
        string tmpName, finalName;
        FileDesc *fd = initReceiveSubmitExecutable(job->queue_key, i, tmpName, finalName);
        if (!fd) {
            int err = errno;
            dprintfx(D_ALWAYS,
                     "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n",
                     tmpName.data(), err, strerror(err));
            failed = true;
            break;
        }
        // The data is synced with the job's other files before the job is
        // acknowledged (scheddSyncJobFiles); until then the job carries its
        // intake mark, so a copy cut short never comes back with it.
        NetFile file(tmpName.data(), fd, &stream);
        // Each file is a record of its own, so from the second one on the stream must first move
        // past the end of the previous record.
        if ((i > 0 && !stream.skiprecord()) || file.receive() < 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                     tmpName.data(), errno);
            unlink(tmpName.data());
            // Closed before the rename, so an error reported by close keeps the file from ever
            // getting its final name.
            failed = true;
        } else if (fd->close() != 0 || rename(tmpName.data(), finalName.data()) != 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n",
                     tmpName.data(), finalName.data(), errno);
            unlink(tmpName.data());
            failed = true;
        } else {
            dprintfx(D_SCHEDD, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n",
                     finalName.data(), file.bytesText().data());
            // Kept for the clean-up below, which knows final names only; a temporary file is
            // removed where its step failed.
            received.push_back(finalName);
            // Makes the next wait on the shared name sync cover this rename.
            spool_names().note();
        }
        delete fd;
    }
    if (!failed) return 1;
    // All or nothing: if the second of three files breaks, its .tmp is already gone, the third is
    // not read, and job000012.ickpt.0 is removed here.
    for (const string &name : received) unlink(name.data());
    return 0;
}

// Opens the final name directly, with no .tmp step, so the receiver has to remove a partial file
// itself.
FileDesc *ScheddJobFiles::initReceiveSubmitUsersJCF(int key, string &name) {
    if (!spool_name(name, "%s/job%06d.jcf", key, 0)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    dprintfx(D_MUSTER, "(MUSTER) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n",
             name.data(), key);
    return FileDesc::open(name.data(), file_flags, 0700);
}

int ScheddJobFiles::receiveSubmitUsersJCF(MzStream &stream, Job *job) {
    string name;
    FileDesc *fd = initReceiveSubmitUsersJCF(job->queue_key, name);
    if (!fd) return 0;
    // Synced with the job's other files (scheddSyncJobFiles).
    NetFile file(name.data(), fd, &stream);
    int rc = 1;
    if (file.receive() < 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                 "int QdDaemon::receiveSubmitUsersJCF(MzStream&, Job*)", name.data(), errno);
        // A partial file left here would be taken for the job's command file by open_job_files.
        unlink(name.data());
        rc = 0;
    } else {
        spool_names().note();
    }
    delete fd;
    return rc;
}

void ScheddJobFiles::putJobOnUserHold(Job *job) {
    static const char *sig = "void QdDaemon::putJobOnUserHold(Job*)";
    string id = job->id();
    string text = string::format(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed "
        "on User Hold.\n",
        sig, id.data(), job->name.data());
    dprintfx(D_ALWAYS, "%s", text.data());
    JobQueue *jobQueue = _spool.spoolJobQueue();
    bool spoolTrace = dprintf_flag_is_set(D_SPOOL) && jobQueue;
    int64_t data0 = 0, file0 = 0;
    if (spoolTrace) {
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", id.data());
        // Sizes from before the updates, for the differences traced at the end.
        data0 = jobQueue->dataSize();
        file0 = jobQueue->fileSize();
    }
    int64_t now = time(nullptr);
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
        s->flags |= Step::FLAG_USER_HOLD;
        s->editStepVars().hold = 1;
        s->user_hold_time = now;
        // A missing queue is treated like a failed update: it is logged, the hold stays in memory,
        // and the remaining steps are still handled.
        if (!jobQueue || jobQueue->update(*s) < 0)
            dprintfx(D_ALWAYS, "%s: Unable to update JobQueue with step %s of job %s.\n", sig,
                     s->id().data(), id.data());
    }
    if (!jobQueue || jobQueue->update(*job) < 0)
        dprintfx(D_ALWAYS,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated "
                 "DCE credentials.\n",
                 sig, id.data(), job->name.data());
    if (spoolTrace) {
        int64_t data1 = jobQueue->dataSize(), file1 = jobQueue->fileSize();
        dprintfx(
            D_SPOOL,
            "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
            "+%lld(%lld)\n",
            sig, id.data(), (long long)(data1 - data0), (long long)data1,
            (long long)(file1 - file0), (long long)file1);
    }

    _delegated_failures++;
    string to;
    MzConfig *config = MzNetProcess::theConfig;
    // The counter was just raised, so 1 means the first failure since start; later ones go to the
    // owner alone.
    if (_delegated_failures == 1 && config) {
        string admins = config->param_string("MIROZ_ADMIN");
        const char *p = admins.data();
        // Splits the list at blanks, tabs and commas and joins it again with single blanks: "root,
        // ops" becomes "root ops ", and the owner's name is added after it. The p > b test drops
        // the empty word that a trailing separator leaves.
        while (*p) {
            while (*p == ' ' || *p == '\t' || *p == ',') p++;
            const char *b = p;
            while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
            if (p > b) to += string(b, p - b) + " ";
        }
    }
    to += job->credential()->user_name;
    LocalMailer mail;
    mail.initialize(to.data(), "", "");
    string program =
        _process.programName().empty() ? string("Miroz_schedd") : _process.programName();
    mail.append_line(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed "
        "on User Hold.",
        program.data(), id.data(), job->name.data());
    mail.send();
}

void ScheddJobFiles::dontRun(Job *job, string &message) {
    dprintfx(D_ALWAYS, "%s: %s\n", "void QdDaemon::dontRun(Job*, string&)", message.data());
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
        // The message and the cleared start time are in place before changeState runs, so whatever
        // that call passes on can already include them.
        s->messages(message);
        s->start_time = 0;
        dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
        // A step that is already Not Run is not changed again, but still gets the message and exit
        // code.
        if (s->state_code != Step::NOTRUN) s->changeState(Step::NOTRUN);
        s->exit_code = 1002;
        QdStep *qs = dynamic_cast<QdStep *>(s);
        // The record comes back with a reference held under the label "dontRun", which must be
        // released under the same label. Steps that are not a QdStep have no record to look up.
        if (ScheddStep *r = qs ? _registry.findStep(qs, "dontRun") : nullptr) {
            r->flags |= 1;
            r->rel_stepRef("dontRun");
        }
    }
}
