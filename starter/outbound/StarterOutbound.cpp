/*
 * Carries out the starter's requests and reports to the startd, the schedd and other starters, one
 * class to a command. A do_command() writes its fields to the stream, closes the record and, where
 * an answer is expected, reads an acknowledgement; a zero _result marks the exchange as failed.
 * reInit() then answers 1 for another attempt or 0 for giving up, from a count kept in the
 * transaction. Giving up through starterRetry() also sets the shared StarterContext::return_code.
 */
#include "starter/outbound/StarterOutbound.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "starter/process/StarterContext.h"
#include "starter/process/StepName.h"

namespace {

// The text is meant for log lines, so a transaction without a queue still gets a printable name.
const char *destination(OutboundTransAction &tx) {
    return tx.queue() ? tx.queue()->description().data() : "no queue";
}

// The comparison includes the blank: "port 9000" matches and "ports" does not. Without a queue the
// answer is false, so starterRetry() treats that case like a destination that is not a port.
bool to_port(OutboundTransAction &tx) {
    return tx.queue() && strncmp(tx.queue()->description().data(), "port ", 5) == 0;
}

// Reads the peer's int answer and skips the rest of its record.
int read_ack(MzStream &s, int &value) {
    // The stream is turned to reading here and stays so. A command that wants to send more
    // afterwards must call encode() first, as the job step request does.
    s.decode();
    return s.skiprecord() && s.route(value);
}

}  // namespace

// count belongs to the caller and goes up by one with each failure. With a limit of 4, failures
// one to four return 1 and the fifth gives up with 0. status picks the wording of the log lines,
// and when it is set name is not used.
int starterRetry(OutboundTransAction &tx, int &count, int limit, const char *name, bool status) {
    ++count;
    if (status)
        dprintfx(D_ALWAYS, "%s Status outbound transaction failed, retry_count=%d.\n", sid(),
                 count);
    else
        dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", sid(), name,
                 count);
    if (count <= limit) return 1;
    if (status)
        dprintfx(D_ALWAYS, "%s Failed to transmit status outbound transaction to %s.\n", sid(),
                 destination(tx));
    else
        dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", sid(), name,
                 destination(tx));
    // return_code tells the two ways of giving up apart: 1 when the destination was a port, 2
    // otherwise.
    if (to_port(tx)) {
        StarterContext::return_code = 1;
    } else {
        // Sent afresh, with a full set of retries, once the startd's queue
        // has gone over to its port.
        count = 0;
        StarterContext::return_code = 2;
    }
    return 0;
}

// --- the shared base ---

StarterOutboundTransaction::StarterOutboundTransaction(int command, int receiver, int limit)
    : OutboundTransAction(command, MZ_SOCKET_STREAM), _limit(limit), _receiver(receiver) {
    // The receiver is also kept in _receiver, because a command that decodes an object from the
    // peer needs it again for its route flag. The limit likewise goes to the base class and stays
    // in _limit for reInit().
    setRouteLevels(PEER_STARTER, receiver);
    setRetryLimit(limit);
}

// errno is read first, because the logging below can change it. The method returns void so that a
// do_command() can report and leave in one return statement.
void StarterOutboundTransaction::exchangeFailed(const char *what) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s %s, errno=%d.\n", sid(), what, e);
    _result = 0;
}

// The argument is ignored. _retries lives as long as the transaction, so failures add up over its
// attempts.
int StarterOutboundTransaction::reInit(int) {
    return starterRetry(*this, _retries, _limit, transaction_name(command()), false);
}

// --- 129 ---

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction(int pid)
    : StarterOutboundTransaction(MZ_CMD_AVAILABLE_STARTER, PEER_STARTD), _pid(pid) {}

void AvailableStarterOutboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Sending starter pid %d.\n", _pid);
    // No acknowledgement is awaited: the exchange counts as done once the record has gone out.
    _result = _stream->route(_pid) && _stream->endofrecord(TRUE);
    if (!_result) dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", _pid, errno);
}

// --- 88 ---

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Job *job, const string &step_id,
                                                               int receiver)
    : StarterOutboundTransaction(MZ_CMD_SEND_JOB_STEP, receiver), _job(job), _step_id(step_id) {
    if (_job) _job->get_ref(__PRETTY_FUNCTION__);  // given back by the destructor
}

// The reference held until here keeps the job alive while the transaction may still decode into
// it.
SendJobStepOutboundTransaction::~SendJobStepOutboundTransaction() {
    if (_job) _job->rel_ref(__PRETTY_FUNCTION__);
}

