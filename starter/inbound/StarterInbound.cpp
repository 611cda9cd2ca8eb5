/*
 * Receives the commands sent to a starter, applies them to its current job step and answers on the
 * same stream. The command table maps a code to a driver for one transaction class; commandFilter
 * decides on the sender, and do_command reads the request, finds the job, job manager or status
 * manager through the StarterContext, and acts. Success or failure of the exchange is left in
 * _result. A handler must read its record to the end before it turns the stream to encode for the
 * answer. Checkpoint updates take a second path: the decoded data object calls back into the
 * process and request methods near the end, which update the step and queue reports to the startd.
 */
#include "starter/inbound/StarterInbound.h"

#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "coremz/model/CkptParms.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzLimit.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "starter/managers/JobMgr.h"
#include "starter/managers/MpichMgr.h"
#include "starter/process/StarterContext.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/StepName.h"
#include "starter/status/StatusMgr.h"

namespace {

// The lookup helpers pass null along instead of failing, so a handler needs one test for a missing
// starter, a missing manager or a missing status manager.
JobMgr *mgr(StarterContext *starter) { return starter ? starter->jobMgr() : nullptr; }

StatusMgr *status_mgr(StarterContext *starter) {
    JobMgr *m = mgr(starter);
    return m ? m->statusMgr() : nullptr;
}

// Taken straight from the context, so a job can be found here even when there is no job manager.
Job *job_of(StarterContext *starter) { return starter ? starter->job() : nullptr; }

// The answer of a handler: one int in a record of its own.
int ack(MzStream &s, int value) {
    // The return value tells whether the record went out, not what was in it: ack(s, 0) is true
    // when the refusal was sent. endofrecord(TRUE) closes the record after the single int.
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

}  // namespace

StarterContext *StarterInboundTransaction::starter() const {
    return StarterContext::of(driverArgument());
}

void StarterInboundTransaction::exchangeFailed(const char *what) {
    // errno is copied first because sid() or the logging call may change it before it is printed.
    int e = errno;
    dprintfx(D_ALWAYS, "%s %s, errno=%d.\n", sid(), what, e);
    _result = 0;
}

// Returns 0 to let the command through and 1 to refuse it. Root and the starter's own effective
// user pass for every command; the job's owner passes only for classes declared DAEMONS_AND_OWNER,
// and only while a job with a credential is present.
int StarterInboundTransaction::commandFilter() {
    // Without a stream the uid is -1, which matches neither root nor a real user.
    int uid = _stream ? _stream->peerUid() : -1;
    if (uid == 0 || uid == int(geteuid())) return 0;
    if (_who == DAEMONS_AND_OWNER) {
        Job *job = job_of(starter());
        // The test for a uid of 0 or more keeps an unset credential from matching an unknown
        // sender: with both at -1, the comparison alone would accept the request.
        if (job && job->credential() && job->credential()->uid >= 0 &&
            uid == job->credential()->uid)
            return 0;
    }
    dprintfx(D_ALWAYS | D_SECURITY, "%s %s from uid %d refused: the user may not send it.\n", sid(),
             transaction_name(command()), uid);
    return 1;
}

int StarterInboundTransaction::validateFailure() {
    _result = 0;
    return 1;
}

// Takes a job from the startd and assigns it if the starter has none yet. The order is receive,
// compare with the current job, acknowledge, assign. A repeat of the job already held is
// acknowledged but not assigned again.
void JobStepInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "%s Received JOB STEP command.\n", sid());
    // The route flag is set before the decode, since it belongs to the exchange in which the job
    // is routed.
    _stream->setRouteFlag(starterRouteFlag(PEER_STARTD, PEER_STARTER, MZ_CMD_JOB_STEP));
    _stream->decode();
    // The holder keeps the new Job for the length of the handler, so the early returns need no
    // cleanup of their own.
    RefHolder<Job> job(new Job(), __PRETTY_FUNCTION__);
    Element *e = job.get();
    int ok = Element::route_decode(*_stream, e);
    if (ok) ok = _stream->skiprecord();
    dprintfx(D_PERF, "@@@ JobStepCmd jobid %s\n", job->id().data());
    if (!ok) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", sid());
        // A job that cannot be read also sets the starter's return code, which is shared by the
        // whole process, and not just the result of this transaction.
        StarterContext::return_code = 1;
        _result = 0;
        return;
    }
    StarterContext *st = starter();
    Job *current = st ? st->job() : nullptr;
    JobMgr *m = st ? st->jobMgr() : nullptr;
    // Another job is turned away before the acknowledgement, so the startd gets no positive answer
    // for a step that this starter will not run.
    if (m && current && current->id() != job->id()) {
        dprintfx(D_ALWAYS,
                 "%s Received job step %s from Startd while processing another job step %s.\n",
                 sid(), job->id().data(), current->id().data());
        return;
    }
    if (!ack(*_stream, 1)) {
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
        // The job is not assigned: let it go.
        _result = 0;
        return;
    }
    // Assignment waits until the acknowledgement has gone out; after a failed send the starter
    // keeps no job that the startd may believe undelivered. A starter lacking either the manager
    // or the job counts as unassigned.
    if (st && (!m || !current)) st->assignJob(job.get());
}

void PingInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ Ping\n");
    _result = ack(*_stream, 1);
}

// Answers with zero or one job followed by a closing integer. A starter without a full job sends
// only the integer, so a client must be ready to meet the end marker first.
void QueryJobInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Received QUERY JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ QueryJob %s\n", sid());
    // What the query could select is not used: any request is accepted.
    _stream->decode();
    if (!_stream->skiprecord()) return exchangeFailed("Cannot receive query parms");
    _stream->encode();
    JobMgr *m = mgr(starter());
    if (m && m->fullJob()) {
        _stream->setRouteFlag(starterRouteFlag(PEER_STARTER, 1, MZ_CMD_QUERY_JOBS));
        if (!Element::route_encode(*_stream, m->fullJob()))
            return exchangeFailed("Cannot send job to client");
    }
    // The marker is sent on both paths and is allocated here, so it is given back after the send
    // whether or not that worked.
    Element *end = Element::allocate_int(9);
    _result = Element::route_encode(*_stream, end) && _stream->endofrecord(TRUE);
    end->deallocate();
    if (!_result)
        dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", sid(), errno);
}

// Reads a limit type and then a limit, copies the limit into the step's variables, and reports the
// type to the starter. No answer is sent back.
void JobLimitInboundTransaction::do_command() {
    RefHolder<MzLimit> limit(new MzLimit(MzLimit::RES_WALL_CLOCK), __PRETTY_FUNCTION__);
    dprintfx(D_STARTER, "%s Received JOB LIMIT command.\n", sid());
    dprintfx(D_PERF, "@@@ JobLimit stepid %s\n", sid());
    _stream->decode();
    int type = 0;
    if (!_stream->route(type)) return exchangeFailed("Could not receive limit type");
    Element *e = limit.get();
    if (!Element::route_decode(*_stream, e) || !_stream->skiprecord())
        return exchangeFailed("Could not receive limit");
    JobMgr *m = mgr(starter());
    // The limit is applied to the first step of the manager's job. The null test on the manager
    // comes first, because m->job() needs one.
    JobStep *step = m ? JobMgr::firstJobStep(m->job()) : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "%s JobLimit order ignored: no job step is assigned.\n", sid());
        return;
    }
    StepVars &v = step->editStepVars();
    // The resource in the received limit picks the field to overwrite. For example, RES_CKPT_TIME
    // with hard 600 and soft 500 puts those two numbers in ckpt_time_limit and leaves the wall
    // clock and CPU limits alone. A resource outside the three cases leaves target null and
    // changes no limit, but the starter is still told of the type.
    MzLimit *target = nullptr;
    switch (limit->_resource) {
        case MzLimit::RES_WALL_CLOCK:
            target = &v.wall_clock_limit;
            break;
        case MzLimit::RES_CKPT_TIME:
            target = &v.ckpt_time_limit;
            break;
        case MzLimit::RES_JOB_CPU:
            target = &v.job_cpu_limit;
            break;
        default:
            break;
    }
    if (target) {
        target->_resource = limit->_resource;
        target->_hard = limit->_hard;
        target->_soft = limit->_soft;
    }
    limit.release();
    if (StarterContext *st = starter()) st->jobLimitExceeded(type);
}

void StartupFailureInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n", sid());
    dprintfx(D_PERF, "@@@ StarterFailure %s\n", sid());
    _stream->decode();
    int pid = 0;
    string message;
    if (!_stream->route(pid))
        return exchangeFailed("Could not receive process id from child Starter");
    if (!_stream->route(message) || !_stream->skiprecord())
        return exchangeFailed("Could not receive startup error message from child Starter");
    // A failed acknowledgement marks the transaction as failed but does not end the handler: the
    // child's failure has been read completely and must still reach the job manager.
    if (!ack(*_stream, 1)) {
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n", sid(),
                 errno);
        _result = 0;
    }
    dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n",
             sid(), pid);
    if (JobMgr *m = mgr(starter())) m->childStartupFailure(pid, message);
}

void SendJobInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Received SEND JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ SendJob stepid %s\n", sid());
    // The request has no fields that are used, so its record is skipped before the stream turns
    // round to carry the job.
    _stream->decode();
    _stream->skiprecord();
    Job *job = job_of(starter());
    _stream->encode();
    _stream->setRouteFlag(starterRouteFlag(PEER_STARTER, PEER_STARTD, MZ_CMD_SEND_JOB_STEP));
    // A missing job is reported in the same way as a failed send, so the errno in that log line
    // need not relate to the cause.
    if (!job || !Element::route_encode(*_stream, job)) return exchangeFailed("Could not route job");
    int pid = int(getpid());
    // The process id of this starter follows the job in the same record; endofrecord below closes
    // both together.
    if (!_stream->route(pid)) {
        dprintfx(D_ALWAYS, "%s Could not route pid %d, errno=%d.\n", sid(), pid, errno);
        _result = 0;
        return;
    }
    if (!_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Could not send job, errno=%d.\n", sid(), errno);
        _result = 0;
    }
}

namespace {

// The orders without a payload: the rest of the record is skipped.
bool read_order(MzStream &s) {
    s.decode();
    return s.skiprecord();
}

void no_manager(const char *what) {
    dprintfx(D_ALWAYS, "%s %s order ignored: no job step is assigned.\n", sid(), what);
}

}  // namespace

void CompleteJobInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Received COMPLETE JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ CompleteJob %s\n", sid());
    // The result of the read is kept for the transaction only. The order itself carries no data,
    // so it is carried out, or logged as ignored, whatever the read returned. The initiate,
    // preempt and resume handlers follow the same pattern.
    _result = read_order(*_stream);
    if (JobMgr *m = mgr(starter()))
        m->orders().complete();
    else
        no_manager("CompleteJob");
}

void InitiateExecInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Received INITIATE EXECUTABLE command.\n", sid());
    dprintfx(D_PERF, "@@@ InitiateExecutable stepid %s\n", sid());
    _result = read_order(*_stream);
    if (JobMgr *m = mgr(starter()))
        m->initiateExecOrder();
    else
        no_manager("InitiateExecutable");
}

void PreemptInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Received PREEMPT JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ JobPreempt stepid %s\n", sid());
    _result = read_order(*_stream);
    // A status manager is reached only through a job manager, so inside this branch mgr(starter())
    // is not null. The preemption is noted before SIGSTOP is sent.
    if (StatusMgr *s = status_mgr(starter())) {
        s->stepPreempt();
        // A preempted step holds nothing: its processes stop until it is
        // resumed (the central manager gives its resources to others).
        mgr(starter())->orders().signalStep(SIGSTOP);
    } else {
        no_manager("JobPreempt");
    }
}

void UnpreemptInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Received UNPREEMPT JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ JobResume stepid %s\n", sid());
    _result = read_order(*_stream);
    if (StatusMgr *s = status_mgr(starter())) {
        // The steps run in the opposite order to a preemption: SIGCONT first, then the status. The
        // status manager is thus told of a preemption before the processes are stopped, and of its
        // end only after they have been told to continue.
        mgr(starter())->orders().signalStep(SIGCONT);
        s->stepUnpreempt();
    } else {
        no_manager("JobResume");
    }
}

void MoveSpoolJobsInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd stepid %s\n", sid());
    _stream->decode();
    string host;
    if (!_stream->route(host) || !_stream->skiprecord()) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not receive the schedd host.\n", sid());
        _result = 0;
        return;
    }
    dprintfx(D_FULLDEBUG,
             "(MOVE_SPOOL_JOBS) Step %s receiving request for move spool schedd host %s update.\n",
             sid(), host.data());
    // The new host goes to two places, the job in memory and the status file. Each is tried on its
    // own, so a missing job does not keep the file from being updated.
    Job *job = job_of(starter());
    if (job)
        job->schedd_host = host;
    else
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain job object for step %s.\n",
                 __PRETTY_FUNCTION__, sid());
    if (StatusMgr *s = status_mgr(starter())) {
        if (s->saveScheddHost(host) != 0)
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS) %s Error updating status file with new schedd host.\n",
                     __PRETTY_FUNCTION__);
    } else {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain status manager for step %s.\n",
                 __PRETTY_FUNCTION__, sid());
    }
    // The answer is 1 once the host has been received, even if one of the two updates above was
    // only logged as not done.
    if (!ack(*_stream, 1)) {
        dprintfx(D_ALWAYS, "%s: %s could not send acknowledgement.\n", __PRETTY_FUNCTION__, sid());
        _result = 0;
    }
}

void StarterCkptUpdateInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ CkptUpdate\n");
    // The data object gets the starter so that its overridden methods can reach the status
    // manager, the job manager and the queue to the startd.
    RefHolder<StarterCkptUpdateData> data(new StarterCkptUpdateData(starter()),
                                          __PRETTY_FUNCTION__);
    _stream->decode();
    Element *e = data.get();
    if (!Element::route_decode(*_stream, e) || !_stream->skiprecord()) {
        dprintfx(D_ALWAYS, "%s Cannot receive a checkpoint update, errno=%d.\n", sid(), errno);
        _result = 0;
        return;
    }
    JobMgr *m = mgr(starter());
    if (m && m->step()) {
        // Control goes into the data object here; the step methods further down are its
        // starter-side part. They may set answer, which is sent below.
        data->processData(m->step());
    } else {
        no_manager("CkptUpdate");
        data->answer = 0;
    }
    // Only an update with reply_flag 0 is answered on this stream. For a checkpoint start with
    // another value, processCkptStart queues a transaction to the startd instead.
    if (data->reply_flag == 0) _result = ack(*_stream, data->answer);
}

