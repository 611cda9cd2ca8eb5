// The negotiator's fair-share configuration: FAIR_SHARE_TOTAL_SHARES (fair
// share is on when it is above 0), FAIR_SHARE_INTERVAL (whole hours), and
// the schedds that may contribute usage (those of the configuration).
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmFairShare.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/FairShare.h"
#include "coremz/runtime/debug.h"

void NegotiatorContext::init_fair_share(const char *caller) {
    MzConfig *c = cm_config ? cm_config : MzNetProcess::theConfig;
    if (c == nullptr) return;
    int shares = c->param_int("FAIR_SHARE_TOTAL_SHARES", 0, 0);
    int hours = c->param_int("FAIR_SHARE_INTERVAL", 168, 0);
    FairShare::fair_share_total_shares = shares;
    FairShare::fair_share_interval = hours;
    FairShare::isOn = shares > 0;
    if (FairShare::isOn) cmFairShare::recompute(caller);
    // A schedd that is no longer configured cannot be reached by an order;
    // keeping it would refuse every RESET and RESTORE as "down".
    if (fair_share_table != nullptr)
        fair_share_table->retainSchedds(
            [this](const string &name) { return machineIsConfigured(name); });
}
