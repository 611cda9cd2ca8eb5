#include "schedd/daemon/ScheddMoveSpool.h"

#include <netdb.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/NetStream.h"
#include "schedd/commands/TarnEventOutboundTransaction.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/intake/ScheddIntake.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/CountedJobRef.h"

namespace {

const char *const command_name = "mzmovespool";
const char *const label = "ScheddMoveSpool";

// The end of a step's startd update (sr, the step's record, locked and
// with a reference, or null): the step's record given up, then the job's
// (locked by the caller), and the move completed when nothing is left.
void end_step_update(ScheddJob *record, const std::shared_ptr<MoveSpoolJob> &move, ScheddStep *sr,
                     const char *sig) {
    if (sr) {
        sr->UnLock(sig);
        sr->rel_stepRef(sig);
    }
    const bool complete = movespool::takeCompletion(record);
    record->UnLock(sig);
    if (complete) movespool::completed(record, move);
}

// The numeric address the connection came from (the peer machine's name
// when the stream has no address).
string peer_address(MzStream &s, Machine *peer) {
    char buf[NI_MAXHOST];
    if (s.peerAddressLength() > 0 && getnameinfo(s.peerAddress(), socklen_t(s.peerAddressLength()),
                                                 buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0)
        return string(buf);
    return peer ? peer->name() : string();
}

int answer(MzStream &s, int value) {
    s.encode();
    int ok = s.route(value) && s.endofrecord(1);
    s.decode();
    return ok;
}

QdJob *job_of(ScheddJob *record) { return record ? record->job() : nullptr; }

// Whether the record is still the one the job tree holds for its id.
bool still_in_tree(ScheddJob *record) {
    QdDaemon *d = QdDaemon::theQdDaemon;
    string id = record->jobId();
    RefHolder<ScheddJob> now = RefHolder<ScheddJob>::adopt(d->findJob(id), label);
    return now.get() == record;
}

// The job's step of that id; null when it has none.
QdStep *step_of(QdJob *job, const string &stepId) {
    if (!job) return nullptr;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
        if (s->id() == stepId) return dynamic_cast<QdStep *>(s);
    return nullptr;
}

bool needs_startds(int state) {
    return (state >= Step::PENDING && state <= Step::VACATE_PENDING) ||
           (state >= Step::PREEMPTED && state <= Step::RESUME_PENDING);
}

string missing_text(int kind, const string &id) {
    string text;
    if (kind == 0)
        dprintfToBuf(text, 2, 56, 18,
                     "%s2539-843 The Schedd cannot find the recently arrived job %s in the job "
                     "tree. No further processing of the job will occur.",
                     (string(command_name) + ": ").data(), id.data());
    else if (kind == 1)
        dprintfToBuf(text, 2, 56, 18,
                     "%1$s2539-843 The Schedd cannot find the recently arrived job %2$s in the "
                     "job tree. No further processing of the job will occur.",
                     (string(command_name) + ": ").data(), id.data());
    else
        dprintfToBuf(text, 2, 56, 18,
                     "2539-843 The Schedd cannot find the recently arrived job %s in the job "
                     "tree. No further processing of the job will occur.",
                     id.data());
    return text;
}

// ---- the job's outcome to the caller ----

class MoveSpoolReturnOutboundTransaction : public OutboundTransAction {
  public:
    MoveSpoolReturnOutboundTransaction(const string &jobId, int code, const string &message,
                                       int flag)
        : OutboundTransAction(MZ_CMD_MOVE_SPOOL_JOBS, MZ_SOCKET_STREAM),
          _job_id(jobId),
          _code(code),
          _message(message),
          _flag(flag) {}
    void do_command() override {
        MzStream &s = *_stream;
        s.encode();
        int type = 1;
        if (!s.route(_job_id) || !s.route(type) || !s.route(_code) || !s.route(_message) ||
            !s.route(_flag) || !s.endofrecord(1)) {
            _result = 0;
            return;
        }
        s.decode();
        int got = 0;
        _result = s.skiprecord() && s.route(got);
    }
    int reInit(int retryCount) override { return retryCount <= 2 ? 1 : 0; }

  private:
    string _job_id;
    int _code;
    string _message;
    int _flag;
};

// The orders of a job's move of its spool: each holds a reference on the
// job's record, and the move; a retry limit of 3.
class MoveSpoolJobsOrder : public OutboundTransAction {
  protected:
    MoveSpoolJobsOrder(ScheddJob *record, std::shared_ptr<MoveSpoolJob> move)
        : OutboundTransAction(MZ_CMD_MOVE_SPOOL_JOBS, MZ_SOCKET_STREAM),
          _record(record),
          _move(std::move(move)) {
        _record->get_ref(label);
        setRetryLimit(3);
    }
    ~MoveSpoolJobsOrder() override { _record->rel_ref(label); }
    // The receiver's one int answer; false, the send failed, when it cannot
    // be read.
    bool readAnswer(MzStream &s, int &answer) {
        s.decode();
        if (s.skiprecord() && s.route(answer)) return true;
        _result = 0;
        return false;
    }

    ScheddJob *_record;
    std::shared_ptr<MoveSpoolJob> _move;
};

// ---- the negotiator ----

class MoveSpoolJobsCMOutboundTransaction : public MoveSpoolJobsOrder {
  public:
    MoveSpoolJobsCMOutboundTransaction(ScheddJob *record, std::shared_ptr<MoveSpoolJob> move)
        : MoveSpoolJobsOrder(record, std::move(move)) {}
    void do_command() override;
    int reInit(int retryCount) override;
};

void MoveSpoolJobsCMOutboundTransaction::do_command() {
    static const char *sig = "MoveSpoolJobsCMOutboundTransaction::do_command";
    QdDaemon *d = QdDaemon::theQdDaemon;
    string host = d->scheddHostName();
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n",
             sig, _move->job_id.data(), _move->original_schedd_host.data(), host.data());
    MzStream &s = *_stream;
    s.encode();
    string id = _move->job_id, old_host = _move->original_schedd_host;
    int got = 0;
    if (!s.route(id) || !s.route(old_host) || !s.route(host) || !s.endofrecord(1)) {
        _result = 0;
        return;
    }
    if (!readAnswer(s, got)) return;
    s.skiprecord();
    _result = 1;
    if (!still_in_tree(_record)) {
        movespool::report(*_move, -33, missing_text(1, _move->job_id), 0);
        movespool::withdraw(_record);
        return;
    }
    string text;
    switch (got) {
        case 1:
        case 2:
            if (got == 1) {
                dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n",
                         sig);
            } else {
                dprintfx(D_ALWAYS,
                         "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting "
                         "sendResetCM.\n",
                         sig);
                d->pleaseSendResetCM();
            }
            movespool::sendStartdUpdates(_record, _move);
            return;
        case 4:
            dprintfToBuf(text, 2, 58, 10,
                         "%1$s: 2512-730 The Miroz_schedd on host %2$s is not fenced.",
                         command_name, _move->original_schedd_host.data());
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s\n", sig, text.data());
            movespool::report(*_move, -44, text, 0);
            break;
        case 5:
            dprintfToBuf(text, 2, 58, 12, "%1$s: 2512-732 The Miroz_schedd on host %2$s is fenced.",
                         command_name, host.data());
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s\n", sig, text.data());
            movespool::report(*_move, -1, text, 0);
            break;
        default:
            // A failure: the job is not moved, and the caller is told so.
            dprintfToBuf(text, 2, 9, 11, "%1$s: 2512-200 Errors encountered, processing halted.",
                         command_name);
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s (answer %d)\n", sig, text.data(), got);
            movespool::report(*_move, -1, text, 0);
            break;
    }
    // Without the job record's lock: the withdrawal takes the tree lock.
    movespool::withdraw(_record);
}

