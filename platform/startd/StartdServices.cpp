/*
 * Passes orders about a running step on to its starter and sends the step's usage to its schedd at
 * the end. An inbound transaction reads the order, checks step and sender against the startd's
 * step table, and hands an outbound transaction to relayToStarter, which queues it. Its answer
 * therefore tells what the startd decided, not that the starter took the order. When a starter is
 * gone, stepEnded sends the usage or has a final status made up. checkCpuLimits works without an
 * order: it measures the CPU time of each starter's session and queues a limit notice when one is
 * reached.
 */
#include "startd/StartdServices.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coremz/model/CkptParms.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzLimit.h"
#include "coremz/model/Status.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/net/StepLimitKind.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/NetStream.h"
#include "startd/Startd.h"
#include "startd/StartdRecovery.h"
#include "startd/StartdStarterEnd.h"
#include "startd/StartdSteps.h"

namespace {

const char *const acct_label = "AcctUpdateOutboundTransaction";

const char *peer_text(Machine *peer) { return peer ? peer->name().data() : "an unknown machine"; }

// 1 found, else the answer of the direct form (0 unknown, -1 refused).
int step_of_order(const char *what, const string &id, int64_t when, Machine *peer) {
    Startd *d = Startd::theStartd;
    pid_t pid = -1;
    int found =
        d ? d->steps().lookup(id, when, peer ? peer->name() : string(), pid) : int(STEP_UNKNOWN);
    if (found == STEP_FOUND) return 1;
    // Just the order from the wrong machine is marked D_SECURITY. An unknown step or another
    // dispatch can come from an order that crossed with the step's end or restart.
    dprintfx(D_ALWAYS | (found == STEP_NOT_ITS_SCHEDD ? D_SECURITY : 0),
             "%s for step %s from %s refused (%s).\n", what, id.data(), peer_text(peer),
             found == STEP_UNKNOWN ? "not known here"
             : found == STEP_STALE ? "another dispatch"
                                   : "not started by that machine");
    return found == STEP_UNKNOWN ? 0 : -1;
}

// 156 to the starter: the host; the starter answers an int.
class MoveSpoolOutboundTransaction : public OutboundTransAction {
  public:
    MoveSpoolOutboundTransaction(const string &stepId, const string &host)
        : OutboundTransAction(MZ_CMD_MOVE_SPOOL_JOBS, MZ_SOCKET_STREAM),
          _step_id(stepId),
          _host(host) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        MzStream &s = *_stream;
        s.encode();
        _result = s.route(_host) && s.endofrecord(1);
        int ack = 0;
        if (_result) {
            // The starter's answer is a record of its own, so the stream is turned round and
            // skiprecord moves to it before the int is read. The value is not judged: its arrival
            // counts as the starter having taken the order.
            s.decode();
            _result = s.skiprecord() && s.route(ack);
        }
        if (!_result)
            dprintfx(D_ALWAYS, "MoveSpoolJobs: the starter of step %s did not take it.\n",
                     _step_id.data());
    }
    // Counts 0, 1 and 2 ask for another try; 3 gives up.
    int reInit(int retryCount) override { return retryCount < 3 ? 1 : 0; }

  private:
    string _step_id, _host;
};

// 94 to the starter: the parameters as they came.
class CkptOrderOutboundTransaction : public OutboundTransAction {
  public:
    explicit CkptOrderOutboundTransaction(const CkptParms &p)
        : OutboundTransAction(MZ_CMD_CKPT_ORDER, MZ_SOCKET_STREAM) {
        // The caller's parameters live on the stack of the inbound do_command, while this
        // transaction is sent later from the queue, so it needs its own copy. The copy goes field
        // by field: a field added to CkptParms reaches the starter only if it is added here too.
        _parms.command_type = p.command_type;
        _parms.user_name = p.user_name;
        _parms.ckpt_type = p.ckpt_type;
        _parms.step_id = p.step_id;
        _parms.message = p.message;
        _parms.wait_flag = p.wait_flag;
        _parms.source = p.source;
        _parms.requester_host = p.requester_host;
        _parms.requester_port = p.requester_port;
        _parms.admin_mark = p.admin_mark;
        _parms.limit._hard = p.limit._hard;
        _parms.limit._soft = p.limit._soft;
    }
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        _stream->encode();
        _result = _parms.route(*_stream) && _stream->endofrecord(1);
        if (!_result)
            dprintfx(D_ALWAYS, "CkptOrder: cannot send it to the starter of step %s.\n",
                     _parms.step_id.data());
    }
    int reInit(int retryCount) override { return retryCount < 3 ? 1 : 0; }

  private:
    CkptParms _parms;
};

