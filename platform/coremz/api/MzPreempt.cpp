#include "coremz/api/MzPreempt.h"

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/AdminParms.h"

namespace {

int fail(MzError **err, int rc, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
    return rc;
}

}  // namespace

int mz_preempt_jobs(int version, MzError **err, MzPreemptRecord **records) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    if (version != 340)
        return fail(err, -1,
                    new MzError(0, MzError::ERROR, nullptr, 60, 70,
                                "%1$s: The preempt call of version %2$d is not available.\n", cmd,
                                version));
    if (records == nullptr || records[0] == nullptr)
        return fail(err, -1,
                    new MzError(0, MzError::ERROR, nullptr, 60, 71,
                                "%1$s: The preempt call was given no request.\n", cmd));
    MzPreemptRecord *r = records[0];
    MzPreemptParms parms(0);
    if (parms.setMzPreemptParms(r->request_type, r->method, r->users, r->hosts, r->jobs) != 0)
        return fail(err, -4,
                    new MzError(0, MzError::ERROR, nullptr, 60, 72,
                                "%1$s: The request names no job, user or host.\n", cmd));
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) return fail(err, -2, no_config);
    parms.user_name = mzapi::invokingUser();
    string host = process->cmHostName();
    int port = process->negotiatorPort();
    ParmsOrder *order = new ParmsOrder(MZ_CMD_PREEMPT_JOB, WaitedOrder::KIND_CM, parms);
    order->get_ref(__PRETTY_FUNCTION__);
    run_order(host.data(), port, order);
    int rc = 0;
    MzError *e = nullptr;
    if (!order->ran() || !order->answered) {
        rc = -3;
        e = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 73,
                        "%1$s: Cannot reach the central manager on %2$s (port %3$d).\n", cmd,
                        host.data(), port);
    } else if (order->answer == -1) {
        rc = -7;
        e = new MzError(
            0, MzError::ERROR, nullptr, 60, 74,
            "%1$s: The central manager refused the request: only a Mirozen administrator may "
            "preempt or resume job steps.\n",
            cmd);
    } else if (order->answer != 0) {
        rc = order->answer;
        e = new MzError(0, MzError::ERROR, nullptr, 60, 75,
                        "%1$s: The central manager refused the request (%2$d).\n", cmd,
                        order->answer);
    }
    order->rel_ref(__PRETTY_FUNCTION__);
    return rc == 0 ? 0 : fail(err, rc, e);
}
