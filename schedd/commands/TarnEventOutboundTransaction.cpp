/*
 * Sends one step's event to a job's API client and reads back an integer. The constructor fixes
 * the ids, host and port and pins the job record, do_command runs the exchange over the stream,
 * and reInit decides whether a failed attempt is repeated. The destructor gives the job record
 * back.
 */
#include "schedd/commands/TarnEventOutboundTransaction.h"

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/ScheddStepHold.h"

TarnEventOutboundTransaction::TarnEventOutboundTransaction(ScheddStep *record)
    : OutboundStepTransAction(MZ_CMD_TARN_EVENT, MZ_SOCKET_STREAM, record, NO_REQUEUE),
      _port(-1),
      _job_record(record ? record->jobRecord() : nullptr) {
    setRouteLevels(2, 8);
    // A null record, or one without a job record, is accepted: the job id and host stay empty and
    // the port stays -1.
    if (_job_record) {
        _job_record->get_ref("TarnEventOutboundTransaction");
        _job_id = _job_record->jobId();
        if (QdJob *job = _job_record->job()) {
            string host;
            int port = -1;
            // Host and port are filled through locals and copied only on success, so a failed
            // lookup leaves _port at -1.
            if (apiClientOf(job, host, port)) {
                _host = host;
                _port = port;
            }
        }
    }
}

TarnEventOutboundTransaction::~TarnEventOutboundTransaction() {
    if (_job_record) {
        // Count and id are taken before rel_ref, because the record may be gone once this
        // reference is dropped.
        int left = _job_record->display_ref() - 1;
        string id = _job_record->jobId();
        if (left <= 0)
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
                     "TarnEventOutboundTransaction", id.data(), left);
        else
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n",
                     "TarnEventOutboundTransaction", id.data(), left);
        _job_record->rel_ref("TarnEventOutboundTransaction");
    }
}

void TarnEventOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    string jobId = _job_id;
    string stepId = _step ? _step->stepId() : string();
    const char *host = _host.length() ? _host.data() : "unknown";
    s.encode();
    if (!(_result = s.route(jobId))) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.data(), host);
        return;
    }
    if (!(_result = s.route(stepId))) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", stepId.data(),
                 host);
        return;
    }
    QdStep *st = _step ? _step->step() : nullptr;
    // The flag covers the step alone and is cleared before the result is tested, so the failure
    // path leaves none set either.
    s.setRouteFlag(routeFlag());
    {
        // The read lock spans just the encoding, so it is not held while waiting for the client's
        // answer.
        ScheddStepHold hold(_step, ScheddStepHold::READ,
                            "TarnEventOutboundTransaction::do_command");
        _result = st ? Element::route_encode(s, st) : 0;
    }
    s.setRouteFlag(0);
    if (!_result) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", stepId.data(), host);
        return;
    }
    if (!(_result = s.endofrecord(1))) return;
    dprintfx(D_SCHEDD, "API_EVENT: Sent step %s to API on %s successfully.\n", stepId.data(), host);
    s.decode();
    int answer = 0;
    _result = s.skiprecord() && s.route(answer);
}

int TarnEventOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    string stepId = _step ? _step->stepId() : string();
    const char *host = _host.length() ? _host.data() : "unknown";
    // The count rises before the test: with MAX_RETRIES 2, the first two calls return 1 (try
    // again) and the third returns 0 (give up).
    if (++_retries > MAX_RETRIES) {
        dprintfx(D_ALWAYS,
                 "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling "
                 "notification.\n",
                 stepId.data(), host, _port);
        return 0;
    }
    dprintfx(D_ALWAYS,
             "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n",
             stepId.data(), host, _port);
    return 1;
}
