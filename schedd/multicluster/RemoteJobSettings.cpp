#include "schedd/multicluster/RemoteJobSettings.h"

#include <strings.h>
#include <unistd.h>

#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/MzStream.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"

namespace {
const char *const sig = "RemoteJobSettings::current()";
}

bool RemoteJobSettings::hostIn(const std::string &host, const Vector<string> &hosts) {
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
    if (!c) return r;
    r.exits.userMapper = c->param_string("cluster_user_mapper");
    r.exits.clusterMetric = c->param_string("CLUSTER_METRIC");
    r.exits.binDir = c->param_string("BIN");
    r.exits.daemonUser = c->param_string("MIROZ_USER", "miroz");
    r.staging.spoolDir = c->param_string("SPOOL");
    r.staging.config = c;
    r.staging.writeJob = [](QdJob &job) {
        QdDaemon *d = QdDaemon::theQdDaemon;
        return d && d->jobQueue && d->jobQueue->update(job) >= 0;
    };
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(c->this_cluster(), sig);
    if (!cl) return r;
    if (cl->scale_across_timeout > 0) {
        r.exits.timeoutSeconds = cl->scale_across_timeout;
        r.staging.timeoutSeconds = cl->scale_across_timeout;
    }
    RefHolder<MzMCluster> mc = cl->multicluster
                                   ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig)
                                   : RefHolder<MzMCluster>();
    if (!mc) return r;
    r.exits.clusterName = mc->name();
    r.staging.clusterName = mc->name();
    r.mainCluster = mc->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN);
    r.staging.mainCluster = r.mainCluster;
    r.localScaleAcross = !r.mainCluster && mc->flagIsSet(MzMCluster::SCALE_ACROSS_LOCAL);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    r.isInbound = hostIn(host, mc->inbound_hosts);
    r.isOutbound = hostIn(host, mc->outbound_hosts);
    return r;
}

bool RemoteJobSettings::isScheddHostOf(const MzStream &stream, const std::string &cluster) {
    if (cluster.empty() || ClusterLink::peerCluster(const_cast<MzStream &>(stream)) != cluster)
        return false;
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster.c_str()), sig);
    if (!c || c->local) return false;
    for (const Vector<string> *hosts : {&c->inbound_hosts, &c->outbound_hosts})
        for (int i = 0; i < hosts->size(); i++)
            if (PeerIdentity::isHost(stream, (*hosts)[i].data())) return true;
    return false;
}