int MoveSpoolJobsCMOutboundTransaction::reInit(int retryCount) {
    static const char *sig = "MoveSpoolJobsCMOutboundTransaction::reInit";
    _retry_count = retryCount;
    if (retryCount <= _retry_limit) return 1;
    ControlHold c;
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job "
             "%s.\n",
             _move->job_id.data());
    QdDaemon *d = QdDaemon::theQdDaemon;
    if (!still_in_tree(_record)) {
        movespool::report(*_move, -33, missing_text(1, _move->job_id), 0);
        movespool::withdraw(_record);
        return 0;
    }
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n", sig);
    d->pleaseSendResetCM();
    movespool::sendStartdUpdates(_record, _move);
    return 0;
}

// ---- the startds ----

class MoveSpoolJobsStartdOutboundTransaction : public MoveSpoolJobsOrder {
  public:
    MoveSpoolJobsStartdOutboundTransaction(ScheddJob *record, std::shared_ptr<MoveSpoolJob> move,
                                           const string &stepId, int64_t dispatchTime,
                                           const string &machine)
        : MoveSpoolJobsOrder(record, std::move(move)),
          _step_id(stepId),
          _dispatch_time(dispatchTime),
          _machine(machine) {
        setRouteLevels(2, 4);
    }
    void do_command() override;
    int reInit(int retryCount) override;

