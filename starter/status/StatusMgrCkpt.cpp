// The status manager's part of a checkpoint on the node: whether one may
// start, the startd's permission, and the reports of its start failures
// and its end (CkptUpdate, 93).
#include <ctime>

#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/net/Listener.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "starter/process/CkptStarterProcess.h"
#include "starter/status/StatusOwner.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/StepName.h"
#include "starter/status/StatusMgr.h"

namespace {

// How a checkpoint program ended, logged under what.
struct ProgramExit {
    int termsig, core, rc;
};

// Decodes the wait status by bit fields. 0x0300 gives termsig 0, core 0, rc 3; 0x8b gives termsig
// 11, core 128, rc 0. The core field keeps the raw bit, so test it against zero and not against 1.
ProgramExit logged_exit(StarterProcess *p, const char *what) {
    int w = p->wait_status();
    ProgramExit x{w & 0x7f, w & 0x80, (w >> 8) & 0xff};
    dprintfx(D_ALWAYS, "%s %s process exited, termsig = %d, coredump = %d, retcode = %d\n", sid(),
             what, x.termsig, x.core, x.rc);
    return x;
}

string pending_text(const char *program) {
    return string::format(
        "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
        "progress.\n",
        program, sid());
}

// A new record of the step for the startd (one reference, the caller's).
CkptUpdateData *new_record(Step *step, int event) {
    CkptUpdateData *d = new CkptUpdateData();
    // Callers either let a RefHolder adopt this reference or, for an end record, leave it to
    // finishCkptEnd to drop by hand.
    d->get_ref(__PRETTY_FUNCTION__);
    d->event = event;
    d->step_id = step ? step->id() : string();
    return d;
}

// Sends the record to the startd; 1 when that failed.
int send_record(StatusMgr &m, CkptUpdateData *d) {
    return m.toStartd(new StarterCkptUpdateOutboundTransaction(d));
}

string ctime_text(int when) {
    time_t t = time_t(when);
    char buf[64];
    // ctime_r gives null for a time it cannot convert, and the log then shows an empty text. A
    // converted time keeps the newline ctime_r puts at its end, which also breaks the log line.
    if (!ctime_r(&t, buf)) return string();
    return string(buf);
}

}  // namespace

// The state is judged first, then whether a checkpoint is pending. Either mark blocks a new one:
// the step's, which requestCkpt sets once the startd accepts, or this manager's own.
int StatusMgr::okayToCkpt(int type) {
    Status *s = statusRec();
    // Without a status record the state is -1, which counts as not running, so the checkpoint is
    // refused.
    int st = s ? s->state_code : -1;
    string message;
    if (st != Status::SOME_RUNNING && st != Status::RUNNING)
        message = string::format(
            "%s: Request to checkpoint job step %s is ignored because the job step is not running, "
            "current state = %s.\n",
            programName(), sid(), Status::stateName(st));
    else if ((_step && _step->ckpt_in_progress) || ckpt_in_progress)
        message = pending_text(programName());
    if (message.empty()) return 1;
    // A refusal does more than report. For a step that is not running and has no checkpoint under
    // way, type becomes the owner's order type and the after-checkpoint action runs with -1; for a
    // pending checkpoint only the record is sent.
    reportCkptStartFailure(message, type);
    dprintfx(D_CKPT, "%s Checkpoint can not be started for the following reason: %s\n", sid(),
             message.data());
    return 0;
}

