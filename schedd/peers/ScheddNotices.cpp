#include "schedd/peers/ScheddNotices.h"

#include "coremz/net/AllCommands.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/frame/MzNetProcess.h"

ResetCMOutboundTransaction::ResetCMOutboundTransaction(int code)
    : OutboundTransAction(code, MZ_SOCKET_STREAM) {}

ResetCMOutboundTransaction::~ResetCMOutboundTransaction() {}

void ResetCMOutboundTransaction::do_command() { _result = _stream->endofrecord(1); }

int ResetCMOutboundTransaction::reInit(int retryCount) {
    if (command() != MZ_CMD_SCHEDD_RESET) return retryCount < 3 ? 1 : 0;
    MzNetProcess *d = MzNetProcess::theMzNetProcess;
    return d && d->followCentralManager(this, MzNetProcess::CM_NEGOTIATOR_QUEUE) ? 2 : 1;
}

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string &cmName)
    : OutboundTransAction(MZ_CMD_CM_TIMEOUT, MZ_SOCKET_STREAM), _cm_name(cmName) {}

CMtimeoutOutboundTransaction::~CMtimeoutOutboundTransaction() {}

void CMtimeoutOutboundTransaction::do_command() {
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
        _event = nullptr;
        e->v();
    }
}

void ScheddShutdownOutboundTransaction::do_command() {
    _result = _stream->endofrecord(1);
    if (_result) post();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
    post();
    return 0;
}

void ScheddShutdownOutboundTransaction::cancel() { post(); }