// Receives a count and that many process ids, and passes them to the job manager as one array. The
// count comes from the sender, so it is checked before it sets the size of the vector.
void TaskInstancePidsUpdateInboundTransAction::do_command() {
    dprintfx(D_PERF, "@@@ TaskInstancePidsUpdateCmd stepid %s\n", sid());
    _stream->decode();
    int n = 0;
    if (!_stream->route(n)) return exchangeFailed("Could not receive process id from zpx");
    JobMgr *m = mgr(starter());
    // Without a job manager the bound is 0, so only an empty list gets past the check.
    int bound = m ? m->tasks().instanceCount() : 0;
    // Room only for what the step can have and the record can still hold.
    if (n < 0 || n > bound || !_stream->canHold(uint64_t(n) * 4)) {
        dprintfx(D_ALWAYS,
                 "%s TaskInstancePidsUpdate with %d process ids refused: the step has %d task "
                 "instances here.\n",
                 sid(), n, bound);
        _stream->skiprecord();
        // The refusal is sent as 0, yet the transaction counts as successful if that answer went
        // out.
        _result = ack(*_stream, 0) ? 1 : 0;
        return;
    }
    std::vector<int> ids(size_t(n), 0);
    for (int i = 0; i < n; i++) {
        if (!_stream->route(ids[size_t(i)]))
            return exchangeFailed("Could not receive process id from zpx");
    }
    _stream->skiprecord();
    // The flag is tested first so that the list is not built when it would not be logged.
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        string list;
        for (int i = 0; i < n; i++) list = list + " Task[" + i + "]=" + ids[size_t(i)];
        dprintfx(D_FULLDEBUG, "%s Received task instance pids %s from zpx.\n", sid(), list.data());
    }
    // An empty list is still reported, as a null pointer with a count of 0; updateTaskPids must
    // accept that pair.
    if (m) m->updateTaskPids(n ? ids.data() : nullptr, n);
    if (!ack(*_stream, 1)) {
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp zpx, errno=%d.\n", sid(), errno);
        _result = 0;
    }
}

namespace {

// 151 and 188: the partition and the step id to the Zorbane job tool; 1
// when the whole exchange worked.
int zorbane_info(MzStream &s, JobMgr *m, string &partition) {
    // The exchange has three legs: skip the request, send partition and step id in one record,
    // then read an acknowledgement. The partition is also handed back through the reference,
    // because the error handler needs it for its message.
    s.decode();
    s.skiprecord();
    JobStep *step = m ? m->step() : nullptr;
    // The partition the central manager assigned; the requested name for
    // a step that came without one.
    partition = step ? step->zb_partition_allocated.str() : string();
    if (step && partition.empty()) partition = step->stepVars().zb_partition.str();
    // Without a step both strings stay empty and are still sent, so the tool gets a record of the
    // same form.
    string id = step ? step->id() : string();
    s.encode();
    dprintfx(D_STARTER, "%s Zorbane partition id %s.\n", sid(), partition.data());
    if (!s.route(partition)) {
        dprintfx(D_ALWAYS, "%s Could not send Zorbane partition id to API, errno=%d.\n", sid(),
                 errno);
        return 0;
    }
    dprintfx(D_STARTER, "%s Zorbane Job Name %s.\n", sid(), id.data());
    if (!s.route(id) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Could not send Zorbane job name to API, errno=%d.\n", sid(), errno);
        return 0;
    }
    s.decode();
    int answer = 0;
    // The acknowledgement must arrive, but its value is not examined: any integer completes the
    // exchange.
    if (!s.skiprecord() || !s.route(answer)) {
        dprintfx(D_ALWAYS, "%s Could not receive ack or skip record from API, errno=%d.\n", sid(),
                 errno);
        return 0;
    }
    return 1;
}

}  // namespace

void ZbJobInfoInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Receiving request for Zorbane job info.\n", sid());
    string partition;
    _result = zorbane_info(*_stream, mgr(starter()), partition);
}

void ZbJobErrorInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Receiving request for Zorbane job error.\n", sid());
    string partition;
    _result = zorbane_info(*_stream, mgr(starter()), partition);
    JobMgr *m = mgr(starter());
    // The step is rejected only after the tool has completed the exchange; a failed one leaves the
    // step as it was.
    if (_result && m)
        m->orders().reject(string("Zorbane Step ") + sid() + " is rejected because partition " +
                           partition + " failed to boot.");
}

void SendMasterPortInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Received MPICH SEND PORT command.\n", sid());
    dprintfx(D_PERF, "@@@ SendMasterPortCmd stepid %s\n", sid());
    _stream->decode();
    int port = 0;
    string host;
    // The port comes before the host in the record. Both must have been read before the manager is
    // touched, so a broken record never sets one without the other.
    if (!_stream->route(port)) return exchangeFailed("Cannot receive Master port number");
    if (!_stream->route(host) || !_stream->skiprecord())
        return exchangeFailed("Cannot receive Master Host name");
    if (JobMgr *m = mgr(starter()))
        m->setMasterHostPort(host, port);
    else
        no_manager("SendMasterPort");
}

void SendTaskStatusInboundTransaction::do_command() {
    dprintfx(D_STARTER, "%s Received MPICH SEND TASK STATUS command.\n", sid());
    dprintfx(D_PERF, "@@@ SendTaskStatusCmd stepid %s\n", sid());
    _stream->decode();
    int id = 0, status = 0, limit = 0;
    if (!_stream->route(id)) return exchangeFailed("Cannot receive Task Id");
    if (!_stream->route(status)) return exchangeFailed("Cannot receive Task Exit code");
    if (!_stream->route(limit) || !_stream->skiprecord())
        return exchangeFailed("Cannot receive Task Limit Exceeded");
    string host = _peer ? _peer->name() : string();
    // Task ends are taken only from the starters of the step's machines.
    MpichMgr *mpich = dynamic_cast<MpichMgr *>(mgr(starter()));
    if (mpich && !mpich->fromStepMachine(*_stream)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s SendTaskStatus for task %d from %s refused: not a machine of the step.\n",
                 sid(), id, host.data());
        _result = 0;
        return;
    }
    // The id and the status travel as signed ints and become unsigned only here. The host name is
    // empty when the peer is not known.
    if (JobMgr *m = mgr(starter()))
        m->processTaskStatus(unsigned(id), unsigned(status), host, limit);
    else
        no_manager("SendTaskStatus");
}

// --- checkpoint updates ---

int StarterCkptUpdateData::processCkptStart(Step *step) {
    // The base class applies the start to the step first; after that the status manager saves its
    // start data and the report to the startd is queued.
    CkptUpdateData::processCkptStart(step);
    if (StatusMgr *s = status_mgr(_starter)) s->saveCkptStartData();
    if (reply_flag != 0 && _starter)
        _starter->enqueueToStartd(new StarterCkptUpdateOutboundTransaction(this));
    return 1;
}

int StarterCkptUpdateData::processCkptStartFail(Step *step) {
    // Clears the marks of a checkpoint in progress, so that the step no longer counts as being in
    // one, then reports to the startd whatever reply_flag says. The follow-up action gets -1 as
    // the result and 0 as the action.
    if (step) {
        step->ckpt_in_progress = 0;
        step->ckpt_time = 0;
    }
    if (_starter) _starter->enqueueToStartd(new StarterCkptUpdateOutboundTransaction(this));
    if (JobMgr *m = mgr(_starter)) m->ckpt().enforceActionAfter(-1, 0);
    return 1;
}

int StarterCkptUpdateData::processCkptEnd(Step *step) {
    // What happens depends on ckpt_flag in the status manager, taken as 0 when there is none. With
    // 0 the step is updated, the end data saved, the startd informed and the follow-up action
    // enforced. With another value the step is left alone, and the last two happen only for
    // reply_flag 3.
    StatusMgr *s = status_mgr(_starter);
    if (s) {
        s->ckpt_in_progress = 0;
        s->ckpt_terminate = 0;
    }
    int flag = s ? s->ckpt_flag : 0;
    if (flag == 0) {
        CkptUpdateData::processCkptEnd(step);
        if (s) s->saveCkptEndData(end_time, return_code);
    }
    if (reply_flag == 3 || flag == 0) {
        if (_starter) _starter->enqueueToStartd(new StarterCkptUpdateOutboundTransaction(this));
        if (JobMgr *m = mgr(_starter)) m->ckpt().enforceActionAfter(return_code, action_flag);
    }
    return 1;
}

