/*
 * Settles what becomes of an order after its send: where it was bound, what the schedd answered,
 * and whether it goes out again. decide looks at the refusal first and only then at the machine's
 * mark, so a refused order never takes the machine's lock. The lock covers the reading of one flag
 * and is given up before decide logs a drop.
 */
#include "cm/outbound/ScheddOrderRetry.h"

#include "cm/state/cmMachine.h"
#include "coremz/model/Machine.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"

cmMachine *ScheddOrderRetry::destination(OutboundTransAction *tx, cmMachine *fallback) {
    MachineQueue *q = tx ? tx->queue() : nullptr;
    // The cast gives null for a queue whose machine is not a cmMachine, which then falls back like
    // a missing order or queue.
    cmMachine *m = q ? dynamic_cast<cmMachine *>(q->machine()) : nullptr;
    return m ? m : fallback;
}

const char *ScheddOrderRetry::peerHost(MzStream *stream) {
    Machine *m = stream ? stream->peerMachine() : nullptr;
    return m ? m->name().data() : "";
}

bool ScheddOrderRetry::scheddMarkedUp(cmMachine *m, const char *caller) {
    if (m == nullptr) return false;
    dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", caller, m->name().data());
    PlainHold machine_lock(m->machine_lock, PlainHold::READ);
    dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", caller, m->name().data());
    bool up = (m->state_flags & cmMachine::SCHEDD_UP) != 0;
    machine_lock.release();
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", caller, m->name().data());
    return up;
}

int ScheddOrderRetry::readAck(MzStream *stream, int &ack) {
    ack = -1;
    stream->decode();
    int ok = stream->skiprecord() && stream->route(ack) && stream->skiprecord();
    // Runs after a failed read too, so the stream is left ready for writing either way.
    stream->encode();
    return ok ? 1 : 0;
}

int ScheddOrderRetry::decide(OutboundTransAction *tx, cmMachine *schedd, bool refused, int answer,
                             const char *label, const string &what) {
    static const char *sig = "int ScheddOrderRetry::decide(...)";
    const char *host = schedd ? schedd->name().data() : "an unknown machine";
    if (refused) {
        dprintfx(D_ALWAYS,
                 "%s: The schedd on %s refused %s (%d) for %s with answer %d; the order is "
                 "dropped.\n",
                 dprintf_command(), host, label, tx ? tx->command() : 0, what.data(), answer);
        return 0;
    }
    // A null schedd counts as down here, so its order is dropped and logged for "an unknown
    // machine".
    if (scheddMarkedUp(schedd, sig)) return 1;
    dprintfx(D_ALWAYS,
             "%s: %s (%d) for %s is dropped: the schedd on %s is marked down and its reset "
             "resends its jobs.\n",
             dprintf_command(), label, tx ? tx->command() : 0, what.data(), host);
    return 0;
}