// 163 to the starter: the port and the host.
class MasterPortOutboundTransaction : public OutboundTransAction {
  public:
    MasterPortOutboundTransaction(int port, const string &host)
        : OutboundTransAction(MZ_CMD_SEND_MASTER_PORT, MZ_SOCKET_STREAM),
          _port(port),
          _host(host) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        _stream->encode();
        _result = _stream->route(_port) && _stream->route(_host) && _stream->endofrecord(1);
    }
    int reInit(int retryCount) override { return retryCount < 3 ? 1 : 0; }

  private:
    int _port;
    string _host;
};

}  // namespace

bool relayMasterPort(const string &stepId, int port, const string &host, Machine *from) {
    Startd *d = Startd::theStartd;
    StartdStep step;
    if (!d || !d->steps().find(stepId, step)) {
        dprintfx(D_ALWAYS, "SendMasterPort: step %s is not known here.\n", stepId.data());
        return false;
    }
    // This order carries no dispatch time, so the machine that started the step is the one thing
    // checked once the step is found.
    if (!from || !(step.schedd == from->name())) {
        dprintfx(D_ALWAYS | D_SECURITY, "SendMasterPort: step %s was not started by %s; refused.\n",
                 stepId.data(), peer_text(from));
        return false;
    }
    dprintfx(D_ALWAYS, "SendMasterPort: step %s: master at %s port %d.\n", stepId.data(),
             host.data(), port);
    // relayToStarter takes the new transaction over whether or not it can queue it, so there is
    // nothing to free here.
    return d->relayToStarter(stepId, new MasterPortOutboundTransaction(port, host)) == 1;
}

// ---- 156 ----

void MoveSpoolRelayInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string step_id, host;
    int when = 0;
    // The dispatch time comes from schedds of protocol version 160 on.
    bool timed = s.remoteVersion() >= 160;
    // For a sender below version 160 the time is not read, because waiting for it would fail the
    // whole order; the dispatch check further down is then left out as well.
    if (!s.route(step_id) || !s.route(host) || (timed && !s.route(when))) {
        dprintfx(D_ALWAYS, "MoveSpoolJobs from %s cannot be read.\n", peer_text(_peer));
        _result = 0;
        return;
    }
    Startd *d = Startd::theStartd;
    StartdStep step;
    // The checks go from the sender to the step to the dispatch, and the first that fails sets the
    // answer. A wrong sender thus gets -1 whether or not the step is known here.
    int rc = 1;
    // The schedd that took the step over tells of itself: the host named
    // is the sender's, a machine of the configuration.
    if (!_peer || !PeerIdentity::sameHostName(_peer->name().data(), host.data()) ||
        !d->machineIsConfigured(host)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "MoveSpoolJobs for step %s: \"%s\" is not a machine of the configuration or not "
                 "the sender %s; refused.\n",
                 step_id.data(), host.data(), peer_text(_peer));
        rc = -1;
    } else if (!d->steps().find(step_id, step)) {
        dprintfx(D_ALWAYS, "MoveSpoolJobs: step %s is not known here.\n", step_id.data());
        rc = 2;
    } else if (timed && i64toi32(step.dispatch_time) != when) {
        // The stored dispatch time has 64 bits and the one received 32, so the stored one is
        // narrowed before the two are compared.
        dprintfx(D_ALWAYS, "MoveSpoolJobs: step %s runs here under another dispatch than %d.\n",
                 step_id.data(), when);
        rc = 2;
    }
    if (rc == 1) {
        // The table changes before the starter is told, so reports that follow already find the
        // new schedd. The relay's result does not alter the answer: 1 says that the startd has
        // made the change.
        d->steps().moveSchedd(step_id, host);
        dprintfx(D_ALWAYS, "MoveSpoolJobs: step %s now reports to the schedd on %s.\n",
                 step_id.data(), host.data());
        d->relayToStarter(step_id, new MoveSpoolOutboundTransaction(step_id, host));
    }
    answer(rc);
}