  private:
    // The machine answered (or went through the recovery): one machine
    // less to wait for. Under the job record's lock.
    void answered();

    string _step_id;
    int64_t _dispatch_time;
    string _machine;
};

void MoveSpoolJobsStartdOutboundTransaction::do_command() {
    static const char *sig = "MoveSpoolJobsStartdOutboundTransaction::do_command";
    QdDaemon *d = QdDaemon::theQdDaemon;
    string host = d->scheddHostName();
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", sig,
             _step_id.data(), host.data());
    MzStream &s = *_stream;
    s.encode();
    string id = _step_id;
    bool ok = s.route(id) && s.route(host);
    // The dispatch time goes to startds of protocol version 160 and later
    // (a version not known yet is taken as this one's).
    if (ok && s.remoteVersion() >= 160) {
        int when = i64toi32(_dispatch_time);
        ok = s.route(when);
    }
    if (!ok || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Error sending endofrecord.\n", sig);
        _result = 0;
        return;
    }
    int got = 0;
    if (!readAnswer(s, got)) return;
    s.skiprecord();
    _result = 1;
    if (!still_in_tree(_record)) {
        string text = missing_text(2, _move->job_id);
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s\n", sig, text.data());
        movespool::report(*_move, -33, text, 0);
        movespool::withdraw(_record);
        return;
    }
    if (got == 2) {
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling "
                 "recovery function.\n",
                 sig, _machine.data(), _step_id.data());
        movespool::startdRecovery(_record, _move, _step_id, _machine);
        return;
    }
    if (got == 3)
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already "
                 "terminated.\n",
                 sig, _machine.data(), _step_id.data());
    answered();
}

void MoveSpoolJobsStartdOutboundTransaction::answered() {
    static const char *sig = "MoveSpoolJobsStartdOutboundTransaction::answered";
    QdJob *job = job_of(_record);
    // The step's record is looked up (the tree lock) before the job's lock.
    QdStep *st = step_of(job, _step_id);
    ScheddStep *sr = st ? QdDaemon::theQdDaemon->findStep(st, sig) : nullptr;
    _record->Lock(sig);
    if (sr) sr->Lock(sig);
    if (st && st->moveSpoolMachineCount() > 0) {
        st->decrementMoveSpoolMachineCount();
        if (st->moveSpoolMachineCount() == 0) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", sig);
            if (job->moveSpoolStepCount() > 0) job->decrementMoveSpoolStepCount();
        }
    }
    end_step_update(_record, _move, sr, sig);
}

int MoveSpoolJobsStartdOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    if (retryCount <= _retry_limit) return 1;
    ControlHold c;
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS) %s: Miroz_Schedd failed to contact the Startd on host %s.\n",
             "MoveSpoolJobsStartdOutboundTransaction::reInit", _machine.data());
    movespool::startdRecovery(_record, _move, _step_id, _machine);
    return 0;
}

// ---- an interactive job's API client ----

class MoveSpoolJobsAPIOutboundTransaction : public MoveSpoolJobsOrder {
  public:
    MoveSpoolJobsAPIOutboundTransaction(ScheddJob *record, std::shared_ptr<MoveSpoolJob> move)
        : MoveSpoolJobsOrder(record, std::move(move)) {}
    void do_command() override {
        MzStream &s = *_stream;
        s.encode();
        string id = _move->job_id, host = QdDaemon::theQdDaemon->scheddHostName();
        if (!s.route(id) || !s.route(host) || !s.endofrecord(1)) {
            _result = 0;
            return;
        }
        int status = 0;
        if (!readAnswer(s, status)) return;
        _result = 1;
        if (status != 1)
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the "
                     "inbound transaction. status = %d\n",
                     "MoveSpoolJobsAPIOutboundTransaction::do_command", status);
    }
    int reInit(int retryCount) override {
        _retry_count = retryCount;
        if (retryCount <= _retry_limit) return 1;
        ControlHold c;
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to TARN process %d "
                 "times. Forcing interactive job to complete.\n",
                 _move->job_id.data(), retryCount);
        QdJob *job = job_of(_record);
        string id = _move->job_id;
        QdDaemon::theQdDaemon->completeJobCommand(id, job ? time_t(job->submit_time) : 0);
        return 0;
    }
};

}  // namespace

