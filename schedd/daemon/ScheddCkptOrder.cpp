/*
 * Takes a checkpoint order for a job step from the network, checks it and passes it on to the
 * startd of the step's first machine. The inbound transaction reads and acknowledges the
 * parameters, then runs the checks of CkptOrderRun with the step record locked. An accepted order
 * gets a thread of its own, which queues the outbound transaction. One ScheddCkptParms, held by
 * shared pointer, travels through all three. The step's ckptRequesterPort, ckpt_in_progress and
 * ckptOrderType record the pending order, and claimStep reads them to decide whether the next
 * order may proceed.
 */
#include "schedd/daemon/ScheddCkptOrder.h"

#include <ctime>
#include <pwd.h>

#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/UserEntry.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/commands/ScheddCkptRemote.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/daemon/ScheddCkptUpdate.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"

namespace {

const char *const order_tag = "ScheddCkptOrder";

// 94 to the startd: the parameters, then one int answer (1: the step's
// starter has the order). At most three resends; an order the startd
// does not take, or cannot be given, is a delivery failure.
class CkptOrderOutboundTransaction : public OutboundTransAction {
  public:
    // The shared pointer keeps the parameters alive while the transaction waits in the machine's
    // queue, long after the thread that queued it has ended.
    explicit CkptOrderOutboundTransaction(std::shared_ptr<ScheddCkptParms> parms)
        : OutboundTransAction(MZ_CMD_CKPT_ORDER, MZ_SOCKET_STREAM), _parms(std::move(parms)) {
        setRetryLimit(3);
    }
    // A stream error leaves _result at zero and returns without calling failed(), since a resend
    // may still deliver the order; reInit and cancel settle the failure later.
    void do_command() override {
        MzStream &s = *_stream;
        s.encode();
        if (!(_result = _parms->route(s) && s.endofrecord(1))) return;
        s.decode();
        int answer = 0;
        if (!(_result = s.skiprecord() && s.route(answer))) return;
        // The exchange itself went well here, so _result stays nonzero and the refusal is handled
        // as the order's failure, not as a transport error.
        if (answer != 1) {
            dprintfx(D_ALWAYS, "%s The Startd on %s did not take the checkpoint order (%d).\n",
                     _parms->step_id.data(), _parms->startd_machine.data(), answer);
            failed();
        }
    }
    // Returns 1 to allow another try. With the limit of 3, retry counts 1, 2 and 3 return 1; a
    // count of 4 reports the failure and returns 0.
    int reInit(int retryCount) override {
        _retry_count = retryCount;
        if (retryCount <= _retry_limit) return 1;
        failed();
        return 0;
    }
    void cancel() override { failed(); }

  private:
    // A refusal by the startd, exhausted retries and a cancel all end here, and more than one of
    // them can reach the same transaction. The flag lets the first one through, so that the
    // requester is answered and the step vacated at most once.
    void failed() {
        if (_failed) return;
        _failed = true;
        _parms->ckptOrderFailure();
    }
    std::shared_ptr<ScheddCkptParms> _parms;
    bool _failed = false;
};

// The text of ctime_r ends in a newline, which also ends the note that running() builds from it. A
// failed conversion gives an empty string.
string now_text() {
    time_t t = time(nullptr);
    char buf[64];
    return ctime_r(&t, buf) ? string(buf) : string();
}

}  // namespace

bool ScheddCkptParms::sendStartError(const string &text) const {
    return sendCkptStartError(step_id, requester_host, requester_port, text,
                              answersRemotely() ? &remote : nullptr);
}

// Thread entry. The argument is a heap-allocated shared pointer that start() hands over; it is
// copied and deleted before any return, so no path leaks it.
void ScheddCkptParms::runCkptOrder(void *arg) {
    static const char *sig = "static void ScheddCkptParms::runCkptOrder(void*)";
    auto *held = static_cast<std::shared_ptr<ScheddCkptParms> *>(arg);
    std::shared_ptr<ScheddCkptParms> parms = *held;
    delete held;
    ControlHold control;
    QdDaemon *d = QdDaemon::theQdDaemon;
    // The step is looked up again by its id, because it may have been deleted since the order was
    // accepted; the order then ends silently.
    ScheddStep *record = d ? d->findStep(parms->step_id, order_tag) : nullptr;
    if (!record) return;
    // do_command holds this lock while it starts the thread, so the thread waits here until the
    // requester's fields on the step are settled.
    record->Lock(sig);
    parms->startCkpt(record, parms);
    record->UnLock(sig);
    // The reference goes back after the unlock: giving up the last one deletes the record, and its
    // lock with it.
    record->rel_stepRef(sig);
}

