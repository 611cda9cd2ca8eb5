/*
 * Ties a job to the run-time state of its first JobStep and holds placeholder bodies for the
 * orders. The constructor takes a reference on the job, then makes the status file and the status
 * manager that uses it; the destructor undoes this in reverse. A forked child that cannot go on
 * reports through a queue of its own and ends there.
 */
#include "starter/JobMgr.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/spool/StatusFile.h"
#include "starter/StarterOutbound.h"
#include "starter/StatusMgr.h"

namespace {

// Steps of another class are passed over, so the result can be null even for a job that has steps.
JobStep *first_job_step(Job *job) {
    if (!job) return nullptr;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
        if (JobStep *js = dynamic_cast<JobStep *>(s)) return js;
    return nullptr;
}

string execute_directory() {
    MzConfig *c = MzNetProcess::theConfig;
    return c ? c->param_string("EXECUTE") : string();
}

}  // namespace

JobMgr::JobMgr(Job *job) : _job(job), _full_job(job), _step(first_job_step(job)) {
    if (_job) _job->get_ref("JobMgr");
    // With no step the file gets an empty id. It has to exist before the status manager, which is
    // handed its pointer.
    _status_file = new StatusFile(execute_directory(), _step ? _step->id() : string());
    _status_mgr = new StatusMgr(_step, _status_file, this);
}

JobMgr::~JobMgr() {
    delete _status_mgr;
    delete _status_file;
    if (_job) _job->rel_ref("JobMgr");
}

// Instances are summed over every task of every node: two nodes whose single tasks have 2 and 3
// instances give 5.
int JobMgr::taskInstanceCount() const {
    if (!_step) return 0;
    int n = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *node = _step->nodes._list.next(nc); node; node = _step->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = node->tasks._list.next(tc); t; t = node->tasks._list.next(tc))
            n += t->instances._list.count();
    }
    return n;
}

// _exit runs no exit handlers and does not flush the stdio buffers copied from the parent at the
// fork; the parent sees the status -1 as 255.
void JobMgr::startupFailure(const string &message, const char *path) {
    MachineQueue *q = new MachineQueue(path ? path : "", MZ_SOCKET_STREAM);
    StartupFailureOutboundTransaction *tx =
        new StartupFailureOutboundTransaction(int(getpid()), message);
    // This reference is not released here, as the process ends below.
    tx->get_ref(__PRETTY_FUNCTION__);
    q->enQueue(tx, nullptr);
    // Sent, or given up after its tries.
    while (q->pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::_exit(-1);
}

void JobMgr::runJob() { MZ_NOT_BUILT("JobMgr::runJob (the step's set-up chain)"); }
void JobMgr::jobRecovery() { MZ_NOT_BUILT("JobMgr::jobRecovery"); }
void JobMgr::vacateOrder() { MZ_NOT_BUILT("JobMgr::vacateOrder"); }
void JobMgr::removeOrder() { MZ_NOT_BUILT("JobMgr::removeOrder"); }
void JobMgr::killOrder() { MZ_NOT_BUILT("JobMgr::killOrder"); }
void JobMgr::suspendOrder() { MZ_NOT_BUILT("JobMgr::suspendOrder"); }
void JobMgr::resumeOrder() { MZ_NOT_BUILT("JobMgr::resumeOrder"); }
void JobMgr::flushOrder() { MZ_NOT_BUILT("JobMgr::flushOrder"); }
void JobMgr::rejectOrder(const string &) { MZ_NOT_BUILT("JobMgr::rejectOrder"); }
void JobMgr::completeOrder() { MZ_NOT_BUILT("JobMgr::completeOrder"); }
// Serial steps have nothing to start on this order.
void JobMgr::initiateExecOrder() {}
void JobMgr::hardLimitExceeded(int) { MZ_NOT_BUILT("JobMgr::hardLimitExceeded"); }
void JobMgr::softLimitExceeded(int) { MZ_NOT_BUILT("JobMgr::softLimitExceeded"); }
void JobMgr::enforceActionAfterCkpt(int, int) { MZ_NOT_BUILT("JobMgr::enforceActionAfterCkpt"); }
// The descriptor belongs to this call; a negative value means there is none to close.
void JobMgr::runSlaveTask(int fd, int) {
    // Only the parallel managers start tasks for a passed request.
    if (fd >= 0) ::close(fd);
}
void JobMgr::updateTaskPids(int *, int) {}
void JobMgr::processTaskStatus(unsigned, unsigned, string, int) {}
void JobMgr::setMasterHostPort(string, int) {}
void JobMgr::childStartupFailure(int, const string &) {
    MZ_NOT_BUILT("JobMgr::childStartupFailure");
}
void JobMgr::removeStep(string) {}

void ParallelMgr::runSlaveTask(int fd, int) {
    MZ_NOT_BUILT("ParallelMgr::runSlaveTask");
    if (fd >= 0) ::close(fd);
}

void MpichMgr::runSlaveTask(int fd, int) {
    MZ_NOT_BUILT("MpichMgr::runSlaveTask");
    if (fd >= 0) ::close(fd);
}

void MpichMgr::setMasterHostPort(string, int) { MZ_NOT_BUILT("MpichMgr::setMasterHostPort"); }
