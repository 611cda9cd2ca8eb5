/*
 * Decides from the connection's authenticated user, not from what a request claims, who is asking
 * and whether that user may act on a step. Missing data along the way (stream, configuration,
 * cluster, job or credential) gives 0, a refusal.
 */
#include "coremz/frame/MzUserCommand.h"

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/MzStream.h"

int MzUserCommand::initialize_for_usercommand(CmdParms *parms) {
    if (parms == nullptr || _stream == nullptr || !_stream->isAuthenticated()) return 0;
    if (_stream->userName().empty()) return 0;
    parms->user_name = _stream->userName();
    return 1;
}

int MzUserCommand::requesterIsAdministrator() const {
    if (_stream == nullptr || !_stream->isAuthenticated() || _stream->userName().empty()) return 0;
    MzConfig *config = MzNetProcess::theConfig;
    RefHolder<MzCluster> cluster = RefHolder<MzCluster>::adopt(
        config != nullptr ? config->this_cluster() : nullptr, __PRETTY_FUNCTION__);
    if (!cluster) return 0;
    int admin = 0;
    // Stops at the first entry equal to the whole user name.
    for (int i = 0; i < cluster->admin_list.size() && !admin; i++)
        admin = cluster->admin_list[i] == _stream->userName() ? 1 : 0;
    return admin;
}

int MzUserCommand::check_permission(const string &requester, Step *step) {
    if (step == nullptr || _stream == nullptr || !_stream->isAuthenticated()) return 0;
    // A request naming bob on alice's connection gets 0 here, even when alice is an administrator.
    if (requester.empty() || requester != _stream->userName()) return 0;
    // Asked before the job is looked at, so an administrator may act on a step without a job or
    // credential.
    if (requesterIsAdministrator()) return 1;
    Job *job = step->job();
    Credential *cred = job != nullptr ? job->credential() : nullptr;
    return cred != nullptr && !cred->user_name.empty() && cred->user_name == requester ? 1 : 0;
}
