/*
 * Asks the central manager to move one job to another cluster, then waits for the daemons doing
 * the work to report the outcome. The checks run from cheap to costly: the record, the
 * configuration, both clusters, and only then a port and a request. That request carries the port
 * number, so its answer says only whether the move was accepted, while the result itself arrives
 * later on the port. Each failure leaves through fail with its own code and message.
 */
#include "coremz/api/MzMoveJob.h"

#include <string>

#include "coremz/api/AnswerPort.h"
#include "coremz/api/ApiClient.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMoveJobParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/PortProbe.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

using mzapi::fail;

// The label given to each RefHolder adopt call in mz_move_job.
const char *const sig = "mz_move_job";

// The longest wait for the final answer: MOVE_JOB_WAIT seconds (900 when
// not set or not a positive number).
int wait_seconds(MzConfig *config) {
    return config != nullptr ? config->param_int("MOVE_JOB_WAIT", 900, 1) : 900;
}

}  // namespace

int mz_move_job(int version, MzError **err, MzMoveJobRecord **records) {
    // Cleared before any check, so a caller that passed err finds null there after a successful
    // move.
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    // Only the first record is read; further entries of the array are ignored.
    MzMoveJobRecord *r = records != nullptr ? records[0] : nullptr;
    if (version != 340 || r == nullptr || r->cluster == nullptr || *r->cluster == '\0' ||
        r->job_id == nullptr || *r->job_id == '\0')
        return fail(
            err, -1,
            new MzError(0, MzError::ERROR, nullptr, 54, 10,
                        "%1$s: The move-job call needs one cluster and one job id.\n", cmd));
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) return fail(err, -2, no_config);
    MzConfig *config = MzNetProcess::theConfig;
    RefHolder<MzCluster> local =
        RefHolder<MzCluster>::adopt(config != nullptr ? config->this_cluster() : nullptr, sig);
    // Stays empty when there is no configuration, no local cluster or no multicluster flag, so the
    // single test below covers all of these.
    RefHolder<MzMCluster> mine = local && local->multicluster
                                     ? RefHolder<MzMCluster>::adopt(local->getMCluster(), sig)
                                     : RefHolder<MzMCluster>();
    if (!mine)
        return fail(err, -8,
                    new MzError(0, MzError::ERROR, nullptr, 54, 11,
                                "%1$s: Job %2$s cannot be moved to the cluster %3$s: this "
                                "installation has no multicluster environment (the local cluster "
                                "%4$s is the only one).\n",
                                cmd, r->job_id, r->cluster, local ? local->name.data() : ""));
    RefHolder<MzMCluster> target =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(r->cluster), sig);
    // Naming the local cluster is refused like an unknown name, before a port is opened or
    // anything is sent.
    if (!target || target->local)
        return fail(err, -8,
                    new MzError(0, MzError::ERROR, nullptr, 54, 12,
                                "%1$s: Job %2$s cannot be moved to the cluster %3$s: it is not a "
                                "configured remote cluster.\n",
                                cmd, r->job_id, r->cluster));

    // The answers come to a port of this call's own: what comes before the
    // final one is shown as it comes.
    AnswerPort answers(
        [](const std::string &text) { dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.c_str()); });
    // Must come before the request is filled in, because the port number travels in the requester
    // record.
    if (!answers.open())
        return fail(err, -3,
                    new MzError(0, MzError::ERROR, nullptr, 54, 13,
                                "%1$s: No port for the answers of the move of job %2$s can be "
                                "opened.\n",
                                cmd, r->job_id));
    MzMoveJobParms parms(0);
    parms.user_name = mzapi::invokingUser();
    parms.job_id = r->job_id;
    parms.cluster_name = r->cluster;
    parms.has_requester = true;
    parms.requester.issuing_cluster = mine->name();
    parms.requester.remote_cluster = r->cluster;
    parms.requester.orig_host = process->hostName();
    parms.requester.socket_port = answers.port();

    int answer = -1;
    MzError *why = nullptr;
    int rc = mzapi::askNegotiator(MZ_CMD_MOVE_JOB, parms, cmd, 14, &answer, &why);
    // Tested before answer, which starts at -1 and would otherwise read as the administrator
    // refusal below.
    if (rc != 0) {
        return fail(err, rc, why);
    }
    if (answer == -1) {
        return fail(
            err, -1,
            new MzError(0, MzError::ERROR, nullptr, 54, 15,
                        "%1$s: Only a Mirozen administrator can move job %2$s.\n", cmd, r->job_id));
    }
    // Any other non-zero answer ends here: 2 and -7 alike return -33.
    if (answer != 0) {
        return fail(err, -33,
                    new MzError(0, MzError::ERROR, nullptr, 55, 1,
                                "%1$s: Cannot move job %2$s because the job was not found.\n", cmd,
                                r->job_id));
    }

    // Taken: the central manager, the job's schedd and the outbound schedd
    // report from here on. The wait ends with the final answer, when the
    // central manager is gone, or after MOVE_JOB_WAIT seconds.
    string cm = process->cmHostName();
    int cm_port = process->negotiatorPort();
    int final_rc = 0;
    std::string text;
    // The callback captures cm and cm_port by reference; both outlive the wait. It yields true
    // until the probe finds nothing listening on the central manager's port.
    AnswerPort::Outcome outcome = answers.waitFinal(
        wait_seconds(config), [&] { return !mz_nothing_listens(cm.data(), cm_port); }, final_rc,
        text);
    answers.stop();
    bool done = outcome == AnswerPort::FINAL;
    bool gone = outcome == AnswerPort::GONE;
    // The request was already accepted, so -9 means the outcome is unknown, not that the job
    // stayed where it was.
    if (!done)
        return fail(err, -9,
                    new MzError(0, MzError::ERROR, nullptr, 54, 16,
                                "%1$s: The outcome of the move of job %2$s to the cluster %3$s "
                                "did not come%4$s.\n",
                                cmd, r->job_id, r->cluster,
                                gone ? " before the central manager ended" : " in time"));
    if (final_rc == 0) return 0;
    // Guarantees a message and keeps back() off an empty string. With final_rc -7 and job n1.12
    // the text becomes "<cmd>: Job n1.12 was not moved (-7)."
    if (text.empty())
        text = string::format("%s: Job %s was not moved (%d).\n", cmd, r->job_id, final_rc).data();
    if (text.back() != '\n') text += "\n";
    // The received text is passed as an argument, not as the format, so a percent sign in it is
    // printed as it stands. The reported code is returned unchanged.
    return fail(err, final_rc, new MzError(0, MzError::ERROR, nullptr, 0, 0, "%1$s", text.c_str()));
}
