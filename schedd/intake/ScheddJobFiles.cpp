// A submitted job's spool files, and what becomes of a job whose delegated
// credentials do not arrive.
#include <fcntl.h>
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
#include "coremz/spool/SyncWorkers.h"
#include "coremz/net/Mailer.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/NetFile.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdStep.h"
#include "schedd/intake/ScheddIntake.h"
#include "schedd/records/ScheddStep.h"

namespace {

string spool_dir() {
    return MzNetProcess::theConfig ? MzNetProcess::theConfig->param_string("SPOOL") : string();
}

// A spool file name; false when it does not fit the name buffer.
bool spool_name(string &out, const char *fmt, int key, int index) {
    char buf[1024];
    int n = snprintf(buf, sizeof buf, fmt, spool_dir().data(), key, index);
    if (n < 0 || n >= int(sizeof buf)) return false;
    out = buf;
    return true;
}

const int file_flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;

// The names of the files jobs bring into the spool, made durable in groups
// before the jobs are acknowledged.
DirectorySync &spool_names() {
    static DirectorySync names;
    return names;
}

}  // namespace

int scheddSyncSpoolNames(bool yield) {
    spool_names().setDirectory(spool_dir());
    return spool_names().wait(yield);
}

int scheddSyncJobFiles(Job *job, bool yield) {
    if (!job) return 0;
    // The job's files: its executables, and its command file when it sent one.
    std::vector<string> names;
    int key = job->queue_key;
    for (int i = 0; i < job->executables.size(); i++) {
        string name;
        if (!spool_name(name, "%s/job%06d.ickpt.%d", key, i)) return ENAMETOOLONG;
        names.push_back(name);
    }
    string jcf;
    if (!spool_name(jcf, "%s/job%06d.jcf", key, 0)) return ENAMETOOLONG;
    std::vector<int> fds;
    int rc = 0;
    for (const string &name : names) {
        int fd = ::open(name.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            rc = errno;
            break;
        }
        fds.push_back(fd);
    }
    if (rc == 0) {
        int fd = ::open(jcf.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0)
            fds.push_back(fd);
        else if (errno != ENOENT)
            rc = errno;
    }
    if (rc == 0) {
        int had = yield ? Thread::loseControl() : 0;
        // The files' data on the spool's sync workers, their names here,
        // all at once.
        std::vector<int> results;
        spool_names().setDirectory(spool_dir());
        int named = SyncWorkers::instance().syncEach(fds, results, DirectorySync::syncData,
                                                     [] { return spool_names().wait(false); });
        if (had) Thread::gainControl();
        for (int r : results)
            if (rc == 0 && r != 0) rc = r;
        if (rc == 0) rc = named;
    }
    for (int fd : fds) ::close(fd);
    if (rc != 0)
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot sync the files of job %d, errno = %d [%s]\n", key,
                 rc, strerror(rc));
    return rc;
}

FileDesc *QdDaemon::initReceiveSubmitExecutable(int key, int index, string &tmpName,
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

int QdDaemon::receiveSubmitExecutables(MzStream &stream, Job *job) {
    int n = job->executables.size();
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
        if ((i > 0 && !stream.skiprecord()) || file.receive() < 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                     tmpName.data(), errno);
            unlink(tmpName.data());
            failed = true;
        } else if (fd->close() != 0 || rename(tmpName.data(), finalName.data()) != 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n",
                     tmpName.data(), finalName.data(), errno);
            unlink(tmpName.data());
            failed = true;
        } else {
            dprintfx(D_SCHEDD, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n",
                     finalName.data(), file.bytesText().data());
            received.push_back(finalName);
            spool_names().note();
        }
        delete fd;
    }
    if (!failed) return 1;
    for (const string &name : received) unlink(name.data());
    return 0;
}

FileDesc *QdDaemon::initReceiveSubmitUsersJCF(int key, string &name) {
    if (!spool_name(name, "%s/job%06d.jcf", key, 0)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    dprintfx(D_MUSTER, "(MUSTER) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n",
             name.data(), key);
    return FileDesc::open(name.data(), file_flags, 0700);
}

int QdDaemon::receiveSubmitUsersJCF(MzStream &stream, Job *job) {
    string name;
    FileDesc *fd = initReceiveSubmitUsersJCF(job->queue_key, name);
    if (!fd) return 0;
    // Synced with the job's other files (scheddSyncJobFiles).
    NetFile file(name.data(), fd, &stream);
    int rc = 1;
    if (file.receive() < 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                 "int QdDaemon::receiveSubmitUsersJCF(MzStream&, Job*)", name.data(), errno);
        unlink(name.data());
        rc = 0;
    } else {
        spool_names().note();
    }
    delete fd;
    return rc;
}

void QdDaemon::putJobOnUserHold(Job *job) {
    static const char *sig = "void QdDaemon::putJobOnUserHold(Job*)";
    string id = job->id();
    string text = string::format(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed "
        "on User Hold.\n",
        sig, id.data(), job->name.data());
    dprintfx(D_ALWAYS, "%s", text.data());
    bool spoolTrace = dprintf_flag_is_set(D_SPOOL) && jobQueue;
    int64_t data0 = 0, file0 = 0;
    if (spoolTrace) {
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", id.data());
        data0 = jobQueue->dataSize();
        file0 = jobQueue->fileSize();
    }
    int64_t now = time(nullptr);
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
        s->flags |= Step::FLAG_USER_HOLD;
        s->stepVars().hold = 1;
        s->user_hold_time = now;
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

    delegated_dce_cred_failure++;
    string to;
    if (delegated_dce_cred_failure == 1 && theConfig) {
        string admins = theConfig->param_string("MIROZ_ADMIN");
        const char *p = admins.data();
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
    string program = programName().empty() ? string("Miroz_schedd") : programName();
    mail.append_line(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed "
        "on User Hold.",
        program.data(), id.data(), job->name.data());
    mail.send();
}

void QdDaemon::dontRun(Job *job, string &message) {
    dprintfx(D_ALWAYS, "%s: %s\n", "void QdDaemon::dontRun(Job*, string&)", message.data());
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
        s->messages(message);
        s->start_time = 0;
        dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
        if (s->state_code != Step::NOTRUN) s->changeState(Step::NOTRUN);
        s->exit_code = 1002;
        QdStep *qs = dynamic_cast<QdStep *>(s);
        if (ScheddStep *r = qs ? findStep(qs, "dontRun") : nullptr) {
            r->flags |= 1;
            r->rel_stepRef("dontRun");
        }
    }
}