// ---- 35 ----

void WallClockExtendInboundTransaction::do_command() {
    // This reads the step id and dispatch time at the head of the record, so it has to come before
    // the two increments are read.
    if (!readStepOrder()) return;
    int64_t hard = 0, soft = 0;
    if (!_stream->route(hard) || !_stream->route(soft)) {
        dprintfx(D_ALWAYS, "ModifyJob from %s cannot be read.\n", peer_text(_peer));
        _result = 0;
        return;
    }
    int rc = step_of_order("ModifyJob", _step_id, _dispatch_time, _peer);
    // The range is checked only for a step that was found, so an unknown step is answered 0 even
    // with bad increments. The upper bound is 2^40 seconds, itself still accepted; it keeps an
    // increment far below the 64-bit range, so adding it to a limit of ordinary size does not
    // overflow.
    if (rc == 1 &&
        (hard < 0 || soft < 0 || hard > (int64_t(1) << 40) || soft > (int64_t(1) << 40))) {
        dprintfx(D_ALWAYS, "ModifyJob for step %s: increments %lld and %lld refused.\n",
                 _step_id.data(), (long long)hard, (long long)soft);
        rc = -1;
    }
    Startd *d = Startd::theStartd;
    int64_t new_hard = -1, new_soft = -1;
    // A false here is answered like an unknown step, and nothing is sent to the starter.
    if (rc == 1 && !d->steps().extendWallClock(_step_id, hard, soft, new_hard, new_soft)) rc = 0;
    if (rc == 1) {
        dprintfx(D_ALWAYS, "ModifyJob: step %s: wall-clock limits now %lld (hard), %lld (soft).\n",
                 _step_id.data(), (long long)new_hard, (long long)new_soft);
        // The starter gets the resulting limits, not the increments. With a hard limit of 3600 and
        // an increment of 600 it is sent 4200, so a repeated send sets the same value again
        // instead of adding 600 twice.
        d->relayToStarter(
            _step_id, new StarterLimitOutboundTransaction(
                          _step_id, LIMITS_REPLACED, MzLimit::RES_WALL_CLOCK, new_hard, new_soft));
    }
    answer(rc);
}

// ---- 94 ----

void CkptOrderRelayInboundTransaction::do_command() {
    CkptParms parms;
    _stream->decode();
    if (!parms.route(*_stream)) {
        dprintfx(D_ALWAYS, "CkptOrder from %s cannot be read.\n", peer_text(_peer));
        _result = 0;
        return;
    }
    Startd *d = Startd::theStartd;
    StartdStep step;
    int rc = 1;
    if (!d || !d->steps().find(parms.step_id, step)) {
        dprintfx(D_ALWAYS, "CkptOrder: step %s is not known here.\n", parms.step_id.data());
        rc = 0;
    } else if (!_peer || !(step.schedd == _peer->name())) {
        dprintfx(D_ALWAYS | D_SECURITY, "CkptOrder: step %s was not started by %s; refused.\n",
                 parms.step_id.data(), peer_text(_peer));
        rc = -1;
    } else {
        dprintfx(D_ALWAYS, "CkptOrder (%s) for step %s goes to its starter.\n", parms.typeName(),
                 parms.step_id.data());
        // The relay's own result becomes the answer: a step that is in the table but has no
        // starter is answered 0, like an unknown one.
        rc = d->relayToStarter(parms.step_id, new CkptOrderOutboundTransaction(parms));
    }
    answer(rc);
}

// ---- 78 ----

StarterLimitOutboundTransaction::StarterLimitOutboundTransaction(const string &stepId, int kind,
                                                                 int resource, int64_t hard,
                                                                 int64_t soft)
    : OutboundTransAction(MZ_CMD_JOB_LIMIT, MZ_SOCKET_STREAM),
      _step_id(stepId),
      _kind(kind),
      _resource(resource),
      _hard(hard),
      _soft(soft) {}

void StarterLimitOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void StarterLimitOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    // Each try builds its own MzLimit, which the holder releases on return; the transaction keeps
    // just the plain numbers between tries.
    RefHolder<MzLimit> limit(new MzLimit(_resource), "StarterLimitOutboundTransaction");
    limit->_hard = _hard;
    limit->_soft = _soft;
    Element *e = limit.get();
    // route serves both directions and can write to its argument, so it is given a local copy and
    // the member stays as it was for a retry.
    int kind = _kind;
    _result = s.route(kind) && Element::route_encode(s, e) && s.endofrecord(1);
    if (!_result)
        dprintfx(D_ALWAYS, "JobLimit: Cannot send the limit of step %s to its starter.\n",
                 _step_id.data());
}

// ---- 60 ----

AcctUpdateOutboundTransaction::AcctUpdateOutboundTransaction(const string &stepId, Status *status)
    : OutboundTransAction(MZ_CMD_ACCT_UPDATE, MZ_SOCKET_STREAM), _step_id(stepId), _status(status) {
    // The transaction may wait in the queue after the step's record has gone, so it needs a
    // reference of its own. The destructor drops it under the same label.
    if (_status) _status->get_ref(acct_label);
}

AcctUpdateOutboundTransaction::~AcctUpdateOutboundTransaction() {
    if (_status) _status->rel_ref(acct_label);
}

void AcctUpdateOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void AcctUpdateOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    string id = _step_id;
    Element *e = _status;
    // Declared outside the block so that control is held just while the status is being read.
    // Sending the record and waiting for the schedd's answer come after its release; otherwise a
    // slow schedd would hold up whatever else needs that control.
    bool encoded;
    {
        // As the status's own transaction: an AcctEvent order may be adding
        // to this status, with the process-wide control.
        ControlHold control;
        encoded = _status && s.route(id) && Element::route_encode(s, e);
    }
    if (!encoded || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "AcctUpdate: Cannot send the usage of step %s to its schedd.\n",
                 _step_id.data());
        _result = 0;
        return;
    }
    s.decode();
    int v = 0;
    _result = s.skiprecord() && s.route(v);
    // A value other than 1 is logged but leaves _result set: the schedd has answered, so the
    // exchange counts as done.
    if (_result && v != 1)
        dprintfx(D_ALWAYS, "AcctUpdate: the schedd does not know step %s (%d).\n", _step_id.data(),
                 v);
    s.encode();
}

// The retry count is ignored on purpose of the rule kept here: the usage is offered again for as
// long as the startd is not shutting down.
int AcctUpdateOutboundTransaction::reInit(int) {
    Startd *d = Startd::theStartd;
    return (d && !d->shuttingDown()) ? 1 : 0;
}

// ---- the startd's side ----

int Startd::relayToStarter(const string &stepId, OutboundTransAction *tx) {
    StartdStep step;
    if (!tx) return 0;
    // A step can be in the table with no starter process, shown by a pid of 0 or less. The holder
    // then releases the transaction as it goes out of scope, so callers can pass a new one and
    // forget it whatever the answer.
    if (!_steps.find(stepId, step) || step.starter <= 0) {
        // Not sent: the order goes.
        RefHolder<OutboundTransAction> dropped(tx, "Startd::relayToStarter");
        return 0;
    }
    RefHolder<MachineQueue> q = starterQueue(step.starter);
    q->enQueue(tx, nullptr);
    return 1;
}

void Startd::stepEnded(const StartdStep &step, int waitStatus) {
    {
        // checkCpuLimits uses the same map under this mutex. Without the erase, a later run of the
        // same step id here would find its limits marked as already sent.
        std::lock_guard<std::mutex> l(_class_mutex);
        _cpu_limit_sent.erase(step.id.data());
    }
    if (step.usage_sent) return;  // it went ahead of the final status
    // Without a terminated last status there is no final state for the usage to follow, so a final
    // status is made first and the usage goes with that.
    if (!step.last_status || !step.last_status->isTerminated()) {
        reportUnreportedEnd(step, waitStatus);
        return;
    }
    // Despite its name this is the same Status object as step.last_status, so the empty usage
    // record added below is put on the step's own status.
    Status *copy = step.last_status;
    if (!copy->dispatchUsage()) copy->dispatchUsage(new DispatchUsage());
    RefHolder<MachineQueue> q = scheddQueue(step.schedd);
    dprintfx(D_ALWAYS, "Step %s: its usage goes to the schedd on %s.\n", step.id.data(),
             step.schedd.data());
    q->enQueue(new AcctUpdateOutboundTransaction(step.id, copy), nullptr);
}

