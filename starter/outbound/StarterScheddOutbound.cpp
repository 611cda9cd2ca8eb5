/*
 * Fetches what a step needs from the schedd, blocking the caller until the exchange is over. Each
 * do_command sends the step id, switches the stream to decoding and reads the answer. The outcome
 * travels through the shared StarterContext::return_code, which sendAndWait clears before queueing
 * and turns into 0 or 1 afterwards, so a caller must use it before the next send.
 */
#include "starter/outbound/StarterScheddOutbound.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "starter/process/StarterContext.h"
#include "starter/process/StepName.h"

namespace {

// Lets a Credential through and turns any other element into null; the static_cast in do_command
// rests on this choice.
Element *only_credential(Element *e) { return dynamic_cast<Credential *>(e) ? e : nullptr; }

}  // namespace

// Keeps a plain pointer to credential, which must outlive the exchange because do_command writes
// into it.
GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(const string &step_id,
                                                                     Credential *credential)
    : StarterOutboundTransaction(MZ_CMD_SEND_CREDENTIALS, PEER_SCHEDD),
      _step_id(step_id),
      _credential(credential) {}

void GetCredentialsOutboundTransaction::do_command() {
    if (!_stream->route(_step_id) || !_stream->endofrecord(TRUE))
        return exchangeFailed("Could not send step id to the Schedd for credentials");
    _stream->decode();
    // The answer runs the other way, so sender and receiver swap: with code 81 the request carries
    // 0x52000051 and the answer 0x25000051.
    _stream->setRouteFlag(starterRouteFlag(PEER_SCHEDD, PEER_STARTER, command()));
    Element *e = nullptr;
    if (!_stream->skiprecord() || !Element::route_decode(*_stream, e, &only_credential) || !e) {
        // A decode can fail and still leave an element behind, which has to be given back here.
        if (e) Element::discard(e);
        dprintfx(D_ALWAYS, "%s Could not receive credentials from the Schedd.\n", sid());
        // The schedd answers nothing for a step it will not serve.
        StarterContext::return_code = 1;
        return;
    }
    // Both uid and name must match: uid 500 as ann does not accept an answer for uid 500 as bob.
    Credential *got = static_cast<Credential *>(e);
    // Only what the schedd knows of the owner; the identity itself stays
    // the one the step arrived with.
    if (_credential && got->uid == _credential->uid && got->user_name == _credential->user_name) {
        _credential->group_name = got->group_name;
        _credential->unix_group = got->unix_group;
        _credential->dce_principal = got->dce_principal;
        _credential->groups = got->groups;
        dprintfx(D_STARTER, "%s Received the credentials of %s from the Schedd.\n", sid(),
                 got->user_name.data());
    } else {
        dprintfx(D_ALWAYS, "%s The Schedd's credentials are for another user (%s, uid=%d).\n",
                 sid(), got->user_name.data(), got->uid);
        StarterContext::return_code = 1;
    }
    // got is the same object as e, so its strings must not be used after this.
    Element::discard(e);
}

GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(const string &step_id, int fd,
                                                                   const string &path,
                                                                   string *message)
    : StarterOutboundTransaction(MZ_CMD_SEND_EXECUTABLE, PEER_SCHEDD),
      _step_id(step_id),
      _fd(fd),
      _path(path),
      _message(message) {}

// Reads two records in order: a status number, then, only if that is 1, the file itself.
void GetExecutableOutboundTransaction::do_command() {
    if (!_stream->route(_step_id) || !_stream->endofrecord(TRUE))
        return exchangeFailed("Could not send step id to the Schedd for the executable");
    _stream->decode();
    int status = 0;
    if (!_stream->skiprecord() || !_stream->route(status)) {
        dprintfx(D_ALWAYS, "%s Could not receive the executable's status from the Schedd.\n",
                 sid());
        _result = 0;
        return;
    }
    if (status != 1) {
        dprintfx(D_ALWAYS, "%s The Schedd has no executable for the step.\n", sid());
        StarterContext::return_code = 1;
        return;
    }
    // A resend starts the file again.
    if (ftruncate(_fd, 0) != 0 || lseek(_fd, 0, SEEK_SET) != 0) {
        StarterContext::return_code = 1;
        return;
    }
    // The duplicate keeps _fd open whatever FileDesc does with its own descriptor. Both share one
    // file offset, so the rewind above holds for the duplicate too.
    FileDesc *fd = new FileDesc(dup(_fd));
    NetFile file(_path.data(), fd, _stream);
    // A missing record becomes -1 and so takes the same path as a failed receive.
    int64_t n = (_stream->skiprecord() ? file.receive() : -1);
    delete fd;
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s Could not receive the executable from the Schedd: %s\n", sid(),
                 file.lastError().data());
        if (_message && !file.lastError().empty())
            *_message = string::format("%s: Cannot receive executable from Schedd. %s\n",
                                       "Miroz_starter", file.lastError().data());
        _result = 0;
        return;
    }
    dprintfx(D_ALWAYS, "%s Received the executable %s (%s bytes).\n", sid(), _path.data(),
             file.bytesText().data());
}

int sendAndWait(MachineQueue *q, OutboundTransAction *tx) {
    StarterContext::return_code = 0;
    RefHolder<OutboundTransAction> held(tx, __PRETTY_FUNCTION__);
    // Counted with our own reference but before queueing, so any reference the queue adds shows as
    // a higher number. If count is 1 and the queue adds one, the loop waits for 2 to fall back to
    // 1.
    int count = tx->display_ref();
    // Control is not kept while polling, and is taken back only if this thread had it.
    int had_control = Thread::loseControl();
    q->enQueue(tx, nullptr);
    while (q->pending() > 0 || tx->display_ref() > count)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (had_control) Thread::gainControl();
    // tx may be gone after this, so the result is read from the static and not from tx.
    held.release();
    return StarterContext::return_code == 0 ? 0 : 1;
}

int sendToSchedd(const string &host, OutboundTransAction *tx) {
    if (!tx) return 1;
    int port = MzNetProcess::theMzNetProcess ? MzNetProcess::theMzNetProcess->scheddPort() : 9605;
    RefHolder<MachineQueue> q = RefHolder<MachineQueue>::adopt(
        new MachineQueue(host.data(), port, MZ_SOCKET_STREAM), __PRETTY_FUNCTION__);
    return sendAndWait(q.get(), tx);
}
