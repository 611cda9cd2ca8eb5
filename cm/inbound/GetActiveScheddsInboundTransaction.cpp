/*
 * Answers with the name of each machine whose schedd is available by passing this command to the
 * context's machine walk as the visitor's argument, then sends the ending integer, even when there
 * is no context or a name failed to go out.
 */
#include "cm/inbound/GetActiveScheddsInboundTransaction.h"

#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

int GetActiveScheddsInboundTransaction::send_schedd_list(cmMachine *m, void *cmd) {
    GetActiveScheddsInboundTransaction *t = static_cast<GetActiveScheddsInboundTransaction *>(cmd);
    // Returning 1 here skips the machine but keeps the walk going.
    if (m->schedd_state != MzMachine::SCHEDD_AVAIL) return 1;
    Element *name = Element::allocate_string(m->name());
    int ok = Element::route_encode(*t->_stream, name);
    name->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", m->name().data());
        t->_result = 0;
        return 0;
    }
    return 1;
}

void GetActiveScheddsInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ GetActiveScheddsCmd\n");
    _stream->encode();
    if (NegotiatorContext::the() != nullptr)
        NegotiatorContext::the()->send_status(&GetActiveScheddsInboundTransaction::send_schedd_list,
                                              this);
    send_ending_integer();
}