namespace {

// What a step whose starter never reported its end ends as.
int unreported_end_state(const StartdStep &step) {
    // A set end_by_ms outranks the last state. Otherwise a step that got no further than READY is
    // rejected, and one that got past it is vacated. A step without any status counts as IDLE: no
    // status gives REJECTED, while a state outside the three listed gives VACATED.
    if (step.end_by_ms) return Status::REMOVED;
    switch (step.last_status ? step.last_status->state_code : int(Status::IDLE)) {
        case Status::IDLE:
        case Status::PENDING:
        case Status::READY:
            return Status::REJECTED;
        default:
            return Status::VACATED;
    }
}

}  // namespace

void Startd::reportUnreportedEnd(const StartdStep &step, int waitStatus) {
    // Nothing of the step may run on once it is given back.
    int killed = StarterEnd::endLeftovers(step.starter, step.starter_ticks, step.ended_ticks);
    // The step may have had a starter before this one, whose processes are ended too. The test
    // leaves out 0 and negative values, which stand for no single process, and pid 1, the init
    // process.
    if (step.earlier_starter > 1)
        killed += StarterEnd::endLeftovers(step.earlier_starter, step.earlier_starter_ticks,
                                           step.earlier_ended_ticks);
    const char *const label = "Startd::reportUnreportedEnd";
    RefHolder<Status> end(new Status(), label);
    Status *last = step.last_status;
    if (last) {
        // State, start time and usage are carried over from the last status, so what was gathered
        // before the starter ended still reaches the schedd.
        end->previous_state = last->state_code;
        end->start_time = last->start_time;
        end->dispatchUsage(last->dispatchUsage());
    }
    end->state(unreported_end_state(step));
    // Needed when there was no last status, or one without usage: the usage report sent ahead of
    // this status has to have a record to carry.
    if (!end->dispatchUsage()) end->dispatchUsage(new DispatchUsage());
    const char *as = end->state_code == Status::REMOVED   ? "removed"
                     : end->state_code == Status::VACATED ? "vacated"
                                                          : "rejected";
    end->setMessage(string::format("%s: The starter of job step %s ended before it reported the "
                                   "step's end. The job step is %s.\n",
                                   myName(), step.id.data(), as),
                    Status::MESSAGE_ERROR);
    // The wait status is taken apart for the log: on Linux a raw value of 9 reads as "signal 9",
    // and 256 as "status 1".
    dprintfx(D_ALWAYS,
             "Step %s: its starter ended (%s %d) before it reported the step's end; %d process(es) "
             "of the step ended; the step goes to the schedd on %s as %s.\n",
             step.id.data(), WIFSIGNALED(waitStatus) ? "signal" : "status",
             WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus), killed,
             step.schedd.data(), end->stateName());
    // Its usage goes ahead of it, as for a final status of the starter's.
    relayStatus(step, end.get());
}

