// The run-scheduler request (code 134): an administrator asks for one
// scheduling cycle, the way to start cycles when they run only on request.
#include "cm/inbound/UserCommand.h"
#include "cm/reservations/ReservationContext.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

void RunSchedulerInboundTransaction::do_command() {
    static const char *sig = "virtual void RunSchedulerInboundTransaction::do_command()";
    MzStream *s = stream();
    ReservationContext *negotiator = ReservationContext::the();
    if (s == nullptr || negotiator == nullptr) {
        setResultFlag(0);
        return;
    }
    // The request carries no parameters the negotiator uses; the requester
    // is the connection's authenticated user.
    const string &requester = s->userName();
    int result = 0;
    if (!s->isAuthenticated() || !s->isMirozenAdministrator()) {
        dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", sig,
                 requester.empty() ? "an unauthenticated user" : requester.data());
        result = -7;
    } else if (negotiator->Max_CM_cycle_delay > 0) {
        dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n",
                 sig);
        result = -4;
    }
    s->encode();
    setResultFlag(s->route(result) && s->endofrecord(TRUE) ? 1 : 0);
    if (result != 0) return;
    dprintfx(D_FULLDEBUG, "%s: Posting event to do negotiation.\n", sig);
    negotiator->requestCycle();
}