// The parts of the exchange must keep their order: the step id goes out, a flag comes back, the
// job follows from the peer, and a 1 confirms it. The job is decoded into the object given to the
// constructor, so the caller finds the result there.
void SendJobStepOutboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", sid(), _step_id.data());
    if (!_stream->route(_step_id) || !_stream->endofrecord(TRUE))
        return exchangeFailed("GetStep failed, could not send job step id");
    int flag = 1;
    if (!read_ack(*_stream, flag))
        return exchangeFailed("Could not receive ack of step id from the Startd");
    // _result is left as it is, so a refusal is not marked as a failed exchange; return_code
    // carries it instead.
    if (flag == 0) {
        // A refusal: no retry.
        dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", sid());
        StarterContext::return_code = 1;
        return;
    }
    // The levels are the reverse of the request, with the peer as sender and this starter as
    // receiver. The flag has to be set before the job is decoded.
    _stream->setRouteFlag(starterRouteFlag(_receiver, PEER_STARTER, command()));
    Element *e = _job;
    // skiprecord() moves from the record with the flag to the one with the job. A null job fails
    // before anything more is read.
    if (!_job || !_stream->skiprecord() || !Element::route_decode(*_stream, e)) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", sid());
        _result = 0;
        return;
    }
    int one = 1;
    // read_ack() left the stream reading, so it is turned round for the confirmation. If that
    // cannot be sent, the exchange counts as failed even though the job has arrived.
    _stream->encode();
    if (!_stream->route(one) || !_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
        _result = 0;
    }
}

// --- 117 ---

UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(
    const string &step_id, int limit)
    : StarterOutboundTransaction(MZ_CMD_USER_TASKS_TERMINATED, PEER_STARTD, limit),
      _step_id(step_id) {}

// The startd's answer has to arrive for the exchange to succeed, but its value is not looked at.
void UserTasksTerminatedOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "%s Sending UserTasksTerminatedTx to startd.\n", sid());
    if (!_stream->route(_step_id) || !_stream->endofrecord(TRUE))
        return exchangeFailed("Could not send step id to Startd");
    int answer = 0;
    if (!read_ack(*_stream, answer))
        exchangeFailed("Could not receive ack of step id from the Startd");
}

// --- 92 ---

SwitchTableFailureOutboundTransaction::SwitchTableFailureOutboundTransaction(
    const string &adapter, const std::vector<int> &windows, int limit)
    : StarterOutboundTransaction(MZ_CMD_SWITCH_TABLE_FAILURE, PEER_STARTD, limit),
      _adapter(adapter),
      _windows(windows) {}

void SwitchTableFailureOutboundTransaction::do_command() {
    string list;
    // Windows 3 and 7 give "3 7 ". This text serves the log line; the numbers themselves travel in
    // the Vector below.
    for (int w : _windows) list = list + w + " ";
    dprintfx(D_ALWAYS, "%s Sending Switch Table error ( adapter %s, windows %s) to startd.\n",
             sid(), _adapter.data(), list.data());
    Vector<int> v(0, 5);
    // The windows are copied into a Vector because that type can route itself onto the stream.
    for (int w : _windows) v.insert(w);
    if (!_stream->route(_adapter) || !v.route(*_stream) || !_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS,
                 "%s: SwitchTableFailure, Could not send switch table failure (adapter %s) to "
                 "startd, errno=%d.\n",
                 sid(), _adapter.data(), errno);
        _result = 0;
        return;
    }
    int answer = 0;
    // As with the terminated tasks, the arrival of the answer counts and not its value.
    if (!read_ack(*_stream, answer)) {
        dprintfx(D_ALWAYS,
                 "%s: SwitchTableFailure, Could not receive switch table failure (adapter %s) "
                 "acknowledgement from the Startd, errno=%d.\n",
                 sid(), _adapter.data(), errno);
        _result = 0;
    }
}

// --- 164, 166 ---

MpichReadyOutboundTransaction::MpichReadyOutboundTransaction(const string &step_id, int port)
    : StarterOutboundTransaction(MZ_CMD_MPICH_READY, PEER_SCHEDD, 4),
      _step_id(step_id),
      _port(port) {}

// The step id and the port form one record. No answer is read, so the exchange counts as done once
// the record has gone out.
void MpichReadyOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "%s Sending MpichReadyCmd to schedd.\n", sid());
    if (!_stream->route(_step_id)) return exchangeFailed("Could not send step id to schedd");
    if (!_stream->route(_port) || !_stream->endofrecord(TRUE))
        exchangeFailed("Could not send master_port  to schedd");
}

