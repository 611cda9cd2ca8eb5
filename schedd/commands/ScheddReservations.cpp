/*
 * Forwards users' reservation requests from the schedd to the central manager, and records the
 * step bindings the central manager orders. A request is numbered and stamped, then sent by the
 * handler's own thread through an outbound transaction on a separate queue. The outcome comes back
 * through a ReservationAnswer shared by both, which the transaction's destructor posts, so the
 * handler's wait ends whether the request was answered, given up or never queued. A binding order
 * is acknowledged first, then written to the step and the job queue under the step's write hold.
 */
#include "schedd/commands/ScheddReservations.h"

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/model/Reservation.h"
#include "coremz/spool/ReservationQueue.h"
#include "coremz/wire/MzStream.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/ScheddStepHold.h"

// The first value stands and later posts are ignored. The flag stays set, so a wait that begins
// after the post returns at once.
void ReservationAnswer::post(int value) {
    std::lock_guard<std::mutex> l(_m);
    if (_posted) return;
    _posted = true;
    _value = value;
    _cv.notify_all();
}

int ReservationAnswer::wait() {
    // Blocking with the process-wide control held would stall the threads that need it. The result
    // tells whether this thread held it, so a caller that came without the control does not leave
    // with it.
    int had = Thread::loseControl();
    int v;
    {
        // The inner block frees the mutex before the control is taken back, so this thread never
        // waits for the control while holding the lock that post needs.
        std::unique_lock<std::mutex> l(_m);
        _cv.wait(l, [&] { return _posted; });
        v = _value;
    }
    if (had) Thread::gainControl();
    return v;
}

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(
    MzMakeReservationParms *parms, std::shared_ptr<ReservationAnswer> answer)
    : OutboundTransAction(MZ_CMD_MAKE_RESERVATION, MZ_SOCKET_STREAM),
      _parms(parms),
      _answer(std::move(answer)) {}

// The value is -8 until do_command has read a complete acknowledgement, so a request that was
// given up or never sent reports -8.
MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
    if (_answer) _answer->post(_make_result);
}

// One attempt. _result says whether the exchange worked, not whether the reservation was made: a
// refusal by the central manager leaves _result set and is handed back as the answer, while a
// broken exchange clears it.
void MakeReservationOutboundTransaction::do_command() {
    static const char *sig = "RES: MakeReservationOutboundTransaction::do_command";
    MzStream &s = *_stream;
    string id = _parms->reservationId();
    dprintfx(D_ALWAYS, "%s: send request to make reservation %s to CM\n", sig, id.data());
    _result = _parms->route(s);
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Cannot send reservation_request for %s. Will retry.\n", sig,
                 id.data());
        return;
    }
    _result = s.endofrecord(1);
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord. Will retry.\n", sig);
        return;
    }
    dprintfx(D_RESERVATION, "%s: endofrecord\n", sig);
    s.decode();
    int rc = -8;
    _result = s.skiprecord() && s.route(rc);
    // Back to sending before the result is tested, so the stream is left in the same direction
    // whether or not the acknowledgement came.
    s.encode();
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement. Will retry.\n", sig);
        return;
    }
    dprintfx(D_RESERVATION, "%s: receive acknowledgement from CM\n", sig);
    _make_result = rc;
    if (rc == 0)
        dprintfx(D_ALWAYS, "%s: CM made reservation %s, rc=%d(%s).\n", sig, id.data(), rc,
                 reservation_rc(rc));
    else
        dprintfx(D_ALWAYS, "%s: CM failed to make reservation %s, rc=%d(%s).\n", sig, id.data(), rc,
                 reservation_rc(rc));
}

// Returns 1 for another attempt and 0 to give up, going by its own counter and not by retryCount.
// With a limit of 2, the first two calls bring the counter to 1 and 2 and allow a retry; the third
// brings it to 3 and ends it, hence "3 times" in the log.
int MakeReservationOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    _make_retry_count++;
    if (_make_retry_count <= MAKE_RETRY_LIMIT) return 1;
    dprintfx(D_ALWAYS,
             "RES: Tried to send request to make reservation %s.%d.r to CM %d times. "
             "Giving up.\n",
             _parms->schedd_host.data(), _parms->number, _make_retry_count);
    return 0;
}

