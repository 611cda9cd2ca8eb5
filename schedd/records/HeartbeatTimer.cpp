/*
 * Checks at intervals whether the client of an interactive job still accepts connections, and has
 * the job completed when it does not. The constructor copies what the checks need from the job
 * record, so later checks do not read the record. Each firing of IntervalAction runs connectToAPI,
 * counts the check and may lengthen the interval; three failed tries start a thread that runs
 * forceCompleteThread. An interval of 0 means stopped and is looked at again after each wait.
 */
#include "schedd/records/HeartbeatTimer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ApiClientQueues.h"

namespace {

// One connection attempt to host:port within timeout_ms.
bool connect_once(const char *host, int port, int timeout_ms) {
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    if (getaddrinfo(host, service, &hints, &res) != 0) return false;
    bool ok = false;
    // The resolved addresses are tried in turn until one connects. The timeout applies to each
    // address: with 5000 ms, two silent addresses take about 10 seconds.
    for (struct addrinfo *a = res; a && !ok; a = a->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and poll sets the limit
        // on the wait.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, timeout_ms) == 1) {
                // The socket also becomes ready when the connection was refused; SO_ERROR tells
                // the two apart.
                int err = 0;
                socklen_t len = sizeof err;
                ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
        close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

}  // namespace

// The early returns leave the job id empty and _has_client false, the state in which
// IntervalAction makes no connection and the destructor releases no queue.
HeartbeatTimer::HeartbeatTimer(ScheddJob *record) {
    if (!record) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take "
                 "place.\n");
        return;
    }
    QdJob *job = record->job();
    if (!job) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take "
                 "place.\n");
        return;
    }
    _job_id = record->jobId();
    _queued_time = job->submit_time;
    _client_port = job->api_port;
    string host;
    int port = -1;
    if (apiClientOf(job, host, port)) {
        _client_host = host;
        _has_client = true;
    } else {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place "
                 "for job %s.\n",
                 job->submit_host.data(), _job_id.data());
    }
}

HeartbeatTimer::~HeartbeatTimer() {
    // Nothing to wait for (and no lock taken) when the job's end or removal
    // stopped it already.
    stop();
    // The job is gone: so is the way to its client.
    if (_has_client) releaseApiClientQueue(_client_host, _client_port);
}

int HeartbeatTimer::firstInterval() {
    MzConfig *c = MzNetProcess::theConfig;
    int seconds = c ? c->param_int("API_HEARTBEAT_INTERVAL", 60) : 60;
    // An interval of 0 would read as a stopped timer, so a configured 0 or -5 becomes 60 seconds,
    // returned as 60000.
    if (seconds < 1) seconds = 60;
    return seconds * 1000;
}

// Exact matches, so each change is made once and 0 leaves the interval alone in between. The count
// starts at 1 and is raised before this call, so 15 is seen after the 14th check.
int HeartbeatTimer::intervalAfter(int beats) {
    if (beats == 15) return 120000;
    if (beats == 30) return 300000;
    if (beats == 42) return 600000;
    return 0;
}

void HeartbeatTimer::IntervalAction() {
    if (interval() == 0) return;
    if (_job_id.length() == 0 || !_has_client) {
        // There is no client to check, so the timer just wakes once an hour.
        update_interval(3600000);
        return;
    }
    connectToAPI();
    _beat_count++;
    int next = intervalAfter(_beat_count);
    if (next == 120000)
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
    else if (next == 300000)
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
    else if (next == 600000)
        dprintfx(D_FULLDEBUG,
                 "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
    // A stop while the check ran stays a stop.
    if (next > 0 && interval() > 0) update_interval(next);
}

bool HeartbeatTimer::connectToAPI() {
    // The pause doubles after a failed try: ten naps of 100 ms, then twenty. The third failure is
    // followed by no pause.
    int delay = 1000;
    for (int attempt = 1; attempt <= 3; attempt++) {
        if (connect_once(_client_host.data(), _client_port, 5000)) return true;
        if (attempt == 3) break;
        dprintfx(D_DAEMON | D_NLS, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n",
                 "Miroz_schedd", delay / 1000);
        // Ends early when the timer is stopped meanwhile.
        for (int waited = 0; waited < delay && interval() > 0; waited += 100) usleep(100000);
        // A timer stopped during the pause ends the check here, before any forced completion is
        // started.
        if (interval() == 0) return false;
        delay *= 2;
    }
    char when[64];
    dprintfx(D_ALWAYS,
             "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
             _job_id.data(), NLS_Time_r(when, static_cast<time_t>(_queued_time)));
    ScheddStepOrders *d = ScheddStepOrders::current();
    // Heap copies, because the thread may still run after this timer and its members are
    // destroyed.
    char *id = strdup(_job_id.data());
    int64_t *queued = new int64_t(_queued_time);
    struct Args {
        char *id;
        int64_t *queued;
    };
    Args *args = new Args{id, queued};
    int rc = d ? d->startOrderThread(
                     [](void *a) {
                         Args *x = static_cast<Args *>(a);
                         forceCompleteThread(x->id, x->queued);
                         delete x;
                     },
                     args, "forceCompleteThread")
               : -1;
    // A negative rc also stands for no current ScheddStepOrders. The thread did not start, so the
    // three allocations are freed here; otherwise the lambda deletes args and forceCompleteThread
    // frees the other two.
    if (rc < 0) {
        dprintfx(D_ALWAYS,
                 "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n",
                 _job_id.data(), rc);
        free(id);
        delete queued;
        delete args;
    } else {
        dprintfx(D_SCHEDD,
                 "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n",
                 rc, _job_id.data());
    }
    return false;
}

// Owns both arguments: id comes from strdup and goes with free, the time comes from new and goes
// with delete. They are freed even when there is no ScheddStepOrders to give the order to.
void HeartbeatTimer::forceCompleteThread(void *jobId, void *queuedTime) {
    char *id = static_cast<char *>(jobId);
    int64_t *queued = static_cast<int64_t *>(queuedTime);
    if (ScheddStepOrders *d = ScheddStepOrders::current()) {
        string key(id);
        d->completeJobCommand(key, static_cast<time_t>(*queued));
    }
    free(id);
    delete queued;
}
