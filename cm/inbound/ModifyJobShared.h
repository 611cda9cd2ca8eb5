// What the parts of a job modification (ModifyJobInboundTransaction.cpp,
// ModifyJobResources.cpp, ModifyJobWallClock.cpp) share. Included by those
// files only.
#ifndef CM_MODIFYJOBSHARED_H
#define CM_MODIFYJOBSHARED_H

#include <cstddef>
#include <cstdint>

#include "coremz/runtime/string.h"

class MzModifyParms;
class ReservationContext;
class cmStep;

namespace modify_job {

// The caller text of the modification's locks and log lines.
extern const char *const SIG;

// The largest wall-clock limit, in seconds (a limit at it is unlimited).
constexpr int64_t LIMIT_MAX = 0x7fffffff;

// The keyword of a modification type, as the log lines name it.
const char *keyword_name(int type);

// The request's value i as a number or as text; false (or empty) when it is
// missing or of another kind.
bool value_int(MzModifyParms *p, size_t i, int &out);
bool value_int64(MzModifyParms *p, size_t i, int64_t &out);
string value_text(MzModifyParms *p, size_t i);

// Around a change that moves the step in the queues' orders. A waiting step
// (Idle and queued, Hold, Deferred, Not Queued) leaves every queue and is
// admitted again, which also decides anew whether it is held, deferred or
// queued; a step in any other state keeps its place and only leaves and
// re-enters its class queues.
struct Requeue {
    bool full = false;
    int where = 0;  // none of the class queues
};

Requeue requeue_out(ReservationContext *negotiator, cmStep *step);
void requeue_in(ReservationContext *negotiator, cmStep *step, const Requeue &r);

}  // namespace modify_job

#endif
