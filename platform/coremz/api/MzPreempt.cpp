#include "coremz/api/MzPreempt.h"

#include "coremz/api/ApiClient.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/AdminParms.h"

using mzapi::fail;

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
    parms.user_name = mzapi::invokingUser();
    MzError *e = nullptr;
    int answer = 0;
    int rc = mzapi::askNegotiator(MZ_CMD_PREEMPT_JOB, parms, cmd, 73, &answer, &e);
    if (rc != 0) return fail(err, rc, e);
    if (answer == -1)
        return fail(err, -7,
                    new MzError(0, MzError::ERROR, nullptr, 60, 74,
                                "%1$s: The central manager refused the request: only a Mirozen "
                                "administrator may preempt or resume job steps.\n",
                                cmd));
    if (answer != 0)
        return fail(
            err, answer,
            new MzError(0, MzError::ERROR, nullptr, 60, 75,
                        "%1$s: The central manager refused the request (%2$d).\n", cmd, answer));
    return 0;
}
