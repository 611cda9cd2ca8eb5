// The choice of the negotiator's scheduler by the configuration. It makes
// the backfill scheduler among the others, so it lives with it rather
// than in the scheduler frame.
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/NegotiatorContext.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/debug.h"

namespace {

// SCHEDULER_TYPE as a number or by name ("BACKFILL", "API", "GANG",
// "MZ_DEFAULT"); 0 when absent or unknown.
int configured_scheduler_type(const MzConfig *config) {
    if (config == nullptr) return Scheduler::HOLD_AND_DEFER;
    string text = config->param_string("SCHEDULER_TYPE", "");
    text.strip();
    if (text.empty()) return Scheduler::HOLD_AND_DEFER;
    if (text.isint()) return text.toint();
    if (text.caseCompare("BACKFILL") == 0) return Scheduler::BACKFILL;
    if (text.caseCompare("API") == 0) return Scheduler::API;
    if (text.caseCompare("GANG") == 0) return 3;
    return Scheduler::HOLD_AND_DEFER;
}

}  // namespace

Scheduler *Scheduler::select(NegotiatorContext *negotiator, const MzConfig *config) {
    if (negotiator == nullptr) return nullptr;
    if (negotiator->scheduler != nullptr) return negotiator->scheduler;
    int type = configured_scheduler_type(config);
    Scheduler *s;
    if (type == BACKFILL) {
        s = new Hard;
        negotiator->external_scheduler = 0;
        JobStartPreemptCollection::instance()->scheduler = s;
        dprintfx(D_ALWAYS,
                 "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
                 s->bitmap_width);
    } else if (type == API) {
        s = new API_scheduler;
        negotiator->external_scheduler = 1;
        dprintfx(D_ALWAYS,
                 "The API scheduler will be used, the bitmap is currently %d bit long .\n",
                 s->bitmap_width);
    } else {
        s = new HoldandDefer;
        negotiator->external_scheduler = 0;
        dprintfx(D_ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
    }
    negotiator->scheduler = s;
    if (type != API) s->scheduler_init();
    return s;
}