// Each path that returns 0 fills message with the reason; on 1 the caller's message is left as it
// was.
int StatusMgr::requestCkpt(int start_time, string &message) {
    RefHolder<CkptUpdateData> d;
    if (!_step || _step->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
        message = string::format(
            "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled "
            "for the job step.\n",
            programName(), sid());
    } else if (_step->ckpt_in_progress) {
        message = pending_text(programName());
    } else {
        d = RefHolder<CkptUpdateData>::adopt(new_record(_step, CkptUpdateData::CKPT_REQUEST),
                                             __PRETTY_FUNCTION__);
        d->start_time = start_time;
        // The answer is read back from this same record after the send, so it has to be filled in
        // by the time toStartd returns. Starting at 0 makes an unanswered request count as denied.
        d->answer = 0;
        if (send_record(*this, d.get()) != 0) {
            message = string::format(
                "%s: Request to checkpoint job step %s failed because the checkpoint order cannot "
                "be sent to the %s on node %s.\n",
                programName(), sid(), "Startd", Listener::local_host().data());
        } else if (d->answer == 0) {
            dprintfx(D_CKPT, "%s Request to checkpoint was denied by Startd.\n", sid());
            message = pending_text(programName());
        } else {
            dprintfx(D_CKPT, "%s Request to checkpoint was accepted by Startd.\n", sid());
            // The marks are set only after acceptance, so a denied or unsent request leaves the
            // step as it was. ckpt_time is kept because the failure and end records take their
            // start time from it.
            _step->ckpt_in_progress = 1;
            _step->ckpt_time = start_time;
            // Cleared here so that a limit exceeded by an earlier checkpoint does not add its text
            // to the end of this one.
            ckpt_soft_limit = 0;
            ckpt_hard_limit = 0;
            return 1;
        }
    }
    d.release();
    dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", sid(),
             message.data());
    return 0;
}

void StatusMgr::reportCkptStartFailure(const string &message, int type) {
    dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", sid(),
             message.data());
    {
        RefHolder<CkptUpdateData> d = RefHolder<CkptUpdateData>::adopt(
            new_record(_step, CkptUpdateData::CKPT_START_FAILED), __PRETTY_FUNCTION__);
        d->message = d->message + message;
        // The result of the send is ignored: the reset and the action below follow even when the
        // startd could not be told.
        send_record(*this, d.get());
    }
    // A checkpoint under way keeps its pending mark, its start time and
    // its own action.
    if (ckpt_in_progress || (_step && _step->ckpt_in_progress)) return;
    ckpt_terminate = 0;
    if (_step) {
        _step->ckpt_in_progress = 0;
        _step->ckpt_time = 0;
    }
    if (_mgr) {
        // The type has to be set before the action runs, since enforceActionAfterCkpt is given
        // only the return code and the self-ending flag.
        _mgr->setCkptOrderType(type);
        _mgr->enforceActionAfterCkpt(-1, 0);
    }
}

// Unlike reportCkptStartFailure this ends a checkpoint that was already accepted, so the step's
// marks are reset without a check and the owner's order type is left as it stands.
void StatusMgr::ckptFailed(const string &message) {
    dprintfx(D_ALWAYS, "%s Checkpoint failed for the following reason:\n %s.\n", sid(),
             message.data());
    {
        RefHolder<CkptUpdateData> d = RefHolder<CkptUpdateData>::adopt(
            new_record(_step, CkptUpdateData::CKPT_FAILED), __PRETTY_FUNCTION__);
        d->return_code = -1;
        d->primary_error = 0;
        d->secondary_error = 0;
        d->secondary_error2 = 0;
        d->message = d->message + message;
        // Read before the reset below sets ckpt_time to 0.
        d->start_time = _step ? int(_step->ckpt_time) : 0;
        send_record(*this, d.get());
    }
    ckpt_terminate = 0;
    if (_step) {
        _step->ckpt_in_progress = 0;
        _step->ckpt_time = 0;
    }
    if (_mgr) _mgr->enforceActionAfterCkpt(-1, 0);
}

CkptUpdateData *StatusMgr::newCkptEndRecord() {
    CkptUpdateData *d = new_record(_step, CkptUpdateData::CKPT_END);
    d->end_time = int(time(nullptr));
    // A step without a recorded start gets the end time as its start, a checkpoint of no length.
    // With ckpt_time 1000 and the clock at 1060 the record says 1000 to 1060; with ckpt_time 0 it
    // says 1060 to 1060. It must run before finishCkptEnd clears ckpt_time.
    d->start_time = _step && _step->ckpt_time > 0 ? int(_step->ckpt_time) : d->end_time;
    return d;
}

string StatusMgr::ckptLimitText(bool hard) {
    if (!_step) return string();
    MzLimit &l = _step->editStepVars().ckpt_time_limit;
    return string::format("%s: %s %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                          programName(), hard ? "Hard" : "Soft", l.label().data(),
                          (long long)l._soft, (long long)l._hard);
}

