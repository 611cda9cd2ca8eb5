#include "coremz/api/MzStartJob.h"

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/StartParms.h"

namespace {

int fail(MzError **err, int rc, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
    return rc;
}

}  // namespace

int mz_start_job(const char *step_id, char **hosts, const MzStartWindow *windows, int window_count,
                 MzError **err) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    if (step_id == nullptr || *step_id == '\0' || hosts == nullptr)
        return fail(err, -1,
                    new MzError(0, MzError::ERROR, nullptr, 60, 80,
                                "%1$s: The start call needs a step id and a host list.\n", cmd));
    StartParms parms(0);
    parms.step_id = step_id;
    fill_text_list(parms.machines, hosts);
    for (int i = 0; windows != nullptr && i < window_count; i++) {
        const MzStartWindow &w = windows[i];
        parms.devices.insert(string(w.device ? w.device : ""));
        parms.protocols.insert(string(w.protocol ? w.protocol : ""));
        parms.subsystems.insert(string(w.subsystem ? w.subsystem : ""));
        parms.windows.insert(w.window);
        parms.memory.insert(w.memory);
    }
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) return fail(err, -2, no_config);
    parms.user_name = mzapi::invokingUser();
    string host = process->cmHostName();
    int port = process->negotiatorPort();
    ParmsOrder *order = new ParmsOrder(MZ_CMD_START, WaitedOrder::KIND_CM, parms);
    order->get_ref(__PRETTY_FUNCTION__);
    run_order(host.data(), port, order);
    int rc = 0;
    MzError *e = nullptr;
    if (!order->ran() || !order->answered) {
        rc = -3;
        e = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 81,
                        "%1$s: Cannot reach the central manager on %2$s (port %3$d).\n", cmd,
                        host.data(), port);
    } else if (order->answer != 0) {
        rc = order->answer;
        e = new MzError(0, MzError::ERROR, nullptr, 60, 82,
                        "%1$s: The central manager did not start step %2$s (%3$d).\n", cmd, step_id,
                        order->answer);
    }
    order->rel_ref(__PRETTY_FUNCTION__);
    return rc == 0 ? 0 : fail(err, rc, e);
}