// Runs with the record locked by the caller. self must own this same object, as the queued
// transaction shares it and outlives the call.
void ScheddCkptParms::startCkpt(ScheddStep *record, const std::shared_ptr<ScheddCkptParms> &self) {
    QdDaemon *d = QdDaemon::theQdDaemon;
    QdStep *st = record ? record->step() : nullptr;
    if (!st || !d) return;
    command_type = MZ_CMD_CKPT_ORDER;
    MzMachine *m = st->machineAt(0);
    if (!m) {
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint order transaction to start, step has no machines "
                 "assigned.\n",
                 step_id.data());
        // Port -1 means that nobody waits. All three fields are reset so that claimStep does not
        // take the dropped order for a pending one.
        st->ckptRequesterPort = -1;
        st->ckpt_in_progress = 0;
        st->ckptOrderType = 0;
        return;
    }
    // Set before the transaction is queued, because the transaction's log line and the failure
    // text both print this name.
    startd_machine = m->name();
    d->startdQueue(m->name())->enQueue(new CkptOrderOutboundTransaction(self), m);
    dprintfx(D_SCHEDD, "%s Queuing checkpoint order to Startd on machine %s.\n", step_id.data(),
             m->name().data());
    if (st->ckpt_in_progress || st->ckptRequesterPort >= 0)
        d->storeCompleteStepStatus(st, st->state_code);
}

// Called from the outbound transaction, without the record's lock or a reference, so it takes both
// itself. What follows depends on the order: an abort changes nothing, a flush vacates the step
// without the checkpoint, and any other order answers the requester and clears the step.
void ScheddCkptParms::ckptOrderFailure() {
    static const char *sig = "void ScheddCkptParms::ckptOrderFailure()";
    ControlHold control;
    QdDaemon *d = QdDaemon::theQdDaemon;
    ScheddStep *record = d ? d->findStep(step_id, order_tag) : nullptr;
    if (!record) return;
    record->Lock(sig);
    if (QdStep *st = record->step()) {
        if (ckpt_type == CKPT_ABORT) {
            // An abort records nothing on the step: the checkpoint it was
            // to stop keeps its own record.
        } else if (isFlush()) {
            d->vacateStep(record);
        } else {
            // The address comes from the step, not from these parameters, and has to be read
            // before the port is cleared below.
            if (st->ckptRequesterPort >= 0) {
                string text;
                dprintfToBuf(text, 2, 6, 14,
                             "%s: Request to checkpoint job step %s failed because the "
                             "checkpoint order cannot be sent to the %s on node %s.\n",
                             dprintf_command(), step_id.data(), "Startd", startd_machine.data());
                sendCkptStartError(step_id, st->ckptRequesterHost, st->ckptRequesterPort, text);
            }
            // Cleared whether or not anybody waits: a step left marked
            // would refuse every later order as one in progress.
            st->ckpt_in_progress = 0;
            st->ckptRequesterPort = -1;
            st->ckptOrderType = 0;
            // Stored after the fields are cleared, so that the saved step does not show an order
            // that is no longer pending.
            d->storeCompleteStepStatus(st, st->state_code);
        }
    }
    record->UnLock(sig);
    record->rel_stepRef(sig);
}

namespace {

// One order on one step, its record locked: the checks in their order,
// each false when the order goes no further (answer then says why, when
// the requester is to hear it), then the order's own thread.
struct CkptOrderRun {
    // do_command fills the members from here to user by position in a braced list, so their order
    // must match that list. The references point into do_command's locals and the shared
    // parameters; the object must not outlive that call.
    MzStream &s;
    Machine *peer;
    MzConfig *config;
    QdDaemon *d;
    std::shared_ptr<ScheddCkptParms> parms;
    ScheddStep *record;
    QdStep *st;
    const char *cmd;
    int type;
    const string &id;
    const string &user;
    // Left empty when the requester is to hear nothing, as for a refused abort; do_command sends
    // it only when it has text.
    string answer{};
    // Whether the end restores the step's order record.
    bool restore = true;
    // Once set, the step's fields belong to the order's thread, and do_command no longer resets
    // them.
    bool started = false;
    bool flush = false;

