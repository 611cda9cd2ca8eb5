// A failing spool (ScheddSpoolFailure.h).
#include "schedd/daemon/ScheddSpoolFailure.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/FairShareQueue.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/ReservationQueue.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/history/ScheddJobMail.h"

namespace {

string host_name() {
    // The buffer is zeroed and its last byte is kept from gethostname, so a name that is cut off
    // still ends in a null byte.
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return string("localhost");
    return string(buf);
}

// Goes through the global daemon pointer because the mail functions that need the name are static
// and have no object at hand.
string program_name() {
    QdDaemon *d = QdDaemon::theQdDaemon;
    return d && !d->programName().empty() ? d->programName() : string("Miroz_schedd");
}

// The attribute lets the compiler check the arguments against the format; they must be plain char
// pointers, which is why callers pass data().
string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
string format(const char *fmt, ...) {
    // vsnprintf writes at most 4095 characters and the terminator; longer text is cut.
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return string(buf);
}

// Appends one paragraph (its lines without their newlines) and logs it.
void paragraph(Mailer &m, const string &text) {
    std::string t(text.data());
    while (!t.empty() && t.back() == '\n') t.pop_back();
    size_t start = 0;
    // "a\nb\n\n" has become "a\nb" and gives the two lines "a" and "b". An empty text still
    // appends one empty line. On the last line nl is npos, which as a count takes the rest. The
    // text goes through "%s", so a percent sign in a path is not read as a format.
    while (true) {
        size_t nl = t.find('\n', start);
        m.append_line("%s", t.substr(start, nl == std::string::npos ? nl : nl - start).c_str());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    dprintfx(D_ALWAYS, "%s\n", text.data());
}

}  // namespace

ScheddSpoolFailure::ScheddSpoolFailure(QdDaemon *daemon) : lock(1, 0, 0), _d(daemon) {
    lock.set_lock_name("spoolErrorLock");
}

// May be called from any thread whose spool access fails. Each call logs the failure; the one that
// sets the mark also sends the mail and starts the drain.
void ScheddSpoolFailure::failed(const char *function, const char *path) {
    static const char *sig = "void ScheddSpoolFailure::failed(const char*, const char*)";
    if (!function) function = "(unknown)";
    if (!path) path = "";
    dprintfx(D_ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not "
             "available now.\n",
             function, path);
    // Tested before the mark is set: a failure on a drained schedd leaves no mark, so check()
    // later finds nothing to recover and sends no mail either.
    if (_d->scheddState == QdDaemon::DRAINED || _d->scheddState == QdDaemon::DRAINING) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Miroz_schedd has been drained already.\n");
        return;
    }
    // The decision is made under the write lock, so of several failures at once exactly one
    // becomes the first. Mail and drain follow after the lock is released, so other failing
    // accesses do not wait for them.
    bool first = false;
    {
        SemaphoreHolder hold(lock, SemaphoreHolder::WRITE, "spoolErrorLock", sig);
        if (marked == 0) {
            marked = 1;
            failedPath = path;
            first = true;
        }
    }
    if (!first) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Miroz_schedd is being drained now.\n");
        return;
    }
    // The path comes first here, the reverse of the order in failed().
    sendFailureMail(path, function);
    _d->drainForSpool();
    dprintfx(D_ALWAYS, "DrainSchedd: This Miroz_schedd will be drained now.\n");
}

void ScheddSpoolFailure::check() {
    static const char *sig = "void ScheddSpoolFailure::check()";
    dprintfx(D_FULLDEBUG, "%s: check spool for QdDaemon %p.\n", sig, (void *)_d);
    // The mark is set by whichever thread's spool access failed.
    bool failing;
    {
        SemaphoreHolder hold(lock, SemaphoreHolder::READ, "spoolErrorLock", sig);
        failing = marked != 0;
    }
    if (!failing) {
        dprintfx(D_FULLDEBUG,
                 "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        return;
    }
    dprintfx(D_FULLDEBUG,
             "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    // The list treats all three as JobQueue; a queue that was not opened is null and skipped. One
    // queue still in error ends the pass with the mark kept, so the next call tries again.
    JobQueue *queues[] = {_d->jobQueue, _d->reservationQueue, _d->fairShareQueue};
    for (JobQueue *q : queues)
        if (q && q->error()) return;
    dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    // The path is copied under the lock so that the mail can be sent without holding it.
    string failed_path;
    {
        SemaphoreHolder hold(lock, SemaphoreHolder::WRITE, "spoolErrorLock", sig);
        failed_path = failedPath;
    }
    sendRecoveryMail(failed_path.data());
    {
        // Mark and path go together, and before the schedd is resumed, so that a failure after the
        // resumption counts as a first one again.
        SemaphoreHolder hold(lock, SemaphoreHolder::WRITE, "spoolErrorLock", sig);
        failedPath = string();
        marked = 0;
    }
    // With drainedBefore set, the recovery mail has gone out and the mark is cleared, but the
    // schedd stays drained.
    if ((_d->scheddState == QdDaemon::DRAINED || _d->scheddState == QdDaemon::DRAINING) &&
        drainedBefore == 0)
        _d->resumeAfterSpool();
}

void ScheddSpoolFailure::sendFailureMail(const char *path, const char *function) {
    static const char *sig =
        "static void ScheddSpoolFailure::sendFailureMail(const char*, const char*)";
    string to = ScheddJobMail::adminRecipients();
    dprintfx(D_ALWAYS, "%s: Send Mirozen Problem email to Mirozen admin.\n", sig);
    LocalMailer m;
    m.initialize(to.data(), "", "Mirozen Problem");
    string host = host_name();
    // The path is split at its last slash: /spool/job_queue gives the directory /spool and the
    // file job_queue. Without a slash, or with a null path, the first paragraph is left out and
    // the second is still sent.
    const char *slash = path ? strrchr(path, '/') : nullptr;
    if (!slash) {
        dprintfx(D_ALWAYS, "DrainSchedd: JobQueue path %s is invalid, Ignored.\n",
                 path ? path : "");
    } else {
        string dir(path, slash - path);
        paragraph(m, format("%s: 2539-780 An error occurred in the function %s on %s while "
                            "attempting to read or update the file %s in the spool directory "
                            "%s.\n",
                            program_name().data(), function, host.data(), slash + 1, dir.data()));
    }
    paragraph(m, format("Cannot access the Mirozen spool file system, %s, on machine %s. The "
                        "Miroz_schedd daemon will be drained on the machine.\n\n",
                        path ? path : "", host.data()));
    m.send();
}

void ScheddSpoolFailure::sendRecoveryMail(const char *path) {
    static const char *sig = "static void ScheddSpoolFailure::sendRecoveryMail(const char*)";
    string to = ScheddJobMail::adminRecipients();
    dprintfx(D_ALWAYS, "%s: Send Mirozen Recovery email to Mirozen admin.\n", sig);
    LocalMailer m;
    m.initialize(to.data(), "", "Mirozen Recovery");
    // The temporary strings behind these data() pointers live until the end of the whole
    // statement, so format() can still read them.
    paragraph(m, format("The Mirozen spool file system, %s, on machine %s can be accessed again. "
                        "This Miroz_schedd daemon will be resumed.\n\n",
                        path ? path : "", host_name().data()));
    m.send();
}