MpichTerminateStepOutboundTransaction::MpichTerminateStepOutboundTransaction(const string &step_id,
                                                                             const string &message)
    : StarterOutboundTransaction(MZ_CMD_MPICH_TERMINATE_STEP, PEER_SCHEDD),
      _step_id(step_id),
      _message(message) {}

// Works like the ready message above, with a text in place of the port, and awaits no answer
// either.
void MpichTerminateStepOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "%s Sending MpichTerminateStepCmd to schedd.\n", sid());
    if (!_stream->route(_step_id)) return exchangeFailed("Could not send step id to schedd");
    if (!_stream->route(_message) || !_stream->endofrecord(TRUE))
        exchangeFailed("Could not send error_msg  to schedd");
}

// --- 168 ---

SendTaskStatusOutboundTransaction::SendTaskStatusOutboundTransaction(int task_id, int exit_status,
                                                                     int limit_flag,
                                                                     std::function<void()> given_up)
    : StarterOutboundTransaction(MZ_CMD_SEND_TASK_STATUS, PEER_STARTER, 2),
      _task_id(task_id),
      _exit_status(exit_status),
      _limit_flag(limit_flag),
      _given_up(std::move(given_up)) {}

// The receiving starter has to read the values in the order they are sent: task id, exit status,
// limit flag. No answer is awaited.
void SendTaskStatusOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "%s Sending SendTaskStatusCmd to master Starter.\n", sid());
    if (!_stream->route(_task_id)) return exchangeFailed("Could not send Task id to Starter");
    if (!_stream->route(_exit_status) || !_stream->route(_limit_flag) ||
        !_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Could not send task Exit Status  to Master Starter, errno=%d.\n",
                 sid(), errno);
        _result = 0;
    }
}

int SendTaskStatusOutboundTransaction::reInit(int) {
    // Decided by the retry count alone: every task's status matters to the
    // master, whatever its exit status.
    ++_retries;
    dprintfx(D_ALWAYS, "%s Task Status Outbound transaction failed, retry_count=%d.\n", sid(),
             _retries);
    // With the limit of 2 set in the constructor, the first two failures ask for another attempt
    // and the third gives up.
    if (_retries <= _limit) return 1;
    dprintfx(D_ALWAYS, "%s Failed to transmit Task Status outbound transaction to %s.\n", sid(),
             destination(*this));
    // The callback lets the creator of the transaction react to a status that was not delivered;
    // an empty one is skipped. Unlike starterRetry(), this way of giving up leaves return_code
    // alone.
    if (_given_up) _given_up();
    return 0;
}

// --- 63 ---

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step *step, Status *status)
    : OutboundTransAction(MZ_CMD_JOB_STATUS, MZ_SOCKET_STREAM) {
    // This class does not derive from StarterOutboundTransaction, so it sets its route levels and
    // retry limit itself.
    setRouteLevels(PEER_STARTER, PEER_STARTD);
    setRetryLimit(_limit);
    _step_id = step ? step->id() : string();
    dprintfx(D_STARTER, "%s Preparing step buffer to send %s status to Startd\n", sid(),
             status ? status->stateName() : "no");
    // _captured stays null here, and do_command() takes its branch for a missing record.
    if (!status) return;
    // The record as it is now: encoded into a buffer and read back, so
    // that later changes of the step do not reach this report.
    datum block{nullptr, 0};
    bool ok;
    {
        // The writing stream has a block of its own, so that it is gone before the buffer is read
        // back.
        MzStream out(&block, 0);
        out.setRouteFlag(starterRouteFlag(PEER_STARTER, PEER_STARTD, MZ_CMD_JOB_STATUS));
        ok = Element::route_encode(out, status) && out.endofrecord(TRUE);
    }
    if (ok) {
        // The holder drops the new Status if decoding fails. On success detach() passes its
        // reference to _captured, and the destructor gives it back.
        RefHolder<Status> copy(new Status(), __PRETTY_FUNCTION__);
        MzStream in(&block, 1);
        // The reading stream gets the same route flag as the writing one, so that the record is
        // read in the form it was written.
        in.setRouteFlag(starterRouteFlag(PEER_STARTER, PEER_STARTD, MZ_CMD_JOB_STATUS));
        Element *e = copy.get();
        // The transaction keeps a copy that was read back whole.
        if (Element::route_decode(in, e)) _captured = copy.detach();
    }
    // The buffer was allocated during the encoding and is released here on success and failure
    // alike. If nothing was allocated, block.dptr is still null and free() does nothing.
    free(block.dptr);
    if (!_captured) dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", sid());
}

