#include "coremz/net/NotBuiltCommand.h"

#include <atomic>

#include "coremz/model/Machine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/TransAction.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

namespace {

// One mark per command code: set once its first request was logged.
const int logged_codes = 1024;
std::atomic<bool> logged[logged_codes];

bool first_of_code(int code) {
    if (code < 0 || code >= logged_codes) return true;
    return !logged[code].exchange(true);
}

}  // namespace

int answerRefused(MzStream &stream) {
    stream.decode();
    stream.skiprecord();
    stream.encode();
    int answer = -1;
    int ok = stream.route(answer) && stream.endofrecord(1);
    stream.decode();
    return ok ? 1 : 0;
}

void answerNotBuilt(TransAction &tx) {
    int code = tx.command();
    Machine *peer = tx.peerMachine();
    // Asked once: the first request of a code is the one logged always.
    const uint64_t mask = first_of_code(code) ? D_ALWAYS : D_FULLDEBUG;
    dprintfx(mask, "%s: %s (%d) from %s: not built yet; refused.\n", dprintf_command(),
             transaction_name(code), code, peer ? peer->name().data() : "an unknown machine");
    MzStream *s = tx.stream();
    tx.setResultFlag(s && answerRefused(*s) ? 1 : 0);
}
