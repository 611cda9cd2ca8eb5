#include "coremz/api/MzMoveJob.h"

#include "coremz/api/ApiClient.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

int fail(MzError **err, int rc, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
    return rc;
}

}  // namespace

int mz_move_job(int version, MzError **err, MzMoveJobRecord **records) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    MzMoveJobRecord *r = records != nullptr ? records[0] : nullptr;
    if (version != 340 || r == nullptr || r->cluster == nullptr || *r->cluster == '\0' ||
        r->job_id == nullptr || *r->job_id == '\0')
        return fail(
            err, -1,
            new MzError(0, MzError::ERROR, nullptr, 54, 10,
                        "%1$s: The move-job call needs one cluster and one job id.\n", cmd));
    MzError *no_config = nullptr;
    if (mzapi::configuredProcess(&no_config) == nullptr) return fail(err, -2, no_config);
    MzConfig *config = MzNetProcess::theConfig;
    MzCluster *local = config != nullptr ? config->this_cluster() : nullptr;
    string local_name = local != nullptr ? local->name : string();
    if (local != nullptr) local->rel_ref(__PRETTY_FUNCTION__);
    // Only a multicluster configuration names the clusters a job may move
    // to, and this configuration cannot describe one.
    return fail(err, -8,
                new MzError(0, MzError::ERROR, nullptr, 54, 11,
                            "%1$s: Job %2$s cannot be moved to the cluster %3$s: this "
                            "installation has no multicluster environment (the local cluster "
                            "%4$s is the only one).\n",
                            cmd, r->job_id, r->cluster, local_name.data()));
}