// Walks /proc and adds up the clock ticks of the processes whose session is sid. The ticks are
// summed first and divided once at the end, so fractions of a second are not lost per process:
// three processes with 50 ticks each at 100 ticks a second give 1 second, where dividing each
// would give 0.
int64_t session_cpu_seconds(pid_t sid) {
    DIR *dir = opendir("/proc");
    if (!dir) return -1;
    long ticks = sysconf(_SC_CLK_TCK);
    // A failed sysconf gives -1; the fallback keeps the division at the end valid.
    if (ticks <= 0) ticks = 100;
    unsigned long long total = 0;
    while (struct dirent *de = readdir(dir)) {
        char *end = nullptr;
        long pid = strtol(de->d_name, &end, 10);
        // Entries such as "self" or "meminfo" are not plain numbers and are passed over, as is the
        // session leader itself.
        if (pid <= 0 || *end || pid == long(sid)) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *f = fopen(path, "r");
        // A process can end between the directory read and the open; it is left out of the sum.
        if (!f) continue;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // After the command name in parentheses: state ppid pgrp session
        // ... utime(14) stime(15) cutime(16) cstime(17).
        char *p = strrchr(buf, ')');
        // The search is for the last parenthesis because a command name may hold blanks and
        // parentheses itself. In "42 (a) b) S 1" the first one would put every later field out of
        // place.
        if (!p) continue;
        // The state is field 3 of the stat line and is read apart, so field[i] holds field i + 4:
        // field[2] is the session (6), and field[10] to field[13] are the four times (14 to 17). A
        // line that does not yield all 15 values is skipped.
        long long field[16] = {0};
        char state = 0;
        if (sscanf(p + 1,
                   " %c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld",
                   &state, &field[0], &field[1], &field[2], &field[3], &field[4], &field[5],
                   &field[6], &field[7], &field[8], &field[9], &field[10], &field[11], &field[12],
                   &field[13]) != 15)
            continue;
        if (field[2] != sid) continue;
        // A child's time enters its parent's cutime and cstime when it is reaped, and by then it
        // has left /proc, so no time is added twice.
        total += (unsigned long long)(field[10] + field[11] + field[12] + field[13]);
    }
    closedir(dir);
    return int64_t(total / (unsigned long long)ticks);
}

void Startd::checkCpuLimits() {
    for (auto &p : _steps.starters()) {
        string id(p.first.c_str());
        int64_t hard = -1, soft = -1;
        if (!_steps.jobCpuLimit(id, hard, soft)) continue;
        // The starter's pid serves as the session id, so this counts on each starter leading its
        // own session.
        int64_t used = session_cpu_seconds(p.second);
        // A failed reading marks nothing as sent, so the step is measured again on the next call.
        if (used < 0) continue;
        int kind = -1;
        {
            std::lock_guard<std::mutex> l(_class_mutex);
            // The first look at a step creates its entry as 0. Bit 1 marks the hard limit as sent
            // and bit 2 the soft one; the reference is used only while the mutex is held.
            int &sent = _cpu_limit_sent[p.first];
            // The hard limit is tested first, and a limit of 0 or below is not timed. With soft
            // 100 and hard 200, a reading of 120 sends the soft notice (sent = 2) and a later 210
            // the hard one (sent = 3). If the first reading is already 210, just the hard notice
            // goes out.
            if (hard > 0 && used >= hard && !(sent & 1)) {
                sent |= 1 | 2;  // past the hard limit the soft one is moot
                kind = MZ_LIMIT_CPU_HARD;
            } else if (soft > 0 && used >= soft && !(sent & 2)) {
                sent |= 2;
                kind = MZ_LIMIT_CPU_SOFT;
            }
        }
        if (kind < 0) continue;
        dprintfx(D_ALWAYS, "Step %s: %lld CPU seconds used; %s job CPU limit reached.\n", id.data(),
                 (long long)used, kind == MZ_LIMIT_CPU_HARD ? "hard" : "soft");
        // Queued after the mutex is released, so the lock is not held across the step table and
        // the starter's queue.
        relayToStarter(
            id, new StarterLimitOutboundTransaction(id, kind, MzLimit::RES_JOB_CPU, hard, soft));
    }
}

// A null table enters nothing. Only codes that arrive here need an entry; the transactions to the
// starter and the schedd do not, and relayMasterPort is called as a plain function.
void registerStartdServices(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_MOVE_SPOOL_JOBS, "MoveSpoolJobs",
                           &CommandDriver<MoveSpoolRelayInboundTransaction>::run);
    table->registerCommand(MZ_CMD_MODIFY_JOB, "ModifyJob",
                           &CommandDriver<WallClockExtendInboundTransaction>::run);
    table->registerCommand(MZ_CMD_CKPT_ORDER, "CkptOrder",
                           &CommandDriver<CkptOrderRelayInboundTransaction>::run);
    table->registerCommand(MZ_CMD_SEND_JOB_STEP, "SendJobStep",
                           &CommandDriver<SendJobStepInboundTransaction>::run);
}