    // The step takes the order: none pending, or a flush that replaces
    // the one waiting; checkpointing enabled.
    bool claimStep() {
        // An abort writes nothing to the step. With restore off, a later refusal, for instance of
        // the user, leaves the running checkpoint's fields untouched.
        if (type == CkptParms::CKPT_ABORT) {
            restore = false;
            if (!st->ckpt_in_progress) {
                dprintfx(D_ALWAYS,
                         "%s Request to abort checkpoint is ignored, job step is not "
                         "checkpointing.\n",
                         id.data());
                return false;
            }
            return true;
        }
        // Either field alone marks the step as taken: port -1 with ckpt_in_progress 1 is a
        // checkpoint nobody waits for, and it still blocks a new order.
        if (st->ckptRequesterPort != -1 || st->ckpt_in_progress) {
            // start() sets ckptOrderFlag for a flush, so one flush may displace a pending order,
            // while a second one finds the flag set and is refused below.
            if (flush && !st->ckptOrderFlag) {
                restore = false;
                // For an interactive step the flag is all that is recorded: no thread starts, no
                // answer is sent, and the pending order keeps its requester.
                if (QdDaemon::isInteractive(st)) {
                    st->ckptOrderFlag = 1;
                    return false;
                }
                // The flush replaces the waiting requester, who is
                // answered first.
                if (st->ckptRequesterPort >= 0) {
                    string text;
                    dprintfToBuf(text, 2, 6, 17,
                                 "%s: Step %s terminated before checkpoint status could be "
                                 "determined.\n",
                                 cmd, id.data());
                    sendCkptStartError(id, st->ckptRequesterHost, st->ckptRequesterPort, text);
                }
            } else {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, checkpoint already in progess "
                         "(port = %d, checkpointing = %d).\n",
                         id.data(), st->ckptRequesterPort, st->ckpt_in_progress);
                dprintfToBuf(answer, 2, 6, 12,
                             "%s: Request to checkpoint job step %s is ignored, a checkpoint "
                             "is pending or already in progress.\n",
                             cmd, id.data());
                // The fields describe the earlier order, which goes on; resetting them at the end
                // would cut off its requester.
                restore = false;
                return false;
            }
        }
        // The step is claimed before the remaining checks. When one of them refuses, do_command
        // undoes these writes, still under the record's lock.
        st->ckptRequesterHost = parms->requester_host;
        st->ckpt_in_progress = 1;
        st->ckptRequesterPort = parms->requester_port;
        st->ckptOrderType = type;
        // Both checks below run even if the first refuses. When both apply, the log has two lines,
        // but the requester gets the coschedule text alone.
        bool refused = false;
        if (st->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
            dprintfx(D_ALWAYS,
                     "%s Checkpoint request is ignored, step is not enabled for "
                     "checkpointing.\n",
                     id.data());
            dprintfToBuf(answer, 2, 6, 15,
                         "%s: Request to checkpoint job step %s is ignored because "
                         "checkpointing is not enabled for the job step.\n",
                         cmd, id.data());
            refused = true;
        }
        if (type == CkptParms::CKPT_AND_HOLD &&
            (st->stepVars().flags & StepVars::FLAG_COSCHEDULE)) {
            dprintfx(D_ALWAYS,
                     "%s Checkpoint request is ignored, checkpoint and hold is not "
                     "supportted for a coschedule step.\n",
                     id.data());
            answer = string();
            dprintfToBuf(answer, 2, 6, 22,
                         "%1$s: Request to checkpoint job step %2$s is ignored because the "
                         "checkpoint and hold option is not allowed for a coschedule step.\n",
                         cmd, id.data());
            refused = true;
        }
        return !refused;
    }