// ---- the move's steps ----

namespace movespool {

void report(const MoveSpoolJob &move, int code, const string &message, int flag) {
    if (move.reply_host.empty() || move.reply_port < 1 || move.reply_port > 65535) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Cannot report job %s to %s port %d.\n",
                 move.job_id.data(), move.reply_host.data(), move.reply_port);
        return;
    }
    apiClientQueue(move.reply_host, move.reply_port)
        ->enQueue(new MoveSpoolReturnOutboundTransaction(move.job_id, code, message, flag),
                  nullptr);
}

void withdraw(ScheddJob *record) {
    QdDaemon *d = QdDaemon::theQdDaemon;
    QdJob *job = job_of(record);
    if (!d || !job) return;
    // A job that got no key here has no files or records here.
    if (job->queue_key < 1) {
        d->deleteJob(job);
        return;
    }
    d->clearSpoolDirectory(job, 1);
    if (d->jobQueue && d->jobQueue->terminate(*job) < 0)
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Cannot remove job %s from JobQueue.\n",
                 record->jobId().data());
    d->deleteJob(job);
}

bool takeCompletion(ScheddJob *record) {
    static const char *sig = "void QdDaemon::checkMoveSpoolStartdCompletion(QdJob*, int)";
    QdJob *job = job_of(record);
    if (!job || job->moveSpoolStepCount() != 0) return false;
    // One report per job, by the call that finds nothing left to wait for.
    if (job->moveSpoolReplyPort < 0) return false;
    job->moveSpoolReplyPort = -1;
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", sig);
    return true;
}

void completed(ScheddJob *record, const std::shared_ptr<MoveSpoolJob> &move) {
    static const char *sig = "void QdDaemon::checkMoveSpoolStartdCompletion(QdJob*, int)";
    QdDaemon *d = QdDaemon::theQdDaemon;
    QdJob *job = job_of(record);
    if (!job) return;
    if (move->last_job == 1 && d->doISendResetCM()) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", sig);
        d->resetCM();
        d->resetSendResetCM();
    }
    if (job->isInteractive()) {
        string host;
        int port = -1;
        if (!apiClientOf(job, host, port)) {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in "
                     "order to contact TARN process.\n",
                     sig);
        } else {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS)%s: Sending transaction to TARN on port %d on machine %s \n",
                     sig, port, host.data());
            apiClientQueue(host, port)
                ->enQueue(new MoveSpoolJobsAPIOutboundTransaction(record, move), nullptr);
        }
    }
    string text;
    dprintfToBuf(text, 2, 58, 2, "The records for job %1$s were successfully transferred.",
                 move->job_id.data());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s\n", sig, text.data());
    report(*move, 0, text, 1);
}

void sendStartdUpdates(ScheddJob *record, const std::shared_ptr<MoveSpoolJob> &move) {
    static const char *sig = "void QdDaemon::sendMoveSpoolStartdUpdates(QdJob*, int)";
    QdDaemon *d = QdDaemon::theQdDaemon;
    QdJob *job = job_of(record);
    if (!job) return;
    // The step records are looked up (under the tree lock) before the job's
    // lock is taken: the tree lock comes before every record's.
    std::vector<std::pair<QdStep *, ScheddStep *>> steps;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
        if (QdStep *st = dynamic_cast<QdStep *>(s)) steps.emplace_back(st, d->findStep(st, sig));
    record->Lock(sig);
    for (auto [st, sr] : steps) {
        string id = st->id();
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", sig, id.data());
        if (sr) sr->Lock(sig);
        int state = st->state_code;
        if (!needs_startds(state)) {
            if (state < Step::STATE_COUNT)
                dprintfx(D_ALWAYS,
                         "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", sig,
                         id.data());
        } else {
            job->incrementMoveSpoolStepCount();
            int n = st->machineCount();
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n",
                     sig, n, id.data());
            for (int i = 0; i < n; i++) {
                // The step's machine record is the machine object.
                MzMachine *m = st->machineAt(i);
                if (!m || m->name().empty()) {
                    dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n",
                             sig, m ? m->name().data() : "");
                    continue;
                }
                string name = m->name();
                st->incrementMoveSpoolMachineCount();
                dprintfx(D_ALWAYS,
                         "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n", sig,
                         name.data());
                d->startdQueue(name)->enQueue(new MoveSpoolJobsStartdOutboundTransaction(
                                                  record, move, id, st->dispatch_time, name),
                                              m);
            }
            // A step none of whose startds could be asked waits for no
            // answer: it counts as answered, so the job's move ends.
            if (st->moveSpoolMachineCount() == 0) job->decrementMoveSpoolStepCount();
        }
        if (sr) {
            sr->UnLock(sig);
            sr->rel_stepRef(sig);
        }
    }
    const bool complete = takeCompletion(record);
    record->UnLock(sig);
    if (complete) completed(record, move);
}

