#include "coremz/api/MzRunScheduler.h"

#include "coremz/api/ApiClient.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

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
    NoParms parms;
    MzError *e = nullptr;
    int answer = 0;
    int rc = mzapi::askNegotiator(MZ_CMD_RUN_SCHEDULER, parms, cmd, 62, &answer, &e);
    if (rc != 0) {
        hand_back(err, e);
        return rc;
    }
    if (answer == -7) {
        rc = -7;
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 63,
                                   "%1$s: Only a Mirozen administrator may ask the central "
                                   "manager for a scheduling cycle.\n",
                                   cmd));
    } else if (answer == -4) {
        rc = -4;
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 64,
                                   "%1$s: The central manager runs its scheduling cycles by "
                                   "itself (Max_CM_cycle_delay is not 0); it takes no request "
                                   "for one.\n",
                                   cmd));
    } else if (answer != 0) {
        rc = answer;
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 65,
                                   "%1$s: The central manager refused the request (%2$d).\n", cmd,
                                   answer));
    }
    return rc;
}
