#include "coremz/api/MzRunScheduler.h"

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

// The request has no body: the code alone.
class NoParms : public CmdParms {
  public:
    int route(MzStream &) override { return 1; }
};

void hand_back(MzError **err, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
}

}  // namespace

int mz_run_scheduler(int version, MzError **err) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    if (version != 340) {
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 61,
                                   "%1$s: The run-scheduler call of version %2$d is not "
                                   "available.\n",
                                   cmd, version));
        return -1;
    }
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) {
        hand_back(err, no_config);
        return -2;
    }
    string host = process->cmHostName();
    int port = process->negotiatorPort();
    NoParms parms;
    ParmsOrder *order = new ParmsOrder(MZ_CMD_RUN_SCHEDULER, WaitedOrder::KIND_CM, parms);
    order->get_ref(__PRETTY_FUNCTION__);
    run_order(host.data(), port, order);
    int rc = 0;
    if (!order->ran() || !order->answered) {
        rc = -3;
        hand_back(err, new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 62,
                                   "%1$s: Cannot reach the central manager on %2$s (port %3$d).\n",
                                   cmd, host.data(), port));
    } else if (order->answer == -7) {
        rc = -7;
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 63,
                                   "%1$s: Only a Mirozen administrator may ask the central "
                                   "manager for a scheduling cycle.\n",
                                   cmd));
    } else if (order->answer == -4) {
        rc = -4;
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 64,
                                   "%1$s: The central manager runs its scheduling cycles by "
                                   "itself (Max_CM_cycle_delay is not 0); it takes no request "
                                   "for one.\n",
                                   cmd));
    } else if (order->answer != 0) {
        rc = order->answer;
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 65,
                                   "%1$s: The central manager refused the request (%2$d).\n", cmd,
                                   order->answer));
    }
    order->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}
