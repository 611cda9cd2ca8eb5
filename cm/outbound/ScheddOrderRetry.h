// What the negotiator's orders to schedds share: the schedd's host for the
// messages, the schedd-up mark of the destination machine, the reading of
// the schedd's one-integer answer, and the rule that decides after a failed
// send whether an order goes out again.
//
// The rule: an order the schedd read and refused (an intact answer other
// than the one the order demands) is logged and dropped, since sending the
// same order again gets the same refusal; an order whose send failed on the
// way (no connection, a write or the answer's read failed) is sent again, in
// its place on the queue, for as long as its schedd is marked up; an order
// for a schedd marked down is dropped, because the schedd's reset resends
// everything the negotiator holds for it.
#ifndef CM_SCHEDDORDERRETRY_H
#define CM_SCHEDDORDERRETRY_H

#include "coremz/runtime/string.h"

class cmMachine;
class MzStream;
class OutboundTransAction;

class ScheddOrderRetry {
  public:
    // The destination machine of an order: its queue's machine, or fallback
    // when the queue has none (or is not a negotiator machine).
    static cmMachine *destination(OutboundTransAction *tx, cmMachine *fallback = nullptr);
    // The peer's host name as the stream knows it ("" when unknown).
    static const char *peerHost(MzStream *stream);
    // Whether the machine's schedd is marked up (the schedd's reset marks
    // it, its going down clears it), read under the machine's lock held
    // shared (traced with caller). False for no machine.
    static bool scheddMarkedUp(cmMachine *m, const char *caller);
    // After the record was sent: switches to decoding, reads one integer
    // (ack starts at -1), skips the rest of the reply record and switches
    // back to encoding. 1 when the integer and the skip came through.
    static int readAck(MzStream *stream, int &ack);

    // The decision after a failed send. refused: the schedd answered
    // intact with answer, which the order does not accept. label names the
    // order, what the step or job it is about. 1 sends the order again, 0
    // drops it (with one D_ALWAYS line).
    static int decide(OutboundTransAction *tx, cmMachine *schedd, bool refused, int answer,
                      const char *label, const string &what);
    // The same decision without logging: 0 drop, 1 resend.
    static int decision(bool refused, bool schedd_up) { return !refused && schedd_up ? 1 : 0; }
};

#endif
