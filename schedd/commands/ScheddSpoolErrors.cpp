// A failing spool: the first failure mails the administrators and drains
// the schedd; when every spool queue works again the administrators get a
// second mail and the schedd is resumed, unless an administrator drained
// it. Also the release of a job queue key (code 152).
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "coremz/spool/FairShareQueue.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/ReservationQueue.h"
#include "coremz/net/Mailer.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/commands/ScheddSpoolErrors.h"

namespace {

string recipients() {
    string admins =
        MzNetProcess::theConfig ? MzNetProcess::theConfig->param_string("MIROZ_ADMIN") : string();
    string out;
    const char *p = admins.data();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        if (p > b) out += string(b, p - b) + " ";
    }
    return out;
}

string host_name() {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return string("localhost");
    return string(buf);
}

string program_name() {
    QdDaemon *d = QdDaemon::theQdDaemon;
    return d && !d->programName().empty() ? d->programName() : string("Miroz_schedd");
}

string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
string format(const char *fmt, ...) {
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
    while (true) {
        size_t nl = t.find('\n', start);
        m.append_line("%s", t.substr(start, nl == std::string::npos ? nl : nl - start).c_str());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    dprintfx(D_ALWAYS, "%s\n", text.data());
}

}  // namespace

void QdDaemon::setSpoolError(QdDaemon *d, const char *function, const char *path) {
    static const char *sig =
        "static void QdDaemon::setSpoolError(QdDaemon*, const char*, const char*)";
    if (!d) return;
    if (!function) function = "(unknown)";
    if (!path) path = "";
    dprintfx(D_ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not "
             "available now.\n",
             function, path);
    if (d->scheddState == DRAINED || d->scheddState == DRAINING) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Miroz_schedd has been drained already.\n");
        return;
    }
    bool first = false;
    {
        SemaphoreHolder hold(d->spoolErrorLock, SemaphoreHolder::WRITE, "spoolErrorLock", sig);
        if (d->spoolError == 0) {
            d->spoolError = 1;
            d->spoolErrorPath = path;
            first = true;
        }
    }
    if (!first) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Miroz_schedd is being drained now.\n");
        return;
    }
    sendSpoolFailureMail(path, function);
    d->drainForSpool();
    dprintfx(D_ALWAYS, "DrainSchedd: This Miroz_schedd will be drained now.\n");
}

void QdDaemon::checkSpool(QdDaemon *d) {
    static const char *sig = "static void QdDaemon::checkSpool(QdDaemon*)";
    if (!d) return;
    dprintfx(D_FULLDEBUG, "%s: check spool for QdDaemon %p.\n", sig, (void *)d);
    // The mark is set by whichever thread's spool access failed.
    bool marked;
    {
        SemaphoreHolder hold(d->spoolErrorLock, SemaphoreHolder::READ, "spoolErrorLock", sig);
        marked = d->spoolError != 0;
    }
    if (!marked) {
        dprintfx(D_FULLDEBUG,
                 "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        return;
    }
    dprintfx(D_FULLDEBUG,
             "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    JobQueue *queues[] = {d->jobQueue, d->reservationQueue, d->fairShareQueue};
    for (JobQueue *q : queues)
        if (q && q->error()) return;
    dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    string path;
    {
        SemaphoreHolder hold(d->spoolErrorLock, SemaphoreHolder::WRITE, "spoolErrorLock", sig);
        path = d->spoolErrorPath;
    }
    sendSpoolRecoveryMail(path.data());
    {
        SemaphoreHolder hold(d->spoolErrorLock, SemaphoreHolder::WRITE, "spoolErrorLock", sig);
        d->spoolErrorPath = string();
        d->spoolError = 0;
    }
    if ((d->scheddState == DRAINED || d->scheddState == DRAINING) &&
        d->scheddDrainedBeforeSpoolError == 0)
        d->resumeAfterSpool();
}

void QdDaemon::sendSpoolFailureMail(const char *path, const char *function) {
    static const char *sig = "static void QdDaemon::sendSpoolFailureMail(const char*, const char*)";
    string to = recipients();
    dprintfx(D_ALWAYS, "%s: Send Mirozen Problem email to Mirozen admin.\n", sig);
    LocalMailer m;
    m.initialize(to.data(), "", "Mirozen Problem");
    string host = host_name();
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

void QdDaemon::sendSpoolRecoveryMail(const char *path) {
    static const char *sig = "static void QdDaemon::sendSpoolRecoveryMail(const char*)";
    string to = recipients();
    dprintfx(D_ALWAYS, "%s: Send Mirozen Recovery email to Mirozen admin.\n", sig);
    LocalMailer m;
    m.initialize(to.data(), "", "Mirozen Recovery");
    paragraph(m, format("The Mirozen spool file system, %s, on machine %s can be accessed again. "
                        "This Miroz_schedd daemon will be resumed.\n\n",
                        path ? path : "", host_name().data()));
    m.send();
}

ClearJobQueueKeyInboundTransaction::~ClearJobQueueKeyInboundTransaction() {}

void ClearJobQueueKeyInboundTransaction::do_command() {
    static const char *sig = "virtual void ClearJobQueueKeyInboundTransaction::do_command()";
    int key = 0;
    _stream->decode();
    _result = _stream->route(key);
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", sig);
        return;
    }
    dprintfx(D_PERF, "@@@ ClearJobQueueKeyCmd key %d\n", key);
    dprintfx(D_MUSTER, "%s: Clearing jobqueue_key %d.\n", sig, key);
    if (QdDaemon *d = QdDaemon::theQdDaemon) d->clearJobQueueKey(key);
}