    // A user's order: a user of this host who may act for the job's owner.
    bool userMay() {
        // Orders from daemons skip the user checks. do_command has by then turned the source into
        // REQUESTER_USER for a sender that is not a daemon of the cluster, so this test must come
        // after that.
        if (parms->source != CkptParms::REQUESTER_USER) return true;
        if (user.length() == 0 || !lookup_user(user.data()).found) {
            dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", id.data(), user.data());
            if (type != CkptParms::CKPT_ABORT)
                dprintfToBuf(answer, 2, 1, 34, "%s: User %s is not valid on host %s.\n", cmd,
                             user.data(), d->scheddHostName().data());
            return false;
        }
        string owner;
        ScheddJob *jr = record->jobRecord();
        QdJob *job = jr ? jr->job() : nullptr;
        if (job && job->credential()) owner = job->credential()->user_name;
        if (!ScheddPeer::mayActFor(s, peer, config, owner.data())) {
            dprintfx(D_ALWAYS | D_SECURITY,
                     "%s User %s is not authorized to request checkpoint operation for this "
                     "job.\n",
                     id.data(), user.data());
            if (type != CkptParms::CKPT_ABORT)
                dprintfToBuf(answer, 2, 6, 10,
                             "%s: User %s is not authorized to checkpoint the job.\n", cmd,
                             user.data());
            return false;
        }
        // do_command zeroes the mark beforehand, so it is set only by this check of the
        // connection, and stays 0 for orders that come from a daemon.
        if (ScheddPeer::isDaemonOrAdministrator(s, peer, config)) parms->admin_mark = 1;
        dprintfx(D_CKPT, "%s Checkpoint order (%s) invoked by user = %s.\n", id.data(),
                 parms->typeName(), user.data());
        return true;
    }

    // A checkpoint is taken of a running step only (a flush vacates one
    // that is not).
    bool running() {
        if (type == CkptParms::CKPT_ABORT) return true;
        if (st->state_code != Step::RUNNING) {
            // There is nothing to checkpoint, so the step is vacated right here. Returning false
            // keeps start() from also sending an order to the startd.
            if (flush) {
                d->vacateStep(record);
                answer = string();
                return false;
            }
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id.data(),
                     Step::stateName(st->state_code));
            dprintfToBuf(answer, 2, 6, 13,
                         "%s: Request to checkpoint job step %s is ignored because the job "
                         "step is not running, current state = %s.\n",
                         cmd, id.data(), Step::stateName(st->state_code));
            return false;
        }
        if (type == CkptParms::CKPT_AND_TERMINATE && QdDaemon::isInteractive(st)) {
            string note;
            dprintfToBuf(note, 2, 20, 47, "The job step was cancelled by %s at: %s", user.data(),
                         now_text().data());
            st->messages(note);
        }
        return true;
    }

    void start() {
        if (flush) st->ckptOrderFlag = 1;
        // A shared pointer cannot pass through the thread's void pointer, so a heap copy carries
        // it. The new thread deletes the copy; if no thread starts, it is deleted here.
        auto *arg = new std::shared_ptr<ScheddCkptParms>(parms);
        int rc = Thread::start(Thread::default_attrs, &ScheddCkptParms::runCkptOrder, arg, 0,
                               "ScheddCkptParms::runCkptOrder");
        if (rc < 0) {
            delete arg;
            dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
            // The order is dropped: nothing is left waiting on the step.
            if (type != CkptParms::CKPT_ABORT) {
                dprintfToBuf(answer, 2, 6, 14,
                             "%s: Request to checkpoint job step %s failed because the "
                             "checkpoint order cannot be sent to the %s on node %s.\n",
                             cmd, id.data(), "Startd", d->scheddHostName().data());
                restore = true;
            }
            return;
        }
        started = true;
        // Who waits for this order's outcome: another cluster's user
        // through its serving schedd, or a requester of this cluster.
        if (type != CkptParms::CKPT_ABORT) {
            // An abort leaves the remembered requester alone, since that one belongs to the
            // checkpoint being stopped. A local order removes any entry an earlier remote order
            // left for the step.
            if (parms->answersRemotely())
                rememberRemoteCkptRequester(id, parms->requester_host, parms->requester_port,
                                            parms->remote);
            else
                forgetRemoteCkptRequester(id);
        }
    }
};

}  // namespace

