/*
 * Decides whether a daemon's report may run and, if not, records the refusal: the filter returns 0
 * to let it run, or 1 with a reason that the second function logs.
 */
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/inbound/CmRequest.h"

#include "cm/state/NegotiatorContext.h"
#include "coremz/net/CommandTable.h"
#include "coremz/model/Machine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/TransAction.h"
#include "coremz/runtime/debug.h"

int cm_report_filter(TransAction &tx, string &reason) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    MzStream *s = tx.stream();
    // Without a negotiator or a stream the check cannot be made, so the report is refused.
    if (negotiator == nullptr || s == nullptr) {
        reason = "no negotiator";
        return 1;
    }
    const char *why = negotiator->daemonReportRefusal(*s, tx.peerMachine());
    if (why == nullptr) return 0;
    reason = why;
    return 1;
}

int cm_report_refused(TransAction &tx, const string &reason) {
    Machine *peer = tx.peerMachine();
    MzStream *s = tx.stream();
    dprintfx(D_ALWAYS | D_SECURITY, "%s: Report %d from %s (user %s) refused: %s.\n",
             dprintf_command(), tx.command(), peer ? peer->name().data() : "an unknown machine",
             s ? s->userName().data() : "", reason.data());
    tx.setResultFlag(0);
    return 1;
}
