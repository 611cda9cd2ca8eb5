/*
 * Decides who may send a command to the schedd and answers those who may not. Each commandFilter
 * returns 0 to admit the sender and 1 to turn it away, judging by the connection's stream through
 * ScheddPeer or, for users, by authentication alone. The validateFailure methods share one helper,
 * which logs the refusal and then answers on the same stream. The file also writes the integer
 * that closes a query's answer.
 */
#include "schedd/peers/ScheddInbound.h"

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Machine.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/peers/ScheddPeer.h"

namespace {

// Looked up at each call, so a filter works with the configuration that is current when the
// command arrives.
MzConfig *config() { return MzNetProcess::theConfig; }

const char *sender_text(ScheddSender s) {
    switch (s) {
        case SCHEDD_FROM_CM:
            return "the central manager";
        case SCHEDD_FROM_DAEMON:
            return "a daemon of the cluster";
        case SCHEDD_FROM_ADMIN:
            return "a daemon of the cluster or an administrator";
        case SCHEDD_FROM_USER:
            return "an authenticated user";
        // SCHEDD_FROM_ANY ends up here, together with values outside the enumeration.
        default:
            return "anyone";
    }
}

// Logs who was refused, and answers.
int refuse(TransAction *tx, ScheddSender expected) {
    // Both the stream and the peer machine may be null. The log line then says "(unknown)", as it
    // does for an unauthenticated sender, and without a stream no answer is written.
    MzStream *s = tx->stream();
    Machine *peer = tx->peerMachine();
    dprintfx(D_ALWAYS | D_SECURITY,
             "%s: Command %d from user %s on %s refused: it is accepted only from %s.\n",
             dprintf_command(), tx->command(),
             s && s->isAuthenticated() ? s->userName().data() : "(unknown)",
             peer ? peer->name().data() : "(unknown)", sender_text(expected));
    if (s) scheddRefuse(*s);
    return 1;
}

}  // namespace

int scheddRefuse(MzStream &stream) { return answerRefused(stream); }

InboundCmTransAction::~InboundCmTransAction() {}
InboundDaemonTransAction::~InboundDaemonTransAction() {}
InboundStepMachineTransAction::~InboundStepMachineTransAction() {}
InboundAdminTransAction::~InboundAdminTransAction() {}
InboundUserTransAction::~InboundUserTransAction() {}

int InboundCmTransAction::commandFilter() {
    return ScheddPeer::isCentralManager(*_stream, _peer, config()) ? 0 : 1;
}

int InboundDaemonTransAction::commandFilter() {
    return ScheddPeer::isClusterDaemon(*_stream, _peer, config()) ? 0 : 1;
}

int InboundStepMachineTransAction::commandFilter() {
    // The cluster's own daemons pass first. Only a sender that fails this test needs the wider
    // one, which looks at the identity and this cluster's role but not at the host, so the handler
    // has to check the machine.
    if (InboundDaemonTransAction::commandFilter() == 0) return 0;
    return ScheddPeer::isScaleAcrossSetDaemon(*_stream, config()) ? 0 : 1;
}

int InboundAdminTransAction::commandFilter() {
    return ScheddPeer::isDaemonOrAdministrator(*_stream, _peer, config()) ? 0 : 1;
}

int InboundUserTransAction::commandFilter() { return _stream->isAuthenticated() ? 0 : 1; }

int InboundCmTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_CM); }
int InboundDaemonTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_DAEMON); }
int InboundAdminTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_ADMIN); }
int InboundUserTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_USER); }

int scheddSendEndingInteger(MzStream &stream) {
    Element *e = Element::allocate_int(9);
    int rc = Element::route_encode(stream, e);
    // Zero means failure here, unlike in the filters. After a failed integer the record is not
    // ended, and the caller gets 0.
    if (!rc) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
    } else {
        rc = stream.endofrecord(1);
        if (!rc) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    }
    // Reached on success and on both failures, so the element allocated above is released in each
    // case.
    e->deallocate();
    return rc;
}