void startdRecovery(ScheddJob *record, const std::shared_ptr<MoveSpoolJob> &move,
                    const string &stepId, const string &machine) {
    static const char *sig = "void QdDaemon::moveSpoolStartdRecovery(string&, string&)";
    QdDaemon *d = QdDaemon::theQdDaemon;
    QdJob *job = job_of(record);
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s.\n", sig,
             stepId.data());
    // The step's record is looked up (the tree lock) before the job's lock;
    // then the job record is locked first, then the step's, as everywhere
    // else.
    QdStep *st = step_of(job, stepId);
    ScheddStep *sr = st ? d->findStep(st, sig) : nullptr;
    record->Lock(sig);
    if (!sr) {
        dprintfx(D_ALWAYS, "%s: Could not obtain step in order to change it's state.\n", sig);
    } else {
        sr->Lock(sig);
        int at = -1;
        for (int i = 0; i < st->machineCount() && at < 0; i++) {
            MzMachine *m = st->machineAt(i);
            if (m && m->name() == machine) at = i;
        }
        switch (st->state_code) {
            case Step::RUNNING:
            case Step::COMPLETE_PENDING:
            case Step::REJECT_PENDING:
            case Step::VACATE_PENDING:
            case Step::PREEMPTED:
            case Step::PREEMPT_PENDING:
            case Step::RESUME_PENDING:
                if (at >= 0) d->forceIdle(sr, at);
                break;
            case Step::PENDING:
            case Step::STARTING:
                if (at >= 0)
                    d->forceReject(sr, at,
                                   string::format("The update of schedd_host for step %s on %s "
                                                  "failed.",
                                                  stepId.data(), machine.data()));
                break;
            case Step::REMOVE_PENDING:
                if (at >= 0) d->forceRemove(sr, at);
                break;
            default:
                break;
        }
        if (at < 0)
            dprintfx(D_ALWAYS, "%s: Machine %s is not a machine of step %s.\n", sig, machine.data(),
                     stepId.data());
    }
    // The machine counts as answered, whether or not the step is still
    // there, so that the job's move ends.
    if (st && st->moveSpoolMachineCount() > 0) {
        st->decrementMoveSpoolMachineCount();
        if (st->moveSpoolMachineCount() == 0 && job->moveSpoolStepCount() > 0)
            job->decrementMoveSpoolStepCount();
    }
    end_step_update(record, move, sr, sig);
}

}  // namespace movespool

// ---- one job arrives ----

// The handler takes the control only while it changes what the other
// handlers see: jobs from several connections are taken side by side, each
// waiting for its peer and its syncs without holding up the others.
void MoveSpoolJobsInboundTransaction::set_thread_control() { Thread::loseControl(); }

namespace {

const char *const arrival_sig = "MoveSpoolJobsInboundTransaction::do_command";

// How a phase of one job's arrival ended: the next phase follows, the
// arrival ends (its peer answered), or the connection is to be closed.
enum class Phase { next, stop, closed };

// One job's arrival and its phases, in their order.
struct MoveArrival {
    MoveArrival(MzStream &stream, QdDaemon *daemon) : s(stream), d(daemon) {}

    MzStream &s;
    QdDaemon *d;
    std::shared_ptr<MoveSpoolJob> move = std::make_shared<MoveSpoolJob>();
    QdJob *job = nullptr;
    ScheddJob *record = nullptr;
    string host;
    string text;
    int key = 0;