StarterStatusOutboundTransaction::~StarterStatusOutboundTransaction() {
    if (_captured) _captured->rel_ref(__PRETTY_FUNCTION__);
}

void StarterStatusOutboundTransaction::do_command() {
    // Without a captured status the startd gets an empty record, no acknowledgement is read, and
    // _result is not touched.
    if (!_captured) {
        _stream->endofrecord(TRUE);
        return;
    }
    dprintfx(D_ALWAYS, "%s Sending %s status to Startd\n", sid(), _captured->stateName());
    const char *prog = starterName;
    // The stages have separate messages, so the log shows whether the id, the status, the end of
    // the record or the acknowledgement failed.
    if (!_stream->route(_step_id)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", prog,
                 _step_id.data());
        _result = 0;
        return;
    }
    if (!Element::route_encode(*_stream, _captured)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 50, "%1$s: 2539-424 Cannot send step %2$s.\n", prog,
                 _step_id.data());
        _result = 0;
        return;
    }
    if (!_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 51,
                 "%1$s: 2539-425 Cannot send end of record for step %2$s.\n", prog,
                 _step_id.data());
        _result = 0;
        return;
    }
    // The answer is kept in _ack; its value is not judged here.
    if (!read_ack(*_stream, _ack)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 53,
                 "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", prog,
                 _step_id.data());
        _result = 0;
    }
}

// The name is not printed, since the last argument selects the fixed status wording. Giving up
// sets return_code as it does for the shared base.
int StarterStatusOutboundTransaction::reInit(int) {
    return starterRetry(*this, _retries, _limit, "Status", true);
}

// --- 87 ---

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(int pid, const string &message)
    : OutboundTransAction(MZ_CMD_STARTER_FAILURE, MZ_SOCKET_STREAM), _pid(pid), _message(message) {
    // Both ends are starters, as the report goes from a child to its parent.
    setRouteLevels(PEER_STARTER, PEER_STARTER);
}

void StartupFailureOutboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "%s Sending startup failure message to parent Starter.\n", sid());
    if (!_stream->route(_pid)) {
        dprintfx(D_ALWAYS, "%s Could not send process id to parent Starter, errno=%d.\n", sid(),
                 errno);
        _result = 0;
        return;
    }
    if (!_stream->route(_message) || !_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Could not send startup error message to parent Starter, errno=%d.\n",
                 sid(), errno);
        _result = 0;
        return;
    }
    if (!read_ack(*_stream, _ack)) {
        dprintfx(D_ALWAYS, "%s Could not receive acknowledgement from parent Starter, errno=%d.\n",
                 sid(), errno);
        _result = 0;
    }
}

// _tries counts down instead of up. From 3, the first two failures give 1 and the third gives 0.
// Nothing is logged and return_code is not changed.
int StartupFailureOutboundTransaction::reInit(int) {
    --_tries;
    return _tries > 0 ? 1 : 0;
}

// --- 93 ---

StarterCkptUpdateOutboundTransaction::StarterCkptUpdateOutboundTransaction(CkptUpdateData *data)
    : StarterOutboundTransaction(MZ_CMD_CKPT_UPDATE, PEER_STARTD), _data(data) {
    if (_data) _data->get_ref(__PRETTY_FUNCTION__);  // given back by the destructor
}

// Until this point the data stays valid for do_command(), which both reads it and writes the
// answer into it.
StarterCkptUpdateOutboundTransaction::~StarterCkptUpdateOutboundTransaction() {
    if (_data) _data->rel_ref(__PRETTY_FUNCTION__);
}

void StarterCkptUpdateOutboundTransaction::do_command() {
    // Missing data takes the same way out as a failed send.
    if (!_data || !Element::route_encode(*_stream, _data) || !_stream->endofrecord(TRUE))
        return exchangeFailed("Could not send a checkpoint update to Startd");
    // With a reply_flag other than zero the exchange ends with the send. Otherwise the startd's
    // answer is stored in the shared data, where its other holders can read it; if reading fails,
    // the old answer stays.
    if (_data->reply_flag == 0) {
        int answer = 0;
        if (!read_ack(*_stream, answer))
            _result = 0;
        else
            _data->answer = answer;
    }
}
