/*
 * Receives and sends the request that replaces the remembered protocol version of a host. The
 * inbound side filters the sender, reads host and version, updates the machine table, answers, and
 * only then calls the reset hook. The outbound side writes the same two values in the same order
 * and reads back one int, so a change to either do_command needs the matching change in the other.
 */
#include "coremz/net/AllCommands.h"
#include "coremz/net/ProtocolResetCommand.h"

#include "coremz/model/Machine.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"

namespace {

const char *peer_name(Machine *peer) { return peer ? peer->name().data() : "an unknown machine"; }

}  // namespace

InProtocolResetCommand::~InProtocolResetCommand() {}

int InProtocolResetCommand::commandFilter() {
    // 0 lets the sender pass; 1 leads to the refusal.
    return _stream && _stream->isAuthenticated() ? 0 : 1;
}

int InProtocolResetCommand::validateFailure() {
    dprintfx(D_ALWAYS | D_SECURITY, "%s: ProtocolReset from user %s on %s refused.\n",
             dprintf_command(),
             _stream && _stream->isAuthenticated() ? _stream->userName().data() : "(unknown)",
             peer_name(_peer));
    _result = _stream && answerRefused(*_stream) ? 1 : 0;
    return 1;
}

bool InProtocolResetCommand::applyReset(const string &host, int version) {
    // Version 0 is let through, as it is the request to forget the version.
    if (host.empty() || version < 0) return false;
    RefHolder<Machine> m = RefHolder<Machine>::adopt(Machine::get_machine(host.data()),
                                                     "InProtocolResetCommand::applyReset");
    if (!m) return false;
    m->setLastKnownVersion(version);
    return true;
}

void InProtocolResetCommand::reset(const string &, int) {}

void InProtocolResetCommand::do_command() {
    dprintfx(D_FULLDEBUG, "%s: Received ProtocolReset from %s\n", dprintf_command(),
             peer_name(_peer));
    _stream->decode();
    string host;
    int version = 0;
    if (!_stream->route(host) || !_stream->route(version)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the host and version of a ProtocolReset from %s.\n",
                 dprintf_command(), peer_name(_peer));
        // The hook is not reached on this path, and _host and _version keep their earlier values.
        _result = answerRefused(*_stream);
        return;
    }
    // Drops whatever is left of the request record before the stream turns round to write.
    _stream->skiprecord();
    _host = host;
    _version = version;
    // An unknown host still counts as taken and is answered 0; an empty name or a version of -1 is
    // answered -1.
    bool taken = version >= 0 && !host.empty();
    if (taken) {
        bool known = applyReset(host, version);
        dprintfx(D_ALWAYS, "%s: protocol version of %s reset to %d%s.\n", dprintf_command(),
                 host.data(), version, known ? "" : " (not a machine of this daemon's table)");
    } else {
        dprintfx(D_ALWAYS, "%s: ProtocolReset from %s names host \"%s\" and version %d; refused.\n",
                 dprintf_command(), peer_name(_peer), host.data(), version);
    }
    _stream->encode();
    int answer = taken ? 0 : -1;
    _result = _stream->route(answer) && _stream->endofrecord(TRUE) ? 1 : 0;
    _stream->decode();
    // Runs after the answer so that the sender need not wait for the hook, and runs even when
    // sending the answer failed, because the table has already been updated.
    if (taken) reset(_host, _version);
}

OutProtocolResetCommand::OutProtocolResetCommand(const string &host, int version, int retries)
    : OutboundTransAction(MZ_CMD_PROTOCOL_RESET, MZ_SOCKET_STREAM),
      _host(host),
      _version(version),
      _retries(retries) {}

void OutProtocolResetCommand::do_command() {
    _stream->encode();
    // Copies are handed to route, which fills its argument when decoding, so the members stay
    // unchanged for another attempt.
    string host = _host;
    int version = _version;
    if (!_stream->route(host) || !_stream->route(version) || !_stream->endofrecord(TRUE)) {
        _result = 0;
        return;
    }
    _stream->decode();
    int answer = -1;
    // _result tells only that an answer was read. A refusal of -1 is therefore a successful send
    // and has to be looked for in answer().
    _result = _stream->skiprecord() && _stream->route(answer) ? 1 : 0;
    _answer = answer;
}

int OutProtocolResetCommand::reInit(int retryCount) {
    _retry_count = retryCount;
    // Counts down its own allowance instead of using the base's retry limit: with 3 retries, three
    // calls return 1 and the fourth returns 0.
    return _retries-- > 0 ? 1 : 0;
}
