/*
 * Answers a multicluster query with the clusters this schedd knows. do_command() checks the
 * requester and reads its parameters, then queryMClusterCommand() collects the clusters through
 * answered() and sends them with writeAnswer(). The references answered() returns are held until
 * the writing is done, so a cluster removed from the configuration meanwhile stays valid.
 */
#include "schedd/multicluster/QueryMCluster.h"

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Version.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "schedd/records/HeldRefs.h"

namespace {
const char *const sig = "QdDaemon::queryMClusterCommand()";
}

std::vector<MzMCluster *> QueryMClusterCmdInboundTransaction::answered(MzCluster *local) {
    std::vector<MzMCluster *> out;
    // A null local cluster, multicluster processing switched off and a missing own record all end
    // in an empty list, which goes out as count 0.
    MzMCluster *mine = local != nullptr && local->multicluster ? local->getMCluster() : nullptr;
    if (mine == nullptr) return out;
    out.push_back(mine);
    for (MzMCluster *c : MzMCluster::all_clusters()) {
        // all_clusters() hands over a reference for each entry, so those left out are released
        // here. The own cluster is among them: it already stands first in the list with a
        // reference from getMCluster().
        if (c == mine || c->local || c->flagIsSet(MzMCluster::HIDDEN))
            c->rel_ref(sig);
        else
            out.push_back(c);
    }
    return out;
}

string QueryMClusterCmdInboundTransaction::versionLine() {
    return string::format("%s  %s  %s  %s  %d\n", MIROZ_RELEASE, MIROZ_BUILD_NAME,
                          MIROZ_RELEASE_DATE, MIROZ_BUILD_OS, int(MzStream::OWN_VERSION));
}

void QueryMClusterCmdInboundTransaction::writeAnswer(MzStream &s,
                                                     const std::vector<MzMCluster *> &clusters,
                                                     int peerVersion) {
    int count = int(clusters.size());
    s.encode();
    bool ok = s.route(count) && s.endofrecord(1);
    if (!ok) {
        dprintfx(D_ALWAYS, "RES: QdDaemon::queryMCLusterCommand: Error sending ack\n");
    } else if (count > 0) {
        for (MzMCluster *c : clusters) {
            Element *e = c;
            // After the first failure ok stays false, so nothing more is routed, but the loop
            // still runs to its end.
            if (ok) ok = Element::route_encode(s, e);
        }
        // The version line follows only when clusters were sent: a requester at 132 gets it, one
        // at 131 does not, and with count 0 nobody does.
        if (ok && peerVersion > 131) {
            string line = versionLine();
            ok = s.route(line);
        }
        if (!ok) dprintfx(D_ALWAYS, "(MUSTER)%s:  Error sending Schedd version \n", sig);
    }
    // Runs on each path, so after count 0 the requester still gets a second, empty record end.
    s.endofrecord(1);
}

void QueryMClusterCmdInboundTransaction::queryMClusterCommand(MzStream &s, int peerVersion) {
    MzConfig *config = MzNetProcess::theConfig;
    // Without a configuration the holder is empty and answered() gets null.
    RefHolder<MzCluster> local =
        RefHolder<MzCluster>::adopt(config ? config->this_cluster() : nullptr, sig);
    std::vector<MzMCluster *> clusters = answered(local.get());
    std::vector<RefHolder<MzMCluster>> held = adoptEach(clusters, sig);
    writeAnswer(s, clusters, peerVersion);
}

void QueryMClusterCmdInboundTransaction::do_command() {
    MzStream &s = *_stream;
    dprintfx(D_PERF, "@@@ QueryMClusterCmd\n");
    // Only a user or daemon the connection's credential proves.
    if (!s.isAuthenticated() || s.userName().empty()) {
        dprintfx(D_ALWAYS, "QueryMClusterCmd without an authenticated requester: refused.\n");
        // Refused before the parameters are read, and nothing is sent back.
        _result = 0;
        return;
    }
    QueryParms parms;
    s.decode();
    if (!parms.route(s)) {
        // Answered as a count no requester takes.
        dprintfx(D_ALWAYS, "QueryMClusterCmd: Cannot receive the query parameters.\n");
        s.encode();
        int refused = -1;
        // The result is success if the refusal itself could be sent.
        _result = s.route(refused) && s.endofrecord(1);
        return;
    }
    s.skiprecord();
    queryMClusterCommand(s, s.remoteVersion());
    _result = 1;
}