int StarterCkptUpdateData::requestCkpt(Step *step) {
    JobMgr *m = mgr(_starter);
    // The node of the master task decides itself.
    if (m && m->masterTask()) {
        answer = 1;
        return 1;
    }
    StatusMgr *s = status_mgr(_starter);
    string text;
    // Without a status manager the request is refused. A refusal adds the reason to message and
    // clears the step's checkpoint marks, and answer carries the same value as the return.
    int ok = s ? s->requestCkpt(start_time, text) : 0;
    if (!ok) {
        message = message + text;
        if (step) {
            step->ckpt_in_progress = 0;
            step->ckpt_time = 0;
        }
    }
    answer = ok;
    return ok;
}

void StarterCkptOrderInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ CkptOrder\n");
    _stream->decode();
    CkptParms parms;
    // The parameters are read in full before the manager sees them; they live on the stack, so the
    // pointer passed below is valid only during the call.
    if (!parms.route(*_stream) || !_stream->skiprecord())
        return exchangeFailed("Cannot receive the checkpoint order");
    if (JobMgr *m = mgr(starter()))
        m->ckptOrder(&parms);
    else
        no_manager("CkptOrder");
}

// --- the table ---

void registerStarterCommands(CommandTable *t) {
    // Each entry ties a code to the driver instantiated for one transaction class. A new command
    // needs a class in the header and an entry here. The table is used without a null test, so the
    // caller must supply one.
    t->registerCommand(MZ_CMD_PING, CommandDriver<PingInboundTransaction>::run);
    t->registerCommand(MZ_CMD_SEND_JOB_STEP, CommandDriver<SendJobInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_LIMIT, CommandDriver<JobLimitInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_STEP, CommandDriver<JobStepInboundTransaction>::run);
    t->registerCommand(MZ_CMD_STARTER_FAILURE,
                       CommandDriver<StartupFailureInboundTransaction>::run);
    t->registerCommand(MZ_CMD_INITIATE_EXECUTABLE,
                       CommandDriver<InitiateExecInboundTransaction>::run);
    t->registerCommand(MZ_CMD_QUERY_JOBS, CommandDriver<QueryJobInboundTransaction>::run);
    t->registerCommand(MZ_CMD_COMPLETE_JOB, CommandDriver<CompleteJobInboundTransaction>::run);
    t->registerCommand(MZ_CMD_CKPT_ORDER, CommandDriver<StarterCkptOrderInboundTransaction>::run);
    t->registerCommand(MZ_CMD_CKPT_UPDATE, CommandDriver<StarterCkptUpdateInboundTransaction>::run);
    t->registerCommand(MZ_CMD_PREEMPT_JOB, CommandDriver<PreemptInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_RESUME, CommandDriver<UnpreemptInboundTransaction>::run);
    t->registerCommand(MZ_CMD_TASK_INSTANCE_PIDS_UPDATE,
                       CommandDriver<TaskInstancePidsUpdateInboundTransAction>::run);
    t->registerCommand(MZ_CMD_ZB_JOB_INFO, CommandDriver<ZbJobInfoInboundTransaction>::run);
    t->registerCommand(MZ_CMD_MOVE_SPOOL_JOBS, CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    t->registerCommand(MZ_CMD_SEND_MASTER_PORT,
                       CommandDriver<SendMasterPortInboundTransaction>::run);
    t->registerCommand(MZ_CMD_SEND_TASK_STATUS,
                       CommandDriver<SendTaskStatusInboundTransaction>::run);
    t->registerCommand(MZ_CMD_ZB_JOB_ERROR, CommandDriver<ZbJobErrorInboundTransaction>::run);
}
