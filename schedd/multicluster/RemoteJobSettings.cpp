/*
 * Gathers what the remote-job code needs from the configuration in force and decides whether a job
 * sent from another cluster is admitted. current() fills one settings value step by step and
 * returns early, with the rest at its defaults, when the configuration, the cluster or its
 * multicluster entry is absent. The three job checks look up the stanza of the sending cluster and
 * pass its include and exclude lists, with the names taken from the job, to the one rule in
 * listsAdmit. Look-ups hand over a reference, so their results are adopted by holders that give it
 * back on whichever path returns.
 */
#include "schedd/multicluster/RemoteJobSettings.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <set>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/MzStream.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/records/QdJob.h"

namespace {
const char *const sig = "RemoteJobSettings::current()";
}

// Ignores case and accepts either equal full names or equal first labels. With host gw1.east the
// short form is gw1, so the entries GW1, gw1.east and gw1.west all match, while gw2.east does not.
bool RemoteJobSettings::hostIn(const std::string &host, const Vector<string> &hosts) {
    // For a name without a dot find gives npos and substr keeps the whole name, so a short host
    // name serves as its own first label.
    std::string shortHost = host.substr(0, host.find('.'));
    for (int i = 0; i < hosts.size(); i++) {
        std::string h = hosts[i].data();
        if (strcasecmp(h.c_str(), host.c_str()) == 0 ||
            strcasecmp(h.substr(0, h.find('.')).c_str(), shortHost.c_str()) == 0)
            return true;
    }
    return false;
}

RemoteJobSettings RemoteJobSettings::current() {
    RemoteJobSettings r;
    MzConfig *c = MzNetProcess::theConfig;
    // Without a configuration the caller gets the defaults: no role is set and writeJob stays
    // unassigned here.
    if (!c) return r;
    r.exits.userMapper = c->param_string("cluster_user_mapper");
    r.exits.clusterMetric = c->param_string("CLUSTER_METRIC");
    r.exits.binDir = c->param_string("BIN");
    r.exits.daemonUser = c->param_string("MIROZ_USER", "miroz");
    r.staging.spoolDir = c->param_string("SPOOL");
    r.staging.config = c;
    // The spool is looked up when the function is called, not now, so nothing is captured that
    // could go stale. A missing spool access or queue counts as a failed write, like a negative
    // result of update.
    r.staging.writeJob = [](QdJob &job) {
        ScheddSpoolAccess *d = ScheddSpoolAccess::current();
        return d && d->spoolJobQueue() && d->spoolJobQueue()->update(job) >= 0;
    };
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(c->this_cluster(), sig);
    if (!cl) return r;
    // Zero or a negative value does not override: both settings then keep the timeout they were
    // built with.
    if (cl->scale_across_timeout > 0) {
        r.exits.timeoutSeconds = cl->scale_across_timeout;
        r.staging.timeoutSeconds = cl->scale_across_timeout;
    }
    // A cluster that is not part of a multicluster gets an empty holder, which ends the work below
    // with names and roles unset.
    RefHolder<MzMCluster> mc = cl->multicluster
                                   ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig)
                                   : RefHolder<MzMCluster>();
    if (!mc) return r;
    r.exits.clusterName = mc->name();
    r.staging.clusterName = mc->name();
    r.mainCluster = mc->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN);
    r.staging.mainCluster = r.mainCluster;
    // The main role wins: an entry that carries both flags is reported as main and not as a local
    // scale-across cluster.
    r.localScaleAcross = !r.mainCluster && mc->flagIsSet(MzMCluster::SCALE_ACROSS_LOCAL);
    char host[256] = "";
    // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
    // terminated even when it is cut.
    gethostname(host, sizeof host - 1);
    r.isInbound = hostIn(host, mc->inbound_hosts);
    r.isOutbound = hostIn(host, mc->outbound_hosts);
    return r;
}

bool RemoteJobSettings::isScheddHostOf(const MzStream &stream, const std::string &cluster) {
    // An empty name is refused first, so it cannot equal an empty peer name. The cast is needed
    // because peerCluster takes a stream that is not const.
    if (cluster.empty() || ClusterLink::peerCluster(const_cast<MzStream &>(stream)) != cluster)
        return false;
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster.c_str()), sig);
    if (!c || c->local) return false;
    // The two addresses point into the entry that c holds, so they stay valid for the whole loop.
    // A match in either list is enough.
    for (const Vector<string> *hosts : {&c->inbound_hosts, &c->outbound_hosts})
        for (int i = 0; i < hosts->size(); i++)
            if (PeerIdentity::isHost(stream, (*hosts)[i].data())) return true;
    return false;
}

// The host must match first; the port then tells apart schedds that share a machine. If this
// entry's port is 9001 and the target's is 9002, the answer is false although the host is the
// same.
bool RemoteJobSettings::isThisSchedd(const std::string &host, const std::string &cluster) {
    ScheddRegistry *d = ScheddRegistry::current();
    if (!d) return false;
    Vector<string> own(0, 5);
    own.insert(d->scheddHostName());
    if (!hostIn(host, own)) return false;
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<MzCluster> cl =
        c ? RefHolder<MzCluster>::adopt(c->this_cluster(), sig) : RefHolder<MzCluster>();
    RefHolder<MzMCluster> mine = cl && cl->multicluster
                                     ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig)
                                     : RefHolder<MzMCluster>();
    // With no port of its own to compare, the host match alone decides.
    if (!mine || mine->secure_port <= 0) return true;
    RefHolder<MzMCluster> target =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster.c_str()), sig);
    // A cluster that has no stanza here offers no port either, so the host match stands.
    return !target || target->secure_port == mine->secure_port;
}