void makeReservationCommand(MzNetProcess &process, ScheddRegistry &registry,
                            ScheddSpoolAccess &spool, MzStream &s) {
    static const char *sig = "QdDaemon::makeReservationCommand";
    s.decode();
    MzMakeReservationParms parms;
    if (!parms.route(s)) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot receive reservation request.\n", sig);
        return;
    }
    // The schedd names the reservation and the requester; nothing of that
    // is taken from the request.
    parms.number = spool.createRid();
    parms.schedd_host = registry.scheddHostName();
    parms.owner = s.userName();
    parms.user_name = s.userName();
    parms.administrator = PeerIdentity::isAdministrator(s, MzNetProcess::theConfig) ? 1 : 0;
    dprintfx(D_RESERVATION, "RES: %s: %s\n", sig, parms.printData().data());

    if (parms.data_type == MzMakeReservationParms::BY_JOBSTEP) {
        // Waits for any work on the step under way, such as its queueing to
        // the central manager.
        if (ScheddStep *record = registry.findStep(parms.job_step, sig)) {
            // Getting the hold is all that is wanted here: the step is neither read nor changed.
            // The reference from findStep is given back only after the hold is released. A step
            // that is not found is not refused here; the request goes on to the central manager.
            ScheddStepHold hold(record, ScheddStepHold::WRITE, sig);
            dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n",
                     sig, parms.job_step.data());
            hold.release();
            record->rel_stepRef(sig);
        }
    }
    int ack;
    // Without a valid number the central manager is not asked; the requester still gets both
    // records, with -9 as the result.
    if (parms.number < 1) {
        ack = -9;
        dprintfx(D_ALWAYS, "RES: %s: ack = %d(%s), rid = %d\n", sig, ack, reservation_rc(ack),
                 parms.number);
    } else {
        // On a queue of its own toward the current central manager, so that
        // its three attempts are not held up behind the schedd's other
        // traffic (which waits for a central manager that is down): the
        // user's command gets its answer within them. This thread only
        // waits for that answer, so it sends the request itself.
        auto answer = std::make_shared<ReservationAnswer>();
        // The transaction borrows parms from this stack frame. That holds because this function
        // does not go past answer->wait() until the transaction's destructor has posted.
        MakeReservationOutboundTransaction *tx =
            new MakeReservationOutboundTransaction(&parms, answer);
        string cm_host = process.currentCentralManager();
        if (!cm_host.empty() && process.negotiatorPort() > 0) {
            // The queue's first reference is this call's.
            RefHolder<MachineQueue> queue = RefHolder<MachineQueue>::adopt(
                new MachineQueue(cm_host.data(), process.negotiatorPort(), MZ_SOCKET_STREAM,
                                 MachineQueue::CALLER),
                sig);
            queue->enQueue(tx, nullptr);
            const int had = Thread::loseControl();
            queue->sendHere();
            if (had) Thread::gainControl();
            queue.release();
        } else {
            dprintfx(D_ALWAYS, "RES: %s: Cannot find central manager.\n", sig);
            // Letting the transaction go makes its destructor post -8. Without that, the wait
            // below would never end.
            RefHolder<MakeReservationOutboundTransaction> unsent(tx, sig);  // never queued: it goes
        }
        ack = answer->wait();
        dprintfx(D_ALWAYS, "RES: %s: ack = %d(%s)\n", sig, ack, reservation_rc(ack));
    }
    s.encode();
    if (!(s.route(ack) && s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "RES: %s: Error sending ack\n", sig);
        return;
    }
    // The second record lets the requester name the reservation even when it was not made: after
    // -8 for the schedd's first number, the id is still host.1.r.
    int number = parms.number;
    string host = parms.schedd_host;
    s.route(number) && s.route(host) && s.endofrecord(1);
}

MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {}

void MakeReservationInboundTransaction::do_command() {
    MzNetProcess *process = MzNetProcess::theMzNetProcess;
    ScheddRegistry *registry = ScheddRegistry::current();
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    // Without the daemon's context the request is dropped with no answer.
    if (process == nullptr || registry == nullptr || spool == nullptr) return;
    makeReservationCommand(*process, *registry, *spool, *_stream);
}

JobBindInboundTransaction::~JobBindInboundTransaction() {}

int recordJobBind(ScheddRegistry *registry, ScheddSpoolAccess *spool, const string &step_id,
                  const string &reservation_id, int method) {
    static const char *sig = "JobBindCmd";
    if (registry == nullptr) return -1;
    ScheddStep *record = registry->findStep(step_id, sig);
    if (record == nullptr) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", step_id.data());
        return -1;
    }
    int rc = 0;
    ScheddStepHold hold(record, ScheddStepHold::WRITE, sig);
    QdStep *step = record->step();
    const string before = step->reservation_id.data();
    step->reservation_id = reservation_id;
    step->requested_reservation_id = string();
    // Whatever is not BIND_SOFT is stored as BIND_FIRM, so an unexpected number from the stream
    // never reaches the record.
    step->reservation_binding =
        method == Reservation::BIND_SOFT ? Reservation::BIND_SOFT : Reservation::BIND_FIRM;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n",
             step_id.data(), before.data(), reservation_id.data());
    JobQueue *queue = spool ? spool->spoolJobQueue() : nullptr;
    // Written while the hold is still on, so no other holder can change the step between the new
    // binding and its spooled copy. A missing spool or job queue counts as a failed write.
    if (queue == nullptr || queue->update(*step) < 0) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n",
                 step_id.data());
        rc = -2;
    }
    // The hold goes before the reference, since the reference keeps the record in place for the
    // hold.
    hold.release();
    record->rel_stepRef(sig);
    return rc;
}

// Reads step id, reservation id and method in that order; if one cannot be read, nothing is
// acknowledged or changed.
void JobBindInboundTransaction::do_command() {
    MzStream &s = *_stream;
    string step_id, reservation_id;
    int method = 0;
    if (!s.route(step_id)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", step_id.data());
    if (!s.route(reservation_id)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", reservation_id.data());
    if (!s.route(method)) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_binding_method=%d\n", method);
    s.encode();
    // This 0 confirms receipt, not the outcome. It goes out before the binding is recorded, so the
    // central manager does not wait for the step's hold or the queue write, and a failure to send
    // it does not stop the recording.
    int ack = 0;
    const int rc = s.route(ack) && s.endofrecord(1) ? 1 : 0;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", rc);
    recordJobBind(ScheddRegistry::current(), ScheddSpoolAccess::current(), step_id, reservation_id,
                  method);
}

void registerReservationCommands(CommandTable *t) {
    // The schedd takes requests under the same code that its outbound transaction uses toward the
    // central manager.
    t->registerCommand(MZ_CMD_MAKE_RESERVATION,
                       &CommandDriver<MakeReservationInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_BIND, &CommandDriver<JobBindInboundTransaction>::run);
}
