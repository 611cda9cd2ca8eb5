#include "coremz/api/MzStartJob.h"

#include "coremz/api/ApiClient.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/StartParms.h"

using mzapi::fail;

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
    parms.user_name = mzapi::invokingUser();
    MzError *e = nullptr;
    int answer = 0;
    int rc = mzapi::askNegotiator(MZ_CMD_START, parms, cmd, 81, &answer, &e);
    if (rc != 0) return fail(err, rc, e);
    if (answer != 0)
        return fail(err, answer,
                    new MzError(0, MzError::ERROR, nullptr, 60, 82,
                                "%1$s: The central manager did not start step %2$s (%3$d).\n", cmd,
                                step_id, answer));
    return 0;
}
