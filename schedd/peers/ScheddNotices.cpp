/*
 * Sends the schedd's notices to the central manager and the time-out notice to the local master,
 * each as an outbound transaction. do_command writes the body and leaves success in _result;
 * reInit says what happens after a failed send: 0 gives up, 1 tries again, 2 means the notice has
 * moved to another queue. The reset notice also compares a shared count of the negotiator's asks
 * with the mark it was made with, and drops itself when the two differ.
 */
#include "schedd/peers/ScheddNotices.h"

#include <atomic>

#include "coremz/net/AllCommands.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"

namespace {
std::atomic<int64_t> jobs_asked{0};
}

void AllJobsAsks::counted() { jobs_asked++; }

int64_t AllJobsAsks::count() { return jobs_asked.load(); }

ResetCMOutboundTransaction::ResetCMOutboundTransaction(int code, int64_t held_jobs_mark)
    : OutboundTransAction(code, MZ_SOCKET_STREAM),
      _held_jobs_mark(code == MZ_CMD_SCHEDD_RESET ? held_jobs_mark : -1) {}

ResetCMOutboundTransaction::~ResetCMOutboundTransaction() {}

int ResetCMOutboundTransaction::executeCommand(MzStream *stream) {
    // With a mark of 3, a count still at 3 sends the notice, while 4 means an ask came in since
    // and skips it.
    if (_held_jobs_mark >= 0 && stream != nullptr && AllJobsAsks::count() != _held_jobs_mark) {
        dprintfx(D_ALWAYS,
                 "The reset notice for the held jobs is not sent: the negotiator has asked for "
                 "every job since the link to it failed.\n");
        // The base's executeCommand is bypassed on this path, so the stream and a successful
        // result are set here; a result of 0 would make the skipped notice look like a failed one.
        _stream = stream;
        _result = 1;
        return 1;
    }
    return OutboundTransAction::executeCommand(stream);
}

void ResetCMOutboundTransaction::do_command() { _result = _stream->endofrecord(1); }

int ResetCMOutboundTransaction::reInit(int retryCount) {
    // Retry counts 0, 1 and 2 allow another attempt; 3 ends it.
    if (command() != MZ_CMD_SCHEDD_RESET) return retryCount < 3 ? 1 : 0;
    MzNetProcess *d = MzNetProcess::theMzNetProcess;
    if (!d || !d->followCentralManager(this, MzNetProcess::CM_NEGOTIATOR_QUEUE)) return 1;
    // Moved to the new central manager's queue: only what that one asks
    // for from here on answers the notice.
    if (_held_jobs_mark >= 0) _held_jobs_mark = AllJobsAsks::count();
    return 2;
}

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string &cmName)
    : OutboundTransAction(MZ_CMD_CM_TIMEOUT, MZ_SOCKET_STREAM), _cm_name(cmName) {}

CMtimeoutOutboundTransaction::~CMtimeoutOutboundTransaction() {}

void CMtimeoutOutboundTransaction::do_command() {
    // Routing works on a copy, so _cm_name is unchanged when the notice has to be sent again.
    string name = _cm_name;
    _result = _stream->route(name);
    if (_result) _result = _stream->endofrecord(1);
}

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(Semaphore *event)
    : OutboundTransAction(MZ_CMD_SCHEDD_SHUTDOWN, MZ_SOCKET_STREAM), _event(event) {}

ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() {}

void ScheddShutdownOutboundTransaction::post() {
    // Posted once: the waiter is gone after the first post.
    if (Semaphore *e = _event) {
        // Cleared before v() wakes the waiter, so nothing of this object is touched after the
        // wake-up and later calls of post do nothing.
        _event = nullptr;
        e->v();
    }
}

void ScheddShutdownOutboundTransaction::do_command() {
    _result = _stream->endofrecord(1);
    // A failed write does not post here; the waiter is then released by reInit.
    if (_result) post();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
    post();
    return 0;
}

void ScheddShutdownOutboundTransaction::cancel() { post(); }