void StatusMgr::finishCkptEnd(CkptUpdateData *d, bool ended_normally, int termsig, int rc,
                              const char *number, int saved_code) {
    if (!ended_normally) {
        d->return_code = -1;
        d->primary_error = d->secondary_error = d->secondary_error2 = 0;
        // Signal 9 alone does not prove the limit: without the hard-limit mark it gets the
        // abnormal-end text below, with signal = 9.
        if (termsig == 9 && ckpt_hard_limit)
            d->message = d->message + ckptLimitText(true);
        else
            d->message = d->message + string::format(
                                          "%s: %s%sCheckpoint operation failed because the process "
                                          "initiating the checkpoint terminated abnormally (exit "
                                          "code = %d signal = %d).\n",
                                          programName(), number ? number : "", number ? " " : "",
                                          rc, termsig);
    }
    // Copied out because the release below may drop the last reference; callers must not touch d
    // after this method either.
    int return_code = d->return_code;
    int start = d->start_time, end = d->end_time;
    ckpt_terminate = 0;
    send_record(*this, d);
    d->rel_ref(__PRETTY_FUNCTION__);  // the record newCkptEndRecord handed out
    if (_step) {
        _step->ckpt_in_progress = 0;
        _step->ckpt_time = 0;
    }
    // Only a checkpoint that returned 0 moves the last checkpoint time, and it moves to the start,
    // not the end.
    if (return_code == 0 && _mgr) _mgr->setLastCkptTime(start);
    saveCkptEndData(end, saved_code);
    // Order types above 1 count as ending the step by themselves: type 1 passes 0, type 2 passes
    // 1. The action gets the record's return code, not saved_code.
    if (_mgr) _mgr->enforceActionAfterCkpt(return_code, _mgr->ckptOrderType() > 1 ? 1 : 0);
}

void StatusMgr::ckptStarterCompleted(StarterProcess *proc) {
    // The cast is unchecked, so only a CkptStarterProcess may be passed in.
    CkptStarterProcess *p = static_cast<CkptStarterProcess *>(proc);
    CkptUpdateData *d = newCkptEndRecord();
    auto [termsig, core, rc] = logged_exit(p, "Checkpoint starter");
    dprintfx(D_CKPT,
             "%s Checkpoint starter process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n\t\t"
             "primary error=%d\n\t\tsecondary error=%08x/%08x\n\t\tmsg=%s.\n",
             sid(), ctime_text(d->start_time).data(), ctime_text(d->end_time).data(),
             p->return_code, p->primary_error, p->secondary_error, p->secondary_error2,
             p->message.data());
    // The program's exit code and the checkpoint's result are separate here. Exit 0 with
    // return_code 5 is a normal end whose record says 5; exit 3 is an abnormal end whose record
    // says -1 and whose text names exit code 3.
    bool normal = termsig == 0 && rc == 0;
    if (normal) {
        d->return_code = p->return_code;
        d->primary_error = p->primary_error;
        d->secondary_error = p->secondary_error;
        d->secondary_error2 = p->secondary_error2;
        d->message = d->message + p->message;
        // The limit texts are added only for primary error 4, after the program's own message;
        // when both marks are set, the soft text comes first.
        if (d->primary_error == 4) {
            if (ckpt_soft_limit) d->message = d->message + ckptLimitText(false);
            if (ckpt_hard_limit) d->message = d->message + ckptLimitText(true);
        }
    }
    finishCkptEnd(d, normal, termsig, rc, nullptr, p->return_code);
}

void StatusMgr::qvrsCkptCompleted(StarterProcess *p, const string &message) {
    CkptUpdateData *d = newCkptEndRecord();
    auto [termsig, core, rc] = logged_exit(p, "Quiescor checkpoint");
    dprintfx(D_CKPT,
             "%s Quiescor checkpoint process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n",
             sid(), ctime_text(d->start_time).data(), ctime_text(d->end_time).data(), rc);
    // Here the exit code is itself the checkpoint's result, so a nonzero one is still a normal
    // end; only a signal makes it abnormal.
    bool normal = termsig == 0;
    if (normal) {
        d->return_code = rc;
        // With exit code 1 and the soft mark set, the limit text replaces the program's message
        // instead of following it.
        d->message = d->message + (rc == 1 && ckpt_soft_limit ? ckptLimitText(false) : message);
    }
    // The number shows only in the abnormal-end text, not in the hard-limit one. Exit 1 saves 1;
    // an end by a signal saves -1, the same code the record carries.
    finishCkptEnd(d, normal, termsig, rc, "2512-841", normal ? rc : -1);
}