// Refusal by the exclude list comes before anything else, so a name in both lists is refused. A
// job without names passes only when the include list is empty.
bool RemoteJobSettings::listsAdmit(const Vector<string> &include, const Vector<string> &exclude,
                                   const std::vector<string> &names) {
    auto listed = [](const Vector<string> &list, const string &name) {
        for (int i = 0; i < list.size(); i++)
            if (list[i] == name) return true;
        return false;
    };
    // This pass must cover all names before the include list is read: with staff included and
    // guests excluded, the names staff, guests would otherwise be admitted on the first one.
    for (const string &n : names)
        if (listed(exclude, n)) return false;
    if (include.size() == 0) return true;
    for (const string &n : names)
        if (listed(include, n)) return true;
    return false;
}

std::vector<string> RemoteJobSettings::userGroups(const string &user, int gid) {
    std::vector<string> out;
    // A negative gid stands for a job without credentials; converted to the unsigned gid_t it
    // would become a large, unrelated group number.
    if (user.empty() || gid < 0) return out;
    std::vector<gid_t> ids(64);
    int n = int(ids.size());
    // When the array is too small the call returns a negative value and leaves the needed count in
    // n, so the second try uses that size. If that fails too, n becomes 0 and just the primary
    // group is left.
    if (getgrouplist(user.data(), gid_t(gid), ids.data(), &n) < 0) {
        ids.resize(size_t(n));
        if (getgrouplist(user.data(), gid_t(gid), ids.data(), &n) < 0) n = 0;
    }
    ids.resize(size_t(n));
    // The primary group first, each group once.
    ids.insert(ids.begin(), gid_t(gid));
    // getgrouplist normally reports the primary group as well, and it was also put in front above;
    // the set drops the second occurrence while keeping the order.
    std::set<gid_t> seen;
    std::vector<char> buf(16384);
    for (gid_t id : ids) {
        if (!seen.insert(id).second) continue;
        // The entry's strings lie in buf, which the next round overwrites, so the name is copied
        // out at once. A gid without a group entry is skipped.
        struct group g, *found = nullptr;
        if (getgrgid_r(id, &g, buf.data(), buf.size(), &found) == 0 && found)
            out.push_back(string(found->gr_name));
    }
    return out;
}

namespace {

// The stanza of cluster name, or null.
RefHolder<MzMCluster> stanza_of(const std::string &name) {
    return RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(name.c_str()),
                                        "RemoteJobSettings::stanza_of()");
}

}  // namespace

// A sending cluster without a stanza sets no limits. A job without credentials is judged under an
// empty user name, which an include list that lacks it refuses.
bool RemoteJobSettings::checkClusterUserExcludeInclude(Job &job, const std::string &from,
                                                       const std::string &to, const string &prefix,
                                                       string &message) {
    RefHolder<MzMCluster> c = stanza_of(from);
    if (!c) return true;
    Credential *cred = job.credential();
    string user = cred ? cred->user_name : string();
    if (listsAdmit(c->include_users, c->exclude_users, {user})) return true;
    message = prefix + string::format(
                           "2539-850 The user %s of job %s is not allowed to submit jobs from "
                           "cluster %s to cluster %s.\n",
                           user.data(), job.id().data(), from.c_str(), to.c_str());
    return false;
}

bool RemoteJobSettings::checkClusterGroupExcludeInclude(Job &job, const std::string &from,
                                                        const std::string &to, const string &prefix,
                                                        string &message) {
    RefHolder<MzMCluster> c = stanza_of(from);
    // With both lists empty the answer is known, and the look-up of the user's groups in the
    // system database is spared.
    if (!c || (c->include_groups.size() == 0 && c->exclude_groups.size() == 0)) return true;
    Credential *cred = job.credential();
    string user = cred ? cred->user_name : string();
    // Without a credential the gid is -1 and the group list comes back empty: the exclude list
    // then cannot refuse, but a filled include list does.
    std::vector<string> groups = userGroups(user, cred ? cred->gid : -1);
    if (listsAdmit(c->include_groups, c->exclude_groups, groups)) return true;
    message = prefix + string::format(
                           "2539-857 The groups of user %s do not allow job %s to be submitted "
                           "from cluster %s to cluster %s.\n",
                           user.data(), job.id().data(), from.c_str(), to.c_str());
    return false;
}

bool RemoteJobSettings::checkClusterClassExcludeInclude(Job &job, const std::string &from,
                                                        const std::string &to, const string &prefix,
                                                        string &message) {
    RefHolder<MzMCluster> c = stanza_of(from);
    if (!c || (c->include_classes.size() == 0 && c->exclude_classes.size() == 0)) return true;
    // Every step is judged by its own class.
    UiLink<Step> *cur = nullptr;
    // The first refused step ends the walk and its class is the one named in the message. A job
    // without steps passes.
    for (Step *st = job.getFirstStep(cur); st; st = job.getNextStep(cur)) {
        string cls = st->stepVars().step_class;
        if (listsAdmit(c->include_classes, c->exclude_classes, {cls})) continue;
        message = prefix + string::format(
                               "2539-861 The class %s of job %s is not allowed for jobs from "
                               "cluster %s in cluster %s.\n",
                               cls.data(), job.id().data(), from.c_str(), to.c_str());
        return false;
    }
    return true;
}