    // The move's header: whether the job is the last, where to report.
    Phase readHeader(Machine *peer) {
        const char *sig = arrival_sig;
        s.decode();
        if (!s.route(move->last_job)) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
            answer(s, -1);
            return Phase::stop;
        }
        if (move->last_job == 1)
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", sig);
        if (!s.route(move->reply_port)) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
            answer(s, -1);
            return Phase::stop;
        }
        if (!s.route(move->original_schedd_host)) {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
            answer(s, -1);
            return Phase::stop;
        }
        // Reports go back to where the request came from.
        move->reply_host = peer_address(s, peer);
        s.skiprecord();
        if (!answer(s, 1)) return Phase::closed;
        return Phase::next;
    }

    // Each record is read to its end before the next one is read.
    QdJob *readJob() {
        QdJob *job = QdJob::receive(s);
        if (!job) {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS) %s: Cannot receive job from mz_move_spool API %s.\n",
                     arrival_sig, move->reply_host.data());
            answer(s, -1);
            return nullptr;
        }
        return job;
    }

    // The job queue key names the job's spool files here. It is drawn, and
    // the job made this schedd's, before the job is entered in the trees,
    // so no other handler sees it half changed (its id stays: the id host
    // keeps the old schedd's name).
    void makeLocal() {
        key = d->createCluster();
        if (job->id_host.empty()) job->id_host = job->schedd_host;
        job->schedd_host = host;
        job->move_spool_step_count = 0;
        job->moveSpoolReplyPort = move->reply_port;
        job->moveSpoolReplyHost = move->reply_host;
        // Without a key of its own the job names no files or records here: the
        // clean-up must not take those of the job that has its old key here.
        job->queue_key = key >= 1 ? key : 0;
    }

    // The job in the trees, its record locked; else the refusal's answer
    // (2 drained, 3 a job of that id here or not inserted, 4 not found).
    int enter() {
        const char *sig = arrival_sig;
        // The trees change under the control; the answers go out without it.
        ControlHold c;
        if (d->scheddState == QdDaemon::DRAINED || d->scheddState == QdDaemon::DRAINING) return 2;
        RefHolder<ScheddJob> present = RefHolder<ScheddJob>::adopt(d->findJob(move->job_id), sig);
        if (present || d->insertJob(job, 0) != 0) {
            present.release();
            return 3;
        }
        if (!(record = d->findJob(move->job_id))) {
            d->deleteJob(job);
            return 4;
        }
        // Locked before any other handler can see it, until it is
        // stored: no negotiator or startd work on the job starts
        // before. The control is never taken while it is held (a
        // thread with the control may wait for this lock).
        record->Lock(sig);
        return 0;
    }

    void refuse(int refusal) {
        const char *sig = arrival_sig;
        if (refusal == 2) {
            answer(s, 2);
            dprintfToBuf(text, 2, 58, 7,
                         "%1$s: 2512-726 The Miroz_schedd on host %2$s is in the drained state.",
                         command_name, host.data());
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s\n", sig, text.data());
            movespool::report(*move, -38, text, 0);
        } else if (refusal == 3) {
            answer(s, 3);
            dprintfToBuf(text, 2, 58, 11,
                         "%1$s: 2512-731 The Miroz_schedd on host %2$s is already managing a job "
                         "that has the same job identifier as job %3$s.",
                         command_name, host.data(), move->job_id.data());
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s\n", sig, text.data());
            movespool::report(*move, -1, text, 1);
        } else if (refusal == 4) {
            answer(s, 4);
            text = missing_text(0, move->job_id);
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s\n", sig, text.data());
            movespool::report(*move, -33, text, 0);
        }
    }

    void cleanUp() {
        const char *sig = arrival_sig;
        // The withdrawal takes the control and the tree lock: after the
        // record's lock.
        record->UnLock(sig);
        {
            ControlHold c;
            movespool::withdraw(record);
        }
        record->rel_ref(sig);
    }

    void fail(int code, const string &why) {
        answer(s, -1);
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s\n", arrival_sig, why.data());
        movespool::report(*move, code, why, 0);
        cleanUp();
    }

    void storeFailure() {
        dprintfToBuf(text, 2, 2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.",
                     command_name, move->job_id.data());
        fail(-34, text);
    }

    // The executables and the user's job command file (none for an
    // interactive job), each answered.
    Phase receiveFiles() {
        if (job->isInteractive()) return Phase::next;
        bool files = job->executables.size() > 0;
        if (files && !d->receiveSubmitExecutables(s, job)) {
            string spool =
                MzNetProcess::theConfig ? MzNetProcess::theConfig->param_string("SPOOL") : string();
            dprintfToBuf(text, 2, 58, 14,
                         "%1$s: 2512-727 The Miroz_schedd on host %2$s cannot receive the "
                         "executables for job %3$s into the spool directory %4$s.",
                         command_name, host.data(), move->job_id.data(), spool.data());
            fail(-6, text);
            return Phase::stop;
        }
        if (files) s.skiprecord();
        if (!answer(s, 1)) {
            cleanUp();
            return Phase::closed;
        }
        int flag = 0;
        if (!s.route(flag)) {
            dprintfToBuf(text, 2, 58, 9,
                         "%1$s: 2512-728 The Miroz_schedd on host %2$s cannot receive the user's "
                         "job command file for job %3$s.",
                         command_name, host.data(), move->job_id.data());
            fail(-6, text);
            return Phase::stop;
        }
        s.skiprecord();
        if (flag != 0) {
            if (!d->receiveSubmitUsersJCF(s, job)) {
                dprintfToBuf(text, 2, 9, 58,
                             "%1$s: 2512-728 The Schedd %2$s cannot receive the user's job "
                             "command file for job %3$s.",
                             command_name, host.data(), move->job_id.data());
                fail(-6, text);
                return Phase::stop;
            }
            s.skiprecord();
        }
        return Phase::next;
    }

    bool store() {
        if (!d->jobQueue) return false;
        if (job->isInteractive()) return d->jobQueue->store(*job, 1, JobQueue::SYNCED) >= 0;
        // As a submission's intake: the job is written with the intake
        // mark, not synced, then completed with what its files hold, and
        // the files' data, the spool directory and the job queue are synced
        // side by side (one wait instead of two in a row), shared with the
        // jobs arriving meanwhile. A start-up after a crash in between drops
        // the job, or keeps it only when its files hold what came; either
        // way the old spool keeps the job until this schedd reports it held.
        job->intake_incomplete = true;
        int stored = d->jobQueue->store(*job, 1, JobQueue::DEFERRED);
        job->intake_incomplete = false;
        return stored >= 0 && scheddCommitJobWithFiles(d->jobQueue, job, false) == 0;
    }

    // Stored: the negotiator told, the final answer, the record let go.
    void finish() {
        const char *sig = arrival_sig;
        record->UnLock(sig);
        // The negotiator's notice is queued before the final answer: the caller
        // sends the job marked last only after every other job's final answer,
        // so its notice comes after theirs.
        {
            ControlHold c;
            auto *tx = new MoveSpoolJobsCMOutboundTransaction(record, move);
            RefHolder<MoveSpoolJobsCMOutboundTransaction> tx_ref(tx, sig);
            if (d->queueNegotiator(tx) == 0) {
                // No central manager to tell: the move goes on without it, and
                // it fetches every job at the reset after the last one.
                dprintfx(D_ALWAYS,
                         "(MOVE_SPOOL_JOBS) %s: No central manager; setting sendResetCM.\n", sig);
                d->pleaseSendResetCM();
                movespool::sendStartdUpdates(record, move);
            }
        }
        answer(s, 1);
        releaseJobRef(record, sig, move->job_id);
    }
};

}  // namespace

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char *sig = arrival_sig;
    MoveArrival a(*_stream, QdDaemon::theQdDaemon);
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", sig);
    Phase p = a.readHeader(_peer);
    if (p != Phase::next) {
        if (p == Phase::closed) _result = 0;
        return;
    }
    a.job = a.readJob();
    if (!a.job) return;
    RefHolder<QdJob> job_ref(a.job, sig);
    a.move->job_id = a.job->id();
    a.host = a.d->scheddHostName();
    a.makeLocal();
    if (int refusal = a.enter()) {
        a.refuse(refusal);
        return;
    }
    a.s.skiprecord();
    if (a.key < 1) {
        a.storeFailure();
        return;
    }
    if (!answer(a.s, 1)) {
        a.cleanUp();
        _result = 0;
        return;
    }
    p = a.receiveFiles();
    if (p != Phase::next) {
        if (p == Phase::closed) _result = 0;
        return;
    }
    if (!a.store()) {
        a.storeFailure();
        return;
    }
    a.finish();
}

void registerMoveSpoolCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_MOVE_SPOOL_JOBS,
                       &CommandDriver<MoveSpoolJobsInboundTransaction>::run);
}