void ScheddCkptOrderInboundTransaction::do_command() {
    static const char *sig = "void ScheddCkptOrderInboundTransaction::do_command()";
    MzStream &s = *_stream;
    MzConfig *config = MzNetProcess::theConfig;
    // Shared from the start, because the order's thread and the outbound transaction go on using
    // it after this transaction has ended.
    auto parms = std::make_shared<ScheddCkptParms>();
    s.decode();
    if (!parms->route(s)) {
        dprintfx(D_ALWAYS, "CkptOrder from %s cannot be read.\n",
                 _peer ? _peer->name().data() : "(unknown)");
        _result = 0;
        return;
    }
    // Taken: what comes of it reaches the requester as checkpoint updates.
    s.encode();
    // The acknowledgement is 0 and says only that the order was read; the 1 that the outbound
    // transaction expects from a startd is a different convention. It goes out before any check,
    // so refusals travel separately through sendStartError.
    int taken = 0;
    _result = s.route(taken) && s.endofrecord(1);
    const char *cmd = dprintf_command();
    const int type = parms->ckpt_type;
    const string &id = parms->step_id;
    // The answers go to the machine the order came from, on the port it
    // names; the user is the connection's.
    if (parms->requester_host.length() == 0 ||
        !PeerIdentity::isHost(s, parms->requester_host.data()))
        parms->requester_host = _peer ? _peer->name() : string();
    const string user = s.userName();
    parms->user_name = user;
    if (parms->source != CkptParms::REQUESTER_USER &&
        !ScheddPeer::isClusterDaemon(s, _peer, config)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s Checkpoint order of kind %d from user %s, not a daemon of the cluster: "
                 "taken as a user's.\n",
                 id.data(), parms->source, user.data());
        parms->source = CkptParms::REQUESTER_USER;
    }
    parms->admin_mark = 0;

    QdDaemon *d = QdDaemon::theQdDaemon;
    ScheddStep *record = d ? d->findStep(id, order_tag) : nullptr;
    if (!record) {
        string answer;
        dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", parms->typeName(),
                 id.data());
        if (type != CkptParms::CKPT_ABORT)
            dprintfToBuf(answer, 2, 6, 11,
                         "%s: Request to checkpoint job step %s is ignored, job step not found.\n",
                         cmd, id.data());
        parms->sendStartError(answer);
        return;
    }
    record->Lock(sig);
    QdStep *st = record->step();
    // Copied before claimStep overwrites them. A record without a step gets the defaults, and then
    // no check runs.
    const int saved_port = st ? st->ckptRequesterPort : -1;
    const string saved_host = st ? st->ckptRequesterHost.str() : string();
    CkptOrderRun run{s, _peer, config, d, parms, record, st, cmd, type, id, user};
    const bool quiescor = st && (st->stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT);
    // A flush is treated as one only for a step with the quiescor flag; for other steps the same
    // order type passes through the checks as an ordinary checkpoint.
    run.flush = quiescor && parms->isFlush();
    // The order matters: claimStep writes the requester into the step, userMay decides on the
    // user, and running may vacate the step, which must not happen for a user who was refused.
    if (st && run.claimStep() && run.userMay() && run.running()) run.start();

    if (run.answer.length() > 0) parms->sendStartError(run.answer);
    // For example, a step that is not running has port -1 and an order arrives naming port 5000.
    // claimStep writes 5000 and sets ckpt_in_progress to 1, running() refuses, and the step goes
    // back to -1 and 0 here.
    if (st && !run.started && run.restore) {
        st->ckpt_in_progress = 0;
        st->ckptOrderType = 0;
        st->ckptRequesterPort = saved_port;
        st->ckptRequesterHost = saved_host;
    }
    record->UnLock(sig);
    record->rel_stepRef(sig);
}

void registerCkptOrderCommands(CommandTable *t) {
    // The same command number serves both directions: requesters send it to this handler, and the
    // outbound transaction sends it on to the startd.
    t->registerCommand(MZ_CMD_CKPT_ORDER, &CommandDriver<ScheddCkptOrderInboundTransaction>::run);
}
